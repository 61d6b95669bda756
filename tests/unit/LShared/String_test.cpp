/*
 * Checks a string type that holds text either in single bytes or in UTF-16 units, and that the
 * form does not change what the text means. The tests build strings in both forms, convert them
 * through UTF-8, and compare, parse and join them. Most expected values are written out, while the
 * case-blind order is taken from ICU. Each test makes its own strings, so they can run in any
 * order.
 */
#include "LShared/String.h"

#include <gtest/gtest.h>
#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include <vector>

using drel::String;

TEST(String, KeepsItsFormAndLength) {
  String a("abc");
  EXPECT_TRUE(a.get_IsSingleByte());
  EXPECT_EQ(a.length(), 3u);
  String u(u"ab\u00e9");
  EXPECT_FALSE(u.get_IsSingleByte());
  EXPECT_EQ(u.length(), 3u);
  EXPECT_STREQ(u.c_str(), "ab\xc3\xa9");
  // The narrow form counts bytes, so the accented letter adds two and the length is 4, against 3
  // for u. Equal strings can thus differ in length, and a comparison must not reject them for
  // that.
  EXPECT_EQ(String("ab\xc3\xa9").length(), 4u);
  EXPECT_EQ(String("ab\xc3\xa9"), u);  // same text in both forms
}

TEST(String, NullAndEmpty) {
  EXPECT_TRUE(String(static_cast<const char*>(nullptr)).isEmpty());
  EXPECT_TRUE(String(static_cast<const drel::UChar*>(nullptr)).isEmpty());
  // An explicit length of 0 gives an empty string; the text is not measured up to its terminator.
  EXPECT_EQ(String("abc", 0).length(), 0u);
  EXPECT_EQ(String::sEmpty.length(), 0u);
}

TEST(String, Utf8RoundTripWithSurrogates) {
  std::string text = "x\xf0\x9f\x98\x80y";  // U+1F600
  String u = String::FromUTF8(text);
  // x and y take one unit each and the character between them a surrogate pair: 1 + 2 + 1 = 4.
  EXPECT_EQ(u.length(), 4u);
  EXPECT_EQ(u.ToUTF8(), text);
  // Broken sequences become U+FFFD instead of being dropped or overrun.
  EXPECT_EQ(String::FromUTF8("a\xc3").ToUTF16(), std::u16string(u"a\uFFFD"));
  EXPECT_EQ(String::FromUTF8("\xff").ToUTF16(), std::u16string(u"\uFFFD"));
}

TEST(String, CaseAndComparison) {
  EXPECT_EQ(String("MyBase").toLower(), String("mybase"));
  EXPECT_EQ(String(u"\u00c9t\u00e9").toLower(), String(u"\u00e9t\u00e9"));
  EXPECT_TRUE(String("Admin").EqualsNoCase(String(u"aDMIN")));
  EXPECT_FALSE(String("Admin").EqualsNoCase(String("Admins")));
  EXPECT_EQ(drel::pvu_stricmp_ua(u"HeLLo", "hello"), 0);
}

TEST(String, CompareNoCaseAnswersAsTheCaseFoldsCompare) {
  // Differential against ICU's comparison of the full case folds, each text in both forms
  // where it has one byte per character: ASCII, and characters that fold to ASCII letters
  // (the Kelvin sign to k, the long s to s) or to more than one (sharp s to ss).
  const std::u16string texts[] = {u"",          u"a",          u"A",          u"ab",     u"aB",      u"abc",
                                   u"b",         u"Z",          u"[",          u"_",      u"@",       u"id",
                                   u"ID",        u"\u212a",     u"k",          u"K",      u"\u017ftop", u"stop",
                                   u"STOP",      u"stra\u00dfe", u"STRASSE",    u"strasse", u"\u00e9t\u00e9", u"\u00c9T\u00c9",
                                   u"\u00e9",    u"e",          u"table1",     u"Table10", u"table2"};
  // Each pair is met in both orders, and each text with itself. The signs [ and _ lie between Z
  // and a, so folding to upper case instead of lower would place them on the wrong side of the
  // letters.
  for (const std::u16string& a : texts)
    for (const std::u16string& b : texts) {
      UErrorCode err = U_ZERO_ERROR;
      const int icu = u_strCaseCompare(reinterpret_cast<const UChar*>(a.data()), int32_t(a.size()),
                                       reinterpret_cast<const UChar*>(b.data()), int32_t(b.size()), U_FOLD_CASE_DEFAULT,
                                       &err);
      // ICU promises only the sign of its result, while CompareNoCase is held to exactly -1, 0 or
      // 1.
      const int expected = icu < 0 ? -1 : icu > 0 ? 1 : 0;
      auto ascii = [](const std::u16string& t) {
        for (char16_t c : t)
          if (c >= 0x80) return false;
        return true;
      };
      std::vector<String> as{String(a)}, bs{String(b)};
      // A pure ASCII text is tried in its narrow form too, so two such texts are compared in all
      // four combinations of forms.
      if (ascii(a)) as.push_back(String(std::string(a.begin(), a.end())));
      if (ascii(b)) bs.push_back(String(std::string(b.begin(), b.end())));
      for (const String& x : as)
        for (const String& y : bs) {
          EXPECT_EQ(x.CompareNoCase(y), expected) << x.ToUTF8() << " / " << y.ToUTF8();
          EXPECT_EQ(x.EqualsNoCase(y), expected == 0) << x.ToUTF8() << " / " << y.ToUTF8();
        }
    }
}

TEST(String, ParseInt) {
  struct Case { const char* text; long long value; } cases[] = {
      {"42", 42}, {"  -7x", -7}, {"0xffffffff", 0xffffffffLL}, {"", 0}, {"abc", 0}, {"+15", 15}};
  // Parsing skips leading blanks and stops at the first character that does not fit: "  -7x" gives
  // -7. Text without a number gives 0, the same as a real zero.
  for (auto& c : cases) EXPECT_EQ(String(c.text).parseInt(), c.value) << c.text;
}

TEST(String, Concatenation) {
  String s("ab");
  // Appending UTF-16 text turns the whole string into that form, the narrow "ab" included.
  s += String(u"\u00e9");
  EXPECT_FALSE(s.get_IsSingleByte());
  EXPECT_EQ(s, String::FromUTF8("ab\xc3\xa9"));
  EXPECT_EQ((String("a") + String("b")).get_IsSingleByte(), true);
}
