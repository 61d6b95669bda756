// Parameter encodings: every writer's exact bytes, every reader's result, the string forms
// under each kind of converter, and the send trace lines.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "LNETW_Packet.h"
#include "LShared/Exceptions.h"
#include "PacketHelpers.h"

using namespace drel;
using lnetw_test::Hex;
using lnetw_test::MemoryStream;
using lnetw_test::ToHex;
using Bytes = std::vector<luint8>;
using Received = lnetw_test::ReceivedArea;

namespace {

struct Written {
  // The parameter area in hex, without the header before it and the trailer after it.
  std::string params;
  // How many parameters the packet counted, which can differ from the number of values in the
  // area: a string's length, flag and text are one.
  luint16 count;
};
// Runs the given writer on a packet and returns what it put there. With the default null
// converter, UTF-16 text goes out as its own code units, low byte first.
Written Write(const std::function<void(PacketSnd&)>& write, I_Converter* converter = nullptr) {
  Written w;
  w.params = lnetw_test::WrittenArea(write, converter, &w.count);
  return w;
}

// A single-byte converter that drops every 'x' on the way to UTF-16.
class DroppingConverter : public Unknown_Imp<I_Converter> {
 public:
  void* QueryInterface(luint32) override { return nullptr; }
  bool get_IsSingleByte() const override { return true; }
  luint16 get_MaxCharSize() const override { return 1; }
  // Returns the full length n even when the buffer is too small, and reports that case through the
  // error value.
  lint32 fromUChars(char* dst, lint32 capacity, const UChar* src, lint32 n, lint32* error) override {
    *error = n > capacity ? 1 : 0;
    for (lint32 i = 0; i < n && i < capacity; ++i) dst[i] = char(src[i]);
    return n;
  }
  lint32 toUChars(UChar* dst, lint32 capacity, const char* src, lint32 n, lint32* error) override {
    *error = 0;
    lint32 k = 0;
    // `k` moves on only for a unit that is kept, so the result can be shorter than the input: the
    // three bytes of "axb" give two units. A reader that trusted the field's length instead would
    // end up with one unit too many.
    for (lint32 i = 0; i < n; ++i)
      if (src[i] != 'x' && k < capacity) dst[k++] = UChar(luint8(src[i]));
    return k;
  }
  String get_Name() const override { return String("dropping"); }
};

}  // namespace

// Numbers go high byte first, while UTF-16 text without a converter goes low byte first: "ab" is
// 61006200. A string is its length, a flag (01 single-byte, 00 otherwise) and its text; an empty
// or null one is a zero length with no flag. Floats go as their IEEE bits: -2.5 is -1.25 times 2,
// so sign 1, exponent 128 and fraction .25 make C0200000.
TEST(Encodings, ScalarsAndStringsHaveTheirExactBytes) {
  // Ends in a zero unit, because the rows that pass length -1 leave the writer to find the end
  // itself.
  const UChar ab[] = {u'a', u'b', 0};
  const struct {
    const char* name;
    std::function<void(PacketSnd&)> write;
    // Spaced for reading; the comparison below passes it through Hex and ToHex to bring it to the
    // form of the written text.
    const char* bytes;
  } rows[] = {
      {"bool true", [](PacketSnd& p) { p.put_BoolParam(true); }, "01"},
      {"bool false", [](PacketSnd& p) { p.put_BoolParam(false); }, "00"},
      {"byte 255", [](PacketSnd& p) { p.put_ByteParam(255); }, "FF"},
      {"char -2", [](PacketSnd& p) { p.put_CharParam(-2); }, "FE"},
      {"UChar euro", [](PacketSnd& p) { p.put_UCharParam(u'\u20AC'); }, "20AC"},
      {"short -2", [](PacketSnd& p) { p.put_ShortParam(-2); }, "FFFE"},
      {"ushort 0x1234", [](PacketSnd& p) { p.put_UShortParam(0x1234); }, "1234"},
      {"long -1", [](PacketSnd& p) { p.put_LongParam(-1); }, "FFFFFFFF"},
      {"ulong 1", [](PacketSnd& p) { p.put_ULongParam(1); }, "00000001"},
      {"proxy 0x01020304", [](PacketSnd& p) { p.put_ProxyPtrParam(0x01020304); }, "01020304"},
      {"float 1.0", [](PacketSnd& p) { p.put_FloatParam(1.0f); }, "3F800000"},
      {"float -2.5", [](PacketSnd& p) { p.put_FloatParam(-2.5f); }, "C0200000"},
      {"double 1.0", [](PacketSnd& p) { p.put_DoubleParam(1.0); }, "3FF0000000000000"},
      {"llong -2", [](PacketSnd& p) { p.put_LLongParam(-2); }, "FFFFFFFFFFFFFFFE"},
      {"ullong 1", [](PacketSnd& p) { p.put_ULLongParam(1); }, "0000000000000001"},
      {"data", [](PacketSnd& p) { p.put_Data("\x01\x02\x03", 3); }, "010203"},
      {"empty String", [](PacketSnd& p) { p.put_StringParam(String()); }, "00000000"},
      {"empty UTF-16 String", [](PacketSnd& p) { p.put_StringParam(String(u"")); }, "00000000"},
      {"null char*", [](PacketSnd& p) { p.put_CharStrParam(nullptr, -1); }, "00000000"},
      {"null UChar*", [](PacketSnd& p) { p.put_UCharStrParam(nullptr, -1); }, "00000000"},
      {"char* of length 0", [](PacketSnd& p) { p.put_CharStrParam("abc", 0); }, "00000000"},
      {"UChar* of length 0", [&](PacketSnd& p) { p.put_UCharStrParam(ab, 0); }, "00000000"},
      {"abc single-byte", [](PacketSnd& p) { p.put_CharStrParam("abc", -1); }, "00000003 01 616263"},
      {"ab of abc", [](PacketSnd& p) { p.put_CharStrParam("abc", 2); }, "00000002 01 6162"},
      {"ab UTF-16", [&](PacketSnd& p) { p.put_UCharStrParam(ab, -1); }, "00000002 00 61006200"},
      {"single-byte String", [](PacketSnd& p) { p.put_StringParam(String("hi")); }, "00000002 01 6869"},
      {"UTF-16 String", [](PacketSnd& p) { p.put_StringParam(String(u"h\u00e9")); }, "00000002 00 6800E900"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Written w = Write(row.write);
    EXPECT_EQ(w.params, ToHex(Hex(row.bytes)));
    // One call is one parameter, including the strings, which put a length, a flag and text.
    EXPECT_EQ(w.count, 1);
  }
}

TEST(Encodings, ReadersGiveTheValuesTheWritersSent) {
  // The area carries no type marks, so the reads below must follow its order exactly. FFFE and
  // FFFFFFFF appear twice, to be read once as signed and once as unsigned.
  Received r("01 7F FF FE 20AC FFFE FFFE FFFFFFFF FFFFFFFF 00000007 3F800000 3FF0000000000000 "
             "FFFFFFFFFFFFFFFE FFFFFFFFFFFFFFFF");
  PacketRcv& p = r.in;
  EXPECT_TRUE(p.get_BoolParam());
  EXPECT_TRUE(p.get_BoolParam());  // any non-zero byte is true
  EXPECT_EQ(p.get_ByteParam(), 255);
  EXPECT_EQ(p.get_CharParam(), -2);
  EXPECT_EQ(p.get_UCharParam(), u'\u20AC');
  EXPECT_EQ(p.get_ShortParam(), -2);
  EXPECT_EQ(p.get_UShortParam(), 0xFFFE);
  EXPECT_EQ(p.get_LongParam(), -1);
  EXPECT_EQ(p.get_ULongParam(), 0xFFFFFFFFu);
  EXPECT_EQ(p.get_ProxyPtrParam(), 7u);
  EXPECT_EQ(p.get_FloatParam(), 1.0f);
  EXPECT_EQ(p.get_DoubleParam(), 1.0);
  EXPECT_EQ(p.get_LLongParam(), -2);
  EXPECT_EQ(p.get_ULLongParam(), 0xFFFFFFFFFFFFFFFFull);
  // The fourteen reads take 50 bytes together; a reader of the wrong width would leave some over
  // or run short.
  EXPECT_EQ(p.get_BytesLeft(), 0u);
}

TEST(Encodings, FloatsRoundTripBitForBit) {
  // Values that a conversion through text or a narrower type would damage. 1e-308 lies below the
  // smallest normal double, about 2.2e-308, so it is stored as a subnormal.
  const double doubles[] = {0.0, -0.0, 1e-308, 3.141592653589793, std::numeric_limits<double>::infinity(),
                            std::numeric_limits<double>::max()};
  MemoryStream s;
  smart_ptr<ZipCompressor> zip(new ZipCompressor);
  PacketSnd p(&s, nullptr, zip.get(), kProtocolVersion);
  p.Init(0, 0, kProtocolVersion);
  for (double d : doubles) {
    p.put_DoubleParam(d);
    p.put_FloatParam(float(d));
  }
  // Goes last and outside the list, because a NaN can have many bit patterns and is checked for
  // being a NaN, not for its bits.
  p.put_DoubleParam(std::nan(""));
  p.Send();
  s.LoopBack();
  PacketRcv r(&s, nullptr, zip.get());
  r.Receive();
  // Takes double and float in turn, as they were put; the packet does not say which one comes
  // next.
  for (double d : doubles) {
    double got = r.get_DoubleParam();
    // Compares bytes because == would accept 0.0 for -0.0.
    EXPECT_EQ(std::memcmp(&got, &d, 8), 0) << d;
    float f = float(d), gotf = r.get_FloatParam();
    EXPECT_EQ(std::memcmp(&gotf, &f, 4), 0) << d;
  }
  EXPECT_TRUE(std::isnan(r.get_DoubleParam()));
}

TEST(Encodings, StringReadersTakeTheWholeFieldAndNoMore) {
  // Each string is followed by the u32 0xCAFEBABE, which must be read intact afterwards.
  const std::string tail = " CAFEBABE";
  const struct {
    const char* name;
    // A std::string rather than a const char*, since one row builds its 300 bytes by
    // concatenation.
    std::string params;
    std::function<void(PacketRcv&)> read;
  } rows[] = {
      {"get_StringParam single-byte", "00000003 01 616263", [](PacketRcv& p) {
         String s;
         p.get_StringParam(s);
         EXPECT_EQ(s, String(u"abc"));
       }},
      {"get_StringParam UTF-16", "00000002 00 6100E900", [](PacketRcv& p) {
         String s;
         p.get_StringParam(s);
         EXPECT_EQ(s, String(u"a\u00e9"));
         // The content alone would not show whether the text was narrowed on the way, so the form
         // is checked as well.
         EXPECT_FALSE(s.get_IsSingleByte());
       }},
      {"get_StringParam length 0", "00000000", [](PacketRcv& p) {
         // Holds old text beforehand, so a reader that returned early on length 0 without clearing
         // it would fail.
         String s("old");
         p.get_StringParam(s);
         EXPECT_TRUE(s.isEmpty());
       }},
      {"get_StringParamA length 0 takes 4 bytes", "00000000", [](PacketRcv& p) {
         String s("old");
         p.get_StringParamA(s);
         EXPECT_TRUE(s.isEmpty());
       }},
      {"get_StringParamA single-byte stays single-byte", "00000003 01 616263", [](PacketRcv& p) {
         String s;
         p.get_StringParamA(s);
         // This reader keeps single-byte text as it came.
         EXPECT_TRUE(s.get_IsSingleByte());
         EXPECT_STREQ(s.c_str(), "abc");
       }},
      {"get_StringParamA UTF-16", "00000001 00 4100", [](PacketRcv& p) {
         String s;
         p.get_StringParamA(s);
         EXPECT_EQ(s, String(u"A"));
       }},
      {"get_CharStrParam capacity 128 of 300 bytes", "0000012C 01 " + std::string(600, '6'), [](PacketRcv& p) {
         // The field is 0x12C = 300 bytes of 0x66, the letter f. A capacity of 128 takes 127 of
         // them and a terminator at index 127; the other 173 must still be skipped for the next
         // parameter to be read correctly.
         char buf[200];
         std::memset(buf, 'z', sizeof buf);
         p.get_CharStrParam(buf, 128);
         EXPECT_EQ(std::string(buf), std::string(127, 'f'));
         // The first byte past the stated capacity keeps its fill, although the real buffer goes
         // on to 200.
         EXPECT_EQ(buf[128], 'z');
       }},
      {"get_CharStrParam length 0 leaves dst", "00000000", [](PacketRcv& p) {
         // Unlike the String readers, this one does not touch the destination for a zero length:
         // the buffer is not even terminated. A caller must set it beforehand.
         char buf[4] = "old";
         p.get_CharStrParam(buf, 4);
         EXPECT_STREQ(buf, "old");
       }},
      {"get_CharStrParam of UTF-16 field takes 2L bytes", "00000002 00 61006200", [](PacketRcv& p) {
         // The length 2 counts code units, so the field's text is four bytes, which are narrowed
         // to two characters.
         char buf[8];
         p.get_CharStrParam(buf, 8);
         EXPECT_STREQ(buf, "ab");
       }},
      {"get_UCharStrParam terminator at index 5", "00000005 00 6100620063006400 6500", [](PacketRcv& p) {
         UChar buf[10];
         std::fill(buf, buf + 10, u'z');
         p.get_UCharStrParam(buf, 10);
         // Compares six units, so the terminator at index 5 is part of the check. The fill at
         // index 6 shows that nothing was written after it.
         EXPECT_EQ(std::u16string(buf, 6), std::u16string(u"abcde\0", 6));
         EXPECT_EQ(buf[6], u'z');
       }},
      {"get_UCharStrParam cut to capacity - 1", "00000005 00 6100620063006400 6500", [](PacketRcv& p) {
         UChar buf[3];
         // Room for three units gives two and a terminator. The remaining three units, 6 bytes,
         // are skipped.
         p.get_UCharStrParam(buf, 3);
         EXPECT_EQ(std::u16string(buf), u"ab");
       }},
      {"get_UCharStrParam of single-byte field takes L bytes", "00000003 01 616263", [](PacketRcv& p) {
         // The text is widened in the buffer, but the field takes three bytes, not six: its flag
         // decides its size, not the type of the destination.
         UChar buf[8];
         p.get_UCharStrParam(buf, 8);
         EXPECT_EQ(std::u16string(buf), u"abc");
       }},
      {"get_NewCharStr", "00000003 01 616263", [](PacketRcv& p) {
         // The caller owns the returned array, and unique_ptr<char[]> releases it with delete[]. A
         // zero length gives a null pointer instead of an empty string, so callers must expect
         // null.
         std::unique_ptr<char[]> s(p.get_NewCharStr());
         EXPECT_STREQ(s.get(), "abc");
       }},
      {"get_NewCharStr length 0 is none", "00000000", [](PacketRcv& p) { EXPECT_EQ(p.get_NewCharStr(), nullptr); }},
      {"get_NewUCharStr", "00000002 00 61006200", [](PacketRcv& p) {
         std::unique_ptr<UChar[]> s(p.get_NewUCharStr());
         EXPECT_EQ(std::u16string(s.get()), u"ab");
       }},
      {"get_NewUCharStr of single-byte field", "00000002 01 6162", [](PacketRcv& p) {
         std::unique_ptr<UChar[]> s(p.get_NewUCharStr());
         EXPECT_EQ(std::u16string(s.get()), u"ab");
       }},
      {"get_NewUCharStr length 0 is none", "00000000", [](PacketRcv& p) { EXPECT_EQ(p.get_NewUCharStr(), nullptr); }},
      {"single-byte UTF-8 without converter", "00000003 01 C3A961", [](PacketRcv& p) {
         // C3 A9 is the UTF-8 form of one character, so three bytes give a string of two units.
         // Without a converter, single-byte text is taken as UTF-8.
         String s;
         p.get_StringParam(s);
         EXPECT_EQ(s, String(u"\u00e9a"));
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Received r(row.params + tail);
    row.read(r.in);
    // Four bytes taken too few or too many would shift this number, so it checks how much of the
    // field the reader consumed, whatever value it returned.
    EXPECT_EQ(r.in.get_ULongParam(), 0xCAFEBABEu);
    EXPECT_EQ(r.in.get_BytesLeft(), 0u);
  }
}

TEST(Encodings, StringsThroughConverters) {
  smart_ptr<I_Converter> latin1 = CreateConverter(String("ISO-8859-1"));
  smart_ptr<I_Converter> utf16be = CreateConverter(String("UTF-16BE"));
  // Stops the test if either converter is missing; a null one would mean writing without a
  // converter, and the bytes below would mislead.
  ASSERT_TRUE(latin1 && utf16be);
  const UChar withPair[] = {u'a', 0xD83D, 0xDE00, u'\u00e9', 0};  // a, U+1F600, e-acute
  // A single-byte encoding: flag 1 and the converter's bytes; the length word counts the
  // bytes that follow (ICU turns the pair into one substitution byte).
  Written w = Write([&](PacketSnd& p) { p.put_UCharStrParam(withPair, -1); }, latin1.get());
  // Four code units become three bytes, 61 1A E9, and the length word is 3. Writing the unit count
  // 4 would make a reader take one byte of the next parameter.
  EXPECT_EQ(w.params, "00000003" "01" "611AE9");
  // Any other encoding: flag 0 and exactly 2n bytes of its output.
  w = Write([](PacketSnd& p) { p.put_StringParam(String(u"ab")); }, utf16be.get());
  // The length counts two units, not four bytes. The converter's order shows in the high byte
  // coming first, against 61006200 without a converter.
  EXPECT_EQ(w.params, "00000002" "00" "00610062");
  // A single-byte String goes out as its bytes whatever the converter.
  w = Write([](PacketSnd& p) { p.put_StringParam(String("ab")); }, utf16be.get());
  EXPECT_EQ(w.params, "00000002" "01" "6162");

  String s;
  // E9 alone is e-acute in ISO-8859-1 but not a whole character in UTF-8, so this passes only if
  // the packet's converter is used.
  Received a("00000002 01 61E9", latin1.get());
  a.in.get_StringParam(s);
  EXPECT_EQ(s, String(u"a\u00e9"));
  Received b("00000002 00 00610062", utf16be.get());
  b.in.get_StringParam(s);
  EXPECT_EQ(s, String(u"ab"));
  // A single-byte converter that makes 2 code units of 3 bytes gives a string of 2.
  smart_ptr<I_Converter> dropping(new DroppingConverter);
  // The bytes 61 78 62 lose the middle one, giving two units. The string's length must come from
  // the converter's result, while the packet still moves on by the field's three bytes, as the
  // number after it shows.
  Received c("00000003 01 617862 CAFEBABE", dropping.get());
  c.in.get_StringParam(s);
  EXPECT_EQ(s, String(u"ab"));
  EXPECT_EQ(c.in.get_ULongParam(), 0xCAFEBABEu);
  // The packet answers as its converter does, and false when it has none.
  EXPECT_TRUE(c.in.get_IsSingleByte());
  EXPECT_FALSE(b.in.get_IsSingleByte());
  EXPECT_FALSE(Received("").in.get_IsSingleByte());
}

// A bounded read decodes no unit past its bound: the converters fail on an 'x', which only
// the part of each field past the bound holds.
TEST(Encodings, BoundedStringReadDecodesNothingPastItsBound) {
  class FailsOnX : public Unknown_Imp<I_Converter> {
   public:
    // Chooses between two behaviours: one unit for each byte, or two-byte units whose zero bytes
    // are dropped.
    explicit FailsOnX(bool single) : single(single) {}
    void* QueryInterface(luint32) override { return nullptr; }
    bool get_IsSingleByte() const override { return single; }
    luint16 get_MaxCharSize() const override { return single ? 1 : 2; }
    // Fails at once, since this test does not write through the converter.
    lint32 fromUChars(char*, lint32, const UChar*, lint32, lint32* e) override { return *e = 1, 0; }
    lint32 toUChars(UChar* dst, lint32 capacity, const char* src, lint32 n, lint32* e) override {
      *e = 0;
      lint32 k = 0;
      for (lint32 i = 0; i < n && k < capacity; ++i) {
        // One x fails the whole conversion, so even a single unit decoded past the bound becomes
        // visible as an error.
        if (src[i] == 'x') return *e = 1, 0;
        // In the wider form the bytes 61 00 62 00 give a and b: the zero high bytes are passed
        // over and do not count towards the capacity.
        if (single || src[i] != 0) dst[k++] = UChar(luint8(src[i]));
      }
      return k;
    }
    String get_Name() const override { return String("fails on x"); }
    const bool single;
  };
  smart_ptr<I_Converter> single(new FailsOnX(true)), wide(new FailsOnX(false));
  const struct {
    const char* name;
    const char* params;
    I_Converter* converter;
    // Whether the text ends within the bound of three units. Where it does not, the reader returns
    // false and gives an empty string.
    bool within;
    std::u16string text;
  } rows[] = {
      {"single-byte, at the bound", "00000003 01 616263", single.get(), true, u"abc"},
      {"single-byte, a zero byte within the bound ends it", "00000006 01 6162007878 78", single.get(), true, u"ab"},
      {"single-byte, a zero byte just past the bound", "00000006 01 61626300 7878", single.get(), true, u"abc"},
      {"single-byte, no zero byte within", "00000006 01 616263 787878", single.get(), false, u""},
      {"single-byte, a zero byte first", "00000005 01 00 78787878", single.get(), true, u""},
      {"UTF-16 without converter, a zero unit ends it", "00000005 00 6100 0000 7800 7800 7800", nullptr, true, u"a"},
      {"UTF-16 without converter, a zero byte is no zero unit", "00000005 00 0001 0002 0003 7800 7800", nullptr,
       false, u""},
      {"flag 0 through a single-byte converter reads bytes", "00000005 00 61 00 78787878787878 78", single.get(),
       true, u"a"},
      {"flag 0 through a wider converter reads code units", "00000005 00 6100 6200 0000 7878 7878", wide.get(),
       true, u"ab"},
      {"length 0", "00000000", single.get(), true, u""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Received r(std::string(row.params) + " CAFEBABE", row.converter);
    // Old text shows that a refused field clears the string instead of leaving it as it was.
    String s("old");
    // Text fits if the field is at most three units long or has a zero unit no later than index 3:
    // 616263 00 7878 gives "abc", while 616263 787878 is refused. In UTF-16 a zero byte inside a
    // unit, as in 0001, does not end the text.
    EXPECT_EQ(r.in.get_StringParamWithin(s, 3), row.within);
    EXPECT_EQ(s, String(row.text));
    // The field is passed over whole in both outcomes, so a refusal does not spoil the parameters
    // after it.
    EXPECT_EQ(r.in.get_ULongParam(), 0xCAFEBABEu);
  }
  // Unbounded, the same fields reach the converter's failure.
  Received whole("00000006 01 616263 787878", single.get());
  String s;
  // Shows that the converter really does fail on this field, so the refusals above come from the
  // bound and not from a converter that never complains.
  EXPECT_THROW(whole.in.get_StringParam(s), xInternalError);
}

TEST(Encodings, ConversionFailureIsInternalError) {
  // A converter that fails every conversion.
  class Failing : public Unknown_Imp<I_Converter> {
   public:
    void* QueryInterface(luint32) override { return nullptr; }
    bool get_IsSingleByte() const override { return single; }
    luint16 get_MaxCharSize() const override { return 1; }
    lint32 fromUChars(char*, lint32, const UChar*, lint32, lint32* e) override { return *e = 1, 0; }
    lint32 toUChars(UChar*, lint32, const char*, lint32, lint32* e) override { return *e = 1, 0; }
    String get_Name() const override { return String("failing"); }
    // Set after construction, which is why the pointer below is to Failing itself and not to the
    // interface.
    bool single = true;
  };
  // Single-byte and wider encodings are converted along different paths, so the failure is
  // provoked in both.
  for (bool single : {true, false}) {
    smart_ptr<Failing> failing(new Failing);
    failing->single = single;
    try {
      Write([](PacketSnd& p) { p.put_StringParam(String(u"ab")); }, failing.get());
      // Records the failure without leaving the function, so the read below is still tried.
      ADD_FAILURE() << "no error";
    } catch (const xInternalError& e) {
      EXPECT_EQ(e.get_ErrorCode(), 0x99000u);
      // The error names put_UCharStrParam_Algorithm although put_StringParam was called: UTF-16
      // text in a String goes through the same routine as a UChar pointer.
      EXPECT_EQ(e.get_Param(1), String("drel::PacketSnd::put_UCharStrParam_Algorithm"));
      // The second parameter is filled for the single-byte path and empty for the other, which
      // tells the two failures apart.
      EXPECT_EQ(e.get_Param(2).isEmpty(), !single);
    }
    // Reading must report a failed conversion too, not return a partial or empty string.
    Received r("00000002 00 61006200", failing.get());
    String s;
    EXPECT_THROW(r.in.get_StringParam(s), xInternalError);
  }
}

TEST(Encodings, TraceLinesShowValuesAndMaskSecrets) {
  const std::string text = lnetw_test::TraceLines([](PacketSnd& p) {
    p.put_BoolParam(true);
    p.put_ShortParam(-3);
    p.put_UShortParam(65535);
    p.put_LongParam(-4);
    p.put_ULongParam(4000000000u);
    p.put_ProxyPtrParam(9);
    p.put_DoubleParam(0.5);
    p.put_LLongParam(-5);
    p.put_ULLongParam(6);
    // Also leaves a trace line for its length word, the "lint32 = 7" expected below.
    p.put_CharStrParam("visible", -1);
    {
      // While this object lives, strings and data are traced by their size alone. The inner braces
      // end it before "shown" is put, so that text must appear in full again.
      SecretParam secret(&p);
      p.put_StringParam(String("0123456789abcdef0123456789abcdef"));
      p.put_Data("hidden", 6);
    }
    p.put_Data("shown", 5);
  });
  for (const char* line : {"SND: bool = 1\n", "SND: lint16 = -3\n", "SND: luint16 = 65535\n", "SND: lint32 = -4\n",
                           "SND: luint32 = 4000000000\n", "SND: ProxyPtr = 9\n", "SND: double = 0.5000000000000000\n",
                           "SND: lint64 = -5\n", "SND: luint64 = 6\n", "SND: lint32 = 7\n", "SND: string = visible\n",
                           "SND: string = <32 bytes>\n", "SND: string = <6 bytes>\n", "SND: string = shown\n"})
    EXPECT_NE(text.find(line), std::string::npos) << line << " not in:\n" << text;
  // Finding the masked lines is not enough, since the text could also have been logged elsewhere;
  // its absence is checked separately.
  EXPECT_EQ(text.find("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(text.find("hidden"), std::string::npos);
}

// A text's trace line is one line: its control characters are escapes, its literals masked
// as a statement's are.
TEST(Encodings, TraceLinesKeepEachTextOnItsLine) {
  // U+2028 is a line separator, so it would split the line in a viewer that honours it. The
  // apostrophe in "it's" stands in a comment begun by two dashes; taken as the start of a literal,
  // it would pair with the quote before pw and leave pw outside the mask.
  const UChar text16[] = {u'c', 0x2028, u'd', u' ', u'-', u'-', u' ', u'i', u't', u'\'', u's', u'\n', u'\'', u'p', u'w', u'\'', 0};
  const std::string text = lnetw_test::TraceLines([&](PacketSnd& p) {
    p.put_CharStrParam("a\nb 'pw'", -1);
    p.put_UCharStrParam(text16, -1);
    // Raw data follows the same rule as strings: a carriage return has a short escape, while the
    // byte 01 is shown by its hex value.
    p.put_Data("e\r\x01", 3);
  });
  // The doubled backslashes are single ones in the trace. The comment is masked up to the line
  // break, and after that break the quoted text is masked as a literal again.
  for (const char* line : {"SND: string = a\\nb '***'\n", "SND: string = c\\u2028d --***\\n'***'\n",
                           "SND: string = e\\r\\x01\n"})
    EXPECT_NE(text.find(line), std::string::npos) << line << " not in:\n" << text;
  EXPECT_EQ(text.find("pw"), std::string::npos) << text;
}
