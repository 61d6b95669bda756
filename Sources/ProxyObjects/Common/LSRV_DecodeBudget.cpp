#include "ProxyObjects/Common/LSRV_DecodeBudget.h"

#include <malloc.h>

#include <algorithm>

using drel::luint32;
using drel::luint64;

namespace {

// The budget is asked for this much at a time, so that a form of millions of values does not
// touch the shared count for each of them.
const luint64 kSliceBytes = luint64(1) << 20;
const luint64 kPageBytes = 4096;
// Requests from this size on are pages of their own (the allocator's mapping threshold).
const luint64 kMappedBytes = luint64(128) << 10;
// A value's full form before its data: present, type, parameter, creation flag, NULL; a text's
// data begins with its length and form flag, bytes' with their length.
const luint32 kValueHead = 1 + 4 + 4 + 1 + 1;
const luint32 kTextHead = kValueHead + 4 + 1;
const luint32 kBytesHead = kValueHead + 4;
// A slot of an array of values or rows.
const luint64 kSlotBytes = sizeof(drel::smart_ptr<drel::I_Value>);
static_assert(sizeof(drel::ArrayOfValues) == sizeof(drel::ArrayOfValueArrays), "one size for both arrays");

luint64 PagesOf(luint64 bytes) { return (bytes + kPageBytes - 1) / kPageBytes * kPageBytes; }

// What the heap takes for a block of `request` bytes: the block with its header, rounded to
// 16 bytes, at least 32; a large block is pages of its own.
luint64 BlockBytes(luint64 request) {
  if (request >= kMappedBytes) return PagesOf(request + 16);
  return std::max<luint64>(32, (request + 8 + 15) & ~luint64(15));
}

// The block of an object the heap holds (its usable size and the block header).
luint64 HeapObjectBytes(const void* object) { return malloc_usable_size(const_cast<void*>(object)) + sizeof(size_t); }

// The buffer of a string of `units` units of unitBytes bytes, grown from empty: none for what
// the string holds in itself (15 bytes), else at least twice that, and the terminator.
luint64 GrownStringBytes(luint64 units, luint64 unitBytes) {
  const luint64 inPlace = 15 / unitBytes;
  if (units <= inPlace) return 0;
  return BlockBytes((std::max(units, 2 * inPlace) + 1) * unitBytes);
}

// The capacity of an array that holds count elements: 10 at first, doubled as it fills.
luint64 CapacityFor(luint64 count) {
  if (count <= 10) return 10;
  const luint64 tens = (count + 9) / 10;
  return luint64(10) << (64 - __builtin_clzll(tens - 1));
}

// The slots' block of an array of count elements: the whole block, or for a block of pages
// only the pages its slots have written.
luint64 SlotBlockBytes(luint64 count) {
  const luint64 block = BlockBytes(CapacityFor(count) * kSlotBytes);
  return block >= kMappedBytes ? std::min(block, PagesOf(count * kSlotBytes + 16)) : block;
}

}  // namespace

LSRV_DecodeBudget& LSRV_DecodeBudget::Process() {
  static LSRV_DecodeBudget budget(kProcessBytes, kProcessReserveBytes);
  return budget;
}

bool LSRV_DecodeBudget::Take(luint64 bytes, bool smallForm) {
  const luint64 limit = mLimit + (smallForm ? mReserve : 0);
  luint64 held = mHeld.load();
  do {
    if (bytes > limit || held > limit - bytes) return false;
  } while (!mHeld.compare_exchange_weak(held, held + bytes));
  return true;
}

void LSRV_DecodeBudget::Give(luint64 bytes) { mHeld.fetch_sub(bytes); }

bool LSRV_DecodeCharge::Add(luint64 bytes) {
  if (mTaken - mBytes < bytes) {
    const luint64 needed = mBytes + bytes - mTaken;
    const luint64 slice = std::max(needed, kSliceBytes);
    if (mBudget.Take(slice))
      mTaken += slice;
    else if (slice != needed && mBudget.Take(needed))
      mTaken += needed;
    else if (mBytes + bytes <= LSRV_DecodeBudget::kSmallFormBytes && mBudget.Take(needed, true))
      mTaken += needed;
    else
      return false;
  }
  mBytes += bytes;
  return true;
}

void LSRV_DecodeCharge::Remove(luint64 bytes) { mBytes -= std::min(bytes, mBytes); }

void LSRV_DecodeCharge::Settle() {
  mBudget.Give(mTaken - mBytes);
  mTaken = mBytes;
}

void LSRV_DecodeMeter::Charge(luint64 bytes) {
  if (!mCharge.Add(bytes)) throw Spent();
}

void LSRV_DecodeMeter::ReleasePending() {
  mCharge.Remove(mPendingRelease);
  mPendingRelease = 0;
}

void LSRV_DecodeMeter::ObjectMade(size_t bytes) { Charge(BlockBytes(bytes)); }

void LSRV_DecodeMeter::TextRead(const drel::String& text) {
  // Decoded at its own length, not grown.
  const luint64 units = text.length();
  if (text.get_IsSingleByte())
    Charge(units > 15 ? BlockBytes(units + 1) : 0);
  else
    Charge(units > 7 ? BlockBytes(2 * (units + 1)) : 0);
}

void LSRV_DecodeMeter::ValueRead(const drel::I_Value* value, luint32 packetBytes) {
  ReleasePending();
  // An absent value is its slot alone (ElementAdding).
  if (!value) return;
  luint64 bytes = HeapObjectBytes(dynamic_cast<const void*>(value));
  const drel::ValueTypeInfo* info = drel::FindValueType(value->get_Type());
  if (info && !value->get_IsNull()) {
    if (info->kind == drel::EValueKind::kText) {
      const drel::String& text = value->get_Text();
      luint64 units = text.length();
      // A text cut to the value's maximum length keeps the buffer of the whole text received,
      // of at most as many units as the packet carried bytes.
      if (value->get_Param() != 0 && units == value->get_Param() && packetBytes > kTextHead)
        units = std::max<luint64>(units, packetBytes - kTextHead);
      bytes += GrownStringBytes(units, text.get_IsSingleByte() ? 1 : 2);
    } else if (info->kind == drel::EValueKind::kBytes && packetBytes > kBytesHead) {
      bytes += GrownStringBytes(packetBytes - kBytesHead, 1);
    }
  }
  Charge(bytes);
}

void LSRV_DecodeMeter::ElementAdding(const void* array, luint32 count) {
  if (array == mQuietArray && count < mQuietBelow) return;
  ReleasePending();
  const luint64 held = luint64(count) + 1;
  if (count == 0) {
    Charge(BlockBytes(sizeof(drel::ArrayOfValues)) + SlotBlockBytes(1));
  } else {
    const luint64 before = SlotBlockBytes(count), after = SlotBlockBytes(held);
    if (CapacityFor(held) != CapacityFor(count)) {
      // The slots move to a block twice as large; the old one goes once the element is in.
      Charge(after);
      mPendingRelease = before;
    } else if (after > before) {
      Charge(after - before);
    }
  }
  // Until the block is full, and in a block of pages until the written ones are, the next
  // elements change nothing.
  mQuietArray = array;
  mQuietBelow = CapacityFor(held);
  if (BlockBytes(mQuietBelow * kSlotBytes) >= kMappedBytes)
    mQuietBelow = std::min(mQuietBelow, (PagesOf(held * kSlotBytes + 16) - 16) / kSlotBytes);
}

void LSRV_DecodeMeter::Finish() {
  ReleasePending();
  mCharge.Settle();
}
