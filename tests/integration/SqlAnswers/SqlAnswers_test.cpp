// Client SQL answers exactly as SQLite answers it. The same statements run through the server
// over the wire and through SQLite in-process on the same data, and the answers are compared:
// the columns (count, names, order), the rows (in SQLite's order where the statement orders
// them completely, as a multiset otherwise), values and NULLs in the value forms of the
// field types the server describes, the number of changed records, and the refusal of what
// SQLite refuses. A table of named cases, then generated selections.
//
// The generated run takes a fixed seed and a few thousand statements; LSERVER_SQL_SEED and
// LSERVER_SQL_STATEMENTS run others (see docs/TESTING.md).
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "MethodCodes.h"
#include "SessionServer.h"

namespace {

using lclient::Reply;
using lclient::Request;

using namespace methods;

// ---- answers

// A value as SQLite gave it; text holds SQLite's own text of numbers too.
struct RefValue {
  int kind = SQLITE_NULL;
  // i, d and text hold SQLite's own conversions of the value, whatever its kind, so RefForm can
  // pick the one that fits the field type.
  int64_t i = 0;
  double d = 0;
  std::string text;
};

// Holds the result from either side: Reference fills ref and Server fills types and wire, while
// the other members are common to both. A new Answer means neither an error nor a result.
struct Answer {
  bool error = false;
  std::string message;
  bool rows = false;  // the last statement that gave rows, unless a change came after it
  std::vector<std::string> names;
  std::vector<uint32_t> types;  // the server's field types (server answers only)
  std::vector<std::vector<RefValue>> ref;
  std::vector<std::vector<lclient::Cell>> wire;
  int64_t changes = 0;
  // Separates a text that gave no result at all from one that changed 0 records; Difference looks
  // at it only when neither side has rows.
  bool ran = false;
};

// SQLite in-process, reading a text as the kernel does: each statement in turn; the answer is
// the rows of the last one that gave rows (a later change ends them) or the records changed.
class Reference {
 public:
  Reference() { sqlite3_open(":memory:", &mDb); }
  ~Reference() { sqlite3_close(mDb); }

  // The first statement that fails ends the run, and its error replaces the rows and changes
  // gathered so far. What the earlier statements did stays in the database.
  Answer Run(const std::string& sql) {
    Answer a;
    const char* at = sql.c_str();
    const char* end = at + sql.size();
    while (at < end) {
      sqlite3_stmt* s = nullptr;
      const char* tail = nullptr;
      // Compiles only the first statement of what is left; tail then points just behind it, and
      // the next round goes on from there.
      if (sqlite3_prepare_v2(mDb, at, int(end - at), &s, &tail) != SQLITE_OK) return Failed(s);
      at = tail;
      // SQLite gives no statement for a blank or comment-only rest. Since at has already moved on,
      // the loop still ends, and there is nothing to finalize.
      if (!s) continue;
      a.ran = true;
      const int columns = sqlite3_column_count(s);
      if (columns > 0) {
        a.rows = true;
        // A later statement with columns replaces the names and rows of an earlier one, even when
        // it gives no rows itself.
        a.names.clear();
        a.ref.clear();
        for (int c = 0; c < columns; ++c) a.names.push_back(sqlite3_column_name(s, c));
      }
      // sqlite3_changes keeps the count of the last INSERT, UPDATE or DELETE, so a CREATE TABLE
      // would report that old count again. The total moves only when records really changed, and
      // comparing it filters such statements out.
      const sqlite3_int64 before = sqlite3_total_changes64(mDb);
      int rc;
      while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
        std::vector<RefValue> row;
        for (int c = 0; c < columns; ++c) {
          RefValue v;
          // The type must be read before the other accessors, because SQLite leaves the result of
          // sqlite3_column_type undefined once a value has been converted.
          v.kind = sqlite3_column_type(s, c);
          v.i = sqlite3_column_int64(s, c);
          v.d = sqlite3_column_double(s, c);
          if (v.kind == SQLITE_BLOB) {
            const char* b = static_cast<const char*>(sqlite3_column_blob(s, c));
            // SQLite returns a null pointer for a blob of no bytes, such as x'' in the generated
            // data; it becomes an empty text here and keeps its blob kind, so it stays distinct
            // from NULL.
            v.text.assign(b ? b : "", size_t(sqlite3_column_bytes(s, c)));
          } else if (v.kind != SQLITE_NULL) {
            v.text = reinterpret_cast<const char*>(sqlite3_column_text(s, c));
          }
          row.push_back(v);
        }
        a.ref.push_back(row);
      }
      // The step loop ends on anything but a row, so an error while running, after a successful
      // compile, shows up here.
      if (rc != SQLITE_DONE) return Failed(s);
      if (!sqlite3_stmt_readonly(s)) {
        // Sums over the statements of the text: in ChangesOfSeveralStatements the DELETE adds 1
        // and the UPDATE of the three remaining rows adds 3, which makes 4.
        if (sqlite3_total_changes64(mDb) != before) a.changes += sqlite3_changes(mDb);
        // A writing statement without columns ends the rows of an earlier one. One with columns,
        // as RETURNING gives, keeps its own.
        if (columns == 0) a.rows = false;
      }
      sqlite3_finalize(s);
    }
    return a;
  }

 private:
  // The message is copied before sqlite3_finalize, as a later call may overwrite it. s may be null
  // after a failed compile, which sqlite3_finalize accepts.
  Answer Failed(sqlite3_stmt* s) {
    Answer a;
    a.error = true;
    a.message = sqlite3_errmsg(mDb);
    sqlite3_finalize(s);
    return a;
  }
  sqlite3* mDb = nullptr;
};

// The server, through SqlQuery with the records streamed (cursor location 1).
class Server {
 public:
  Server() : mConnection(sessions::OpenLoggedIn(mServer.port())) {
    // The new database's object id is kept as the target of the requests that follow; the location
    // is put before Create is called.
    mDb = mConnection->Call(sessions::NewDatabaseRequest(mConnection->ConnectionId())).objectId;
    EXPECT_TRUE(mConnection->Call(Request(mDb, Database::kPutLocation).Str16(lclient::Utf16("answers"))).IsOK());
    EXPECT_TRUE(mConnection->Call(Request(mDb, Database::kCreate)).IsOK());
  }

  // The reply is read front to back, so the result type and the flags have to be taken off before
  // the part that depends on the type.
  Answer Run(const std::string& sql) {
    Answer a;
    Reply r = mConnection->Call(Request(mDb, SqlDatabase::kSqlQuery).Str16(lclient::Utf16(sql)).I16(1).I16(2).I16(1).U32(0));
    if (r.IsError()) {
      const Reply::ErrorInfo e = r.Error();
      a.error = true;
      a.message = e.text;
      // Only these two codes count as a refusal of the SQL. Any other error gets a prefix that
      // Difference looks for, so that a broken call does not pass as agreement with an error from
      // SQLite.
      if (e.code != 0x51504 && e.code != 0x51505) a.message = "not an SQL error: " + e.text;
      return a;
    }
    const int32_t type = r.I32();
    r.U16();  // flags
    // Type 1 carries rows only when the flag after it is true, and type 3 carries a count of
    // changed records. Anything else leaves ran false, as for a text without a statement.
    if (type == 1 && r.Bool()) {
      const lclient::Cursor cursor = lclient::ReadCursor(r);
      a.rows = a.ran = true;
      for (const lclient::Field& f : cursor.fields) {
        a.names.push_back(f.name);
        a.types.push_back(f.type);
      }
      a.wire = cursor.rows;
    } else if (type == 3) {
      a.ran = true;
      a.changes = r.U32();
    }
    return a;
  }

 private:
  // Declared before mConnection because the constructor needs its port to connect. Members are
  // destroyed in reverse order, so the connection goes before the server.
  sessions::SessionServer mServer;
  std::unique_ptr<lclient::Connection> mConnection;
  uint32_t mDb = 0;
};

// ---- comparing in the value forms of the field types

std::string Real(double d) {
  // 17 significant digits are enough to tell any two different finite doubles apart, so comparing
  // the texts compares the values exactly: 0.1 becomes 0.10000000000000001.
  char b[40];
  std::snprintf(b, sizeof b, "%.17g", d);
  return b;
}

// SQLite's value in the form of a field of type ("?..." when that form cannot hold it).
std::string RefForm(const RefValue& v, uint32_t type) {
  if (v.kind == SQLITE_NULL) return "NULL";
  // For type 2 every nonzero integer turns into 1, so 255 is compared as "1". A real, text or blob
  // in an integer field gives a "?" form, which WireForm never produces, so it always shows as a
  // difference.
  if (lclient::IsIntegerType(type))
    return v.kind == SQLITE_INTEGER ? std::to_string(type == 2 ? int64_t(v.i != 0) : v.i) : "?" + v.text;
  if (lclient::IsRealType(type)) {
    if (v.kind != SQLITE_INTEGER && v.kind != SQLITE_FLOAT) return "?" + v.text;
    const double x = v.kind == SQLITE_INTEGER ? double(v.i) : v.d;
    // Type 12 is narrowed to float and widened again, which loses the same digits as a float
    // field: 0.1 becomes 0.10000000149011612. Without this, values that a float cannot hold
    // exactly would differ.
    return Real(type == 12 ? double(float(x)) : x);
  }
  // A number in a text field is compared by SQLite's own text of it, so 7 gives "'7".
  if (lclient::IsTextType(type)) return v.kind == SQLITE_BLOB ? "?blob" : "'" + v.text;
  // For the remaining field types text and blob bytes count as the same; a number has no form
  // there.
  return v.kind == SQLITE_BLOB || v.kind == SQLITE_TEXT ? "#" + v.text : "?" + v.text;
}

// The prefixes must stay those of RefForm, or equal values would differ. They also keep the text
// NULL, written "'NULL", apart from a real NULL.
std::string WireForm(const lclient::Cell& c, uint32_t type) {
  if (c.isNull) return "NULL";
  if (lclient::IsIntegerType(type)) return std::to_string(c.i);
  if (lclient::IsRealType(type)) return Real(c.d);
  if (lclient::IsTextType(type)) return "'" + c.s;
  return "#" + c.s;
}

// The value forms are never empty, so for them an empty row reliably means that no separator is
// needed yet.
std::string Row(const std::vector<std::string>& cells) {
  std::string row;
  for (const std::string& c : cells) row += (row.empty() ? "" : " | ") + c;
  return row;
}

// "" when the server answered as SQLite did, else what differs.
std::string Difference(const Answer& ref, const Answer& wire, bool ordered) {
  if (ref.error || wire.error) {
    // Two refusals agree whatever their messages say; the wording is not compared.
    if (ref.error && wire.error && wire.message.rfind("not an SQL error", 0) != 0) return "";
    return "SQLite: " + (ref.error ? "error " + ref.message : std::string("answers")) +
           "; server: " + (wire.error ? "error " + wire.message : std::string("answers"));
  }
  if (ref.rows != wire.rows) return std::string("rows from ") + (ref.rows ? "SQLite" : "the server") + " only";
  if (!ref.rows) {
    if (ref.ran != wire.ran) return "a result from one side only";
    return ref.changes == wire.changes ? ""
                                       : "changes " + std::to_string(ref.changes) + " / " + std::to_string(wire.changes);
  }
  // Checked before the rows because it also fixes the column count: the server's types have one
  // entry per name, so after this each column of SQLite's rows has a type to index.
  if (ref.names != wire.names) return "columns [" + Row(ref.names) + "] / [" + Row(wire.names) + "]";
  std::vector<std::string> a, b;
  for (const auto& row : ref.ref) {
    std::vector<std::string> cells;
    for (size_t c = 0; c < row.size(); ++c) cells.push_back(RefForm(row[c], wire.types[c]));
    a.push_back(Row(cells));
  }
  for (const auto& row : wire.wire) {
    std::vector<std::string> cells;
    for (size_t c = 0; c < row.size(); ++c) cells.push_back(WireForm(row[c], wire.types[c]));
    b.push_back(Row(cells));
  }
  // Sorting the finished texts on both sides compares multisets: the order no longer matters, but
  // a row given twice must still come twice on the other side.
  if (!ordered) {
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
  }
  if (a == b) return "";
  std::ostringstream out;
  out << a.size() << " rows / " << b.size() << " rows";
  // Runs to the longer side so that a missing or extra row at the end is found too; "-" stands for
  // the absent row. For unordered statements the row number refers to the sorted lists.
  for (size_t i = 0; i < std::max(a.size(), b.size()); ++i)
    if (i >= a.size() || i >= b.size() || a[i] != b[i]) {
      out << "; first difference at row " << i + 1 << ": [" << (i < a.size() ? a[i] : "-") << "] / ["
          << (i < b.size() ? b[i] : "-") << "]";
      break;
    }
  return out.str();
}

// GoogleTest builds a new fixture for each test, so every test starts with its own Reference and
// Server and no tables from another test.
class SqlAnswers : public ::testing::Test {
 protected:
  // Runs sql on both (refSql on SQLite when given) and reports a difference.
  void Same(const std::string& sql, bool ordered, const std::string& refSql = std::string()) {
    const Answer ref = sqlite.Run(refSql.empty() ? sql : refSql);
    const Answer wire = server.Run(sql);
    const std::string d = Difference(ref, wire, ordered);
    EXPECT_EQ(d, "") << sql;
  }
  // Runs the statements on both, which must succeed there.
  void Setup(const std::vector<std::string>& statements) {
    // ASSERT_FALSE returns from this function at the first failure, so the statements after a
    // failing one are not run.
    for (const std::string& s : statements) {
      const Answer ref = sqlite.Run(s), wire = server.Run(s);
      ASSERT_FALSE(ref.error) << s << ": " << ref.message;
      ASSERT_FALSE(wire.error) << s << ": " << wire.message;
    }
  }
  Reference sqlite;
  Server server;
};

// ---- named cases

const std::vector<std::string> kNamedData = {
    "CREATE TABLE t1 (a INTEGER, b INTEGER)",
    "INSERT INTO t1 VALUES (1, 30), (2, 10), (3, 20)",
    "CREATE TABLE one (v INTEGER)",
    "INSERT INTO one VALUES (1)",
    "CREATE TABLE pk (x INTEGER PRIMARY KEY, y VARCHAR(16))",
    "INSERT INTO pk (x, y) VALUES (7, 'seven'), (3, 'three'), (-2, 'minus two')",
    "CREATE TABLE tk (k TEXT PRIMARY KEY, n INTEGER)",
    "INSERT INTO tk VALUES ('b', 2), ('a', 1)",
    "CREATE TABLE wr (k INTEGER PRIMARY KEY, v TEXT) WITHOUT ROWID",
    "INSERT INTO wr VALUES (2, 'two'), (1, 'one')",
    "CREATE TABLE copy (a INTEGER, b INTEGER)",
    "CREATE TABLE seq (k INTEGER PRIMARY KEY AUTOINCREMENT, v TEXT)",
    "CREATE VIEW v1 AS SELECT b, a FROM t1 WHERE a > 1",
    "CREATE TABLE short (s VARCHAR(3))",
    "INSERT INTO short VALUES ('longer than three')",
    "CREATE TABLE k (RecID INTEGER PRIMARY KEY, v TEXT)",
    "CREATE TABLE hex (i INTEGER, r REAL)",
    "INSERT INTO hex VALUES ('0x10', '0x1F')",
};

struct Named {
  const char* name;
  const char* sql;
  bool ordered;
  const char* refSql;  // SQLite's text where the kernel's own form differs
};

// The cases share one pair of databases and run in this order, and some build on earlier ones.
// InsertSelectStar puts 3 rows into copy, TwoStatementsInOneText adds (9, 9) and so counts 4, and
// ChangesOfSeveralStatements deletes that row again. The cases that read k need the insert before
// them.
const Named kNamed[] = {
    {"OrderByPosition", "SELECT b FROM t1 ORDER BY 1", true, nullptr},
    {"OrderByPositionOfTwo", "SELECT a, b FROM t1 ORDER BY 2 DESC", true, nullptr},
    {"GroupByPosition", "SELECT b % 20, count(*) FROM t1 GROUP BY 1 ORDER BY 1", true, nullptr},
    {"SelectStarOfATableMadeBySql", "SELECT * FROM t1 ORDER BY a", true, nullptr},
    {"OwnIntegerPrimaryKey", "SELECT * FROM pk ORDER BY 1", true, nullptr},
    {"OwnTextPrimaryKey", "SELECT * FROM tk ORDER BY k", true, nullptr},
    {"WithoutRowid", "SELECT * FROM wr ORDER BY 1", true, nullptr},
    {"InATable", "SELECT 1 IN one, 2 IN one", true, nullptr},
    {"InSelectStar", "SELECT a FROM t1 WHERE a IN (SELECT * FROM one)", true, nullptr},
    {"InsertSelectStar", "INSERT INTO copy SELECT * FROM t1", true, nullptr},
    {"AfterInsertSelectStar", "SELECT * FROM copy ORDER BY 1, 2", true, nullptr},
    {"AView", "SELECT * FROM v1 ORDER BY 2", true, nullptr},
    {"ViewInAJoin", "SELECT v1.b, t1.b FROM v1 JOIN t1 ON v1.a = t1.a ORDER BY 1, 2", true, nullptr},
    {"Union", "SELECT a FROM t1 UNION SELECT x FROM pk ORDER BY 1", true, nullptr},
    {"UnionOfTextAndNumbers", "SELECT y FROM pk UNION ALL SELECT a FROM t1 ORDER BY 1", true, nullptr},
    {"Except", "SELECT a FROM t1 EXCEPT SELECT v FROM one", false, nullptr},
    {"CompoundOrderedByAName", "SELECT a AS n FROM t1 INTERSECT SELECT x FROM pk ORDER BY n", true, nullptr},
    {"DistinctAndLimit", "SELECT DISTINCT b / 10 FROM t1 ORDER BY 1 LIMIT 2 OFFSET 1", true, nullptr},
    {"TwoStatementsInOneText", "INSERT INTO copy VALUES (9, 9); SELECT count(*), max(a) FROM copy", true, nullptr},
    {"ChangesOfSeveralStatements", "DELETE FROM copy WHERE a = 9; UPDATE copy SET b = b + 1", true, nullptr},
    {"ChangesOfATableMadeBySql", "CREATE TABLE made (q INTEGER)", true, nullptr},
    {"Autoincrement", "INSERT INTO seq (v) VALUES ('a'), ('b')", true, nullptr},
    {"AutoincrementNumbers", "SELECT k, v FROM seq ORDER BY k", true, nullptr},
    {"RecIDOfATableMadeBySql", "SELECT RecID, b FROM t1 ORDER BY RecID", true,
     "SELECT rowid AS RecID, b FROM t1 ORDER BY rowid"},
    {"RecIDInAWhere", "SELECT a FROM t1 WHERE RecID = 2", true, "SELECT a FROM t1 WHERE rowid = 2"},
    {"RecIDOfAnOwnPrimaryKey", "SELECT RecID, y FROM pk ORDER BY 1", true,
     "SELECT rowid AS RecID, y FROM pk ORDER BY 1"},
    {"ATextLongerThanItsDeclaredLength", "SELECT s FROM short", true, nullptr},
    {"ASyntaxError", "SELEC 1", true, nullptr},
    {"NoSuchColumn", "SELECT nosuch FROM t1", true, nullptr},
    {"RecIDOfATableWithoutRowid", "SELECT RecID FROM wr", true, nullptr},
    {"InsertIntoADeclaredRecIDWithoutColumns", "INSERT INTO k VALUES (NULL, 'a'), (5, 'b')", true, nullptr},
    {"SelectStarOfADeclaredRecID", "SELECT * FROM k ORDER BY 1", true, nullptr},
    {"ADeclaredRecIDByName", "SELECT v, RecID FROM k WHERE RecID > 1", true, nullptr},
    {"HexTextInNumericColumns", "SELECT * FROM hex WHERE i = '0x10'", true, nullptr},
    {"HexTextBesideANumber", "SELECT i FROM hex UNION ALL SELECT 7 ORDER BY 1", true, nullptr},
};

TEST_F(SqlAnswers, NamedCasesAnswerAsSQLite) {
  Setup(kNamedData);
  for (const Named& c : kNamed) {
    // Adds the case's name to the failure message, since Same itself reports only the SQL text.
    SCOPED_TRACE(c.name);
    Same(c.sql, c.ordered, c.refSql ? c.refSql : "");
  }
}

// ---- generated selections

const std::vector<std::string> kGeneratedData = {
    "CREATE TABLE t1 (a INTEGER, b INTEGER, c INTEGER, d VARCHAR(20), e REAL)",
    "INSERT INTO t1 VALUES (1, 2, 3, 'one', 1.5), (2, NULL, 7, 'two', -0.25), (3, 5, NULL, NULL, 2.0), "
    "(4, 5, 1, 'four', NULL), (5, -3, 9, 'five', 10.125), (6, 2, 2, 'six', 0.0), (NULL, 8, 4, 'none', 3.75), "
    "(8, 0, -1, 'eight', -6.5), (9, 9, 9, 'nine', 9.0), (10, NULL, NULL, 'ten', NULL), (11, 1, 6, 'Eleven', 1.5), "
    "(12, 4, 12, 'twelve', 100.0)",
    "CREATE TABLE t2 (x INTEGER PRIMARY KEY, y VARCHAR(16), z BOOLEAN)",
    "INSERT INTO t2 VALUES (1, 'alpha', 1), (2, 'beta', 0), (3, NULL, 1), (5, 'epsilon', NULL), (8, 'eta', 0), "
    "(13, 'nu', 1), (-4, 'minus', 0)",
    "CREATE TABLE t3 (k TEXT PRIMARY KEY, ti TINYINT, si SMALLINT, i INT, bi BIGINT, f FLOAT, d DOUBLE, "
    "n NUMERIC, dc DECIMAL, dt DATE, tm TIME, ts DATETIME, ch CHAR(8), tx TEXT, bl BLOB, bo BOOLEAN)",
    "INSERT INTO t3 VALUES ('k1', 0, -5, 100, 9000000000, 0.5, 2.25, 7, 1.5, 20200101, 120000, 20200101120000, "
    "'abc', 'long text', x'00ff', 1), ('k2', 255, 300, -7, -1, -1.25, 10000000000.0, 2.5, 3, 19991231, 235959, 0, "
    "'x', '', x'', 0), ('k3', NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, "
    "NULL), ('k4', 7, 7, 7, 7, 7.0, 7.0, 7, 7, 7, 7, 7, 'seven', 'sept', x'07', 1), ('k5', 1, -1, 2, -2, 0.125, "
    "-0.5, -3, 0.25, 20240229, 1, -5, 'five', 'cinq', x'0102030405', 0)",
};

// A random SELECT of the kinds client code writes, over the tables above.
class Generator {
 public:
  // All choices come from this one random source, so an added or removed draw anywhere shifts the
  // choices after it, and a known seed then gives other statements.
  explicit Generator(uint32_t seed) : mRandom(seed) {}

  struct Statement {
    std::string sql;
    bool ordered;
  };

  // Aliases and names start afresh for each statement. The builders report their column count
  // through columns, and ORDER BY is then made from that count and mNames.
  Statement Next() {
    mAliases = 0;
    mNames.clear();
    Statement s;
    // Out of 100 draws, 0 to 14 give a compound, 15 to 39 a grouped selection and the other 60 a
    // plain one.
    const int kind = Pick(100);
    size_t columns = 0;
    if (kind < 15) {
      const size_t n = 1 + Pick(2);
      const char* ops[] = {"UNION", "UNION ALL", "EXCEPT", "INTERSECT"};
      // Both sides get the same n, because SQL refuses a compound whose selections differ in
      // column count. No names are recorded for it, so it is ordered by position only.
      s.sql = Simple(n, &columns) + " " + ops[Pick(4)] + " " + Simple(n, &columns);
      mNames.clear();
    } else if (kind < 40) {
      s.sql = Grouped(&columns);
    } else {
      s.sql = Plain(&columns);
    }
    s.ordered = Pick(10) < 7;
    if (s.ordered) {
      // Every column in the order, so that SQLite's order is the one order.
      std::vector<size_t> positions;
      for (size_t i = 1; i <= columns; ++i) positions.push_back(i);
      std::shuffle(positions.begin(), positions.end(), mRandom);
      s.sql += " ORDER BY ";
      // By position, or by the name of an item that has one.
      for (size_t i = 0; i < positions.size(); ++i) {
        const size_t p = positions[i];
        // mNames can be shorter than the column list: it is empty for SELECT * and has no entries
        // for aggregates. The bound is therefore tested before the access, and such columns are
        // ordered by position.
        const bool named = p <= mNames.size() && !mNames[p - 1].empty() && Pick(2);
        s.sql += (i ? ", " : "") + (named ? mNames[p - 1] : std::to_string(p)) + (Pick(2) ? " DESC" : "");
      }
      // Added only to ordered statements: without a complete order each side could rightly keep
      // different rows. The limit is 0 to 5, so an empty result occurs too, and the offset is 0 to
      // 3.
      if (Pick(3) == 0) s.sql += " LIMIT " + std::to_string(Pick(6)) + (Pick(2) ? " OFFSET " + std::to_string(Pick(4)) : "");
    }
    return s;
  }

 private:
  struct Source {
    std::string from;
    // Column names sorted by the expressions they can stand in. The default for blobs lets sources
    // without one leave it out.
    std::vector<std::string> numbers, texts, blobs = {};
  };

  // Gives 0 to n - 1; n must be above zero.
  int Pick(int n) { return int(mRandom() % uint32_t(n)); }
  // v must not be empty, as that would end in Pick(0); Item therefore tests blobs before drawing
  // from it.
  template <class T>
  const T& One(const std::vector<T>& v) { return v[size_t(Pick(int(v.size())))]; }

  // The default covers two of the six draws, so t1 alone comes twice as often as each other
  // source. Every source needs at least one number and one text column, because the expression
  // builders draw from both without a check.
  Source From() {
    switch (Pick(6)) {
      case 0: return {"t2", {"x", "z"}, {"y"}};
      case 1: return {"t3", {"ti", "si", "i", "bi", "f", "d", "n", "dc", "dt", "tm", "ts", "bo"}, {"k", "ch", "tx"}, {"bl"}};
      case 2: return {"t1 JOIN t2 ON t1.a = t2.x", {"t1.a", "t1.b", "t1.c", "t1.e", "t2.x", "t2.z"}, {"t1.d", "t2.y"}};
      // Plain names work here because t1 and t2 share none. Rows of t1 without a partner, such as
      // the one with b = 4, bring NULL for x, y and z.
      case 3: return {"t1 LEFT JOIN t2 ON t1.b = t2.x", {"a", "b", "c", "x", "z"}, {"d", "y"}};
      default: return {"t1", {"a", "b", "c", "e"}, {"d"}};
    }
  }

  // Ranges from -3 to 11, which overlaps the small numbers in the tables, so comparisons both hit
  // and miss.
  std::string Literal() { return std::to_string(Pick(15) - 3); }

  // Recursion is bounded by depth: above 2 only cases 0 to 2 remain, a column or a literal, and
  // these call nothing further. New cases that recurse must come after them and pass depth + 1.
  std::string Number(const Source& s, int depth) {
    const int k = depth > 2 ? Pick(3) : Pick(14);
    switch (k) {
      case 0: case 1: return One(s.numbers);
      case 2: return Literal();
      // The spaces matter: a literal -3 after the minus gives "- -3", while "--3" would start an
      // SQL comment. Without parentheses SQL's precedence decides the grouping, which is the same
      // text for both sides.
      case 3: { const char* ops[] = {" + ", " - ", " * "}; return Number(s, depth + 1) + ops[Pick(3)] + Number(s, depth + 1); }
      case 4: return "abs(" + Number(s, depth + 1) + ")";
      case 5: return "coalesce(" + One(s.numbers) + ", " + Literal() + ")";
      case 6: return "CASE WHEN " + Condition(s, depth + 1) + " THEN " + Number(s, depth + 1) + " ELSE " + Number(s, depth + 1) + " END";
      case 7: return "CASE " + One(s.numbers) + " WHEN " + Literal() + " THEN " + Number(s, depth + 1) + " END";
      // SQL binds a name to the inner table first. When the outer source is t2 and x is drawn, x <
      // x holds for no row and max gives NULL.
      case 8: return "(SELECT max(x) FROM t2 WHERE x < " + One(s.numbers) + ")";
      case 9: return "(SELECT count(*) FROM t1 WHERE t1.b > " + Literal() + ")";
      case 10: return "NULL";
      case 11: return "-" + One(s.numbers);
      case 12: return "length(" + One(s.texts) + ")";
      default: return Condition(s, depth + 1);
    }
  }

  std::string Text(const Source& s) {
    switch (Pick(6)) {
      case 0: return "'lit'";
      case 1: return One(s.texts) + " || 'x'";
      case 2: return "upper(" + One(s.texts) + ")";
      case 3: return "substr(" + One(s.texts) + ", 1, 2)";
      case 4: return "coalesce(" + One(s.texts) + ", 'none')";
      default: return One(s.texts);
    }
  }

  // Yields 1, 0 or NULL, so Number can use it as a value as well. Above depth 2 only the first
  // three cases remain, and the Number called from case 0 is then a leaf.
  std::string Condition(const Source& s, int depth) {
    const char* cmp[] = {" = ", " <> ", " < ", " <= ", " > ", " >= "};
    switch (depth > 2 ? Pick(3) : Pick(11)) {
      case 0: return One(s.numbers) + cmp[Pick(6)] + Number(s, depth + 1);
      case 1: return One(s.numbers) + (Pick(2) ? " IS NULL" : " IS NOT NULL");
      case 2: return One(s.numbers) + " BETWEEN " + Literal() + " AND " + Literal();
      // The NULL in the list makes a miss unknown instead of false: IN gives true or NULL, and NOT
      // IN gives false or NULL, so a bare NOT IN as the WHERE keeps no row.
      case 3: return One(s.numbers) + (Pick(2) ? " NOT IN (" : " IN (") + Literal() + ", " + Literal() + ", NULL)";
      case 4: return One(s.numbers) + " IN (SELECT x FROM t2 WHERE z)";
      case 5: return "EXISTS (SELECT 1 FROM t2 WHERE t2.x = " + One(s.numbers) + ")";
      case 6: return "NOT (" + Condition(s, depth + 1) + ")";
      case 7: return "(" + Condition(s, depth + 1) + ") AND (" + Condition(s, depth + 1) + ")";
      case 8: return "(" + Condition(s, depth + 1) + ") OR (" + Condition(s, depth + 1) + ")";
      // Draws a first letter from a to f. SQLite's LIKE ignores the case of ASCII letters, so 'e%'
      // finds both 'eight' and 'Eleven'.
      case 9: return One(s.texts) + " LIKE '" + std::string(1, char('a' + Pick(6))) + "%'";
      default: return One(s.numbers) + " IN (SELECT * FROM (SELECT a FROM t1 WHERE a < 6))";
    }
  }

  std::string Item(const Source& s) {
    std::string e = !s.blobs.empty() && Pick(8) == 0 ? One(s.blobs) : Pick(4) == 0 ? Text(s) : Number(s, 0);
    std::string name;
    if (Pick(4) == 0) {
      name = "c" + std::to_string(++mAliases);
      e += " AS " + name;
    }
    // Pushed even when empty, so that entry p - 1 always belongs to output position p.
    mNames.push_back(name);
    return e;
  }

  std::string Where(const Source& s) { return Pick(2) ? " WHERE " + Condition(s, 0) : ""; }

  std::string Plain(size_t* columns) {
    Source s = From();
    const size_t n = 1 + Pick(3);
    std::string sql = Pick(6) == 0 ? "SELECT DISTINCT " : "SELECT ";
    if (Pick(8) == 0 && s.from.find("JOIN") == std::string::npos) {
      // No names are recorded for the star. The column counts below must follow the CREATE TABLE
      // statements in kGeneratedData, or ORDER BY would miss a column or name a position that does
      // not exist.
      sql += "*";
      *columns = s.from == "t1" ? 5 : s.from == "t2" ? 3 : 16;
    } else {
      for (size_t i = 0; i < n; ++i) sql += (i ? ", " : "") + Item(s);
      *columns = n;
    }
    return sql + " FROM " + s.from + Where(s);
  }

  // Builds one side of a compound with exactly n columns and leaves mNames alone.
  std::string Simple(size_t n, size_t* columns) {
    Source s = From();
    std::string sql = "SELECT ";
    for (size_t i = 0; i < n; ++i) {
      const int k = Pick(6);
      sql += (i ? ", " : "") + (k < 3 ? One(s.numbers) : k < 5 ? Number(s, 1) : Text(s));
    }
    *columns = n;
    return sql + " FROM " + s.from + Where(s);
  }

  // Takes 0 to 2 keys followed by 1 or 2 aggregates. With no keys there is no GROUP BY, and SQL
  // then gives a single row even when the WHERE keeps nothing.
  std::string Grouped(size_t* columns) {
    Source s = From();
    const size_t keys = size_t(Pick(3));
    std::vector<std::string> keyColumns;
    std::string sql = "SELECT ";
    for (size_t i = 0; i < keys; ++i) {
      keyColumns.push_back(Pick(4) ? One(s.numbers) : One(s.texts));
      sql += (i ? ", " : "") + keyColumns.back();
      // A qualified key such as t1.a is recorded without a name, so ORDER BY uses its position.
      mNames.push_back(keyColumns.back().find('.') == std::string::npos ? keyColumns.back() : std::string());
    }
    const char* aggregates[] = {"count(*)", "count(DISTINCT %)", "sum(%)", "sum(DISTINCT %)", "avg(%)",
                                "min(%)", "max(%)", "total(%)", "count(%)"};
    const size_t n = 1 + Pick(2);
    for (size_t i = 0; i < n; ++i) {
      std::string a = aggregates[Pick(9)];
      const size_t at = a.find('%');
      // Puts a number column in place of the mark, so "sum(%)" becomes for example "sum(b)";
      // count(*) has no mark and stays as it is.
      if (at != std::string::npos) a.replace(at, 1, One(s.numbers));
      sql += (keys + i ? ", " : "") + a;
    }
    *columns = keys + n;
    sql += " FROM " + s.from + Where(s);
    if (keys) {
      sql += " GROUP BY ";
      for (size_t i = 0; i < keys; ++i) sql += (i ? ", " : "") + (Pick(2) ? std::to_string(i + 1) : keyColumns[i]);
      if (Pick(4) == 0) sql += " HAVING count(*) > 1";
    }
    return sql;
  }

  std::mt19937 mRandom;
  int mAliases = 0;
  std::vector<std::string> mNames;  // the output columns' names usable in ORDER BY ("" none)
};

// An unset or empty variable gives the fallback. The text is read as decimal, and one that does
// not start with a number gives 0.
unsigned Setting(const char* name, unsigned fallback) {
  const char* v = std::getenv(name);
  return v && *v ? unsigned(std::strtoul(v, nullptr, 10)) : fallback;
}

TEST_F(SqlAnswers, GeneratedSelectionsAnswerAsSQLite) {
  Setup(kGeneratedData);
  const unsigned seed = Setting("LSERVER_SQL_SEED", 20240611);
  const unsigned count = Setting("LSERVER_SQL_STATEMENTS", 3000);
  Generator generator(seed);
  unsigned differences = 0, withRows = 0, run = 0;
  // Stops after 20 differences so that one common cause does not flood the output. run then holds
  // the number of statements really executed, which is why the last check uses it and not count.
  for (; run < count && differences < 20; ++run) {
    const Generator::Statement s = generator.Next();
    const Answer ref = sqlite.Run(s.sql);
    const Answer wire = server.Run(s.sql);
    withRows += ref.rows && !ref.ref.empty();
    const std::string d = Difference(ref, wire, s.ordered);
    if (d.empty()) continue;
    ++differences;
    // The failure does not end the test, and it prints the seed and the statement's index so that
    // the run can be repeated.
    ADD_FAILURE() << "statement " << run << " of seed " << seed << ": " << s.sql << "\n  " << d;
  }
  // Most statements are valid and give rows: the comparison is about answers, not errors.
  EXPECT_GT(withRows, run / 2) << "of " << run;
}

}  // namespace
