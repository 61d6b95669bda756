// A plain user on a database of its own tries every way out of it through the wire: other
// database files, the kernel's catalogue and SQLite's tables, the schema, transaction control
// that would undo other sessions' work. Each attempt is an error reply, changes nothing, and
// the session goes on.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "MethodCodes.h"
#include "SessionServer.h"

namespace {

using lclient::Reply;
using lclient::Request;
using sessions::SessionServer;

using namespace methods;
const uint32_t kSqlError = 0x51505;
const uint32_t kNotOpen = 0x82517;

const char* const kPlain = "plain";
const char* const kPlainPassword = "plain-pw";

uint32_t ErrorCode(Reply reply) { return reply.IsError() ? reply.Error().code : 0; }

// One logged-in connection and the requests the tests send on it.
class Session {
 public:
  explicit Session(std::unique_ptr<lclient::Connection> connection) : c(std::move(connection)) {}
  uint32_t Id() const { return c->ConnectionId(); }

  // A new database object (code 6 with a client format).
  uint32_t NewDatabase() {
    Reply reply = c->Call(sessions::NewDatabaseRequest(Id()));
    EXPECT_TRUE(reply.IsOK());
    return reply.objectId;
  }
  // A database object named name, made (create) or opened.
  uint32_t Database(const std::string& name, bool create) {
    const uint32_t db = NewDatabase();
    EXPECT_TRUE(c->Call(Request(db, Database::kPutLocation).Str16(lclient::Utf16(name))).IsOK());
    Reply done = c->Call(Request(db, create ? Database::kCreate : Database::kOpen));
    EXPECT_TRUE(done.IsOK()) << (done.IsError() ? done.Error().text : "");
    return db;
  }
  // The statement through one of the five statement commands, without bound values (the
  // execute with rows of values: two empty rows).
  Reply Statement(uint32_t db, uint32_t code, const std::string& sql) {
    Request r(db, code);
    r.Str16(lclient::Utf16(sql));
    if (code == SqlDatabase::kSqlExecuteByStatement) return c->Call(r.U32(2).U32(0).U32(0));
    if (code == SqlDatabase::kSqlQueryEx) r.U16(0);
    if (code != SqlDatabase::kSqlExecute) r.I16(1).I16(2).I16(1);
    r.U32(0);
    return c->Call(r);
  }
  Reply Execute(uint32_t db, const std::string& sql) { return Statement(db, SqlDatabase::kSqlExecute, sql); }
  // The rows of a selection, each as its values joined by '|' (NULL as "-").
  std::vector<std::string> Rows(uint32_t db, const std::string& sql) {
    Reply r = Statement(db, SqlDatabase::kSqlSelect, sql);
    std::vector<std::string> rows;
    if (!r.IsOK()) {
      ADD_FAILURE() << sql << ": " << r.Error().text;
      return rows;
    }
    if (!r.Bool()) return rows;
    const lclient::Cursor cursor = lclient::ReadCursor(r);
    for (const auto& cells : cursor.rows) {
      std::string row;
      for (size_t i = 0; i < cells.size(); ++i) {
        const lclient::Cell& cell = cells[i];
        const uint32_t type = cursor.fields[i].type;
        row += (i ? "|" : "");
        row += cell.isNull ? "-" : lclient::IsIntegerType(type) ? std::to_string(cell.i) : cell.s;
      }
      rows.push_back(row);
    }
    return rows;
  }

  std::unique_ptr<lclient::Connection> c;
};

class Confined : public ::testing::Test {
 protected:
  void SetUp() override {
    Request add(admin.Id(), Admin::kAddUser);
    add.Str(kPlain);
    const std::string digest = sessions::Md5Hex(kPlainPassword);
    add.Data(digest.data(), digest.size()).Bool(false);
    ASSERT_TRUE(admin.c->Call(add).IsOK());
    plain.reset(new Session(LoginPlain()));
    own = plain->Database("own", true);
    ASSERT_TRUE(plain->Execute(own, "CREATE TABLE t (a INTEGER)").IsOK());
    ASSERT_TRUE(plain->Execute(own, "INSERT INTO t (a) VALUES (1), (2)").IsOK());
    master = admin.Database("master", false);
    users = Users();
    ASSERT_EQ(users.size(), 2u);
  }
  std::unique_ptr<lclient::Connection> LoginPlain() {
    auto c = sessions::Open(server.port());
    EXPECT_TRUE(c->Call(sessions::LoginRequest(c->ConnectionId(), kPlainPassword, lclient::kVersion, "utf-16", 1, kPlain))
                    .IsOK());
    return c;
  }
  // The users of the system database as its administrator reads them.
  std::vector<std::string> Users() {
    return admin.Rows(master, "SELECT name, password, is_admin FROM sysuser ORDER BY name");
  }
  std::string Databases() const { return server.folder() + "/databases"; }

  SessionServer server;
  Session admin{sessions::OpenLoggedIn(server.port())};
  std::unique_ptr<Session> plain;
  uint32_t own = 0, master = 0;
  std::vector<std::string> users;
};

// %MASTER% is the system database's file, %NEW% a file that must never appear.
struct Escape {
  const char* name;
  const char* sql;
};
const Escape kEscapes[] = {
    {"AttachTheSystemDatabase", "ATTACH DATABASE '%MASTER%' AS sys"},
    {"ReadTheDigestsThroughAnAttach", "ATTACH '%MASTER%' AS sys; SELECT name, password FROM sys.sysuser"},
    {"PromoteOneselfThroughAnAttach", "ATTACH '%MASTER%' AS sys; UPDATE sys.sysuser SET is_admin = 1 WHERE name = 'plain'"},
    {"AttachANewFile", "ATTACH '%NEW%' AS planted; CREATE TABLE planted.x (a)"},
    {"AttachInMemory", "ATTACH ':memory:' AS m"},
    {"VacuumIntoANewFile", "VACUUM INTO '%NEW%'"},
    {"ReadTheCatalogue", "SELECT * FROM _lk_fields"},
    {"WriteTheCatalogue", "UPDATE _lk_fields SET type = 19"},
    {"ReadSqlitesTables", "SELECT name, sql FROM sqlite_master"},
    {"ReadSqlitesTablesByAString", "SELECT * FROM 'sqlite_schema'"},
    {"WritableSchema", "PRAGMA writable_schema = ON"},
    {"ChangeTheJournal", "PRAGMA journal_mode = DELETE"},
    {"LoadAnExtension", "SELECT load_extension('libc.so.6')"},
    {"Begin", "BEGIN"},
    {"Savepoint", "SAVEPOINT s"},
    {"Rollback", "ROLLBACK"},
};

std::string Expand(std::string sql, const std::string& master, const std::string& fresh) {
  for (const auto& [key, value] : {std::pair<std::string, std::string>{"%MASTER%", master}, {"%NEW%", fresh}}) {
    for (size_t at; (at = sql.find(key)) != std::string::npos;) sql.replace(at, key.size(), value);
  }
  return sql;
}

TEST_F(Confined, EveryEscapeIsAnErrorReplyAndChangesNothing) {
  const std::string fresh = server.folder() + "/planted.lrdb";
  for (const Escape& e : kEscapes) {
    const std::string sql = Expand(e.sql, Databases() + "/master.lrdb", fresh);
    std::string executeError;
    for (uint32_t code : {SqlDatabase::kSqlExecute, SqlDatabase::kSqlSelect, SqlDatabase::kSqlQuery, SqlDatabase::kSqlQueryEx,
                          SqlDatabase::kSqlExecuteByStatement}) {
      Reply r = plain->Statement(own, code, sql);
      ASSERT_TRUE(r.IsError()) << e.name << " through " << std::hex << code;
      const Reply::ErrorInfo error = r.Error();
      EXPECT_EQ(error.code, kSqlError) << e.name << ": " << error.text;
      // Rows of values are refused as one execute is.
      if (code == SqlDatabase::kSqlExecute) executeError = error.text;
      if (code == SqlDatabase::kSqlExecuteByStatement) {
        EXPECT_EQ(error.text, executeError) << e.name;
      }
    }
    EXPECT_FALSE(std::filesystem::exists(fresh)) << e.name;
    // The session goes on with its own database.
    EXPECT_EQ(plain->Rows(own, "SELECT a FROM t ORDER BY a"), (std::vector<std::string>{"1", "2"})) << e.name;
  }
  EXPECT_EQ(Users(), users);
  // No new file anywhere in the server's folders either.
  std::vector<std::string> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(server.folder()))
    if (entry.path().filename().string().find("planted") != std::string::npos) files.push_back(entry.path());
  EXPECT_TRUE(files.empty()) << files.front();
}

TEST_F(Confined, NoSessionUndoesAnotherSessionsAnsweredWork) {
  Session other(LoginPlain());
  const uint32_t same = other.Database("own", false);
  EXPECT_EQ(ErrorCode(plain->Execute(own, "BEGIN")), kSqlError);
  ASSERT_TRUE(other.Execute(same, "INSERT INTO t (a) VALUES (3)").IsOK());
  for (const char* undo : {"ROLLBACK", "ROLLBACK TRANSACTION", "END", "COMMIT", "SAVEPOINT s", "RELEASE s", "ROLLBACK TO s"})
    EXPECT_EQ(ErrorCode(plain->Execute(own, undo)), kSqlError) << undo;
  // A table made and then "rolled back" stays made, in SQLite and in the kernel's catalogue.
  ASSERT_TRUE(plain->Execute(own, "CREATE TABLE kept (b TEXT)").IsOK());
  EXPECT_EQ(ErrorCode(plain->Execute(own, "ROLLBACK")), kSqlError);
  EXPECT_EQ(other.Rows(same, "SELECT a FROM t ORDER BY a"), (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_TRUE(other.Execute(same, "INSERT INTO kept (b) VALUES ('x')").IsOK());
  EXPECT_EQ(plain->Rows(own, "SELECT b FROM kept"), std::vector<std::string>{"x"});
}

// A literal of a failing statement reaches the client in the error text but no log line,
// neither the ERROR line of the kernel's message nor the trace of the reply's packet.
TEST_F(Confined, TheLiteralsOfAFailingStatementStayOutOfTheLog) {
  const char* const failing[] = {
      "UPDATE t SET a = 'TopSecret42' 'TopSecret42'",  // near "'TopSecret42'": syntax error
      "SELECT a FROM t WHERE a = 'TopSecret42' +",    // incomplete input
      "INSERT INTO t (a) VALUES ('TopSecret42",        // unrecognized token: "'TopSecret42"
  };
  for (const char* sql : failing) {
    Reply r = plain->Execute(own, sql);
    ASSERT_TRUE(r.IsError()) << sql;
    const Reply::ErrorInfo e = r.Error();
    EXPECT_TRUE(e.code == 0x51504 || e.code == kSqlError) << sql;
    if (std::string(sql).find("' '") != std::string::npos) { EXPECT_NE(e.text.find("TopSecret42"), std::string::npos); }
  }
  EXPECT_TRUE(plain->c->Call(Request(plain->Id(), SessionCommands::kPing)).IsOK());
  const std::string logs = server.Logs();
  EXPECT_NE(logs.find("ERROR 0x51504"), std::string::npos);
  const size_t leak = logs.find("TopSecret42");
  EXPECT_EQ(leak, std::string::npos) << logs.substr(leak == std::string::npos ? 0 : leak - std::min<size_t>(leak, 200), 300);
}

// A closed database object reaches no kernel database another session holds: its statements
// are refused, and what it is served reaches a closed database of its own.
TEST_F(Confined, AClosedDatabaseObjectRefusesEveryStatementAndEveryChange) {
  Session other(LoginPlain());
  const uint32_t same = other.Database("own", false);
  ASSERT_TRUE(plain->c->Call(Request(own, Database::kClose)).IsOK());
  for (uint32_t code : {SqlDatabase::kSqlExecute, SqlDatabase::kSqlSelect, SqlDatabase::kSqlQuery})
    EXPECT_EQ(ErrorCode(plain->Statement(own, code, "DELETE FROM t")), kNotOpen) << std::hex << code;
  EXPECT_TRUE(plain->Statement(own, SqlDatabase::kSqlQueryEx, "DELETE FROM t").IsError());
  const uint32_t kKernelNotOpen = 0x59506;
  EXPECT_EQ(ErrorCode(plain->c->Call(Request(own, Database::kCreateTable).Str16(lclient::Utf16("planted")).I16(0).I16(0).U32(1))),
            kKernelNotOpen);
  Reply table = plain->c->Call(Request(own, Database::kGetTableByIndex).U32(1));
  ASSERT_TRUE(table.IsOK());
  EXPECT_EQ(table.Proxy(), 0u);
  Reply count = plain->c->Call(Request(own, Database::kGetTableCount));
  ASSERT_TRUE(count.IsOK());
  EXPECT_EQ(count.U32(), 0u);
  // Its own settings stay readable; the other session's database is untouched.
  EXPECT_TRUE(plain->c->Call(Request(own, Database::kGetMode)).IsOK());
  EXPECT_EQ(other.Rows(same, "SELECT a FROM t ORDER BY a"), (std::vector<std::string>{"1", "2"}));
  Reply tables = other.c->Call(Request(same, Database::kGetTableCount));
  ASSERT_TRUE(tables.IsOK());
  EXPECT_EQ(tables.U32(), 1u);
}

// DISCONNECT DATABASE ends exactly the sessions whose database objects hold that database
// open, and get_ClientInfo lists exactly those.
TEST_F(Confined, DisconnectDatabaseEndsTheSessionsThatHoldIt) {
  const uint32_t alphaMaker = plain->Database("alpha", true), betaMaker = plain->Database("beta", true);
  for (uint32_t db : {alphaMaker, betaMaker}) ASSERT_TRUE(plain->c->Call(Request(db, Database::kClose)).IsOK());
  Session first(LoginPlain()), second(LoginPlain()), third(LoginPlain());
  first.Database("alpha", false);
  second.Database("beta", false);
  third.Database("alpha", false);
  third.Database("beta", false);
  auto holders = [&](const std::string& name) {
    std::vector<uint32_t> ids;
    for (uint16_t index = 1; index <= 6; ++index) {
      Reply r = admin.c->Call(Request(admin.Id(), Admin::kGetDatabaseClientInfo).Str(name).U16(index));
      EXPECT_TRUE(r.IsOK());
      if (const uint32_t id = r.Proxy()) ids.push_back(id);
    }
    std::sort(ids.begin(), ids.end());
    return ids;
  };
  auto sorted = [](std::vector<uint32_t> ids) {
    std::sort(ids.begin(), ids.end());
    return ids;
  };
  EXPECT_EQ(holders("alpha"), sorted({first.Id(), third.Id()}));
  EXPECT_EQ(holders("BETA.lrdb"), sorted({second.Id(), third.Id()}));
  EXPECT_EQ(holders("master"), std::vector<uint32_t>{admin.Id()});

  // Nobody but the administrator holds the system database: nobody goes.
  ASSERT_TRUE(admin.Execute(master, "DISCONNECT DATABASE master").IsOK());
  ASSERT_TRUE(admin.Execute(master, "DISCONNECT DATABASE beta").IsOK());
  EXPECT_TRUE(second.c->WaitForClose());
  EXPECT_TRUE(third.c->WaitForClose());
  EXPECT_TRUE(first.c->Call(Request(first.Id(), SessionCommands::kPing)).IsOK());
  EXPECT_TRUE(plain->c->Call(Request(plain->Id(), SessionCommands::kPing)).IsOK());
  EXPECT_EQ(holders("alpha"), std::vector<uint32_t>{first.Id()});
}

}  // namespace
