// The limits statements run under: the acting client's time limit, the interrupt of a stop
// that ends statements which would never end, from another thread, and the bound on the
// bytes of a cursor's rows.
#include <chrono>
#include <thread>

#include "KernelTestUtil.h"

using namespace drel;
using kerneltest::KernelTest;

namespace {

const char* const kEndless =
    "WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c) SELECT count(*) FROM c";
const char* const kEndlessInsert =
    "INSERT INTO t (n) WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c) SELECT n FROM c";

class LimitsTest : public KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    db = NewDatabase();
    mSql->SqlExecute(String("CREATE TABLE t (n INTEGER)"));
    mSql->SqlExecute(String("INSERT INTO t (n) VALUES (1), (2)"));
    OnRequestEnd();
  }
  void TearDown() override {
    SetStatementTimeLimit(0);
    SetCursorRowBytesLimit(0);
    KernelTest::TearDown();
  }
  // The error text of the statement, "" when it ran to its end.
  std::string Failure(const char* statement) {
    try {
      mSql->SqlExecute(String(statement));
      return "";
    } catch (const xSqlError& e) {
      EXPECT_EQ(e.get_ErrorCode(), 0x51505u);
      return e.get_ErrorString().ToUTF8();
    }
  }
  luint32 Count() { return db->get_Table(String("t"))->get_RecordCount(); }
  smart_ptr<I_Database> db;
};

TEST_F(LimitsTest, AStatementRunningPastTheTimeLimitIsEndedAndUndone) {
  SetStatementTimeLimit(200);
  for (const char* statement : {kEndless, kEndlessInsert}) {
    SCOPED_TRACE(statement);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_NE(Failure(statement).find("time limit"), std::string::npos);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    EXPECT_EQ(Count(), 2u);
  }
  // Short statements run as before, also many in a row longer than the limit together.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(Failure("INSERT INTO t (n) VALUES (3)"), "");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(Count(), 5u);
  SetStatementTimeLimit(0);
  EXPECT_EQ(Failure("WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c LIMIT 300000) SELECT count(*) FROM c"), "");
}

TEST_F(LimitsTest, AnInterruptFromAnotherThreadEndsStatementsUntilTheNextStart) {
  std::thread stopper([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    InterruptStatements();  // no kernel lock: the statement holds it
  });
  EXPECT_NE(Failure(kEndless).find("stopping"), std::string::npos);
  stopper.join();
  EXPECT_NE(Failure(kEndlessInsert).find("stopping"), std::string::npos);
  EXPECT_EQ(Count(), 2u);
  // The shutdown's own short work goes on.
  EXPECT_NO_THROW(db->Flush());
  db->Close();
  LorandelShutDown();
  LorandelInit_imp(9u << 20, nullptr, nullptr, nullptr);
  db = Reopen(db);
  EXPECT_EQ(Count(), 2u);
  EXPECT_EQ(Failure("WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c LIMIT 300000) SELECT count(*) FROM c"), "");
}

// A selection whose rows would take more than the bound ends with the time limit's error
// (also one that never ends, with no time limit set), keeps nothing, and the next ones run;
// rows within the bound make their cursor as before.
TEST_F(LimitsTest, ACursorWhoseRowsPassTheByteBoundIsRefused) {
  SetCursorRowBytesLimit(1 << 20);
  const char* const kTooMuch[] = {
      "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT x FROM c",
      "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT zeroblob(100000), x FROM c",
      "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c LIMIT 50000) SELECT x, x FROM c",
  };
  for (const char* statement : kTooMuch) {
    SCOPED_TRACE(statement);
    try {
      mSql->SqlSelect(String(statement));
      ADD_FAILURE() << "made a cursor";
    } catch (const xSqlError& e) {
      EXPECT_EQ(e.get_ErrorCode(), 0x51505u);
      EXPECT_NE(e.get_ErrorString().ToUTF8().find("rows take more than 1048576 bytes"), std::string::npos)
          << e.get_ErrorString().ToUTF8();
    }
    smart_ptr<lsql::I_Cursor> next = mSql->SqlSelect(String("SELECT n FROM t ORDER BY n"));
    ASSERT_TRUE(next);
    EXPECT_EQ(next->get_RecordCount(), 2u);
  }
  smart_ptr<lsql::I_Cursor> within = mSql->SqlSelect(
      String("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c LIMIT 5000) SELECT x, x FROM c"));
  ASSERT_TRUE(within);
  EXPECT_EQ(within->get_RecordCount(), 5000u);
  SetCursorRowBytesLimit(0);
  EXPECT_EQ(mSql->SqlSelect(String(kTooMuch[2]))->get_RecordCount(), 50000u);
}

}  // namespace
