// An execute with rows of values: what it changes and answers is what SQLite does running the
// text once per row; one time limit and every interrupt cover the whole request, between two
// rows as within one; and its statements are confined as a one-row execute's are.
#include <unistd.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "KernelTestUtil.h"
#include "RecordingClient.h"

using namespace drel;
using kerneltest::KernelTest;

namespace {

typedef std::chrono::steady_clock Clock;

// One value of a row, as the test writes it.
struct Cell {
  enum Kind { kNull, kInt, kReal, kText } kind;
  lint64 i = 0;
  double d = 0;
  std::string text;
};
Cell Null() { return Cell{Cell::kNull, 0, 0, ""}; }
Cell I(lint64 i) {
  Cell c{Cell::kInt, 0, 0, ""};
  c.i = i;
  return c;
}
Cell R(double d) {
  Cell c{Cell::kReal, 0, 0, ""};
  c.d = d;
  return c;
}
Cell T(const std::string& text) {
  Cell c{Cell::kText, 0, 0, ""};
  c.text = text;
  return c;
}
typedef std::vector<std::vector<Cell>> Rows;

smart_ptr<ArrayOfValueArrays> KernelRows(const Rows& rows) {
  smart_ptr<ArrayOfValueArrays> out(new ArrayOfValueArrays());
  for (const std::vector<Cell>& row : rows) {
    smart_ptr<ArrayOfValues> values = kerneltest::Values();
    for (const Cell& c : row) {
      if (c.kind == Cell::kNull) {
        values->AddItem(nullptr);
      } else if (c.kind == Cell::kInt) {
        values->AddItem(kerneltest::Int(c.i));
      } else if (c.kind == Cell::kText) {
        values->AddItem(kerneltest::Text(String::FromUTF8(c.text)));
      } else {
        smart_ptr<I_Value> v = internal::CreateValue(kTypeDouble, 0);
        v->put_Double(c.d);
        values->AddItem(v);
      }
    }
    out->AddItem(values);
  }
  return out;
}

// The tables every case starts from: a trigger that changes records (which the count leaves
// out) and a unique column to fail on.
const char* const kSetUp[] = {
    "CREATE TABLE t (a INTEGER UNIQUE, b TEXT)",
    "CREATE TABLE log (n INTEGER)",
    "CREATE TRIGGER t_log AFTER INSERT ON t BEGIN INSERT INTO log (n) VALUES (NEW.a); END",
    "INSERT INTO t (a, b) VALUES (1, 'one'), (2, 'two')",
};
// Both tables' records, with their types, as one text.
const char* const kContents =
    "SELECT 't: ' || coalesce((SELECT group_concat(quote(a) || '=' || quote(b), ' ') FROM (SELECT a, b FROM t ORDER BY "
    "rowid)), '') || ' log: ' || coalesce((SELECT group_concat(quote(n), ' ') FROM (SELECT n FROM log ORDER BY rowid)), "
    "'')";

struct Outcome {
  luint32 changes = 0;
  bool failed = false;
  std::string error;  // SQLite's text of the failure ("" for too few values)
  std::string contents;
};

// SQLite by itself: the text's statements run one after another for each row, binding the
// row's values in their order; the first row that fails ends the request, and the rows
// before it stay done. Counted: the records each statement that writes changed.
Outcome BySqlite(const std::string& text, const Rows& rows) {
  sqlite3* db = nullptr;
  sqlite3_open(":memory:", &db);
  for (const char* s : kSetUp) sqlite3_exec(db, s, nullptr, nullptr, nullptr);
  Outcome o;
  for (const std::vector<Cell>& row : rows) {
    size_t next = 0;
    const char* at = text.c_str();
    while (!o.failed && *at) {
      sqlite3_stmt* s = nullptr;
      const char* tail = nullptr;
      if (sqlite3_prepare_v2(db, at, -1, &s, &tail) != SQLITE_OK) {
        o.failed = true;
        o.error = sqlite3_errmsg(db);
        break;
      }
      at = tail;
      if (!s) continue;
      for (int p = 1; p <= sqlite3_bind_parameter_count(s) && !o.failed; ++p, ++next) {
        if (next >= row.size()) {
          o.failed = true;
          break;
        }
        const Cell& c = row[next];
        if (c.kind == Cell::kInt) sqlite3_bind_int64(s, p, c.i);
        if (c.kind == Cell::kReal) sqlite3_bind_double(s, p, c.d);
        if (c.kind == Cell::kText) sqlite3_bind_text(s, p, c.text.c_str(), -1, SQLITE_TRANSIENT);
      }
      const sqlite3_int64 before = sqlite3_total_changes64(db);
      int rc = SQLITE_DONE;
      if (!o.failed)
        while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
        }
      if (!o.failed && rc != SQLITE_DONE) {
        o.failed = true;
        o.error = sqlite3_errmsg(db);
      }
      if (!o.failed && !sqlite3_stmt_readonly(s) && sqlite3_total_changes64(db) != before)
        o.changes += luint32(sqlite3_changes(db));
      sqlite3_finalize(s);
    }
    if (o.failed) break;
  }
  sqlite3_stmt* s = nullptr;
  sqlite3_prepare_v2(db, kContents, -1, &s, nullptr);
  if (sqlite3_step(s) == SQLITE_ROW) o.contents = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
  sqlite3_finalize(s);
  sqlite3_close(db);
  return o;
}

class ExecuteRows : public KernelTest {
 protected:
  void TearDown() override {
    SetStatementTimeLimit(0);
    SetLongStatementObserver(nullptr);
    SetClientID(0);
    gpCurrentClientHandler = nullptr;
    KernelTest::TearDown();
  }
  // A new database with kSetUp's tables.
  void Fresh(const std::string& name) {
    db = NewDatabase(name);
    for (const char* s : kSetUp) mSql->SqlExecute(String(s));
    OnRequestEnd();
  }
  // The kernel's multi-row execute of text, then the tables' records.
  Outcome ByKernel(const std::string& text, const Rows& rows) {
    Outcome o;
    try {
      o.changes = mSql->SqlExecute(String::FromUTF8(text), KernelRows(rows));
    } catch (const xException& e) {
      o.failed = true;
      o.error = e.get_ErrorString().ToUTF8();
    }
    smart_ptr<lsql::I_Cursor> c = mSql->SqlSelect(String(kContents));
    if (c && c->FirstRecord()) o.contents = c->get_Field(1)->get_Value()->get_String().ToUTF8();
    return o;
  }
  // The error text of a multi-row execute of text (rows of one value each, or none), ""
  // when it ran; failures must be SQL errors (0x51505).
  std::string Failure(const std::string& text, const Rows& rows) {
    try {
      mSql->SqlExecute(String::FromUTF8(text), KernelRows(rows));
      return "";
    } catch (const xSqlError& e) {
      EXPECT_EQ(e.get_ErrorCode(), 0x51505u);
      return e.get_ErrorString().ToUTF8();
    }
  }
  luint32 Count(const char* table) {
    smart_ptr<lsql::I_Cursor> c = mSql->SqlSelect(String((std::string("SELECT count(*) FROM ") + table).c_str()));
    return c && c->FirstRecord() ? luint32(c->get_Field(1)->get_Value()->get_LLong()) : 0;
  }
  smart_ptr<I_Database> db;
};

}  // namespace

// The same rows and statement, in the kernel and in SQLite alone: the same records in both
// tables afterwards, the same count, and a failing row fails with SQLite's text while the
// rows before it stay done. Texts of one statement that changes records run prepared once;
// the others (two statements, a select, a structure change) run whole for each row.
TEST_F(ExecuteRows, EachRowChangesWhatSqliteChanges) {
  const char* const kInsert = "INSERT INTO t (a, b) VALUES (?, ?)";
  const struct {
    const char* what;
    std::string text;
    Rows rows;
  } cases[] = {
      {"inserts of every kind of value", kInsert, {{I(3), T("three")}, {I(4), Null()}, {T("15"), R(2.5)}, {Null(), T("")}}},
      {"a duplicate in the third row", kInsert, {{I(3), T("x")}, {I(4), T("y")}, {I(1), T("dup")}, {I(6), T("z")}}},
      {"a duplicate in the first row", kInsert, {{I(2), T("dup")}, {I(7), T("never")}}},
      {"a row short of values", kInsert, {{I(10), T("ok")}, {I(11)}, {I(12), T("never")}}},
      {"a row with values to spare", kInsert, {{I(12), T("a"), T("spare")}, {I(13), T("b")}}},
      {"updates that match all, some, none", "UPDATE t SET b = ? WHERE a >= ?", {{T("u"), I(1)}, {T("v"), I(2)}, {T("w"), I(9)}}},
      {"deletes, one of nothing", "DELETE FROM t WHERE a = ?", {{I(1)}, {I(1)}, {I(2)}}},
      {"replaces", "INSERT OR REPLACE INTO t (a, b) VALUES (?, ?)", {{I(1), T("r")}, {I(7), T("s")}, {I(7), T("s2")}}},
      {"an upsert", "INSERT INTO t (a, b) VALUES (?, ?) ON CONFLICT (a) DO UPDATE SET b = excluded.b || '!'",
       {{I(1), T("p")}, {I(8), T("q")}, {I(8), T("q")}}},
      {"inserts that return rows", "INSERT INTO t (a, b) VALUES (?, ?) RETURNING a, b", {{I(9), T("ret")}, {I(10), T("x")}}},
      {"a bound value that is no number for a number", "UPDATE t SET a = a + ? WHERE b = 'one'", {{I(5)}, {T("x")}, {R(0.5)}}},
      {"a text with a comment after its statement", "INSERT INTO t (a, b) VALUES (?, ?); -- done",
       {{I(20), T("c")}, {I(21), T("d")}}},
      {"two statements sharing a row's values", "INSERT INTO t (a, b) VALUES (?, 'two'); UPDATE t SET b = ? WHERE a = 1",
       {{I(13), T("x")}, {I(14), T("y")}, {I(14), T("z")}}},
      {"a select", "SELECT ? + 1", {{I(1)}, {I(2)}}},
      {"a structure change run again", "ALTER TABLE t ADD COLUMN c", {{}, {}}},
      {"a table made if missing", "CREATE TABLE IF NOT EXISTS u (x)", {{}, {}}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Fresh("case" + std::to_string(n++) + ".lrdb");
    const Outcome expected = BySqlite(c.text, c.rows);
    const Outcome got = ByKernel(c.text, c.rows);
    EXPECT_EQ(got.failed, expected.failed) << got.error;
    if (!expected.failed) {
      EXPECT_EQ(got.changes, expected.changes);
    }
    if (!expected.error.empty()) {
      EXPECT_EQ(got.error, "SQL error: " + expected.error);
    }
    EXPECT_EQ(got.contents, expected.contents);
  }
}

// A request of many rows that together run far longer than the time limit ends at the limit
// (each row's statement alone is short): whether the progress call sees the limit inside a
// row, or only the look between two rows does, for a statement prepared once and for texts
// run whole per row. The rows took tens of seconds together when each had its own limit;
// the ceiling tells that from an end at the limit on a loaded machine. The request is undone
// whole, and the database goes on.
TEST_F(ExecuteRows, TheTimeLimitCoversTheWholeRequest) {
  Fresh("limit.lrdb");
  const luint32 kLimitMs = 300;
  const double kCeilingSeconds = 10;
  const std::string counted =
      "(SELECT count(*) FROM (WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c LIMIT ?) SELECT x FROM c))";
  const struct {
    const char* what;
    std::string text;
    lint64 steps;  // each row's count
    size_t rows;
  } cases[] = {
      {"rows that each run long enough for the progress call", "INSERT INTO log (n) SELECT " + counted, 100000, 4000},
      {"rows too short for it", "INSERT INTO log (n) SELECT " + counted, 300, 200000},
      {"a select per row", "SELECT " + counted, 100000, 4000},
      {"two statements per row", "INSERT INTO log (n) SELECT " + counted + "; DELETE FROM log WHERE n < 0", 100000, 4000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Rows rows(c.rows, std::vector<Cell>{I(c.steps)});
    const luint32 before = Count("log");
    SetStatementTimeLimit(kLimitMs);
    const Clock::time_point start = Clock::now();
    EXPECT_NE(Failure(c.text, rows).find("time limit"), std::string::npos);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    EXPECT_LT(seconds, kCeilingSeconds);
    SetStatementTimeLimit(0);
    EXPECT_EQ(Count("log"), before);
    EXPECT_EQ(Failure("INSERT INTO log (n) VALUES (?)", {{I(-1)}, {I(-2)}}), "");
    OnRequestEnd();
  }
}

namespace {

std::mutex gToldLock;
std::vector<std::string> gTold;
void Tell(luint32, const char* statement, luint32) {
  std::lock_guard<std::mutex> lock(gToldLock);
  gTold.emplace_back(statement);
}

}  // namespace

// The warning about a statement that has kept the others waiting counts the whole request:
// rows that each run far below its time, together past it, are told once, with the text.
TEST_F(ExecuteRows, ARequestThatRunsLongIsToldOnce) {
  Fresh("told.lrdb");
  gTold.clear();
  SetLongStatementObserver(&Tell, 1);
  SetStatementTimeLimit(2500);
  const Rows rows(4000, std::vector<Cell>{I(100000)});
  EXPECT_NE(Failure("INSERT INTO log (n) SELECT (SELECT count(*) FROM (WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL "
                    "SELECT x + 1 FROM c LIMIT ?) SELECT x FROM c))",
                    rows)
                .find("time limit"),
            std::string::npos);
  SetLongStatementObserver(nullptr);
  std::lock_guard<std::mutex> lock(gToldLock);
  ASSERT_EQ(gTold.size(), 1u);
  EXPECT_NE(gTold[0].find("INSERT INTO log"), std::string::npos) << gTold[0];
}

// A stop, or the cancel of the acting client's connection, from another thread (the request
// holds the kernel lock) ends a request of many rows soon, with no time limit, though no row
// runs long enough for the progress call; the request is undone, and later requests of more
// than one row end at their first look between rows.
TEST_F(ExecuteRows, AStopOrACancelEndsTheRequestSoon) {
  Fresh("interrupt.lrdb");
  const double kCeilingSeconds = 10;
  const Rows rows(200000, std::vector<Cell>{I(300)});
  const std::string text =
      "INSERT INTO log (n) SELECT (SELECT count(*) FROM (WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c "
      "LIMIT ?) SELECT x FROM c))";
  const struct {
    const char* what;
    std::function<void()> interrupt;
    const char* reason;
  } cases[] = {
      {"a cancel", [] { InterruptClientStatements(7); }, "cancelled"},
      {"a stop", [] { InterruptStatements(); }, "stopping"},
  };
  SetClientID(7);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const luint32 before = Count("log");
    std::thread interrupter([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      c.interrupt();  // no kernel lock: the request holds it
    });
    const Clock::time_point start = Clock::now();
    EXPECT_NE(Failure(text, rows).find(c.reason), std::string::npos);
    EXPECT_LT(std::chrono::duration<double>(Clock::now() - start).count(), kCeilingSeconds);
    interrupter.join();
    EXPECT_NE(Failure("INSERT INTO log (n) VALUES (?)", {{I(-1)}, {I(-2)}}).find(c.reason), std::string::npos);
    EndClientInterrupt(7);
    EXPECT_EQ(Count("log"), before);
  }
}

// What a one-row execute may not reach, a multi-row one may not either: the same refusal
// (code and text, or the right named) for the first row, and nothing done by the rows.
TEST_F(ExecuteRows, TheConfinementAndTheRightsHoldForEveryRow) {
  Fresh("confined.lrdb");
  mSql->SqlExecute(String("CREATE TABLE secrets (s TEXT)"));
  mSql->SqlExecute(String("INSERT INTO secrets (s) VALUES ('hidden-value')"));
  const std::string other = mDir.File("other.lrdb");
  kerneltest::RecordingClient client;
  const struct {
    const char* what;
    std::string text;
    Rows rows;
    luint32 allowed;  // the acting client's rights (0: no client)
  } cases[] = {
      {"ATTACH of a bound name", "ATTACH ? AS x", {{T(other)}, {T(other)}}, 0},
      {"ATTACH after an insert", "INSERT INTO log (n) VALUES (?); ATTACH '" + other + "' AS x", {{I(1)}, {I(2)}}, 0},
      {"a pragma that writes", "PRAGMA writable_schema = ON", {{}, {}}, 0},
      {"the kernel's tables", "INSERT INTO _lk_settings VALUES (?, ?)", {{T("k"), T("v")}, {T("k2"), T("v2")}}, 0},
      {"a TEMP table", "CREATE TEMP TABLE scratch (q)", {{}, {}}, 0},
      {"transaction control", "ROLLBACK", {{}, {}}, 0},
      {"a read without READ", "INSERT INTO log (n) SELECT length(s) + ? FROM secrets", {{I(1)}, {I(2)}}, 2},
      {"an insert without INSERT", "INSERT INTO log (n) VALUES (?)", {{I(1)}, {I(2)}}, 1},
      {"a delete that a replace makes", "REPLACE INTO t (a, b) VALUES (?, ?)", {{I(1), T("x")}, {I(2), T("y")}}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The error code, and its text with the right it names, as c's client sees it.
    const auto refusal = [&](const std::function<void()>& run, std::string& text) {
      client.allowed = c.allowed;
      gpCurrentClientHandler = c.allowed ? &client : nullptr;
      luint32 code = 0;
      try {
        run();
      } catch (const xException& e) {
        code = e.get_ErrorCode();
        text = e.get_ErrorString().ToUTF8() + "|" + e.get_Param(0).ToUTF8();
      }
      gpCurrentClientHandler = nullptr;
      return code;
    };
    const luint32 logBefore = Count("log");
    const luint32 tBefore = Count("t");
    std::string oneRowText, manyRowsText;
    const luint32 oneRowCode = refusal(
        [&] { mSql->SqlExecute(String::FromUTF8(c.text), KernelRows({c.rows[0]})->get_ItemAt(0)); }, oneRowText);
    const luint32 logAfterOne = Count("log");
    const luint32 manyRowsCode = refusal([&] { mSql->SqlExecute(String::FromUTF8(c.text), KernelRows(c.rows)); }, manyRowsText);
    EXPECT_NE(oneRowCode, 0u);
    EXPECT_EQ(manyRowsCode, oneRowCode);
    EXPECT_EQ(manyRowsText, oneRowText);
    EXPECT_EQ(manyRowsText.find("hidden"), std::string::npos);
    // Each request stopped at its first row: what ran before the refused statement, once.
    EXPECT_EQ(Count("log") - logAfterOne, logAfterOne - logBefore);
    EXPECT_EQ(Count("t"), tBefore);
  }
  EXPECT_NE(::access(other.c_str(), F_OK), 0);
  EXPECT_TRUE(kerneltest::SchemaNames(db->get_LocationPath().ToUTF8(), "scratch").empty());
}
