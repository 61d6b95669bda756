// SQL connections (session code 13) and the SQL database commands of database objects, over
// the wire: the active database and its refusals, the reply forms of both alike, the log
// lines, release, the statements with rows of values, and the statements that open or create
// a database for the database object they run on.
#include <gtest/gtest.h>

#include <string>

#include "CursorReply.h"
#include "MethodCodes.h"
#include "SqlTestClient.h"

namespace {

using lclient::Reply;
using lclient::Request;
using sessions::SessionServer;
using namespace sqltest;
using namespace methods;

// An administrator's client with the database "shared" (table T of integers 1, 2, 3) made.
struct Fixture {
  SessionServer server;
  Client admin{server};
  uint32_t shared = 0;
  Fixture() {
    shared = admin.CreateDatabase("shared");
    EXPECT_TRUE(admin.Execute(shared, kDbSqlExecute, "CREATE TABLE T (a INTEGER)").IsOK());
    EXPECT_TRUE(admin.Execute(shared, kDbSqlExecute, "INSERT INTO T (a) VALUES (1), (2), (3)").IsOK());
  }
};

TEST(SqlConnection, AnAdministratorWithoutActiveDatabaseWorksOnTheSystemDatabase) {
  SessionServer server;
  Client admin(server);
  const uint32_t connection = admin.NewConnection();
  ASSERT_NE(connection, 0u);
  EXPECT_NE(connection, admin.Id());
  EXPECT_EQ(admin.GetActive(connection), 0u);

  // An execute answers the affected count and nothing more.
  Reply changed = admin.Execute(connection, kSqlExecute, "UPDATE sysuser SET is_admin = is_admin WHERE name = ?",
                                {Bound::Text(sessions::kAdmin)});
  ASSERT_TRUE(changed.IsOK()) << changed.Error().text;
  EXPECT_EQ(changed.U32(), 1u);
  EXPECT_EQ(changed.Left(), 0u);

  // A select answers database id 0 and streams the records, whatever location was asked.
  for (int16_t location : {1, 2}) {
    SCOPED_TRACE(location);
    Reply rows = admin.Select(connection, kSqlSelect, "SELECT count(*) FROM sysuser", location);
    ASSERT_TRUE(rows.IsOK()) << rows.Error().text;
    EXPECT_EQ(rows.Proxy(), 0u);
    EXPECT_EQ(cursorreply::ReadIntegerColumn(rows, lclient::kVersion), std::vector<int64_t>{1});
    EXPECT_EQ(rows.Left(), 0u);
  }
  // A query's result: an affected-record count, with the tail of the reply's version.
  Reply query = admin.Select(connection, kSqlQuery, "UPDATE sysuser SET is_admin = is_admin");
  ASSERT_TRUE(query.IsOK()) << query.Error().text;
  EXPECT_EQ(query.Proxy(), 0u);
  EXPECT_EQ(query.I32(), 3);
  query.U16();
  EXPECT_EQ(query.U32(), 1u);
  EXPECT_FALSE(query.Bool());  // no date format to report
  EXPECT_EQ(query.U16(), 0);
  query.U32();
  EXPECT_EQ(query.Left(), 0u);
  EXPECT_NE(server.Logs().find("SqlConnection object created."), std::string::npos);
}

TEST(SqlConnection, AUserNeedsAnActiveDatabaseOfItsOwn) {
  Fixture f;
  ASSERT_TRUE(f.admin.Execute(f.admin.NewConnection(), kSqlExecute, "CREATE USER bob PASSWORD 'bobs-pw'").IsOK());
  Client bob(f.server, "bob", "bobs-pw");
  const uint32_t connection = bob.NewConnection();
  EXPECT_EQ(ErrorCode(bob.Execute(connection, kSqlExecute, "DELETE FROM sysuser")), 0x8250Fu);
  EXPECT_EQ(ErrorCode(bob.Select(connection, kSqlSelect, "SELECT 1")), 0x8250Fu);
  EXPECT_EQ(ErrorCode(bob.PutActive(connection, 0)), 0x8250Fu);

  const uint32_t db = bob.OpenDatabase("shared");
  ASSERT_TRUE(bob.PutActive(connection, db).IsOK());
  EXPECT_EQ(bob.GetActive(connection), db);
  EXPECT_EQ(bob.Integers(connection, kSqlSelect, "SELECT a FROM T ORDER BY a"), (std::vector<int64_t>{1, 2, 3}));
  // The reply names the database the statement ran on.
  Reply rows = bob.Select(connection, kSqlSelect, "SELECT a FROM T");
  ASSERT_TRUE(rows.IsOK());
  EXPECT_EQ(rows.Proxy(), db);

  // A connection made while a database is current starts on it.
  EXPECT_EQ(bob.GetActive(bob.NewConnection()), db);

  // Another kind of object is taken as no database at all, for a user too.
  Reply table = bob.Named(db, kGetTableByName, "T");
  ASSERT_TRUE(table.IsOK());
  ASSERT_TRUE(bob.PutActive(connection, table.Proxy()).IsOK());
  EXPECT_EQ(bob.GetActive(connection), 0u);
  EXPECT_EQ(ErrorCode(bob.Select(connection, kSqlSelect, "SELECT a FROM T")), 0x8250Fu);

  // A proxy id the session never issued is an error reply; the session goes on.
  EXPECT_EQ(ErrorCode(bob.PutActive(connection, 0x7777)), 0x82513u);
  EXPECT_TRUE(bob.Ping());
  EXPECT_EQ(ErrorCode(bob.Call(connection, 0x12345678)), 0xA000u);
  EXPECT_TRUE(bob.Ping());
}

TEST(SqlConnection, AClosedActiveDatabaseIsNeverReplacedByTheSystemDatabase) {
  Fixture f;
  const uint32_t connection = f.admin.NewConnection();
  EXPECT_EQ(f.admin.GetActive(connection), f.shared);

  // Closed by its Close command: the connection still names it and refuses statements.
  ASSERT_TRUE(f.admin.Call(f.shared, kClose).IsOK());
  Reply refused = f.admin.Select(connection, kSqlSelect, "SELECT a FROM T");
  ASSERT_TRUE(refused.IsError());
  Reply::ErrorInfo e = refused.Error();
  EXPECT_EQ(e.code, 0x82517u);
  EXPECT_NE(e.text.find("shared"), std::string::npos) << e.text;
  EXPECT_EQ(f.admin.GetActive(connection), f.shared);
  // Nor does the object itself run statements on the database it closed, which others may
  // hold open: SqlQueryEx reaches the closed database of the object's own (0x59506, not open).
  EXPECT_EQ(ErrorCode(f.admin.QueryEx(f.shared, kDbSqlQueryEx, "DELETE FROM T")), 0x59506u);
  EXPECT_EQ(ErrorCode(f.admin.Execute(f.shared, kDbSqlExecute, "DELETE FROM T")), 0x82517u);
  ASSERT_TRUE(f.admin.Call(f.shared, kOpen).IsOK());
  EXPECT_EQ(f.admin.Integers(connection, kSqlSelect, "SELECT a FROM T WHERE a = 2"), std::vector<int64_t>{2});

  // Released: no active database, and still no statement goes to the system database.
  ASSERT_TRUE(f.admin.Call(f.shared, kRelease).IsOK());
  EXPECT_EQ(f.admin.GetActive(connection), 0u);
  for (uint32_t code : {uint32_t(kSqlSelect), uint32_t(kSqlQuery)}) {
    Reply gone = f.admin.Select(connection, code, "SELECT count(*) FROM sysuser");
    ASSERT_TRUE(gone.IsError());
    EXPECT_EQ(gone.Error().code, 0x82517u);
  }
  EXPECT_EQ(ErrorCode(f.admin.Execute(connection, kSqlExecute, "DELETE FROM sysuser")), 0x82517u);
  // Only the client's own choice of none makes it the system database.
  ASSERT_TRUE(f.admin.PutActive(connection, 0).IsOK());
  EXPECT_EQ(f.admin.Integers(connection, kSqlSelect, "SELECT count(*) FROM sysuser"), std::vector<int64_t>{1});
}

// Every statement of a connection, on a database of the client's or on the system database,
// and every statement with rows of values is client SQL, under the same confinement as the
// database object's statements.
TEST(SqlConnection, StatementsAreConfinedOnEveryPath) {
  Fixture f;
  const uint32_t onShared = f.admin.NewConnection();
  const uint32_t onMaster = f.admin.NewConnection();
  ASSERT_TRUE(f.admin.PutActive(onMaster, 0).IsOK());
  const char* const kEscapes[] = {
      "ATTACH ':memory:' AS m",
      "SELECT name, sql FROM sqlite_master",
      "SELECT * FROM _lk_fields",
      "PRAGMA writable_schema = ON",
      "BEGIN",
  };
  for (const char* sql : kEscapes) {
    SCOPED_TRACE(sql);
    for (uint32_t connection : {onShared, onMaster}) {
      EXPECT_EQ(ErrorCode(f.admin.Execute(connection, kSqlExecute, sql)), 0x51505u);
      EXPECT_EQ(ErrorCode(f.admin.Select(connection, kSqlSelect, sql)), 0x51505u);
      EXPECT_EQ(ErrorCode(f.admin.Select(connection, kSqlQuery, sql)), 0x51505u);
      EXPECT_EQ(ErrorCode(f.admin.QueryEx(connection, kSqlQueryEx, sql)), 0x51505u);
    }
    EXPECT_EQ(ErrorCode(f.admin.ExecuteRows(f.shared, sql, {})), 0x51505u);
  }
  EXPECT_EQ(f.admin.Integers(onShared, kSqlSelect, "SELECT a FROM T ORDER BY a"), (std::vector<int64_t>{1, 2, 3}));
  EXPECT_EQ(f.admin.Integers(onMaster, kSqlSelect, "SELECT count(*) FROM sysuser"), std::vector<int64_t>{1});
}

TEST(SqlConnection, ReleaseAnswersBareAndTheIdThenEndsTheSession) {
  SessionServer server;
  Client admin(server);
  const uint32_t connection = admin.NewConnection();
  Reply released = admin.Call(connection, kRelease);
  ASSERT_TRUE(released.IsOK());
  EXPECT_EQ(released.paramCount, 0);
  EXPECT_EQ(released.objectId, 0u);
  EXPECT_NE(server.Logs().find("SqlConnection object memory released."), std::string::npos);
  admin.c->Send(Request(connection, kGetActiveDatabase));
  Reply notice = admin.c->Receive();
  ASSERT_TRUE(notice.IsNotice());
  EXPECT_EQ(notice.Error().code, 0x82513u);
  EXPECT_TRUE(admin.c->WaitForClose());
}

TEST(SqlConnection, ALongStatementIsLoggedCutAndRunsWhole) {
  Fixture f;
  const uint32_t connection = f.admin.NewConnection();
  std::string sql = "SELECT a FROM T WHERE a = 0";
  while (sql.size() < 3100) sql += " OR a = 0";
  sql += " OR a = 3";
  ASSERT_GT(sql.size(), 3000u);
  EXPECT_EQ(f.admin.Integers(connection, kSqlSelect, sql), std::vector<int64_t>{3});
  const std::string logs = f.server.Logs();
  const std::size_t line = logs.find("I_SqlConnection ' ' SqlSelect '" + sql.substr(0, 3000) + "'.");
  ASSERT_NE(line, std::string::npos);
  EXPECT_EQ(logs.substr(line, logs.find('\n', line) - line).find("OR a = 3"), std::string::npos);
  // Quoted literals never reach the log.
  ASSERT_TRUE(f.admin.Execute(connection, kSqlExecute, "INSERT INTO T (a) SELECT 9 WHERE 'pa55' <> ''").IsOK());
  EXPECT_EQ(f.server.Logs().find("pa55"), std::string::npos);
}

TEST(SqlConnection, QueriesAndSelectsLeaveCursorObjectsOnTheActiveDatabase) {
  Fixture f;
  const uint32_t connection = f.admin.NewConnection();
  Reply kept = f.admin.Select(connection, kSqlSelect, "SELECT a FROM T", 2);
  ASSERT_TRUE(kept.IsOK()) << kept.Error().text;
  EXPECT_EQ(kept.Proxy(), f.shared);
  ASSERT_TRUE(kept.Bool());
  const uint32_t cursor = kept.Proxy();
  EXPECT_NE(cursor, 0u);
  EXPECT_TRUE(f.admin.Call(cursor, kRelease).IsOK());
  Reply inserted = f.admin.QueryEx(connection, kSqlQueryEx, "INSERT INTO T (a) VALUES (4)");
  ASSERT_TRUE(inserted.IsOK()) << inserted.Error().text;
  EXPECT_EQ(inserted.Proxy(), f.shared);
  EXPECT_EQ(inserted.I32(), 3);
  inserted.U16();
  EXPECT_EQ(inserted.U32(), 1u);
  // A kernel error leaves the connection as it was.
  EXPECT_NE(ErrorCode(f.admin.Execute(connection, kSqlExecute, "INSERT INTO Nowhere VALUES (1)")), 0u);
  EXPECT_EQ(f.admin.GetActive(connection), f.shared);
  EXPECT_EQ(f.admin.Integers(connection, kSqlSelect, "SELECT count(*) FROM T"), std::vector<int64_t>{4});
}

// One statement form sent to a database object and to an SQL connection on it.
struct StatementForm {
  const char* name;
  uint32_t databaseCode, connectionCode;
  Reply (*send)(Client& client, uint32_t object, uint32_t code, const std::string& sql);
};

const StatementForm kStatementForms[] = {
    {"execute", kDbSqlExecute, kSqlExecute,
     [](Client& c, uint32_t o, uint32_t code, const std::string& sql) { return c.Execute(o, code, sql); }},
    {"select", kDbSqlSelect, kSqlSelect,
     [](Client& c, uint32_t o, uint32_t code, const std::string& sql) { return c.Select(o, code, sql); }},
    {"query", kDbSqlQuery, kSqlQuery,
     [](Client& c, uint32_t o, uint32_t code, const std::string& sql) { return c.Select(o, code, sql); }},
    {"query with options", kDbSqlQueryEx, kSqlQueryEx,
     [](Client& c, uint32_t o, uint32_t code, const std::string& sql) { return c.QueryEx(o, code, sql); }},
};

TEST(SqlStatements, ADatabaseObjectAndAConnectionOnItAnswerTheSameButForTheDatabaseId) {
  // The same statement on the same data: the connection's reply is the database object's
  // with the database's proxy id in front (none for an execute).
  const char* const kStatements[] = {"SELECT a, a * 2 FROM T ORDER BY a", "UPDATE T SET a = a WHERE a > 1",
                                     "SELECT count(*) FROM T WHERE a = 0"};
  for (const StatementForm& form : kStatementForms) {
    for (const char* sql : kStatements) {
      SCOPED_TRACE(std::string(form.name) + ": " + sql);
      Fixture f;
      const uint32_t connection = f.admin.NewConnection();
      Reply direct = form.send(f.admin, f.shared, form.databaseCode, sql);
      Reply through = form.send(f.admin, connection, form.connectionCode, sql);
      if (direct.IsError()) {
        // A select of a statement that gives no rows is refused alike.
        EXPECT_EQ(ErrorCode(through), direct.Error().code);
        continue;
      }
      ASSERT_TRUE(direct.IsOK());
      ASSERT_TRUE(through.IsOK()) << through.Error().text;
      if (form.databaseCode != kDbSqlExecute) {
        EXPECT_EQ(through.Proxy(), f.shared);
      }
      EXPECT_EQ(through.Data(through.Left()), direct.Data(direct.Left()));
    }
  }
}

TEST(SqlStatements, EveryStatementCommandLogsItsLineAndItsTiming) {
  Fixture f;
  const uint32_t connection = f.admin.NewConnection();
  struct Case {
    uint32_t object;
    Reply (*send)(Client& client, uint32_t object, uint32_t code, const std::string& sql);
    uint32_t code;
    std::string sql, line;
  };
  const auto rows = [](Client& c, uint32_t o, uint32_t, const std::string& sql) { return c.ExecuteRows(o, sql, {}); };
  const std::vector<Case> cases = {
      {f.shared, kStatementForms[0].send, kDbSqlExecute, "DELETE FROM T WHERE a = 11",
       "I_SqlDatabase ' ' SqlExecute 'DELETE FROM T WHERE a = 11' ."},
      {f.shared, kStatementForms[1].send, kDbSqlSelect, "SELECT a FROM T WHERE a = 12",
       "I_SqlDatabase 'shared' SqlSelect 'SELECT a FROM T WHERE a = 12'."},
      {f.shared, kStatementForms[2].send, kDbSqlQuery, "SELECT a FROM T WHERE a = 13",
       "I_SqlDatabase 'shared' SqlQuery 'SELECT a FROM T WHERE a = 13'."},
      {f.shared, kStatementForms[3].send, kDbSqlQueryEx, "SELECT a FROM T WHERE a = 14",
       "I_SqlDatabase ' ' SqlQueryEx 'SELECT a FROM T WHERE a = 14' ."},
      {f.shared, rows, kDbSqlExecuteRows, "DELETE FROM T WHERE a = 15",
       "I_SqlDatabase ' ' SqlExecute 'DELETE FROM T WHERE a = 15' ."},
      {connection, kStatementForms[0].send, kSqlExecute, "DELETE FROM T WHERE a = 21",
       "I_SqlConnection ' ' SqlExecute 'DELETE FROM T WHERE a = 21'."},
      {connection, kStatementForms[1].send, kSqlSelect, "SELECT a FROM T WHERE a = 22",
       "I_SqlConnection ' ' SqlSelect 'SELECT a FROM T WHERE a = 22'."},
      {connection, kStatementForms[2].send, kSqlQuery, "SELECT a FROM T WHERE a = 23",
       "I_SqlConnection ' ' SqlQuery 'SELECT a FROM T WHERE a = 23'."},
      {connection, kStatementForms[3].send, kSqlQueryEx, "SELECT a FROM T WHERE a = 24",
       "I_SqlConnection ' ' SqlQueryEx 'SELECT a FROM T WHERE a = 24'."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    Reply reply = c.send(f.admin, c.object, c.code, c.sql);
    ASSERT_TRUE(reply.IsOK()) << reply.Error().text;
    // The notice line, then the timing line of its statement.
    const std::string logs = f.server.Logs();
    const std::size_t line = logs.find(c.line + "\n");
    ASSERT_NE(line, std::string::npos) << logs;
    EXPECT_NE(logs.find("Takes: '", line), std::string::npos);
  }
}

TEST(SqlDatabase, StatementsWithRowsOfValues) {
  Fixture f;
  ASSERT_TRUE(f.admin.Execute(f.shared, kDbSqlExecute, "CREATE TABLE P (a INTEGER, b TEXT)").IsOK());
  Reply batch = f.admin.ExecuteRows(f.shared, "INSERT INTO P (a, b) VALUES (?, ?)",
                                    {{Bound::Int(1), Bound::Text("one")},
                                     {Bound::Int(2), Bound::Text("two")},
                                     {Bound::Int(3), Bound::Text("three")}});
  ASSERT_TRUE(batch.IsOK()) << batch.Error().text;
  EXPECT_EQ(batch.U32(), 3u);
  EXPECT_EQ(batch.Left(), 0u);
  EXPECT_EQ(f.admin.Integers(f.shared, kDbSqlSelect, "SELECT a FROM P WHERE b = 'two' OR b = 'three' ORDER BY a"),
            (std::vector<int64_t>{2, 3}));
  // No rows: the statement runs once without values.
  Reply once = f.admin.ExecuteRows(f.shared, "UPDATE P SET a = a + 10", {});
  ASSERT_TRUE(once.IsOK()) << once.Error().text;
  EXPECT_EQ(once.U32(), 3u);
  EXPECT_EQ(ErrorCode(f.admin.ExecuteRows(f.shared, "INSERT INTO P (a) VALUES (?)", {})), 0x51505u);
  // A row short of values fails; the rows before it stay done.
  EXPECT_EQ(ErrorCode(f.admin.ExecuteRows(f.shared, "INSERT INTO P (a, b) VALUES (?, ?)",
                                          {{Bound::Int(7), Bound::Text("seven")}, {Bound::Int(8)}})),
            0x51505u);
  EXPECT_EQ(f.admin.Integers(f.shared, kDbSqlSelect, "SELECT count(*) FROM P"), std::vector<int64_t>{4});
  EXPECT_NE(f.server.Logs().find("I_SqlDatabase ' ' SqlExecute 'INSERT INTO P (a, b) VALUES (?, ?)' ."),
            std::string::npos);
}

TEST(SqlDatabase, CursorCountBaseDatabaseAndTheCodesWithoutHandler) {
  Fixture f;
  Reply count = f.admin.Call(f.shared, kDbCursorCount);
  ASSERT_TRUE(count.IsOK());
  EXPECT_EQ(count.U32(), 0u);
  Reply kept = f.admin.Select(f.shared, kDbSqlSelect, "SELECT a FROM T", 2);
  ASSERT_TRUE(kept.IsOK());
  count = f.admin.Call(f.shared, kDbCursorCount);
  EXPECT_EQ(count.U32(), 1u);
  Reply base = f.admin.Call(f.shared, kDbBaseDatabase);
  ASSERT_TRUE(base.IsOK());
  EXPECT_EQ(base.Proxy(), f.shared);
  for (uint32_t code : {0x2AD3D8A8u, 0x88E66B36u}) EXPECT_EQ(ErrorCode(f.admin.Call(f.shared, code)), 0xA000u);
  EXPECT_TRUE(f.admin.Ping());

  // Closed: the base database answers, the others are refused.
  ASSERT_TRUE(f.admin.Call(f.shared, kClose).IsOK());
  EXPECT_EQ(f.admin.Call(f.shared, kDbBaseDatabase).Proxy(), f.shared);
  for (uint32_t code : {uint32_t(kDbCursorCount), 0x2AD3D8A8u}) EXPECT_EQ(ErrorCode(f.admin.Call(f.shared, code)), 0x82517u);
  EXPECT_EQ(ErrorCode(f.admin.ExecuteRows(f.shared, "DELETE FROM T", {})), 0x82517u);
}

TEST(SqlDatabase, TheDateFormatAClientSetsStaysWithItsDatabaseObject) {
  Fixture f;
  ASSERT_TRUE(f.admin.c->Call(Request(f.shared, Database::kPutDateFormat).I16(2)).IsOK());
  Reply format = f.admin.Call(f.shared, Database::kGetDateFormat);
  ASSERT_TRUE(format.IsOK());
  EXPECT_EQ(format.I16(), 2);
  // The next query result reports the new format.
  Reply query = f.admin.Select(f.shared, kDbSqlQuery, "UPDATE T SET a = a");
  ASSERT_TRUE(query.IsOK());
  EXPECT_EQ(query.I32(), 3);
  query.U16();
  query.U32();
  EXPECT_TRUE(query.Bool());
}

// "OPEN DATABASE" and "CREATE DATABASE" act for the database object they run on, through
// the registry: only plain names, registered for an open, never "master" for a user.
TEST(SqlDatabase, StatementsOpenAndCreateDatabasesOnlyByPlainRegisteredNames) {
  Fixture f;
  for (const char* name : {"'../shared'", "'a/b'", "'..'", "'/tmp/x'"}) {
    SCOPED_TRACE(name);
    const uint32_t db = f.admin.NewDatabase();
    EXPECT_EQ(ErrorCode(f.admin.QueryEx(db, kDbSqlQueryEx, std::string("OPEN DATABASE ") + name)), 0x82520u);
    EXPECT_EQ(ErrorCode(f.admin.QueryEx(db, kDbSqlQueryEx, std::string("CREATE DATABASE ") + name)), 0x82520u);
    EXPECT_EQ(f.admin.Call(db, kGetLocation).Str(), "");
  }
  const uint32_t unknown = f.admin.NewDatabase();
  EXPECT_EQ(ErrorCode(f.admin.QueryEx(unknown, kDbSqlQueryEx, "OPEN DATABASE nosuch")), 0x82504u);

  const uint32_t opened = f.admin.NewDatabase();
  Reply open = f.admin.QueryEx(opened, kDbSqlQueryEx, "OPEN DATABASE Shared");
  ASSERT_TRUE(open.IsOK()) << open.Error().text;
  EXPECT_EQ(f.admin.Call(opened, kGetLocation).Str(), "shared");
  EXPECT_EQ(f.admin.Integers(opened, kDbSqlSelect, "SELECT count(*) FROM T"), std::vector<int64_t>{3});

  const uint32_t created = f.admin.NewDatabase();
  Reply create = f.admin.QueryEx(created, kDbSqlQueryEx, "CREATE DATABASE fresh");
  ASSERT_TRUE(create.IsOK()) << create.Error().text;
  ASSERT_TRUE(f.admin.Execute(created, kDbSqlExecute, "CREATE TABLE N (a INTEGER)").IsOK());
  EXPECT_EQ(ErrorCode(f.admin.QueryEx(f.admin.NewDatabase(), kDbSqlQueryEx, "CREATE DATABASE fresh")), 0x82510u);
  EXPECT_EQ(ErrorCode(f.admin.QueryEx(f.admin.NewDatabase(), kDbSqlQueryEx, "CREATE DATABASE master")), 0x82510u);
  EXPECT_NE(f.admin.OpenDatabase("fresh"), 0u);

  ASSERT_TRUE(f.admin.Execute(f.admin.NewConnection(), kSqlExecute, "CREATE USER bob PASSWORD 'bobs-pw'").IsOK());
  Client bob(f.server, "bob", "bobs-pw");
  Reply master = bob.QueryEx(bob.NewDatabase(), kDbSqlQueryEx, "OPEN DATABASE master");
  ASSERT_TRUE(master.IsError());
  EXPECT_EQ(master.Error().code, 0x82519u);
  EXPECT_TRUE(bob.Ping());
}

// The SQL connections of a session that closes its databases keep working on the others,
// and DISCONNECT DATABASE ends only the sessions that have the database open.
TEST(SqlDatabase, DisconnectEndsOnlyTheSessionsWithTheDatabaseOpen) {
  Fixture f;
  Client holding(f.server);
  holding.OpenDatabase("shared");
  Client closed(f.server);
  const uint32_t db = closed.OpenDatabase("shared");
  ASSERT_TRUE(closed.Call(db, kClose).IsOK());
  ASSERT_TRUE(f.admin.Execute(f.admin.NewConnection(), kSqlExecute, "DISCONNECT DATABASE shared").IsOK());
  EXPECT_TRUE(holding.c->WaitForClose());
  EXPECT_TRUE(closed.Ping());
  EXPECT_TRUE(f.admin.Ping());
}

}  // namespace
