/*
 * Two forms of a set of record IDs that travel in packets: a plain list and a bitmap in which
 * record 1 is bit 0. To writes a byte naming the form before the content, but From starts after
 * that byte, so the reader must take it first and use it to choose the class. Both readers compare
 * the announced length with the packet size before they allocate.
 */
#include "LShared/Set.h"

#include <algorithm>
#include <cstring>

#include "LShared/Exceptions.h"

namespace drel {

namespace {
// A count read from a packet must fit into what the packet holds at all.
void CheckCount(I_PacketRcv* packet, luint64 bytes) {
  if (bytes > packet->get_TotalSize()) throw xConnectionError(kErrMalformed);
}
}  // namespace

void* ArraySet::QueryInterface(luint32 iid) {
  return iid == I_Serializable::kIID ? static_cast<I_Serializable*>(this) : nullptr;
}

bool ArraySet::Include(luint32 recID) const {
  return std::find(mItems.begin(), mItems.end(), recID) != mItems.end();
}

void ArraySet::Remove(luint32 recID) {
  // All occurrences go, and the remaining IDs keep their order.
  mItems.erase(std::remove(mItems.begin(), mItems.end(), recID), mItems.end());
}

void ArraySet::To(I_PacketSnd* packet, bool) const {
  packet->put_ByteParam(kArraySet);
  packet->put_ULongParam(luint32(mItems.size()));
  for (luint32 r : mItems) packet->put_ULongParam(r);
}

void ArraySet::From(I_PacketRcv* packet, bool) {
  luint32 n = packet->get_ULongParam();
  // The product is taken in 64 bits: in 32 bits a count of 0x40000001 would wrap to 4 and pass.
  // The test must stay ahead of reserve.
  CheckCount(packet, luint64(n) * 4);
  mItems.clear();
  mItems.reserve(n);
  for (luint32 i = 0; i < n; ++i) mItems.push_back(packet->get_ULongParam());
}

void* BitSet::QueryInterface(luint32 iid) {
  return iid == I_Serializable::kIID ? static_cast<I_Serializable*>(this) : nullptr;
}

namespace {
// The bits are read eight bytes at a time: a set of the largest RecID holds 512 MiB, most of
// it zero.
luint64 Word(const std::vector<luint8>& bits, luint64 at) {
  // At the end of the array fewer than eight bytes may be left, and the missing ones stay zero.
  // The byte order of the result is the machine's, so callers just count its bits or test it for
  // zero.
  luint64 w = 0;
  if (at + 8 <= bits.size())
    std::memcpy(&w, bits.data() + at, 8);
  else
    std::memcpy(&w, bits.data() + at, bits.size() - at);
  return w;
}
}  // namespace

luint32 BitSet::get_Count() const {
  luint64 n = 0;
  for (luint64 at = 0; at < mBits.size(); at += 8) n += luint64(__builtin_popcountll(Word(mBits, at)));
  return luint32(n);
}

bool BitSet::Include(luint32 recID) const {
  if (recID == 0 || recID > mSize) return false;
  // Record 10 gives k = 9, which is bit 1 of byte 1.
  luint32 k = recID - 1;
  return (mBits[k / 8] >> (k % 8)) & 1;
}

void BitSet::Append(luint32 recID) {
  if (recID == 0) return;
  // The bitmap grows with zero bits up to the new highest ID. Remove clears a bit but never
  // shrinks it.
  if (recID > mSize) {
    mSize = recID;
    mBits.resize(ByteCount(mSize), 0);
  }
  luint32 k = recID - 1;
  mBits[k / 8] = luint8(mBits[k / 8] | (1u << (k % 8)));
}

void BitSet::Remove(luint32 recID) {
  if (recID == 0 || recID > mSize) return;
  luint32 k = recID - 1;
  mBits[k / 8] = luint8(mBits[k / 8] & ~(1u << (k % 8)));
}

std::vector<luint32> BitSet::get_Items() const {
  std::vector<luint32> out;
  for (luint64 at = 0; at < mBits.size(); at += 8) {
    if (!Word(mBits, at)) continue;
    // The inverse of Include, in ascending order: byte 1, bit 1 gives 1 * 8 + 1 + 1 = 10. The
    // upper bound stops at a short last word.
    for (luint64 i = at; i < std::min<luint64>(at + 8, mBits.size()); ++i)
      for (luint32 b = 0; b < 8; ++b)
        if ((mBits[i] >> b) & 1) out.push_back(luint32(i * 8 + b + 1));
  }
  return out;
}

void BitSet::To(I_PacketSnd* packet, bool) const {
  packet->put_ByteParam(kBitSet);
  packet->put_ULongParam(mSize);
  packet->put_ULongParam(luint32(mBits.size()));
  if (!mBits.empty()) packet->put_Data(mBits.data(), luint32(mBits.size()));
}

void BitSet::From(I_PacketRcv* packet, bool) {
  luint32 size = packet->get_ULongParam();
  luint32 n = packet->get_ULongParam();
  CheckCount(packet, n);
  // Include and Remove index mBits after testing mSize alone, so the two must agree. The test runs
  // before any member changes.
  if (n != ByteCount(size)) throw xConnectionError(kErrMalformed);
  mSize = size;
  mBits.assign(n, 0);
  if (n) packet->get_Data(mBits.data(), n);
  // Bits past the size are not part of the set.
  if (size % 8) mBits[n - 1] = luint8(mBits[n - 1] & ((1u << (size % 8)) - 1));
}

}  // namespace drel
