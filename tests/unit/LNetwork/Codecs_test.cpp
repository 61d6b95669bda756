// Compound codecs: exact bytes, one parameter each, round trips, and refusals of counts,
// lengths and ids that do not hold.
#include <gtest/gtest.h>

#include <functional>

#include "LNETW_Codecs.h"
#include "LNETW_Packet.h"
#include "LShared/Exceptions.h"
#include "PacketHelpers.h"

using namespace drel;
using Resolver = lnetw_test::MapResolver;
using lnetw_test::Hex;
using lnetw_test::MemoryStream;
using lnetw_test::ToHex;
using Bytes = std::vector<luint8>;
using Area = lnetw_test::ReceivedArea;

namespace {

// A counted object standing for a kernel object.
class Thing : public Unknown_Imp<I_Unknown> {
 public:
  // The tests set the number themselves. A property holding this object is written as whatever
  // number the resolver's map gives for it, so it must be entered there first.
  explicit Thing(luint32 number) : number(number) {}
  void* QueryInterface(luint32) override { return nullptr; }
  luint32 number;
};

// Writes with the codec, sends, and gives the parameter area and a packet to read it back.
struct Loop {
  Loop() : zip(new ZipCompressor), out(&stream, nullptr, zip.get(), kProtocolVersion), in(&stream, nullptr, zip.get()) {
    // The packet is begun here, so a test can put parameters straight after making a Loop.
    out.Init(0, kReplyOK, kProtocolVersion);
  }
  // Sends what was put, turns the stream's output into its input and receives it, which leaves
  // `in` at the first parameter. Call it after the last put and before the first read, even where
  // the returned text is not needed.
  std::string SendAndArea() {
    out.Send();
    Bytes b = stream.Output();
    stream.LoopBack();
    in.Receive();
    // Cuts off the 26 bytes ahead of the parameters and the 4 behind them. A packet without
    // parameters is 30 bytes long and so gives an empty string.
    return ToHex(Bytes(b.begin() + 26, b.end() - 4));
  }
  // Members are built in the order they are declared. The stream and the compressor must stay
  // ahead of the two packets, whose constructors take pointers to them.
  MemoryStream stream;
  smart_ptr<ZipCompressor> zip;
  PacketSnd out;
  PacketRcv in;
};

}  // namespace

TEST(DTFormatCodec, TwentyTwoBytesAsOneParameter) {
  DTFormat f;
  f.mDateSep = u'.';
  f.mTimeSep = u':';
  f.mDateFormat = 70000;  // sent as its low 16 bits, 4464
  // Loses its top digit on the way: the field travels as 16 bits, so 0x2345 comes back.
  f.mField4 = 0x12345;
  f.mCenturyBound = 30;
  f.mField8 = -2;
  f.mCentury1 = 1900;
  f.mCentury2 = 2000;
  Loop loop;
  PutDTFormat(&loop.out, f);
  EXPECT_EQ(loop.out.get_ParamCount(), 1);
  std::string area = loop.SendAndArea();
  // Five 16-bit fields and three 32-bit ones, high byte first: 10 + 12 = 22 bytes, or 44 hex
  // digits. 70000 is 0x11170 and goes as 1170; the centuries 1900 and 2000 are 076C and 07D0.
  EXPECT_EQ(area, "002E" "003A" "1170" "2345" "001E" "FFFFFFFE" "0000076C" "000007D0");
  EXPECT_EQ(area.size(), 44u);
  DTFormat back;
  GetDTFormat(&loop.in, back);
  EXPECT_EQ(back.mDateFormat, 4464);
  EXPECT_EQ(back.mField4, 0x2345u);
  EXPECT_EQ(back.mField8, -2);
  EXPECT_EQ(back.mCenturyBound, 30);
  EXPECT_EQ(back.mCentury2, 2000u);
}

TEST(DTFormatCodec, DateFormatIsSignExtendedAndField4ZeroExtended) {
  // The third and fourth fields hold the same bits, FFFF. The date format must read them as
  // signed, giving -1, and mField4 as unsigned, giving 65535.
  Area a("002F 003A FFFF FFFF 0014 00000020 0000076C 000007D0");
  DTFormat f;
  GetDTFormat(&a.in, f);
  EXPECT_EQ(f.mDateFormat, -1);
  EXPECT_EQ(f.mField4, 0xFFFFu);
  // The last 32-bit field has two of its four bytes, 20 in all instead of 22, so the read must be
  // refused rather than finish with half a number.
  Area cut("002F 003A 0001 0000 0014 00000020 0000076C 0000");
  EXPECT_EQ(lnetw_test::CodeOf<xConnectionError>([&] { GetDTFormat(&cut.in, f); }), 0x82515u);
}

TEST(ArrayOfStringsCodec, CountThenStrings) {
  smart_ptr<ArrayOfClasses<String>> strings(new ArrayOfClasses<String>);
  strings->AddItem(String("a"));
  strings->AddItem(String(u"b"));
  strings->AddItem(String());
  Loop loop;
  PutArrayOfStrings(&loop.out, strings.get());
  PutArrayOfStrings(&loop.out, nullptr);
  // An array counts as one parameter however many strings it holds, and a null array counts too.
  EXPECT_EQ(loop.out.get_ParamCount(), 2);
  // Count 3, then the strings: "a" with flag 01 and one byte, "b" with flag 00 and two bytes, low
  // byte first, and the empty one as a zero length with no flag. The last four zeros are the null
  // array, written as count 0.
  EXPECT_EQ(loop.SendAndArea(), "00000003" "00000001" "01" "61" "00000001" "00" "6200" "00000000" "00000000");
}

TEST(PropertyContainerCodec, AbsentContainerIsFourZerosAndReadsAsNewEmpty) {
  Loop loop;
  Resolver resolver;
  PutPropertyContainer(&loop.out, nullptr, &resolver);
  EXPECT_EQ(loop.SendAndArea(), "00000000");
  // Starts as null, so the object found afterwards was made by the reader. An absent container and
  // an empty one look the same in the packet, and both read as empty.
  smart_ptr<PropertyContainer> got;
  GetPropertyContainer(&loop.in, &resolver, got);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->get_Count(), 0u);
}

TEST(PropertyContainerCodec, RoundTripsEveryKindInOrder) {
  Resolver resolver;
  smart_ptr<Thing> thing(new Thing(77));
  // The resolver has two maps: `live` answers ids that are read, `numbers` answers objects that
  // are written. The object is live under 5 but written as 77, so a mix-up of the two directions
  // shows.
  resolver.live[5] = thing.get();
  resolver.numbers[thing.get()] = thing->number;
  smart_ptr<PropertyContainer> c(new PropertyContainer);
  c->Add(smart_ptr<I_Property>(new BoolProperty(String("B"), true)).get());
  c->Add(smart_ptr<I_Property>(new LongProperty(String("L"), -3)).get());
  c->Add(smart_ptr<I_Property>(new Prop_MaxLen(40)).get());
  c->Add(smart_ptr<I_Property>(new StringProperty(String(u"S\u00e9"), String(u"v"))).get());
  c->Add(smart_ptr<I_Property>(new DoubleProperty(String("D"), 0.5)).get());
  c->Add(smart_ptr<I_Property>(new ObjectProperty(String("O"), thing.get())).get());
  c->Add(smart_ptr<I_Property>(new ObjectProperty(String("N"))).get());
  Loop loop;
  PutPropertyContainer(&loop.out, c.get(), &resolver);
  EXPECT_EQ(loop.out.get_ParamCount(), 1);
  std::string area = loop.SendAndArea();
  // The first 30 hex digits: the count 7 (8 digits), the name "B" as length, flag and byte (12),
  // the type 1 (8) and the value 01 (2).
  EXPECT_EQ(area.substr(0, 8 + 12 + 8 + 2), "00000007" "00000001" "01" "42" "00000001" "01");
  // The object property goes as the number the resolver gives, the empty one as 0.
  EXPECT_NE(area.find("00000001" "01" "4F" "00000005" "0000004D"), std::string::npos);
  EXPECT_NE(area.find("00000001" "01" "4E" "00000005" "00000000"), std::string::npos);
  // Received, the object property's u32 is a proxy id: 77 is not live, so the container
  // written above is refused at it...
  smart_ptr<PropertyContainer> got;
  // An unknown object id has its own code, 0x82513, apart from the 0x82515 given for bytes that do
  // not hold together.
  EXPECT_EQ(lnetw_test::CodeOf<xConnectionError>([&] { GetPropertyContainer(&loop.in, &resolver, got); }), 0x82513u);
  // ...and read whole once 77 names a live remote object.
  resolver.live[77] = thing.get();
  // A fresh loop is needed, because the first one's receiving packet stopped in the middle of the
  // container when the id was refused.
  Loop again;
  PutPropertyContainer(&again.out, c.get(), &resolver);
  again.SendAndArea();
  GetPropertyContainer(&again.in, &resolver, got);
  ASSERT_EQ(got->get_Count(), 7u);
  // Positions count from 1, so the seven properties are 1 to 7 in the order they were added.
  EXPECT_EQ(got->get_Property(1)->get_Name(), String("B"));
  EXPECT_TRUE(dynamic_cast<BoolProperty*>(got->get_Property(1))->get_Value());
  EXPECT_EQ(dynamic_cast<LongProperty*>(got->get_Property(2))->get_Value(), -3);
  // Prop_MaxLen comes back as a plain ULongProperty that is found by its name: the packet carries
  // name, type and value, not the C++ class.
  EXPECT_EQ(dynamic_cast<ULongProperty*>(got->get_Property(String("MaxLen")))->get_Value(), 40u);
  EXPECT_EQ(got->get_Property(4)->get_Name(), String(u"S\u00e9"));
  EXPECT_EQ(dynamic_cast<StringProperty*>(got->get_Property(4))->get_Value(), String(u"v"));
  EXPECT_EQ(dynamic_cast<DoubleProperty*>(got->get_Property(5))->get_Value(), 0.5);
  EXPECT_EQ(got->get_Property(6)->get_I_Unknown(), thing.get());
  EXPECT_EQ(got->get_Property(7)->get_I_Unknown(), nullptr);
  EXPECT_EQ(again.in.get_BytesLeft(), 0u);
}

TEST(PropertyContainerCodec, RefusesWhatDoesNotHold) {
  Resolver resolver;
  // Id 5 is the one live object here. Id 6 must be refused, while 0 stands for no object and needs
  // no entry.
  resolver.live[5] = smart_ptr<I_Unknown>(new Thing(1));
  const struct {
    const char* name;
    const char* area;
    // The expected error code, where 0 means the read succeeds.
    luint32 code;
  } rows[] = {
      {"count larger than the bytes left", "7FFFFFFF 00000001 01 41 00000001 01", 0x82515},
      {"count 2 with one property", "00000002 00000001 01 41 00000001 01", 0x82515},
      {"cut inside a property", "00000001 00000001 01 41 000000", 0x82515},
      {"name longer than the packet", "00000001 00000040 01 41", 0x82515},
      {"unknown type", "00000001 00000001 01 41 0000002A 01", 0x82515},
      {"object id not live", "00000001 00000001 01 4F 00000005 00000006", 0x82513},
      {"object id live", "00000001 00000001 01 4F 00000005 00000005", 0},
      {"object id 0 is no object", "00000001 00000001 01 4F 00000005 00000000", 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Area a(row.area);
    smart_ptr<PropertyContainer> got;
    // Watches the sizes allocated during the read. A count of 7FFFFFFF must be refused from the
    // bytes left in the packet, not after room has been made for that many properties.
    lnetw_test::AllocationProbe probe;
    EXPECT_EQ(lnetw_test::CodeOf<xConnectionError>([&] { GetPropertyContainer(&a.in, &resolver, got); }), row.code);
    EXPECT_LT(probe.Largest(), 4096u);
    EXPECT_TRUE(got);  // the new container was given before the properties were read
  }
}

TEST(EncryptionKeyCodec, LengthThenBytes) {
  // Starts with a key in place, so the first read has to clear it: a length of 0 means no key and
  // leaves the pointer null.
  smart_ptr<EncryptionKey> key(new EncryptionKey("x", 1));
  Area none("00000000");
  GetEncryptionKey(&none.in, key);
  EXPECT_FALSE(key);
  // The 01 after the four key bytes is read as a bool below, which shows that the key took its own
  // length and nothing more.
  Area four("00000004 DEADBEEF 01");
  GetEncryptionKey(&four.in, key);
  ASSERT_TRUE(key);
  EXPECT_EQ(key->get_Length(), 4u);
  EXPECT_EQ(key->get_Bytes()[0], 0xDE);
  EXPECT_TRUE(four.in.get_BoolParam());
  // Both lengths exceed the four bytes present. FFFFFFFF also catches a check done by 32-bit
  // addition, since 4 + FFFFFFFF wraps round to 3 and would look small enough.
  for (const char* area : {"00000010 DEADBEEF", "FFFFFFFF DEADBEEF"}) {
    Area bad(area);
    lnetw_test::AllocationProbe probe;
    EXPECT_EQ(lnetw_test::CodeOf<xConnectionError>([&] { GetEncryptionKey(&bad.in, key); }), 0x82515u);
    EXPECT_LT(probe.Largest(), 4096u);
  }
}
