// GRANT and REVOKE from the kernel's SQL with the stored masks read back, and a plain user
// refused or allowed by them, with PrivilegesEnable on, on every path to the records: SQL
// through the database object and through an SQL connection, the table commands and the
// field commands.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "MethodCodes.h"
#include "SqlTestClient.h"

namespace {

using lclient::Reply;
using lclient::Request;
using sessions::ServerOptions;
using sessions::SessionServer;
using namespace sqltest;

ServerOptions WithPrivileges() {
  ServerOptions options;
  options.privilegesEnable = true;
  return options;
}

// The administrator with an SQL connection on the system database and the users bob and
// alice, who have no rights yet.
struct Fixture {
  SessionServer server{WithPrivileges()};
  Client admin{server};
  uint32_t master = admin.NewConnection();
  Fixture() {
    EXPECT_EQ(admin.GetActive(master), 0u);
    for (const char* user : {"bob", "alice"})
      EXPECT_TRUE(Run(std::string("CREATE USER ") + user + " PASSWORD 'pw'").IsOK()) << user;
  }
  Reply Run(const std::string& statement) { return admin.Execute(master, kSqlExecute, statement); }
  // The mask stored for user on the database object; -1 when there is no row.
  int64_t StoredMask(const std::string& user, const std::string& object) {
    const std::vector<int64_t> masks = admin.Integers(
        master, kSqlSelect,
        "SELECT p.privilege_flag FROM sysprivilege p JOIN sysuser u ON p.sysuser_ptr = u.RecID WHERE u.name = '" +
            user + "' AND p.object_type = 1 AND p.object_name = '" + object + "'");
    EXPECT_LE(masks.size(), 1u);
    return masks.empty() ? int64_t(-1) : int64_t(uint32_t(masks[0]));
  }
};

TEST(Privileges, GrantStoresTheGivenFlagsAndRevokeClearsThem) {
  Fixture f;
  const struct {
    const char* statement;
    int64_t bob, alice;
  } steps[] = {
      {"GRANT 6 ON DATABASE Guarded TO bob", 6, -1},
      {"GRANT 1 ON DATABASE guarded TO bob", 1, -1},
      {"GRANT 7 ON DATABASE guarded TO Bob, ALICE", 7, 7},
      {"REVOKE 2 ON DATABASE guarded FROM bob", 5, 7},
      {"REVOKE ALL ON DATABASE guarded.lrdb FROM alice", 5, 0},
      {"GRANT 0x1F ON DATABASE 'GUARDED.lrdb' TO alice;", 5, 0x1F},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.statement);
    Reply done = f.Run(step.statement);
    ASSERT_TRUE(done.IsOK()) << done.Error().text;
    EXPECT_EQ(f.StoredMask("bob", "guarded"), step.bob);
    EXPECT_EQ(f.StoredMask("alice", "guarded"), step.alice);
  }
  // An unknown user ends the loop with its error: the users before it keep their change.
  EXPECT_EQ(ErrorCode(f.Run("GRANT 3 ON DATABASE guarded TO bob, nosuch, alice")), 0x82520u);
  EXPECT_EQ(f.StoredMask("bob", "guarded"), 3);
  EXPECT_EQ(f.StoredMask("alice", "guarded"), 0x1F);

  // A user's GRANT or REVOKE is refused and writes nothing.
  Client bob(f.server, "bob", "pw");
  const uint32_t db = bob.NewDatabase();
  for (const char* statement : {"GRANT 15 ON DATABASE guarded TO bob", "REVOKE 3 ON DATABASE guarded FROM bob"}) {
    SCOPED_TRACE(statement);
    Reply refused = bob.QueryEx(db, kDbSqlQueryEx, statement);
    ASSERT_TRUE(refused.IsError());
    Reply::ErrorInfo e = refused.Error();
    EXPECT_EQ(e.code, 0x82519u);
    EXPECT_NE(e.text.find(statement[0] == 'G' ? "GRANT PRIVILEGE" : "REVOKE PRIVILEGE"), std::string::npos) << e.text;
  }
  EXPECT_EQ(f.StoredMask("bob", "guarded"), 3);
}

// What one statement or command needs, and how the test sends it: an SQL statement through
// the database object and through the SQL connection, or a request to the table T or to its
// field a.
struct Access {
  const char* what;  // the right's name in the refusal
  uint32_t right;    // the bits of which any one allows it
  enum { kSql, kTable, kField } path;
  const char* sql;
  std::function<Request(uint32_t object)> request;
};

using namespace methods;
const Access kAccesses[] = {
    {"READ", 1, Access::kSql, "SELECT a FROM T WHERE a = 2", nullptr},
    {"INSERT", 2, Access::kSql, "INSERT INTO T (a) VALUES (10)", nullptr},
    // (A condition on a column reads it: these change nothing and read nothing.)
    {"UPDATE", 4, Access::kSql, "UPDATE T SET a = 0 WHERE 0", nullptr},
    {"DELETE", 8, Access::kSql, "DELETE FROM T WHERE 0", nullptr},
    // FirstRecord loads the first record; the record 999 does not exist.
    {"READ", 1, Access::kTable, "", [](uint32_t t) { return Request(t, 0x072F5399); }},
    {"DELETE", 8, Access::kTable, "", [](uint32_t t) { return Request(t, kDeleteRecord).U32(999); }},
    // FindNulls of the field reads its values; put_Value changes the record buffer.
    {"READ", 1, Access::kField, "", [](uint32_t f) { return Request(f, 0xCB6F883D).Bool(false).I16(0); }},
    {"UPDATE", 2 | 4, Access::kField, "",
     [](uint32_t f) { return Request(f, 0xFDD31CE2).BeginValue(10, 0, false, false).I64(5).EndCompound(); }},
};

TEST(Privileges, AUserIsRefusedOrAllowedByItsMaskOnEveryPath) {
  Fixture f;
  const uint32_t guarded = f.admin.CreateDatabase("guarded");
  ASSERT_TRUE(f.admin.Execute(guarded, kDbSqlExecute, "CREATE TABLE T (a INTEGER)").IsOK());
  ASSERT_TRUE(f.admin.Execute(guarded, kDbSqlExecute, "INSERT INTO T (a) VALUES (1), (2), (3)").IsOK());

  for (uint32_t mask : {1u, 2u, 4u, 8u, 15u}) {
    SCOPED_TRACE(mask);
    ASSERT_TRUE(f.Run("GRANT " + std::to_string(mask) + " ON DATABASE guarded TO bob").IsOK());
    // A new session reads the rights afresh.
    Client bob(f.server, "bob", "pw");
    const uint32_t db = bob.OpenDatabase("guarded");
    const uint32_t connection = bob.NewConnection();
    ASSERT_EQ(bob.GetActive(connection), db);
    Reply table = bob.Named(db, kGetTableByName, "T");
    ASSERT_TRUE(table.IsOK());
    const uint32_t t = table.Proxy();
    Reply field = bob.Named(t, Table::kGetFieldByName, "a");
    ASSERT_TRUE(field.IsOK());
    const uint32_t a = field.Proxy();
    for (const Access& access : kAccesses) {
      SCOPED_TRACE(std::string(access.what) + " " + access.sql + " path " + std::to_string(access.path));
      std::vector<Reply> replies;
      if (access.path != Access::kSql) {
        replies.push_back(bob.c->Call(access.request(access.path == Access::kTable ? t : a)));
      } else {
        const bool select = access.right == 1;
        replies.push_back(select ? bob.Select(db, kDbSqlSelect, access.sql) : bob.Execute(db, kDbSqlExecute, access.sql));
        replies.push_back(select ? bob.Select(connection, kSqlSelect, access.sql)
                                 : bob.Execute(connection, kSqlExecute, access.sql));
      }
      for (Reply& reply : replies) {
        if (mask & access.right) {
          EXPECT_TRUE(reply.IsOK()) << (reply.IsError() ? reply.Error().text : "");
        } else {
          ASSERT_TRUE(reply.IsError());
          Reply::ErrorInfo e = reply.Error();
          EXPECT_EQ(e.code, 0x82519u);
          EXPECT_NE(e.text.find(access.what), std::string::npos) << e.text;
        }
      }
    }
    EXPECT_TRUE(bob.Ping());
  }
  // through the database object and the connection).
  EXPECT_EQ(f.admin.Integers(guarded, kDbSqlSelect, "SELECT count(*) FROM T"), std::vector<int64_t>{7});

  // Without any right the database is not even opened.
  ASSERT_TRUE(f.Run("REVOKE ALL ON DATABASE guarded FROM bob").IsOK());
  Client bob(f.server, "bob", "pw");
  const uint32_t db = bob.NewDatabase();
  ASSERT_TRUE(bob.Named(db, kPutLocation, "guarded").IsOK());
  EXPECT_EQ(ErrorCode(bob.Call(db, kOpen)), 0x82519u);
  EXPECT_EQ(ErrorCode(bob.QueryEx(bob.NewDatabase(), kDbSqlQueryEx, "OPEN DATABASE guarded")), 0x82519u);
}

// The dump of database db, pulled in chunks; error replies come back as they are.
Reply DumpOf(Client& client, uint32_t db, lclient::Bytes& file) {
  client.c->Send(Request(db, Database::kDump).U8(1).I16(0).Bool(false).I16(0).Str(""));
  for (;;) {
    Reply chunk = client.c->Receive();
    if (chunk.methodCode != 15u) return chunk;
    const uint32_t n = chunk.U32();
    const uint64_t remaining = chunk.U64();
    const lclient::Bytes bytes = chunk.Data(n);
    file.insert(file.end(), bytes.begin(), bytes.end());
    client.c->Send(Request(0, lclient::kOK, 0x300));
    if (remaining == 0) return client.c->Receive();
  }
}

// A load of file into the open database db of that name (kind 1), pushed in one chunk.
Reply LoadInto(Client& client, uint32_t db, const std::string& name, const lclient::Bytes& file) {
  client.c->Send(Request(db, Database::kLoadDump).Str16(lclient::Utf16(name)).U8(1).Str(""));
  Request chunk(0, 15, 0x300);
  chunk.U32(uint32_t(file.size())).U64(0).Data(file);
  EXPECT_TRUE(client.c->Call(chunk).IsOK());
  return client.c->Receive();
}

TEST(Privileges, DumpNeedsReadAndALoadOverRecordsNeedsInsertAndDelete) {
  Fixture f;
  const uint32_t guarded = f.admin.CreateDatabase("guarded");
  ASSERT_TRUE(f.admin.Execute(guarded, kDbSqlExecute, "CREATE TABLE T (a INTEGER)").IsOK());
  ASSERT_TRUE(f.admin.Execute(guarded, kDbSqlExecute, "INSERT INTO T (a) VALUES (1), (2), (3)").IsOK());
  lclient::Bytes empty;
  ASSERT_TRUE(f.admin.Execute(guarded, kDbSqlExecute, "DELETE FROM T").IsOK());
  ASSERT_TRUE(DumpOf(f.admin, guarded, empty).IsOK());
  ASSERT_TRUE(f.admin.Execute(guarded, kDbSqlExecute, "INSERT INTO T (a) VALUES (1), (2), (3)").IsOK());

  const struct {
    uint32_t mask;
    bool dumps, loads;
  } kCases[] = {{1, true, false}, {2, false, false}, {8, false, false}, {2 | 8, false, true}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.mask);
    ASSERT_TRUE(f.Run("GRANT " + std::to_string(c.mask) + " ON DATABASE guarded TO bob").IsOK());
    Client bob(f.server, "bob", "pw");
    const uint32_t db = bob.OpenDatabase("guarded");
    lclient::Bytes file;
    Reply dumped = DumpOf(bob, db, file);
    if (c.dumps) {
      EXPECT_TRUE(dumped.IsOK()) << (dumped.IsError() ? dumped.Error().text : "");
      EXPECT_FALSE(file.empty());
    } else {
      ASSERT_TRUE(dumped.IsError());
      const Reply::ErrorInfo e = dumped.Error();
      EXPECT_EQ(e.code, 0x82519u);
      EXPECT_NE(e.text.find("READ"), std::string::npos) << e.text;
    }
    // A table's dump and export read every record of it too, and so does a copy of the
    // database's file (CloneDB).
    if (!c.dumps) {
      const uint32_t t = bob.Named(db, kGetTableByName, "T").Proxy();
      for (Request r : {Request(t, Table::kDump).U8(1).I16(0).Bool(false).I16(0).Str(""), Request(t, Table::kExport).U32(0).U32(0),
                        Request(db, Database::kCloneDBByLocation).Bool(true), Request(db, Database::kCloneDBByLocation).Bool(false)}) {
        Reply refused = bob.c->Call(r);
        ASSERT_TRUE(refused.IsError());
        EXPECT_EQ(refused.Error().code, 0x82519u);
      }
    }
    // A load replaces the database only while no other object holds it: the administrator's
    // lets go meanwhile.
    ASSERT_TRUE(f.admin.Call(guarded, kClose).IsOK());
    Reply loaded = LoadInto(bob, db, "guarded", empty);
    ASSERT_TRUE(f.admin.Call(guarded, kOpen).IsOK());
    if (c.loads) {
      EXPECT_TRUE(loaded.IsOK()) << (loaded.IsError() ? loaded.Error().text : "");
      EXPECT_EQ(f.admin.Integers(guarded, kDbSqlSelect, "SELECT count(*) FROM T"), std::vector<int64_t>{0});
    } else {
      ASSERT_TRUE(loaded.IsError());
      const Reply::ErrorInfo e = loaded.Error();
      EXPECT_EQ(e.code, 0x82519u) << e.text;
      // The records are as they were.
      EXPECT_EQ(f.admin.Integers(guarded, kDbSqlSelect, "SELECT count(*) FROM T"), std::vector<int64_t>{3});
    }
    EXPECT_TRUE(bob.Ping());
    // A session's end lets its databases go after its connection has closed: bob lets his go
    // himself, so that the next round's load finds no holder of this one.
    EXPECT_TRUE(bob.Call(db, kClose).IsOK());
  }
}

}  // namespace
