// Reference counting, interface tables, errors, MD5, converters and the compressor.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "LShared/Arrays.h"
#include "LShared/Converter.h"
#include "LShared/Exceptions.h"
#include "LShared/MD5.h"
#include "LShared/Unknown.h"
#include "LShared/ZipCompressor.h"

using namespace drel;

namespace {

class I_One : public I_Unknown {
 public:
  static const luint32 kIID = 11;
  virtual int One() = 0;
};
class I_Two : public I_Unknown {
 public:
  static const luint32 kIID = 12;
  virtual int Two() = 0;
};

// Counts destructor runs, so a test can tell when the last reference is gone and that the object
// was destroyed only once. It must be reset before each use.
int gDeleted = 0;

class Both : public Unknown_Imp<I_One, I_Two> {
 public:
  ~Both() override { ++gDeleted; }
  int One() override { return 1; }
  int Two() override { return 2; }
  // The two interfaces are separate bases of the object, so the pointer returned must be that of
  // the interface asked for, not just this. The table maps each id to its base, and INTERFACE_END
  // stops the search; an id not listed gives null.
  void* QueryInterface(luint32 iid) override {
    static const InterfaceEntry table[] = {INTERFACE_ITEM(Both, I_One, 11), INTERFACE_ITEM(Both, I_Two, 12),
                                           INTERFACE_END};
    return InterfaceTableQueryInterface(this, table, iid);
  }
};

}  // namespace

TEST(Unknown, CountsAndQueriesInterfaces) {
  gDeleted = 0;
  {
    smart_ptr<I_One> one(new Both);
    smart_ptr<I_Two> two = QueryInterfaceCast<I_Two>(one);
    ASSERT_TRUE(two);
    EXPECT_EQ(two->Two(), 2);
    EXPECT_EQ(one->One(), 1);
    // Casting a null pointer gives a null result instead of calling through it.
    EXPECT_FALSE(QueryInterfaceCast<I_Two>(static_cast<I_Unknown*>(nullptr)));
    EXPECT_EQ(one->QueryInterface(99), nullptr);
    one.reset();
    EXPECT_EQ(gDeleted, 0);  // still held through the second interface
  }
  EXPECT_EQ(gDeleted, 1);
}

TEST(Arrays, GrowAndFind) {
  ArrayOfSimples<int> a;
  // Holds 0, 2, 4 up to 48, so 10 is found at index 5, while the odd number 11 is absent and gives
  // -1. Removing the first item moves the rest down, which puts 2 at the front.
  for (int i = 0; i < 25; ++i) a.AddItem(i * 2);
  EXPECT_EQ(a.get_Count(), 25u);
  EXPECT_EQ(a.FindIndex(10), 5);
  EXPECT_EQ(a.FindIndex(11), -1);
  a.RemoveItemAt(0);
  EXPECT_EQ(a[0], 2);
}

TEST(Errors, TextsComeFromTheTables) {
  xTableError e(0x70503, String("people"));
  EXPECT_EQ(e.get_ErrorCode(), 0x70503u);
  EXPECT_EQ(e.get_Param(0), String("people"));
  // A parameter that was never given reads as an empty string, not as an error.
  EXPECT_EQ(e.get_Param(7), String());
  EXPECT_EQ(e.get_ErrorString(), String("Table 'people' not found."));
  // A user error range code is its own first parameter.
  xException user(lsql::gUserErrorRangeStart, String("custom text"));
  EXPECT_EQ(user.get_ErrorString(), String("custom text"));
  EXPECT_EQ(FindErrorEntry(0x12345), nullptr);
  EXPECT_NE(FindErrorEntry(0x82513), nullptr);
  try {
    // The arguments become parameters 0 to 2 in the order given, so the message is parameter 2.
    // FAIL is reached only if the call returns.
    ThrowInternalError("f.cpp", "fn", "msg");
    FAIL();
  } catch (const xInternalError& x) {
    EXPECT_EQ(x.get_ErrorCode(), 0x99000u);
    EXPECT_EQ(x.get_Param(2), String("msg"));
  }
}

TEST(MD5, LowerCaseHexOfUtf8) {
  EXPECT_EQ(GetMD5(String("")), String("d41d8cd98f00b204e9800998ecf8427e"));
  EXPECT_EQ(GetMD5(String("abc")), String("900150983cd24fb0d6963f7d28e17f72"));
  // The UTF-16 form hashes its UTF-8 bytes.
  EXPECT_EQ(GetMD5(String(u"abc")), GetMD5(String("abc")));
  EXPECT_EQ(GetMD5(String("abc")).length(), 32u);
}

TEST(Converter, SingleAndMultiByte) {
  EXPECT_FALSE(CreateConverter(String("no-such-encoding-xyz")));
  auto latin = CreateConverter(String("ISO-8859-1"));
  ASSERT_TRUE(latin);
  EXPECT_TRUE(latin->get_IsSingleByte());
  char bytes[8];
  // Starts at -1 so that the 0 expected below must have been written by the conversion.
  lint32 err = -1;
  const UChar src[] = {u'a', 0xE9};
  EXPECT_EQ(latin->fromUChars(bytes, 8, src, 2, &err), 2);
  EXPECT_EQ(err, 0);
  // char may be signed, in which case the byte E9 would compare as a negative number without the
  // cast.
  EXPECT_EQ(static_cast<unsigned char>(bytes[1]), 0xE9);
  UChar back[4];
  EXPECT_EQ(latin->toUChars(back, 4, bytes, 2, &err), 2);
  EXPECT_EQ(back[1], 0xE9);
  auto utf8 = CreateConverter(String("UTF-8"));
  ASSERT_TRUE(utf8);
  EXPECT_FALSE(utf8->get_IsSingleByte());
  // UTF-8 needs up to three bytes for a character that fits one UTF-16 unit, so a smaller answer
  // would make callers reserve too little room.
  EXPECT_GE(utf8->get_MaxCharSize(), 3);
}

TEST(ZipCompressor, RoundTripAndStrictLength) {
  // A fixed seed gives the same data on each run, so a failure can be repeated.
  std::mt19937 rng(7);
  std::vector<luint8> data(100000);
  // Each seventh byte is random and the others follow the index, which leaves the data neither
  // trivial nor impossible to compress.
  for (size_t i = 0; i < data.size(); ++i) data[i] = luint8(i % 7 == 0 ? rng() : i);
  ZipCompressor z(9, 32768);
  auto packed = z.CompressAll(data.data(), luint32(data.size()));
  EXPECT_EQ(packed[0], 0x78);  // a zlib stream
  std::vector<luint8> out(data.size());
  // The output length is the exact size expected, not just the room available; one byte less or
  // more is refused below.
  z.UncompressAll(packed.data(), luint32(packed.size()), out.data(), luint32(out.size()));
  EXPECT_EQ(out, data);
  // Declared length too small or too large: malformed.
  std::vector<luint8> small(data.size() - 1);
  EXPECT_THROW(z.UncompressAll(packed.data(), luint32(packed.size()), small.data(), luint32(small.size())),
               xConnectionError);
  std::vector<luint8> big(data.size() + 1);
  EXPECT_THROW(z.UncompressAll(packed.data(), luint32(packed.size()), big.data(), luint32(big.size())),
               xConnectionError);
  // Garbage is malformed, not a crash.
  std::vector<luint8> junk(64, 0xAB);
  // The declared length of 100 fits well inside out, so the error must come from the data itself.
  EXPECT_THROW(z.UncompressAll(junk.data(), 64, out.data(), 100), xConnectionError);
}
