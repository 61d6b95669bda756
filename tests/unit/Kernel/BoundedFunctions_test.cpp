// The kernel's own LIKE, GLOB, instr, replace and trim give SQLite's built-in answers: the
// same expressions over the same bytes, in a kernel database and in an SQLite connection of
// the test's own, must give the same type and bytes, or the same error.
#include <random>
#include <string>
#include <vector>

#include "KernelTestUtil.h"

using namespace drel;
using kerneltest::KernelTest;

namespace {

// A text of exactly these bytes (invalid UTF-8 and NUL bytes included) as SQL.
std::string TextOf(const std::string& bytes) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string sql = "CAST(X'";
  for (unsigned char c : bytes) {
    // High half of the byte first, then the low half: 0xC3 gives "C3", so the two bytes of an e
    // with acute accent become CAST(X'C3A9' AS TEXT). Plain quoting could not carry a NUL byte.
    sql += kHex[c >> 4];
    sql += kHex[c & 15];
  }
  return sql + "' AS TEXT)";
}

// Holds the two sides of the comparison: the kernel's database, reached through mSql, and a plain
// in-memory SQLite connection. Same() runs one expression on both.
class BoundedFunctionsTest : public KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    db = NewDatabase();
    ASSERT_EQ(sqlite3_open(":memory:", &plain), SQLITE_OK);
  }
  void TearDown() override {
    sqlite3_close(plain);
    KernelTest::TearDown();
  }
  // "type:hex" of the expression's value, or "error:<message>".
  std::string Kernel(const std::string& expression) {
    try {
      // The type goes in front because the number 1 and the text '1' have the same hex. A true
      // LIKE gives "integer:31". Hex also keeps invalid UTF-8 from being altered on its way
      // through String.
      smart_ptr<lsql::I_Cursor> c =
          mSql->SqlSelect(String::FromUTF8("SELECT typeof(r) || ':' || hex(r) FROM (SELECT " + expression + " AS r)"));
      if (!c || !c->FirstRecord()) return "no row";
      return c->get_Field(1)->get_Value()->get_String().ToUTF8();
    } catch (const xSqlError& e) {
      return "error:" + e.get_ErrorString().ToUTF8();
    }
  }
  std::string Sqlite(const std::string& expression) {
    const std::string sql = "SELECT typeof(r) || ':' || hex(r) FROM (SELECT " + expression + " AS r)";
    sqlite3_stmt* s = nullptr;
    std::string out;
    // An error can show up here or only at the step, and both are reported in the same form. A
    // failed prepare leaves no statement, so the early return has nothing to finalize.
    if (sqlite3_prepare_v2(plain, sql.c_str(), -1, &s, nullptr) != SQLITE_OK) return "error:" + std::string(sqlite3_errmsg(plain));
    const int rc = sqlite3_step(s);
    // The text belongs to the statement, so it is copied before the finalize below. The error
    // message is likewise read first.
    if (rc == SQLITE_ROW) out = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
    else out = "error:" + std::string(sqlite3_errmsg(plain));
    sqlite3_finalize(s);
    return out;
  }
  void Same(const std::string& expression) {
    const std::string kernel = Kernel(expression), sqlite = Sqlite(expression);
    // The kernel adds its context to an error's text; the message of SQLite ends it.
    if (sqlite.rfind("error:", 0) == 0) {
      EXPECT_EQ(kernel.rfind("error:", 0), 0u) << expression << " -> " << kernel << " / " << sqlite;
      // Drops the 6 characters of "error:" and looks for the rest anywhere in the kernel's longer
      // message.
      EXPECT_NE(kernel.find(sqlite.substr(6)), std::string::npos) << expression << " -> " << kernel << " / " << sqlite;
    } else {
      EXPECT_EQ(kernel, sqlite) << expression;
    }
  }
  smart_ptr<I_Database> db;
  sqlite3* plain = nullptr;
};

TEST_F(BoundedFunctionsTest, LikeAndGlobAnswerAsSqliteDoesOnATableOfPatterns) {
  struct Case {
    const char* text;
    const char* pattern;
    const char* escape;  // null: no ESCAPE
  };
  // "%_%_%_%" needs at least three characters, so "abc" matches and "ab" does not. With % itself
  // as the escape, "a%%c" matches only "a%c". The escapes "ab" and "" are there for the error, as
  // ESCAPE takes exactly one character. Split literals such as "\x9F" "e" end the hex escape,
  // which would otherwise swallow the following letter.
  const Case kCases[] = {
      {"abc", "abc", nullptr},        {"abc", "ABC", nullptr},        {"ABC", "a%", nullptr},
      {"abc", "a_c", nullptr},        {"ac", "a_c", nullptr},         {"abc", "%", nullptr},
      {"", "%", nullptr},             {"", "_", nullptr},             {"abc", "%%%c", nullptr},
      {"abc", "%_%_%_%", nullptr},    {"ab", "%_%_%_%", nullptr},     {"a%c", "a\\%c", "\\"},
      {"abc", "a\\%c", "\\"},         {"a_c", "a\\_c", "\\"},         {"a\\c", "a\\\\c", "\\"},
      {"abc", "abc\\", "\\"},         {"a%c", "a%%c", "%"},           {"abc", "a%%c", "%"},
      {"abc", "a__", "_"},            {"a_c", "a__c", "_"},           {"abc", "a", "ab"},
      {"abc", "a", ""},               {"\xC3\xA9t\xC3\xA9", "_t_", nullptr},
      {"\xC3\x89T\xC3\x89", "\xC3\xA9t\xC3\xA9", nullptr},  // no case folding beyond ASCII
      {"stra\xC3\x9F" "e", "STRA%E", nullptr},               {"\xE6\x97\xA5\xE6\x9C\xAC", "%\xE6\x9C\xAC", nullptr},
      {"\xF0\x9F\x98\x80x", "_x", nullptr},                  {"\xF0\x9F\x98\x80x", "%\xF0\x9F\x98\x80%", nullptr},
      {"a\xC3\xA9", "a\xC3\xA9", "\xC3\xA9"},                {"a\xFF\xFE" "b", "a__b", nullptr},
      {"a\xC0\x80" "b", "a_b", nullptr},                     {"\x80\x80x", "%x", nullptr},
      {"abc", "%b%", nullptr},        {"xyz", "%b%", nullptr},         {"aaa", "%aa", nullptr},
  };
  for (const Case& c : kCases) {
    const std::string text = TextOf(c.text), pattern = TextOf(c.pattern);
    const std::string escape = c.escape ? " ESCAPE " + TextOf(c.escape) : "";
    Same(text + " LIKE " + pattern + escape);
    // The function form takes the pattern first: X LIKE Y is like(Y, X).
    Same("like(" + pattern + ", " + text + (c.escape ? ", " + TextOf(c.escape) : "") + ")");
    // The LIKE table is run through GLOB as well, where % and _ are ordinary characters and case
    // counts.
    Same(text + " GLOB " + pattern);
  }
  // Covers the rules of sets: a ] placed first and a - placed last stand for themselves, ^
  // negates, and a set that is never closed matches nothing. The escape field stays null, since
  // GLOB has no ESCAPE.
  const Case kGlobCases[] = {
      {"abc", "a*", nullptr},      {"abc", "A*", nullptr},      {"abc", "a?c", nullptr},    {"abc", "[a-c]bc", nullptr},
      {"dbc", "[a-c]bc", nullptr}, {"dbc", "[^a-c]bc", nullptr}, {"]bc", "[]]bc", nullptr},  {"-bc", "[a-]bc", nullptr},
      {"bbc", "[a-]bc", nullptr},  {"abc", "*[c]", nullptr},    {"abd", "*[c]", nullptr},   {"abc", "a[", nullptr},
      {"a", "[", nullptr},         {"\xC3\xA9", "[\xC3\xA0-\xC3\xAA]", nullptr},          {"abc", "*[bc]c", nullptr},
      {"a*c", "a[*]c", nullptr},   {"a?c", "a[?]c", nullptr},   {"abc", "**?", nullptr},    {"", "*", nullptr},
  };
  for (const Case& c : kGlobCases) Same(TextOf(c.text) + " GLOB " + TextOf(c.pattern));
  // NULLs, numbers, BLOBs, and the pattern bound.
  for (const char* e : {"NULL LIKE 'a'", "'a' LIKE NULL", "'a' LIKE 'a' ESCAPE NULL", "12 LIKE '1%'", "12.5 GLOB '*.5'",
                        "X'616263' LIKE 'ABC'", "'abc' LIKE 'a' ESCAPE 'xy'",
                        "printf('%.*c', 60000, 'a') LIKE printf('%.*c', 60000, 'a')"})
    Same(e);
}

TEST_F(BoundedFunctionsTest, GeneratedPatternsAnswerAsSqliteDoes) {
  // Short texts and patterns from an alphabet of wildcards, sets, escapes, cases and
  // multi-byte characters, from a fixed seed.
  const std::vector<std::string> alphabet = {"a", "A", "b", "%", "_", "*", "?", "[", "]", "^", "-", "\\",
                                             "\xC3\xA9", "\xC3\x89", "\xE2\x82\xAC", "\x80"};
  // The C++ standard fixes this generator's sequence, and plain remainders are used instead of a
  // library distribution, so a failing case comes back on every platform.
  std::mt19937 random(31);
  auto word = [&](size_t most) {
    std::string w;
    // The length is drawn once, from 0 to most, and counts alphabet entries, not bytes: six
    // entries can be up to 18 bytes. A lone "\x80" may land anywhere, which gives invalid UTF-8.
    for (size_t n = random() % (most + 1); n > 0; --n) w += alphabet[random() % alphabet.size()];
    return w;
  };
  for (int i = 0; i < 1500; ++i) {
    const std::string text = TextOf(word(6)), pattern = TextOf(word(5));
    Same(text + " LIKE " + pattern);
    // Entries 0 to 11 are the single-byte ASCII ones, so the escape is one valid character. It may
    // be % or _ itself, or a letter that the pattern also uses.
    Same(text + " LIKE " + pattern + " ESCAPE " + TextOf(alphabet[random() % 12]));
    Same(text + " GLOB " + pattern);
    // Stops after the first round that differs, so the output shows one small set of expressions
    // and not hundreds.
    if (HasFailure()) break;
  }
}

TEST_F(BoundedFunctionsTest, InstrReplaceAndTrimAnswerAsSqliteDoes) {
  // The last text is given its length because a plain C string would end at the NUL inside it.
  const std::string kTexts[] = {"", "abc", "aaaa", "abcabc", "\xC3\xA9\xC3\xA9x\xC3\xA9", "a\xA9" "b", "\x80" "ab",
                                std::string("ab\0c", 4)};
  // "\xA9" is the second byte of the accented e in the texts, which shows whether a search
  // respects character boundaries. The empty needle and one longer than "abcabc" cover the ends of
  // the range.
  const char* const kNeedles[] = {"", "a", "aa", "bc", "x", "\xC3\xA9", "\xA9", "\x80", "abcabcd"};
  for (const std::string& t : kTexts) {
    for (const char* n : kNeedles) {
      const std::string text = TextOf(t), needle = TextOf(n);
      Same("instr(" + text + ", " + needle + ")");
      // On text the position counts characters, on BLOBs bytes: "x" in the fifth text is at 3 as
      // text and at 5 as a BLOB. The next line mixes the two types.
      Same("instr(CAST(" + text + " AS BLOB), CAST(" + needle + " AS BLOB))");
      Same("instr(CAST(" + text + " AS BLOB), " + needle + ")");
      // The longer replacement makes the result grow, "aaaa" with "a" becoming 8 bytes, while the
      // empty one below shrinks it to nothing.
      Same("replace(" + text + ", " + needle + ", 'XY')");
      Same("replace(" + text + ", " + needle + ", '')");
      // The second argument is a set of characters, not a string to strip: trim('aXbYa', 'ab')
      // gives 'XbY'.
      Same("trim(" + text + ", " + needle + ")");
      Same("ltrim(" + text + ", " + needle + ")");
      Same("rtrim(" + text + ", " + needle + ")");
    }
  }
  // NULL in each position, then numbers, which are searched as their text: instr(12345, 34) is 3.
  // The one-argument trims remove spaces, and the last case trims a character of two bytes.
  for (const char* e : {"instr(NULL, 'a')", "instr('a', NULL)", "instr(12345, 34)", "instr(1.5, '.')", "instr(X'', X'')",
                        "replace(NULL, 'a', 'b')", "replace('a', NULL, 'b')", "replace('a', 'a', NULL)",
                        "replace(123123, 2, 99)", "replace('abc', X'00', 'z')", "replace(X'616263', 'b', 'z')",
                        "trim(NULL)", "trim('  a  ')", "ltrim('  a  ')", "rtrim('  a  ')", "trim('xax', NULL)",
                        "trim(12321, 1)", "trim('aXbYa', 'ab')", "trim('\xC3\xA9" "a\xC3\xA9', '\xC3\xA9')"})
    Same(e);
}

}  // namespace
