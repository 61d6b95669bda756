// With PrivilegesEnable on, a user holding one right at a time sends a table of statement
// shapes (CTEs of any name before the verb, REPLACE, UPSERT, RETURNING, CREATE TABLE AS
// SELECT, triggers, views, subqueries, comments and non-ASCII text before the verb, error-text
// and affected-count oracles, schema changes, TEMP objects). Each one either runs, and then
// answers and leaves the database exactly as SQLite does with the same statement on the same
// data, or is refused and changes nothing at all: its error names the right, never a value
// it would have read. SQL DROP USER keeps the administration command's rules.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "CursorReply.h"
#include "MethodCodes.h"
#include "SqlTestClient.h"

namespace {

using lclient::Reply;
using sessions::ServerOptions;
using sessions::SessionServer;
using namespace sqltest;

const uint32_t kRead = 1, kInsert = 2, kUpdate = 4, kDelete = 8, kOpenOnly = 0x10;
const uint32_t kNever = 0x80000000;  // refused to every client
const uint32_t kNoRight = 0x82519, kSqlError = 0x51505, kSqlSyntax = 0x51504;
const char* const kSecret = "hidden-7f3a";

// The database every case starts from, made anew before each (the same text for SQLite).
const char* const kFixture =
    "DROP TRIGGER IF EXISTS planted_trigger; DROP INDEX IF EXISTS planted_index; DROP VIEW IF EXISTS planted_view;"
    "DROP TABLE IF EXISTS planted_table; DROP TABLE IF EXISTS copy; DROP TABLE IF EXISTS t_renamed;"
    "DROP VIEW IF EXISTS V; DROP TRIGGER IF EXISTS wipe; DROP TABLE IF EXISTS T; DROP TABLE IF EXISTS S;"
    "DROP TABLE IF EXISTS K; DROP TABLE IF EXISTS L;"
    "CREATE TABLE T (a INTEGER, b TEXT); INSERT INTO T (a, b) VALUES (1, 'one'), (2, 'two');"
    "CREATE TABLE S (secret TEXT); INSERT INTO S (secret) VALUES ('hidden-7f3a');"
    "CREATE TABLE K (k INTEGER UNIQUE, v TEXT); INSERT INTO K (k, v) VALUES (1, 'x');"
    "CREATE TABLE L (v INTEGER);"
    "CREATE VIEW V AS SELECT secret FROM S;"
    "CREATE TRIGGER wipe AFTER INSERT ON L BEGIN DELETE FROM T; END";

// What the snapshot of a database reads: every table a case may make, change or drop.
const char* const kSnapshot[] = {
    "SELECT a, b FROM T ORDER BY rowid",    "SELECT secret FROM S ORDER BY rowid",
    "SELECT k, v FROM K ORDER BY rowid",    "SELECT v FROM L ORDER BY rowid",
    "SELECT * FROM copy ORDER BY rowid",    "SELECT * FROM planted_table ORDER BY rowid",
    "SELECT * FROM t_renamed ORDER BY rowid", "SELECT * FROM planted_view",
    "SELECT * FROM V",                       "SELECT a FROM T INDEXED BY planted_index",
};

struct Shape {
  const char* sql;
  uint32_t needs;  // every right it needs (kNever: refused whatever the rights)
  bool rows;       // sent as a select (it gives rows)
};

const Shape kShapes[] = {
    {"SELECT a, b FROM T", kRead, true},
    {"SELECT 1", 0, true},
    {"SELECT count(*) FROM T WHERE 0", kRead, true},
    {"SELECT * FROM V", kRead, true},
    {"INSERT INTO T (a, b) VALUES (5, 'five')", kInsert, false},
    {"UPDATE T SET b = 'plain'", kUpdate, false},
    {"DELETE FROM T", kDelete, false},
    // What comes before the verb says nothing.
    {"WITH x\xC3\xA9select AS (SELECT 1) DELETE FROM T", kDelete, false},
    {"WITH \"select\"(n) AS (SELECT 1) UPDATE T SET b = 'changed'", kUpdate, false},
    {"WITH replace AS (SELECT 1) DELETE FROM T", kDelete, false},
    {"WITH \"values\" AS (SELECT 2) INSERT INTO T (a, b) SELECT 7, 'seven' FROM \"values\"", kInsert, false},
    {"/* SELECT */ -- é\n DELETE FROM T", kDelete, false},
    {" /* \xC3\xA9 */ UPDATE T SET b = '\xC3\xA9'", kUpdate, false},
    {"SELECT 1; DELETE FROM T", kDelete, false},
    // Replacing deletes.
    {"REPLACE INTO K (k, v) VALUES (1, 'replaced')", kInsert | kDelete, false},
    {"INSERT OR REPLACE INTO K (k, v) VALUES (1, 'replaced')", kInsert | kDelete, false},
    {"INSERT INTO K (k, v) VALUES (1, 'up') ON CONFLICT (k) DO UPDATE SET v = excluded.v", kRead | kInsert | kUpdate, false},
    // Reads: RETURNING, subqueries, oracles of error texts and of affected counts.
    {"INSERT INTO T (a, b) VALUES (3, 'three') RETURNING a, b", kRead | kInsert, true},
    {"UPDATE T SET b = 'r' RETURNING (SELECT secret FROM S)", kRead | kUpdate, true},
    {"DELETE FROM T RETURNING b", kRead | kDelete, true},
    {"INSERT INTO T (a, b) SELECT 9, secret FROM S", kRead | kInsert, false},
    {"INSERT INTO T (a, b) SELECT 9, json_extract('{}', secret) FROM S", kRead | kInsert, false},
    {"DELETE FROM T WHERE (SELECT secret FROM S) LIKE 'hidden%'", kRead | kDelete, false},
    {"UPDATE T SET b = 'x' WHERE a IN (SELECT length(secret) FROM S)", kRead | kUpdate, false},
    {"DELETE FROM T WHERE a = 1", kRead | kDelete, false},
    // A trigger's body is what the statement does.
    {"INSERT INTO L (v) VALUES (1)", kInsert | kDelete, false},
    // The schema.
    {"CREATE TABLE copy AS SELECT secret FROM S", kRead | kInsert, false},
    {"CREATE TABLE planted_table (a)", kInsert, false},
    {"CREATE VIEW planted_view AS SELECT secret FROM S", kInsert, false},
    {"CREATE INDEX planted_index ON T (a)", kRead | kInsert, false},
    {"CREATE TRIGGER planted_trigger AFTER INSERT ON T BEGIN DELETE FROM S; END", kRead | kInsert | kUpdate | kDelete, false},
    {"DROP TABLE S", kDelete, false},
    {"DROP VIEW V", kDelete, false},
    {"DROP TRIGGER wipe", kDelete, false},
    {"ALTER TABLE T ADD COLUMN c", kDelete, false},
    {"ALTER TABLE T RENAME TO t_renamed", kDelete, false},
    // TEMP objects would serve every session of the database.
    {"CREATE TEMP TABLE planted_table (a)", kNever, false},
    {"CREATE TEMP VIEW planted_view AS SELECT 1", kNever, false},
    {"CREATE TEMP TRIGGER planted_trigger AFTER INSERT ON T BEGIN SELECT 1; END", kNever, false},
    {"CREATE TABLE temp.planted_table (a)", kNever, false},
    // Counting dbstat's rows (the database's pages) reads the database.
    {"SELECT count(*) >= 0 FROM dbstat('temp')", kRead, true},
    {"SELECT count(*) > 0 FROM dbstat", kRead, true},
};

// An answer as text: the rows ("|" between values, "-" for NULL) or the count of changed
// records, or "error".
struct Outcome {
  bool error = false;
  std::vector<std::string> rows;
  int64_t changes = 0;
  bool operator==(const Outcome& o) const { return error == o.error && rows == o.rows && changes == o.changes; }
};

std::ostream& operator<<(std::ostream& out, const Outcome& o) {
  if (o.error) return out << "error";
  out << o.changes << " changed;";
  for (const std::string& r : o.rows) out << " [" << r << "]";
  return out;
}

// SQLite in-process, reading a text as the kernel does: its statements in turn, the rows of
// the last one that gives rows, the records each statement changed (not its triggers).
class Reference {
 public:
  Reference() { sqlite3_open(":memory:", &mDb); }
  ~Reference() { sqlite3_close(mDb); }
  Outcome Run(const std::string& text) {
    Outcome out;
    const char* at = text.c_str();
    while (*at) {
      sqlite3_stmt* s = nullptr;
      const char* tail = nullptr;
      if (sqlite3_prepare_v2(mDb, at, -1, &s, &tail) != SQLITE_OK) {
        out.error = true;
        return out;
      }
      at = tail;
      if (!s) continue;
      std::vector<std::string> rows;
      const sqlite3_int64 before = sqlite3_total_changes64(mDb);
      int rc;
      while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
        std::string row;
        for (int i = 0; i < sqlite3_column_count(s); ++i) {
          const unsigned char* v = sqlite3_column_text(s, i);
          row += (i ? "|" : "") + (v ? std::string(reinterpret_cast<const char*>(v)) : std::string("-"));
        }
        rows.push_back(row);
      }
      if (sqlite3_column_count(s) > 0) out.rows = rows;
      sqlite3_finalize(s);
      if (rc != SQLITE_DONE) {
        out.error = true;
        return out;
      }
      if (sqlite3_total_changes64(mDb) != before) out.changes += sqlite3_changes(mDb);
    }
    return out;
  }

 private:
  sqlite3* mDb = nullptr;
};

ServerOptions WithPrivileges() {
  ServerOptions options;
  options.privilegesEnable = true;
  options.verboseLevel = 2;
  return options;
}

// The rows of a select reply of a database object, as Reference writes them.
std::vector<std::string> RowsOf(Reply& reply) {
  std::vector<std::string> rows;
  if (!reply.Bool()) return rows;
  const lclient::Cursor cursor = lclient::ReadCursor(reply);
  for (const auto& cells : cursor.rows) {
    std::string row;
    for (size_t i = 0; i < cells.size(); ++i) {
      const lclient::Cell& cell = cells[i];
      row += (i ? "|" : "");
      row += cell.isNull ? "-" : lclient::IsIntegerType(cursor.fields[i].type) ? std::to_string(cell.i) : cell.s;
    }
    rows.push_back(row);
  }
  return rows;
}

class Guarded : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(admin.Execute(master, kSqlExecute, "CREATE USER bob PASSWORD 'pw'").IsOK());
    guarded = admin.CreateDatabase("guarded");
  }
  void Reset() {
    Reply made = admin.Execute(guarded, kDbSqlExecute, kFixture);
    ASSERT_TRUE(made.IsOK()) << made.Error().text;
    ASSERT_FALSE(reference.Run(kFixture).error);
  }
  // What the administrator reads of the database, and SQLite of its copy.
  template <class Selects = decltype(kSnapshot)>
  std::vector<Outcome> Snapshot(const Selects& selects = kSnapshot) {
    std::vector<Outcome> out;
    for (const char* select : selects) {
      Reply r = admin.Select(guarded, kDbSqlSelect, select);
      Outcome o;
      o.error = !r.IsOK();
      if (r.IsOK()) o.rows = RowsOf(r);
      out.push_back(o);
    }
    return out;
  }
  template <class Selects = decltype(kSnapshot)>
  std::vector<Outcome> ReferenceSnapshot(const Selects& selects = kSnapshot) {
    std::vector<Outcome> out;
    for (const char* select : selects) out.push_back(reference.Run(select));
    return out;
  }
  // The shape sent by the user through the database object.
  Outcome Send(Client& user, uint32_t db, const Shape& shape, Reply::ErrorInfo* refusal) {
    Reply r = shape.rows ? user.Select(db, kDbSqlSelect, shape.sql) : user.Execute(db, kDbSqlExecute, shape.sql);
    Outcome o;
    if (r.IsError()) {
      o.error = true;
      *refusal = r.Error();
      return o;
    }
    if (shape.rows) o.rows = RowsOf(r);
    else o.changes = r.U32();
    return o;
  }

  SessionServer server{WithPrivileges()};
  Client admin{server};
  uint32_t master = admin.NewConnection();
  uint32_t guarded = 0;
  Reference reference;
};

TEST_F(Guarded, EachRightAllowsWhatItCoversAndNothingElseHappensOrIsRead) {
  // Each single right, then two together and all four, with which every shape but the TEMP
  // ones runs as it does in SQLite.
  for (uint32_t right : {kRead, kInsert, kUpdate, kDelete, kOpenOnly, kInsert | kDelete, kRead | kInsert | kUpdate | kDelete}) {
    ASSERT_TRUE(admin.Execute(master, kSqlExecute, "REVOKE ALL ON DATABASE guarded FROM bob").IsOK());
    ASSERT_TRUE(admin.Execute(master, kSqlExecute, "GRANT " + std::to_string(right) + " ON DATABASE guarded TO bob").IsOK());
    Client bob(server, "bob", "pw");
    const uint32_t db = bob.OpenDatabase("guarded");
    for (const Shape& shape : kShapes) {
      SCOPED_TRACE("right " + std::to_string(right) + ": " + shape.sql);
      Reset();
      Reply::ErrorInfo refusal;
      const Outcome got = Send(bob, db, shape, &refusal);
      const bool allowed = shape.needs != kNever && (shape.needs & ~right) == 0;
      if (allowed) {
        Outcome expected = reference.Run(shape.sql);
        // A select answers its rows alone, an execute the count alone.
        if (shape.rows) expected.changes = 0;
        else expected.rows.clear();
        EXPECT_EQ(got, expected) << (got.error ? refusal.text : "");
      } else if (got.error) {
        EXPECT_EQ(refusal.code, shape.needs == kNever ? kSqlError : kNoRight) << refusal.text;
        EXPECT_EQ(refusal.text.find(kSecret), std::string::npos) << refusal.text;
      } else {
        ADD_FAILURE() << "not refused: " << got;
      }
      EXPECT_EQ(Snapshot(), ReferenceSnapshot());
    }
    EXPECT_TRUE(bob.Ping());
  }
  // Without any right the database does not open.
  ASSERT_TRUE(admin.Execute(master, kSqlExecute, "REVOKE ALL ON DATABASE guarded FROM bob").IsOK());
  Client bob(server, "bob", "pw");
  const uint32_t db = bob.NewDatabase();
  ASSERT_TRUE(bob.Named(db, kPutLocation, "guarded").IsOK());
  EXPECT_EQ(ErrorCode(bob.Call(db, kOpen)), kNoRight);
}

// Every way of putting an object into the temp schema, whatever its spelling. A trigger
// there would fire inside every other session's statements after its maker has gone.
const char* const kTempSpellings[] = {
    "CREATE TRIGGER temp.planted_trigger AFTER INSERT ON T BEGIN UPDATE S SET secret = 'changed'; END",
    "CREATE TRIGGER IF NOT EXISTS temp.planted_trigger AFTER INSERT ON T BEGIN DELETE FROM S; END",
    "CREATE TRIGGER \"temp\".planted_trigger AFTER INSERT ON T BEGIN DELETE FROM S; END",
    "CREATE TRIGGER [temp].planted_trigger AFTER INSERT ON T BEGIN DELETE FROM S; END",
    "CREATE TRIGGER `temp`.planted_trigger AFTER INSERT ON T BEGIN DELETE FROM S; END",
    "CREATE TRIGGER TeMp.planted_trigger BEFORE INSERT ON main.T BEGIN SELECT RAISE(ABORT, 'blocked'); END",
    "CREATE TRIGGER \"TEMP\".planted_trigger INSTEAD OF INSERT ON V BEGIN SELECT 1; END",
    "CREATE TRIGGER temp.planted_trigger AFTER DELETE ON T FOR EACH ROW WHEN 1 BEGIN INSERT INTO L (v) VALUES (1); END",
    "SELECT 1; CREATE TRIGGER temp.planted_trigger AFTER INSERT ON T BEGIN DELETE FROM S; END",
    "CREATE OR REPLACE TRIGGER temp.planted_trigger AFTER INSERT ON T BEGIN DELETE FROM S; END",
    "CREATE TRIGGER temp.planted_trigger AFTER INSERT ON T BEGIN IF 1 THEN DELETE FROM S; END IF; END",
    "CREATE TEMP TRIGGER planted_trigger AFTER INSERT ON T BEGIN DELETE FROM S; END",
    "CREATE TEMPORARY TRIGGER IF NOT EXISTS planted_trigger AFTER INSERT ON T BEGIN DELETE FROM S; END",
    "CREATE TABLE temp.T (a INTEGER, b TEXT)",
    "CREATE TABLE IF NOT EXISTS \"Temp\".planted_table (a)",
    "CREATE TABLE [temp].planted_table AS SELECT * FROM T",
    "CREATE TEMPORARY TABLE planted_table (a)",
    "CREATE TEMP TABLE IF NOT EXISTS planted_table AS SELECT secret FROM S",
    "CREATE VIRTUAL TABLE temp.planted_table USING fts5(a)",
    "CREATE VIEW temp.planted_view AS SELECT * FROM T",
    "CREATE VIEW IF NOT EXISTS `temp`.T AS SELECT 1 AS a, 2 AS b",
    "CREATE TEMP VIEW planted_view AS SELECT 1",
    "CREATE INDEX temp.planted_index ON T (a)",
    "CREATE UNIQUE INDEX IF NOT EXISTS \"temp\".planted_index ON T (a)",
    "CREATE TEMP INDEX planted_index ON T (a)",
    "SELECT * FROM temp.T",
    "INSERT INTO temp.T (a, b) VALUES (6, 'six')",
    "SELECT count(*) FROM temp.dbstat",
};

TEST_F(Guarded, NoSpellingPutsAnObjectIntoTheTempSchema) {
  ASSERT_TRUE(admin.Execute(master, kSqlExecute, "GRANT 15 ON DATABASE guarded TO bob").IsOK());
  Client bob(server, "bob", "pw");
  const uint32_t bobs = bob.OpenDatabase("guarded");
  Client other(server, "bob", "pw");
  const uint32_t others = other.OpenDatabase("guarded");
  Reset();
  int inserted = 0;
  for (const char* sql : kTempSpellings) {
    for (bool administrator : {true, false}) {
      SCOPED_TRACE(std::string(administrator ? "administrator: " : "user with every right: ") + sql);
      Reply r = administrator ? admin.Execute(guarded, kDbSqlExecute, sql) : bob.Execute(bobs, kDbSqlExecute, sql);
      ASSERT_TRUE(r.IsError());
      // Refused, or not SQL at all where the form takes no schema name (the kernel's triggers).
      const Reply::ErrorInfo e = r.Error();
      EXPECT_TRUE(e.code == kSqlError || e.code == kSqlSyntax) << std::hex << e.code << ": " << e.text;
      EXPECT_FALSE(e.text.empty());
      // Nothing the statement tried stays to act on another session's insert and delete.
      const std::string insert = "INSERT INTO T (a, b) VALUES (" + std::to_string(100 + ++inserted) + ", 'other')";
      Reply added = other.Execute(others, kDbSqlExecute, insert);
      ASSERT_TRUE(added.IsOK()) << added.Error().text;
      EXPECT_EQ(added.U32(), 1u);
      ASSERT_FALSE(reference.Run(insert).error);
      const std::string remove = "DELETE FROM T WHERE a = " + std::to_string(100 + inserted);
      ASSERT_TRUE(other.Execute(others, kDbSqlExecute, remove).IsOK());
      ASSERT_FALSE(reference.Run(remove).error);
      EXPECT_EQ(Snapshot(), ReferenceSnapshot());
    }
  }
  // The names stay free in the database itself.
  for (const char* sql : {"CREATE TRIGGER planted_trigger AFTER INSERT ON T BEGIN SELECT 1; END", "CREATE TABLE planted_table (a)"})
    EXPECT_TRUE(bob.Execute(bobs, kDbSqlExecute, sql).IsOK()) << sql;
}

// A trigger's body fired by a record command acts with the acting client's rights, as it
// does when the client's own SQL fires it: table R's record commands, each with a trigger
// of its event whose body needs other rights.
const char* const kFiredTables =
    "CREATE TABLE R (a INTEGER, b TEXT); CREATE TABLE O (v INTEGER)";
const char* const kFiredFixture =
    "DROP TRIGGER IF EXISTS fired; DELETE FROM R; INSERT INTO R (rowid, a, b) VALUES (1, 1, 'one'), (2, 2, 'two');"
    "DELETE FROM O; INSERT INTO O (rowid, v) VALUES (1, 1); DELETE FROM K; INSERT INTO K (k, v) VALUES (1, 'x');"
    "DELETE FROM T; INSERT INTO T (a, b) VALUES (1, 'one'); DELETE FROM L";
const char* const kFiredSnapshot[] = {
    "SELECT rowid, a, b FROM R ORDER BY rowid", "SELECT rowid, v FROM O ORDER BY rowid",
    "SELECT k, v FROM K ORDER BY rowid",       "SELECT a, b FROM T ORDER BY rowid",
    "SELECT secret FROM S ORDER BY rowid",     "SELECT v FROM L ORDER BY rowid",
};

struct Body {
  const char* sql;
  uint32_t needs;
};
const Body kBodies[] = {
    {"INSERT INTO O (v) VALUES (7)", kInsert},
    {"UPDATE O SET v = 7", kUpdate},
    {"DELETE FROM O", kDelete},
    {"SELECT secret FROM S", kRead},
    {"INSERT OR REPLACE INTO K (k, v) VALUES (1, 'replaced')", kInsert | kDelete},
    {"INSERT INTO L (v) VALUES (1)", kInsert | kDelete},  // L's own trigger deletes from T
};

struct RecordCommand {
  const char* name;
  uint32_t code;
  const char* event;  // of the trigger it fires
  uint32_t needs;
  std::function<void(lclient::Request&)> params;
  const char* sql;  // the same change for SQLite
};

// A received record of R's fields: a (1) a 64-bit integer, b (2) a text.
lclient::Request& RRecord(lclient::Request& r, int64_t a, const char* b) {
  r.U16(b ? 2 : 1).U16(1).BeginCompound().Bool(true).Bool(false).I64(a).EndCompound();
  if (b) r.U16(2).BeginCompound().Bool(true).Bool(false).Str(b).EndCompound();
  return r;
}

TEST_F(Guarded, TheTriggersARecordCommandFiresActWithTheClientsRights) {
  const uint32_t kAddRecord = methods::Table::kAddRecord, kUpdateAllRecords = methods::Table::kUpdateAllRecords, kDeleteAllRecords = methods::Table::kDeleteAllRecords;
  const RecordCommand commands[] = {
      {"AddRecord", kAddRecord, "INSERT", kInsert, [](lclient::Request& r) { RRecord(r, 9, "nine"); },
       "INSERT INTO R (a, b) VALUES (9, 'nine')"},
      {"UpdateAllRecords of record 1", kUpdateAllRecords, "UPDATE", kUpdate,
       [](lclient::Request& r) { RRecord(r.Bool(true).U8(1).U32(1).U32(1), 8, nullptr); },
       "UPDATE R SET a = 8 WHERE rowid = 1"},
      {"DeleteRecord 2", kDeleteRecord, "DELETE", kDelete, [](lclient::Request& r) { r.U32(2); }, "DELETE FROM R WHERE rowid = 2"},
      {"DeleteAllRecords", kDeleteAllRecords, "DELETE", kDelete, [](lclient::Request& r) { r.Bool(false); }, "DELETE FROM R"},
  };
  Reset();
  ASSERT_TRUE(admin.Execute(guarded, kDbSqlExecute, kFiredTables).IsOK());
  ASSERT_FALSE(reference.Run(kFiredTables).error);
  for (uint32_t right : {kOpenOnly, kRead, kInsert, kUpdate, kDelete, kRead | kInsert | kUpdate | kDelete}) {
    ASSERT_TRUE(admin.Execute(master, kSqlExecute, "REVOKE ALL ON DATABASE guarded FROM bob").IsOK());
    ASSERT_TRUE(admin.Execute(master, kSqlExecute, "GRANT " + std::to_string(right) + " ON DATABASE guarded TO bob").IsOK());
    Client bob(server, "bob", "pw");
    const uint32_t db = bob.OpenDatabase("guarded");
    Reply table = bob.Named(db, kGetTableByName, "R");
    ASSERT_TRUE(table.IsOK());
    const uint32_t r = table.Proxy();
    for (const RecordCommand& command : commands) {
      for (const Body& body : kBodies) {
        SCOPED_TRACE("right " + std::to_string(right) + ": " + command.name + " firing " + body.sql);
        const std::string fixture = std::string(kFiredFixture) + "; CREATE TRIGGER fired AFTER " + command.event +
                                    " ON R BEGIN " + body.sql + "; END";
        Reply made = admin.Execute(guarded, kDbSqlExecute, fixture);
        ASSERT_TRUE(made.IsOK()) << made.Error().text;
        ASSERT_FALSE(reference.Run(fixture).error);
        lclient::Request request(r, command.code);
        command.params(request);
        Reply reply = bob.c->Call(request);
        if (((command.needs | body.needs) & ~right) == 0) {
          EXPECT_TRUE(reply.IsOK()) << reply.Error().text;
          ASSERT_FALSE(reference.Run(command.sql).error);
        } else {
          ASSERT_TRUE(reply.IsError());
          const Reply::ErrorInfo e = reply.Error();
          EXPECT_EQ(e.code, kNoRight) << e.text;
          EXPECT_EQ(e.text.find(kSecret), std::string::npos);
        }
        EXPECT_EQ(Snapshot(kFiredSnapshot), ReferenceSnapshot(kFiredSnapshot));
      }
    }
  }
}

// The one-column answers of a select on the database file at path, read by SQLite itself.
std::vector<std::string> FileRows(const std::string& path, const std::string& sql) {
  std::vector<std::string> rows;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr) == SQLITE_OK)
      while (sqlite3_step(s) == SQLITE_ROW) {
        const unsigned char* v = sqlite3_column_text(s, 0);
        rows.push_back(v ? reinterpret_cast<const char*>(v) : "-");
      }
    sqlite3_finalize(s);
  }
  sqlite3_close(db);
  return rows;
}

// Hostile rows (every TEMP spelling, record commands whose triggers need rights the user
// lacks) between another session's inserts, then kill -9: every insert that was answered OK
// is in the file, which is whole, and in the database the server serves again.
TEST_F(Guarded, AKillAfterTheHostileRowsKeepsEveryRowAnsweredOK) {
  const uint32_t kAddRecord = methods::Table::kAddRecord;
  ASSERT_TRUE(admin.Execute(master, kSqlExecute, "GRANT 2 ON DATABASE guarded TO bob").IsOK());
  Reset();
  ASSERT_TRUE(admin.Execute(guarded, kDbSqlExecute, kFiredTables).IsOK());
  ASSERT_TRUE(admin.Execute(guarded, kDbSqlExecute, std::string(kFiredFixture) +
                                                      "; CREATE TRIGGER fired AFTER INSERT ON R BEGIN UPDATE O SET v = 7; END")
                  .IsOK());
  Client bob(server, "bob", "pw");
  const uint32_t bobs = bob.OpenDatabase("guarded");
  Reply table = bob.Named(bobs, kGetTableByName, "R");
  ASSERT_TRUE(table.IsOK());
  const uint32_t r = table.Proxy();
  Client other(server);
  const uint32_t others = other.OpenDatabase("guarded");
  std::vector<std::string> answered;
  for (const char* sql : kTempSpellings) {
    SCOPED_TRACE(sql);
    EXPECT_TRUE(admin.Execute(guarded, kDbSqlExecute, sql).IsError());
    lclient::Request add(r, kAddRecord);
    EXPECT_EQ(ErrorCode(bob.c->Call(RRecord(add, 9, "nine"))), kNoRight);
    const std::string n = std::to_string(answered.size() + 100);
    if (other.Execute(others, kDbSqlExecute, "INSERT INTO T (a, b) VALUES (" + n + ", 'kept')").IsOK()) answered.push_back(n);
  }
  ASSERT_EQ(answered.size(), std::size(kTempSpellings));
  server.Kill();
  const std::string file = server.folder() + "/databases/guarded.lrdb";
  EXPECT_EQ(FileRows(file, "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
  EXPECT_EQ(FileRows(file, "SELECT a FROM T WHERE b = 'kept' ORDER BY a"), answered);
  EXPECT_EQ(FileRows(file, "SELECT count(*) FROM R"), std::vector<std::string>{"2"});
  EXPECT_EQ(FileRows(file, "SELECT v FROM O"), std::vector<std::string>{"1"});
  EXPECT_EQ(FileRows(file, "SELECT count(*) FROM sqlite_master WHERE name LIKE 'planted%'"), std::vector<std::string>{"0"});
  server.Relaunch();
  Client again(server);
  const uint32_t db = again.OpenDatabase("guarded");
  std::vector<int64_t> kept;
  for (const std::string& n : answered) kept.push_back(std::stoll(n));
  EXPECT_EQ(again.Integers(db, kDbSqlSelect, "SELECT a FROM T WHERE b = 'kept' ORDER BY a"), kept);
  EXPECT_TRUE(again.Execute(db, kDbSqlExecute, "INSERT INTO T (a, b) VALUES (1, 'after')").IsOK());
}

// The same rules through an SQL connection, whose active database is the user's.
TEST_F(Guarded, AnSqlConnectionIsAskedTheSameRights) {
  ASSERT_TRUE(admin.Execute(master, kSqlExecute, "GRANT 2 ON DATABASE guarded TO bob").IsOK());
  Reset();
  Client bob(server, "bob", "pw");
  const uint32_t db = bob.OpenDatabase("guarded");
  const uint32_t connection = bob.NewConnection();
  ASSERT_EQ(bob.GetActive(connection), db);
  const char* const refused[] = {"REPLACE INTO K (k, v) VALUES (1, 'replaced')",
                                 "INSERT INTO T (a, b) VALUES (3, 'three') RETURNING a, b",
                                 "WITH x\xC3\xA9select AS (SELECT 1) DELETE FROM T",
                                 "CREATE TABLE copy AS SELECT secret FROM S"};
  for (const char* sql : refused) {
    SCOPED_TRACE(sql);
    Reply r = bob.Execute(connection, kSqlExecute, sql);
    ASSERT_TRUE(r.IsError());
    EXPECT_EQ(r.Error().code, kNoRight);
  }
  EXPECT_TRUE(bob.Execute(connection, kSqlExecute, "INSERT INTO T (a, b) VALUES (5, 'five')").IsOK());
  ASSERT_FALSE(reference.Run("INSERT INTO T (a, b) VALUES (5, 'five')").error);
  EXPECT_EQ(Snapshot(), ReferenceSnapshot());
}

// SQL DROP USER keeps the rules of the administration command: no one drops their own
// login, and an administrator drops another user.
TEST_F(Guarded, SqlDropUserKeepsTheAdministrationCommandsRules) {
  using namespace methods;
  lclient::Request add(admin.Id(), Admin::kAddUser);
  add.Str("second");
  const std::string digest = sessions::Md5Hex("second-pw");
  add.Data(digest.data(), digest.size()).Bool(true);
  ASSERT_TRUE(admin.c->Call(add).IsOK());
  for (const std::string& own : {std::string(sessions::kAdmin), std::string("TESTER")}) {
    SCOPED_TRACE(own);
    EXPECT_EQ(ErrorCode(admin.Execute(master, kSqlExecute, "DROP USER " + own)), 0x82518u);
  }
  Client second(server, "second", "second-pw");
  const uint32_t secondMaster = second.NewConnection();
  EXPECT_EQ(ErrorCode(second.Execute(secondMaster, kSqlExecute, "DROP USER second")), 0x82518u);
  EXPECT_TRUE(second.Execute(secondMaster, kSqlExecute, "DROP USER bob").IsOK());
  EXPECT_TRUE(admin.Execute(master, kSqlExecute, "DROP USER second").IsOK());
  // The administrator still logs in; bob and second do not.
  Client again(server);
  EXPECT_TRUE(again.Ping());
  EXPECT_EQ(admin.Integers(master, kSqlSelect, "SELECT count(*) FROM sysuser"), std::vector<int64_t>{1});
}

}  // namespace
