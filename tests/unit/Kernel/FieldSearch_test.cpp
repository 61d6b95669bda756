// The field searches against SQLite: each Find form over a small table of values (NULLs,
// duplicates, '%' and '_' in text, letter case, non-ASCII) answers the RecIDs that the same
// question put to SQLite as a WHERE clause answers; the same forms on the fields of a cursor
// answer its positions as SQLite answers them over the cursor's statement; selections
// restrict; result sets are sized by the table (the cursor); the pattern searches keep to
// their time limit.
#include <chrono>
#include <functional>
#include <thread>

#include "KernelTestUtil.h"

using namespace drel;
using kerneltest::KernelTest;

namespace {

std::vector<luint32> Items(const smart_ptr<Set>& set) { return set ? set->get_Items() : std::vector<luint32>(); }

class FieldSearchTest : public KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    db = NewDatabase();
    t = db->CreateTable(String("t"));
    name = CreateStringField(t, String("name"), 40, kFieldNullable | kFieldIndexed);
    n = CreateNumericField(t, String("n"), kTypeLong, kFieldNullable);
    mSql->SqlExecute(String(
        "INSERT INTO t(name, n) VALUES ('apple', 1), ('Apple', 2), (NULL, 3), ('banana', NULL), ('50%', 4), "
        "('50x', 5), ('a_b', 6), ('axb', 7), ('apple', 1), ('cherry pie', 8), ('\xC3\xA4pfel', 9), ('', 10), "
        "('ap', 11), ('line\nbreak', 12)"));
  }
  // The numbers SQLite gives for the condition over the rows, ascending: rows is a select
  // of the searched records with their number as k (RecID for the table itself).
  std::vector<luint32> Sql(const std::string& where, smart_ptr<ArrayOfValues> values = nullptr,
                           const std::string& rows = "SELECT RecID AS k, * FROM t", const std::string& orderBy = "k") {
    smart_ptr<lsql::I_Cursor> c = mSql->SqlSelect(
        String("WITH c AS (" + rows + ") SELECT k FROM c WHERE " + where + " ORDER BY " + orderBy), 1, 2, 1, values);
    std::vector<luint32> out;
    smart_ptr<I_Field> id = c->get_Field(luint16(1));
    for (bool more = c->FirstRecord(); more; more = c->NextRecord()) out.push_back(id->get_Value()->get_ULong());
    return out;
  }
  // Every Find form against the condition SQLite answers the same question with, over the
  // searched rows (see Sql); name and n are the fields searched, of t or of a cursor over it.
  void EachFormAnswersWhatSqliteAnswers(smart_ptr<I_Field> name, smart_ptr<I_Field> n, const std::string& rows);
  smart_ptr<ArrayOfValues> One(smart_ptr<I_Value> v) {
    smart_ptr<ArrayOfValues> a = kerneltest::Values();
    a->AddItem(v);
    return a;
  }
  smart_ptr<I_Database> db;
  smart_ptr<I_Table> t;
  smart_ptr<I_Field> name, n;
};

void FieldSearchTest::EachFormAnswersWhatSqliteAnswers(smart_ptr<I_Field> name, smart_ptr<I_Field> n,
                                                       const std::string& rows) {
  smart_ptr<I_FldString> text = QueryInterfaceCast<I_FldString>(name);
  auto range = [](smart_ptr<I_Value> l, smart_ptr<I_Value> r, bool li, bool ri) {
    return smart_ptr<Range>(new Range(li, l, r, ri));
  };
  auto like = [&](const char* p, UChar esc) { return Items(name->FindLike(kerneltest::Text(String(p)), esc, nullptr)); };
  smart_ptr<ArrayOfValues> several = kerneltest::Values();
  several->AddItem(kerneltest::Text(String("apple")));
  several->AddItem(kerneltest::Text(String("50%")));
  several->AddItem(nullptr);
  smart_ptr<ArrayOfRanges> ranges(new ArrayOfRanges());
  ranges->AddItem(range(kerneltest::Int(2), kerneltest::Int(4), true, false));
  ranges->AddItem(range(kerneltest::Int(10), nullptr, false, true));
  smart_ptr<ArrayOfValues> nValues = kerneltest::Values();
  nValues->AddItem(kerneltest::Int(7));
  struct Case {
    const char* what;
    std::function<std::vector<luint32>()> find;
    std::string where;
    smart_ptr<ArrayOfValues> bound = smart_ptr<ArrayOfValues>();
  } cases[] = {
      {"FindValue", [&] { return Items(name->FindValue(kerneltest::Text(String("apple")), nullptr)); }, "name = 'apple'"},
      {"FindValue on a number given as text", [&] { return Items(n->FindValue(kerneltest::Text(String("1")), nullptr)); },
       "n = 1"},
      {"FindNotValue (NULLs too)", [&] { return Items(name->FindNotValue(kerneltest::Text(String("apple")), nullptr)); },
       "name IS NOT 'apple'"},
      {"FindValues", [&] { return Items(name->FindValues(several, nullptr)); }, "name IN ('apple', '50%')"},
      {"FindRange [2, 4)", [&] { return Items(n->FindRange(range(kerneltest::Int(2), kerneltest::Int(4), true, false), nullptr)); },
       "n >= 2 AND n < 4"},
      {"FindRange open left", [&] { return Items(n->FindRange(range(nullptr, kerneltest::Int(3), false, true), nullptr)); },
       "n <= 3"},
      {"FindRanges", [&] { return Items(n->FindRanges(ranges, nullptr)); }, "(n >= 2 AND n < 4) OR n > 10"},
      {"FindValuesAndRanges", [&] { return Items(n->FindValuesAndRanges(nValues, ranges, nullptr)); },
       "(n >= 2 AND n < 4) OR n > 10 OR n = 7"},
      {"FindRangeAsArraySet", [&] { return Items(smart_ptr<Set>(name->FindRangeAsArraySet(range(kerneltest::Text(String("a")), kerneltest::Text(String("b")), true, true), nullptr, 0).get())); },
       "name >= 'a' AND name <= 'b'"},
      {"FindNulls", [&] { return Items(name->FindNulls(nullptr)); }, "name IS NULL"},
      {"FindNotNulls", [&] { return Items(n->FindNotNulls(nullptr)); }, "n IS NOT NULL"},
      {"FindDistinct", [&] { return Items(name->FindDistinct(nullptr)); }, "k IN (SELECT min(k) FROM c GROUP BY name)"},
      {"FindLike with '%'", [&] { return like("ap%", 0); }, "name LIKE 'ap%'"},
      {"FindLike letter case", [&] { return like("APPLE", 0); }, "name LIKE 'APPLE'"},
      {"FindLike with '_'", [&] { return like("a_b", 0); }, "name LIKE 'a_b'"},
      {"FindLike escaped '_'", [&] { return like("a\\_b", u'\\'); }, "name LIKE 'a\\_b' ESCAPE '\\'"},
      {"FindLike escaped '%'", [&] { return like("50\\%", u'\\'); }, "name LIKE '50\\%' ESCAPE '\\'"},
      {"FindLike '_' across a line end", [&] { return like("line_break", 0); }, "name LIKE 'line_break'"},
      {"FindLike non-ASCII", [&] { return like("\xC3\xA4%", 0); }, "name LIKE '\xC3\xA4%'"},
      {"FindLike '%' alone", [&] { return like("%", 0); }, "name LIKE '%'"},
      {"FindRegEx", [&] { return Items(name->FindRegEx(kerneltest::Text(String("^a.?p")), nullptr)); },
       "name GLOB 'a?p*' OR name GLOB 'ap*'"},
      {"FindStartsWith '50%' is no pattern",
       [&] { return Items(text->FindStartsWith(kerneltest::Text(String("50%")), nullptr)); }, "substr(name, 1, 3) = '50%'"},
      {"FindStartsWith", [&] { return Items(text->FindStartsWith(kerneltest::Text(String("ap")), nullptr)); },
       "name GLOB 'ap*'"},
      {"FindEndsWith '_b' is no pattern",
       [&] { return Items(text->FindEndsWith(kerneltest::Text(String("_b")), nullptr)); }, "name GLOB '*_b'"},
      {"FindEndsWith the empty text", [&] { return Items(text->FindEndsWith(kerneltest::Text(String("")), nullptr)); },
       "name IS NOT NULL"},
      {"FindContains", [&] { return Items(text->FindContains(kerneltest::Text(String("pp")), nullptr)); },
       "instr(name, 'pp') > 0"},
      {"FindContains '%'", [&] { return Items(text->FindContains(kerneltest::Text(String("%")), nullptr)); },
       "instr(name, '%') > 0"},
  };
  for (const Case& c : cases) {
    const std::vector<luint32> expected = Sql(c.where, c.bound, rows);
    EXPECT_FALSE(expected.empty()) << c.what << ": the case should find something";
    EXPECT_EQ(c.find(), expected) << c.what;
  }
}

TEST_F(FieldSearchTest, EachFormAnswersWhatSqliteAnswers) {
  EachFormAnswersWhatSqliteAnswers(name, n, "SELECT RecID AS k, * FROM t");
}

TEST_F(FieldSearchTest, EachFormOnACursorAnswersItsPositionsAsSqliteDoesOverItsStatement) {
  // A cursor whose positions are not the RecIDs: another order, one record left out.
  const std::string order = "n DESC, RecID";
  smart_ptr<lsql::I_Cursor> c = mSql->SqlSelect(String("SELECT name, n FROM t WHERE RecID <> 2 ORDER BY " + order));
  ASSERT_EQ(c->get_RecordCount(), t->get_RecordCount() - 1);
  EachFormAnswersWhatSqliteAnswers(c->get_Field(String("name")), c->get_Field(String("n")),
                                   "SELECT row_number() OVER (ORDER BY " + order + ") AS k, name, n FROM t WHERE RecID <> 2");
  // A computed column compares as SQLite's value (no field's collation); a selection of
  // positions restricts, and the answer is sized by the cursor.
  smart_ptr<lsql::I_Cursor> upper = mSql->SqlSelect(String("SELECT upper(name) AS u FROM t ORDER BY RecID DESC"));
  const luint32 count = upper->get_RecordCount();
  EXPECT_EQ(Items(upper->get_Field(String("u"))->FindValue(kerneltest::Text(String("APPLE")), nullptr)),
            Sql("u = 'APPLE'", nullptr, "SELECT row_number() OVER (ORDER BY RecID DESC) AS k, upper(name) AS u FROM t"));
  smart_ptr<BitSet> selection(new BitSet(1000));
  selection->Append(count);
  smart_ptr<Set> found = upper->get_Field(String("u"))->FindValue(kerneltest::Text(String("APPLE")), selection);
  ASSERT_EQ(found->get_Kind(), Set::kBitSet);
  EXPECT_EQ(static_cast<BitSet*>(found.get())->get_Size(), count);
  EXPECT_EQ(Items(found), std::vector<luint32>({count}));  // the first record, last in this cursor
  // The RecID field of a cursor searches the rows' records.
  EXPECT_EQ(Items(c->get_Field(String("RecID"))->FindValue(kerneltest::Int(3), nullptr)),
            Sql("RecID = 3", nullptr, "SELECT row_number() OVER (ORDER BY " + order + ") AS k, RecID FROM t WHERE RecID <> 2"));
  // The cursor's search ends with its database.
  db->Close();
  EXPECT_THROW(c->get_Field(String("name"))->FindNulls(nullptr), xDBError);
}

TEST_F(FieldSearchTest, TablesAndCursorsSortAsSqliteOrdersTheirRows) {
  // The cursor's rows in another order than the RecIDs, so that positions differ from them.
  const std::string rows = "SELECT row_number() OVER (ORDER BY RecID DESC) AS k, RecID AS r, name, n FROM t";
  smart_ptr<lsql::I_Cursor> c = mSql->SqlSelect(String("SELECT name, n FROM t ORDER BY RecID DESC"));
  struct Key {
    const char* field;
    luint32 direction;  // 0 ascending
  };
  struct Case {
    std::vector<Key> keys;
    const char* orderBy;  // the same order in SQL, ties by the record number k
  } cases[] = {
      {{{"n", 0}}, "n"},
      {{{"n", 1}}, "n DESC"},
      {{{"name", 0}, {"n", 1}}, "name, n DESC"},
      {{{"name", 1}, {"RecID", 0}}, "name DESC, r"},
      {{{"RecID", 1}}, "r DESC"},
      {{}, "k"},  // no order: the records' own
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.orderBy);
    for (smart_ptr<I_Table> sorted : {t, smart_ptr<I_Table>(c.get())}) {
      smart_ptr<SortOrder> order(new SortOrder());
      for (const Key& key : k.keys) order->Append(smart_ptr<I_Unknown>(sorted->get_Field(String(key.field)).get()), key.direction);
      const std::string numbered = sorted == t ? "SELECT RecID AS k, RecID AS r, name, n FROM t" : rows;
      EXPECT_EQ(Items(sorted->Sort(nullptr, order)),
                Sql("1", nullptr, numbered, std::string(k.orderBy) + ", k"));
    }
  }
  // Of a set of records, only those; the one-field form.
  smart_ptr<ArraySet> some(new ArraySet());
  for (luint32 r : {5u, 1u, 3u}) some->Append(r);
  EXPECT_EQ(Items(t->Sort(smart_ptr<Set>(some.get()), t->get_Field(String("n")), false)), (std::vector<luint32>{5, 3, 1}));
  EXPECT_EQ(Items(c->Sort(smart_ptr<Set>(some.get()), c->get_Field(String("n")), true)),
            Sql("k IN (1, 3, 5)", nullptr, rows, "n, k"));
  // A sort that cannot be made is refused: no field, or a field of another table or cursor.
  smart_ptr<lsql::I_Cursor> other = mSql->SqlSelect(String("SELECT n FROM t"));
  for (smart_ptr<I_Table> sorted : {t, smart_ptr<I_Table>(c.get())}) {
    for (smart_ptr<I_Field> foreign : {smart_ptr<I_Field>(), other->get_Field(luint16(1)),
                                       sorted == t ? c->get_Field(String("n")) : t->get_Field(String("n"))}) {
      luint32 code = 0;
      try {
        sorted->Sort(nullptr, foreign, true);
      } catch (const xException& e) {
        code = e.get_ErrorCode();
      }
      EXPECT_EQ(code, kErrFieldRefused);
    }
  }
}

TEST_F(FieldSearchTest, ACursorOverThreeOneTwoSortsAsItsTableDoes) {
  smart_ptr<I_Table> small = db->CreateTable(String("small"));
  smart_ptr<I_Field> v = CreateNumericField(small, String("v"), kTypeLong, kFieldNullable);
  mSql->SqlExecute(String("INSERT INTO small(v) VALUES (3), (1), (2)"));
  smart_ptr<lsql::I_Cursor> c = mSql->SqlSelect(String("SELECT v FROM small ORDER BY RecID"));
  EXPECT_EQ(Items(small->Sort(nullptr, v, true)), (std::vector<luint32>{2, 3, 1}));
  EXPECT_EQ(Items(c->Sort(nullptr, c->get_Field(String("v")), true)), (std::vector<luint32>{2, 3, 1}));
}

TEST_F(FieldSearchTest, SelectionsRestrictAndSetsAreSizedByTheTable) {
  smart_ptr<BitSet> selection(new BitSet(4));
  selection->Append(1);
  selection->Append(4);
  EXPECT_EQ(Items(name->FindValue(kerneltest::Text(String("apple")), selection)), std::vector<luint32>({1}));
  EXPECT_EQ(Items(name->FindDistinct(selection)), std::vector<luint32>({1, 4}));
  // A selection far larger than the table does not make the answer larger.
  smart_ptr<BitSet> wide(new BitSet(1000000));
  wide->Append(9);
  smart_ptr<Set> found = name->FindValue(kerneltest::Text(String("apple")), wide);
  ASSERT_EQ(found->get_Kind(), Set::kBitSet);
  EXPECT_EQ(static_cast<BitSet*>(found.get())->get_Size(), t->get_RecordCount());
  EXPECT_EQ(Items(found), std::vector<luint32>({9}));
  EXPECT_EQ(Items(name->InvertSelection(selection)).size(), t->get_RecordCount() - 2);

  smart_ptr<ArraySet> limited = name->FindValueAsArraySet(kerneltest::Text(String("apple")), nullptr, 1);
  EXPECT_EQ(Items(smart_ptr<Set>(limited.get())), std::vector<luint32>({1}));
  EXPECT_EQ(name->FindSingleValue(kerneltest::Text(String("apple")), nullptr), 1u);
  EXPECT_EQ(name->FindSingleValue(kerneltest::Text(String("none")), nullptr), 0u);
  luint32 count = 0;
  EXPECT_TRUE(name->ValueExists(kerneltest::Text(String("apple")), nullptr, &count));
  EXPECT_EQ(count, 2u);
  EXPECT_FALSE(name->ValueExists(kerneltest::Text(String("APPLE")), nullptr, nullptr));
  // A text longer than the field's maximum length is compared whole, not cut to it.
  EXPECT_TRUE(Items(name->FindValue(kerneltest::Text(String(std::string(40, 'a') + "pple")), nullptr)).empty());
}

TEST_F(FieldSearchTest, BadArgumentsAreRefusedClearly) {
  auto code = [](const std::function<void()>& f) -> luint32 {
    try {
      f();
    } catch (const xException& e) {
      return e.get_ErrorCode();
    }
    return 0;
  };
  EXPECT_EQ(code([&] { name->FindValue(nullptr, nullptr); }), kErrFieldRefused);
  EXPECT_EQ(code([&] { name->FindRange(nullptr, nullptr); }), kErrFieldRefused);
  EXPECT_EQ(code([&] { name->FindRegEx(kerneltest::Text(String("(unclosed")), nullptr); }), kErrFieldRefused);
  EXPECT_EQ(code([&] { name->FindLike(kerneltest::Text(String("ends\\")), u'\\', nullptr); }), kErrFieldRefused);
}

TEST_F(FieldSearchTest, APatternStopsAtTheTimeLimit) {
  // A pattern whose backtracking grows without bound on a long text of one letter.
  std::string longText(30, 'x');
  mSql->SqlExecute(String("INSERT INTO t(name) VALUES ('" + longText + "')"));
  auto started = std::chrono::steady_clock::now();
  luint32 code = 0;
  try {
    name->FindRegEx(kerneltest::Text(String("^(x+x+)+y$")), nullptr);
  } catch (const xException& e) {
    code = e.get_ErrorCode();
  }
  EXPECT_EQ(code, kErrSearchTimeLimit);
  // Generous: the limit plus a loaded machine's slack.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(kSearchTimeLimitMs * 6));
  code = 0;
  try {
    name->FindLike(kerneltest::Text(String("%x%x%x%x%x%x%x%x%x%x%x%x%y")), 0, nullptr);
  } catch (const xException& e) {
    code = e.get_ErrorCode();
  }
  // The LIKE form either finishes (no match) or stops at the limit; it never runs on.
  EXPECT_TRUE(code == 0 || code == kErrSearchTimeLimit) << std::hex << code;
}

// A compilation that a search gave up on does not hold up another client's: that client's
// search compiles at once and answers within a small multiple of its own time. What a client
// may leave compiling is bounded: while one of its own is, its searches are refused; while
// four in all are, every client's are; once they are done, searches answer again.
TEST_F(FieldSearchTest, ACompilationGivenUpOnHoldsUpNoOtherClient) {
  struct Restore {
    ~Restore() {
      SetSearchTimeLimit(0);
      SetClientID(0);
    }
  } restore;
  // Seconds of ICU's compiler on a fast machine: case-insensitive sets of all of Unicode.
  std::u16string slow = u"(?i)";
  while (slow.size() + 15 <= 4096) slow += u"[\\p{Any}--[ab]]";
  const luint32 kLimitMs = 1000;
  SetSearchTimeLimit(kLimitMs);
  typedef std::chrono::steady_clock Clock;
  const auto search = [&](luint32 client, const std::u16string& pattern, double* seconds = nullptr) -> luint32 {
    SetClientID(client);
    const Clock::time_point start = Clock::now();
    luint32 code = 0;
    try {
      name->FindRegEx(kerneltest::Text(String(pattern)), nullptr);
    } catch (const xException& e) {
      code = e.get_ErrorCode();
    }
    if (seconds) *seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return code;
  };
  double baseline = 0;
  ASSERT_EQ(search(2, u"^ap", &baseline), 0u);

  const std::u16string ordinary = u"^(ap|ban)";
  const struct {
    const char* what;
    luint32 client;
    const std::u16string& pattern;
    luint32 code;
  } steps[] = {
      {"client 1's slow pattern ends at the limit", 1, slow, kErrSearchTimeLimit},
      {"client 1 again, while it compiles on", 1, slow, kErrFieldRefused},
      {"client 1's ordinary pattern too", 1, ordinary, kErrFieldRefused},
      {"client 2 is answered", 2, ordinary, 0},
      {"client 3's slow pattern", 3, slow, kErrSearchTimeLimit},
      {"client 4's slow pattern", 4, slow, kErrSearchTimeLimit},
      {"client 2 is still answered", 2, ordinary, 0},
      {"client 5's slow pattern, the fourth", 5, slow, kErrSearchTimeLimit},
      {"client 2 now refused", 2, ordinary, kErrFieldRefused},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    double seconds = 0;
    EXPECT_EQ(search(step.client, step.pattern, &seconds), step.code);
    if (step.code == 0) {
      EXPECT_LE(seconds, 20 * baseline + 0.25) << "alone it took " << baseline << " s";
    }
  }
  // Once the compilations are done every client searches again (a ceiling that only a
  // compilation that never ends passes).
  const Clock::time_point start = Clock::now();
  for (luint32 client : {1u, 3u, 4u, 5u, 2u}) {
    SCOPED_TRACE(client);
    luint32 code = kErrFieldRefused;
    while (code == kErrFieldRefused && Clock::now() - start < std::chrono::seconds(180)) {
      code = search(client, ordinary);
      if (code == kErrFieldRefused) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(code, 0u);
  }
}

}  // namespace
