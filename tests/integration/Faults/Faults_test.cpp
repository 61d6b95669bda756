// Requests and faults that must neither crash nor freeze the server nor lose a change it
// answered OK: RecIDs at the edge of 32 bits, statements that never end, a kill of the
// process, dumps that fail half-way, databases thrown out while others hold them, structure
// changes the kernel refuses.
#include <gtest/gtest.h>

#include <string>

#include "SessionServer.h"

namespace {

using lclient::Reply;
using lclient::Request;
using sessions::ServerOptions;
using sessions::SessionServer;

const uint32_t kPing = 3;
const uint32_t kNewSqlDatabase = 6;
const uint32_t kPutLocation = 0xB91014B9;
const uint32_t kCreate = 0xC6C0925B;
const uint32_t kOpen = 0xBD796F13;
const uint32_t kSqlExecute = 0x2F539B1A;
const uint32_t kGetTableByName = 0x6185891F;
const uint32_t kRecordCount = 0x1043CC09;
const uint32_t kSelectAllRecords = 0x858DBB45;

uint32_t ErrorCode(Reply reply) { return reply.IsError() ? reply.Error().code : 0; }

// One logged-in administrator's connection and the database objects it names.
struct Session {
  explicit Session(const SessionServer& server) : c(sessions::OpenLoggedIn(server.port())) {}

  uint32_t NewDatabase() {
    Request r(c->ConnectionId(), kNewSqlDatabase);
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
    EXPECT_TRUE(Named(db, kPutLocation, name).IsOK());
    Reply r = c->Call(Request(db, create ? kCreate : kOpen));
    EXPECT_TRUE(r.IsOK()) << name << ": " << (r.IsError() ? r.Error().text : "");
    return db;
  }
  Reply Execute(uint32_t db, const std::string& sql) {
    return c->Call(Request(db, kSqlExecute).Str16(lclient::Utf16(sql)).U32(0));
  }
  // The records a statement changes (UPDATE ... SET x = x WHERE ... counts without a cursor);
  // -1 for an error reply.
  int64_t Affected(uint32_t db, const std::string& sql) {
    Reply r = Execute(db, sql);
    return r.IsOK() ? int64_t(r.U32()) : -1;
  }
  bool Ping() { return c->Call(Request(c->ConnectionId(), kPing)).IsOK(); }

  std::unique_ptr<lclient::Connection> c;
};

// A client once stopped the server with two requests in its own database: RecID 4294967295,
// then the table's SelectAllRecords, whose bit set counted its bytes in 32 bits. RecIDs stay
// in 1..0xFFFFFFFF: a row outside is refused, never read back cut to 32 bits.
TEST(Faults, RecIDsAtTheEdgeOfThirtyTwoBitsNeitherCrashNorWrap) {
  SessionServer server;
  Session s(server);
  const uint32_t db = s.Database("edge", true);
  ASSERT_TRUE(s.Execute(db, "CREATE TABLE T (x INTEGER)").IsOK());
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

  Reply table = s.Named(db, kGetTableByName, "T");
  ASSERT_TRUE(table.IsOK());
  const uint32_t t = table.Proxy();
  Reply count = s.c->Call(Request(t, kRecordCount));
  ASSERT_TRUE(count.IsOK());
  EXPECT_EQ(count.U32(), 2u);
  // The set of RecIDs up to 4294967295 takes 512 MiB, more than a reply may carry: an
  // error reply, and the session and the server go on.
  Reply all = s.c->Call(Request(t, kSelectAllRecords));
  EXPECT_TRUE(all.IsError());
  EXPECT_TRUE(s.Ping());
  Session other(server);
  EXPECT_TRUE(other.Ping());
  count = s.c->Call(Request(t, kRecordCount));
  ASSERT_TRUE(count.IsOK());
  EXPECT_EQ(count.U32(), 2u);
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

}  // namespace
