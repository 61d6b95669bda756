// SQL: the two system triggers in the kernel's dialect, bound values, RecID in statements,
// cursors (positions, rows kept while the database changes, changeable cursors), query
// results and the local connection.
#include <fstream>

#include "KernelTestUtil.h"

using namespace drel;
using kerneltest::Int;
using kerneltest::KernelTest;
using kerneltest::Text;
using kerneltest::Values;

namespace {

const char* const kNewUserTrigger =
    "CREATE OR REPLACE TRIGGER sysOnNewUser AFTER INSERT ON sysuser FOR EACH ROW BEGIN \tCASE NEW.is_admin "
    "\t\tWHEN true THEN \t\t\tINSERT INTO sysprivilege VALUES( \t\t\t\tNEW.RecID, '0xffffffff', true, 0, NULL, "
    "NULL ); \t\tELSE\t\t\tINSERT INTO sysprivilege VALUES( \t\t\t\tNEW.RecID, 0, false, 0, NULL, NULL ); \tEND "
    "CASE END ";
const char* const kEditUserTrigger =
    "CREATE OR REPLACE TRIGGER sysOnEditUser AFTER UPDATE ON sysuser FOR EACH ROW BEGIN \tDECLARE newRecID ULong; "
    "\tSET newRecID = NEW.RecID; \tCASE NEW.is_admin \t\tWHEN true THEN \t\t\tUPDATE sysprivilege \t\t\t\tSET "
    "privilege_flag = '0xffffffff', \t\t\t\t\tprivilege_option = true \t\t\t\tWHERE sysuser_ptr = newRecID AND "
    "object_type = 0; \t\tELSE\t\t\tUPDATE sysprivilege \t\t\t\tSET privilege_flag = 0, \t\t\t\t\tprivilege_option "
    "= false \t\t\t\tWHERE sysuser_ptr = newRecID AND object_type = 0; \tEND CASE END ";

// The system schema as the server makes it.
class SqlTest : public KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    db = NewDatabase("master.lrdb", 0);
    users = db->CreateTable(String("sysuser"), 0, 0, 1);
    CreateStringField(users, String("name"), 64, kFieldUnique);
    CreateStringField(users, String("password"), 64, 0);
    CreateNumericField(users, String("is_admin"), kTypeBoolean, 0);
    privs = db->CreateTable(String("sysprivilege"), 0, 0, 1);
    CreateObjectPtr(privs, String("sysuser_ptr"), users, kCascade, kFieldIndexed, String("Lnk_sysprivilege_sysuser"));
    CreateNumericField(privs, String("privilege_flag"), kTypeULong, kFieldNullable);
    CreateNumericField(privs, String("privilege_option"), kTypeBoolean, kFieldNullable);
    CreateNumericField(privs, String("object_type"), kTypeUShort, kFieldNullable);
    CreateVarCharField(privs, String("object_name"), 500, kFieldNullable);
    CreateObjectPtr(privs, String("parentobject_ptr"), privs, kCascade, kFieldIndexed, String("Lnk_sysprivilege_sysprivilege"));
  }
  luint32 AddUser(const String& name, bool admin) {
    smart_ptr<ArrayOfValues> v = Values();
    v->AddItem(Text(name));
    v->AddItem(Text(String("0123456789abcdef0123456789abcdef")));
    v->AddItem(Int(admin));
    return mSql->SqlExecute(String("INSERT INTO sysuser VALUES(?, ?, ?)"), v);
  }
  luint32 ServerRowFlags(luint32 userRecID, bool* option) {
    smart_ptr<ArrayOfValues> v = Values();
    v->AddItem(Int(userRecID));
    smart_ptr<lsql::I_Cursor> c = mSql->SqlSelect(
        String("SELECT privilege_flag, privilege_option FROM sysprivilege WHERE sysuser_ptr = ? AND object_type = 0"),
        1, 2, 1, v);
    EXPECT_EQ(c->get_RecordCount(), 1u);
    if (!c->FirstRecord()) return 0xDEAD;
    if (option) *option = c->get_Field(2)->get_Value()->get_Boolean();
    return c->get_Field(1)->get_Value()->get_ULong();
  }
  smart_ptr<I_Database> db;
  smart_ptr<I_Table> users, privs;
};

TEST_F(SqlTest, TheSystemTriggersRunAsWritten) {
  EXPECT_EQ(mSql->SqlExecute(String(kNewUserTrigger)), 0u);
  EXPECT_EQ(mSql->SqlExecute(String(kEditUserTrigger)), 0u);
  // Creating them again replaces them (OR REPLACE), and they still fire once.
  mSql->SqlExecute(String(kNewUserTrigger));
  EXPECT_EQ(AddUser(String("admin"), true), 1u);
  EXPECT_EQ(AddUser(String("guest"), false), 1u);
  EXPECT_EQ(privs->get_RecordCount(), 2u);
  bool option = false;
  EXPECT_EQ(ServerRowFlags(1, &option), 0xFFFFFFFFu);
  EXPECT_TRUE(option);
  EXPECT_EQ(ServerRowFlags(2, &option), 0u);
  EXPECT_FALSE(option);
  // The update trigger resets the server row from is_admin.
  smart_ptr<ArrayOfValues> v = Values();
  v->AddItem(Text(String("guest")));
  EXPECT_EQ(mSql->SqlExecute(String("UPDATE sysuser SET is_admin = true WHERE name = ?"), v), 1u);
  EXPECT_EQ(ServerRowFlags(2, &option), 0xFFFFFFFFu);
  EXPECT_TRUE(option);
  // Through a changeable cursor too.
  smart_ptr<lsql::I_Cursor> c = mSql->SqlSelect(String("SELECT * FROM sysuser WHERE name = ?"), 2, 3, 2, v);
  ASSERT_EQ(c->get_RecordCount(), 1u);
  c->get_Field(String("is_admin"))->get_Value(kForChange)->put_Boolean(false);
  c->UpdateRecord(c->get_RecID());
  EXPECT_EQ(ServerRowFlags(2, &option), 0u);
  EXPECT_FALSE(option);
  // The triggers survive a re-open, and deleting a user cascades to its rows.
  db = Reopen(db);
  AddUser(String("third"), false);
  EXPECT_EQ(mSql->SqlExecute(String("DELETE FROM sysuser WHERE RecID = 1")), 1u);
  EXPECT_EQ(db->get_Table(String("sysprivilege"))->get_RecordCount(), 2u);
}

TEST_F(SqlTest, BoundValuesKeepQuotesAndBinaryAsData) {
  const String tricky("o'hara\"; DROP TABLE sysuser; --");
  EXPECT_EQ(AddUser(tricky, false), 1u);
  smart_ptr<ArrayOfValues> v = Values();
  v->AddItem(Text(tricky));
  smart_ptr<lsql::I_Cursor> c = mSql->SqlSelect(String("SELECT name FROM sysuser WHERE name = ?"), 1, 2, 1, v);
  ASSERT_EQ(c->get_RecordCount(), 1u);
  EXPECT_EQ(c->get_Field(1)->get_Value()->get_String(), tricky);
  EXPECT_TRUE(db->get_Table(String("sysuser")));

  smart_ptr<I_Table> files = db->CreateTable(String("files"));
  files->CreateField(String("data"), kTypeBLOB, kFieldNullable);
  const std::string bytes("\x01\xff\x7f'\"\\", 6);
  smart_ptr<I_Value> blob = internal::CreateValue(kTypeBLOB, 1);
  blob->put_Bytes(bytes.data(), luint32(bytes.size()));
  smart_ptr<ArrayOfValues> b = Values();
  b->AddItem(blob);
  EXPECT_EQ(mSql->SqlExecute(String("INSERT INTO files(data) VALUES(?)"), b), 1u);
  ASSERT_TRUE(files->FirstRecord());
  EXPECT_EQ(files->get_Field(1)->get_Value()->get_Bytes(), bytes);
  // Too few values for the parameters is an error, not a NULL.
  EXPECT_THROW(mSql->SqlExecute(String("INSERT INTO files(data) VALUES(?)")), xSqlError);
  EXPECT_THROW(mSql->SqlExecute(String("SELEKT nonsense")), xSqlError);
}

TEST_F(SqlTest, CursorsKeepTheirRowsAndPositions) {
  for (const char* n : {"a", "b", "c", "d"}) AddUser(String(n), false);
  smart_ptr<lsql::I_Cursor> c = mSql->SqlSelect(String("SELECT * FROM [sysuser];"), 1, 2, 1);
  ASSERT_EQ(c->get_RecordCount(), 4u);
  ASSERT_EQ(c->get_FieldCount(), 3u);  // RecID is no field of the table
  EXPECT_EQ(c->get_Field(1)->get_Name(), String("name"));
  EXPECT_EQ(c->get_Field(3)->get_Type(), luint32(kTypeBoolean));
  EXPECT_EQ(c->get_Position(), 1u);
  EXPECT_TRUE(c->put_Position(3));
  EXPECT_EQ(c->get_Field(1)->get_Value()->get_String(), String("c"));
  EXPECT_FALSE(c->put_Position(5));
  EXPECT_FALSE(c->put_Position(0));
  EXPECT_EQ(c->get_Position(), 3u);
  EXPECT_TRUE(c->put_RecID(2));  // a cursor's records are numbered by position
  EXPECT_EQ(c->get_Field(1)->get_Value()->get_String(), String("b"));
  mSql->SqlExecute(String("DELETE FROM sysuser"));
  EXPECT_EQ(c->get_RecordCount(), 4u);
  ASSERT_TRUE(c->LastRecord());
  EXPECT_EQ(c->get_Field(1)->get_Value()->get_String(), String("d"));
  EXPECT_FALSE(c->NextRecord());
  EXPECT_EQ(c->get_Position(), 4u);
  EXPECT_EQ(c->get_Query(), String("SELECT * FROM [sysuser];"));
  EXPECT_TRUE(c->get_IsReadOnly());
  EXPECT_THROW(c->DeleteRecord(1), xSqlError);
  // RecID in a statement, and as a selected column.
  AddUser(String("e"), true);
  smart_ptr<lsql::I_Cursor> r = mSql->SqlSelect(String("SELECT RecID, is_admin FROM sysuser WHERE RecID > 0"));
  ASSERT_EQ(r->get_RecordCount(), 1u);
  EXPECT_EQ(r->get_Field(1)->get_Name(), String("RecID"));
  // The table was emptied, so the new record got RecID 1 again; the column is the base RecID.
  EXPECT_EQ(r->get_Field(1)->get_Value()->get_ULong(), r->ToArraySet()->get_ItemAt(0));
  smart_ptr<lsql::I_Cursor> empty = mSql->SqlSelect(String("SELECT name FROM sysuser WHERE 0"));
  EXPECT_EQ(empty->get_RecordCount(), 0u);
  EXPECT_EQ(empty->get_Position(), 0u);
  EXPECT_FALSE(empty->FirstRecord());
}

TEST_F(SqlTest, ChangeableCursorsWriteThrough) {
  for (const char* n : {"a", "b", "c"}) AddUser(String(n), false);
  smart_ptr<lsql::I_Cursor> c = mSql->SqlSelect(String("SELECT name, password FROM sysuser"), 2, 3, 1);
  ASSERT_FALSE(c->get_IsReadOnly());
  EXPECT_EQ(c->get_Table().get(), users.get());
  ASSERT_TRUE(c->put_Position(2));
  c->get_Field(String("password"))->get_Value(kForChange)->put_String(String("new"));
  c->UpdateRecord(c->get_RecID());
  c->DeleteRecord(1);
  EXPECT_EQ(c->get_RecordCount(), 2u);
  c->SetBlank(kForChange);
  c->get_Field(String("name"))->get_Value(kForChange)->put_String(String("z"));
  EXPECT_EQ(c->AddRecord(), 3u);
  smart_ptr<lsql::I_Cursor> check = mSql->SqlSelect(String("SELECT name, password FROM sysuser ORDER BY RecID"));
  ASSERT_EQ(check->get_RecordCount(), 3u);
  EXPECT_EQ(check->get_Field(1)->get_Value()->get_String(), String("b"));
  EXPECT_EQ(check->get_Field(2)->get_Value()->get_String(), String("new"));
  ASSERT_TRUE(check->LastRecord());
  EXPECT_EQ(check->get_Field(1)->get_Value()->get_String(), String("z"));
  ASSERT_TRUE(c->LastRecord());
  ASSERT_TRUE(c->PrevRecord());
  EXPECT_EQ(c->get_Field(1)->get_Value()->get_String(), String("c"));
}

TEST_F(SqlTest, QueryResultsOfEveryKind) {
  smart_ptr<lsql::QueryResult> q = mSql->SqlQuery(String("SELECT name FROM sysuser"));
  ASSERT_TRUE(q);
  EXPECT_EQ(q->get_Type(), lsql::QueryResult::kCursor);
  EXPECT_TRUE(q->get_AsCursor());
  smart_ptr<ArrayOfValues> v = Values();
  v->AddItem(Text(String("u")));
  v->AddItem(Text(String("p")));
  v->AddItem(Int(0));
  q = mSql->SqlQueryEx(String("INSERT INTO sysuser VALUES(?, ?, ?)"), 5, 1, 2, 1, v);
  EXPECT_EQ(q->get_Type(), lsql::QueryResult::kULong);
  EXPECT_EQ(q->get_AsULong(), 1u);
  EXPECT_EQ(q->get_LastRecID(), 1u);
  EXPECT_FALSE(q->get_AsCursor());
  // The local connection knows the database that ran the statement, and flushes it.
  smart_ptr<lsql::I_SqlConnection> local = lsql::GetLocalConnection();
  EXPECT_EQ(local->get_ActiveDatabase().get(), mSql.get());
  smart_ptr<lsql::I_SqlConnectionFlush> flush = QueryInterfaceCast<lsql::I_SqlConnectionFlush>(local);
  ASSERT_TRUE(flush);
  flush->Flush();
  smart_ptr<I_Database> other = lsql::CreateSqlDatabase(1)->get_BaseDatabase();
  other->put_LocationPath(db->get_LocationPath());
  other->Open();
  EXPECT_EQ(other->get_Table(String("sysuser"))->get_RecordCount(), 1u);
  other->Close();
}

TEST_F(SqlTest, DumpLoadedBackGivesTheSameRecords) {
  mSql->SqlExecute(String(kNewUserTrigger));
  AddUser(String("admin"), true);
  AddUser(String("o'x\tname"), false);
  mSql->SqlExecute(String("DELETE FROM sysuser WHERE RecID = 1"));
  AddUser(String("third"), false);
  db->put_SchemaVersion(5);
  const String dump(mDir.File("master.dump"));
  db->DumpToPath(dump, 0, 0, false, 0, "");
  smart_ptr<I_Database> copy = lsql::CreateSqlDatabase(1)->get_BaseDatabase();
  copy->LoadDumpFromPath(dump, String(mDir.File("copy.lrdb")), 2, "");
  EXPECT_EQ(copy->get_SchemaVersion(), 5);
  for (const char* table : {"sysuser", "sysprivilege"}) {
    smart_ptr<I_Table> a = db->get_Table(String(table)), b = copy->get_Table(String(table));
    ASSERT_TRUE(b) << table;
    ASSERT_EQ(a->get_RecordCount(), b->get_RecordCount()) << table;
    ASSERT_EQ(a->get_FieldCount(), b->get_FieldCount()) << table;
    for (bool more = a->FirstRecord() && b->FirstRecord(); more; more = a->NextRecord() && b->NextRecord()) {
      EXPECT_EQ(a->get_RecID(), b->get_RecID());
      for (luint16 i = 1; i <= a->get_FieldCount(); ++i)
        EXPECT_TRUE(a->get_Field(i)->get_Value()->IsEqual(*b->get_Field(i)->get_Value())) << table << i;
    }
  }
  // The trigger came along.
  smart_ptr<lsql::I_SqlDatabase> copySql = QueryInterfaceCast<lsql::I_SqlDatabase>(copy);
  smart_ptr<ArrayOfValues> v = Values();
  v->AddItem(Text(String("fourth")));
  v->AddItem(Text(String("p")));
  v->AddItem(Int(1));
  copySql->SqlExecute(String("INSERT INTO sysuser VALUES(?, ?, ?)"), v);
  EXPECT_EQ(copy->get_Table(String("sysprivilege"))->get_RecordCount(), 3u);
  EXPECT_TRUE(copy->DiagnoseToPath(String(mDir.File("diag.txt")), 1));
  copy->Close();
  // A cut or foreign dump changes nothing.
  std::ofstream(mDir.File("bad.dump")) << "LKDUMP\t1\nTABLE\t-41\n";
  smart_ptr<I_Database> bad = lsql::CreateSqlDatabase(1)->get_BaseDatabase();
  EXPECT_THROW(bad->LoadDumpFromPath(String(mDir.File("bad.dump")), String(mDir.File("bad.lrdb")), 2, ""), xDBError);
  EXPECT_FALSE(bad->get_Exists());
}

}  // namespace

namespace {
TEST_F(SqlTest, AnEmptyStatementGivesNoResult) {
  smart_ptr<lsql::QueryResult> q = mSql->SqlQuery(String("  -- nothing\n"));
  ASSERT_TRUE(q);
  EXPECT_EQ(q->get_Type(), lsql::QueryResult::kNone);
  EXPECT_EQ(mSql->SqlExecute(String(";")), 0u);
  EXPECT_THROW(mSql->SqlSelect(String("DELETE FROM sysuser")), xSqlError);
}

// A text with a NUL in it: SQLite's own exec reads it up to the NUL, and so does the kernel
// (it looped for ever on the NUL before, under the locks). Same text, same answer as SQLite.
TEST_F(KernelTest, ATextIsReadUpToItsFirstNul) {
  using namespace std::string_literals;
  const std::string texts[] = {
      "CREATE TABLE t(a);\0INSERT INTO t VALUES(1)"s,
      "CREATE TABLE t(a); INSERT INTO t VALUES(1);\0DROP TABLE t"s,
      "CREATE TABLE t(a); INSERT INTO t VALUES(2)\0; DROP TABLE t"s,
      "CREATE TABLE t(a); INSERT INTO t VALUES(3); -- \0\nDROP TABLE t"s,
      "\0CREATE TABLE t(a)"s,
  };
  int n = 0;
  for (const std::string& text : texts) {
    SCOPED_TRACE("text " + std::to_string(n));
    // The table's state: "<n> rows", or "no table".
    sqlite3* plain = nullptr;
    ASSERT_EQ(sqlite3_open(":memory:", &plain), SQLITE_OK);
    sqlite3_exec(plain, text.c_str(), nullptr, nullptr, nullptr);
    std::string expected = "no table";
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(plain, "SELECT count(*) FROM t", -1, &s, nullptr) == SQLITE_OK && sqlite3_step(s) == SQLITE_ROW)
      expected = std::to_string(sqlite3_column_int(s, 0)) + " rows";
    sqlite3_finalize(s);
    sqlite3_close(plain);

    smart_ptr<I_Database> db = NewDatabase("nul" + std::to_string(n++) + ".lrdb");
    try {
      mSql->SqlExecute(String::FromUTF8(text));
    } catch (const xSqlError&) {
    }
    std::string got = "no table";
    try {
      smart_ptr<lsql::I_Cursor> c = mSql->SqlSelect(String("SELECT count(*) FROM t"));
      if (c->FirstRecord()) got = std::to_string(c->get_Field(1)->get_Value()->get_LLong()) + " rows";
    } catch (const xSqlError&) {
    }
    EXPECT_EQ(got, expected);
    db->Close();
  }
}
}  // namespace

namespace {
TEST_F(SqlTest, TablesMadeBySqlAreKernelTables) {
  mSql->SqlExecute(String("CREATE TABLE items (label VARCHAR(30) NOT NULL, qty ULONG, price DOUBLE, pic PICTURE)"));
  smart_ptr<I_Table> items = db->get_Table(String("items"));
  ASSERT_TRUE(items);
  ASSERT_EQ(items->get_FieldCount(), 4u);
  struct Expect {
    const char* name;
    luint32 type;
    bool nullable;
    luint32 maxLength;
  };
  const Expect kFields[] = {{"label", kTypeVarChar, false, 30}, {"qty", kTypeULong, true, 0},
                            {"price", kTypeDouble, true, 0}, {"pic", kTypePicture, true, 0}};
  for (luint16 i = 1; i <= 4; ++i) {
    smart_ptr<I_Field> f = items->get_Field(i);
    EXPECT_EQ(f->get_Name(), String(kFields[i - 1].name));
    EXPECT_EQ(f->get_Type(), kFields[i - 1].type);
    EXPECT_EQ(f->get_Nullable(), kFields[i - 1].nullable);
    EXPECT_EQ(f->get_MaxLength(), kFields[i - 1].maxLength);
  }
  smart_ptr<ArrayOfValues> v = Values();
  v->AddItem(Text(String("bolt")));
  v->AddItem(Int(12));
  EXPECT_EQ(mSql->SqlExecute(String("INSERT INTO items(label, qty) VALUES(?, ?)"), v), 1u);
  ASSERT_TRUE(items->FirstRecord());
  EXPECT_EQ(items->get_RecID(), 1u);
  EXPECT_EQ(items->get_Field(String("qty"))->get_Value()->get_ULong(), 12u);
  mSql->SqlExecute(String("ALTER TABLE items ADD COLUMN note TEXT"));
  EXPECT_EQ(items->get_FieldCount(), 5u);
  db = Reopen(db);
  items = db->get_Table(String("items"));
  ASSERT_TRUE(items);
  EXPECT_EQ(items->get_FieldCount(), 5u);
  mSql->SqlExecute(String("DROP TABLE items"));
  EXPECT_FALSE(db->get_Table(String("items")));
  EXPECT_EQ(items->get_Name(), String("items"));
}
}  // namespace

namespace {
// Kernel trigger statements that do not parse are refused with an SQL error and change
// nothing; none of them may run past the end of the text.
TEST_F(SqlTest, BrokenKernelTriggersAreRefused) {
  const char* const kBroken[] = {
      "CREATE OR REPLACE TRIGGER",
      "CREATE OR REPLACE TRIGGER t1",
      "CREATE OR REPLACE TRIGGER t1 AFTER",
      "CREATE OR REPLACE TRIGGER t1 AFTER INSERT ON sysuser FOR EACH ROW BEGIN",
      "CREATE OR REPLACE TRIGGER t1 AFTER INSERT ON sysuser FOR EACH ROW BEGIN CASE",
      "CREATE OR REPLACE TRIGGER t1 AFTER INSERT ON sysuser FOR EACH ROW BEGIN CASE NEW.is_admin WHEN",
      "CREATE OR REPLACE TRIGGER t1 AFTER INSERT ON sysuser FOR EACH ROW BEGIN CASE NEW.is_admin WHEN true THEN",
      "CREATE OR REPLACE TRIGGER t1 AFTER INSERT ON sysuser FOR EACH ROW BEGIN SET x",
      "CREATE OR REPLACE TRIGGER t1 AFTER INSERT ON sysuser FOR EACH ROW BEGIN END",
      "CREATE OR REPLACE TRIGGER t1 AFTER INSERT ON sysuser FOR EACH ROW BEGIN DELETE FROM sysprivilege; END extra",
      "CREATE OR REPLACE TRIGGER t1 AFTER INSERT ON nosuchtable FOR EACH ROW BEGIN DELETE FROM sysprivilege; END",
      "CREATE OR REPLACE TRIGGER 'x' AFTER INSERT ON sysuser BEGIN IF THEN END IF END",
  };
  for (const char* sql : kBroken) EXPECT_THROW(mSql->SqlExecute(String(sql)), xSqlError) << sql;
  AddUser(String("nobody"), false);
  EXPECT_EQ(privs->get_RecordCount(), 0u);
  // IF / ELSEIF / ELSE bodies translate as well.
  mSql->SqlExecute(String(
      "CREATE OR REPLACE TRIGGER t2 AFTER INSERT ON sysuser FOR EACH ROW BEGIN IF NEW.is_admin THEN "
      "INSERT INTO sysprivilege VALUES(NEW.RecID, 1, true, 0, NULL, NULL); ELSEIF NEW.name = 'x' THEN "
      "INSERT INTO sysprivilege VALUES(NEW.RecID, 2, true, 0, NULL, NULL); ELSE "
      "INSERT INTO sysprivilege VALUES(NEW.RecID, 3, true, 0, NULL, NULL); END IF; END"));
  AddUser(String("a"), true);  // RecID 2 (nobody is 1)
  AddUser(String("x"), false);
  AddUser(String("y"), false);
  EXPECT_EQ(ServerRowFlags(2, nullptr), 1u);
  EXPECT_EQ(ServerRowFlags(3, nullptr), 2u);
  EXPECT_EQ(ServerRowFlags(4, nullptr), 3u);
}

// A short kernel trigger statement must not make the translation grow without bound: each
// nesting level of IF / CASE repeats the conditions around it, each action carries its
// condition, and a variable is put in wherever it is named. Such a statement is refused with
// an SQL error before it takes more than a little memory; the kernel goes on.
TEST_F(SqlTest, KernelTriggersThatWouldGrowWithoutBoundAreRefused) {
  const std::string head = "CREATE OR REPLACE TRIGGER big AFTER INSERT ON sysuser FOR EACH ROW BEGIN ";
  const std::string action = "DELETE FROM sysprivilege WHERE object_type = 7; ";
  auto times = [](const std::string& s, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += s;
    return out;
  };
  const std::string literal = "'" + std::string(20000, 'x') + "'";
  const std::string kGrowing[] = {
      // 20,000 levels of IF
      head + times("IF NEW.is_admin THEN ", 20000) + action + times("END IF; ", 20000) + "END",
      // a variable doubled forty times
      head + "DECLARE v TEXT; SET v = 'x'; " + times("SET v = v || v; ", 40) +
          "UPDATE sysprivilege SET object_name = v; END",
      // 50 levels, each with a long condition, and 3,000 actions under the innermost
      head + times("IF NEW.name <> " + literal + " THEN ", 50) + times(action, 3000) + times("END IF; ", 50) + "END",
  };
  for (const std::string& sql : kGrowing) {
    try {
      mSql->SqlExecute(String::FromUTF8(sql));
      ADD_FAILURE() << "accepted: " << sql.substr(0, 120);
    } catch (const xSqlError& e) {
      EXPECT_EQ(e.get_ErrorCode(), 0x51504u) << e.get_ErrorString().ToUTF8();
    }
  }
  // Nesting as deep as SQLite takes the resulting condition still translates.
  mSql->SqlExecute(String::FromUTF8(head + times("IF NEW.is_admin THEN ", 60) +
                                    "INSERT INTO sysprivilege VALUES(NEW.RecID, 5, true, 0, NULL, NULL); " +
                                    times("END IF; ", 60) + "END"));
  AddUser(String("deep"), true);
  EXPECT_EQ(ServerRowFlags(1, nullptr), 5u);
}

TEST_F(SqlTest, QuotedTriggerNamesKeepTheirEscapedQuotes) {
  // "a""b" names the trigger a"b, as SQLite itself reads the identifier.
  mSql->SqlExecute(String(
      "CREATE OR REPLACE TRIGGER \"a\"\"b\" AFTER INSERT ON sysuser FOR EACH ROW BEGIN IF NEW.is_admin THEN "
      "INSERT INTO sysprivilege VALUES(NEW.RecID, 1, true, 0, NULL, NULL); END IF; END"));
  db->Flush();
  EXPECT_EQ(kerneltest::SchemaNames(db->get_LocationPath().ToUTF8(), "a*"), std::vector<std::string>{"a\"b"});
}

TEST_F(SqlTest, UpdateOfTakesQuotedColumnNames) {
  mSql->SqlExecute(String("CREATE TABLE notes (\"the text\" TEXT, n ULONG)"));
  EXPECT_NO_THROW(mSql->SqlExecute(String(
      "CREATE OR REPLACE TRIGGER t4 AFTER UPDATE OF \"the text\", n ON notes FOR EACH ROW BEGIN IF NEW.n THEN "
      "INSERT INTO sysprivilege VALUES(NEW.RecID, 1, true, 0, NULL, NULL); END IF; END")));
  db->Flush();
  EXPECT_EQ(kerneltest::SchemaNames(db->get_LocationPath().ToUTF8(), "t4"), std::vector<std::string>{"t4"});
}
}  // namespace

namespace {
// The streamed cursor writer takes the value objects once and reads them after each move.
TEST_F(SqlTest, NotBlobValuesFollowTheCursor) {
  smart_ptr<I_Table> files = db->CreateTable(String("files"));
  CreateStringField(files, String("name"), 20, 0);
  files->CreateField(String("data"), kTypeBLOB, kFieldNullable);
  for (const char* n : {"one", "two"}) {
    files->SetBlank(kForChange);
    files->get_Field(1)->get_Value(kForChange)->put_String(String(n));
    files->AddRecord();
  }
  smart_ptr<lsql::I_Cursor> c = mSql->SqlSelect(String("SELECT * FROM files"));
  smart_ptr<ArrayOfValues> values = GetNotBLOBValues(c);
  ASSERT_EQ(values->get_Count(), 2u);
  EXPECT_FALSE(values->get_ItemAt(1));  // the BLOB field has no entry
  smart_ptr<ArrayOfSerializables> ser = GetSerializables(values);
  ASSERT_EQ(ser->get_Count(), 2u);
  EXPECT_TRUE(ser->get_ItemAt(0));
  EXPECT_FALSE(ser->get_ItemAt(1));
  ASSERT_TRUE(c->FirstRecord());
  EXPECT_EQ(values->get_ItemAt(0)->get_String(), String("one"));
  ASSERT_TRUE(c->NextRecord());
  EXPECT_EQ(values->get_ItemAt(0)->get_String(), String("two"));
}
}  // namespace

namespace {
// Tables made by SQL keep the shape SQLite gives them: their own primary key, no RecID
// column; the kernel numbers their records by the rowid.
TEST_F(SqlTest, TablesMadeBySqlKeepTheirOwnShape) {
  mSql->SqlExecute(String("CREATE TABLE p (x INTEGER PRIMARY KEY, y VARCHAR(16))"));
  mSql->SqlExecute(String("INSERT INTO p VALUES (7, 'seven'), (3, 'three')"));
  mSql->SqlExecute(String("CREATE TABLE tk (k TEXT PRIMARY KEY, n INTEGER)"));
  mSql->SqlExecute(String("INSERT INTO tk VALUES ('b', 2), ('a', 1)"));
  mSql->SqlExecute(String("CREATE TABLE w (k INTEGER PRIMARY KEY, v TEXT) WITHOUT ROWID"));
  mSql->SqlExecute(String("INSERT INTO w VALUES (1, 'one')"));
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass ? "after a re-open" : "as made");
    smart_ptr<I_Table> p = db->get_Table(String("p"));
    ASSERT_TRUE(p);
    ASSERT_EQ(p->get_FieldCount(), 2u);
    EXPECT_EQ(p->get_Field(1)->get_Name(), String("x"));
    ASSERT_TRUE(p->FirstRecord());
    EXPECT_EQ(p->get_RecID(), 3u);  // the rowid is the table's own key
    EXPECT_EQ(p->get_Field(String("y"))->get_Value()->get_String(), String("three"));
    EXPECT_EQ(p->get_RecordCount(), 2u);
    smart_ptr<I_Table> tk = db->get_Table(String("tk"));
    ASSERT_TRUE(tk);
    EXPECT_EQ(tk->get_FieldCount(), 2u);
    ASSERT_TRUE(tk->LastRecord());
    EXPECT_EQ(tk->get_Field(String("k"))->get_Value()->get_String(), String("a"));
    // No record numbers, no kernel table; SQL reaches it as SQLite has it.
    EXPECT_FALSE(db->get_Table(String("w")));
    EXPECT_EQ(mSql->SqlSelect(String("SELECT v FROM w"))->get_RecordCount(), 1u);
    // RecID is the record number in statements too.
    smart_ptr<lsql::I_Cursor> c = mSql->SqlSelect(String("SELECT RecID, y FROM p WHERE RecID = 7"));
    ASSERT_EQ(c->get_RecordCount(), 1u);
    EXPECT_EQ(c->get_Field(1)->get_Name(), String("RecID"));
    EXPECT_EQ(c->get_Field(1)->get_Value()->get_ULong(), 7u);
    EXPECT_EQ(c->get_Field(2)->get_Value()->get_String(), String("seven"));
    db = Reopen(db);
  }
  // A changeable cursor writes through by the rowid; its columns keep their positions.
  smart_ptr<lsql::I_Cursor> c = mSql->SqlSelect(String("SELECT y, x FROM p ORDER BY 2 DESC"), 2, 3, 1);
  ASSERT_FALSE(c->get_IsReadOnly());
  ASSERT_TRUE(c->FirstRecord());
  EXPECT_EQ(c->get_Field(2)->get_Value()->get_LLong(), 7);
  c->get_Field(1)->get_Value(kForChange)->put_String(String("SEVEN"));
  c->UpdateRecord(c->get_RecID());
  EXPECT_EQ(c->ToArraySet()->get_ItemAt(0), 7u);
  smart_ptr<lsql::I_Cursor> check = mSql->SqlSelect(String("SELECT y FROM p WHERE x = 7"));
  ASSERT_TRUE(check->FirstRecord());
  EXPECT_EQ(check->get_Field(1)->get_Value()->get_String(), String("SEVEN"));
}

// The kernel's dialect applies only to its own forms: an SQLite trigger keeps its literals
// and its SET, and a kernel trigger on a table made by SQL finds NEW.RecID.
TEST_F(SqlTest, TheKernelsFormsOnlyWhereTheTextIsThatForm) {
  mSql->SqlExecute(String("CREATE TABLE notes (n INTEGER, tag TEXT)"));
  mSql->SqlExecute(String("CREATE TABLE seen (what TEXT, rec INTEGER)"));
  mSql->SqlExecute(String(
      "CREATE TRIGGER plain AFTER INSERT ON notes BEGIN UPDATE notes SET tag = '0x10' WHERE rowid = NEW.rowid; END"));
  mSql->SqlExecute(String(
      "CREATE OR REPLACE TRIGGER own AFTER INSERT ON notes FOR EACH ROW BEGIN IF NEW.n > 1 THEN "
      "INSERT INTO seen VALUES('0x20', NEW.RecID); END IF; END"));
  mSql->SqlExecute(String("INSERT INTO notes (n) VALUES (1), (5)"));
  smart_ptr<lsql::I_Cursor> c = mSql->SqlSelect(String("SELECT tag FROM notes ORDER BY n"));
  ASSERT_TRUE(c->FirstRecord());
  EXPECT_EQ(c->get_Field(1)->get_Value()->get_String(), String("0x10"));
  smart_ptr<lsql::I_Cursor> s = mSql->SqlSelect(String("SELECT what, rec FROM seen"));
  ASSERT_EQ(s->get_RecordCount(), 1u);
  ASSERT_TRUE(s->FirstRecord());
  EXPECT_EQ(s->get_Field(1)->get_Value()->get_String(), String("32"));  // the kernel's text number
  EXPECT_EQ(s->get_Field(2)->get_Value()->get_LLong(), 2);
  db->Flush();
  EXPECT_EQ(kerneltest::SchemaNames(db->get_LocationPath().ToUTF8(), "plain"), std::vector<std::string>{"plain"});
}

// RecIDs stay in 1..0xFFFFFFFF in the kernel's own tables and in tables whose statement
// declared RecID itself: a row whose RecID would leave the range, also one SQLite numbers
// itself after the largest, is refused and nothing of it stays. A table made by SQL without
// a RecID takes what SQLite takes (its rowids), but its records, as the kernel reads them,
// are only those numbered in the range, and its record buffer adds none outside.
TEST_F(SqlTest, RecIDsStayWithinTheirThirtyTwoBits) {
  db->CreateTable(String("k"));
  CreateNumericField(db->get_Table(String("k")), String("x"), kTypeLong, kFieldNullable);
  mSql->SqlExecute(String("CREATE TABLE s (x INTEGER)"));
  mSql->SqlExecute(String("CREATE TABLE own (RecID INTEGER PRIMARY KEY, x INTEGER)"));
  ASSERT_TRUE(db->get_Table(String("own")));
  struct Case {
    const char* statement;
    bool accepted;
    bool acceptedByRowid;  // by the table made by SQL: as SQLite answers for its rowid
  };
  const Case kCases[] = {
      {"INSERT INTO %s (RecID, x) VALUES (4294967295, 1)", true, true},
      {"INSERT INTO %s (x) VALUES (2)", false, true},  // SQLite's next number would be 2^32
      {"INSERT INTO %s (RecID, x) VALUES (4294967296, 3)", false, false},  // taken just now
      {"INSERT INTO %s (RecID, x) VALUES (4294967297, 4)", false, true},
      {"INSERT INTO %s (RecID, x) VALUES (0, 5)", false, true},
      {"INSERT INTO %s (RecID, x) VALUES (-1, 6)", false, true},
      {"INSERT INTO %s (RecID, x) VALUES (1, 7)", true, true},
      {"UPDATE %s SET RecID = 4294967297 WHERE RecID = 1", false, false},  // taken
      {"UPDATE %s SET RecID = 0 WHERE RecID = 1", false, false},           // taken
      {"UPDATE %s SET RecID = 2 WHERE RecID = 1", true, true},
  };
  for (const char* table : {"k", "s", "own"}) {
    for (const Case& c : kCases) {
      char sql[200];
      std::snprintf(sql, sizeof sql, c.statement, table);
      SCOPED_TRACE(sql);
      if (std::string(table) == "s" ? c.acceptedByRowid : c.accepted)
        EXPECT_NO_THROW(mSql->SqlExecute(String(sql)));
      else
        EXPECT_THROW(mSql->SqlExecute(String(sql)), xSqlError);
    }
    smart_ptr<I_Table> t = db->get_Table(String(table));
    EXPECT_EQ(t->get_RecordCount(), 2u);
    ASSERT_TRUE(t->FirstRecord());
    EXPECT_EQ(t->get_RecID(), 2u);
    ASSERT_TRUE(t->NextRecord());
    EXPECT_EQ(t->get_RecID(), 4294967295u);
    EXPECT_FALSE(t->NextRecord());
    smart_ptr<Set> all = t->SelectAllRecords();
    EXPECT_EQ(all->get_Count(), 2u);
    EXPECT_TRUE(all->Include(4294967295u));
    // So do the walks back and the record navigator's steps (the rows 0, -1 and 2^32 + 1 of
    // the table made by SQL are none of its records).
    ASSERT_TRUE(t->LastRecord());
    ASSERT_TRUE(t->PrevRecord());
    EXPECT_EQ(t->get_RecID(), 2u);
    EXPECT_FALSE(t->PrevRecord());
    smart_ptr<I_TableEx> nav = QueryInterfaceCast<I_TableEx>(t);
    ASSERT_TRUE(nav);
    EXPECT_EQ(nav->NavStep(2, 1, true), 4294967295u);
    EXPECT_EQ(nav->NavStep(4294967295u, 1, true), 0u);
    EXPECT_EQ(nav->NavStep(4294967295u, 1, false), 2u);
    EXPECT_EQ(nav->NavStep(2, 1, false), 0u);
    EXPECT_EQ(nav->NavFromEnd(1, true), 4294967295u);
    EXPECT_EQ(nav->NavFromEnd(1, false), 2u);
    EXPECT_EQ(nav->NavFromEnd(3, true), 0u);
    // The record buffer meets the same bound.
    t->SetBlank(kForChange);
    EXPECT_THROW(t->AddRecord(), xSqlError);
    EXPECT_EQ(t->get_RecordCount(), 2u);
  }
}
}  // namespace

namespace {
// A table whose statement declared its own RecID INTEGER PRIMARY KEY: that column is one of
// its fields, and a dump of it loads back with the same records and values.
TEST_F(SqlTest, ATableWithADeclaredRecIDDumpsAndLoadsBack) {
  mSql->SqlExecute(String("CREATE TABLE k (RecID INTEGER PRIMARY KEY, v TEXT)"));
  mSql->SqlExecute(String("INSERT INTO k VALUES (NULL, 'a'), (7, 'b')"));
  smart_ptr<I_Table> k = db->get_Table(String("k"));
  ASSERT_TRUE(k);
  EXPECT_EQ(k->get_FieldCount(), 2);
  const String dump(mDir.File("k.dump"));
  db->DumpToPath(dump, 0, 0, false, 0, "");
  smart_ptr<I_Database> copy = lsql::CreateSqlDatabase(1)->get_BaseDatabase();
  copy->LoadDumpFromPath(dump, String(mDir.File("k.lrdb")), 2, "");
  smart_ptr<I_Table> b = copy->get_Table(String("k"));
  ASSERT_TRUE(b);
  ASSERT_EQ(b->get_RecordCount(), 2u);
  std::vector<std::string> rows;
  for (bool more = b->FirstRecord(); more; more = b->NextRecord())
    rows.push_back(std::to_string(b->get_RecID()) + ":" + b->get_Field(String("v"))->get_Value()->get_String().ToUTF8());
  EXPECT_EQ(rows, (std::vector<std::string>{"1:a", "7:b"}));
}
}  // namespace

namespace {
// Texts longer than the kernel keeps translated are translated each time: a long text that
// needs both translations (an INSERT without columns into a kernel table, RecID of a table
// made by SQL) runs right twice, and so do short ones after it.
TEST_F(SqlTest, LongTextsAreTranslatedEachTime) {
  mSql->SqlExecute(String("CREATE TABLE plain (a INTEGER)"));
  mSql->SqlExecute(String("INSERT INTO plain VALUES (1), (2)"));
  smart_ptr<I_Table> kt = db->CreateTable(String("kt"));
  kt->CreateField(String("name"), kTypeString, kFieldNullable, 20);
  const std::string pad = "/*" + std::string(100000, 'x') + "*/";
  for (int round = 0; round < 2; ++round) {
    mSql->SqlExecute(String::FromUTF8("INSERT INTO kt VALUES ('long" + std::to_string(round) + "') " + pad));
    mSql->SqlExecute(String::FromUTF8("UPDATE plain SET a = a + 1 WHERE RecID = 2 " + pad));
    smart_ptr<lsql::I_Cursor> c = mSql->SqlSelect(String::FromUTF8("SELECT a FROM plain WHERE RecID = 2 " + pad));
    ASSERT_TRUE(c);
    ASSERT_EQ(c->get_RecordCount(), 1u);
    EXPECT_EQ(c->get_Field(1)->get_Value()->get_String().ToUTF8(), std::to_string(3 + round));
  }
  smart_ptr<lsql::I_Cursor> users = mSql->SqlSelect(String("SELECT count(*) FROM kt WHERE name LIKE 'long%'"));
  EXPECT_EQ(users->get_Field(1)->get_Value()->get_String().ToUTF8(), "2");
}
}  // namespace
