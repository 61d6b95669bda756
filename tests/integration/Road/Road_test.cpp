// A client's road through a database object: code 6, naming, creating, SQL, the reply forms
// of every protocol version, errors that leave the session open, privileges, dump and load.
#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <string>
#include <thread>

#include "CursorReply.h"
#include "LoopbackTools.h"
#include "MethodCodes.h"
#include "SessionServer.h"
#include "TemporaryFiles.h"

namespace {

using lclient::Reply;
using lclient::Request;
using sessions::OpenLoggedIn;
using sessions::ServerOptions;
using sessions::SessionServer;
using loopback::SecondsSince;

using namespace methods;

class Client {
 public:
  explicit Client(const SessionServer& server) : c(OpenLoggedIn(server.port())) {}
  // Logged in with an older protocol version (the file forms follow the login's version).
  Client(const SessionServer& server, uint16_t loginVersion) : c(sessions::Open(server.port())) {
    Reply r = c->Call(sessions::LoginRequest(c->ConnectionId(), sessions::kPassword, loginVersion));
    EXPECT_TRUE(r.IsOK());
  }
  uint32_t Id() const { return c->ConnectionId(); }

  // Code 6 with a client format (from 0x352); the new object's proxy id.
  uint32_t NewDatabase(uint16_t version = lclient::kVersion) {
    Request r(Id(), SessionCommands::kNewSqlDatabase, version);
    if (version >= 0x352)
      r.BeginCompound().UChar(u'.').UChar(u':').I16(1).U16(0).U16(20).I32(32).U32(1900).U32(2000).EndCompound();
    Reply reply = c->Call(r);
    EXPECT_TRUE(reply.IsOK());
    EXPECT_NE(reply.objectId, 0u);
    return reply.objectId;
  }
  Reply Call(uint32_t object, uint32_t code, uint16_t version = lclient::kVersion) {
    return c->Call(Request(object, code, version));
  }
  Reply Named(uint32_t object, uint32_t code, const std::string& text, uint16_t version = lclient::kVersion) {
    return c->Call(Request(object, code, version).Str16(lclient::Utf16(text)));
  }
  Reply Execute(uint32_t db, const std::string& sql, uint16_t version = lclient::kVersion) {
    return c->Call(Request(db, SqlDatabase::kSqlExecute, version).Str16(lclient::Utf16(sql)).U32(0));
  }
  Reply Select(uint32_t db, uint32_t code, const std::string& sql, int16_t location,
               uint16_t version = lclient::kVersion) {
    return c->Call(
        Request(db, code, version).Str16(lclient::Utf16(sql)).I16(location).I16(2).I16(1).U32(0));
  }
  // A new database object named name, created (open afterwards).
  uint32_t CreateDatabase(const std::string& name) {
    const uint32_t db = NewDatabase();
    EXPECT_TRUE(Named(db, Database::kPutLocation, name).IsOK());
    Reply created = Call(db, Database::kCreate);
    EXPECT_TRUE(created.IsOK()) << (created.IsError() ? created.Error().text : "");
    return db;
  }

  std::unique_ptr<lclient::Connection> c;
};

uint32_t ErrorCode(Reply reply) { return reply.IsError() ? reply.Error().code : 0; }

using cursorreply::ReadIntegerColumn;

TEST(Road, FromCodeSixToTheRecordsOfANewTable) {
  SessionServer server;
  Client client(server);
  const uint32_t db = client.NewDatabase();
  // The ping's OK reply carries the current database: the new object.
  EXPECT_EQ(client.Call(client.Id(), SessionCommands::kPing).objectId, db);

  Reply location = client.Call(db, Database::kGetLocation);
  ASSERT_TRUE(location.IsOK());
  EXPECT_EQ(location.Str(), "");
  ASSERT_TRUE(client.Named(db, Database::kPutLocation, "Road").IsOK());
  location = client.Call(db, Database::kGetLocation);
  EXPECT_EQ(location.Str(), "Road");

  ASSERT_TRUE(client.Call(db, Database::kCreate).IsOK());
  Reply made = client.Execute(db, "CREATE TABLE T1 (a INTEGER)");
  ASSERT_TRUE(made.IsOK()) << made.Error().text;
  Reply inserted = client.Execute(db, "INSERT INTO T1 (a) VALUES (3), (1), (2)");
  ASSERT_TRUE(inserted.IsOK());
  EXPECT_EQ(inserted.U32(), 3u);

  Reply rows = client.Select(db, SqlDatabase::kSqlSelect, "SELECT a FROM T1 ORDER BY a", 1);
  ASSERT_TRUE(rows.IsOK());
  EXPECT_EQ(ReadIntegerColumn(rows, lclient::kVersion), (std::vector<int64_t>{1, 2, 3}));
  EXPECT_EQ(rows.Left(), 0u);

  // The road's end: the table's remote object, then its record count.
  Reply table = client.Named(db, Database::kGetTableByName, "T1");
  ASSERT_TRUE(table.IsOK()) << table.Error().text;
  const uint32_t t1 = table.Proxy();
  ASSERT_NE(t1, 0u);
  EXPECT_EQ(client.Named(db, Database::kGetTableByName, "T1").Proxy(), t1);  // the same object again
  Reply count = client.Call(t1, Table::kGetRecordCount);
  ASSERT_TRUE(count.IsOK());
  EXPECT_EQ(count.U32(), 3u);
  EXPECT_EQ(ErrorCode(client.Call(t1, 0x12345678)), 0xA000u);

  // The same database object named again and opened: its records are there.
  ASSERT_TRUE(client.Call(db, Database::kClose).IsOK());
  EXPECT_EQ(ErrorCode(client.Select(db, SqlDatabase::kSqlSelect, "SELECT a FROM T1", 1)), 0x82517u);
  ASSERT_TRUE(client.Call(db, Database::kOpen).IsOK());
  EXPECT_EQ(client.Call(db, Database::kGetLocation).Str(), "road");
  rows = client.Select(db, SqlDatabase::kSqlSelect, "SELECT a FROM T1 ORDER BY a", 1);
  ASSERT_TRUE(rows.IsOK());
  EXPECT_EQ(ReadIntegerColumn(rows, lclient::kVersion).size(), 3u);
  // The table object kept its id across the close and reaches the re-opened table.
  count = client.Call(t1, Table::kGetRecordCount);
  ASSERT_TRUE(count.IsOK()) << count.Error().text;
  EXPECT_EQ(count.U32(), 3u);

  // A cursor left on the server: a proxy id, released with 0xC; the id then ends the session.
  Reply kept = client.Select(db, SqlDatabase::kSqlSelect, "SELECT a FROM T1", 2);
  ASSERT_TRUE(kept.IsOK());
  ASSERT_TRUE(kept.Bool());
  const uint32_t cursor = kept.Proxy();
  EXPECT_NE(cursor, 0u);
  EXPECT_EQ(ErrorCode(client.Call(cursor, 0x12345678)), 0xA000u);
  Reply released = client.Call(cursor, Object::kRelease);
  EXPECT_TRUE(released.IsOK());
  EXPECT_EQ(released.paramCount, 0);
  EXPECT_TRUE(client.Call(db, Object::kRelease).IsOK());
  client.c->Send(Request(db, Database::kGetLocation));
  EXPECT_TRUE(client.c->Receive().IsNotice());
  EXPECT_TRUE(client.c->WaitForClose());
}

TEST(Road, ClosedDatabaseObjectsAnswerOnlyTheAllowedCodes) {
  SessionServer server;
  Client client(server);
  const uint32_t db = client.CreateDatabase("closed");
  ASSERT_TRUE(client.Call(db, Database::kClose).IsOK());
  EXPECT_TRUE(client.Call(db, Database::kGetMode).IsOK());
  // The structure of a closed database: the kernel's answer, none.
  Reply tables = client.Call(db, Database::kGetTableCount);
  ASSERT_TRUE(tables.IsOK());
  EXPECT_EQ(tables.U32(), 0u);
  Reply refused = client.Call(db, Database::kGetIndexCount);  // a generated code outside the allowed ones
  ASSERT_TRUE(refused.IsError());
  Reply::ErrorInfo e = refused.Error();
  EXPECT_EQ(e.code, 0x82517u);
  EXPECT_NE(e.text.find("closed"), std::string::npos) << e.text;
  EXPECT_EQ(ErrorCode(client.Call(db, Database::kClose)), 0x82517u);
  EXPECT_EQ(ErrorCode(client.Execute(db, "SELECT 1")), 0x82517u);
}

TEST(Road, ATableDroppedByAnotherClientFailsTheReopen) {
  SessionServer server;
  Client first(server);
  const uint32_t db = first.CreateDatabase("shared");
  ASSERT_TRUE(first.Execute(db, "CREATE TABLE Gone (a INTEGER)").IsOK());
  ASSERT_TRUE(first.Execute(db, "CREATE TABLE Kept (a INTEGER)").IsOK());
  const uint32_t gone = first.Named(db, Database::kGetTableByName, "Gone").Proxy();
  ASSERT_NE(gone, 0u);
  ASSERT_TRUE(first.Call(db, Database::kClose).IsOK());

  Client second(server);
  const uint32_t other = second.NewDatabase();
  ASSERT_TRUE(second.Named(other, Database::kPutLocation, "shared").IsOK());
  ASSERT_TRUE(second.Call(other, Database::kOpen).IsOK());
  const uint32_t theirs = second.Named(other, Database::kGetTableByName, "Gone").Proxy();
  // A proxy id that is not a table of this database is refused before the kernel.
  EXPECT_EQ(ErrorCode(second.c->Call(Request(other, Database::kDropTable).Proxy(other))), 0x82513u);
  EXPECT_EQ(ErrorCode(second.c->Call(Request(other, Database::kDropTable).Proxy(0x7777))), 0x82513u);
  ASSERT_TRUE(second.c->Call(Request(other, Database::kDropTable).Proxy(theirs)).IsOK());
  ASSERT_TRUE(second.Call(other, Database::kClose).IsOK());

  Reply reopened = first.Call(db, Database::kOpen);
  ASSERT_TRUE(reopened.IsError());
  Reply::ErrorInfo e = reopened.Error();
  EXPECT_EQ(e.code, 0x70503u);
  EXPECT_NE(e.text.find("Gone"), std::string::npos) << e.text;
  EXPECT_TRUE(first.Call(first.Id(), SessionCommands::kPing).IsOK());
}

TEST(Road, ACursorLeftAtCloseIsDeletedWithItsWarning) {
  SessionServer server;
  Client client(server);
  const uint32_t db = client.CreateDatabase("leftover");
  ASSERT_TRUE(client.Execute(db, "CREATE TABLE T (a INTEGER)").IsOK());
  Reply kept = client.Select(db, SqlDatabase::kSqlSelect, "SELECT a FROM T", 2);
  ASSERT_TRUE(kept.IsOK());
  ASSERT_TRUE(kept.Bool());
  const uint32_t cursor = kept.Proxy();
  ASSERT_TRUE(client.Call(db, Database::kClose).IsOK());
  EXPECT_NE(server.Logs().find("WARNING: database 'leftover': cursor (0x"), std::string::npos);
  // The cursor's id is gone: naming it ends the session.
  client.c->Send(Request(cursor, Object::kRelease));
  Reply notice = client.c->Receive();
  ASSERT_TRUE(notice.IsNotice());
  EXPECT_EQ(notice.Error().code, 0x82513u);
}

TEST(Road, ThrowOutDropsTheFilesButNeverTheSystemDatabase) {
  SessionServer server;
  Client client(server);
  const uint32_t db = client.CreateDatabase("doomed");
  ASSERT_TRUE(client.Call(db, Database::kClose).IsOK());
  Reply thrown = client.Call(db, Database::kThrowOut);
  ASSERT_TRUE(thrown.IsOK()) << thrown.Error().text;
  EXPECT_TRUE(client.Call(db, Object::kRelease).IsOK());
  // The name is free again.
  const uint32_t again = client.CreateDatabase("doomed");
  EXPECT_NE(again, 0u);

  const uint32_t master = client.NewDatabase();
  ASSERT_TRUE(client.Named(master, Database::kPutLocation, "master").IsOK());
  ASSERT_TRUE(client.Call(master, Database::kOpen).IsOK());
  EXPECT_TRUE(client.Call(master, Database::kThrowOut).IsError());
  EXPECT_TRUE(client.Execute(master, "SELECT 1").IsOK());
}

// The kind word of a field object's registration line, by the kernel's field type.
std::string FieldKind(uint32_t type) {
  switch (type) {
    case 12: case 13: return "Approximate";
    case 19: case 20: return "LString";
    case 23: return "BLOB";
    case 24: return "LText";
    case 25: return "LPicture";
    case 30: return "ObjectPtr";
    default: return "Field";
  }
}

TEST(Road, FieldObjectsFollowTheFieldType) {
  SessionServer server;
  Client client(server);
  const uint32_t db = client.CreateDatabase("kinds");
  ASSERT_TRUE(client.Execute(db, "CREATE TABLE K (i INTEGER, d DOUBLE, t TEXT, v VARCHAR(20), b BLOB)").IsOK());
  const uint32_t table = client.Named(db, Database::kGetTableByName, "K").Proxy();
  ASSERT_NE(table, 0u);
  for (const char* name : {"i", "d", "t", "v", "b"}) {
    SCOPED_TRACE(name);
    Reply field = client.Named(table, Table::kGetFieldByName, name);
    ASSERT_TRUE(field.IsOK()) << field.Error().text;
    const uint32_t id = field.Proxy();
    const uint32_t type = field.U32();
    ASSERT_NE(id, 0u);
    EXPECT_EQ(client.Named(table, Table::kGetFieldByName, name).Proxy(), id);
    const std::string line = FieldKind(type) + " '" + name + "' remoteID " + std::to_string(id) + " registered.";
    EXPECT_NE(server.Logs().find(line), std::string::npos) << line;
  }
}

// What a query result of one affected record carries after its value, by protocol version.
struct TailCase {
  uint16_t version;
  bool formatFlag, options, lastRecID;
};

TEST(Road, QueryResultTailsFollowTheRequestVersion) {
  const TailCase cases[] = {
      {0x300, false, false, false}, {0x310, false, false, false}, {0x352, true, false, false},
      {0x360, true, false, false},  {0x361, true, true, false},   {0x362, true, true, true},
  };
  SessionServer server;
  Client client(server);
  const uint32_t db = client.CreateDatabase("tails");
  ASSERT_TRUE(client.Execute(db, "CREATE TABLE T (a INTEGER)").IsOK());
  for (const TailCase& c : cases) {
    SCOPED_TRACE(c.version);
    Reply r = client.Select(db, SqlDatabase::kSqlQuery, "INSERT INTO T (a) VALUES (7)", 1, c.version);
    ASSERT_TRUE(r.IsOK()) << r.Error().text;
    EXPECT_EQ(r.version, c.version);
    EXPECT_EQ(r.I32(), 3);  // an affected-record count
    r.U16();
    EXPECT_EQ(r.U32(), 1u);
    if (c.formatFlag) {
      EXPECT_FALSE(r.Bool());
    }
    if (c.options) {
      EXPECT_EQ(r.U16(), 0);
    }
    if (c.lastRecID) {
      EXPECT_NE(r.U32(), 0u);
    }
    EXPECT_EQ(r.Left(), 0u);

    Reply rows = client.Select(db, SqlDatabase::kSqlSelect, "SELECT a FROM T WHERE a = 0", 1, c.version);
    ASSERT_TRUE(rows.IsOK());
    EXPECT_TRUE(ReadIntegerColumn(rows, c.version).empty());
    EXPECT_EQ(rows.Left(), 0u);
  }
}

TEST(Road, AnSqlErrorIsAnErrorReplyAndTheSessionGoesOn) {
  SessionServer server;
  Client client(server);
  const uint32_t db = client.CreateDatabase("errors");
  Reply wrong = client.Execute(db, "SELEC nothing FROM nowhere");
  ASSERT_TRUE(wrong.IsError());
  EXPECT_NE(wrong.Error().code, 0u);
  EXPECT_TRUE(client.Call(client.Id(), SessionCommands::kPing).IsOK());
  EXPECT_TRUE(client.Execute(db, "CREATE TABLE T (a INTEGER)").IsOK());
  // A name that is taken, and names that are no plain file names.
  const uint32_t second = client.NewDatabase();
  ASSERT_TRUE(client.Named(second, Database::kPutLocation, "errors").IsOK());
  EXPECT_EQ(ErrorCode(client.Call(second, Database::kCreate)), 0x82510u);
  for (const char* name : {"../escape", "..", "a/b"}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(client.Named(second, Database::kPutLocation, name).IsOK());
    EXPECT_NE(ErrorCode(client.Call(second, Database::kCreate)), 0u);
  }
  // The administrator's own database is never created over.
  ASSERT_TRUE(client.Named(second, Database::kPutLocation, "master").IsOK());
  EXPECT_EQ(ErrorCode(client.Call(second, Database::kCreate)), 0x82510u);
  EXPECT_TRUE(client.Call(client.Id(), SessionCommands::kPing).IsOK());
}

// With PrivilegesEnable on, Open reads the user's rights from the system database: the
// administrator's row there allows everything. (A user without rights is refused with
// 0x82519 "READ/WRITE DATABASE"; such a user cannot log in before the system database's
// users serve the login.)
// A user made by the administrator's call-back statement over the wire, without rights:
// Open is refused, at every attempt; "master" and throw-out are the administrators'.
TEST(Road, PrivilegesRefuseAndGrantOverTheWire) {
  ServerOptions options;
  options.privilegesEnable = true;
  SessionServer server(options);
  Client admin(server);
  const uint32_t db = admin.CreateDatabase("guarded");
  Reply made = admin.Execute(db, "CREATE USER bob PASSWORD 'bobs-pw'");
  ASSERT_TRUE(made.IsOK()) << made.Error().text;

  auto c = sessions::Open(server.port());
  ASSERT_TRUE(c->Call(sessions::LoginRequest(c->ConnectionId(), "bobs-pw", lclient::kVersion, "utf-16", 1, "bob")).IsOK());
  Client bob(server);
  bob.c = std::move(c);
  const uint32_t mine = bob.NewDatabase();
  ASSERT_TRUE(bob.Named(mine, Database::kPutLocation, "guarded").IsOK());
  for (int attempt = 0; attempt < 2; ++attempt) {
    Reply refused = bob.Call(mine, Database::kOpen);
    ASSERT_TRUE(refused.IsError());
    Reply::ErrorInfo e = refused.Error();
    EXPECT_EQ(e.code, 0x82519u);
    EXPECT_NE(e.text.find("READ/WRITE DATABASE"), std::string::npos) << e.text;
  }
  const uint32_t master = bob.NewDatabase();
  ASSERT_TRUE(bob.Named(master, Database::kPutLocation, "master").IsOK());
  EXPECT_EQ(ErrorCode(bob.Call(master, Database::kOpen)), 0x82519u);

  EXPECT_EQ(ErrorCode(bob.Call(mine, Database::kThrowOut)), 0x82519u);
  // The administrator still opens it (its rights are in the system database).
  ASSERT_TRUE(admin.Call(db, Database::kClose).IsOK());
  EXPECT_TRUE(admin.Call(db, Database::kOpen).IsOK());
  EXPECT_TRUE(bob.Call(bob.Id(), SessionCommands::kPing).IsOK());
}

TEST(Road, OpenReadsTheRightsWhenPrivilegesAreChecked) {
  ServerOptions options;
  options.privilegesEnable = true;
  SessionServer server(options);
  Client client(server);
  const uint32_t db = client.CreateDatabase("guarded");
  ASSERT_TRUE(client.Call(db, Database::kClose).IsOK());
  for (int attempt = 0; attempt < 2; ++attempt) {
    Reply opened = client.Call(db, Database::kOpen);
    ASSERT_TRUE(opened.IsOK()) << opened.Error().text;
    ASSERT_TRUE(client.Call(db, Database::kClose).IsOK());
  }
  // An object never named names no registered database.
  const uint32_t unnamed = client.NewDatabase();
  EXPECT_TRUE(client.Call(unnamed, Database::kOpen).IsError());
  EXPECT_TRUE(client.Call(client.Id(), SessionCommands::kPing).IsOK());
}

TEST(Road, StatementsAreLoggedCutAndWithoutTheirLiterals) {
  SessionServer server;
  Client client(server);
  const uint32_t db = client.CreateDatabase("logged");
  ASSERT_TRUE(client.Execute(db, "CREATE TABLE T (a TEXT)").IsOK());
  ASSERT_TRUE(client.Execute(db, "INSERT INTO T (a) VALUES ('s3cr3t')").IsOK());
  const std::string longStatement = "SELECT a FROM T WHERE a = '" + std::string(5000, 'x') + "' AND 1 = 1";
  ASSERT_TRUE(client.Select(db, SqlDatabase::kSqlSelect, longStatement, 1).IsOK());
  const std::string logs = server.Logs();
  EXPECT_NE(logs.find("I_SqlDatabase ' ' SqlExecute 'INSERT INTO T (a) VALUES ('***')' ."), std::string::npos) << logs;
  const std::size_t secret = logs.find("s3cr3t");
  EXPECT_EQ(secret, std::string::npos) << logs.substr(secret == std::string::npos ? 0 : secret - 300, 400);
  EXPECT_NE(logs.find("Takes: '"), std::string::npos);
  EXPECT_NE(logs.find("msec. Affected: '1' records."), std::string::npos);
  // The statement's line carries the statement cut to 3000 characters.
  const std::size_t line = logs.find("SqlSelect 'SELECT a FROM T WHERE a = '***'");
  ASSERT_NE(line, std::string::npos);
  const std::string text = logs.substr(line, logs.find('\n', line) - line);
  EXPECT_EQ(text.find("AND 1 = 1"), std::string::npos) << text;
}

TEST(Road, TemporaryFilesNeverOutliveTheirCommand) {
  TemporaryFilesFolder folder("road_tmp_");
  {
    SessionServer server;
    Client client(server, 0x310);
    const uint32_t db = client.CreateDatabase("temp");
    ASSERT_TRUE(client.Execute(db, "CREATE TABLE T (a INTEGER)").IsOK());
    ASSERT_TRUE(client.c->Call(Request(db, Database::kDump, 0x310).U8(1).I16(0).Bool(false).I16(0).Str("")).IsOK());
    EXPECT_EQ(folder.Count(), 0);
    // A dump the kernel cannot read: the error reply, and no file left behind.
    const std::string garbage = "this is no dump";
    const uint32_t target = client.NewDatabase();
    Request load(target, Database::kLoadDump, 0x310);
    load.U64(garbage.size()).Data(garbage.data(), garbage.size()).Str16(lclient::Utf16("broken")).U8(2).Str("");
    EXPECT_TRUE(client.c->Call(load).IsError());
    EXPECT_EQ(folder.Count(), 0);
    EXPECT_TRUE(client.Call(client.Id(), SessionCommands::kPing).IsOK());
  }
}

// A database's dump reads its records from a copy of the database's pages and writes its file
// with the server and kernel locks let go: another session's requests are answered while the
// file is being written (before the dump's first chunk comes), and the dump holds every record
// as it was when the dump began.
TEST(Road, ADumpIsWrittenWhileOtherSessionsAreServed) {
  SessionServer server;
  Client dumping(server), other(server);
  const uint32_t db = dumping.CreateDatabase("big");
  ASSERT_TRUE(dumping.Execute(db, "CREATE TABLE T (a INTEGER, b INTEGER)").IsOK());
  ASSERT_TRUE(dumping.Execute(db, "INSERT INTO T (a, b) WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 "
                                  "FROM c LIMIT 600000) SELECT n, -n FROM c")
                  .IsOK());
  const uint32_t small = other.CreateDatabase("small");
  ASSERT_TRUE(other.Execute(small, "CREATE TABLE S (n INTEGER)").IsOK());
  // The other session's request waits at most for the dump's part under the locks (the copy
  // of the pages), a fraction of the time until the dump's file is written and its first
  // chunk comes; a dump that held the locks while it wrote would hold the request as long.
  const auto sent = std::chrono::steady_clock::now();
  dumping.c->Send(Request(db, Database::kDump).U8(1).I16(0).Bool(false).I16(0).Str(""));
  ASSERT_TRUE(other.Execute(small, "INSERT INTO S (n) VALUES (1)").IsOK());
  const double waited = SecondsSince(sent);
  std::string file;
  for (bool first = true;; first = false) {
    Reply chunk = dumping.c->Receive();
    if (first) {
      EXPECT_LT(waited, SecondsSince(sent) / 2);
    }
    ASSERT_EQ(chunk.methodCode, 15u);
    const uint32_t n = chunk.U32();
    const uint64_t remaining = chunk.U64();
    const lclient::Bytes bytes = chunk.Data(n);
    file.append(bytes.begin(), bytes.end());
    dumping.c->Send(Request(0, lclient::kOK, 0x300));
    if (remaining == 0) break;
  }
  ASSERT_TRUE(dumping.c->Receive().IsOK());
  size_t records = 0;
  for (size_t at = file.find("\nRECORD\t"); at != std::string::npos; at = file.find("\nRECORD\t", at + 1)) ++records;
  EXPECT_EQ(records, 600000u);
  EXPECT_NE(file.find("\nRECORD\tI600000\tI600000\tI-600000\n"), std::string::npos);
}

TEST(Road, DumpsTravelInChunksFromVersion352) {
  SessionServer server;
  Client client(server);
  const uint32_t db = client.CreateDatabase("chunked");
  ASSERT_TRUE(client.Execute(db, "CREATE TABLE T (a INTEGER)").IsOK());
  ASSERT_TRUE(client.Execute(db, "INSERT INTO T (a) VALUES (8), (9)").IsOK());
  client.c->Send(Request(db, Database::kDump).U8(1).I16(0).Bool(false).I16(0).Str(""));
  lclient::Bytes file;
  for (;;) {
    Reply chunk = client.c->Receive();
    ASSERT_EQ(chunk.methodCode, 15u);
    const uint32_t n = chunk.U32();
    const uint64_t remaining = chunk.U64();
    const lclient::Bytes bytes = chunk.Data(n);
    file.insert(file.end(), bytes.begin(), bytes.end());
    client.c->Send(Request(0, lclient::kOK, 0x300));
    if (remaining == 0) break;
  }
  Reply done = client.c->Receive();
  ASSERT_TRUE(done.IsOK());
  EXPECT_EQ(done.Left(), 0u);
  ASSERT_FALSE(file.empty());

  // The load pulls the file in chunks after its request.
  const uint32_t target = client.NewDatabase();
  client.c->Send(Request(target, Database::kLoadDump).Str16(lclient::Utf16("chunkcopy")).U8(2).Str(""));
  Request chunk(0, 15, 0x300);
  chunk.U32(uint32_t(file.size())).U64(0).Data(file);
  Reply ack = client.c->Call(chunk);
  EXPECT_TRUE(ack.IsOK());
  Reply loaded = client.c->Receive();
  ASSERT_TRUE(loaded.IsOK()) << loaded.Error().text;
  ASSERT_TRUE(client.Call(target, Database::kOpen).IsOK());
  Reply rows = client.Select(target, SqlDatabase::kSqlSelect, "SELECT a FROM T ORDER BY a", 1);
  ASSERT_TRUE(rows.IsOK());
  EXPECT_EQ(ReadIntegerColumn(rows, lclient::kVersion), (std::vector<int64_t>{8, 9}));
}

// A chunked upload whose client stops in the middle of a chunk holds up nobody: the load
// waits for its bytes with the server and kernel locks let go, so another client's ping and
// statement are answered while it waits; the stalled upload ends with the transfer time-out.
// A statement held up by the upload would be answered only once that time-out has ended
// it: the other client's answers come sooner than the time-out, however slow the machine.
TEST(Road, StalledUploadHoldsUpNobody) {
  ServerOptions options;
  options.threads = 2;
  options.transferSeconds = 6;
  SessionServer server(options);
  Client other(server);
  const uint32_t db = other.CreateDatabase("beside");
  Client uploader(server);
  const uint32_t target = uploader.NewDatabase();
  uploader.c->Send(Request(target, Database::kLoadDump).Str16(lclient::Utf16("stalled")).U8(2).Str(""));
  lclient::Bytes chunk = Request(0, 15, 0x300).U32(900).U64(0).Data(lclient::Bytes(900, 'x')).EncodePlain();
  chunk.resize(40);
  uploader.c->SendBytes(chunk);
  const auto stalled = std::chrono::steady_clock::now();
  // The load has begun to wait for the rest of its chunk.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  EXPECT_TRUE(other.Call(other.Id(), SessionCommands::kPing).IsOK());
  EXPECT_TRUE(other.Execute(db, "CREATE TABLE T (a INTEGER)").IsOK());
  const double answeredAfter = std::chrono::duration<double>(std::chrono::steady_clock::now() - stalled).count();
  EXPECT_LT(answeredAfter, double(options.transferSeconds)) << "the statement waited for the stalled upload's end";
  EXPECT_TRUE(uploader.c->WaitForClose());
  EXPECT_TRUE(other.Call(other.Id(), SessionCommands::kPing).IsOK());
  EXPECT_NE(server.Logs().find("Client has been disconnected due to the transfer timeout"), std::string::npos);
}

// An upload that announces more than a client may send of one file is refused at its first
// chunk, before anything of it is written; the session goes on and no file stays behind.
TEST(Road, ChunkedUploadBeyondItsBoundIsRefused) {
  TemporaryFilesFolder temporary("road_bound_");
  {
    SessionServer server;
    Client client(server);
    const uint32_t target = client.NewDatabase();
    client.c->Send(Request(target, Database::kLoadDump).Str16(lclient::Utf16("huge")).U8(2).Str(""));
    Reply refused = client.c->Call(Request(0, 15, 0x300).U32(4).U64(5ull << 30).Data(lclient::Bytes(4, 'y')));
    ASSERT_TRUE(refused.IsError());
    EXPECT_EQ(refused.Error().code, 0x82515u);
    EXPECT_TRUE(client.Call(client.Id(), SessionCommands::kPing).IsOK());
    EXPECT_EQ(temporary.Count(), 0);
  }
}

TEST(Road, DumpThenLoadIntoANewDatabaseKeepsTheRecords) {
  SessionServer server;
  Client client(server, 0x310);
  const uint32_t db = client.CreateDatabase("source");
  ASSERT_TRUE(client.Execute(db, "CREATE TABLE T (a INTEGER)").IsOK());
  ASSERT_TRUE(client.Execute(db, "INSERT INTO T (a) VALUES (5), (6)").IsOK());

  // Below 0x352 the dump is the last parameter of the reply: u32 length, then the bytes.
  Reply dumped = client.c->Call(Request(db, Database::kDump, 0x310).U8(1).I16(0).Bool(false).I16(0).Str(""));
  ASSERT_TRUE(dumped.IsOK()) << dumped.Error().text;
  const uint64_t size = dumped.U64();
  ASSERT_GT(size, 0u);
  const lclient::Bytes file = dumped.Data(size);

  // Loaded under a path: only its last component names the new database.
  const uint32_t target = client.NewDatabase();
  Request load(target, Database::kLoadDump, 0x310);
  load.U64(file.size()).Data(file).Str16(lclient::Utf16("/somewhere/else/copy")).U8(2).Str("");
  Reply loaded = client.c->Call(load);
  ASSERT_TRUE(loaded.IsOK()) << loaded.Error().text;
  EXPECT_EQ(client.Call(target, Database::kGetLocation).Str(), "copy");
  ASSERT_TRUE(client.Call(target, Database::kOpen).IsOK());
  Reply rows = client.Select(target, SqlDatabase::kSqlSelect, "SELECT a FROM T ORDER BY a", 1);
  ASSERT_TRUE(rows.IsOK()) << rows.Error().text;
  EXPECT_EQ(ReadIntegerColumn(rows, lclient::kVersion), (std::vector<int64_t>{5, 6}));

  // A load may not take another registered database's name.
  const uint32_t third = client.NewDatabase();
  Request again(third, Database::kLoadDump, 0x310);
  again.U64(file.size()).Data(file).Str16(lclient::Utf16("source")).U8(2).Str("");
  EXPECT_EQ(ErrorCode(client.c->Call(again)), 0x82510u);

  // The diagnosis with its report: the bool, then the report as file data, at any version.
  Client recent(server);
  const uint32_t again2 = recent.NewDatabase();
  ASSERT_TRUE(recent.Named(again2, Database::kPutLocation, "source").IsOK());
  ASSERT_TRUE(recent.Call(again2, Database::kOpen).IsOK());
  Reply diagnosis = recent.c->Call(Request(again2, Database::kDiagnose_43D5764B).I16(1).Bool(true));
  ASSERT_TRUE(diagnosis.IsOK());
  EXPECT_TRUE(diagnosis.Bool());
  const uint64_t report = diagnosis.U64();
  diagnosis.Data(report);
  EXPECT_EQ(diagnosis.Left(), 0u);
}

}  // namespace
