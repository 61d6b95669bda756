// The field searches against SQLite: each Find form over a small table of values (NULLs,
// duplicates, '%' and '_' in text, letter case, non-ASCII) answers the RecIDs that the same
// question put to SQLite as a WHERE clause answers; selections restrict; result sets are
// sized by the table; the pattern searches keep to their time limit.
#include <chrono>
#include <functional>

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
  // The RecIDs SQLite gives for the condition, ascending.
  std::vector<luint32> Sql(const std::string& where, smart_ptr<ArrayOfValues> values = nullptr) {
    smart_ptr<lsql::I_Cursor> c =
        mSql->SqlSelect(String("SELECT RecID FROM t WHERE " + where + " ORDER BY RecID"), 1, 2, 1, values);
    std::vector<luint32> out;
    smart_ptr<I_Field> id = c->get_Field(luint16(1));
    for (bool more = c->FirstRecord(); more; more = c->NextRecord()) out.push_back(id->get_Value()->get_ULong());
    return out;
  }
  smart_ptr<ArrayOfValues> One(smart_ptr<I_Value> v) {
    smart_ptr<ArrayOfValues> a = kerneltest::Values();
    a->AddItem(v);
    return a;
  }
  smart_ptr<I_Database> db;
  smart_ptr<I_Table> t;
  smart_ptr<I_Field> name, n;
};

TEST_F(FieldSearchTest, EachFormAnswersWhatSqliteAnswers) {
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
    smart_ptr<ArrayOfValues> bound;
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
      {"FindDistinct", [&] { return Items(name->FindDistinct(nullptr)); },
       "RecID IN (SELECT min(RecID) FROM t GROUP BY name)"},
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
    const std::vector<luint32> expected = Sql(c.where, c.bound);
    EXPECT_FALSE(expected.empty()) << c.what << ": the case should find something";
    EXPECT_EQ(c.find(), expected) << c.what;
  }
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

}  // namespace
