// Date and time formats and encryption keys.
#include <gtest/gtest.h>
#include <unicode/uloc.h>

#include "LShared/DTFormat.h"
#include "LShared/EncryptionKey.h"

using namespace drel;

// Checks the default field values and equality of DTFormat, how GetCurrentDateTimeFormat fills it
// from the default locale of ICU, and how EncryptionKey stores and compares its bytes. The locale
// test changes process-wide state: it remembers the default locale, sets one per case and puts the
// old one back after the loop. Keys are built from a pointer and a length, so a zero byte is
// content like any other.
TEST(DTFormat, DefaultsAndComparison) {
  DTFormat f;
  EXPECT_EQ(f.mField4, 0u);
  EXPECT_EQ(f.mCenturyBound, 20u);
  EXPECT_EQ(f.mCentury1, 1900u);
  EXPECT_EQ(f.mCentury2, 2000u);
  EXPECT_EQ(f.mField8, 32);
  DTFormat g = f;
  EXPECT_EQ(f, g);
  g.mField8 = 31;
  EXPECT_NE(f, g);
}

TEST(DTFormat, CurrentFormatFollowsTheDefaultLocale) {
  struct Case {
    const char* locale;
    UChar dateSep;
    lint32 order;
  } cases[] = {
      {"en_US", u'/', kDateMDY},
      {"de_DE", u'.', kDateDMY},
      {"en_GB", u'/', kDateDMY},
      {"ja_JP", u'/', kDateYMD},
  };
  // A copy of the name, since the loop below replaces the default that the returned pointer
  // describes.
  const std::string old = uloc_getDefault();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.locale);
    UErrorCode status = U_ZERO_ERROR;
    uloc_setDefault(c.locale, &status);
    ASSERT_TRUE(U_SUCCESS(status));
    DTFormat f;
    f.mCentury1 = 1;  // every field is filled
    f.mField4 = 9;
    GetCurrentDateTimeFormat(f);
    EXPECT_EQ(f.mDateSep, c.dateSep);
    EXPECT_EQ(f.mTimeSep, u':');
    EXPECT_EQ(f.mDateFormat, c.order);
    EXPECT_EQ(f.mCentury1, 1900u);
    EXPECT_EQ(f.mField4, 0u);
  }
  UErrorCode status = U_ZERO_ERROR;
  uloc_setDefault(old.c_str(), &status);
}

TEST(EncryptionKey, HoldsACopyAndComparesBytes) {
  char bytes[] = {'k', 0, 'e', 'y'};
  smart_ptr<EncryptionKey> key(new EncryptionKey(bytes, 4));
  bytes[0] = 'X';  // the key made its own copy
  ASSERT_EQ(key->get_Length(), 4u);
  EXPECT_EQ(key->get_Bytes()[0], 'k');
  EXPECT_EQ(key->get_Bytes()[1], 0);
  EXPECT_FALSE(key->get_IsEmpty());

  // The length is given because the literal holds a zero byte, where strlen would stop after one
  // character.
  smart_ptr<EncryptionKey> same(new EncryptionKey("k\0ey", 4));
  smart_ptr<EncryptionKey> other(new EncryptionKey("k\0eY", 4));
  smart_ptr<EncryptionKey> shorter(new EncryptionKey("k\0e", 3));
  // A null pointer makes the key empty even with a length of 7.
  smart_ptr<EncryptionKey> empty(new EncryptionKey(nullptr, 7));
  EXPECT_TRUE(key->Equals(same.get()));
  EXPECT_FALSE(key->Equals(other.get()));
  EXPECT_FALSE(key->Equals(shorter.get()));
  EXPECT_FALSE(key->Equals(nullptr));
  EXPECT_TRUE(empty->get_IsEmpty());
  EXPECT_EQ(empty->get_Bytes(), nullptr);
  EXPECT_TRUE(empty->Equals(nullptr));
  smart_ptr<EncryptionKey> alsoEmpty(new EncryptionKey("", 0));
  EXPECT_TRUE(empty->Equals(alsoEmpty.get()));
}
