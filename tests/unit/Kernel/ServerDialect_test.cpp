// The kernel's call-back statements: recognised before SQLite, their literals handed to the
// installed server (or, for GRANT and REVOKE, to the acting client) as data, their answers
// as one-row cursors, and the refusals when nothing is installed or a statement is malformed.
#include <string>
#include <vector>

#include "KernelTestUtil.h"
#include "RecordingClient.h"
#include "LShared/Exceptions.h"
#include "LShared/Location.h"

using namespace drel;
using kerneltest::KernelTest;
using kerneltest::RecordingClient;

namespace {

std::string U(const String& s) { return s.ToUTF8(); }

// Records every call as one line of text; a name "dup" fails as the server fails it.
class RecordingServer : public Unknown_Imp<lsql::I_Server> {
 public:
  void* QueryInterface(luint32 iid) override { return iid == kIID ? this : nullptr; }
  String get_Description() override { return String(); }
  String GetVariable(const String& name) override {
    calls.push_back("GetVariable(" + U(name) + ")");
    return U(name) == "port" ? String("15432") : String();
  }
  String GetVariable(const UChar* name) override { return GetVariable(String(name)); }
  int SetVariable(const String& name, const String& value) override {
    calls.push_back("SetVariable(" + U(name) + "," + U(value) + ")");
    return U(name) == "nosuch" ? -1 : 1;
  }
  int SetVariable(const UChar* name, const UChar* value) override { return SetVariable(String(name), String(value)); }
  luint32 get_VariableCount() override { return 0; }
  void RegisterDatabase(const String& name, const String& path) override {
    calls.push_back("RegisterDatabase(" + U(name) + "," + U(path) + ")");
  }
  void RenameDatabase(const String&, const String&) override {}
  bool UnregisterDatabase(const String& name) override {
    calls.push_back("UnregisterDatabase(" + U(name) + ")");
    return U(name) != "busy";
  }
  bool IsDatabaseEncrypted(const String&) override { return false; }
  void DisconnectDatabaseClients(const String& name) override {
    calls.push_back("DisconnectDatabaseClients(" + U(name) + ")");
  }
  void RegisterProject(const String& name, const String& path) override {
    calls.push_back("RegisterProject(" + U(name) + "," + U(path) + ")");
  }
  void RenameProject(const String&, const String&) override {}
  bool UnregisterProject(const String& name) override {
    calls.push_back("UnregisterProject(" + U(name) + ")");
    return false;
  }
  bool IsProjectEncrypted(const String&) override { return false; }
  luint16 get_DatabaseCount() override { return 3; }
  luint16 get_ProjectCount() override { return 2; }
  smart_ptr<I_Unknown> get_DatabaseInfo(luint32) override { return nullptr; }
  smart_ptr<I_Unknown> get_ProjectInfo(luint32) override { return nullptr; }
  void CreateUser(const String& name, const String& password, bool isAdmin) override {
    if (U(name) == "dup") throw xConnectionError(0x82511);
    calls.push_back("CreateUser(" + U(name) + "," + U(password) + "," + (isAdmin ? "admin" : "user") + ")");
  }
  void AlterUser(const String&, const String&, bool) override {}
  void DropUser(const String& name) override { calls.push_back("DropUser(" + U(name) + ")"); }
  void DropGroup(const String&) override {}
  void AddUserToGroup(const String&, const String&) override {}
  void RemoveUserFromGroup(const String&, const String&) override {}
  luint32 get_GroupCount() override { return 0; }
  void RenameUser(const String&, const String&) override {}
  void KillConnection(luint32 id) override { calls.push_back("KillConnection(" + std::to_string(id) + ")"); }
  void SetUserOption(const String&, const String&) override {}
  bool IsUserInGroup(const String&, const String&) override { return false; }
  void ReloadSettings() override {}

  std::vector<std::string> calls;
};

class ServerDialect : public KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    NewDatabase("master.lrdb", 0);
    server = new RecordingServer();
    lsql::SetServer(server.get());
    gpCurrentClientHandler = &client;
  }
  void TearDown() override {
    lsql::SetServer(nullptr);
    gpCurrentClientHandler = nullptr;
    KernelTest::TearDown();
  }
  luint32 ErrorOf(const std::string& statement) {
    try {
      mSql->SqlExecute(String::FromUTF8(statement));
    } catch (const xException& e) {
      return e.get_ErrorCode();
    }
    return 0;
  }
  // The one value of the one row a statement answers, as text.
  std::string Row(const std::string& statement, const char* column) {
    smart_ptr<lsql::I_Cursor> c = mSql->SqlSelect(String::FromUTF8(statement));
    EXPECT_EQ(c->get_RecordCount(), 1u);
    EXPECT_EQ(c->get_FieldCount(), 1u);
    EXPECT_EQ(U(c->get_Field(1)->get_Name()), column);
    c->FirstRecord();
    return U(c->get_Field(1)->get_Value()->get_String());
  }

  smart_ptr<RecordingServer> server;
  RecordingClient client;
};

TEST_F(ServerDialect, StatementsReachTheirCallWithTheirLiteralsAsData) {
  const struct {
    const char* statement;
    const char* call;
  } cases[] = {
      {"CREATE USER bob PASSWORD 'secret'", "CreateUser(bob,secret,user)"},
      {"create user \"Bob Smith\" password 'x' admin;", "CreateUser(Bob Smith,x,admin)"},
      {"CREATE USER 'o''neil' PASSWORD 'it''s''; DROP TABLE sysuser; --'", "CreateUser(o'neil,it's'; DROP TABLE sysuser; --,user)"},
      {"DROP USER [bob]", "DropUser(bob)"},
      {"SET VARIABLE LogToConsole = 1", "SetVariable(LogToConsole,1)"},
      {"SET VARIABLE bonjourservicename = 'a '' b'", "SetVariable(bonjourservicename,a ' b)"},
      {"REGISTER DATABASE Sales PATH '/data/sales.lrdb'", "RegisterDatabase(Sales,/data/sales.lrdb)"},
      {"REGISTER DATABASE sales.lrdb", "RegisterDatabase(sales.lrdb,)"},
      {"REGISTER PROJECT reports", "RegisterProject(reports,)"},
      {"DISCONNECT DATABASE sales", "DisconnectDatabaseClients(sales)"},
      {"KILL CONNECTION 17", "KillConnection(17)"},
      {"KILL CONNECTION 0x11;", "KillConnection(17)"},
      {"UNREGISTER DATABASE sales", "UnregisterDatabase(sales)"},
      {"UNREGISTER PROJECT reports", "UnregisterProject(reports)"},
  };
  mSql->SqlExecute(String("CREATE TABLE sysuser (name TEXT)"));
  for (const auto& c : cases) {
    server->calls.clear();
    EXPECT_EQ(mSql->SqlExecute(String(c.statement)), 0u) << c.statement;
    ASSERT_EQ(server->calls.size(), 1u) << c.statement;
    EXPECT_EQ(server->calls[0], c.call) << c.statement;
  }
  // Nothing of the literals ran as SQL.
  EXPECT_TRUE(mSql->get_BaseDatabase()->get_Table(String("sysuser")));
  EXPECT_NO_THROW(mSql->SqlSelect(String("SELECT name FROM sysuser")));
}

TEST_F(ServerDialect, AnswersAreOneRowCursors) {
  EXPECT_EQ(Row("SHOW VARIABLE port", "value"), "15432");
  EXPECT_EQ(Row("SHOW VARIABLE nosuch", "value"), "");
  EXPECT_EQ(Row("SHOW DATABASE COUNT", "count"), "3");
  EXPECT_EQ(Row("show project count;", "count"), "2");
  EXPECT_EQ(Row("UNREGISTER DATABASE sales", "closed"), "1");
  EXPECT_EQ(Row("UNREGISTER DATABASE busy", "closed"), "0");
  // A statement without an answer cannot be a selection, and does not run as one.
  server->calls.clear();
  EXPECT_THROW(mSql->SqlSelect(String("DROP USER bob")), xSqlError);
  EXPECT_TRUE(server->calls.empty());
}

TEST_F(ServerDialect, GrantAndRevokeGoToTheActingClient) {
  const struct {
    const char* statement;
    const char* call;
  } cases[] = {
      {"GRANT 6 ON DATABASE Sales TO bob, \"ALICE\"", "Grant(1,Sales,6,bob,ALICE)"},
      {"GRANT ALL ON SERVER TO bob", "Grant(0,,4294967295,bob)"},
      {"REVOKE 0x2 ON PROJECT reports FROM bob;", "Revoke(2,reports,2,bob)"},
  };
  for (const auto& c : cases) {
    client.calls.clear();
    mSql->SqlExecute(String(c.statement));
    ASSERT_EQ(client.calls.size(), 1u) << c.statement;
    EXPECT_EQ(client.calls[0], c.call) << c.statement;
  }
  gpCurrentClientHandler = nullptr;
  EXPECT_EQ(ErrorOf("GRANT 1 ON SERVER TO bob"), 0x51505u);
}

TEST_F(ServerDialect, RefusalsChangeNothing) {
  const struct {
    const char* statement;
    luint32 code;
  } cases[] = {
      {"CREATE USER", 0x51504},
      {"CREATE USER bob PASSWORD secret", 0x51504},  // a password is a string
      {"CREATE USER bob PASSWORD 'x' ADMIN extra", 0x51504},
      {"DROP USER bob; DROP TABLE sysuser", 0x51504},  // one statement only
      {"SET VARIABLE port 5", 0x51504},
      {"SET VARIABLE port = 'open", 0x51504},
      {"KILL CONNECTION bob", 0x51504},
      {"KILL CONNECTION 99999999999", 0x51504},
      {"GRANT 1 ON TABLE t TO bob", 0x51504},
      {"GRANT 1 ON SERVER TO", 0x51504},
      {"REVOKE 1 ON SERVER TO bob", 0x51504},
      {"SET VARIABLE nosuch = 1", 0x51505},  // the server knows no such variable
      {"CREATE USER dup PASSWORD 'x'", 0x82511},  // the server's own failure passes unchanged
  };
  for (const auto& c : cases) EXPECT_EQ(ErrorOf(c.statement), c.code) << c.statement;
  // Only the statement the server itself refused reached it.
  EXPECT_EQ(server->calls, std::vector<std::string>{"SetVariable(nosuch,1)"});
}

// What the server reads of a client's text before the statement's turn (IsKillConnection)
// is what running it does: the text is taken for KILL CONNECTION, with its id, exactly when
// its run calls the server's KillConnection with that id.
TEST_F(ServerDialect, TheKillSeenBeforeTheRunIsTheOneTheRunMakes) {
  const std::string past(2u << 20, ' ');
  const std::string cases[] = {
      "KILL CONNECTION 17",
      "kill connection 0x11;",
      " \tKILL\n CONNECTION   5 ; ",
      "KILL CONNECTION 5; SELECT 1",
      "KILL CONNECTION 5 -- the slow one",
      "KILL CONNECTION bob",
      "KILL CONNECTION 99999999999",
      "KILL CONNECTION",
      "KILL CONNECTIONS 5",
      "KILL 5",
      "/* first */ KILL CONNECTION 5",
      "SELECT 'KILL CONNECTION 5'",
      std::string("KILL CONNECTION 6\0 garbage after the end", 41),
      "KILL CONNECTION 7" + past,
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text.substr(0, 60));
    const String statement = String::FromUTF8(text);
    luint32 seen = 0;
    const bool recognised = lsql::IsKillConnection(statement, &seen);
    server->calls.clear();
    try {
      mSql->SqlExecute(statement);
    } catch (const xException&) {
    }
    const std::vector<std::string> expected =
        recognised ? std::vector<std::string>{"KillConnection(" + std::to_string(seen) + ")"} : std::vector<std::string>{};
    EXPECT_EQ(server->calls, expected);
  }
  // The same for a text of UTF-16 units.
  luint32 seen = 0;
  EXPECT_TRUE(lsql::IsKillConnection(String(u"KILL CONNECTION 9"), &seen));
  EXPECT_EQ(seen, 9u);
}

// A text whose run asks the acting client to make a database is one the server reads as
// CREATE DATABASE before the statement's turn (IsCreateDatabase), so that it runs where the
// new database's syncs may let the locks go; the reading takes nothing else for it.
TEST_F(ServerDialect, EveryCreateDatabaseRunIsSeenBeforeTheRun) {
  const std::string past(2u << 20, ' ');
  const struct {
    std::string text;
    bool seen;
  } cases[] = {
      {"CREATE DATABASE fresh", true},
      {" \tcreate\n database [two words];", true},
      {"CREATE DATABASE 'quoted'", true},
      {"CREATE DATABASE", true},  // refused by its run: seen all the same
      {"CREATE DATABASE a b", true},
      {"CREATE DATABASES fresh", false},
      {"CREATE TABLE fresh (x INTEGER)", false},
      {"/* first */ CREATE DATABASE fresh", false},
      {"SELECT 'CREATE DATABASE fresh'", false},
      {"OPEN DATABASE fresh", false},
      {std::string("CREATE DATABASE six\0 garbage after the end", 42), true},
      {"CREATE DATABASE seven" + past, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 60));
    const String statement = String::FromUTF8(c.text);
    EXPECT_EQ(lsql::IsCreateDatabase(statement), c.seen);
    client.calls.clear();
    try {
      mSql->SqlExecute(statement);
    } catch (const xException&) {
    }
    bool asked = false;
    for (const std::string& call : client.calls) asked = asked || call.rfind("CreateKernelDatabase(", 0) == 0;
    if (asked) {
      EXPECT_TRUE(c.seen) << "the run made a database the server did not see coming";
    }
  }
  EXPECT_TRUE(lsql::IsCreateDatabase(String(u"CREATE DATABASE utf16")));
}

// A text whose run calls back (the server or the acting client) is one the server reads as a
// statement of its own before the statement's turn (IsServerStatement), so that it runs where
// the system database's sync after it may let the locks go.
TEST_F(ServerDialect, EveryCallBackRunIsSeenBeforeTheRun) {
  const struct {
    std::string text;
    bool seen;
  } cases[] = {
      {"CREATE USER bob PASSWORD 'x'", true},
      {" drop\n user bob;", true},
      {"GRANT 1 ON DATABASE master TO bob", true},
      {"REVOKE 1 ON DATABASE master FROM bob", true},
      {"REGISTER DATABASE sales", true},
      {"UNREGISTER DATABASE sales", true},
      {"SET VARIABLE port = 1", true},
      {"CREATE DATABASE fresh", true},
      {"CREATE USER", true},  // refused by its run: seen all the same
      {"CREATE TABLE bob (x INTEGER)", false},
      {"SELECT 'CREATE USER bob'", false},
      {"/* first */ DROP USER bob", false},
      {"INSERT INTO t (x) VALUES (1)", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const String statement = String::FromUTF8(c.text);
    EXPECT_EQ(lsql::IsServerStatement(statement), c.seen);
    server->calls.clear();
    client.calls.clear();
    try {
      mSql->SqlExecute(statement);
    } catch (const xException&) {
    }
    // The acting client's checks of rights and formats are every statement's, not call-backs.
    bool calledBack = !server->calls.empty();
    for (const std::string& call : client.calls)
      calledBack = calledBack || (call.rfind("CheckPrivilege(", 0) != 0 && call.rfind("SyncDateTimeFormat(", 0) != 0);
    if (calledBack) {
      EXPECT_TRUE(c.seen) << "the run called back where the server did not see it coming";
    }
  }
}

TEST_F(ServerDialect, WithoutAnInstalledServerTheStatementsFail) {
  lsql::SetServer(nullptr);
  for (const char* s : {"CREATE USER bob PASSWORD 'x'", "DROP USER bob", "SET VARIABLE port = 1", "KILL CONNECTION 5",
                        "REGISTER DATABASE x", "SHOW DATABASE COUNT"})
    EXPECT_EQ(ErrorOf(s), 0x51505u) << s;
  EXPECT_TRUE(server->calls.empty());
}

TEST_F(ServerDialect, OtherStatementsStillGoToSqlite) {
  // Words that only begin like a call-back statement, and SQLite's own statements.
  EXPECT_EQ(ErrorOf("CREATE TABLE showings(a INTEGER)"), 0u);
  EXPECT_EQ(ErrorOf("INSERT INTO showings VALUES(1)"), 0u);
  EXPECT_EQ(ErrorOf("DROP TABLE showings"), 0u);
  EXPECT_NE(ErrorOf("CREATE USERS bob"), 0u);  // SQLite's syntax error, not ours
  EXPECT_TRUE(server->calls.empty());
}

}  // namespace
