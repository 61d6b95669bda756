// Work a client starts under the server and kernel locks ends soon, whatever it sends: hostile
// statement texts are refused with their error, and the other clients, whose SELECT 1 needs
// the same locks, wait no longer than a legitimate statement of the largest size makes them
// wait. Bounds are ceilings that tell a frozen server (tens of seconds) from a slow one, or
// ratios to a wait measured in the same run.
#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "DatabaseClient.h"
#include "LoopbackTools.h"
#include "MethodCodes.h"
#include "SessionServer.h"

using dbclient::Client;
using dbclient::Selection;
using lclient::Reply;
using lclient::Request;
using loopback::SecondsSince;
using namespace sessions;

namespace {

typedef std::chrono::steady_clock Clock;

// Far below what the faults took (30 s and more for one text; minutes for a search), far
// above what a loaded machine needs for a statement's preparation of 2 MiB.
const double kFrozenSeconds = 20.0;
const size_t kTextBound = 2097152;

// A logged-in connection whose calls wait up to a minute for their reply.
std::unique_ptr<lclient::Connection> OpenPatient(uint16_t port) {
  lclient::Options options;
  options.timeoutSeconds = 60;
  auto c = lclient::Connection::Connect(port, options);
  c->ReadGreeting();
  Reply r = c->Call(LoginRequest(c->ConnectionId(), kPassword));
  if (!r.IsOK()) throw lclient::ClientError("login refused");
  return c;
}

// head, then unit repeated until the text has `bytes` bytes with tail.
std::string Repeated(const std::string& head, const std::string& unit, const std::string& tail, size_t bytes) {
  std::string s = head;
  s.reserve(bytes);
  while (s.size() + unit.size() + tail.size() <= bytes) s += unit;
  s += tail;
  return s;
}

// Another client that runs SELECT 1 again and again on its own connection, keeping the
// longest round trip since the last Take.
class OtherClient {
 public:
  OtherClient(const SessionServer& server, const std::string& database)
      : mClient(OpenPatient(server.port())), mDb(mClient.NewDatabase(database)) {
    EXPECT_TRUE(mClient.Call(mDb, dbclient::kOpen).IsOK());
    mThread = std::thread([this] {
      const Request select =
          Request(mDb, dbclient::kSqlSelect).Str16(lclient::Utf16("SELECT 1")).I16(1).I16(2).I16(1).U32(0);
      while (!mStop) {
        const Clock::time_point sent = Clock::now();
        long micros = 3600L * 1000000;
        try {
          if (mClient.Call(select).IsOK())
            micros = long(std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - sent).count());
        } catch (const lclient::ClientError&) {
        }
        long seen = mWorst.load();
        while (micros > seen && !mWorst.compare_exchange_weak(seen, micros)) {
        }
        mLastSent.store(sent.time_since_epoch().count());
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
  }
  ~OtherClient() {
    mStop = true;
    mThread.join();
  }
  // The longest round trip since the last call (seconds), once a call sent after this one
  // began has ended: a call that waited meanwhile has ended then too.
  double Take() {
    const Clock::time_point now = Clock::now();
    while (mLastSent.load() < now.time_since_epoch().count() && SecondsSince(now) < 120)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return double(mWorst.exchange(0)) / 1e6;
  }

 private:
  Client mClient;
  uint32_t mDb;
  std::atomic<bool> mStop{false};
  std::atomic<long> mWorst{0};
  std::atomic<Clock::rep> mLastSent{0};
  std::thread mThread;
};

struct Outcome {
  Reply reply;
  double seconds;
};

// The request's reply and how long it took.
Outcome Timed(Client& client, const Request& request) {
  const Clock::time_point start = Clock::now();
  Reply r = client.Call(request);
  return Outcome{r, SecondsSince(start)};
}

Outcome Execute(Client& client, uint32_t db, const std::string& sql) {
  // A single-byte text: the largest ones fit in one packet so.
  return Timed(client, Request(db, dbclient::kSqlExecute).Str(sql).U32(0));
}

// A server of its own, an administrator's client with the database "locked" made, whose
// calls wait up to a minute.
class LockedWork : public ::testing::Test {
 protected:
  static ServerOptions Quiet() {
    ServerOptions options;
    options.verboseLevel = 2;
    return options;
  }
  SessionServer server{Quiet()};
  Client hostile{OpenPatient(server.port())};
  const uint32_t db = hostile.CreateDatabase("locked");
};

}  // namespace

// Texts that SQLite would parse for tens of seconds with the locks held (64 MiB of short
// terms), or whose parts pass SQLite's bounds, are refused with an error naming the bound;
// a text of the bound's length is read, one byte more is not.
TEST_F(LockedWork, HostileStatementTextsAreRefusedSoon) {
  ASSERT_NE(db, 0u);
  OtherClient other(server, "locked");

  // What the largest legitimate text costs the others: an IN list of 2 MiB, which SQLite
  // parses whole and runs.
  other.Take();
  Outcome legit = Execute(hostile, db, Repeated("SELECT 1 IN (1", ",1", ")", kTextBound));
  EXPECT_TRUE(legit.reply.IsOK()) << (legit.reply.IsError() ? legit.reply.Error().text : "");
  const double legitWait = other.Take();

  const size_t kHuge = 60u << 20;
  struct Case {
    const char* what;
    std::string text;
    const char* error;
  };
  const Case cases[] = {
      {"60 MiB of ,1", Repeated("SELECT 1", ",1", "", kHuge), "the statement text is longer than 2097152 bytes"},
      {"60 MiB of +1", Repeated("SELECT 1", "+1", "", kHuge), "the statement text is longer than 2097152 bytes"},
      {"a byte past the bound", Repeated("SELECT 1 --", "x", "", kTextBound + 1),
       "the statement text is longer than 2097152 bytes"},
      {"2 MiB of columns", Repeated("SELECT 1", ",1", "", kTextBound), "too many columns in result set"},
      {"2 MiB of +1", Repeated("SELECT 1", "+1", "", kTextBound), "Expression tree is too large"},
      {"deep parentheses", Repeated("SELECT ", "(", "1", kTextBound), "parser stack overflow"},
      {"2 MiB of compound terms", Repeated("SELECT 1", " UNION SELECT 1", "", kTextBound),
       "too many terms in compound SELECT"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    other.Take();
    Outcome o = Execute(hostile, db, c.text);
    const double othersWait = other.Take();
    ASSERT_TRUE(o.reply.IsError());
    Reply::ErrorInfo e = o.reply.Error();
    EXPECT_EQ(e.code, 0x51505u);
    EXPECT_NE(e.text.find(c.error), std::string::npos) << e.text;
    EXPECT_LE(o.seconds, kFrozenSeconds);
    EXPECT_LE(othersWait, 3 * legitWait + 2.0) << "a legitimate text of the bound's length held them " << legitWait
                                               << " s";
  }
  // The bound's own length is read.
  Outcome atBound = Execute(hostile, db, Repeated("SELECT 1 --", "x", "", kTextBound));
  EXPECT_TRUE(atBound.reply.IsOK()) << (atBound.reply.IsError() ? atBound.reply.Error().text : "");
}

namespace {

using namespace methods;
const uint32_t kFieldRefused = 0x80510;
const uint32_t kSearchTimeLimit = 0x80511;
const uint32_t kTextType = 24;
// The search's answer, OK or the time limit's error, is what counts.
const uint32_t kAnswered = 0;

Request& TextParam(Request& r, const std::u16string& text) {
  return r.BeginValue(19, 0, true, false).Str16(text).EndCompound();
}

std::u16string Times(const std::u16string& unit, size_t count, const std::u16string& tail = u"") {
  std::u16string s;
  s.reserve(unit.size() * count + tail.size());
  for (size_t i = 0; i < count; ++i) s += unit;
  return s + tail;
}

// A table "texts" with the text field "body": a record of a million 'a', and one of forty 'a'
// and a 'b'; the field's proxy id.
uint32_t TextsField(Client& client, uint32_t db) {
  const uint32_t table = client.CreateTable(db, "texts");
  const uint32_t field = client.CreateField(table, "body", kTextType, 1);
  Reply filled = client.Execute(db, "INSERT INTO texts (body) VALUES (replace(hex(zeroblob(500000)), '0', 'a')), "
                                    "(replace(hex(zeroblob(20)), '0', 'a') || 'b')");
  EXPECT_TRUE(filled.IsOK()) << (filled.IsError() ? filled.Error().text : "");
  return field;
}

}  // namespace

// Searches whose pattern would hold the locks for minutes (a LIKE pattern of 8 million
// characters, a regular expression of a million) are refused for their length; those within
// the length whose compilation or matching runs long end at the search's time limit; either
// way the answer comes within the ceiling, and the others wait no longer.
TEST_F(LockedWork, HostileSearchesEndAtTheirBounds) {
  const uint32_t field = TextsField(hostile, db);
  ASSERT_NE(field, 0u);
  OtherClient other(server, "locked");

  // Record 1 holds the million 'a', record 2 the forty and the 'b'.
  struct Case {
    const char* what;
    uint32_t code;
    std::u16string pattern;
    std::vector<uint32_t> records;
    uint32_t error;
  };
  const Case cases[] = {
      {"LIKE of 8,000,000 'a'", Field::kFindLike, std::u16string(8000000, u'a'), {}, kFieldRefused},
      {"a{1000} over a million characters", Field::kFindRegEx, Times(u"a{1000}", 1000000 / 7), {}, kFieldRefused},
      {"contains 8,000,000 'a'", FldString::kFindContains, std::u16string(8000000, u'a'), {}, kFieldRefused},
      // Within the length: a match that runs through the million 'a' at every start.
      {"a{1000} x 584 then b", Field::kFindRegEx, Times(u"a{1000}", 584, u"b"), {}, kSearchTimeLimit},
      {"catastrophic backtracking", Field::kFindRegEx, u"(a+)+$", {2}, kSearchTimeLimit},
      {"backtracking past the stack", Field::kFindRegEx, u"(a+)+b", {1}, kFieldRefused},
      {"LIKE with 1,000 '%'", Field::kFindLike, Times(u"a%", 1000, u"c"), {}, kSearchTimeLimit},
      // Within the length: case-insensitive sets of all of Unicode, seconds to compile (on a
      // fast machine perhaps less than the limit: then the search ends at once, with no match).
      {"slow compilation", Field::kFindRegEx, u"(?i)" + Times(u"[\\p{Any}--[a]]", 272), {}, kAnswered},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Request r(field, c.code);
    TextParam(r, c.pattern);
    if (c.code == Field::kFindLike) r.UChar(0);
    Selection(r, c.records).I16(0);
    other.Take();
    Outcome o = Timed(hostile, r);
    const double othersWait = other.Take();
    if (c.error != kAnswered || o.reply.IsError()) {
      ASSERT_TRUE(o.reply.IsError());
      Reply::ErrorInfo e = o.reply.Error();
      EXPECT_EQ(e.code, c.error == kAnswered ? kSearchTimeLimit : c.error) << e.text;
    }
    EXPECT_LE(o.seconds, kFrozenSeconds);
    EXPECT_LE(othersWait, kFrozenSeconds);
  }
  // The same session searches on.
  Request ok(field, Field::kFindRegEx);
  TextParam(ok, u"^a+b$");
  EXPECT_TRUE(hostile.Call(ok.Bool(false).I16(0)).IsOK());
}

namespace {

const std::string kEndless = "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c";

// Whether the socket has something to read (a reply, or the close) within the time.
bool Readable(int fd, int millis) {
  pollfd wait = {fd, POLLIN, 0};
  return poll(&wait, 1, millis) == 1;
}

}  // namespace

// The administrator's cancel of a connection answers once that connection's work has ended:
// an endless statement, or a search that would run to its time limit, is interrupted, its
// client has its answer or its close before the cancel's answer comes, and both come within
// the ceiling (the search's sooner than its own limit would have ended it).
TEST_F(LockedWork, TheCancelAnswersOnceTheConnectionsWorkHasEnded) {
  const uint32_t field = TextsField(hostile, db);
  ASSERT_NE(field, 0u);
  Request search(field, Field::kFindRegEx);
  TextParam(search, Times(u"a{1000}", 584, u"b")).Bool(false).I16(0);
  // How long the search runs by itself: to its time limit.
  Outcome alone = Timed(hostile, search);
  EXPECT_EQ(alone.reply.Error().code, kSearchTimeLimit);

  struct Case {
    const char* what;
    bool statement;
  };
  for (const Case& c : {Case{"an endless statement", true}, Case{"a long search", false}}) {
    SCOPED_TRACE(c.what);
    Client victim(OpenPatient(server.port()));
    const uint32_t victimDb = victim.NewDatabase("locked");
    ASSERT_TRUE(victim.Call(victimDb, dbclient::kOpen).IsOK());
    const uint32_t victimField =
        c.statement ? 0 : victim.Field(victim.Named(victimDb, Database::kGetTableByName, "texts").Proxy(), "body", kTextType);
    auto asking = OpenPatient(server.port());
    const Clock::time_point start = Clock::now();
    if (c.statement)
      victim.c->Send(Request(victimDb, dbclient::kSqlSelect).Str16(lclient::Utf16(kEndless)).I16(1).I16(2).I16(1).U32(0));
    else {
      Request r(victimField, Field::kFindRegEx);
      TextParam(r, Times(u"a{1000}", 584, u"b")).Bool(false).I16(0);
      victim.c->Send(r);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    Reply cancelled = asking->Call(Request(asking->ConnectionId(), Admin::kCancelConnection).U32(victim.Id()));
    const double answered = SecondsSince(start);
    EXPECT_TRUE(cancelled.IsOK());
    // The victim's answer or close was sent before the cancel's answer.
    EXPECT_TRUE(Readable(victim.c->Fd(), 0));
    EXPECT_TRUE(victim.c->WaitForClose());
    EXPECT_LE(answered, kFrozenSeconds);
    if (!c.statement) {
      EXPECT_LT(answered, alone.seconds);
    }
    const std::string after = c.statement ? "AfterStatement" : "AfterSearch";
    EXPECT_TRUE(hostile.Execute(db, "CREATE TABLE " + after + " (a INTEGER)").IsOK());
  }
}

// SIGTERM ends the host within the ceiling while a statement that never ends holds the
// kernel, and the host exits 0.
TEST_F(LockedWork, SigtermEndsTheHostWhileAStatementRuns) {
  hostile.c->Send(Request(db, dbclient::kSqlSelect).Str16(lclient::Utf16(kEndless)).I16(1).I16(2).I16(1).U32(0));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const Clock::time_point stopping = Clock::now();
  EXPECT_EQ(server.Stop(), 0);
  EXPECT_LE(SecondsSince(stopping), kFrozenSeconds);
}
