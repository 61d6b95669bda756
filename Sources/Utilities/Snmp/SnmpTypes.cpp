/*
 * Holds the parts of the SNMP value types that take more than a line: parsing, checking and
 * printing identifiers, comparing, and bounds-checked access to bindings.
 */
#include "Utilities/Snmp/SnmpTypes.h"

Oid::Oid(const char* dotted) {
  // Filled locally, so each early return leaves mArcs empty, which valid() refuses.
  std::vector<uint32_t> arcs;
  const char* p = dotted ? dotted : "";
  if (*p == '.') ++p;  // a leading dot, as in ".1.3.6"
  while (*p) {
    if (*p < '0' || *p > '9') return;
    uint64_t v = 0;
    while (*p >= '0' && *p <= '9') {
      v = v * 10 + uint64_t(*p++ - '0');
      // Tested after every digit, so v cannot overflow 64 bits on a long number.
      if (v > 0xFFFFFFFFu) return;
    }
    arcs.push_back(uint32_t(v));
    if (*p == '.') {
      ++p;
      if (!*p) return;  // a trailing dot
    } else if (*p) {
      return;
    }
  }
  mArcs = std::move(arcs);
}

bool Oid::valid() const {
  // Under a first arc of 2 the encoder merges both arcs into 80 + Y, which must fit 32 bits.
  return mArcs.size() >= 2 && mArcs.size() <= kMaxOidArcs && mArcs[0] <= 2 &&
         (mArcs[0] == 2 ? uint64_t(mArcs[1]) + 80 <= 0xFFFFFFFFu : mArcs[1] < 40);
}

std::string Oid::to_string() const {
  std::string s;
  for (size_t i = 0; i < mArcs.size(); ++i) {
    if (i) s.push_back('.');
    s += std::to_string(mArcs[i]);
  }
  return s;
}

bool Vb::operator==(const Vb& o) const {
  // Comparing every value field works because Set clears those not in use.
  return mOid == o.mOid && mSyntax == o.mSyntax && mInteger == o.mInteger &&
         mOctets == o.mOctets && mOidValue == o.mOidValue && mTicks == o.mTicks;
}

bool Pdu::get_vb(Vb& vb, int index) const {
  if (index < 0 || index >= int(mVbs.size())) return false;
  vb = mVbs[size_t(index)];
  return true;
}

void Pdu::set_vb(const Vb& vb, int index) {
  if (index >= 0 && index < int(mVbs.size())) mVbs[size_t(index)] = vb;
}

bool Pdu::operator==(const Pdu& o) const {
  return mType == o.mType && mRequestId == o.mRequestId && mErrorStatus == o.mErrorStatus &&
         mErrorIndex == o.mErrorIndex && mVbs == o.mVbs;
}
