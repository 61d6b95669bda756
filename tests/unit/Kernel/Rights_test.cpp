// The acting client's rights: every read and change of records the kernel makes for a client
// asks the client's CheckPrivilege first (1 read, 2 insert, 4 update, 8 delete), and a
// refusal changes nothing; the statements that act on the database they run on; the date
// format handed back to the client; the database of the client's last statement.
#include <string>
#include <vector>

#include "KernelTestUtil.h"
#include "LShared/Exceptions.h"
#include "RecordingClient.h"

using namespace drel;
using kerneltest::KernelTest;
using kerneltest::RecordingClient;

namespace {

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

TEST_F(Rights, EveryStatementAsksForTheRightOfWhatItDoes) {
  const struct {
    const char* statement;
    luint32 mask;
  } cases[] = {
      {"SELECT a FROM T", 1},
      {"insert into T (a) values (4)", 2},
      {"REPLACE INTO T (a) VALUES (5)", 2},
      {"UPDATE T SET a = a WHERE a = 99", 4},
      {"DELETE FROM T WHERE a = 99", 8},
      {"-- a comment\n/* another */ DELETE FROM T WHERE a = 99", 8},
      {"WITH x(v) AS (SELECT 7) INSERT INTO T (a) SELECT v FROM x", 2},
      {"WITH \"d\"(v) AS (SELECT 'DELETE') UPDATE T SET a = a WHERE a IN (SELECT 99 FROM d)", 4},
      {"WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM r WHERE n < 3) DELETE FROM T WHERE a > 99", 8},
      {"WITH x AS (SELECT 1) SELECT a FROM T", 1},
  };
  std::vector<luint32> masks;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.statement);
    EXPECT_EQ(Asked([&] { mSql->SqlQuery(String(c.statement)); }, masks), 0u);
    EXPECT_EQ(masks, std::vector<luint32>{c.mask});
  }
  // One question per statement of a text; none for the schema.
  EXPECT_EQ(Asked([&] { mSql->SqlExecute(String("UPDATE T SET a = a; DELETE FROM T WHERE a = 99")); }, masks), 0u);
  EXPECT_EQ(masks, (std::vector<luint32>{4, 8}));
  EXPECT_EQ(Asked([&] { mSql->SqlExecute(String("CREATE TABLE U (b INTEGER); DROP TABLE U")); }, masks), 0u);
  EXPECT_TRUE(masks.empty());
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
