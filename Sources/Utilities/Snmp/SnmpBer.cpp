/*
 * Converts SNMP datagrams into a Pdu and a UdpTarget, and back. Decoding works inward: a Reader
 * over the whole datagram hands out a smaller Reader for each element's contents, so a nested
 * length cannot reach beyond its parent, and the Read functions convert the innermost bytes.
 * Encoding works outward: a length precedes what it measures, so contents are built as strings
 * first and PutTlv wraps them layer by layer. A failure at any depth returns false up through the
 * callers.
 */
#include "Utilities/Snmp/SnmpBer.h"

#include <cstdint>

namespace snmp {

namespace {

// The value tags are the syntaxes' own numbers.
constexpr uint8_t kTagInteger = uint8_t(SmiSyntax::Integer);
constexpr uint8_t kTagOctetString = uint8_t(SmiSyntax::OctetString);
constexpr uint8_t kTagNull = uint8_t(SmiSyntax::Null);
constexpr uint8_t kTagOid = uint8_t(SmiSyntax::ObjectId);
constexpr uint8_t kTagTimeTicks = uint8_t(SmiSyntax::TimeTicks);
// Tag number 0x10 with the constructed bit 0x20 set, as the contents are elements themselves.
constexpr uint8_t kTagSequence = 0x30;

// A view of the bytes that are left; every read checks them first.
class Reader {
 public:
  Reader() = default;
  Reader(const uint8_t* p, size_t n) : mP(p), mN(n) {}
  bool empty() const { return mN == 0; }
  size_t size() const { return mN; }
  const uint8_t* data() const { return mP; }

  // One tag-length-value: its tag, and its contents as a reader of their own.
  bool Next(uint8_t* tag, Reader* contents) {
    // The shortest element is a tag and a length byte, so a single leftover byte is an error.
    if (mN < 2) return false;
    *tag = mP[0];
    // High tag numbers (low five bits all set) are not used by these messages.
    if ((*tag & 0x1F) == 0x1F) return false;
    size_t at = 1;
    size_t length = mP[at++];
    // Long form: the low seven bits count the length bytes that follow, so 82 01 2C means 0x012C,
    // 300 bytes of contents.
    if (length & 0x80) {
      const size_t bytes = length & 0x7F;
      // 0x80 is the indefinite form, which SNMP does not use; more than 4 bytes could
      // not describe anything a datagram holds.
      if (bytes == 0 || bytes > 4 || mN - at < bytes) return false;
      length = 0;
      for (size_t i = 0; i < bytes; ++i) length = (length << 8) | mP[at++];
    }
    // Compared by subtraction because at never exceeds mN here, while at + length could wrap
    // around where size_t has 32 bits.
    if (length > mN - at) return false;
    *contents = Reader(mP + at, length);
    // Moves on only after the checks have passed, so a failed call leaves the reader where it
    // stood.
    mP += at + length;
    mN -= at + length;
    return true;
  }

  // A wrong tag is noticed after Next has already moved past the element, so it cannot be tried
  // again as another type; callers give up on false.
  bool Expect(uint8_t tag, Reader* contents) {
    uint8_t got;
    return Next(&got, contents) && got == tag;
  }

 private:
  const uint8_t* mP = nullptr;
  size_t mN = 0;
};

bool ReadInteger(const Reader& r, int32_t* value) {
  if (r.size() < 1 || r.size() > 4) return false;
  // Starting from all ones extends the sign of a short negative number: the single byte FE becomes
  // FFFFFFFE, which is -2.
  uint32_t v = (r.data()[0] & 0x80) ? 0xFFFFFFFFu : 0;
  for (size_t i = 0; i < r.size(); ++i) v = (v << 8) | r.data()[i];
  *value = int32_t(v);
  return true;
}

// An unsigned 32-bit value: up to 4 bytes, or 5 when the first is the zero that keeps the
// sign bit clear.
bool ReadUnsigned(const Reader& r, uint32_t* value) {
  if (r.size() < 1 || r.size() > 5 || (r.size() == 5 && r.data()[0] != 0)) return false;
  uint32_t v = 0;
  // Four bytes with the top bit set count as a large value, not a negative one; in the five-byte
  // form the leading zero adds nothing, so 00 FF FF FF FF gives 4294967295.
  for (size_t i = 0; i < r.size(); ++i) v = (v << 8) | r.data()[i];
  *value = v;
  return true;
}

bool ReadOid(const Reader& r, Oid* oid) {
  // Arcs gather in a local vector, so *oid is assigned only when the whole identifier is good.
  std::vector<uint32_t> arcs;
  const uint8_t* p = r.data();
  size_t left = r.size();
  if (left == 0) return false;
  bool first = true;
  while (left > 0) {
    // A sub-identifier in base 128, most significant group first; a leading 0x80 would be
    // a padded (non-minimal) form.
    if (*p == 0x80) return false;
    uint64_t v = 0;
    for (;;) {
      if (left == 0) return false;  // the last group still asked for more
      const uint8_t b = *p++;
      --left;
      // The top bit of b announces another group: 87 67 gives 7 * 128 + 103 = 999. The check after
      // each group keeps v below 2^32 before the next shift, so 64 bits cannot overflow however
      // many groups follow.
      v = (v << 7) | (b & 0x7F);
      if (v > 0xFFFFFFFFu) return false;
      if (!(b & 0x80)) break;
    }
    if (first) {
      // The first sub-identifier holds the first two arcs: 40 * X + Y.
      const uint32_t x = v < 40 ? 0 : v < 80 ? 1 : 2;
      // X is at most 2, so from 80 up the rest belongs to Y: 43 splits into 1 and 3, 120 into 2
      // and 40.
      arcs.push_back(x);
      arcs.push_back(uint32_t(v - 40 * x));
      first = false;
    } else {
      arcs.push_back(uint32_t(v));
    }
    // Checked inside the loop so that an overlong identifier stops early instead of growing the
    // vector to the end of the input.
    if (arcs.size() > kMaxOidArcs) return false;
  }
  *oid = Oid(std::move(arcs));
  return true;
}

bool ReadValue(uint8_t tag, const Reader& r, Vb* vb) {
  switch (tag) {
    case kTagInteger: {
      int32_t v;
      if (!ReadInteger(r, &v)) return false;
      vb->set_value(v);
      return true;
    }
    case kTagOctetString:
      vb->set_value(OctetStr(std::string(reinterpret_cast<const char*>(r.data()), r.size())));
      return true;
    case kTagNull:
      vb->set_null();
      // vb is already changed when contents turn out not to be empty; ReadPdu then drops its local
      // Vb.
      return r.empty();
    case kTagOid: {
      Oid v;
      if (!ReadOid(r, &v)) return false;
      vb->set_value(v);
      return true;
    }
    case kTagTimeTicks: {
      uint32_t v;
      if (!ReadUnsigned(r, &v)) return false;
      vb->set_value(TimeTicks(v));
      return true;
    }
    case uint8_t(SmiSyntax::NoSuchObject):
    case uint8_t(SmiSyntax::NoSuchInstance):
    case uint8_t(SmiSyntax::EndOfMibView):
      vb->set_exception(SmiSyntax(tag));
      return r.empty();
    default:
      return false;
  }
}

bool ReadPdu(uint8_t tag, Reader r, Pdu* pdu) {
  if (tag != sNMP_PDU_GET && tag != sNMP_PDU_GETNEXT && tag != sNMP_PDU_RESPONSE &&
      tag != sNMP_PDU_SET)
    return false;
  Reader field, list;
  int32_t requestId, errorStatus, errorIndex;
  // The || chain runs left to right and stops at the first failure, which fixes the field order
  // and lets one reader serve all three integers.
  if (!r.Expect(kTagInteger, &field) || !ReadInteger(field, &requestId) ||
      !r.Expect(kTagInteger, &field) || !ReadInteger(field, &errorStatus) ||
      !r.Expect(kTagInteger, &field) || !ReadInteger(field, &errorIndex) ||
      !r.Expect(kTagSequence, &list) || !r.empty())
    return false;
  *pdu = Pdu();
  pdu->set_type(tag);
  pdu->set_request_id(requestId);
  pdu->set_error_status(errorStatus);
  pdu->set_error_index(errorIndex);
  // An empty list is accepted and gives a PDU without bindings. A bad binding fails the message
  // with the earlier ones already added to *pdu.
  while (!list.empty()) {
    Reader binding, name, value;
    uint8_t valueTag;
    Vb vb;
    Oid oid;
    if (!list.Expect(kTagSequence, &binding) || !binding.Expect(kTagOid, &name) ||
        !ReadOid(name, &oid) || !binding.Next(&valueTag, &value) || !binding.empty() ||
        !ReadValue(valueTag, value, &vb))
      return false;
    vb.set_oid(oid);
    pdu->add_vb(vb);
  }
  return true;
}

// --- Encoding -------------------------------------------------------------------------

void PutTlv(std::string* out, uint8_t tag, const std::string& contents) {
  out->push_back(char(tag));
  const size_t n = contents.size();
  if (n < 0x80) {
    out->push_back(char(n));
  } else {
    // Picks the fewest length bytes: for n = 300 it is 2, and the header after the tag is 82 01
    // 2C.
    int bytes = n > 0xFFFFFF ? 4 : n > 0xFFFF ? 3 : n > 0xFF ? 2 : 1;
    out->push_back(char(0x80 | bytes));
    while (bytes-- > 0) out->push_back(char((n >> (8 * bytes)) & 0xFF));
  }
  *out += contents;
}

// Two's complement in the fewest bytes.
std::string IntegerBytes(int32_t v) {
  std::string b;
  for (int i = 3; i >= 0; --i) b.push_back(char((uint32_t(v) >> (8 * i)) & 0xFF));
  size_t skip = 0;
  // A leading byte may go only if the next one still shows the same sign: 128 keeps 00 80, since a
  // lone 80 would read back as -128. Stopping at 3 leaves one byte for 0 and -1.
  while (skip < 3 && ((b[skip] == char(0x00) && !(b[skip + 1] & 0x80)) ||
                      (b[skip] == char(0xFF) && (b[skip + 1] & 0x80))))
    ++skip;
  return b.substr(skip);
}

std::string UnsignedBytes(uint32_t v) {
  // The extra zero in front keeps large values from looking negative: 0x80000000 stays five bytes,
  // 00 80 00 00 00, while 5 shrinks to 05.
  std::string b(1, char(0));
  for (int i = 3; i >= 0; --i) b.push_back(char((v >> (8 * i)) & 0xFF));
  size_t skip = 0;
  while (skip < 4 && b[skip] == char(0) && !(b[skip + 1] & 0x80)) ++skip;
  return b.substr(skip);
}

void PutBase128(std::string* out, uint64_t v) {
  // Ten groups of seven bits hold any 64-bit value. They are gathered lowest first and written in
  // reverse, with the continuation bit on all but the last: 999 is gathered as 67 07 and written
  // as 87 67.
  char groups[10];
  int n = 0;
  do {
    groups[n++] = char(v & 0x7F);
    v >>= 7;
  } while (v);
  while (n-- > 0) out->push_back(char(groups[n] | (n ? 0x80 : 0)));
}

bool OidBytes(const Oid& oid, std::string* out) {
  // Guarantees the two arcs read below, and the ranges in which ReadOid can split 40 * X + Y
  // again.
  if (!oid.valid()) return false;
  const std::vector<uint32_t>& a = oid.arcs();
  out->clear();
  PutBase128(out, uint64_t(a[0]) * 40 + a[1]);
  for (size_t i = 2; i < a.size(); ++i) PutBase128(out, a[i]);
  return true;
}

bool PutValue(std::string* out, const Vb& vb) {
  std::string oid;
  switch (vb.get_syntax()) {
    case SmiSyntax::Integer:
      PutTlv(out, kTagInteger, IntegerBytes(vb.integer()));
      return true;
    case SmiSyntax::OctetString:
      PutTlv(out, kTagOctetString, vb.octets().bytes());
      return true;
    case SmiSyntax::ObjectId:
      // Converted before anything is written, so a refused identifier adds nothing to out.
      if (!OidBytes(vb.oid_value(), &oid)) return false;
      PutTlv(out, kTagOid, oid);
      return true;
    case SmiSyntax::TimeTicks:
      PutTlv(out, kTagTimeTicks, UnsignedBytes(vb.ticks()));
      return true;
    case SmiSyntax::Null:
    case SmiSyntax::NoSuchObject:
    case SmiSyntax::NoSuchInstance:
    case SmiSyntax::EndOfMibView:
      PutTlv(out, uint8_t(vb.get_syntax()), std::string());
      return true;
  }
  // Reached only if the syntax is none of the enumerators, all of which are handled above.
  return false;
}

}  // namespace

bool DecodeMessage(const void* data, size_t size, Pdu* pdu, UdpTarget* target) {
  Reader datagram(static_cast<const uint8_t*>(data), size);
  Reader message, field, pduContents;
  int32_t version;
  uint8_t pduTag;
  if (!datagram.Expect(kTagSequence, &message) || !datagram.empty() ||
      !message.Expect(kTagInteger, &field) || !ReadInteger(field, &version) ||
      (version != version1 && version != version2c) ||
      !message.Expect(kTagOctetString, &field))
    return false;
  // Copied, because field merely points into the caller's buffer.
  const OctetStr community(std::string(reinterpret_cast<const char*>(field.data()), field.size()));
  if (!message.Next(&pduTag, &pduContents) || !message.empty() ||
      !ReadPdu(pduTag, pduContents, pdu))
    return false;
  target->set_version(version);
  target->set_read_community(community);
  return true;
}

bool EncodeMessage(const Pdu& pdu, const UdpTarget& target, std::string* out) {
  std::string list;
  for (const Vb& vb : pdu.vbs()) {
    std::string binding, oid;
    if (!OidBytes(vb.get_oid(), &oid)) return false;
    PutTlv(&binding, kTagOid, oid);
    if (!PutValue(&binding, vb)) return false;
    PutTlv(&list, kTagSequence, binding);
  }
  std::string body;
  PutTlv(&body, kTagInteger, IntegerBytes(pdu.get_request_id()));
  PutTlv(&body, kTagInteger, IntegerBytes(pdu.get_error_status()));
  PutTlv(&body, kTagInteger, IntegerBytes(pdu.get_error_index()));
  PutTlv(&body, kTagSequence, list);
  std::string message;
  PutTlv(&message, kTagInteger, IntegerBytes(target.get_version()));
  PutTlv(&message, kTagOctetString, target.get_read_community().bytes());
  PutTlv(&message, pdu.get_type(), body);
  // Every step that can fail comes earlier, which keeps out unchanged on a false return.
  out->clear();
  PutTlv(out, kTagSequence, message);
  return true;
}

}  // namespace snmp
