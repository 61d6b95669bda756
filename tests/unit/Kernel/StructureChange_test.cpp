// Structure changes that SQLite refuses half-way leave the file and the kernel's objects as
// they were, also after a re-open: a unique flag over duplicates, a unique field made over
// records, a conversion to unique, the drop of a field SQL indexed, a table dump with a
// duplicate; and a change that goes through stays, committed.
#include <functional>

#include "KernelTestUtil.h"

using namespace drel;
using kerneltest::KernelTest;

namespace {

class StructureChangeTest : public KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    db = NewDatabase();
    t = db->CreateTable(String("t"));
    CreateNumericField(t, String("a"), kTypeLong, 0);
    CreateStringField(t, String("b"), 10, 0);
    CreateNumericField(t, String("u"), kTypeLong, kFieldUnique);
    Add(1, "x", 1);
    Add(1, "x", 2);
    OnRequestEnd();
  }
  luint32 Add(lint32 a, const char* b, lint32 u) {
    t->SetBlank(kForChange);
    t->get_Field(String("a"))->get_Value(kForChange)->put_Long(a);
    t->get_Field(String("b"))->get_Value(kForChange)->put_String(String(b));
    t->get_Field(String("u"))->get_Value(kForChange)->put_Long(u);
    return t->AddRecord();
  }
  // The table's definition as its objects tell it: name:type:flags per field.
  std::string Definition() {
    std::string out;
    for (luint16 i = 1; i <= t->get_FieldCount(); ++i) {
      smart_ptr<I_Field> f = t->get_Field(i);
      out += f->get_Name().ToUTF8() + ":" + std::to_string(f->get_Type()) + ":" + std::to_string(f->get_Unique()) +
             std::to_string(f->get_Indexed()) + std::to_string(f->get_Nullable()) + " ";
    }
    return out;
  }
  smart_ptr<I_Database> db;
  smart_ptr<I_Table> t;
};

TEST_F(StructureChangeTest, ARefusedChangeLeavesFileAndObjectsAsTheyWere) {
  mSql->SqlExecute(String("CREATE INDEX by_u ON t(u)"));
  const std::string dump = mDir.File("dup.dump");
  t->DumpToPath(String(dump), 0, 0, false, 0, "");  // two records: u 1 and 2, again
  const std::string before = Definition();
  struct Case {
    const char* what;
    std::function<void()> change;
  };
  const Case kCases[] = {
      {"unique over duplicates", [&] { t->get_Field(String("a"))->put_Unique(true); }},
      {"a unique field made over records", [&] { t->CreateField(String("c"), kTypeLong, kFieldUnique); }},
      {"a conversion to unique", [&] { t->ConvertField(t->get_Field(String("b")), kTypeString, kFieldUnique, 10); }},
      {"the drop of a field SQL indexed", [&] { t->DropField(t->get_Field(String("u"))); }},
      {"a table dump with duplicates of a unique field", [&] { t->LoadDumpFromPath(String(dump), 0, ""); }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    EXPECT_THROW(c.change(), xException);
    EXPECT_EQ(Definition(), before);
    EXPECT_EQ(t->get_RecordCount(), 2u);
  }
  // a is not unique: a third 1 goes in; u still is: a second 2 does not.
  EXPECT_NE(Add(1, "y", 3), 0u);
  EXPECT_THROW(Add(5, "z", 2), xException);
  OnRequestEnd();
  db = Reopen(db);
  t = db->get_Table(String("t"));
  ASSERT_TRUE(t);
  EXPECT_EQ(Definition(), before);
  EXPECT_EQ(t->get_RecordCount(), 3u);
  EXPECT_NE(Add(1, "w", 4), 0u);
  EXPECT_THROW(Add(5, "z", 2), xException);
}

TEST_F(StructureChangeTest, AChangeThatGoesThroughIsCommittedAtOnce) {
  smart_ptr<I_Field> b = t->get_Field(String("b"));
  b->put_Indexed(true);
  t->CreateField(String("c"), kTypeLong, kFieldNullable);
  db->put_DateFormat(kDateDMY);
  const std::string after = Definition();
  // Another connection sees the structure without a commit of this one's.
  smart_ptr<I_Database> other = lsql::CreateSqlDatabase(1)->get_BaseDatabase();
  other->put_LocationPath(db->get_LocationPath());
  other->Open();
  smart_ptr<I_Table> seen = other->get_Table(String("t"));
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->get_FieldCount(), 4u);
  EXPECT_TRUE(seen->get_Field(String("b"))->get_Indexed());
  EXPECT_EQ(other->get_DateFormat(), kDateDMY);
  other->Close();
  EXPECT_EQ(Definition(), after);
}

}  // namespace
