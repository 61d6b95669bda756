// BER codec of the SNMP agent: exact bytes both ways, and datagrams it must refuse.
#include <gtest/gtest.h>

#include <string>

#include "SnmpTestHelpers.h"
#include "Utilities/Snmp/SnmpBer.h"

namespace {

// v1 GET of sysDescr with community "public" and request id 1, as snmpget sends it.
const char kGetSysDescr[] =
    "302602010004067075626c6963a019020101020100020100300e300c06082b060102010101000500";

Vb Binding(const char* oid) { return Vb(Oid(oid)); }

}  // namespace

TEST(SnmpBer, DecodesAGetRequest) {
  const std::string d = Bytes(kGetSysDescr);
  Pdu pdu;
  UdpTarget target;
  ASSERT_TRUE(snmp::DecodeMessage(d.data(), d.size(), &pdu, &target));
  EXPECT_EQ(target.get_version(), version1);
  EXPECT_EQ(target.get_read_community().bytes(), "public");
  EXPECT_EQ(pdu.get_type(), sNMP_PDU_GET);
  EXPECT_EQ(pdu.get_request_id(), 1);
  ASSERT_EQ(pdu.get_vb_count(), 1);
  EXPECT_EQ(pdu.vbs()[0].get_oid().to_string(), "1.3.6.1.2.1.1.1.0");
  EXPECT_EQ(pdu.vbs()[0].get_syntax(), SmiSyntax::Null);
}

// Each row: one binding's value (or a PDU field) and the exact message it encodes to; the
// message decodes back to the same PDU.
TEST(SnmpBer, EncodesExactBytesAndDecodesThemBack) {
  struct Row {
    const char* what;
    int version;
    int32_t requestId;
    Vb vb;
    const char* hex;
  };
  Vb text = Binding("1.3.6.1.2.1.1.1.0");
  text.set_value(OctetStr("d"));
  Vb ticks = Binding("1.3.6.1.2.1.1.3.0");
  // BER integers are signed, so a value with its top bit set needs a leading zero byte: 43 05 00
  // 80 00 00 00. The request ids of the rows follow the same rule, 128 as 02 02 00 80 and -1 as 02
  // 01 ff.
  ticks.set_value(TimeTicks(0x80000000u));
  Vb smallTicks = Binding("1.3.6.1.2.1.1.3.0");
  smallTicks.set_value(TimeTicks(100));
  // Arcs are written seven bits to a byte, so 2^32 - 1 takes five: 8f ff ff ff 7f.
  Vb integer = Binding("1.3.6.1.4.1.4294967295");
  // One byte reaches down to -128, so -129 takes two: ff 7f.
  integer.set_value(int32_t(-129));
  // The first two arcs share one number, 2 * 40 + 999 = 1079, which is 8 * 128 + 55 and so encodes
  // as 88 37.
  Vb oidValue = Binding("2.999.1");
  oidValue.set_value(Oid("1.3.6.1.4.1.128"));
  Vb end = Binding("1.3.6.1.2.1.1.3.0");
  end.set_exception(SmiSyntax::EndOfMibView);
  Vb longText = Binding("1.3.6.1.2.1.1.1.0");
  longText.set_value(OctetStr(std::string(200, 'x')));
  const Row rows[] = {
      {"octet string", version1, 1, text,
       "302702010004067075626c6963a21a020101020100020100300f300d06082b06010201010100040164"},
      {"time ticks with the sign bit need five bytes", version2c, 128, ticks,
       "302c02010104067075626c6963a21f020200800201000201003013301106082b06010201010300"
       "43050080000000"},
      {"small time ticks", version1, -1, smallTicks,
       "302702010004067075626c6963a21a0201ff020100020100300f300d06082b060102010103004301"
       "64"},
      {"negative integer, arc of 2^32 - 1", version1, 0, integer,
       "302a02010004067075626c6963a21d0201000201000201003012301006"
       "0a2b06010401" "8fffffff7f" "0202ff7f"},
      {"identifier value, first arcs 2.999", version1, 0, oidValue,
       "302802010004067075626c6963a21b020100020100020100301030" "0e06038837010607"
       "2b06010401" "8100"},
      {"end of MIB view", version2c, 0, end,
       "302602010104067075626c6963a2190201000201000201003" "00e300c06082b0601020101030082"
       "00"},
  };
  // The comparison with fixed bytes is needed beside the round trip, which alone would pass an
  // error made alike in both directions.
  for (const Row& row : rows) {
    Pdu pdu;
    pdu.set_type(sNMP_PDU_RESPONSE);
    pdu.set_request_id(row.requestId);
    pdu.add_vb(row.vb);
    UdpTarget target;
    target.set_version(row.version);
    target.set_read_community(OctetStr("public"));
    std::string out;
    ASSERT_TRUE(snmp::EncodeMessage(pdu, target, &out)) << row.what;
    EXPECT_EQ(Hex(out), row.hex) << row.what;
    Pdu back;
    UdpTarget backTarget;
    ASSERT_TRUE(snmp::DecodeMessage(out.data(), out.size(), &back, &backTarget)) << row.what;
    EXPECT_TRUE(back == pdu) << row.what;
    EXPECT_EQ(backTarget.get_version(), row.version);
  }

  // Lengths of 128 and more take the long form: 0x81 and one byte for the 200 bytes.
  Pdu pdu;
  pdu.set_type(sNMP_PDU_RESPONSE);
  pdu.add_vb(longText);
  UdpTarget target;
  std::string out;
  ASSERT_TRUE(snmp::EncodeMessage(pdu, target, &out));
  // ec is 236: 3 bytes of version, 2 of the empty community that a new target has, and 231 of PDU.
  // Each level from the string outwards holds more than 127 bytes, so each takes the long form.
  EXPECT_EQ(Hex(out.substr(0, 3)), "3081ec");
  EXPECT_NE(Hex(out).find("0481c8" + Hex(std::string(200, 'x'))), std::string::npos);
  Pdu back;
  ASSERT_TRUE(snmp::DecodeMessage(out.data(), out.size(), &back, &target));
  EXPECT_TRUE(back == pdu);

  // An identifier that cannot be encoded is refused.
  pdu.set_vb(Vb(Oid()), 0);
  // The first number of an encoded identifier combines two arcs, so an identifier without arcs has
  // no encoding.
  EXPECT_FALSE(snmp::EncodeMessage(pdu, target, &out));
}

static bool Decodes(const std::string& d) {
  Pdu pdu;
  UdpTarget target;
  return snmp::DecodeMessage(d.data(), d.size(), &pdu, &target);
}

TEST(SnmpBer, RefusesMalformedDatagrams) {
  const std::string good = Bytes(kGetSysDescr);
  // The cases below change parts of this default message, so it has to be the good request itself;
  // otherwise they could be refused for another reason.
  ASSERT_EQ(Hex(Parts().Build()), kGetSysDescr);
  // The good request has 40 bytes, so this cuts at 0 to 39: either the outer header is incomplete
  // or its length runs past the end.
  for (size_t n = 0; n < good.size(); ++n) EXPECT_FALSE(Decodes(good.substr(0, n))) << "cut at " << n;

  // 2b stands for the arcs 1.3, so 126 more bytes of one arc each make 128, the most that is
  // accepted, and 127 make 129.
  std::string arcs128 = "2b", arcs129 = "2b";  // the first byte holds two arcs
  for (int i = 0; i < 126; ++i) arcs128 += "01";
  for (int i = 0; i < 127; ++i) arcs129 += "01";
  struct Case {
    const char* what;
    bool decodes;
    std::string datagram;
  };
  // Applies the change to a fresh Parts, so no case carries over what another one set.
  auto with = [](auto change) {
    Parts p;
    change(p);
    return p.Build();
  };
  // In the arc cases 90 80 80 80 00 is 16 * 2^28 = 2^32, one above the largest arc, and the
  // leading 80 of 80 01 adds only zero bits. In the length cases 30 81 26 gives the same 38 bytes
  // in long form and is accepted, though one byte would do; five length bytes are refused although
  // they also say 38, and 30 27 claims 39 where 38 are present. A community of declared length 7
  // takes in the PDU's tag, which leaves 19 where the PDU has to start.
  const Case cases[] = {
      {"a good request", true, Parts().Build()},
      {"128 arcs", true, with([&](Parts& p) { p.name = Tlv(0x06, Bytes(arcs128)); })},
      {"129 arcs", false, with([&](Parts& p) { p.name = Tlv(0x06, Bytes(arcs129)); })},
      {"arc of 2^32 - 1", true, with([](Parts& p) { p.name = Tlv(0x06, Bytes("2b8fffffff7f")); })},
      {"arc of 2^32", false, with([](Parts& p) { p.name = Tlv(0x06, Bytes("2b9080808000")); })},
      {"unterminated arc", false, with([](Parts& p) { p.name = Tlv(0x06, Bytes("2b0686")); })},
      {"padded arc", false, with([](Parts& p) { p.name = Tlv(0x06, Bytes("2b068001")); })},
      {"empty identifier", false, with([](Parts& p) { p.name = Tlv(0x06, ""); })},
      {"version 2c", true, with([](Parts& p) { p.version = Bytes("020101"); })},
      {"version 3", false, with([](Parts& p) { p.version = Bytes("020103"); })},
      {"community not a string", false, with([](Parts& p) { p.community = Bytes("020100"); })},
      {"SET", true, with([](Parts& p) { p.pduTag = 0xA3; })},
      {"GetBulk", false, with([](Parts& p) { p.pduTag = 0xA5; })},
      {"v1 Trap", false, with([](Parts& p) { p.pduTag = 0xA4; })},
      {"Counter32 value", false, with([](Parts& p) { p.value = Bytes("410100"); })},
      {"NULL with contents", false, with([](Parts& p) { p.value = Bytes("050100"); })},
      {"endOfMibView with contents", false, with([](Parts& p) { p.value = Bytes("820100"); })},
      {"TimeTicks of five bytes", true, with([](Parts& p) { p.value = Bytes("43050080000000"); })},
      {"TimeTicks of five bytes, first not 0", false, with([](Parts& p) { p.value = Bytes("43050180000000"); })},
      {"five-byte request id", false, with([](Parts& p) { p.requestId = Bytes("02050100000000"); })},
      {"empty request id", false, with([](Parts& p) { p.requestId = Bytes("0200"); })},
      {"binding with a third element", false, with([](Parts& p) { p.bindingExtra = Bytes("0500"); })},
      {"binding without a value", false, with([](Parts& p) { p.value.clear(); })},
      {"bytes after the message", false, with([](Parts& p) { p.trailer = Bytes("00"); })},
      {"high tag number form", false, with([](Parts& p) { p.value = Bytes("1f0100"); })},
      {"long-form length", true, Bytes("3081") + good.substr(1)},
      {"indefinite length", false, Bytes("3080") + good.substr(2) + Bytes("0000")},
      {"five length bytes", false, Bytes("30850000000026") + good.substr(2)},
      {"huge declared length", false, Bytes("3084ffffffff") + good.substr(2)},
      {"length beyond the end", false, Bytes("3027") + good.substr(2)},
      {"inner length beyond its sequence", false,
       with([](Parts& p) { p.community = Bytes("0407") + "public"; })},
      {"unknown outer tag", false, Bytes("31") + good.substr(1)},
  };
  for (const Case& c : cases) EXPECT_EQ(Decodes(c.datagram), c.decodes) << c.what;

  // Any single byte changed to any value: decoded or refused, never read out of bounds.
  for (size_t i = 0; i < good.size(); ++i) {
    // The result is left unchecked because some changes still give a valid message, such as
    // another letter in the community.
    for (int v = 0; v < 256; ++v) {
      std::string d = good;
      d[i] = char(v);
      Decodes(d);
    }
  }
}
