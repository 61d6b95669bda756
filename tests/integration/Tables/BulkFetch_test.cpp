// The bulk fetch of tables (positions are RecIDs) and of cursors (positions are cursor
// positions) in every direction with its edge cases, gaps of billions of RecIDs, the
// reply's byte budget, and a streamed select too large for one reply.
#include <chrono>
#include <string>

#include "MethodCodes.h"
#include "TableClient.h"

namespace {

using namespace tables;
using sessions::ServerOptions;
using sessions::SessionServer;

struct FetchCase {
  char direction;
  uint32_t position, count;
  bool found;
  std::vector<int64_t> values;  // the field a of the records sent
};

// RecIDs 1..10 with a = 10 * RecID, for a table; the same rows as positions 1..10 of a
// cursor over them.
const int64_t kA[] = {10, 20, 30, 40, 50, 60, 70, 80, 90, 100};
std::vector<int64_t> A(int from, int to) { return std::vector<int64_t>(kA + from - 1, kA + to); }

void Fill(Client& client, uint32_t db) {
  client.Sql(db, "CREATE TABLE T (a INTEGER)");
  client.Sql(db, "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 10) "
                 "INSERT INTO T (a) SELECT 10 * x FROM c");
}

void Expect(Client& client, uint32_t object, const FetchCase& c) {
  SCOPED_TRACE(std::string(1, c.direction) + " " + std::to_string(c.position) + " " + std::to_string(c.count));
  Reply r = client.BulkFetch(object, c.direction, c.position, c.count);
  ASSERT_EQ(r.methodCode, kBulkFetchReply);
  Reply again = r;
  EXPECT_EQ(again.Bool(), c.found);
  if (c.found) {
    EXPECT_EQ(IntegerRecords(r), c.values);
  } else {
    EXPECT_EQ(again.Left(), 0u);
  }
}

TEST(BulkFetch, EveryDirectionOfATable) {
  const FetchCase cases[] = {
      {'f', 0, 100, true, A(1, 10)},   {'f', 0, 3, true, A(1, 3)},       {'f', 0, 0, true, {}},
      {'n', 0, 3, true, A(1, 3)},      {'n', 4, 2, true, A(5, 6)},       {'n', 9, 5, true, A(10, 10)},
      {'n', 10, 5, false, {}},         {'n', 0xFFFFFFF0, 5, false, {}},  {'n', 4, 0, true, {}},
      {'l', 0, 3, true, A(8, 10)},     {'l', 0, 10, true, A(1, 10)},     {'l', 0, 11, false, {}},
      {'l', 0, 0, true, {}},           {'l', 77, 1, true, A(10, 10)},    {'p', 5, 2, true, A(3, 4)},
      {'p', 5, 4, true, A(1, 4)},      {'p', 5, 5, false, {}},           {'p', 5, 0xFFFFFFFF, false, {}},
      {'p', 5, 0, true, {}},           {'p', 100, 2, false, {}},         {'d', 4, 20, true, A(5, 10)},
      {'d', 0, 2, true, A(1, 2)},      {'d', 10, 1, false, {}},          {'d', 0xFFFFFFFF, 1, false, {}},
  };
  SessionServer server;
  Client client(server);
  const uint32_t db = client.CreateDatabase("fetch");
  Fill(client, db);
  const uint32_t t = client.Table(db, "T");
  for (const FetchCase& c : cases) Expect(client, t, c);

  // 'f' leaves the table on the last record it sent.
  ASSERT_TRUE(client.BulkFetch(t, 'f', 0, 7).Bool());
  EXPECT_EQ(client.Call(t, kGetRecID).U32(), 7u);
  // A direction that is none: a reply of kind 10 without parameters, and the warning line.
  Reply odd = client.BulkFetch(t, 'x', 0, 1);
  EXPECT_EQ(odd.methodCode, kBulkFetchReply);
  EXPECT_EQ(odd.paramCount, 0);
  EXPECT_EQ(odd.Left(), 0u);
  const std::string logs = server.Logs();
  EXPECT_NE(logs.find("TABLE(T): Invalid direction"), std::string::npos);
  EXPECT_NE(logs.find("TABLE(T): Bulk Fetch [last 3 records] : OK"), std::string::npos);
  EXPECT_NE(logs.find("TABLE(T): Bulk Fetch [records 5 - 24] : OK"), std::string::npos);
  EXPECT_NE(logs.find("TABLE(T): Bulk Fetch [previous -1 records] : FALSE"), std::string::npos);
}

TEST(BulkFetch, EveryDirectionOfACursorByPosition) {
  const FetchCase cases[] = {
      {'f', 0, 100, true, A(1, 10)}, {'l', 0, 3, true, A(8, 10)}, {'l', 0, 0, true, {}},
      {'l', 0, 11, false, {}},       {'n', 0, 2, true, A(1, 2)},  {'n', 9, 5, true, A(10, 10)},
      {'n', 10, 1, false, {}},       {'d', 4, 20, true, A(5, 10)}, {'d', 0, 1, true, A(1, 1)},
      {'p', 5, 2, true, A(3, 4)},    {'p', 5, 5, false, {}},       {'p', 5, 0xFFFFFFFF, false, {}},
      {'f', 0, 0, true, {}},
  };
  SessionServer server;
  Client client(server);
  const uint32_t db = client.CreateDatabase("cursorfetch");
  Fill(client, db);
  // A cursor whose positions are not the RecIDs (1001 to 1010).
  client.Sql(db, "UPDATE T SET RecID = RecID + 1000");
  const uint32_t cursor = client.Cursor(db, "SELECT a FROM T ORDER BY a");
  ASSERT_NE(cursor, 0u);
  using namespace methods;
  for (const FetchCase& c : cases) {
    Expect(client, cursor, c);
    // The cursor stands where the run began.
    if (c.found && !c.values.empty()) {
      Reply at = client.Call(cursor, Cursor::kGetPosition);
      ASSERT_TRUE(at.IsOK());
      EXPECT_EQ(at.U32(), uint32_t(c.values.front() / 10));
    }
  }
  EXPECT_EQ(client.BulkFetch(cursor, 'x', 0, 1).paramCount, 0);
  const std::string logs = server.Logs();
  EXPECT_NE(logs.find(": Bulk Fetch [last 3 records] : OK"), std::string::npos);
  const size_t line = logs.find(": Invalid direction");
  ASSERT_NE(line, std::string::npos);
  EXPECT_NE(logs.rfind("CURSOR(0x", line), std::string::npos);
}

// A gap of four billion RecIDs is walked by single queries, not one RecID at a time.
TEST(BulkFetch, GapsOfBillionsOfRecIDsAreAnsweredAtOnce) {
  SessionServer server;
  Client client(server);
  const uint32_t db = client.CreateDatabase("gaps");
  client.Sql(db, "CREATE TABLE G (a INTEGER)");
  client.Sql(db, "INSERT INTO G (RecID, a) VALUES (1, 1), (2, 2), (4000000000, 3), (4000000001, 4), (4294967295, 5)");
  const uint32_t g = client.Table(db, "G");
  const auto started = std::chrono::steady_clock::now();
  const FetchCase cases[] = {
      {'n', 3, 2, true, {3, 4}},          {'n', 2, 10, true, {3, 4, 5}},      {'p', 3999999999u, 2, true, {1, 2}},
      {'p', 4000000001u, 2, true, {2, 3}}, {'l', 0, 4, true, {2, 3, 4, 5}}, {'d', 3999999999u, 3, true, {3, 4, 5}},
      {'d', 100, 1, false, {}},           {'n', 4294967295u, 1, false, {}}, {'p', 4294967295u, 0xFFFFFFFF, false, {}},
  };
  for (const FetchCase& c : cases) Expect(client, g, c);
  // Hours stepping one RecID at a time; a generous bound for a loaded machine.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
}

// A reply stops adding records at its byte budget and says how many it holds; the next
// request goes on from the last one.
TEST(BulkFetch, AReplyStopsAtItsBudgetAndTheNextGoesOn) {
  ServerOptions options;
  options.verboseLevel = 2;
  SessionServer server(options);
  Client client(server);
  const uint32_t db = client.CreateDatabase("budget");
  client.Sql(db, "CREATE TABLE B (b BLOB)");
  client.Sql(db, "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 300) "
                 "INSERT INTO B (b) SELECT zeroblob(100000) FROM c");
  const uint32_t t = client.Table(db, "B");
  uint32_t total = 0, replies = 0, position = 0;
  char direction = 'f';
  while (total < 300 && replies < 10) {
    Reply r = client.BulkFetch(t, direction, position, 300);
    ASSERT_TRUE(r.Bool());
    const uint32_t n = r.U32();
    ASSERT_GT(n, 0u);
    for (uint32_t i = 0; i < n; ++i) {
      ASSERT_FALSE(r.Bool());
      ASSERT_EQ(r.U32(), 100000u);
      r.Data(100000);
    }
    EXPECT_EQ(r.Left(), 0u);
    EXPECT_LT(r.totalSize, 20u * 1024 * 1024);
    total += n;
    ++replies;
    position = client.Call(t, kGetRecID).U32();
    direction = 'n';
  }
  EXPECT_EQ(total, 300u);
  EXPECT_GE(replies, 2u);
}

// A select streamed whole whose reply would pass the packet bound is refused early with an
// error that says what to do; the same select kept on the server pages through.
TEST(BulkFetch, ASelectTooLargeForOneReplyIsRefusedClearly) {
  ServerOptions options;
  options.verboseLevel = 2;
  SessionServer server(options);
  Client client(server);
  const uint32_t db = client.CreateDatabase("large");
  const std::string select =
      "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 400000) "
      "SELECT printf('%0200d', x) AS t FROM c";
  Reply refused = client.Select(db, select, 1);
  ASSERT_TRUE(refused.IsError());
  Reply::ErrorInfo e = refused.Error();
  EXPECT_EQ(e.code, 0x51505u);
  EXPECT_NE(e.text.find("cursor kept on the server"), std::string::npos) << e.text;
  for (const char* name : {"LNetwork", "LNETW", "drel::", ".cpp", "Packet"})
    EXPECT_EQ(e.text.find(name), std::string::npos) << e.text;
  EXPECT_TRUE(client.Call(client.Id(), kPing).IsOK());

  const uint32_t cursor = client.Cursor(db, select);
  ASSERT_NE(cursor, 0u);
  Reply last = client.BulkFetch(cursor, 'l', 0, 2);
  ASSERT_TRUE(last.Bool());
  ASSERT_EQ(last.U32(), 2u);
  last.Bool();
  last.Bool();
  EXPECT_EQ(last.Str(), std::string(194, '0') + "399999");
  EXPECT_TRUE(client.Call(cursor, kRelease).IsOK());
}

}  // namespace
