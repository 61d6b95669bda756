// The limits statements run under: the acting client's time limit, and the interrupt of a
// stop that ends statements which would never end, from another thread.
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

}  // namespace
