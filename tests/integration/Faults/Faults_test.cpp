// Requests and faults that must neither crash nor freeze the server nor lose a change it
// answered OK: RecIDs at the edge of 32 bits, statements that never end, a kill of the
// process, dumps that fail half-way, databases thrown out while others hold them, structure
// changes the kernel refuses.
#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "DatabaseClient.h"
#include "LoopbackTools.h"
#include "MethodCodes.h"
#include "SessionServer.h"

namespace {

using lclient::Reply;
using loopback::SecondsSince;
using lclient::Request;
using sessions::ServerOptions;
using sessions::SessionServer;

using namespace methods;

uint32_t ErrorCode(Reply reply) { return reply.IsError() ? reply.Error().code : 0; }

// A statement that never ends by itself.
const char* const kEndless = "WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c) SELECT count(*) FROM c";

// Waits up to 20 seconds until the server's log holds text.
bool LogShows(const SessionServer& server, const std::string& text) {
  for (int i = 0; i < 200; ++i) {
    if (server.Logs().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

// One logged-in administrator's connection and the database objects it names. Its waits
// for a reply last at most timeoutSeconds.
struct Session {
  // Files travel as the login's protocol version says (in the packet below 0x352).
  explicit Session(const SessionServer& server, int timeoutSeconds = 10, uint16_t loginVersion = lclient::kVersion) {
    lclient::Options options;
    options.timeoutSeconds = timeoutSeconds;
    c = lclient::Connection::Connect(server.port(), options);
    c->ReadGreeting();
    EXPECT_TRUE(c->Call(sessions::LoginRequest(c->ConnectionId(), sessions::kPassword, loginVersion)).IsOK());
  }

  uint32_t NewDatabase() {
    Request r(c->ConnectionId(), SessionCommands::kNewSqlDatabase);
    r.BeginCompound().UChar(u'.').UChar(u':').I16(1).U16(0).U16(20).I32(32).U32(1900).U32(2000).EndCompound();
    const Reply reply = c->Call(r);
    EXPECT_TRUE(reply.IsOK());
    return reply.objectId;
  }
  Reply Named(uint32_t object, uint32_t code, const std::string& name) {
    return c->Call(Request(object, code).Str16(lclient::Utf16(name)));
  }
  // A database object for name, created (create) or opened.
  uint32_t Database(const std::string& name, bool create) {
    const uint32_t db = NewDatabase();
    EXPECT_TRUE(Named(db, Database::kPutLocation, name).IsOK());
    Reply r = c->Call(Request(db, create ? Database::kCreate : Database::kOpen));
    EXPECT_TRUE(r.IsOK()) << name << ": " << (r.IsError() ? r.Error().text : "");
    return db;
  }
  Reply Execute(uint32_t db, const std::string& sql) {
    return c->Call(Request(db, SqlDatabase::kSqlExecute).Str16(lclient::Utf16(sql)).U32(0));
  }
  // -1 for an error reply.
  int64_t Affected(uint32_t db, const std::string& sql) {
    Reply r = Execute(db, sql);
    return r.IsOK() ? int64_t(r.U32()) : -1;
  }
  bool Ping() { return c->Call(Request(c->ConnectionId(), SessionCommands::kPing)).IsOK(); }
  // request.
  std::string Dump(uint32_t db) {
    Reply r = c->Call(dbclient::DumpRequest(db));
    EXPECT_TRUE(r.IsOK());
    return dbclient::FileDataOf(r);
  }
  Reply LoadDump(uint32_t db, const std::string& file, const std::string& name, uint8_t kind) {
    return c->Call(dbclient::LoadDumpRequest(db, file, name, kind));
  }

  std::unique_ptr<lclient::Connection> c;
};

// A client once stopped the server with two requests in its own database: RecID 4294967295,
// then the table's SelectAllRecords, whose bit set counted its bytes in 32 bits. RecIDs stay
// in 1..0xFFFFFFFF: a row outside is refused, never read back cut to 32 bits. (A table whose
// statement declares its RecID; one that has none keeps SQLite's rowids, below.)
TEST(Faults, RecIDsAtTheEdgeOfThirtyTwoBitsNeitherCrashNorWrap) {
  SessionServer server;
  // machine, so the replies get a generous bound.
  Session s(server, 60);
  const uint32_t db = s.Database("edge", true);
  ASSERT_TRUE(s.Execute(db, "CREATE TABLE T (RecID INTEGER PRIMARY KEY, x INTEGER)").IsOK());
  struct Case {
    const char* statement;
    bool accepted;
  };
  const Case kCases[] = {
      {"INSERT INTO T (RecID, x) VALUES (4294967295, 1)", true},
      {"INSERT INTO T (x) VALUES (2)", false},  // the next number, 2^32
      {"INSERT INTO T (RecID, x) VALUES (4294967297, 3)", false},  // would read back as 1
      {"INSERT INTO T (RecID, x) VALUES (0, 4)", false},
      {"INSERT INTO T (RecID, x) VALUES (-1, 5)", false},
      {"INSERT INTO T (RecID, x) VALUES (1, 6)", true},
      {"UPDATE T SET RecID = 4294967298 WHERE RecID = 1", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.statement);
    Reply r = s.Execute(db, c.statement);
    EXPECT_EQ(r.IsOK(), c.accepted) << (r.IsError() ? r.Error().text : "");
  }
  EXPECT_EQ(s.Affected(db, "UPDATE T SET x = x WHERE RecID = 4294967295 AND x = 1"), 1);
  EXPECT_EQ(s.Affected(db, "UPDATE T SET x = x WHERE RecID = 1 AND x = 6"), 1);
  EXPECT_EQ(s.Affected(db, "UPDATE T SET x = x WHERE x NOT IN (1, 6)"), 0);

  Reply table = s.Named(db, Database::kGetTableByName, "T");
  ASSERT_TRUE(table.IsOK());
  const uint32_t t = table.Proxy();
  Reply count = s.c->Call(Request(t, Table::kGetRecordCount));
  ASSERT_TRUE(count.IsOK());
  EXPECT_EQ(count.U32(), 2u);
  // error reply, and the session and the server go on.
  Reply all = s.c->Call(Request(t, Table::kSelectAllRecords));
  EXPECT_TRUE(all.IsError());
  EXPECT_TRUE(s.Ping());
  Session other(server);
  EXPECT_TRUE(other.Ping());
  count = s.c->Call(Request(t, Table::kGetRecordCount));
  ASSERT_TRUE(count.IsOK());
  EXPECT_EQ(count.U32(), 2u);

  // records, as the kernel counts them, are those numbered 1 to 4294967295, none cut.
  ASSERT_TRUE(s.Execute(db, "CREATE TABLE R (x INTEGER)").IsOK());
  for (const char* sql : {"INSERT INTO R (rowid, x) VALUES (4294967295, 1)", "INSERT INTO R (x) VALUES (2)",
                          "INSERT INTO R (RecID, x) VALUES (-1, 3)", "INSERT INTO R (RecID, x) VALUES (1, 4)"})
    EXPECT_TRUE(s.Execute(db, sql).IsOK()) << sql;
  EXPECT_EQ(s.Affected(db, "UPDATE R SET x = x WHERE RecID = 4294967296 AND x = 2"), 1);
  const uint32_t r = s.Named(db, Database::kGetTableByName, "R").Proxy();
  count = s.c->Call(Request(r, Table::kGetRecordCount));
  ASSERT_TRUE(count.IsOK());
  EXPECT_EQ(count.U32(), 2u);
  EXPECT_TRUE(s.Ping());
}

// Every change a request made is committed before its OK leaves: a kill -9 right after the
// reply takes nothing of it.
TEST(Faults, AChangeAnsweredOKSurvivesAKillOfTheServer) {
  SessionServer server;
  {
    Session s(server);
    const uint32_t db = s.Database("kept", true);
    ASSERT_TRUE(s.Execute(db, "CREATE TABLE T (x INTEGER)").IsOK());
    Reply inserted = s.Execute(db, "INSERT INTO T (x) VALUES (42)");
    ASSERT_TRUE(inserted.IsOK());
    EXPECT_EQ(inserted.U32(), 1u);
    server.Kill();
  }
  server.Relaunch();
  Session s(server);
  const uint32_t db = s.Database("kept", false);
  EXPECT_EQ(s.Affected(db, "UPDATE T SET x = x WHERE x = 42"), 1);
  ASSERT_TRUE(s.Execute(db, "INSERT INTO T (x) VALUES (43)").IsOK());
  server.Kill();
  server.Relaunch();
  Session again(server);
  const uint32_t reopened = again.Database("kept", false);
  EXPECT_EQ(again.Affected(reopened, "UPDATE T SET x = x WHERE x IN (42, 43)"), 2);
}

// What a failed request left done (the first statement of a text whose second fails) is
// committed before its error reply too: a kill -9 right after the reply takes nothing of it,
// as a later request's commit would not have run.
TEST(Faults, WhatAFailedRequestLeftDoneSurvivesAKillOfTheServer) {
  SessionServer server;
  {
    Session s(server);
    const uint32_t db = s.Database("kept", true);
    ASSERT_TRUE(s.Execute(db, "CREATE TABLE T (x INTEGER UNIQUE)").IsOK());
    EXPECT_EQ(ErrorCode(s.Execute(db, "INSERT INTO T (x) VALUES (1); INSERT INTO T (x) VALUES (1)")), 0x51505u);
    server.Kill();
  }
  server.Relaunch();
  Session s(server);
  const uint32_t db = s.Database("kept", false);
  EXPECT_EQ(s.Affected(db, "UPDATE T SET x = x"), 1);
}

// A dump that fails half-way (here: its second record repeats the first one's RecID) leaves
// the database it was loaded into as it was, and makes no file of a new one, whose name can
// be created afterwards; a sound dump loads into the registered, open database.
TEST(Faults, ALoadDumpIsAllOrNothing) {
  SessionServer server;
  Session s(server, 10, 0x310);
  const uint32_t db = s.Database("loaded", true);
  ASSERT_TRUE(s.Execute(db, "CREATE TABLE T (x INTEGER)").IsOK());
  ASSERT_TRUE(s.Execute(db, "INSERT INTO T (x) VALUES (1), (2)").IsOK());
  const std::string sound = s.Dump(db);
  const size_t record = sound.find("RECORD\t");
  ASSERT_NE(record, std::string::npos);
  const std::string line = sound.substr(record, sound.find('\n', record) + 1 - record);
  std::string broken = sound;
  broken.insert(record, line);
  ASSERT_TRUE(s.Execute(db, "INSERT INTO T (x) VALUES (3)").IsOK());

  Reply failed = s.LoadDump(db, broken, "loaded", 1);
  EXPECT_TRUE(failed.IsError());
  EXPECT_EQ(s.Affected(db, "UPDATE T SET x = x"), 3);

  const uint32_t fresh = s.NewDatabase();
  EXPECT_TRUE(s.LoadDump(fresh, broken, "fresh", 2).IsError());
  for (const auto& entry : std::filesystem::directory_iterator(server.folder() + "/databases"))
    EXPECT_EQ(entry.path().filename().string().rfind("fresh", 0), std::string::npos) << entry.path();
  EXPECT_TRUE(s.c->Call(Request(fresh, Object::kRelease)).IsOK());
  s.Database("fresh", true);

  Reply loaded = s.LoadDump(db, sound, "loaded", 1);
  ASSERT_TRUE(loaded.IsOK()) << loaded.Error().text;
  ASSERT_TRUE(s.c->Call(Request(db, Database::kClose)).IsOK());
  ASSERT_TRUE(s.c->Call(Request(db, Database::kOpen)).IsOK());
  EXPECT_EQ(s.Affected(db, "UPDATE T SET x = x"), 2);
  EXPECT_EQ(s.Affected(db, "UPDATE T SET x = x WHERE x = 3"), 0);
}

// How many files of the database name lie in the databases folder.
int FilesOf(const SessionServer& server, const std::string& name) {
  int n = 0;
  for (const auto& entry : std::filesystem::directory_iterator(server.folder() + "/databases"))
    if (entry.path().filename().string().rfind(name + ".", 0) == 0) ++n;
  return n;
}

// A database another session holds open is not thrown out (that would answer OK and leave
// the files): a clear error, and nothing changes. Once nobody else holds it, the files go
// and the name can be created again.
TEST(Faults, ThrowOutWaitsForTheOtherSessionsToLetGo) {
  SessionServer server;
  Session admin(server), other(server);
  const uint32_t mine = admin.Database("shared", true);
  ASSERT_TRUE(admin.Execute(mine, "CREATE TABLE T (x INTEGER)").IsOK());
  ASSERT_TRUE(admin.Execute(mine, "INSERT INTO T (x) VALUES (1)").IsOK());
  const uint32_t theirs = other.Database("shared", false);

  Reply refused = admin.c->Call(Request(mine, Database::kThrowOut));
  ASSERT_TRUE(refused.IsError());
  Reply::ErrorInfo e = refused.Error();
  EXPECT_EQ(e.code, 0x8251Au);
  EXPECT_NE(e.text.find("shared"), std::string::npos) << e.text;
  EXPECT_GT(FilesOf(server, "shared"), 0);
  EXPECT_EQ(other.Affected(theirs, "UPDATE T SET x = x"), 1);
  EXPECT_EQ(admin.Affected(mine, "UPDATE T SET x = x"), 1);
  // Still registered: a new object opens it.
  Session third(server);
  const uint32_t again = third.Database("shared", false);
  EXPECT_TRUE(third.c->Call(Request(again, Object::kRelease)).IsOK());

  ASSERT_TRUE(other.c->Call(Request(theirs, Database::kClose)).IsOK());
  Reply thrown = admin.c->Call(Request(mine, Database::kThrowOut));
  ASSERT_TRUE(thrown.IsOK()) << thrown.Error().text;
  EXPECT_EQ(FilesOf(server, "shared"), 0);
  EXPECT_TRUE(admin.c->Call(Request(mine, Object::kRelease)).IsOK());
  const uint32_t made = admin.Database("shared", true);
  EXPECT_EQ(ErrorCode(admin.Execute(made, "SELECT x FROM T")), 0x51505u);  // a new, empty database
}

namespace {

// A request of endless's on db past the execution time-out (1 minute, a server of its own),
// whose log line shows logged once it runs, ends with the SQL error of the time limit once
// its time is up: not sooner, and within a ceiling that tells an end at the limit from a
// request that runs on. A ping sent meanwhile is answered, and the session goes on.
void ExpectEndAtTheExecutionTimeOut(const std::function<Request(uint32_t db)>& request, const std::string& logged) {
  ServerOptions options;
  options.executionMinutes = 1;
  SessionServer server(options);
  Session endless(server, 180), waiting(server, 180);
  const uint32_t db = endless.Database("slow", true);
  ASSERT_TRUE(endless.Execute(db, "CREATE TABLE log (n INTEGER)").IsOK());
  const auto start = std::chrono::steady_clock::now();
  endless.c->Send(request(db));
  ASSERT_TRUE(LogShows(server, logged));
  waiting.c->Send(Request(waiting.c->ConnectionId(), SessionCommands::kPing));

  Reply ended = endless.c->Receive();
  const double ran = SecondsSince(start);
  ASSERT_TRUE(ended.IsError());
  Reply::ErrorInfo e = ended.Error();
  EXPECT_EQ(e.code, 0x51505u);
  EXPECT_NE(e.text.find("time limit"), std::string::npos) << e.text;
  EXPECT_GT(ran, 30.0);  // it ran until its time was up
  EXPECT_LT(ran, 90.0);
  EXPECT_TRUE(waiting.c->Receive().IsOK());
  EXPECT_TRUE(endless.Ping());
  EXPECT_TRUE(endless.Execute(db, "CREATE TABLE T (x INTEGER)").IsOK());
}

}  // namespace

TEST(Faults, AStatementPastTheExecutionTimeOutEndsAndTheOthersAreServedAfter) {
  ExpectEndAtTheExecutionTimeOut(
      [](uint32_t db) { return Request(db, SqlDatabase::kSqlExecute).Str16(lclient::Utf16(kEndless)).U32(0); },
      "SqlExecute 'WITH RECURSIVE");
}

// The time-out is the whole request's for an execute with rows of values: 10,000 rows that
// each run about a tenth of a second or less, minutes together, end at the one limit.
TEST(Faults, AnExecuteOfRowsPastTheExecutionTimeOutEndsAtItsLimit) {
  ExpectEndAtTheExecutionTimeOut(
      [](uint32_t db) {
        Request r(db, SqlDatabase::kSqlExecuteByStatement);
        r.Str16(lclient::Utf16("INSERT INTO log (n) SELECT (SELECT count(*) FROM (WITH RECURSIVE c(x) AS (SELECT 1 UNION "
                               "ALL SELECT x + 1 FROM c LIMIT ?) SELECT x FROM c))"))
            .U32(10000);
        for (int i = 0; i < 10000; ++i) dbclient::LongValue(r.U32(1), 100000);
        return r;
      },
      "SqlExecute 'INSERT INTO log");
}

// A stop does not wait for a statement that never ends: SIGTERM ends the host within
// seconds, with status 0.
TEST(Faults, SigtermEndsTheHostPromptlyWhileAStatementNeverEnds) {
  SessionServer server;
  Session s(server);
  const uint32_t db = s.Database("forever", true);
  s.c->Send(Request(db, SqlDatabase::kSqlExecute).Str16(lclient::Utf16(kEndless)).U32(0));
  ASSERT_TRUE(LogShows(server, "SqlExecute 'WITH RECURSIVE"));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(server.Stop(), 0);
  EXPECT_LT(SecondsSince(start), 5.0);
}

// A ping takes neither the server nor the kernel lock: while another session's statement
// holds them (a third session's statement waits meanwhile), it is answered. The statement
// never ends, so a ping that waited for the locks would never be answered: the ceiling
// only tells that from a slow machine. (With a current database and the debug lines on,
// the OK's line reads the database's name from the kernel.)
TEST(Faults, APingIsAnsweredWhileAnotherSessionsStatementHoldsTheLocks) {
  SessionServer server;
  Session busy(server), waiting(server), pinging(server, 40);
  const uint32_t forever = busy.Database("forever", true);
  const uint32_t beside = waiting.Database("beside", true);
  busy.c->Send(Request(forever, SqlDatabase::kSqlExecute).Str16(lclient::Utf16(kEndless)).U32(0));
  ASSERT_TRUE(LogShows(server, "SqlExecute 'WITH RECURSIVE"));
  waiting.c->Send(Request(beside, SqlDatabase::kSqlExecute).Str16(lclient::Utf16("CREATE TABLE T (x INTEGER)")).U32(0));

  for (int i = 0; i < 3; ++i) {
    const auto start = std::chrono::steady_clock::now();
    const Reply pinged = pinging.c->Call(Request(pinging.c->ConnectionId(), SessionCommands::kPing));
    EXPECT_LT(SecondsSince(start), 30.0);
    EXPECT_TRUE(pinged.IsOK());
    EXPECT_EQ(pinged.objectId, 0u);
  }
  // The statements did hold the locks: the other one is still waiting for them.
  pollfd reply = {waiting.c->Fd(), POLLIN, 0};
  EXPECT_EQ(::poll(&reply, 1, 300), 0);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(server.Stop(), 0);
  EXPECT_LT(SecondsSince(start), 5.0);
}

// A selection whose rows never end, in the default configuration (no time limit), once took
// the server's memory until the process was killed: the kernel keeps a statement's rows, and
// now ends the statement when they pass 1 GiB. The session that asked goes on, and so do
// the others.
TEST(Faults, ASelectionOfEndlessRowsIsRefusedAndTheSessionGoesOn) {
  SessionServer server;
  Session s(server, 120), other(server);
  const uint32_t db = s.Database("endless", true);
  ASSERT_TRUE(s.Execute(db, "CREATE TABLE T (x INTEGER)").IsOK());
  ASSERT_TRUE(s.Execute(db, "INSERT INTO T VALUES (1), (2)").IsOK());
  const std::string endless =
      "WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c) SELECT zeroblob(4000000), n FROM c";
  Reply refused = s.c->Call(Request(db, SqlDatabase::kSqlSelect).Str16(lclient::Utf16(endless)).I16(1).I16(2).I16(1).U32(0));
  ASSERT_TRUE(refused.IsError());
  const Reply::ErrorInfo e = refused.Error();
  EXPECT_EQ(e.code, 0x51505u);
  EXPECT_NE(e.text.find("rows take more than 1073741824 bytes"), std::string::npos) << e.text;
  EXPECT_TRUE(other.Ping());
  EXPECT_TRUE(s.Ping());
  EXPECT_EQ(s.Affected(db, "UPDATE T SET x = x + 1"), 2);
  EXPECT_TRUE(s.c->Call(Request(db, SqlDatabase::kSqlSelect).Str16(lclient::Utf16("SELECT x FROM T")).I16(1).I16(2).I16(1).U32(0)).IsOK());
}

}  // namespace

// One call of a function once held the kernel for minutes whatever the limits (a LIKE of a
// 2.5 MB text against a 30,000-character pattern ran 91.7 s, and SIGTERM waited for it): the
// kernel's LIKE looks at the limits while it runs. With no time limit (the default) it runs
// on, and after 10 s it is logged as holding the others up, its literals masked; SIGTERM
// ends it and the host within seconds.
TEST(Faults, ALongLikeIsWarnedOfAndEndedByAStop) {
  SessionServer server;
  Session s(server, 120);
  const uint32_t db = s.Database("matching", true);
  const std::string like =
      "SELECT printf('%.*c', 2500000, 'a') LIKE '%' || printf('%.*c', 30000, 'a') || 'no-such-end'";
  s.c->Send(Request(db, SqlDatabase::kSqlExecute).Str16(lclient::Utf16(like)).U32(0));
  const std::string warning = "(UID " + std::to_string(s.c->ConnectionId()) +
                              ") A statement has kept the other clients waiting for 10 seconds";
  ASSERT_TRUE(LogShows(server, warning));
  const std::string logs = server.Logs();
  const std::string line = logs.substr(logs.find(warning), logs.find('\n', logs.find(warning)) - logs.find(warning));
  EXPECT_NE(line.find("SELECT printf("), std::string::npos) << line;
  EXPECT_EQ(line.find("no-such-end"), std::string::npos) << line;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(server.Stop(), 0);
  EXPECT_LT(SecondsSince(start), 5.0);
}

// A database object's release hands its file's checkpoint to the kernel's checkpointer
// instead of syncing under the kernel lock; a kill of the process right after it (the log
// long enough that checkpoints run meanwhile) loses none of the changes answered OK.
TEST(Faults, AReleaseWithItsCheckpointPendingLosesNothingAtAKill) {
  SessionServer server;
  {
    Session s(server);
    const uint32_t db = s.Database("logged", true);
    ASSERT_TRUE(s.Execute(db, "CREATE TABLE T (x INTEGER, pad TEXT)").IsOK());
    ASSERT_TRUE(s.Execute(db,
                          "INSERT INTO T (x, pad) WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c "
                          "LIMIT 20000) SELECT n, printf('%.*c', 300, 'p') FROM c")
                    .IsOK());
    for (int i = 0; i < 20; ++i)
      ASSERT_TRUE(s.Execute(db, "INSERT INTO T (x) VALUES (" + std::to_string(100000 + i) + ")").IsOK());
    ASSERT_TRUE(s.c->Call(Request(db, Object::kRelease)).IsOK());
    server.Kill();
  }
  server.Relaunch();
  Session s(server);
  const uint32_t db = s.Database("logged", false);
  EXPECT_EQ(s.Affected(db, "UPDATE T SET x = x"), 20020);
}

// Under FlushEachDataChanges a log past a thousand pages is folded in and emptied, and the
// commits after it write into the emptied log, whose first header waits for the next flush:
// a kill of the process after changes before and after the emptying loses none of them.
TEST(Faults, ChangesAroundALogsEmptyingSurviveAKill) {
  ServerOptions options;
  options.flushEachDataChanges = true;
  SessionServer server(options);
  const int kChanges = 12;  // about 150 pages each
  {
    Session s(server);
    const uint32_t db = s.Database("emptied", true);
    ASSERT_TRUE(s.Execute(db, "CREATE TABLE T (x INTEGER, pad TEXT)").IsOK());
    for (int i = 0; i < kChanges; ++i)
      ASSERT_TRUE(s.Execute(db, "INSERT INTO T (x, pad) VALUES (" + std::to_string(i) + ", hex(randomblob(300000)))").IsOK());
    server.Kill();
  }
  server.Relaunch();
  Session s(server);
  const uint32_t db = s.Database("emptied", false);
  EXPECT_EQ(s.Affected(db, "UPDATE T SET x = x WHERE length(pad) = 600000"), kChanges);
}

// A flush commits under the locks and syncs with them let go: the other sessions are served
// while it syncs a log of megabytes, and what it answered OK survives a kill of the process.
// Every flush of a session: a database's Flush, a table's, and the one after each change
// (FlushEachDataChanges).
TEST(Faults, AFlushServesTheOthersWhileItSyncsAndLosesNothingAtAKill) {
  const std::string fill =
      "INSERT INTO T (x, pad) WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c LIMIT 20000) "
      "SELECT n, printf('%.*c', 300, 'p') FROM c";
  enum class Flush { kDatabase, kTable, kEachChange };
  for (const Flush flush : {Flush::kDatabase, Flush::kTable, Flush::kEachChange}) {
    SCOPED_TRACE(flush == Flush::kDatabase ? "Flush" : flush == Flush::kTable ? "a table's Flush" : "FlushEachDataChanges");
    ServerOptions options;
    options.flushEachDataChanges = flush == Flush::kEachChange;
    SessionServer server(options);
    {
      Session s(server), other(server);
      const uint32_t db = s.Database("flushed", true);
      ASSERT_TRUE(s.Execute(db, "CREATE TABLE T (x INTEGER, pad TEXT)").IsOK());
      if (flush == Flush::kEachChange) {
        s.c->Send(Request(db, SqlDatabase::kSqlExecute).Str16(lclient::Utf16(fill)).U32(0));
      } else {
        ASSERT_TRUE(s.Execute(db, fill).IsOK());
        const uint32_t target = flush == Flush::kDatabase ? db : s.Named(db, Database::kGetTableByName, "T").Proxy();
        ASSERT_NE(target, 0u);
        s.c->Send(Request(target, flush == Flush::kDatabase ? Database::kFlush : Table::kFlush));
      }
      for (int i = 0; i < 5; ++i) {
        const auto start = std::chrono::steady_clock::now();
        EXPECT_TRUE(other.Ping());
        EXPECT_LT(SecondsSince(start), 2.0);
      }
      Reply flushed = s.c->Receive();
      ASSERT_TRUE(flushed.IsOK()) << (flushed.IsError() ? flushed.Error().text : "");
      server.Kill();
    }
    server.Relaunch();
    Session s(server);
    const uint32_t db = s.Database("flushed", false);
    EXPECT_EQ(s.Affected(db, "UPDATE T SET x = x"), 20000);
  }
}
