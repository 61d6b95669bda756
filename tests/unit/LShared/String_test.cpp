#include "LShared/String.h"

#include <gtest/gtest.h>

using drel::String;

TEST(String, KeepsItsFormAndLength) {
  String a("abc");
  EXPECT_TRUE(a.get_IsSingleByte());
  EXPECT_EQ(a.length(), 3u);
  String u(u"ab\u00e9");
  EXPECT_FALSE(u.get_IsSingleByte());
  EXPECT_EQ(u.length(), 3u);
  EXPECT_STREQ(u.c_str(), "ab\xc3\xa9");
  EXPECT_EQ(String("ab\xc3\xa9").length(), 4u);
  EXPECT_EQ(String("ab\xc3\xa9"), u);  // same text in both forms
}

TEST(String, NullAndEmpty) {
  EXPECT_TRUE(String(static_cast<const char*>(nullptr)).isEmpty());
  EXPECT_TRUE(String(static_cast<const drel::UChar*>(nullptr)).isEmpty());
  EXPECT_EQ(String("abc", 0).length(), 0u);
  EXPECT_EQ(String::sEmpty.length(), 0u);
}

TEST(String, Utf8RoundTripWithSurrogates) {
  std::string text = "x\xf0\x9f\x98\x80y";  // U+1F600
  String u = String::FromUTF8(text);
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

TEST(String, ParseInt) {
  struct Case { const char* text; long long value; } cases[] = {
      {"42", 42}, {"  -7x", -7}, {"0xffffffff", 0xffffffffLL}, {"", 0}, {"abc", 0}, {"+15", 15}};
  for (auto& c : cases) EXPECT_EQ(String(c.text).parseInt(), c.value) << c.text;
}

TEST(String, Concatenation) {
  String s("ab");
  s += String(u"\u00e9");
  EXPECT_FALSE(s.get_IsSingleByte());
  EXPECT_EQ(s, String::FromUTF8("ab\xc3\xa9"));
  EXPECT_EQ((String("a") + String("b")).get_IsSingleByte(), true);
}
