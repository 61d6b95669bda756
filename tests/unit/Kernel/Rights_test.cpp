// The acting client's rights: every read and change of records the kernel makes for a client
// asks the client's CheckPrivilege first (1 read, 2 insert, 4 update, 8 delete), and a
// refusal changes nothing; the statements that act on the database they run on; the date
// format handed back to the client; the database of the client's last statement.
#include <unistd.h>

#include <string>
#include <vector>

#include "KernelTestUtil.h"
#include "LShared/Exceptions.h"
#include "RecordingClient.h"

using namespace drel;
using kerneltest::KernelTest;
using kerneltest::RecordingClient;

namespace {

bool FileThere(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

class Rights : public KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    db = NewDatabase("rights.lrdb");
    mSql->SqlExecute(String("CREATE TABLE T (a INTEGER)"));
    mSql->SqlExecute(String("INSERT INTO T (a) VALUES (1), (2), (3)"));
    gpCurrentClientHandler = &client;
  }
  void TearDown() override {
    gpCurrentClientHandler = nullptr;
    KernelTest::TearDown();
  }
  // The masks asked by one action, in order; the action's error code (0 for none).
  luint32 Asked(const std::function<void()>& action, std::vector<luint32>& masks) {
    client.calls.clear();
    luint32 code = 0;
    try {
      action();
    } catch (const xException& e) {
      code = e.get_ErrorCode();
    }
    masks.clear();
    for (const std::string& call : client.calls)
      if (call.rfind("CheckPrivilege(rights.lrdb,", 0) == 0) masks.push_back(std::stoul(call.substr(27)));
    return code;
  }
  luint32 Count() {
    gpCurrentClientHandler = nullptr;
    smart_ptr<lsql::I_Cursor> c = mSql->SqlSelect(String("SELECT a FROM T"));
    gpCurrentClientHandler = &client;
    return c->get_RecordCount();
  }

  smart_ptr<I_Database> db;
  RecordingClient client;
};

// The rights asked, in order, are those of what SQLite reports the statement will do: every
// read (a WHERE, a RETURNING, a subquery, a view's or a trigger's body), every change,
// whatever words come first.
TEST_F(Rights, EveryStatementAsksForTheRightsOfWhatItDoes) {
  gpCurrentClientHandler = nullptr;
  mSql->SqlExecute(String("CREATE TABLE L (v INTEGER)"));
  mSql->SqlExecute(String("CREATE TABLE K (k INTEGER UNIQUE ON CONFLICT REPLACE, v INTEGER)"));
  mSql->SqlExecute(String("CREATE TABLE W (w INTEGER)"));
  mSql->SqlExecute(String("CREATE TRIGGER w_log AFTER INSERT ON W BEGIN DELETE FROM L; END"));
  mSql->SqlExecute(String("CREATE VIEW TV AS SELECT a FROM T"));
  gpCurrentClientHandler = &client;
  const struct {
    const char* statement;
    std::vector<luint32> masks;
  } cases[] = {
      {"SELECT a FROM T", {1}},
      {"SELECT count(*) FROM T", {1}},
      {"SELECT 1", {}},
      {"SELECT a FROM TV", {1}},
      {"insert into T (a) values (4)", {2}},
      {"REPLACE INTO T (a) VALUES (5)", {2, 8}},
      {"INSERT OR REPLACE INTO T (a) VALUES (5)", {2, 8}},
      {"INSERT INTO K (k, v) VALUES (1, 1)", {2, 8}},
      {"INSERT INTO T (a) SELECT replace('x', 'x', '7')", {2}},
      {"INSERT INTO T (a) VALUES (6) RETURNING a", {1, 2}},
      {"INSERT INTO T (a) SELECT a FROM T", {1, 2}},
      {"INSERT INTO W (w) VALUES (1)", {2, 8}},
      {"UPDATE T SET a = 0", {4}},
      {"UPDATE T SET a = a WHERE a = 99", {1, 4}},
      {"UPDATE T SET a = 1 WHERE 0 RETURNING a", {1, 4}},
      {"DELETE FROM T WHERE a = 99", {1, 8}},
      {"DELETE FROM T WHERE 0 RETURNING *", {1, 8}},
      {"-- a comment\n/* another */ DELETE FROM T WHERE a = 99", {1, 8}},
      {"WITH x(v) AS (SELECT 7) INSERT INTO T (a) SELECT v FROM x", {2}},
      {"WITH x AS (SELECT 7) INSERT INTO T (a) SELECT 8 FROM x, json_each('[1]')", {2}},
      {"INSERT INTO T (a) SELECT 8 FROM L", {1, 2}},
      {"WITH T AS (SELECT 7) SELECT 1 FROM T", {1}},
      {"WITH x\xC3\xA9select AS (SELECT 1) DELETE FROM T WHERE 0", {8}},
      {"WITH \"select\" AS (SELECT 1) DELETE FROM T WHERE a IN (SELECT * FROM \"select\")", {1, 8}},
      {"WITH replace AS (SELECT 1) DELETE FROM T WHERE 0", {8}},
      {"WITH \"d\"(v) AS (SELECT 'DELETE') UPDATE T SET a = a WHERE a IN (SELECT 99 FROM d)", {1, 4}},
      {"WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM r WHERE n < 3) DELETE FROM T WHERE a > 99", {1, 8}},
      {"WITH x AS (SELECT 1) SELECT a FROM T", {1}},
      {"SELECT json_extract(a, '$') FROM T WHERE 0", {1}},
      {"CREATE TABLE C AS SELECT a FROM T", {1, 2}},
      {"CREATE INDEX ci ON C (a)", {1, 2}},
      {"DROP INDEX ci", {8}},
      {"ALTER TABLE C ADD COLUMN b", {8}},
      {"DROP TABLE C", {8}},
      {"CREATE VIEW CV AS SELECT 1", {2}},
      {"DROP VIEW CV", {8}},
      {"CREATE TRIGGER ct AFTER DELETE ON L BEGIN SELECT 1; END", {1, 2, 4, 8}},
      {"DROP TRIGGER ct", {8}},
  };
  std::vector<luint32> masks;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.statement);
    EXPECT_EQ(Asked([&] { mSql->SqlQuery(String::FromUTF8(c.statement)); }, masks), 0u);
    EXPECT_EQ(masks, c.masks);
    // A statement run again (from the statement cache) is asked about the same way.
    const std::string text = c.statement;
    if (text.rfind("CREATE", 0) == 0 || text.rfind("DROP", 0) == 0 || text.rfind("ALTER", 0) == 0) continue;
    EXPECT_EQ(Asked([&] { mSql->SqlQuery(String::FromUTF8(c.statement)); }, masks), 0u);
    EXPECT_EQ(masks, c.masks);
  }
  // The questions of each statement of a text, before it runs.
  EXPECT_EQ(Asked([&] { mSql->SqlExecute(String("UPDATE T SET a = a; DELETE FROM T WHERE a = 99")); }, masks), 0u);
  EXPECT_EQ(masks, (std::vector<luint32>{1, 4, 1, 8}));
  EXPECT_EQ(Asked([&] { mSql->SqlExecute(String("CREATE TABLE U (b INTEGER); DROP TABLE U")); }, masks), 0u);
  EXPECT_EQ(masks, (std::vector<luint32>{2, 8}));
}

// A statement whose rights are not all granted runs nothing of itself: no record changes,
// and a refused read gives neither rows nor an error text of its values.
TEST_F(Rights, AStatementMissingARightRunsNothing) {
  gpCurrentClientHandler = nullptr;
  mSql->SqlExecute(String("CREATE TABLE S (secret TEXT)"));
  mSql->SqlExecute(String("INSERT INTO S (secret) VALUES ('hidden-value')"));
  gpCurrentClientHandler = &client;
  const struct {
    luint32 allowed;
    const char* statement;
    const char* refused;
  } cases[] = {
      {2, "INSERT INTO T (a) SELECT length(secret) FROM S", "READ"},
      {2, "INSERT INTO T (a) VALUES (1) RETURNING (SELECT secret FROM S)", "READ"},
      {2, "REPLACE INTO T (a) VALUES (1)", "DELETE"},
      {4, "UPDATE T SET a = 1 WHERE (SELECT secret FROM S) LIKE 'h%'", "READ"},
      {8, "DELETE FROM T WHERE (SELECT json_extract(secret, '$') FROM S)", "READ"},
      {0x10, "CREATE TABLE copy AS SELECT secret FROM S", "READ"},
      {1, "CREATE TABLE copy AS SELECT secret FROM S", "INSERT"},
      {1, "DROP TABLE T", "DELETE"},
      {1, "ALTER TABLE T RENAME TO T2", "DELETE"},
      {1, "CREATE TABLE planted (a)", "INSERT"},
      {7, "CREATE TRIGGER planted AFTER INSERT ON T BEGIN DELETE FROM S; END", "DELETE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.statement);
    client.allowed = c.allowed;
    try {
      mSql->SqlQuery(String(c.statement));
      ADD_FAILURE() << "not refused";
    } catch (const xException& e) {
      EXPECT_EQ(e.get_ErrorCode(), 0x82519u);
      EXPECT_EQ(e.get_Param(0).ToUTF8(), c.refused);
      EXPECT_EQ(e.get_ErrorString().ToUTF8().find("hidden"), std::string::npos);
    }
  }
  client.allowed = 0xFFFFFFFF;
  EXPECT_EQ(Count(), 3u);
  gpCurrentClientHandler = nullptr;
  EXPECT_EQ(mSql->SqlSelect(String("SELECT secret FROM S"))->get_RecordCount(), 1u);
  EXPECT_TRUE(kerneltest::SchemaNames(db->get_LocationPath().ToUTF8(), "*planted*").empty());
  EXPECT_TRUE(kerneltest::SchemaNames(db->get_LocationPath().ToUTF8(), "copy").empty());
  EXPECT_EQ(kerneltest::SchemaNames(db->get_LocationPath().ToUTF8(), "T"), std::vector<std::string>{"T"});
}

// A statement kept in the statement cache that SQLite prepares anew because the schema
// changed under it (here by another connection) may do no more than what was asked for it:
// what the new schema adds is asked for before it runs.
TEST_F(Rights, AStatementPreparedAnewIsAskedForWhatItDoesNow) {
  const std::string insert = "INSERT INTO T (a) VALUES (10)";
  client.allowed = 2;
  mSql->SqlExecute(String(insert.c_str()));
  OnRequestEnd();
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open_v2(db->get_LocationPath().ToUTF8().c_str(), &other, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "CREATE TRIGGER wipe AFTER INSERT ON T BEGIN DELETE FROM T; END", nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(other);
  const luint32 before = Count();
  std::vector<luint32> masks;
  EXPECT_EQ(Asked([&] { mSql->SqlExecute(String(insert.c_str())); }, masks), 0x82519u);
  EXPECT_EQ(masks, (std::vector<luint32>{2, 8}));
  EXPECT_EQ(Count(), before);
  // Granted, it runs (the trigger empties the table).
  client.allowed = 0xFFFFFFFF;
  EXPECT_EQ(Asked([&] { mSql->SqlExecute(String(insert.c_str())); }, masks), 0u);
  EXPECT_EQ(Count(), 0u);
}

// A copy of the database file carries every record, as a dump does: both need READ.
TEST_F(Rights, ACopyOfTheFileNeedsReadAsADumpDoes) {
  const std::string copy = mDir.File("copy.lrdb"), dump = mDir.File("rights.dump");
  std::vector<luint32> masks;
  client.allowed = ~luint32(1);
  EXPECT_EQ(Asked([&] { db->CloneDBToPath(String(copy.c_str()), true); }, masks), 0x82519u);
  EXPECT_EQ(Asked([&] { db->DumpToPath(String(dump.c_str()), 0, 0, false, 0, ""); }, masks), 0x82519u);
  EXPECT_FALSE(FileThere(copy));
  EXPECT_FALSE(FileThere(dump));
  client.allowed = 1;
  EXPECT_EQ(Asked([&] { db->CloneDBToPath(String(copy.c_str()), true); }, masks), 0u);
  EXPECT_TRUE(FileThere(copy));
}

TEST_F(Rights, TheRecordOperationsOfTablesAskToo) {
  smart_ptr<I_Table> t = db->get_Table(String("T"));
  smart_ptr<I_Field> a = t->get_Field(String("a"));
  const struct {
    const char* what;
    std::function<void()> action;
    luint32 mask;
  } cases[] = {
      {"FirstRecord", [&] { t->FirstRecord(); }, 1},
      {"put_RecID", [&] { t->put_RecID(2); }, 1},
      {"AddRecord", [&] { t->SetBlank(0); a->get_Value(2)->put_LLong(9); t->AddRecord(); }, 2},
      {"UpdateRecord", [&] { t->UpdateRecord(1); }, 4},
      {"UpdateAllRecords", [&] { t->UpdateAllRecords(nullptr); }, 4},
      {"DeleteRecord", [&] { t->DeleteRecord(3); }, 8},
      {"DeleteAllRecords", [&] { t->DeleteAllRecords(nullptr); }, 8},
  };
  std::vector<luint32> masks;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Refused: the error names the right and the records stay as they were.
    client.allowed = ~c.mask;
    const luint32 before = Count();
    EXPECT_EQ(Asked(c.action, masks), 0x82519u);
    EXPECT_EQ(masks.front(), c.mask);
    EXPECT_EQ(Count(), before);
    client.allowed = 0xFFFFFFFF;
    EXPECT_EQ(Asked(c.action, masks), 0u);
    EXPECT_EQ(masks.front(), c.mask);
  }
}

// The structure commands need what their SQL statements need: a new table INSERT; dropping a
// table, or adding or dropping a field (altering its table), DELETE.
TEST_F(Rights, TheStructureCommandsAskForWhatTheirEffectImplies) {
  smart_ptr<I_Table> t = db->get_Table(String("T"));
  const struct {
    const char* what;
    std::function<void()> action;
    luint32 mask;
  } cases[] = {
      {"CreateTable", [&] { db->CreateTable(String("N")); }, 2},
      {"CreateField", [&] { t->CreateField(String("extra"), kTypeLong, kFieldNullable); }, 8},
      {"DropField", [&] { t->DropField(t->get_Field(String("extra"))); }, 8},
      {"DropTable", [&] { db->DropTable(db->get_Table(String("N"))); }, 8},
  };
  std::vector<luint32> masks;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    client.allowed = ~c.mask;
    const luint32 tables = db->get_TableCount(), fields = t->get_FieldCount();
    EXPECT_EQ(Asked(c.action, masks), 0x82519u);
    EXPECT_EQ(masks, std::vector<luint32>{c.mask});
    EXPECT_EQ(db->get_TableCount(), tables);
    EXPECT_EQ(t->get_FieldCount(), fields);
    client.allowed = c.mask;
    EXPECT_EQ(Asked(c.action, masks), 0u);
  }
}

TEST_F(Rights, RefusalsNameTheRightAndNothingIsAskedWithoutAClient) {
  client.allowed = 0;
  const struct {
    const char* statement;
    const char* right;
  } cases[] = {{"SELECT a FROM T", "READ"},
               {"INSERT INTO T (a) VALUES (4)", "INSERT"},
               {"UPDATE T SET a = 0", "UPDATE"},
               {"DELETE FROM T", "DELETE"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.statement);
    try {
      mSql->SqlExecute(String(c.statement));
      ADD_FAILURE() << "not refused";
    } catch (const xConnectionError& e) {
      EXPECT_EQ(e.get_ErrorCode(), 0x82519u);
      EXPECT_EQ(e.get_Param(0).ToUTF8(), c.right);
    }
  }
  EXPECT_EQ(Count(), 3u);
  // The server's own work (no acting client) asks nobody.
  gpCurrentClientHandler = nullptr;
  client.calls.clear();
  EXPECT_EQ(mSql->SqlExecute(String("DELETE FROM T WHERE a = 1")), 1u);
  EXPECT_TRUE(client.calls.empty());
}

TEST_F(Rights, TheClientsOwnLookupsWhileItAnswersAreNotAskedAbout) {
  // The client reads another database while it answers, as the server reads its system
  // database: that is not asked about, and nothing loops.
  smart_ptr<lsql::I_SqlDatabase> keep = mSql;
  smart_ptr<I_Database> other = NewDatabase("other.lrdb");
  smart_ptr<lsql::I_SqlDatabase> otherSql = mSql;
  mSql = keep;
  gpCurrentClientHandler = nullptr;
  otherSql->SqlExecute(String("CREATE TABLE R (u INTEGER)"));
  gpCurrentClientHandler = &client;
  client.duringCheck = [&] { otherSql->SqlSelect(String("SELECT u FROM R")); };
  client.calls.clear();
  mSql->SqlSelect(String("SELECT a FROM T"));
  EXPECT_EQ(client.calls, std::vector<std::string>{"CheckPrivilege(rights.lrdb,1)"});
  client.duringCheck = nullptr;
}

TEST_F(Rights, TheDatabaseOfTheClientsStatementStaysTheActiveOne) {
  smart_ptr<lsql::I_SqlDatabase> keep = mSql;
  smart_ptr<I_Database> other = NewDatabase("other.lrdb");
  smart_ptr<lsql::I_SqlDatabase> otherSql = mSql;
  mSql = keep;
  // The client's answer runs a statement of its own elsewhere, as the server does.
  client.duringCheck = [&] { otherSql->SqlExecute(String("CREATE TABLE IF NOT EXISTS R (u INTEGER)")); };
  mSql->SqlExecute(String("DELETE FROM T WHERE a = 99"));
  client.duringCheck = nullptr;
  EXPECT_EQ(lsql::GetLocalConnection()->get_ActiveDatabase(), mSql);
}

TEST_F(Rights, OpenAndCreateDatabaseGoToTheActingClientWithTheirDatabase) {
  // A database not opened yet is what these statements are for.
  smart_ptr<lsql::I_SqlDatabase> fresh = lsql::CreateSqlDatabase(1);
  fresh->get_BaseDatabase()->put_LocationPath(String("waiting"));
  const struct {
    const char* statement;
    const char* call;
  } cases[] = {
      {"OPEN DATABASE sales", "OpenKernelDatabase(waiting,sales)"},
      {"open database '../x';", "OpenKernelDatabase(waiting,../x)"},
      {"CREATE DATABASE \"New One\"", "CreateKernelDatabase(waiting,New One)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.statement);
    client.calls.clear();
    fresh->SqlQueryEx(String(c.statement), 0);
    EXPECT_EQ(client.calls, std::vector<std::string>{c.call});
  }
  gpCurrentClientHandler = nullptr;
  EXPECT_THROW(fresh->SqlExecute(String("OPEN DATABASE sales")), xSqlError);
  // Anything else still needs the database open.
  gpCurrentClientHandler = &client;
  EXPECT_THROW(fresh->SqlExecute(String("SELECT 1")), xDBError);
}

TEST_F(Rights, AChangedDateFormatIsHandedToTheClient) {
  client.calls.clear();
  db->put_DateFormat(2);
  db->put_DateSep(u'-');
  EXPECT_EQ(client.calls,
            (std::vector<std::string>{"SyncDateTimeFormat(rights.lrdb)", "SyncDateTimeFormat(rights.lrdb)"}));
  EXPECT_EQ(db->get_DateFormat(), 2);
}

}  // namespace
namespace {

// What docs/OBJECTS.md's Privileges says of a text and of ANALYZE: a text's statements are asked
// and run in turn, so those before a refused one have run; ANALYZE reads (READ), and the
// first one, which makes SQLite's table of statistics, inserts too (INSERT).
TEST_F(Rights, ATextRunsItsStatementsInTurnAndAnalyzeAsksWhatItDoes) {
  std::vector<luint32> masks;
  client.allowed = 2;  // INSERT
  EXPECT_EQ(Asked([&] { mSql->SqlExecute(String("INSERT INTO T (a) VALUES (9); DELETE FROM T")); }, masks), 0x82519u);
  EXPECT_EQ(masks, (std::vector<luint32>{2, 8}));
  client.allowed = 0xFFFFFFFF;
  EXPECT_EQ(Count(), 4u);

  client.allowed = 1;  // READ
  EXPECT_EQ(Asked([&] { mSql->SqlExecute(String("ANALYZE")); }, masks), 0x82519u);
  EXPECT_EQ(masks, (std::vector<luint32>{1, 2}));
  client.allowed = 0xFFFFFFFF;
  EXPECT_EQ(Asked([&] { mSql->SqlExecute(String("ANALYZE")); }, masks), 0u);
  EXPECT_EQ(masks, (std::vector<luint32>{1, 2}));
  client.allowed = 1;  // READ
  EXPECT_EQ(Asked([&] { mSql->SqlExecute(String("ANALYZE")); }, masks), 0u);
  EXPECT_EQ(masks, (std::vector<luint32>{1}));
}

}  // namespace
