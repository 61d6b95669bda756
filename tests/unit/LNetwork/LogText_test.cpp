// The forms of client texts in log lines: escapes that keep every text on its line, and the
// masking of statements as SQLite's tokenizer reads them, checked against SQLite itself.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "LNETW_Trace.h"
#include "LShared/Exceptions.h"
#include "LogCapture.h"

using drel::wire::LogText;
using drel::wire::MaskQuotedLiterals;

namespace {

// Client texts and SQL statements go through the log escaping and masking functions, and the
// results are compared with fixed outputs or with what SQLite itself reads. The tables pair an
// input with its exact expected form. The SQLite tests first run a statement to collect its text
// and blob values, then require that none of them shows up in the masked statement. The last test
// throws exceptions and checks the warning logged from inside the handler.
struct Case {
  std::string in, out;
};

// Every value SQLite's first row of sql holds, as text (blobs as upper- and lower-case hex);
// false when SQLite does not run the statement.
bool SqliteValues(const std::string& sql, std::vector<std::string>* values) {
  // An in-memory database has no tables, so each statement must bring its own columns.
  sqlite3* db = nullptr;
  sqlite3_open(":memory:", &db);
  sqlite3_stmt* statement = nullptr;
  // A null pointer for the tail means only the first statement is compiled. The extra test of
  // statement matters because SQLite returns OK with no statement for empty or comment-only text.
  bool ran = sqlite3_prepare_v2(db, sql.data(), int(sql.size()), &statement, nullptr) == SQLITE_OK && statement &&
             sqlite3_step(statement) == SQLITE_ROW;
  for (int i = 0; ran && i < sqlite3_column_count(statement); ++i) {
    // Numbers and nulls match neither branch and add nothing. Parameters are never bound here, so
    // :a or $a(') reads as null and is left out too.
    const int type = sqlite3_column_type(statement, i);
    if (type == SQLITE_TEXT) {
      values->emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(statement, i)));
    } else if (type == SQLITE_BLOB) {
      const unsigned char* bytes = static_cast<const unsigned char*>(sqlite3_column_blob(statement, i));
      // A blob is searched for as its hex digits, because that is how it stands in the SQL. Both
      // cases are kept since a statement may be written with either.
      std::string upper, lower;
      for (int k = 0; k < sqlite3_column_bytes(statement, i); ++k) {
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02X", bytes[k]);
        upper += hex;
        std::snprintf(hex, sizeof hex, "%02x", bytes[k]);
        lower += hex;
      }
      values->push_back(upper);
      values->push_back(lower);
    }
  }
  // The statement has to go before the database, as sqlite3_close refuses while one is open.
  // Finalizing a null statement after a failed prepare does nothing.
  sqlite3_finalize(statement);
  sqlite3_close(db);
  return ran;
}

}  // namespace

TEST(LogText, ControlCharactersAndBrokenBytesBecomeEscapes) {
  const Case cases[] = {
      {"plain name", "plain name"},
      {"a\nb", "a\\nb"},
      {"\r\t\\", "\\r\\t\\\\"},
      {std::string("\0\x01\x1f\x7f", 4), "\\x00\\x01\\x1F\\x7F"},
      {"\x0b\x0c\x1c\x1e", "\\x0B\\x0C\\x1C\\x1E"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
      {"\xc2\x85 \xc2\x9b \xe2\x80\xa8 \xe2\x80\xa9", "\\u0085 \\u009B \\u2028 \\u2029"},
      {"\xff", "\\xFF"},
      {"a\xc3", "a\\xC3"},
      {"\xc0\x80", "\\xC0\\x80"},
      {"\xed\xa0\x80", "\\xED\\xA0\\x80"},
      {"\xf4\x90\x80\x80", "\\xF4\\x90\\x80\\x80"},
      {"x\n2024-01-01 10:00:00.000000 (TID 1): Adding user 'backdoor': OK",
       "x\\n2024-01-01 10:00:00.000000 (TID 1): Adding user 'backdoor': OK"},
  };
  for (const Case& c : cases) EXPECT_EQ(LogText(c.in), c.out) << c.in;
  EXPECT_EQ(LogText(drel::String(u"a\u2028b\nc")), "a\\u2028b\\nc");
}

TEST(LogText, IsCutBetweenWholeCharactersAndEscapes) {
  EXPECT_EQ(LogText(std::string(5000, 'a')).size(), drel::wire::kMaxLoggedText);
  // Each character takes two bytes, so two fill 4 of the 5 allowed and the third is dropped whole
  // instead of being split.
  EXPECT_EQ(LogText("\xc3\xa9\xc3\xa9\xc3\xa9", 5), "\xc3\xa9\xc3\xa9");
  // An escape is two characters long; a second one would need 4 where 3 are allowed.
  EXPECT_EQ(LogText("\n\n", 3), "\\n");
  // The limit counts the masked text, not the input: the 5000 characters shrink to three stars and
  // the end of the statement still fits.
  EXPECT_EQ(MaskQuotedLiterals("SELECT '" + std::string(5000, 'x') + "' || a", 100), "SELECT '***' || a");
  // Each newline becomes two characters, so this size is met exactly only while the limit is even.
  EXPECT_EQ(MaskQuotedLiterals(std::string(5000, '\n')).size(), drel::wire::kMaxLoggedText);
}

TEST(MaskQuotedLiterals, MasksEveryLiteralAndCommentAsSqliteReadsThem) {
  const Case cases[] = {
      {"SELECT a FROM t WHERE p = 'pw'", "SELECT a FROM t WHERE p = '***'"},
      {"VALUES ('it''s', '')", "VALUES ('***', '***')"},
      {"SELECT \"pw\" FROM t", "SELECT \"***\" FROM t"},
      {"SELECT \"a\"\"b\", 'pw'", "SELECT \"***\", '***'"},
      {"-- don't\nCREATE USER bob PASSWORD 'pw'", "--***\\nCREATE USER bob PASSWORD '***'"},
      {"/* it's */ SELECT 'pw'", "/*****/ SELECT '***'"},
      {"SELECT 1 /* '*/, 'pw'", "SELECT 1 /*****/, '***'"},
      {"SELECT 1--'\n, 'pw'", "SELECT 1--***\\n, '***'"},
      {"/**/'pw'", "/*****/'***'"},
      {"/*/ 'pw' */", "/*****/"},
      {"SELECT 1 /* never closed 'pw'", "SELECT 1 /****"},
      {"SELECT 2 /*", "SELECT 2 /*"},
      {"SELECT x'00ff', X'0'", "SELECT x'***', X'***'"},
      {"SELECT x'ab''cd'", "SELECT x'***''***'"},
      {"SELECT ax'pw'", "SELECT ax'***'"},
      {"SELECT [it's], `it''s`, 'pw'", "SELECT [it's], `it''s`, '***'"},
      {"SELECT $a('), 'pw'", "SELECT $a('), '***'"},
      {"SELECT $a::b, :c, @d, #e, ?1, 'pw'", "SELECT $a::b, :c, @d, #e, ?1, '***'"},
      {"SELECT 1e-5, 0x1F, .5, 'pw'", "SELECT 1e-5, 0x1F, .5, '***'"},
      // The kernel's own dialect reads "a--b" as one name: the comment hides the rest.
      {"CREATE USER a--b PASSWORD 'pw'", "CREATE USER a--***"},
      {"SELECT 'never closed", "SELECT '***"},
      {"SELECT \"never closed", "SELECT \"***"},
      {"SELECT [never closed 'pw'", "SELECT [***"},
      {"SELECT `never closed 'pw'", "SELECT `***"},
      {std::string("SELECT a\0'pw'", 13), "SELECT a\\x00***"},
      {"SELECT 'a\nb',\n'c'", "SELECT '***',\\n'***'"},
      {"\xef\xbb\xbfx'41', 'pw'", "\xef\xbb\xbfx'***', '***'"},
      {"near \"'TopSecret42'\": syntax error", "near \"***\": syntax error"},
      {"JSON path error near 'pw'", "JSON path error near '***'"},
  };
  for (const Case& c : cases) EXPECT_EQ(MaskQuotedLiterals(c.in), c.out) << c.in;
  EXPECT_EQ(MaskQuotedLiterals(drel::String(u"SELECT '\u00e9t\u00e9' -- \u00e9\n")), "SELECT '***' --***\\n");
}

// What SQLite itself reads as a value of these statements never reaches the masked text:
// quotes inside comments, identifiers and parameters shift nothing.
TEST(MaskQuotedLiterals, HidesEveryValueSqliteReads) {
  // Names in brackets or backticks need the inner SELECT to supply a column, or the statement
  // would not compile. Only a double-quoted name falls back to being a string.
  const char* const statements[] = {
      "SELECT 'secret1' -- don't\n, 'secret2'",
      "SELECT /* it's */ 'secret1', 'secret2'",
      "SELECT 1 /* '*/, 'secret1', '*/ secret2'",
      "SELECT 1--'\n, 'secret1'",
      "SELECT \"secret1\"",
      "SELECT \"sec\"\"ret1\", 'secret2'",
      "SELECT [it's] AS x, 'secret1' FROM (SELECT 1 AS [it's])",
      "SELECT `it's` AS x, 'secret1' FROM (SELECT 1 AS `it's`)",
      "SELECT $a('), 'secret1'",
      "SELECT :a, @b, ?3, 'secret1'",
      "SELECT '--', 'secret1', '/*', 'secret2'",
      "SELECT x'41', 'it''s secret1'",
      "SELECT x'736563726574', 'secret1'",
      "SELECT x'', 'secret1'",
      "SELECT 'secret1'/**/||'secret2'",
      "SELECT 'line1\nsecret1'",
      "\xef\xbb\xbfSELECT x'41', 'secret1'",
      "SELECT 1e-5 AS \"a\", 'secret1'",
  };
  for (const char* sql : statements) {
    std::vector<std::string> values;
    // Both checks keep the test from passing emptily: a statement SQLite rejects, or one with no
    // values, would prove nothing about the mask.
    ASSERT_TRUE(SqliteValues(sql, &values)) << sql;
    ASSERT_FALSE(values.empty()) << sql;
    const std::string masked = MaskQuotedLiterals(sql);
    for (const std::string& value : values) {
      // An empty value, as x'' gives, is found in any string, and a single character could well
      // stand in the SQL itself.
      if (value.size() < 2) continue;
      EXPECT_EQ(masked.find(value), std::string::npos) << sql << " -> " << masked;
    }
    // Needed beside the search by value, because SQLite undoes doubled quotes: it reads it''s
    // secret1 as it's secret1, a text the raw statement does not contain, so a leak would slip
    // past the first check.
    EXPECT_EQ(masked.find("secret"), std::string::npos) << sql << " -> " << masked;
    EXPECT_EQ(masked.find('\n'), std::string::npos) << masked;
  }
}

// Statements put together from literals that hold quotes and comment marks, comments and
// identifiers that hold quotes, and parameters, in every order: SQLite reads each literal as
// a value, and none of them reaches the masked text.
TEST(MaskQuotedLiterals, HidesTheLiteralsOfMixedStatements) {
  // A fixed seed, with a plain remainder in pick instead of a library distribution, gives the same
  // statements on each run and platform.
  std::mt19937 random(20240530);
  // The sizes are repeated as pick(11) and pick(5) below and must change with the arrays: too
  // large reads past the end, too small leaves entries unused.
  const char* const decorations[] = {"", " '' ", " -- ", " /* ", " */ ", " \" ", " ] ", " ` ", "\n", " x'", " $a("};
  const char* const between[] = {" ", " /* it's \"x */ ", " -- it's \"x\n", "\n", " /**/"};
  const auto pick = [&random](size_t n) { return size_t(random() % n); };
  for (int round = 0; round < 400; ++round) {
    std::string sql = "SELECT ";
    std::vector<std::string> secrets;
    const size_t items = 1 + pick(6);
    for (size_t i = 0; i < items; ++i) {
      if (i) sql += std::string(",") + between[pick(5)];
      // The round and item numbers make each secret unique within its statement, so a failure
      // names the literal that leaked.
      const std::string secret = "secret" + std::to_string(round) + "x" + std::to_string(i);
      switch (pick(7)) {
        case 0:
        case 1: {
          // The secret stands on both sides of the mark, so a masker that takes the mark for the
          // end of the literal shows the second copy.
          std::string literal = secret + decorations[pick(11)] + secret;
          std::string quoted;
          // Quotes are doubled to stay inside the literal: the two in the first decoration become
          // four in the SQL, and SQLite reads two again.
          for (char c : literal) quoted += c == '\'' ? std::string("''") : std::string(1, c);
          sql += "'" + quoted + "'";
          secrets.push_back(secret);
          break;
        }
        case 2:
          sql += "\"" + secret + "\"";  // no column has the name: a string to SQLite
          secrets.push_back(secret);
          break;
        case 3: {
          std::string hex;
          for (unsigned char c : secret) {
            char two[3];
            std::snprintf(two, sizeof two, "%02x", c);
            hex += two;
          }
          sql += "x'" + hex + "'";
          // The digits are what could leak here, so they are the secret to look for; SqliteValues
          // returns the same lower-case form.
          secrets.push_back(hex);
          break;
        }
        case 4:
          sql += "[it's]";
          break;
        case 5:
          sql += "`it\"s`";
          break;
        default:
          sql += pick(2) ? "$a(')" : ":b";
          break;
      }
    }
    // Gives the names used by the identifier items a column each, so the statement compiles
    // whichever items were picked.
    sql += " FROM (SELECT 1 AS [it's], 2 AS `it\"s`)";
    std::vector<std::string> values;
    ASSERT_TRUE(SqliteValues(sql, &values)) << sql;
    const std::string masked = MaskQuotedLiterals(sql);
    for (const std::string& secret : secrets) {
      // Confirms that SQLite took the text as a value, so a mistake in building the statement
      // cannot pass unseen. A part match is enough, since a literal holds the secret twice around
      // its mark.
      EXPECT_NE(std::find_if(values.begin(), values.end(),
                             [&secret](const std::string& v) { return v.find(secret) != std::string::npos; }),
                values.end())
          << "SQLite did not read " << secret << " as a value in " << sql;
      EXPECT_EQ(masked.find(secret), std::string::npos) << sql << " -> " << masked;
    }
  }
}

namespace {

// A step that goes on after a failure says what it caught, with literals masked as every
// logged message is, and raises nothing itself.
TEST(LogCaughtException, TheWarningNamesTheStepAndWhatWasCaught) {
  const struct {
    std::function<void()> raise;
    const char* shown;
  } cases[] = {
      {[] { throw drel::xSqlError(drel::kErrSql, drel::String("near 'secret'")); }, "SQL error: near '***'"},
      {[] { throw std::runtime_error("disk full"); }, "disk full"},
      {[] { throw 42; }, "an unknown exception"},
  };
  for (const auto& c : cases) {
    // A new capture for each case, so a line from an earlier case cannot satisfy the search.
    LogCapture log;
    try {
      c.raise();
    } catch (...) {
      // It is given only the step's name and finds the exception as the one being handled, so it
      // has to be called inside the catch block. The thrown int shows that types outside
      // std::exception are reported too.
      drel::wire::LogCaughtException("the test's step");
    }
    EXPECT_NE(log.text().find(std::string("WARNING: the test's step failed: ") + c.shown + "\n"), std::string::npos)
        << log.text();
  }
}

}  // namespace
