// The limits statements run under: the acting client's time limit, the interrupt of a stop
// that ends statements which would never end, from another thread, and the bound on the
// bytes of a cursor's rows.
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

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
    SetCursorBytesLimits(0, 0);
    SetStatementHeapLimit(0);
    SetLongStatementObserver(nullptr);
    SetClientID(0);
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
  luint32 Count() {
    smart_ptr<lsql::I_Cursor> c = mSql->SqlSelect(String("SELECT count(*) FROM t"));
    return c && c->FirstRecord() ? luint32(c->get_Field(1)->get_Value()->get_LLong()) : 0;
  }
  smart_ptr<I_Database> db;
  std::vector<smart_ptr<lsql::I_Cursor>> kept;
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

// SQLite's parser makes no progress call, and it parses a text whole before it counts its
// result columns: the time limit, and the cancel of the client's connection from another
// thread, reach it all the same (at its next blank).
TEST_F(LimitsTest, TheTimeLimitAndACancelReachAStatementsPreparation) {
  std::string columns = "SELECT 1";
  while (columns.size() + 3 <= (2u << 20)) columns += ", 1";
  EXPECT_NE(Failure(columns.c_str()).find("too many columns"), std::string::npos);
  SetStatementTimeLimit(1);
  EXPECT_NE(Failure(columns.c_str()).find("time limit"), std::string::npos);
  SetStatementTimeLimit(0);
  SetClientID(7);
  std::thread canceller([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    InterruptClientStatements(7);  // no kernel lock: the preparation holds it
  });
  EXPECT_NE(Failure(columns.c_str()).find("cancelled"), std::string::npos);
  canceller.join();
  EndClientInterrupt(7);
  EXPECT_EQ(Count(), 2u);
}

// A statement text is at most 2 MiB of UTF-8 up to its first NUL, in either form of the
// text; what follows a NUL does not count.
TEST_F(LimitsTest, AStatementTextPastItsBoundIsRefusedBeforeItIsRead) {
  const size_t kBound = 2u << 20;
  const std::string bytes = "SELECT 1 --" + std::string(kBound, 'x');
  const std::u16string units = u"SELECT 1 --" + std::u16string(kBound, u'x');
  const std::u16string multiByte = u"SELECT 1 --" + std::u16string(kBound / 2, u'\u00e9');  // 2 bytes each
  for (const String& text : {String(bytes), String(units), String(multiByte)}) {
    try {
      mSql->SqlExecute(text);
      ADD_FAILURE() << "accepted";
    } catch (const xSqlError& e) {
      EXPECT_EQ(e.get_ErrorCode(), 0x51505u);
      EXPECT_NE(e.get_ErrorString().ToUTF8().find("the statement text is longer than 2097152 bytes"), std::string::npos)
          << e.get_ErrorString().ToUTF8();
    }
  }
  EXPECT_EQ(Failure(bytes.substr(0, kBound).c_str()), "");
  EXPECT_NO_THROW(mSql->SqlExecute(String(u"SELECT 1" + std::u16string(1, u'\0') + units)));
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

// One call of a function that runs long (a LIKE of a 2.5 MB text against a 30,000-character
// pattern: O(text x pattern) steps) is ended at the time limit like any statement, and so
// are GLOB and a trim with a long set; instr and replace with the same kind of needle search
// in linear time and answer.
TEST_F(LimitsTest, ALongFunctionCallEndsAtTheTimeLimit) {
  const std::string text = "printf('%.*c', 2500000, 'a')", run = "printf('%.*c', 30000, 'a')";
  const std::string kLong[] = {
      "SELECT " + text + " LIKE '%' || " + run + " || 'b'",
      "SELECT " + text + " GLOB '*' || " + run + " || 'b'",
      "SELECT length(trim(" + text + ", printf('%.*c', 2500000, 'b') || 'a'))",
  };
  SetStatementTimeLimit(300);
  for (const std::string& statement : kLong) {
    SCOPED_TRACE(statement);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_NE(Failure(statement.c_str()).find("time limit"), std::string::npos);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  }
  const struct {
    const char* statement;
    lint64 answer;
  } kLinear[] = {
      {"SELECT instr(printf('%.*c', 20000000, 'a'), printf('%.*c', 10000000, 'a') || 'b')", 0},
      {"SELECT instr(printf('%.*c', 20000000, 'a') || 'b', printf('%.*c', 10000000, 'a') || 'b')", 10000001},
      {"SELECT length(replace(printf('%.*c', 20000000, 'a'), printf('%.*c', 10000000, 'a') || 'b', 'x'))", 20000000},
  };
  SetStatementTimeLimit(20000);
  for (const auto& c : kLinear) {
    SCOPED_TRACE(c.statement);
    smart_ptr<lsql::I_Cursor> cursor = mSql->SqlSelect(String(c.statement));
    ASSERT_TRUE(cursor && cursor->FirstRecord());
    EXPECT_EQ(cursor->get_Field(1)->get_Value()->get_LLong(), c.answer);
  }
}

TEST_F(LimitsTest, AStopEndsALongFunctionCall) {
  std::thread stopper([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    InterruptStatements();
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_NE(Failure("SELECT printf('%.*c', 2500000, 'a') LIKE '%' || printf('%.*c', 30000, 'a') || 'b'").find("stopping"),
            std::string::npos);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  stopper.join();
}

// A statement that has run the warning's time is told once, with its client and its text,
// whatever keeps it running (here one long call, under a time limit that ends it later).
std::mutex gToldLock;
std::vector<std::pair<luint32, std::string>> gTold;
void Tell(luint32 client, const char* statement, luint32) {
  std::lock_guard<std::mutex> lock(gToldLock);
  gTold.emplace_back(client, statement);
}

TEST_F(LimitsTest, AStatementThatRunsLongIsToldOnceWithItsClient) {
  gTold.clear();
  SetLongStatementObserver(&Tell, 1);
  SetClientID(42);
  SetStatementTimeLimit(2500);
  EXPECT_NE(Failure("SELECT printf('%.*c', 2500000, 'a') LIKE '%' || printf('%.*c', 30000, 'a') || 'b'").find("time limit"),
            std::string::npos);
  EXPECT_NE(Failure(kEndless).find("time limit"), std::string::npos);
  EXPECT_EQ(Failure("SELECT 1"), "");
  std::lock_guard<std::mutex> lock(gToldLock);
  ASSERT_EQ(gTold.size(), 2u);
  EXPECT_EQ(gTold[0].first, 42u);
  EXPECT_NE(gTold[0].second.find("LIKE '%'"), std::string::npos) << gTold[0].second;
  EXPECT_NE(gTold[1].second.find("WITH RECURSIVE"), std::string::npos) << gTold[1].second;
}

// No text or BLOB of a client's statement is longer than the largest packet: what one call
// would make past it is refused, and the session goes on.
TEST_F(LimitsTest, AClientValuePastItsBoundIsRefused) {
  const std::string over = std::to_string(kClientValueBytesLimit + 1);
  const std::string kOver[] = {
      "SELECT length(zeroblob(" + over + "))",  "SELECT length(randomblob(" + over + "))",
      "SELECT length(replace(printf('%.*c', 1000, 'a'), 'a', printf('%.*c', 70000, 'b')))",
      "SELECT length(printf('%.*c', 40000000, 'a') || printf('%.*c', 40000000, 'a'))",
  };
  for (const std::string& statement : kOver) {
    SCOPED_TRACE(statement);
    EXPECT_NE(Failure(statement.c_str()).find("too big"), std::string::npos);
  }
  // printf stops making its text at the bound (SQLite answers what it has, no error).
  smart_ptr<lsql::I_Cursor> printed = mSql->SqlSelect(String::FromUTF8("SELECT length(printf('%.*c', " + over + ", 'a'))"));
  ASSERT_TRUE(printed && printed->FirstRecord());
  EXPECT_LE(printed->get_Field(1)->get_Value()->get_LLong(), lint64(kClientValueBytesLimit));
  EXPECT_EQ(Failure("INSERT INTO t (n) SELECT length(zeroblob(1000000))"), "");
  EXPECT_EQ(Count(), 3u);
}

// The memory SQLite takes for statements is bounded beyond the page caches: a sort that
// would keep more in memory (an encrypted database keeps its temporary data there) fails
// with the bound named, is undone, and the next statements run; the same sort on a plain
// database spills to temporary files and is answered.
TEST_F(LimitsTest, AStatementPastTheHeapBoundFailsWithTheBoundNamed) {
  const char* const kSort =
      "SELECT count(*) FROM (SELECT x, randomblob(100) AS r FROM "
      "(WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c LIMIT 2500000) SELECT x FROM c) ORDER BY r)";
  SetStatementHeapLimit(64 << 20);
  EXPECT_EQ(Failure(kSort), "");
  smart_ptr<lsql::I_SqlDatabase> plainSql = mSql;
  mSql = lsql::CreateSqlDatabase(1);
  smart_ptr<I_Database> secret = mSql->get_BaseDatabase();
  secret->put_LocationPath(String(mDir.File("secret.lrdb")));
  const char kKey[] = "open sesame";
  smart_ptr<EncryptionKey> key(new EncryptionKey(kKey, luint32(sizeof kKey - 1)));
  QueryInterfaceCast<I_Encryptable>(secret)->UseEncryptionKey(key);
  secret->Create();
  mSql->SqlExecute(String("CREATE TABLE t (n INTEGER)"));
  const std::string failure = Failure(kSort);
  EXPECT_NE(failure.find("out of memory: the kernel's statements may take 67108864 bytes"), std::string::npos) << failure;
  EXPECT_EQ(Failure("INSERT INTO t (n) VALUES (1)"), "");
  EXPECT_EQ(Count(), 1u);
  SetStatementHeapLimit(0);
  secret->Close();
  mSql = plainSql;
}

// The bytes of the cursors a client keeps, and of all clients' cursors, are bounded: a
// statement whose rows would pass a bound is refused with the bound named and nothing of it
// kept; a cursor's end gives its bytes back. Many small cursors reach the bound too.
TEST_F(LimitsTest, TheCursorsOfAClientAndOfAllClientsAreBounded) {
  SetCursorBytesLimits(1 << 20, 2 << 20);
  auto select = [&](luint32 client, const char* statement) -> std::string {
    SetClientID(client);
    try {
      kept.push_back(mSql->SqlSelect(String(statement)));
      return "";
    } catch (const xSqlError& e) {
      return e.get_ErrorString().ToUTF8();
    }
  };
  const char* const kBig = "SELECT zeroblob(300000)";
  for (int i = 0; i < 3; ++i) EXPECT_EQ(select(7, kBig), "");
  const luint64 seven = GetCursorBytes(7);
  EXPECT_GT(seven, 900000u);
  EXPECT_NE(select(7, kBig).find("the session's cursors take more than 1048576 bytes"), std::string::npos);
  EXPECT_EQ(GetCursorBytes(7), seven);
  kept.pop_back();
  EXPECT_LT(GetCursorBytes(7), seven);
  EXPECT_EQ(select(7, kBig), "");
  // Another client has a bound of its own, and all clients' cursors one together.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(select(8, kBig), "");
  EXPECT_NE(select(9, kBig).find("the cursors of all sessions take more than 2097152 bytes"), std::string::npos);
  EXPECT_EQ(GetCursorBytes(9), 0u);
  kept.clear();
  EXPECT_EQ(GetCursorBytes(0), 0u);
  // 200 cursors of one row each: the client's bound ends them first.
  int made = 0;
  std::string refusal;
  for (int i = 0; i < 200 && refusal.empty(); ++i) {
    refusal = select(7, "SELECT 1");
    if (refusal.empty()) ++made;
  }
  EXPECT_NE(refusal.find("the session's cursors take more than 1048576 bytes"), std::string::npos);
  EXPECT_GT(made, 100);
  EXPECT_LT(made, 200);
  EXPECT_EQ(select(8, "SELECT 1"), "");
}

}  // namespace
