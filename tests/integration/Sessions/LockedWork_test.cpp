// Work a client starts under the server and kernel locks ends soon, whatever it sends: hostile
// statement texts are refused with their error, and the other clients, whose SELECT 1 needs
// the same locks, wait no longer than a legitimate statement of the largest size makes them
// wait. Bounds are ceilings that tell a frozen server (tens of seconds) from a slow one, or
// ratios to a wait measured in the same run.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "DatabaseClient.h"
#include "LoopbackTools.h"
#include "MethodCodes.h"
#include "OtherClients.h"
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

// A single-byte text unless wide: the largest ones fit in one packet so.
Outcome Execute(Client& client, uint32_t db, const std::string& sql, bool wide = false) {
  Request r(db, dbclient::kSqlExecute);
  if (wide)
    r.Str16(lclient::Utf16(sql));
  else
    r.Str(sql);
  return Timed(client, r.U32(0));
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
// a text of the bound's length is read, one byte more is not. A text past the bound is
// refused before it is decoded, in either form: 32 other clients' SELECT 1 waits no longer
// than a legitimate text of the bound's length makes it wait, and their pings stay near
// their quiet baseline.
TEST_F(LockedWork, HostileStatementTextsAreRefusedSoon) {
  ASSERT_NE(db, 0u);
  OtherClients other(server.port(), 32, dbclient::SelectOneOn("locked"));
  OtherClients pingers(server.port(), 32);
  const double quietPing = pingers.Quiet(1.0);
  const double quietSelect = other.Quiet(1.0);

  // What the largest legitimate text costs the others: an IN list of 2 MiB, which SQLite
  // parses whole and runs.
  other.Take();
  Outcome legit = Execute(hostile, db, Repeated("SELECT 1 IN (1", ",1", ")", kTextBound));
  EXPECT_TRUE(legit.reply.IsOK()) << (legit.reply.IsError() ? legit.reply.Error().text : "");
  const double legitWait = other.Take();

  const size_t kHuge = 60u << 20;
  const std::string kPast = "the statement text is longer than 2097152 bytes";
  struct Case {
    const char* what;
    std::string text;
    bool wide;
    // Null: answered OK.
    const char* error;
    // Refused, or cut at its NUL, before its decoding: it costs the others no more than the
    // quiet baseline's small waits.
    bool early;
  };
  const Case cases[] = {
      {"60 MiB of ,1", Repeated("SELECT 1", ",1", "", kHuge), false, kPast.c_str(), true},
      {"60 MiB of +1", Repeated("SELECT 1", "+1", "", kHuge), false, kPast.c_str(), true},
      {"30 MiB of ,1 in UTF-16", Repeated("SELECT 1", ",1", "", kHuge / 2), true, kPast.c_str(), true},
      {"a byte past the bound", Repeated("SELECT 1 --", "x", "", kTextBound + 1), false, kPast.c_str(), true},
      {"a unit past the bound in UTF-16", Repeated("SELECT 1 --", "x", "", kTextBound + 1), true, kPast.c_str(),
       true},
      {"a NUL just past the bound, then 60 MiB", Repeated("SELECT 1 --", "x", "", kTextBound + 1) + '\0' +
                                                       Repeated("", ",1", "", kHuge), false, kPast.c_str(), true},
      {"a NUL within the bound, then 60 MiB", "SELECT 1" + std::string(1, '\0') + Repeated("", ",1", "", kHuge),
       false, nullptr, true},
      {"a NUL at the bound, then 30 MiB in UTF-16",
       Repeated("SELECT 1 --", "x", "", kTextBound) + '\0' + Repeated("", ",1", "", kHuge / 2 - kTextBound), true,
       nullptr, true},
      {"2 MiB of columns", Repeated("SELECT 1", ",1", "", kTextBound), false, "too many columns in result set",
       false},
      {"2 MiB of +1", Repeated("SELECT 1", "+1", "", kTextBound), false, "Expression tree is too large", false},
      {"deep parentheses", Repeated("SELECT ", "(", "1", kTextBound), false, "parser stack overflow", false},
      {"2 MiB of compound terms", Repeated("SELECT 1", " UNION SELECT 1", "", kTextBound), false,
       "too many terms in compound SELECT", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    other.Take();
    pingers.Take();
    Outcome o = Execute(hostile, db, c.text, c.wide);
    const double othersWait = other.Take();
    const double pingWait = pingers.Take();
    if (c.error) {
      ASSERT_TRUE(o.reply.IsError());
      Reply::ErrorInfo e = o.reply.Error();
      EXPECT_EQ(e.code, 0x51505u);
      EXPECT_NE(e.text.find(c.error), std::string::npos) << e.text;
    } else {
      EXPECT_TRUE(o.reply.IsOK()) << (o.reply.IsError() ? o.reply.Error().text : "");
    }
    EXPECT_LE(o.seconds, kFrozenSeconds);
    EXPECT_LE(othersWait, 3 * legitWait + 2.0) << "a legitimate text of the bound's length held them " << legitWait
                                               << " s";
    EXPECT_LE(pingWait, 10 * quietPing + 1.0) << "their quiet baseline was " << quietPing << " s";
    if (c.early) {
      EXPECT_LE(othersWait, 4 * quietSelect + 0.3) << "their quiet baseline was " << quietSelect << " s";
    }
  }
  // The bound's own length is read.
  Outcome atBound = Execute(hostile, db, Repeated("SELECT 1 --", "x", "", kTextBound));
  EXPECT_TRUE(atBound.reply.IsOK()) << (atBound.reply.IsError() ? atBound.reply.Error().text : "");
}

namespace {

const uint32_t kSqlExecuteRows = 0x98671062;
const uint32_t kTextValueType = 19;

// A statement command of db with its text and its parameters before the values as code
// wants them: a select's location, lock type and direction; nothing for an execute.
Request StatementHead(uint32_t db, uint32_t code, const std::string& sql) {
  Request r(db, code);
  r.Str(sql);
  if (code == dbclient::kSqlSelect) r.I16(1).I16(2).I16(1);
  return r;
}

// A list of values that announces `announced` and carries count: NULL texts, or absent ones.
Request& Values(Request& r, uint32_t announced, uint32_t count, bool absent) {
  r.U32(announced);
  for (uint32_t i = 0; i < count; ++i) {
    if (absent)
      r.NoValue();
    else
      r.BeginValue(kTextValueType, 0, true, true);
  }
  return r;
}

}  // namespace

// Value lists of millions (NULL values that fill a packet, or absent ones, one byte each)
// are decoded without the locks (under them, their decoding held the others 1 to 2.5 s): the
// request is answered, the 32 other clients' SELECT 1 waits no longer than their quiet
// baseline's small waits, also when the list breaks off near its end, and 32 others' pings
// stay near theirs.
TEST_F(LockedWork, MillionsOfValuesAreDecodedWithoutTheLocks) {
  ASSERT_NE(db, 0u);
  OtherClients other(server.port(), 32, dbclient::SelectOneOn("locked"));
  OtherClients pingers(server.port(), 32);
  const double quietPing = pingers.Quiet(1.0);
  const double quietSelect = other.Quiet(1.0);

  const uint32_t kNulls = 5500000, kAbsent = 60000000;
  struct Case {
    const char* what;
    uint32_t code;
    uint32_t count;
    bool absent;
    // Values announced beyond those sent: the request breaks off.
    uint32_t missing;
  };
  const Case cases[] = {
      {"an execute's NULL values", dbclient::kSqlExecute, kNulls, false, 0},
      {"an execute's absent values", dbclient::kSqlExecute, kAbsent, true, 0},
      {"a select's NULL values", dbclient::kSqlSelect, kNulls, false, 0},
      {"a select's absent values", dbclient::kSqlSelect, kAbsent, true, 0},
      {"NULL values that break off", dbclient::kSqlExecute, kNulls, false, 1},
      {"absent values that break off", dbclient::kSqlSelect, kAbsent, true, 1},
      {"a row of NULL values", kSqlExecuteRows, kNulls, false, 0},
      {"a row of absent values", kSqlExecuteRows, kAbsent, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Request r = StatementHead(db, c.code, "SELECT ?");
    if (c.code == kSqlExecuteRows) r.U32(1);
    Values(r, c.count + c.missing, c.count, c.absent);
    other.Take();
    pingers.Take();
    Outcome o = Timed(hostile, r);
    const double othersWait = other.Take();
    const double pingWait = pingers.Take();
    if (c.missing) {
      EXPECT_EQ(dbclient::ErrorCode(o.reply), 0x82515u);
    } else {
      EXPECT_TRUE(o.reply.IsOK()) << (o.reply.IsError() ? o.reply.Error().text : "");
    }
    EXPECT_LE(o.seconds, kFrozenSeconds);
    EXPECT_LE(othersWait, 4 * quietSelect + 0.3) << "their quiet baseline was " << quietSelect << " s";
    EXPECT_LE(pingWait, 10 * quietPing + 1.0) << "their quiet baseline was " << quietPing << " s";
  }
  // The session goes on.
  Outcome after = Execute(hostile, db, "SELECT 1");
  EXPECT_TRUE(after.reply.IsOK()) << (after.reply.IsError() ? after.reply.Error().text : "");
}

// Lists of millions of NULL values that more clients than the reactor has threads send at
// once are decoded off its threads (decoded on them, they held the others' pings 1.5 s): the
// others' pings stay near their quiet baseline, and each list is answered.
TEST_F(LockedWork, ValueListsOfManyClientsAtOnceHoldNoPoolThread) {
  const int kSenders = 8;
  std::vector<std::unique_ptr<Client>> senders;
  std::vector<uint32_t> dbs;
  for (int i = 0; i < kSenders; ++i) {
    senders.emplace_back(new Client(OpenPatient(server.port())));
    dbs.push_back(senders.back()->CreateDatabase("values" + std::to_string(i)));
    ASSERT_NE(dbs.back(), 0u);
  }
  OtherClients pingers(server.port(), 32);
  const double quietPing = pingers.Quiet(1.0);

  std::vector<Request> requests;
  for (int i = 0; i < kSenders; ++i) {
    requests.push_back(StatementHead(dbs[size_t(i)], dbclient::kSqlExecute, "SELECT ?"));
    Values(requests.back(), 2500000, 2500000, false);
  }
  pingers.Take();
  std::atomic<int> answered{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kSenders; ++i)
    threads.emplace_back([&, i] {
      if (senders[size_t(i)]->Call(requests[size_t(i)]).IsOK()) ++answered;
    });
  for (std::thread& t : threads) t.join();
  const double pingWait = pingers.Take();
  EXPECT_EQ(answered.load(), kSenders);
  EXPECT_LE(pingWait, 10 * quietPing + 0.6) << "their quiet baseline was " << quietPing << " s";
}

namespace {

using namespace methods;
const uint32_t kFieldRefused = 0x80510;
const uint32_t kSearchTimeLimit = 0x80511;
const uint32_t kTextType = 24;
// The search's answer, OK or the time limit's error, is what counts.
const uint32_t kAnswered = 0;

// The time limit of one search.
const double kSearchSeconds = 5.0;

Request& TextParam(Request& r, const std::u16string& text) {
  return r.BeginValue(19, 0, true, false).Str16(text).EndCompound();
}

std::u16string Times(const std::u16string& unit, size_t count, const std::u16string& tail = u"") {
  std::u16string s;
  s.reserve(unit.size() * count + tail.size());
  for (size_t i = 0; i < count; ++i) s += unit;
  return s + tail;
}

// Case-insensitive sets of all of Unicode: seconds to compile, about the search's limit on a
// fast machine.
const std::u16string kSlowCompilation = u"(?i)" + Times(u"[\\p{Any}--[ab]]", 272);

// The search's reply; while a compilation of the client's that its search gave up on runs
// on, the search is refused, and asked again (up to a ceiling that only a compilation that
// never ends passes).
Reply SearchOnceCompiled(Client& client, const Request& search) {
  const Clock::time_point start = Clock::now();
  for (;;) {
    Reply r = client.Call(search);
    if (!r.IsError() || r.Error().text.find("still compiling") == std::string::npos || SecondsSince(start) > 120) return r;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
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
  OtherClients other(server.port(), 32, dbclient::SelectOneOn("locked"));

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
      {"slow compilation", Field::kFindRegEx, kSlowCompilation, {}, kAnswered},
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
  // The same session searches on, once a compilation it gave up on is done.
  Request ok(field, Field::kFindRegEx);
  TextParam(ok, u"^a+b$");
  EXPECT_TRUE(SearchOnceCompiled(hostile, ok.Bool(false).I16(0)).IsOK());
}

// A client that sends patterns whose compilation outlasts its search, again and again, holds
// up no other client's search behind its compilations: 32 others, each searching with an
// ordinary expression, are always answered, and wait no longer than one of the hostile
// searches (which holds the kernel) and a multiple of their quiet baseline.
TEST_F(LockedWork, SlowPatternsAgainAndAgainHoldUpNoOtherSearch) {
  ASSERT_NE(TextsField(hostile, db), 0u);
  OtherClients others(server.port(), 32, [](lclient::Connection& c) {
    const uint32_t own = dbclient::NewDatabaseOn(c, "locked");
    EXPECT_TRUE(c.Call(Request(own, dbclient::kOpen)).IsOK());
    const uint32_t table = c.Call(Request(own, Database::kGetTableByName).Str16(lclient::Utf16("texts"))).Proxy();
    Request r(c.Call(Request(table, dbclient::kGetFieldByName).Str16(lclient::Utf16("body"))).Proxy(), Field::kFindRegEx);
    TextParam(r, u"^a+b$");
    return r.Bool(false).I16(0);
  });
  const double quiet = others.Quiet(1.0);
  const uint32_t field = hostile.Field(hostile.Named(db, Database::kGetTableByName, "texts").Proxy(), "body", kTextType);
  Request slow(field, Field::kFindRegEx);
  TextParam(slow, kSlowCompilation).Bool(false).I16(0);
  const Clock::time_point start = Clock::now();
  for (int round = 0; SecondsSince(start) < 15 || round < 3; ++round) {
    SCOPED_TRACE(round);
    others.Take();
    Outcome o = Timed(hostile, slow);
    const double othersWait = others.Take();
    // Answered, ended at the limit, or refused while its last compilation runs on.
    if (o.reply.IsError()) {
      EXPECT_TRUE(o.reply.Error().code == kSearchTimeLimit || o.reply.Error().code == kFieldRefused)
          << o.reply.Error().text;
    }
    EXPECT_LE(o.seconds, kFrozenSeconds);
    EXPECT_LE(othersWait, kSearchSeconds + 3 * quiet + 2.0) << "their quiet baseline was " << quiet << " s";
  }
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

// KILL CONNECTION of a connection whose statement never ends (and holds the locks the KILL
// itself needs) ends that statement at once and answers OK once the connection's work has
// ended: its client has its answer or its close before the KILL's answer comes, within the
// ceiling, sent as a statement of either command of a database object. Meanwhile 32 other
// clients' pings wait about as long as they did before. A plain user's KILL is refused as
// before, and only in its turn: it ends nothing meanwhile.
TEST_F(LockedWork, KillConnectionEndsTheStatementAheadOfItsTurnAndAnswersAfterItsEnd) {
  ASSERT_NE(db, 0u);
  OtherClients others(server.port(), 32);
  const double quiet = others.TakeAfter(1.0);
  struct Case {
    const char* what;
    uint32_t code;
  };
  for (const Case& c : {Case{"SqlExecute", dbclient::kSqlExecute}, Case{"SqlQuery", 0xD1DDC296u}}) {
    SCOPED_TRACE(c.what);
    Client victim(OpenPatient(server.port()));
    const uint32_t victimDb = victim.NewDatabase("locked");
    ASSERT_TRUE(victim.Call(victimDb, dbclient::kOpen).IsOK());
    victim.c->Send(Request(victimDb, dbclient::kSqlSelect).Str16(lclient::Utf16(kEndless)).I16(1).I16(2).I16(1).U32(0));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    others.Take();
    const std::string kill = "KILL CONNECTION " + std::to_string(victim.Id());
    Request r(db, c.code);
    r.Str16(lclient::Utf16(kill));
    if (c.code != dbclient::kSqlExecute) r.I16(1).I16(2).I16(1);
    Outcome o = Timed(hostile, r.U32(0));
    const bool victimAnswered = Readable(victim.c->Fd(), 0);
    const double othersWait = others.Take();
    EXPECT_TRUE(o.reply.IsOK()) << (o.reply.IsError() ? o.reply.Error().text : "");
    EXPECT_TRUE(victimAnswered) << "the KILL answered before its connection's statement had ended";
    EXPECT_TRUE(victim.c->WaitForClose());
    EXPECT_LE(o.seconds, kFrozenSeconds);
    EXPECT_LE(othersWait, std::max(1.0, 10 * quiet)) << "their pings took at most " << quiet << " s before";
  }
  // Killing a connection that is no longer there fails, as before.
  Outcome gone = Execute(hostile, db, "KILL CONNECTION 1000000");
  ASSERT_TRUE(gone.reply.IsError());
  EXPECT_EQ(gone.reply.Error().code, 0x99513u);

  // A plain user's KILL waits for its turn and is refused then; the statement it names ran on.
  ASSERT_TRUE(hostile.Execute(db, "CREATE USER plain PASSWORD 'pw'").IsOK());
  ASSERT_TRUE(hostile.Execute(db, "GRANT ALL ON DATABASE locked TO plain").IsOK());
  Client plain(server, "plain", "pw");
  const uint32_t plainDb = plain.NewDatabase("locked");
  ASSERT_TRUE(plain.Call(plainDb, dbclient::kOpen).IsOK());
  Client victim(OpenPatient(server.port()));
  const uint32_t victimDb = victim.NewDatabase("locked");
  ASSERT_TRUE(victim.Call(victimDb, dbclient::kOpen).IsOK());
  victim.c->Send(Request(victimDb, dbclient::kSqlSelect).Str16(lclient::Utf16(kEndless)).I16(1).I16(2).I16(1).U32(0));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  plain.c->Send(Request(plainDb, dbclient::kSqlExecute).Str16(lclient::Utf16("KILL CONNECTION " + std::to_string(victim.Id()))).U32(0));
  EXPECT_FALSE(Readable(victim.c->Fd(), 1500)) << "a plain user's KILL ended the statement";
  EXPECT_FALSE(Readable(plain.c->Fd(), 0));
  Reply cancelled = hostile.Call(Request(hostile.Id(), Admin::kCancelConnection).U32(victim.Id()));
  EXPECT_TRUE(cancelled.IsOK());
  Reply refused = plain.c->Receive();
  ASSERT_TRUE(refused.IsError());
  EXPECT_EQ(refused.Error().code, 0x51505u) << refused.Error().text;
}

namespace {

// An execute of `rows` rows that each count to `steps` and insert the count: a request that
// holds the locks as long as all its rows take together.
Request CountingRows(uint32_t db, size_t rows, int32_t steps) {
  const std::string insert =
      "INSERT INTO log (n) SELECT (SELECT count(*) FROM (WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c "
      "LIMIT ?) SELECT x FROM c))";
  Request r(db, kSqlExecuteRows);
  r.Str16(lclient::Utf16(insert)).U32(uint32_t(rows));
  for (size_t i = 0; i < rows; ++i) dbclient::LongValue(r.U32(1), steps);
  return r;
}

// Rows that each run long enough for the statement's progress call, and rows too short for
// it, where only the look between two rows sees an interrupt; either request runs for
// minutes to its end.
struct RowsCase {
  const char* what;
  size_t rows;
  int32_t steps;
};
const RowsCase kLongRequests[] = {{"rows the progress call reaches", 20000, 100000},
                                  {"rows too short for the progress call", 200000, 300}};

// Waits, up to the ceiling, until the locks are held: a SELECT 1 of prober's on its database
// is not answered within half a second. That last select is left for the caller to receive.
bool LocksHeld(Client& prober, uint32_t proberDb) {
  const Clock::time_point start = Clock::now();
  while (SecondsSince(start) < kFrozenSeconds) {
    prober.c->Send(Request(proberDb, dbclient::kSqlSelect).Str16(lclient::Utf16("SELECT 1")).I16(1).I16(2).I16(1).U32(0));
    if (!Readable(prober.c->Fd(), 500)) return true;
    prober.c->Receive();
  }
  return false;
}

}  // namespace

// KILL CONNECTION of a connection whose execute of many rows would hold the locks for minutes
// ends the request and answers once that connection's work has ended, within the ceiling;
// none of the request's rows stays, and the 32 other clients' SELECT 1, held meanwhile,
// goes on at its quiet pace.
TEST_F(LockedWork, KillConnectionEndsAnExecuteOfManyRows) {
  ASSERT_TRUE(hostile.Execute(db, "CREATE TABLE log (n INTEGER)").IsOK());
  Client prober(OpenPatient(server.port()));
  const uint32_t proberDb = prober.NewDatabase("locked");
  ASSERT_TRUE(prober.Call(proberDb, dbclient::kOpen).IsOK());
  OtherClients others(server.port(), 32, dbclient::SelectOneOn("locked"));
  const double quiet = others.Quiet(1.0);
  for (const RowsCase& c : kLongRequests) {
    SCOPED_TRACE(c.what);
    Client victim(OpenPatient(server.port()));
    const uint32_t victimDb = victim.NewDatabase("locked");
    ASSERT_TRUE(victim.Call(victimDb, dbclient::kOpen).IsOK());
    victim.c->Send(CountingRows(victimDb, c.rows, c.steps));
    ASSERT_TRUE(LocksHeld(prober, proberDb));
    Outcome o = Execute(hostile, db, "KILL CONNECTION " + std::to_string(victim.Id()));
    const bool victimAnswered = Readable(victim.c->Fd(), 0);
    EXPECT_TRUE(o.reply.IsOK()) << (o.reply.IsError() ? o.reply.Error().text : "");
    EXPECT_TRUE(victimAnswered) << "the KILL answered before its connection's request had ended";
    EXPECT_TRUE(victim.c->WaitForClose());
    EXPECT_LE(o.seconds, kFrozenSeconds);
    EXPECT_LE(others.Take(), kFrozenSeconds);
    const double after = others.TakeAfter(1.0);
    EXPECT_LE(after, 4 * quiet + 0.3) << "their quiet baseline was " << quiet << " s";
    EXPECT_TRUE(prober.c->Receive().IsOK());
    EXPECT_EQ(hostile.Texts(db, "SELECT CAST(count(*) AS TEXT) FROM log"), std::vector<std::string>{"0"});
  }
}

namespace {

// SIGTERM, once the request of client's holds the kernel (held says so), ends the host
// within the ceiling with status 0.
void ExpectSigtermEnds(SessionServer& server, Client& client, const Request& request,
                       const std::function<bool()>& held = nullptr) {
  client.c->Send(request);
  if (held) {
    ASSERT_TRUE(held());
  } else {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  const Clock::time_point stopping = Clock::now();
  EXPECT_EQ(server.Stop(), 0);
  EXPECT_LE(SecondsSince(stopping), kFrozenSeconds);
}

}  // namespace

// SIGTERM ends the host within the ceiling while a statement that never ends holds the
// kernel, and the host exits 0.
TEST_F(LockedWork, SigtermEndsTheHostWhileAStatementRuns) {
  ExpectSigtermEnds(server, hostile,
                    Request(db, dbclient::kSqlSelect).Str16(lclient::Utf16(kEndless)).I16(1).I16(2).I16(1).U32(0));
}

// The same while an execute of many rows, each too short for the progress call, holds it.
TEST_F(LockedWork, SigtermEndsTheHostWhileAnExecuteOfManyRowsRuns) {
  ASSERT_TRUE(hostile.Execute(db, "CREATE TABLE log (n INTEGER)").IsOK());
  Client prober(OpenPatient(server.port()));
  const uint32_t proberDb = prober.NewDatabase("locked");
  ASSERT_TRUE(prober.Call(proberDb, dbclient::kOpen).IsOK());
  ExpectSigtermEnds(server, hostile, CountingRows(db, kLongRequests[1].rows, kLongRequests[1].steps),
                    [&] { return LocksHeld(prober, proberDb); });
}

namespace {

// A server of its own with three pool threads and a transfer and login time of 3 seconds; an
// administrator with the database "locked" and a runner, logged in before the endless
// statement holds the kernel (a login needs it); kPingers other clients measure their worst
// ping before and while the test holds the server.
class LockedEnds : public ::testing::Test {
 protected:
  static const int kThreads = 3;
  static const int kPingers = 32;
  static ServerOptions Options(unsigned transferSeconds = 3) {
    ServerOptions options;
    options.verboseLevel = 2;
    options.threads = kThreads;
    options.transferSeconds = transferSeconds;
    return options;
  }
  LockedEnds() : LockedEnds(Options()) {}
  explicit LockedEnds(const ServerOptions& options) : server(options) {}
  void StartEndless() {
    runner.c->Send(Request(runnerDb, dbclient::kSqlSelect).Str16(lclient::Utf16(kEndless)).I16(1).I16(2).I16(1).U32(0));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  // The runner's connection cancelled: the statement ends, the locks go free.
  void EndEndless() {
    EXPECT_TRUE(admin.Call(Request(admin.Id(), Admin::kCancelConnection).U32(runner.Id())).IsOK());
    EXPECT_TRUE(runner.c->WaitForClose());
  }
  SessionServer server;
  Client admin{OpenPatient(server.port())};
  const uint32_t db = admin.CreateDatabase("locked");
  Client runner{OpenPatient(server.port())};
  const uint32_t runnerDb = runner.NewDatabase("locked");
};

}  // namespace

// More cancels at once than the reactor has pool threads, each of a connection that cannot
// end yet (its end needs the locks an endless statement holds): none holds a pool thread
// while it waits, so pings are answered meanwhile as before, and none answers before its
// connection has ended; once the statement has ended each cancel answers and its
// connection closes.
TEST_F(LockedEnds, CancelsThatWaitForTheirConnectionsEndHoldNoPoolThread) {
  ASSERT_TRUE(runner.Call(runnerDb, dbclient::kOpen).IsOK());
  std::vector<std::unique_ptr<Client>> victims;
  std::vector<std::unique_ptr<lclient::Connection>> asking;
  for (int i = 0; i < kThreads + 2; ++i) {
    victims.emplace_back(new Client(OpenPatient(server.port())));
    asking.push_back(OpenPatient(server.port()));
  }
  OtherClients others(server.port(), kPingers);
  const double quiet = others.TakeAfter(1.0);
  StartEndless();
  others.Take();
  for (size_t i = 0; i < victims.size(); ++i)
    asking[i]->Send(Request(asking[i]->ConnectionId(), Admin::kCancelConnection).U32(victims[i]->Id()));
  const double busy = others.TakeAfter(2.0);
  EXPECT_LT(busy, std::max(1.0, 20 * quiet)) << "their pings took at most " << quiet << " s before";
  for (auto& a : asking) EXPECT_FALSE(Readable(a->Fd(), 0)) << "a cancel answered before its connection had ended";

  EndEndless();
  for (size_t i = 0; i < victims.size(); ++i) {
    const Clock::time_point start = Clock::now();
    EXPECT_TRUE(asking[i]->Receive().IsOK());
    EXPECT_LE(SecondsSince(start), kFrozenSeconds);
    EXPECT_TRUE(victims[i]->c->WaitForClose());
  }
}

// Connections whose login time passes, and logged-in ones whose packet stops arriving, time
// out together while an endless statement holds the kernel: their ends wait for the locks
// off the reactor's threads, so pings are answered meanwhile; once the statement has ended
// each of them has had its end (the idle notice for those that never logged in) and a new
// client logs in.
TEST_F(LockedEnds, TimeOutsWhileTheKernelIsHeldLeaveTheOthersServed) {
  ASSERT_TRUE(runner.Call(runnerDb, dbclient::kOpen).IsOK());
  const int kEach = 10;
  std::vector<std::unique_ptr<lclient::Connection>> silent, stalled;
  OtherClients others(server.port(), kPingers);
  const double quiet = others.TakeAfter(1.0);
  for (int i = 0; i < kEach; ++i) stalled.push_back(OpenPatient(server.port()));
  // Opened before the statement holds the server lock, which the accept takes; their login
  // time runs out while it holds it.
  for (int i = 0; i < kEach; ++i) silent.push_back(Open(server.port()));
  StartEndless();
  for (int i = 0; i < kEach; ++i) {
    lclient::Bytes begun = Request(stalled[i]->ConnectionId(), SessionCommands::kPing).EncodePlain();
    begun.resize(begun.size() / 2);
    stalled[i]->SendBytes(begun);
  }
  others.Take();
  // Past the login and transfer times, with the timer's period besides.
  const double busy = others.TakeAfter(6.0);
  EXPECT_LT(busy, std::max(1.0, 20 * quiet)) << "their pings took at most " << quiet << " s before";
  EndEndless();
  for (auto& c : silent) {
    Reply notice = c->Receive();
    EXPECT_TRUE(notice.IsNotice());
    if (notice.IsNotice()) {
      EXPECT_EQ(notice.Error().code, 0x82509u);
    }
    EXPECT_TRUE(c->WaitForClose());
  }
  for (auto& c : stalled) EXPECT_TRUE(c->WaitForClose());
  const Clock::time_point start = Clock::now();
  auto fresh = OpenPatient(server.port());
  EXPECT_TRUE(fresh->Call(Request(fresh->ConnectionId(), SessionCommands::kPing)).IsOK());
  EXPECT_LE(SecondsSince(start), kFrozenSeconds);
}

namespace {

// As LockedEnds, with a login time that outlasts the test's statement (30 seconds).
class LockedAccepts : public LockedEnds {
 protected:
  LockedAccepts() : LockedEnds(Options(30)) {}
};

}  // namespace

// 200 connections arrive at once while an endless statement holds the server and kernel
// locks: the accept takes neither, so the administrators' pings on their connections are
// answered as before and every newcomer is greeted meanwhile; those that send their login
// then wait for the locks off the reactor's threads, the others send nothing. Once the
// statement has ended each of the first gets its OK, and the others log in.
TEST_F(LockedAccepts, ConnectionsArrivingWhileTheKernelIsHeldAreGreetedAndLogInAfterIt) {
  ASSERT_TRUE(runner.Call(runnerDb, dbclient::kOpen).IsOK());
  const int kNewcomers = 200;
  OtherClients others(server.port(), kPingers);
  const double quiet = others.TakeAfter(1.0);
  StartEndless();
  others.Take();
  std::vector<std::unique_ptr<lclient::Connection>> newcomers;
  lclient::Options patient;
  patient.timeoutSeconds = 60;
  int connected = 0;
  for (int i = 0; i < kNewcomers; ++i) {
    try {
      newcomers.push_back(lclient::Connection::Connect(server.port(), patient));
      ++connected;
    } catch (const lclient::ClientError&) {
      // The listening socket's queue was full: nobody took the connections from it.
      break;
    }
  }
  ASSERT_EQ(connected, kNewcomers);
  // Every other one asks for its login at once, behind the statement.
  int greeted = 0;
  for (int i = 0; i < kNewcomers; ++i) {
    if (!Readable(newcomers[i]->Fd(), int(kFrozenSeconds * 1000))) continue;
    newcomers[i]->ReadGreeting();
    ++greeted;
    if (i % 2 == 0) newcomers[i]->Send(LoginRequest(newcomers[i]->ConnectionId(), kPassword));
  }
  EXPECT_EQ(greeted, kNewcomers) << "newcomers were not greeted while the statement held the locks";
  const double busy = others.TakeAfter(2.0);
  EXPECT_LT(busy, std::max(1.0, 20 * quiet)) << "their pings took at most " << quiet << " s before";
  for (int i = 0; i < kNewcomers; i += 2)
    EXPECT_FALSE(Readable(newcomers[i]->Fd(), 0)) << "a login was answered while the statement held the locks";

  EndEndless();
  int loggedIn = 0;
  for (int i = 0; i < kNewcomers; ++i) {
    lclient::Connection& c = *newcomers[i];
    if (c.ConnectionId() == 0) continue;
    const Reply r = i % 2 == 0 ? c.Receive() : c.Call(LoginRequest(c.ConnectionId(), kPassword));
    loggedIn += r.IsOK() ? 1 : 0;
  }
  EXPECT_EQ(loggedIn, kNewcomers);
  for (auto& c : newcomers) EXPECT_TRUE(c->Call(Request(c->ConnectionId(), SessionCommands::kPing)).IsOK());
}

// 200 peers connect and reset their connection at once while an endless statement holds the
// locks, most before their greeting can go out: their ends wait for the locks on the
// lock-wait pool, not on the reactor's threads, so the administrators' pings are answered as
// before and a newcomer is greeted meanwhile; once the statement has ended none of them is
// left among the server's connections.
TEST_F(LockedAccepts, PeersGoneBeforeTheirGreetingLeaveTheOthersServedAndNothingBehind) {
  ASSERT_TRUE(runner.Call(runnerDb, dbclient::kOpen).IsOK());
  const uint32_t kConnectionCount = 0x680991C5;
  OtherClients others(server.port(), kPingers);
  const double quiet = others.TakeAfter(1.0);
  const Reply before = admin.Call(Request(admin.Id(), kConnectionCount));
  ASSERT_TRUE(before.IsOK());
  Reply counted = before;
  const uint32_t served = counted.U32();
  StartEndless();
  others.Take();
  for (int i = 0; i < 200; ++i) {
    const int fd = loopback::ConnectRaw(server.port(), kFrozenSeconds);
    ASSERT_NE(fd, -1) << "the listening socket's queue was not taken from";
    // Closed with a reset rather than a goodbye: the greeting's write fails.
    const linger reset = {1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    close(fd);
  }
  const double busy = others.TakeAfter(2.0);
  EXPECT_LT(busy, std::max(1.0, 20 * quiet)) << "their pings took at most " << quiet << " s before";
  auto newcomer = lclient::Connection::Connect(server.port());
  EXPECT_TRUE(Readable(newcomer->Fd(), int(kFrozenSeconds * 1000))) << "a newcomer was not greeted";

  // The runner goes, the newcomer stays.
  EndEndless();
  uint32_t now = 0;
  const Clock::time_point start = Clock::now();
  while (SecondsSince(start) < kFrozenSeconds) {
    Reply r = admin.Call(Request(admin.Id(), kConnectionCount));
    ASSERT_TRUE(r.IsOK());
    now = r.U32();
    if (now == served) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(now, served);
}
