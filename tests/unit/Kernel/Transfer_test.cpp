// What the record transfers need of the kernel: the system fields, the navigator's walks as
// single queries, method fields computed by SQLite, Export and Import in the delimited
// text, and the cursor's calls (Prepare, Execute, ReduceSelection, its table, ownership).
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include "KernelTestUtil.h"

using namespace drel;
using kerneltest::KernelTest;

namespace {

// Builds tables through the kernel's objects in a new database for each test, then checks the
// outcome both from those objects and by SQL over mSql, so that the two must agree. The usual path
// is a table from Numbers or CreateTable, a change through the kernel, and a question to SQLite
// through Count. Transfers go through files in mDir, which Write and Read handle byte for byte and
// At hands to the kernel as a location. The expected numbers rest on the order of the steps, since
// records added or deleted early in a test are counted later in it.
class TransferTest : public KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    db = NewDatabase();
  }
  // A table of n records 1..n whose field a holds the RecID times 10.
  smart_ptr<I_Table> Numbers(const char* name, int n, lint16 kind = 0) {
    // RecIDs start at 1 in a new table, so record i holds i * 10: Numbers("T", 5) gives 10 to 50.
    // Many expectations below read a RecID straight off the value of a.
    smart_ptr<I_Table> t = db->CreateTable(String(name), 0, kind);
    smart_ptr<I_Field> a = CreateNumericField(t, String("a"), kTypeLLong, kFieldNullable);
    for (int i = 1; i <= n; ++i) {
      // The buffer is blanked before it is filled and stored; AddRecord takes what the buffer
      // holds at that moment.
      t->SetBlank(kForChange);
      a->get_Value(kForChange)->put_LLong(i * 10);
      t->AddRecord();
    }
    return t;
  }
  // Reads the first column of the first row without moving the cursor, so the query has to yield a
  // row. Aggregates do so by themselves; other queries need a match or a coalesce. The answer is
  // cut to 32 unsigned bits, enough for a RecID.
  luint32 Count(const std::string& sql) {
    smart_ptr<lsql::I_Cursor> c = mSql->SqlSelect(String(sql));
    return c->get_Field(luint16(1))->get_Value()->get_ULong();
  }
  std::string Read(const std::string& path) {
    // Binary mode keeps CR and LF as they are in the file. A file that does not open reads as an
    // empty text, so a missing export shows up as a failed comparison.
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
  // Replaces an earlier file of that name. The temporary stream is closed at the end of the
  // statement, so an Import that follows finds the whole text.
  void Write(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }
  smart_ptr<I_Location> At(const std::string& name) {
    return smart_ptr<I_Location>(CreateDiskLocation(String(mDir.File(name))));
  }
  smart_ptr<I_PropertyContainer> Delimiter(const char* d) {
    smart_ptr<PropertyContainer> p(new PropertyContainer());
    p->Add(new StringProperty(String("Delimiter"), String(d)));
    // The result takes its own reference to the container before p gives up the first one; this
    // needs the count to live in the object itself.
    return smart_ptr<I_PropertyContainer>(p.get());
  }
  // Reopen returns another database object, so tests that call it assign db anew and then fetch
  // their tables and fields again from it.
  smart_ptr<I_Database> db;
};

TEST_F(TransferTest, SystemFieldsFollowTheCurrentRecordAndAreReachedByNameOnly) {
  smart_ptr<I_Table> plain = Numbers("plain", 3);
  smart_ptr<I_Table> marked = Numbers("marked", 2, kTableKindSystemFields);
  // The flag tells only how the table was created. The fields RecID and OID answer by name on
  // plain too, although it reports 0.
  EXPECT_EQ(QueryInterfaceCast<I_TableSystemFields>(plain)->get_SystemFields(), 0);
  EXPECT_EQ(QueryInterfaceCast<I_TableSystemFields>(marked)->get_SystemFields(), 1);

  smart_ptr<I_Field> recID = plain->get_Field(String("recid"));
  smart_ptr<I_Field> oid = plain->get_Field(String("OID"));
  ASSERT_TRUE(recID && oid);
  EXPECT_EQ(plain->get_Field(String("RecID")), recID);  // the same object again
  EXPECT_EQ(recID->get_Type(), luint32(kTypeRecID));
  EXPECT_EQ(oid->get_Type(), luint32(kTypeOID));
  // Only a is counted: the system fields just fetched add nothing to the field count.
  EXPECT_EQ(plain->get_FieldCount(), 1);
  ASSERT_TRUE(plain->put_RecID(2));
  EXPECT_EQ(recID->get_Value()->get_ULong(), 2u);
  EXPECT_EQ(oid->get_Value()->get_LLong(), plain->get_OID());
  // An OID holds the table's ID in its upper 32 bits and the RecID in the lower ones. For record 2
  // of a table with ID 5 that is 5 * 2^32 + 2 = 21474836482.
  EXPECT_EQ(oid->get_Value()->get_LLong() >> 32, plain->get_ID());
  ASSERT_TRUE(plain->NextRecord());
  EXPECT_EQ(recID->get_Value()->get_ULong(), 3u);
  // Writes are ignored; the value at another record without moving.
  recID->get_Value(kForChange)->put_ULong(77);
  recID->put_IsNull(true, kForChange);
  EXPECT_EQ(recID->get_Value()->get_ULong(), 3u);
  // LoadValue takes a RecID and leaves the current record alone: 1 is read while record 3 stays
  // current, and 9, which does not exist, gives NULL instead of an error.
  smart_ptr<I_FieldEx> at = QueryInterfaceCast<I_FieldEx>(recID);
  EXPECT_EQ(at->LoadValue(1)->get_ULong(), 1u);
  EXPECT_TRUE(at->LoadValue(9)->get_IsNull());
  EXPECT_EQ(plain->get_RecID(), 3u);
  EXPECT_THROW(recID->put_Name(String("x")), xFeatureError);

  // A cursor's system fields are its rows' base records.
  smart_ptr<lsql::I_Cursor> c = mSql->SqlSelect(String("SELECT a FROM plain WHERE a > 10 ORDER BY a DESC"));
  smart_ptr<I_Field> crec = c->get_Field(String("RecID"));
  ASSERT_TRUE(crec);
  // Positions count the rows of the selection, not RecIDs: in descending order 30 comes first, so
  // position 1 is record 3 and position 2 is record 2.
  ASSERT_TRUE(c->put_Position(1));
  EXPECT_EQ(crec->get_Value()->get_ULong(), 3u);
  EXPECT_EQ(c->get_Field(String("OID"))->get_Value()->get_LLong(), (lint64(plain->get_ID()) << 32) | 3);
  ASSERT_TRUE(c->put_Position(2));
  EXPECT_EQ(crec->get_Value()->get_ULong(), 2u);
}

// Each walk against the same question asked of SQLite, on a table with a gap of 4e9 RecIDs.
TEST_F(TransferTest, NavigatorWalksAnswerAsSqliteCountsAndOrders) {
  smart_ptr<I_Table> t = Numbers("gaps", 10);
  // Leaves 1 to 4 and 6 to 10; with the two records inserted next the table holds 11, with a small
  // gap at 5 and a huge one after 10.
  t->DeleteRecord(5);
  mSql->SqlExecute(String("INSERT INTO gaps (RecID, a) VALUES (4000000000, 1), (4000000001, 2)"));
  smart_ptr<I_TableEx> nav = QueryInterfaceCast<I_TableEx>(t);
  const auto started = std::chrono::steady_clock::now();
  struct CountCase { luint32 from, to, limit; };
  // Both ends of the range are included and the limit caps the answer. 3 to 8 holds five records
  // because 5 is gone, and two with a limit of 2; the range inside the gap and the reversed range
  // 8 to 3 both count 0.
  for (const CountCase& k : {CountCase{0, 0xFFFFFFFF, 0xFFFFFFFF}, CountCase{3, 8, 100}, CountCase{3, 8, 2},
                             CountCase{11, 3999999999u, 5}, CountCase{9, 0xFFFFFFFF, 3}, CountCase{8, 3, 9}}) {
    SCOPED_TRACE(k.from);
    const luint32 all = Count("SELECT count(*) FROM gaps WHERE RecID BETWEEN " + std::to_string(k.from) + " AND " +
                              std::to_string(k.to));
    EXPECT_EQ(nav->NavCount(k.from, k.to, k.limit), std::min(all, k.limit));
  }
  struct StepCase { luint32 from, steps; bool forward; };
  // The start itself is not counted and need not exist. Three steps forward from 4 pass 6 and 7
  // and end at 8; two steps back from 4000000000 end at 9; five steps back from 3 run out of
  // records and give 0.
  for (const StepCase& k : {StepCase{0, 1, true}, StepCase{4, 1, true}, StepCase{4, 3, true}, StepCase{10, 1, true},
                            StepCase{4000000001u, 1, true}, StepCase{6, 1, false}, StepCase{4000000000u, 2, false},
                            StepCase{3, 5, false}, StepCase{0xFFFFFFFF, 0xFFFFFFFF, false}}) {
    SCOPED_TRACE(std::to_string(k.from) + "/" + std::to_string(k.steps));
    // OFFSET skips steps - 1 records, so the row found is the one the last step lands on, and
    // coalesce turns running out into the 0 that NavStep returns. Zero steps would wrap the
    // unsigned subtraction, which is why they are checked by hand below.
    const std::string sql = std::string("SELECT coalesce((SELECT RecID FROM gaps WHERE RecID ") + (k.forward ? ">" : "<") +
                            std::to_string(k.from) + " ORDER BY RecID" + (k.forward ? "" : " DESC") + " LIMIT 1 OFFSET " +
                            std::to_string(k.steps - 1) + "), 0)";
    EXPECT_EQ(nav->NavStep(k.from, k.steps, k.forward), Count(sql));
  }
  // No step at all answers the start if that record exists: the deleted 5 gives 0, while 6 gives
  // itself.
  EXPECT_EQ(nav->NavStep(5, 0, true), 0u);
  EXPECT_EQ(nav->NavStep(6, 0, true), 6u);
  // The number counts from 1, from the last record when the flag is true and from the first when
  // it is false. The third from the end is 10, after the two beyond the gap; 0 and 12 lie outside
  // the 11 records and give 0.
  EXPECT_EQ(nav->NavFromEnd(1, true), 4000000001u);
  EXPECT_EQ(nav->NavFromEnd(3, true), 10u);
  EXPECT_EQ(nav->NavFromEnd(2, false), 2u);
  EXPECT_EQ(nav->NavFromEnd(0, true), 0u);
  EXPECT_EQ(nav->NavFromEnd(12, true), 0u);
  // None of them walks the gap (generous bound for a loaded machine).
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));

  // A cursor's walks are over its positions.
  smart_ptr<lsql::I_Cursor> c = mSql->SqlSelect(String("SELECT a FROM gaps"));
  // The same 11 records are now positions 1 to 11 without gaps. From 9 to 20 there are three, and
  // two steps back from 100 pass 11 and end at 10.
  smart_ptr<I_TableEx> cnav = QueryInterfaceCast<I_TableEx>(c);
  EXPECT_EQ(cnav->NavCount(0, 0xFFFFFFFF, 4), 4u);
  EXPECT_EQ(cnav->NavCount(9, 20, 100), 3u);
  EXPECT_EQ(cnav->NavStep(0, 1, true), 1u);
  EXPECT_EQ(cnav->NavStep(11, 1, true), 0u);
  EXPECT_EQ(cnav->NavStep(100, 2, false), 10u);
  EXPECT_EQ(cnav->NavFromEnd(3, true), 9u);
}

TEST_F(TransferTest, MethodFieldsAreComputedFromTheirOwnRecord) {
  smart_ptr<I_Table> t = db->CreateTable(String("M"));
  smart_ptr<I_Field> a = CreateNumericField(t, String("a"), kTypeLong, kFieldNullable);
  // The last argument is the SQL expression, and giving it is what makes this a method field.
  smart_ptr<I_Field> twice = CreateNumericField(t, String("twice"), kTypeLong, kFieldNullable, String("a * 2"));
  EXPECT_TRUE(twice->get_IsMethod());
  t->SetBlank(kForChange);
  a->get_Value(kForChange)->put_Long(21);
  const luint32 r = t->AddRecord();
  EXPECT_EQ(twice->get_Value()->get_Long(), 42);  // the buffer holds the computed value
  a->get_Value(kForChange)->put_Long(5);
  twice->get_Value(kForChange)->put_Long(1000);  // a method field takes no value
  t->UpdateRecord(r);
  EXPECT_EQ(twice->get_Value()->get_Long(), 10);
  // SQL sees it as a column and an INSERT without a column list leaves it out.
  mSql->SqlExecute(String("INSERT INTO M VALUES (4)"));
  EXPECT_EQ(Count("SELECT twice FROM M WHERE a = 4"), 8u);
  // A schema statement keeps it a field; so do a dump, a load and a re-open.
  mSql->SqlExecute(String("ALTER TABLE M ADD COLUMN b INTEGER"));
  // Fetched by name again, because the ALTER TABLE before it went past the kernel's objects.
  ASSERT_TRUE(t->get_Field(String("twice")));
  const std::string dump = mDir.File("m.dump");
  t->DumpToPath(String(dump), 0, 0, false, 0, "");
  // The load adds to the records already there: the two with a = 5 and a = 4 become four, and
  // twice must be right in each of them.
  t->LoadDumpFromPath(String(dump), 0, "");
  EXPECT_EQ(Count("SELECT count(*) FROM M WHERE twice = a * 2"), 4u);
  db = Reopen(db);
  t = db->get_Table(String("M"));
  EXPECT_TRUE(t->get_Field(String("twice"))->get_IsMethod());
  EXPECT_EQ(t->get_Field(String("twice"))->get_MethodText(), String("a * 2"));
  EXPECT_NO_THROW(t->get_Field(String("twice"))->put_MethodText(String("a * 2")));  // its own: nothing to do

  // Texts that read elsewhere, or that could end the column's definition, are refused and
  // make nothing.
  db->CreateTable(String("Other"));
  for (const char* text : {"(SELECT count(*) FROM Other)", "Other.a", "random()", "a) VIRTUAL, x INTEGER --",
                           "a); DROP TABLE Other; --", "a /* c */", "a)", "(a", "  ", "'open"}) {
    SCOPED_TRACE(text);
    EXPECT_THROW(CreateNumericField(t, String("bad"), kTypeLong, kFieldNullable, String(text)), xSqlError);
    // A refusal must not leave a half-made field behind. The loop uses one name throughout, so a
    // field left by one text would also spoil the texts after it.
    EXPECT_FALSE(t->get_Field(String("bad")));
  }
  EXPECT_TRUE(db->get_Table(String("Other")));
  // Parentheses and quotes inside a string literal do not count as structure: the literal here is
  // a(') and the expression is accepted, though its parentheses do not balance when counted
  // blindly.
  EXPECT_TRUE(CreateStringField(t, String("label"), 40, kFieldNullable, String("'a('')' || a")));
}

TEST_F(TransferTest, AMethodFieldTakesANewExpressionAndItsTableKeepsTheRest) {
  smart_ptr<I_Table> t = db->CreateTable(String("R"));
  smart_ptr<I_Field> a = CreateNumericField(t, String("a"), kTypeLong, kFieldNullable | kFieldIndexed);
  smart_ptr<I_Field> m = CreateNumericField(t, String("m"), kTypeLong, kFieldNullable | kFieldIndexed, String("a * 2"));
  smart_ptr<I_Field> label = CreateStringField(t, String("label"), 20, kFieldNullable);
  // Deleting record 2 leaves RecIDs 1 and 3. A rebuild of the table that numbered its records anew
  // would turn 3 into 2 and break both the check on RecID and the link's pair.
  mSql->SqlExecute(String("INSERT INTO R(a, label) VALUES (1, 'x'), (2, 'y'), (3, 'z'); DELETE FROM R WHERE a = 2"));
  // Around the table: a client's view and trigger, a link of records with a pair.
  db->CreateTable(String("O"));
  mSql->SqlExecute(String("INSERT INTO O DEFAULT VALUES; CREATE VIEW RV AS SELECT a, m FROM R"));
  // Made after the first inserts, so records 1 and 3 keep 'x' and 'z'. If the change of expression
  // fired this trigger, their labels would turn into 'new'.
  mSql->SqlExecute(String("CREATE TRIGGER RT AFTER INSERT ON R BEGIN UPDATE R SET label = 'new' WHERE RecID = NEW.RecID; END"));
  smart_ptr<PropertyContainer> props(new PropertyContainer());
  props->Add(smart_ptr<I_Property>(new StringProperty(String("Table1"), String("R"))).get());
  props->Add(smart_ptr<I_Property>(new StringProperty(String("Table2"), String("O"))).get());
  smart_ptr<I_Link> pairs = db->CreateLink(String("RO"), I_Link::kBinary, smart_ptr<I_PropertyContainer>(props.get()), false, false);
  // RecIDs in the order of the link's tables: record 3 of R with record 1 of O.
  const luint32 pair[2] = {3, 1};
  pairs->LinkRecords(pair, 2);
  const std::string file = mDir.File("test.lrdb");
  // Taken before the first change of expression and compared after it and after the refused ones,
  // so an object lost or left over shows as a difference.
  const std::vector<std::string> schema = kerneltest::SchemaNames(file, "*");

  m->put_MethodText(String("a * 10"));
  EXPECT_EQ(m->get_MethodText(), String("a * 10"));
  EXPECT_EQ(Count("SELECT count(*) FROM R WHERE m = a * 10 AND RecID IN (1, 3) AND label IN ('x', 'z')"), 2u);
  // Records 1 and 3 hold 10 and 30. The view is asked as well, since it must still read R after
  // the change.
  EXPECT_EQ(Count("SELECT sum(m) FROM RV"), 40u);
  EXPECT_EQ(kerneltest::SchemaNames(file, "*"), schema);  // its indexes, triggers and the link's kept
  EXPECT_EQ(Count("SELECT count(*) FROM pragma_index_list('R')"), 2u);
  mSql->SqlExecute(String("INSERT INTO R(a) VALUES (5)"));
  // The new record gets RecID 4, its m is 5 * 10, and the label shows that the trigger still
  // fires.
  EXPECT_EQ(Count("SELECT m FROM R WHERE a = 5 AND label = 'new' AND RecID = 4"), 50u);
  EXPECT_EQ(pairs->get_Count(), 1u);
  t->DeleteRecord(3);  // the link's rule still takes its pairs along
  EXPECT_EQ(pairs->get_Count(), 0u);

  // A text that is no expression of the record is refused and changes nothing.
  for (const char* text : {"(SELECT count(*) FROM O)", "nosuch + 1", "random()", "a) VIRTUAL, x INTEGER --", "a)"}) {
    SCOPED_TRACE(text);
    EXPECT_THROW(m->put_MethodText(String(text)), xSqlError);
    EXPECT_EQ(m->get_MethodText(), String("a * 10"));
    // 10 + 50: record 3 went with the DeleteRecord above, which leaves a = 1 and a = 5.
    EXPECT_EQ(Count("SELECT sum(m) FROM R"), 60u);
  }
  EXPECT_EQ(kerneltest::SchemaNames(file, "*"), schema);
  // A field stays stored or computed.
  luint32 code = 0;
  // Caught by hand because the error code matters here, not just the type. If nothing is thrown,
  // code stays 0 and the comparison fails.
  try {
    label->put_MethodText(String("a"));
  } catch (const xException& e) {
    code = e.get_ErrorCode();
  }
  EXPECT_EQ(code, kErrFieldRefused);
  EXPECT_THROW(m->put_MethodText(String()), xFieldError);
  db = Reopen(db);
  t = db->get_Table(String("R"));
  EXPECT_EQ(t->get_Field(String("m"))->get_MethodText(), String("a * 10"));
  EXPECT_EQ(Count("SELECT sum(m) FROM R"), 60u);
}

TEST_F(TransferTest, ExportAndImportKeepEveryKindOfValue) {
  smart_ptr<I_Table> t = db->CreateTable(String("All"));
  smart_ptr<I_Field> n = CreateNumericField(t, String("n"), kTypeLLong, kFieldNullable);
  smart_ptr<I_Field> u = CreateNumericField(t, String("u"), kTypeULong, 0);
  smart_ptr<I_Field> d = CreateNumericField(t, String("d"), kTypeDouble, kFieldNullable);
  smart_ptr<I_Field> b = CreateNumericField(t, String("b"), kTypeBoolean, kFieldNullable);
  smart_ptr<I_Field> s = CreateStringField(t, String("s"), 80, kFieldNullable);
  smart_ptr<I_Field> blob = t->CreateField(String("blob"), kTypeBLOB, kFieldNullable);
  smart_ptr<I_Field> m = CreateNumericField(t, String("m"), kTypeLLong, kFieldNullable, String("n + 1"));
  // Each text strains the format in its own way: the delimiter, line ends, the escape character,
  // the text that looks like the mark for NULL, the empty text as against NULL, and quotes that
  // would end an SQL literal.
  const char* texts[] = {"plain", "tab\there", "line\nbreak\r", "back\\slash", "\\N", "", "x'); DROP TABLE All; --"};
  for (int i = 0; i < 7; ++i) {
    t->SetBlank(kForChange);
    // Record 3 keeps n as NULL, and with it m. The other values from i = 1 on need more than 32
    // bits, as u needs the unsigned range.
    if (i != 2) n->get_Value(kForChange)->put_LLong(-1000000000000ll * i);
    u->get_Value(kForChange)->put_ULong(4000000000u - i);
    d->get_Value(kForChange)->put_Double(i / 3.0);
    b->get_Value(kForChange)->put_Boolean(i % 2);
    s->get_Value(kForChange)->put_String(String(texts[i]));
    const char bytes[] = {0, 1, char(0xFF), 'a'};
    // Records with i = 0, 3 and 6 get no blob data. The others get 1 to 3 bytes starting with a
    // zero byte, so the length has to travel with the data.
    if (i % 3) QueryInterfaceCast<I_FldBlob>(blob)->WriteData(bytes, 1 + luint32(i % 4));
    t->AddRecord();
  }
  for (luint32 kind : {0u, luint32(kDelimitedHeader)}) {
    for (const char* delimiter : {"\t", ","}) {
      SCOPED_TRACE(std::to_string(kind) + delimiter);
      EXPECT_EQ(t->Export(kind, At("out.txt"), Delimiter(delimiter)), 7u);
      // Copy is made and dropped in each of the four rounds, so no round can pass on records of
      // the one before.
      smart_ptr<I_Table> copy = db->CreateTable(String("Copy"));
      CreateNumericField(copy, String("n"), kTypeLLong, kFieldNullable);
      CreateNumericField(copy, String("u"), kTypeULong, 0);
      CreateNumericField(copy, String("d"), kTypeDouble, kFieldNullable);
      CreateNumericField(copy, String("b"), kTypeBoolean, kFieldNullable);
      CreateStringField(copy, String("s"), 80, kFieldNullable);
      copy->CreateField(String("blob"), kTypeBLOB, kFieldNullable);
      // The export writes m like any other column, so the import meets values for a field that
      // computes its own.
      CreateNumericField(copy, String("m"), kTypeLLong, kFieldNullable, String("n + 1"));
      copy->Import(kind, At("out.txt"), Delimiter(delimiter), 0);
      // The same records, compared by SQLite.
      EXPECT_EQ(Count("SELECT count(*) FROM Copy"), 7u);
      // EXCEPT treats two NULLs as equal, which a join on = would not. The records of All differ
      // from each other in u, so an empty difference together with equal counts means the same
      // records.
      EXPECT_EQ(Count("SELECT count(*) FROM (SELECT n, u, d, b, s, blob, m FROM \"All\" EXCEPT "
                      "SELECT n, u, d, b, s, blob, m FROM Copy)"),
                0u);
      db->DropTable(copy);
    }
  }
  EXPECT_TRUE(db->get_Table(String("All")));
  // The file of the last round, with a header and commas. The tab is escaped there too, although
  // it is not the delimiter.
  const std::string text = Read(mDir.File("out.txt"));
  EXPECT_EQ(text.substr(0, text.find('\n')), "n,u,d,b,s,blob,m");
  EXPECT_NE(text.find("tab\\there"), std::string::npos);
  EXPECT_NE(text.find(",\\\\N,"), std::string::npos);  // the text "\N" is no NULL
}

TEST_F(TransferTest, AnImportThatDoesNotReadAddsNothing) {
  smart_ptr<I_Table> t = Numbers("T", 2);
  CreateStringField(t, String("s"), 10, kFieldNullable);
  struct Case {
    luint32 kind;
    const char* text;
    luint32 code;
  };
  // The first text has two good lines before the bad one, so an import that stored line by line
  // would leave records behind. The count after each case must still be 2.
  const Case cases[] = {
      {0, "1\tone\n2\ttwo\nthree\t3\n", 0x59506},  // no number on line 3
      {0, "1\tone\n2\n", 0x59506},                 // too few values
      {kDelimitedHeader, "a\tnone\n1\tx\n", 0x8050B},
      {kDelimitedHeader, "a\ta\n1\t2\n", 0x59506},  // a field named twice
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Write(mDir.File("in.txt"), c.text);
    try {
      // Without properties the values are separated by tabs, and a limit of 0 means no limit.
      t->Import(c.kind, At("in.txt"), nullptr, 0);
      ADD_FAILURE() << "imported";
    } catch (const xException& e) {
      EXPECT_EQ(e.get_ErrorCode(), c.code);
    }
    EXPECT_EQ(t->get_RecordCount(), 2u);
  }
  EXPECT_EQ(t->get_RecordCount(), 2u);
  // A limit, a header in another order, and CR LF line ends.
  Write(mDir.File("in.txt"), "s\ta\r\nx\t7\r\ny\t8\r\nz\t9\r\n\r\n");
  t->Import(kDelimitedHeader, At("in.txt"), nullptr, 2);
  // The limit of 2 stops before z, so two records join the two of Numbers. The columns are matched
  // by the names in the header, not by their order.
  EXPECT_EQ(t->get_RecordCount(), 4u);
  EXPECT_EQ(Count("SELECT a FROM T WHERE s = 'y'"), 8u);
  // A cursor exports its rows and refuses imports; a bad delimiter is refused.
  smart_ptr<lsql::I_Cursor> c = mSql->SqlSelect(String("SELECT a FROM T WHERE a = 10 OR a = 8"));
  EXPECT_EQ(c->Export(0, At("c.txt"), nullptr), 2u);
  EXPECT_EQ(Read(mDir.File("c.txt")), "10\n8\n");
  EXPECT_THROW(c->Import(0, At("c.txt"), nullptr, 0), xFeatureError);
  // The backslash starts the escapes in the text, so it cannot separate values as well.
  EXPECT_THROW(t->Export(0, At("x.txt"), Delimiter("\\")), xFeatureError);
}

TEST_F(TransferTest, PrepareTakesOneSelectAndExecuteRefillsTheCursor) {
  Numbers("T", 5);
  Numbers("U", 2);
  smart_ptr<lsql::I_Cursor> c = mSql->SqlSelect(String("SELECT a FROM T"));
  ASSERT_EQ(c->get_RecordCount(), 5u);
  // Among the texts refused are some that begin with a good SELECT: a second statement behind it
  // and a parameter without a value. The checks after the loop show that no DELETE ran and that
  // the cursor kept its five records.
  for (const char* text : {"DELETE FROM T", "SELECT a FROM T; DELETE FROM T", "INSERT INTO T (a) VALUES (1) RETURNING a",
                           "SELECT a FROM T WHERE a = ?", "PRAGMA table_info(T)", "EXPLAIN SELECT a FROM T",
                           "SHOW VARIABLE Port", "SELEC a FROM T", ""}) {
    SCOPED_TRACE(text);
    EXPECT_THROW(c->Prepare(String(text)), xSqlError);
  }
  EXPECT_EQ(Count("SELECT count(*) FROM T"), 5u);
  EXPECT_EQ(c->get_RecordCount(), 5u);
  // A closing semicolon is accepted, and 0 reports success.
  EXPECT_EQ(c->Prepare(String("SELECT a, a * 2 AS b FROM U ORDER BY a DESC;")), 0);
  EXPECT_EQ(c->get_RecordCount(), 5u);  // nothing runs before Execute
  EXPECT_EQ(c->Execute(), 2);
  EXPECT_EQ(c->get_FieldCount(), 2);
  EXPECT_EQ(c->get_Position(), 1u);
  // Descending order puts U's 20 first, so b is 40. Execute has already placed the cursor on that
  // row.
  EXPECT_EQ(c->get_Field(luint16(2))->get_Value()->get_LLong(), 40);
  // This cursor follows its new selection to another table, unlike the changeable one below.
  EXPECT_EQ(c->get_Table()->get_Name(), String("U"));

  // A changeable cursor keeps its base table.
  smart_ptr<lsql::I_Cursor> w = mSql->SqlSelect(String("SELECT a FROM T"), 2, 3);
  ASSERT_FALSE(w->get_IsReadOnly());
  // Prepare accepts the other table; only Execute refuses it, and the records from before stay in
  // the cursor.
  ASSERT_EQ(w->Prepare(String("SELECT a FROM U")), 0);
  EXPECT_THROW(w->Execute(), xSqlError);
  EXPECT_EQ(w->get_RecordCount(), 5u);
  EXPECT_THROW(w->put_Table(db->get_Table(String("U"))), xSqlError);
  w->put_Table(db->get_Table(String("T")));
  ASSERT_EQ(w->Prepare(String("SELECT a FROM T WHERE a > 20")), 0);
  EXPECT_EQ(w->Execute(), 3);

  // ReduceSelection keeps positions first..second.
  smart_ptr<lsql::I_Cursor> r = mSql->SqlSelect(String("SELECT a FROM T ORDER BY a"));
  r->ReduceSelection(2, 4);
  ASSERT_EQ(r->get_RecordCount(), 3u);
  EXPECT_EQ(r->get_Field(luint16(1))->get_Value()->get_LLong(), 20);
  // Bounds beyond the selection are cut to it, so all three records stay. A first position after
  // the last, as in the next call, empties the cursor and sets its position to 0.
  r->ReduceSelection(0, 100);
  EXPECT_EQ(r->get_RecordCount(), 3u);
  r->ReduceSelection(3, 2);
  EXPECT_EQ(r->get_RecordCount(), 0u);
  EXPECT_EQ(r->get_Position(), 0u);
}

TEST_F(TransferTest, CursorsOwnOnlyWhatDoesNotOwnThem) {
  Numbers("T", 3);
  smart_ptr<lsql::I_Cursor> a = mSql->SqlSelect(String("SELECT a FROM T"));
  smart_ptr<lsql::I_Cursor> b = mSql->SqlSelect(String("SELECT a FROM T WHERE a > 10"));
  EXPECT_THROW(a->put_OwnsCursor(a), xSqlError);
  EXPECT_THROW(a->put_OwnsTable(smart_ptr<I_Table>(a.get())), xSqlError);
  a->put_OwnsCursor(b);
  EXPECT_THROW(b->put_OwnsCursor(a), xSqlError);                           // a cycle
  EXPECT_THROW(b->put_OwnsTable(smart_ptr<I_Table>(a.get())), xSqlError);  // the same through its table face
  // The owned cursor lives on with its other holder when the owner ends, and the owner's
  // reference keeps it when that holder lets go.
  lsql::I_Cursor* held = b.get();
  b.reset();
  EXPECT_EQ(held->get_RecordCount(), 2u);
  a->put_OwnsTable(db->get_Table(String("T")));
  a.reset();
  // Owning a table of the database must not take it away: T is still found after its owner has
  // gone.
  EXPECT_TRUE(db->get_Table(String("T")));
  // A cursor is no table of a database.
  smart_ptr<lsql::I_Cursor> c = mSql->SqlSelect(String("SELECT a FROM T"));
  smart_ptr<lsql::I_Cursor> d = mSql->SqlSelect(String("SELECT 1"));
  EXPECT_THROW(d->put_Table(smart_ptr<I_Table>(c.get())), xSqlError);
  d->put_Table(db->get_Table(String("T")));
  EXPECT_EQ(d->get_Table(), db->get_Table(String("T")));
  // A null table detaches the cursor from the one it had.
  d->put_Table(nullptr);
  EXPECT_FALSE(d->get_Table());
}

}  // namespace
