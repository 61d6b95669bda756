// Test-side SNMP: requests crafted byte by byte or encoded from a PDU, bindings shown as
// text, and net-snmp's command-line tools run with their output.
#pragma once
#include <gtest/gtest.h>

#include <cstdio>
#include <initializer_list>
#include <string>

#include "HexBytes.h"
#include "Utilities/Snmp/SnmpBer.h"

// Tag, length (short or long form) and contents.
inline std::string Tlv(int tag, const std::string& contents) {
  std::string out(1, char(tag));
  const size_t n = contents.size();
  if (n < 0x80) {
    out.push_back(char(n));
  } else {
    out += n > 0xFF ? std::string{char(0x82), char(n >> 8), char(n & 0xFF)}
                    : std::string{char(0x81), char(n)};
  }
  return out + contents;
}

// A request built from its parts, so that each malformed case differs from a good one in
// exactly one place. As it stands: a v1 GET of sysDescr, community "public", request id 1.
struct Parts {
  std::string version = Bytes("020100");
  std::string community = Tlv(0x04, "public");
  int pduTag = 0xA0;
  std::string requestId = Bytes("020101");
  std::string name = Tlv(0x06, Bytes("2b06010201010100"));
  std::string value = Bytes("0500");
  std::string bindingExtra;
  std::string trailer;
  std::string Build() const {
    const std::string binding = Tlv(0x30, name + value + bindingExtra);
    const std::string pdu = Tlv(pduTag, requestId + Bytes("020100020100") + Tlv(0x30, binding));
    return Tlv(0x30, version + community + pdu) + trailer;
  }
};

// A request of the given kind for the identifiers, through the agent's own encoder.
inline std::string Request(int version, const char* community, uint8_t type,
                           std::initializer_list<const char*> oids, int32_t requestId = 77) {
  Pdu pdu;
  pdu.set_type(type);
  pdu.set_request_id(requestId);
  for (const char* oid : oids) pdu.add_vb(Vb(Oid(oid)));
  UdpTarget target;
  target.set_version(version);
  target.set_read_community(OctetStr(community));
  std::string d;
  EXPECT_TRUE(snmp::EncodeMessage(pdu, target, &d));
  return d;
}

// One binding of an answer as text: "oid=value".
inline std::string Show(const Vb& vb) {
  std::string value;
  switch (vb.get_syntax()) {
    case SmiSyntax::OctetString: value = "\"" + vb.octets().bytes() + "\""; break;
    case SmiSyntax::TimeTicks: value = "ticks " + std::to_string(vb.ticks()); break;
    case SmiSyntax::Null: value = "null"; break;
    case SmiSyntax::EndOfMibView: value = "endOfMibView"; break;
    default: value = "other"; break;
  }
  return vb.get_oid().to_string() + "=" + value;
}

// Runs a shell command; its standard output and error, and its wait status.
inline std::string RunTool(const std::string& command, int* status) {
  std::string out;
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  char buffer[512];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
  *status = ::pclose(p);
  return out;
}
