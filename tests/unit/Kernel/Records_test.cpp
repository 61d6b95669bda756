// Records through the record buffer: NULLs, navigation, updates, deletions, object
// pointers with their on-deletion modes, and durability across a re-open.
#include <functional>

#include "KernelTestUtil.h"

using namespace drel;
using kerneltest::KernelTest;

namespace {

// Exercises a table's record buffer: values are put into the fields, stored by AddRecord or an
// update command, and read back after moving to a record. SetUp builds a table of four fields, and
// Add stores one record and returns its ID, which starts at 1 in the new table. The field objects
// show the table's current record rather than keeping values of their own, so the tests move with
// put_RecID or a navigation call before they read. After a Reopen the tests fetch the table and
// fields again by name, since the old pointers belong to the database object that was replaced.
class RecordsTest : public KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    db = NewDatabase();
    t = db->CreateTable(String("people"));
    name = CreateStringField(t, String("name"), 20, 0);
    age = CreateNumericField(t, String("age"), kTypeULong, kFieldNullable);
    note = t->CreateField(String("note"), kTypeText, kFieldNullable);
    photo = t->CreateField(String("photo"), kTypePicture, kFieldNullable);
  }
  // Blanking first keeps the previous record's values out of the new one. note and photo are not
  // touched, so they are stored as NULL, and with ageNull the number passed in a is ignored.
  luint32 Add(const char* n, lint64 a, bool ageNull = false) {
    t->SetBlank(kForChange);
    name->get_Value(kForChange)->put_String(String(n));
    if (ageNull) age->put_IsNull(true, kForChange);
    else age->get_Value(kForChange)->put_LLong(a);
    return t->AddRecord();
  }
  smart_ptr<I_Database> db;
  smart_ptr<I_Table> t;
  smart_ptr<I_Field> name, age, note, photo;
};

TEST_F(RecordsTest, NullsAndValuesComeBackAsStored) {
  luint32 r1 = Add("ann", 31);
  luint32 r2 = Add("bob", 0, true);
  EXPECT_EQ(r1, 1u);
  EXPECT_EQ(r2, 2u);
  smart_ptr<I_FldBlob> blob = QueryInterfaceCast<I_FldBlob>(photo);
  ASSERT_TRUE(t->put_RecID(r1));
  // The zero in fourth place matters: code that took the bytes for a C string would bring back
  // three of them instead of five.
  const char bytes[] = {1, 2, 3, 0, 5};
  blob->WriteData(bytes, 5);
  t->UpdateRecord(r1);

  db = Reopen(db);
  t = db->get_Table(String("people"));
  name = t->get_Field(String("name"));
  age = t->get_Field(String("age"));
  photo = t->get_Field(String("photo"));
  note = t->get_Field(String("note"));
  // Fetched before any record is loaded, and used for both records below without being fetched
  // again.
  smart_ptr<I_Value> ageValue = age->get_Value();
  ASSERT_TRUE(t->FirstRecord());
  EXPECT_EQ(name->get_Value()->get_String(), String("ann"));
  EXPECT_EQ(ageValue->get_ULong(), 31u);
  EXPECT_TRUE(note->get_IsNull());
  blob = QueryInterfaceCast<I_FldBlob>(photo);
  ASSERT_EQ(blob->get_DataSize(), 5u);
  char back[5];
  EXPECT_EQ(blob->ReadData(back, 5), 5u);
  EXPECT_EQ(std::string(back, 5), std::string(bytes, 5));
  ASSERT_TRUE(t->NextRecord());
  EXPECT_EQ(t->get_RecID(), r2);
  EXPECT_TRUE(ageValue->get_IsNull());  // the same value object follows the current record
  EXPECT_TRUE(photo->get_IsNull());
  // Running off the end returns false and sets EOF, but the last record stays current, so its ID
  // can still be read.
  EXPECT_FALSE(t->NextRecord());
  EXPECT_TRUE(t->get_EOF());
  EXPECT_EQ(t->get_RecID(), r2);
}

TEST_F(RecordsTest, NonNullableFieldsHoldZeroWhenBlankAndRefuseNullAsSqlDoes) {
  // Only name was created without kFieldNullable, so the blank record stores an empty string there
  // and NULL in age.
  t->SetBlank(kForChange);
  luint32 r = t->AddRecord();
  ASSERT_TRUE(t->put_RecID(r));
  EXPECT_FALSE(name->get_IsNull());
  EXPECT_EQ(name->get_Value()->get_String(), String(""));
  EXPECT_TRUE(age->get_IsNull());
  // An explicit NULL is refused, by AddRecord as by SQL, and nothing is added.
  std::string sqlRefusal, addRefusal;
  // The SQL refusal is caught first to serve as the expected text for AddRecord's refusal below.
  try {
    mSql->SqlExecute(String("INSERT INTO people(name) VALUES(NULL)"));
  } catch (const xSqlError& e) {
    sqlRefusal = e.get_ErrorString().ToUTF8();
  }
  t->SetBlank(kForChange);
  name->put_IsNull(true, kForChange);
  try {
    t->AddRecord();
  } catch (const xSqlError& e) {
    addRefusal = e.get_ErrorString().ToUTF8();
  }
  // Without this check, two commands that both failed to throw would leave two empty strings, and
  // the comparison after it would pass.
  EXPECT_NE(sqlRefusal.find("NOT NULL"), std::string::npos) << sqlRefusal;
  EXPECT_EQ(addRefusal, sqlRefusal);
  // The one record is the blank one added at the start; neither refused command left anything
  // behind.
  EXPECT_EQ(t->get_RecordCount(), 1u);
}

TEST_F(RecordsTest, StringsAreCutToTheirMaximumLength) {
  Add("a name longer than twenty characters", 1);
  ASSERT_TRUE(t->FirstRecord());
  // The expected text is exactly 20 characters, the length given to name in SetUp, with the cut
  // falling inside the word twenty.
  EXPECT_EQ(name->get_Value()->get_String(), String("a name longer than t"));
}

TEST_F(RecordsTest, UpdatesWriteOnlyWhatChanged) {
  luint32 r1 = Add("ann", 31);
  luint32 r2 = Add("bob", 40);
  // UpdateRecord through the buffer of a loaded record.
  ASSERT_TRUE(t->put_RecID(r1));
  age->get_Value(kForChange)->put_LLong(32);
  t->UpdateRecord(r1);
  // UpdateAllRecords writes the changed field into every record and nothing else.
  t->SetBlank(kForRead);
  note->get_Value(kForChange)->put_String(String("checked"));
  t->UpdateAllRecords(nullptr);
  ASSERT_TRUE(t->put_RecID(r1));
  EXPECT_EQ(age->get_Value()->get_ULong(), 32u);
  EXPECT_EQ(name->get_Value()->get_String(), String("ann"));
  EXPECT_EQ(note->get_Value()->get_String(), String("checked"));
  ASSERT_TRUE(t->put_RecID(r2));
  EXPECT_EQ(name->get_Value()->get_String(), String("bob"));
  EXPECT_EQ(note->get_Value()->get_String(), String("checked"));
  // A selection limits UpdateAllRecords.
  smart_ptr<ArraySet> only(new ArraySet());
  only->Append(r2);
  // The buffer holds bob's record at this point, and the set passed next contains only r2, so
  // ann's age has to stay 32.
  age->get_Value(kForChange)->put_LLong(99);
  t->UpdateAllRecords(smart_ptr<Set>(only.get()));
  ASSERT_TRUE(t->put_RecID(r1));
  EXPECT_EQ(age->get_Value()->get_ULong(), 32u);
  ASSERT_TRUE(t->put_RecID(r2));
  EXPECT_EQ(age->get_Value()->get_ULong(), 99u);
}

TEST_F(RecordsTest, UpdatingEachRecordWhileWalkingTheTable) {
  for (int i = 0; i < 5; ++i) Add("plain", i);
  int seen = 0;
  for (bool more = t->FirstRecord(); more; more = t->NextRecord()) {
    smart_ptr<I_Value> v = name->get_Value(kForChange);
    // The old text is read and the new one written through the same value object. IDs 1 to 5 get
    // the suffixes 0 to 4, and a walk that met an updated record twice would push seen past 5.
    v->put_String(v->get_String() + String("-") + toString(seen++));
    t->UpdateRecord(t->get_RecID());
  }
  EXPECT_EQ(seen, 5);
  ASSERT_TRUE(t->put_RecID(5));
  EXPECT_EQ(name->get_Value()->get_String(), String("plain-4"));
  EXPECT_EQ(age->get_Value()->get_ULong(), 4u);
}

TEST_F(RecordsTest, NavigationAndDeletion) {
  for (int i = 0; i < 10; ++i) Add("x", i);
  smart_ptr<I_TableEx> nav = QueryInterfaceCast<I_TableEx>(t);
  ASSERT_TRUE(nav);
  // IDs are not renumbered after a deletion, so 5 stays a gap: stepping on from 4 gives 6,
  // stepping back from 6 gives 4, and going to 5 itself gives 0.
  t->DeleteRecord(5);
  EXPECT_EQ(t->get_RecordCount(), 9u);
  EXPECT_FALSE(t->put_RecID(5));
  EXPECT_FALSE(nav->NavExists(5));
  EXPECT_EQ(nav->NavNext(4), 6u);
  EXPECT_EQ(nav->NavPrev(6), 4u);
  EXPECT_EQ(nav->NavFirst(), 1u);
  EXPECT_EQ(nav->NavLast(), 10u);
  EXPECT_EQ(nav->NavGoTo(5), 0u);
  ASSERT_TRUE(t->LastRecord());
  ASSERT_TRUE(t->PrevRecord());
  EXPECT_EQ(t->get_RecID(), 9u);
  smart_ptr<ArraySet> some(new ArraySet());
  some->Append(1);
  some->Append(2);
  t->DeleteAllRecords(smart_ptr<Set>(some.get()));
  // Nine records remained after the first deletion, and the set removes 1 and 2. A null set, as
  // passed below, means every record.
  EXPECT_EQ(t->get_RecordCount(), 7u);
  EXPECT_EQ(t->SelectAllRecords()->get_Count(), 7u);
  t->DeleteAllRecords(nullptr);
  EXPECT_EQ(t->get_RecordCount(), 0u);
  EXPECT_FALSE(t->FirstRecord());
}

TEST_F(RecordsTest, ObjectPointersFollowTheirOnDeletionMode) {
  smart_ptr<I_Table> pets = db->CreateTable(String("pets"));
  smart_ptr<I_Field> owner = CreateObjectPtr(pets, String("owner_ptr"), t, kCascade, kFieldIndexed);
  smart_ptr<I_Field> friendPtr = CreateObjectPtr(pets, String("friend_ptr"), t, kSetNull, kFieldIndexed);
  smart_ptr<I_Link> link = db->get_Link(String("Lnk_pets_people"));
  ASSERT_TRUE(link);
  EXPECT_EQ(link->get_Kind(), I_Link::kObjectPtr);
  // Both pointers lead from pets to people, so the mode tells which one this link name stands for:
  // the cascading owner_ptr.
  EXPECT_EQ(link->get_OnDelete(), kCascade);
  luint32 ann = Add("ann", 1), bob = Add("bob", 2);
  auto addPet = [&](luint32 o, luint32 f) {
    pets->SetBlank(kForChange);
    QueryInterfaceCast<I_FldObjectPtr>(owner)->put_TargetValue(o);
    QueryInterfaceCast<I_FldObjectPtr>(friendPtr)->put_TargetValue(f);
    return pets->AddRecord();
  };
  // The two pets mirror each other: p1 is owned by ann with bob as friend, p2 is owned by bob with
  // ann as friend. Deleting ann therefore tests both modes at once.
  luint32 p1 = addPet(ann, bob), p2 = addPet(bob, ann);
  (void)p1;
  smart_ptr<Set> annsPets = link->FindLinked(ann, t, pets);
  // p2 also points to ann, but through friend_ptr, which this link does not follow.
  ASSERT_EQ(annsPets->get_Count(), 1u);
  t->DeleteRecord(ann);
  // Cascade removed ann's pet; set-null cleared the other pet's friend.
  EXPECT_EQ(pets->get_RecordCount(), 1u);
  ASSERT_TRUE(pets->put_RecID(p2));
  EXPECT_EQ(owner->get_Value()->get_ULong(), bob);
  EXPECT_TRUE(friendPtr->get_IsNull());
  // Mode 1 on the cascading pointer: deleting bob now keeps the pet with no owner.
  QueryInterfaceCast<I_FldObjectPtr>(owner)->put_OnDelete(kSetNull);
  // Opening again between the mode change and the deletion shows that the new mode was stored with
  // the database and not just held in the field object.
  db = Reopen(db);
  t = db->get_Table(String("people"));
  pets = db->get_Table(String("pets"));
  EXPECT_EQ(QueryInterfaceCast<I_FldObjectPtr>(pets->get_Field(String("owner_ptr")))->get_OnDelete(), kSetNull);
  t->DeleteRecord(bob);
  EXPECT_EQ(pets->get_RecordCount(), 1u);
  ASSERT_TRUE(pets->FirstRecord());
  EXPECT_TRUE(pets->get_Field(String("owner_ptr"))->get_IsNull());
}

TEST_F(RecordsTest, DropFieldAndDropTable) {
  luint32 r = Add("ann", 3);
  t->DropField(note);
  EXPECT_EQ(t->get_FieldCount(), 3u);
  // photo was created fourth; dropping note, the third field, moves it down by one.
  EXPECT_EQ(photo->get_ID(), 3u);
  ASSERT_TRUE(t->put_RecID(r));
  EXPECT_EQ(age->get_Value()->get_ULong(), 3u);
  smart_ptr<I_Table> pets = db->CreateTable(String("pets"));
  CreateObjectPtr(pets, String("owner_ptr"), t, kCascade, 0);
  db->DropTable(t);
  EXPECT_FALSE(db->get_Table(String("people")));
  EXPECT_EQ(pets->get_FieldCount(), 0u);  // the pointer into the dropped table went with it
  EXPECT_EQ(db->get_LinkCount(), 0u);
  db = Reopen(db);
  EXPECT_EQ(db->get_TableCount(), 1u);
}

TEST_F(RecordsTest, WhatWasFlushedSurvivesWithoutAClose) {
  Add("kept", 1);
  // The order is the point: kept is added before the Flush and lost after it, so a second
  // connection must count one record.
  db->Flush();
  Add("lost", 2);
  // Another connection sees only what was committed by Flush.
  smart_ptr<I_Database> other = lsql::CreateSqlDatabase(1)->get_BaseDatabase();
  other->put_LocationPath(db->get_LocationPath());
  other->Open();
  EXPECT_EQ(other->get_Table(String("people"))->get_RecordCount(), 1u);
  other->Close();
}

// One record buffer per table serves every session: the changes one acting client made in
// it and did not write are never written by another client's record command, while the
// client's own commands keep them.
TEST_F(RecordsTest, ARecordCommandWritesOnlyTheActingClientsChanges) {
  const luint32 ann = Add("ann", 31);
  Add("bob", 40);
  // Walks the whole table, so it also moves the current record. It reads what is stored, in ID
  // order.
  auto ages = [&] {
    std::vector<luint32> out;
    for (bool more = t->FirstRecord(); more; more = t->NextRecord()) out.push_back(age->get_Value()->get_ULong());
    return out;
  };
  const struct {
    const char* command;
    std::function<void()> run;
  } others[] = {
      {"UpdateAllRecords", [&] { t->UpdateAllRecords(nullptr); }},
      {"UpdateRecord", [&] { t->UpdateRecord(ann); }},
      {"field then UpdateAllRecords", [&] { name->get_Value(kForChange)->put_String(String("zed")); t->UpdateAllRecords(nullptr); }},
  };
  for (const auto& other : others) {
    SCOPED_TRACE(other.command);
    SetClientID(1);
    ASSERT_TRUE(t->put_RecID(ann));
    // Left in the buffer on purpose. If the other client's command picked it up, 99 would appear
    // among the stored ages.
    age->get_Value(kForChange)->put_LLong(99);  // client 1's change, not written
    SetClientID(2);
    other.run();
    SetClientID(0);
    // This holds for the third case too, where client 2 has a change of its own to name: writing
    // that must not take client 1's age along.
    EXPECT_EQ(ages(), (std::vector<luint32>{31, 40}));
  }
  // A client's own change stays its own across its commands.
  SetClientID(1);
  ASSERT_TRUE(t->put_RecID(ann));
  age->get_Value(kForChange)->put_LLong(32);
  t->UpdateRecord(ann);
  SetClientID(0);
  EXPECT_EQ(ages(), (std::vector<luint32>{32, 40}));
}

}  // namespace
