// The small part of an SNMP library that the server's agent needs, under the names of
// ACE's ASNMP: object identifiers, octet strings, time ticks, variable bindings, PDUs and
// the target (the peer with its version and communities).
//
// Plain values: not thread safe, copy freely.
#pragma once
#include <netinet/in.h>

#include <cstdint>
#include <string>
#include <vector>

// SNMP versions as they travel in a message.
constexpr int version1 = 0;
constexpr int version2c = 1;

// PDU types (context tags) of the messages the agent decodes or sends.
constexpr uint8_t sNMP_PDU_GET = 0xA0;
constexpr uint8_t sNMP_PDU_GETNEXT = 0xA1;
constexpr uint8_t sNMP_PDU_RESPONSE = 0xA2;
constexpr uint8_t sNMP_PDU_SET = 0xA3;

// Error status values of a response.
constexpr int SNMP_ERROR_SUCCESS = 0;
constexpr int SNMP_ERROR_NO_SUCH_NAME = 2;

// Value syntaxes a variable binding can hold (their BER tags).
enum class SmiSyntax : uint8_t {
  Integer = 0x02,
  OctetString = 0x04,
  Null = 0x05,
  ObjectId = 0x06,
  TimeTicks = 0x43,
  NoSuchObject = 0x80,    // SNMPv2 exceptions, carried with an empty value
  NoSuchInstance = 0x81,
  EndOfMibView = 0x82,
};

// Longest object identifier that SNMP allows, in arcs.
constexpr size_t kMaxOidArcs = 128;

class Oid {
 public:
  Oid() = default;
  // From dotted decimal text ("1.3.6.1.2.1.1.1.0"); text that is not such an identifier,
  // or has an arc above 2^32 - 1, gives the empty (invalid) identifier.
  explicit Oid(const char* dotted);
  explicit Oid(std::vector<uint32_t> arcs) : mArcs(std::move(arcs)) {}

  // Encodable: 2 to kMaxOidArcs arcs, the first 0..2, the second below 40 unless the first is 2.
  bool valid() const;
  size_t length() const { return mArcs.size(); }
  const std::vector<uint32_t>& arcs() const { return mArcs; }
  std::string to_string() const;

  // Lexicographic order of the arcs: the order of a MIB walk.
  bool operator==(const Oid& o) const { return mArcs == o.mArcs; }
  bool operator!=(const Oid& o) const { return mArcs != o.mArcs; }
  bool operator<(const Oid& o) const { return mArcs < o.mArcs; }

 private:
  std::vector<uint32_t> mArcs;
};

class OctetStr {
 public:
  OctetStr() = default;
  // Up to the terminating zero; null gives the empty string.
  OctetStr(const char* text) : mBytes(text ? text : "") {}
  OctetStr(std::string bytes) : mBytes(std::move(bytes)) {}
  const std::string& bytes() const { return mBytes; }
  size_t length() const { return mBytes.size(); }
  bool operator==(const OctetStr& o) const { return mBytes == o.mBytes; }
  bool operator!=(const OctetStr& o) const { return mBytes != o.mBytes; }

 private:
  std::string mBytes;
};

// Hundredths of a second, modulo 2^32.
class TimeTicks {
 public:
  explicit TimeTicks(uint64_t hundredths = 0) : mTicks(uint32_t(hundredths)) {}
  uint32_t value() const { return mTicks; }

 private:
  uint32_t mTicks;
};

// One variable binding: an object identifier and its value (NULL in a request).
class Vb {
 public:
  Vb() = default;
  explicit Vb(const Oid& oid) : mOid(oid) {}

  const Oid& get_oid() const { return mOid; }
  void set_oid(const Oid& oid) { mOid = oid; }

  SmiSyntax get_syntax() const { return mSyntax; }
  void set_null() { Set(SmiSyntax::Null); }
  void set_value(int32_t v) { Set(SmiSyntax::Integer); mInteger = v; }
  void set_value(const OctetStr& v) { Set(SmiSyntax::OctetString); mOctets = v; }
  void set_value(const Oid& v) { Set(SmiSyntax::ObjectId); mOidValue = v; }
  void set_value(const TimeTicks& v) { Set(SmiSyntax::TimeTicks); mTicks = v.value(); }
  // NoSuchObject, NoSuchInstance or EndOfMibView.
  void set_exception(SmiSyntax exception) { Set(exception); }

  // The value of the syntax set last (others are empty).
  int32_t integer() const { return mInteger; }
  const OctetStr& octets() const { return mOctets; }
  const Oid& oid_value() const { return mOidValue; }
  uint32_t ticks() const { return mTicks; }

  bool operator==(const Vb& o) const;

 private:
  void Set(SmiSyntax s) {
    mSyntax = s;
    mInteger = 0;
    mOctets = OctetStr();
    mOidValue = Oid();
    mTicks = 0;
  }

  Oid mOid;
  SmiSyntax mSyntax = SmiSyntax::Null;
  int32_t mInteger = 0;
  OctetStr mOctets;
  Oid mOidValue;
  uint32_t mTicks = 0;
};

class Pdu {
 public:
  uint8_t get_type() const { return mType; }
  void set_type(uint8_t type) { mType = type; }
  int32_t get_request_id() const { return mRequestId; }
  void set_request_id(int32_t id) { mRequestId = id; }
  int32_t get_error_status() const { return mErrorStatus; }
  void set_error_status(int32_t s) { mErrorStatus = s; }
  // Position of the failing binding counted from 1; 0 for none.
  int32_t get_error_index() const { return mErrorIndex; }
  void set_error_index(int32_t i) { mErrorIndex = i; }

  int get_vb_count() const { return int(mVbs.size()); }
  // Bindings by position from 0; an index outside the list gives false / changes nothing.
  bool get_vb(Vb& vb, int index) const;
  void set_vb(const Vb& vb, int index);
  void add_vb(const Vb& vb) { mVbs.push_back(vb); }
  const std::vector<Vb>& vbs() const { return mVbs; }

  bool operator==(const Pdu& o) const;

 private:
  uint8_t mType = sNMP_PDU_GET;
  int32_t mRequestId = 0;
  int32_t mErrorStatus = 0;
  int32_t mErrorIndex = 0;
  std::vector<Vb> mVbs;
};

// The peer of one exchange: its address, the message's version and the communities.
// For a received request the read community is the community the request carried.
class UdpTarget {
 public:
  int get_version() const { return mVersion; }
  void set_version(int v) { mVersion = v; }
  const OctetStr& get_read_community() const { return mRead; }
  void set_read_community(const OctetStr& c) { mRead = c; }
  const OctetStr& get_write_community() const { return mWrite; }
  void set_write_community(const OctetStr& c) { mWrite = c; }
  const sockaddr_in& get_address() const { return mAddress; }
  void set_address(const sockaddr_in& a) { mAddress = a; }

 private:
  int mVersion = version1;
  OctetStr mRead, mWrite;
  sockaddr_in mAddress{};
};
