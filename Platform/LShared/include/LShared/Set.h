// Record sets, ranges and sort orders: the compound values that kernel calls take and give.
//
// A set holds record ids (RecIDs, u32, 0 is no record). drel::ArraySet keeps them in the
// order they were added; drel::BitSet holds one bit per RecID up to its size and answers
// them in ascending order. Both answer drel::I_Serializable (1901) with their own packet
// form, which begins with the kind byte:
//   ArraySet: u8 1, u32 n, n x u32 RecID
//   BitSet:   u8 2, u32 size in bits, u32 n, n raw bytes (bit k of byte k / 8 is RecID k + 1)
// From reads the form without the kind byte (the set codec has read it to choose the
// class). Counts beyond the packet raise xConnectionError 0x82515 before anything is
// allocated. Not thread safe.
#pragma once
#include <vector>

#include "LShared/Packet.h"
#include "LShared/Unknown.h"
#include "LShared/Value.h"

namespace drel {

class Set : public I_Serializable {
 public:
  enum { kArraySet = 1, kBitSet = 2 };
  virtual luint8 get_Kind() const = 0;
  virtual luint32 get_Count() const = 0;
  virtual bool Include(luint32 recID) const = 0;
  virtual void Append(luint32 recID) = 0;
  virtual void Remove(luint32 recID) = 0;
  // The RecIDs: in order of addition (ArraySet) or ascending (BitSet).
  virtual std::vector<luint32> get_Items() const = 0;
};

class ArraySet final : public Unknown_Imp<Set> {
 public:
  explicit ArraySet(luint32 reserve = 0) { mItems.reserve(reserve); }
  void* QueryInterface(luint32 iid) override;
  luint8 get_Kind() const override { return kArraySet; }
  luint32 get_Count() const override { return luint32(mItems.size()); }
  bool Include(luint32 recID) const override;
  // Appends recID; an ArraySet may hold a RecID more than once.
  void Append(luint32 recID) override { mItems.push_back(recID); }
  void Remove(luint32 recID) override;
  std::vector<luint32> get_Items() const override { return mItems; }
  luint32 get_ItemAt(luint32 index) const { return mItems.at(index); }
  void To(I_PacketSnd* packet, bool withData) const override;
  void From(I_PacketRcv* packet, bool withData) override;

 private:
  std::vector<luint32> mItems;
};

class BitSet final : public Unknown_Imp<Set> {
 public:
  // A set for RecIDs 1..size; Append grows it. Byte counts are reckoned in 64 bits: the
  // largest RecID, 0xFFFFFFFF, takes 0x20000000 bytes.
  explicit BitSet(luint32 size = 0) : mSize(size), mBits(ByteCount(size), 0) {}
  void* QueryInterface(luint32 iid) override;
  luint8 get_Kind() const override { return kBitSet; }
  luint32 get_Count() const override;
  bool Include(luint32 recID) const override;
  void Append(luint32 recID) override;
  void Remove(luint32 recID) override;
  std::vector<luint32> get_Items() const override;
  luint32 get_Size() const { return mSize; }
  void To(I_PacketSnd* packet, bool withData) const override;
  void From(I_PacketRcv* packet, bool withData) override;

 private:
  static luint64 ByteCount(luint32 bits) { return (luint64(bits) + 7) / 8; }
  luint32 mSize;
  std::vector<luint8> mBits;
};

// A range of values: [left, right] with each end included or not; a null end is open.
class Range final : public Unknown_Imp<I_Unknown> {
 public:
  Range(bool leftIncluded, smart_ptr<I_Value> left, smart_ptr<I_Value> right, bool rightIncluded)
      : mLeftIncluded(leftIncluded), mRightIncluded(rightIncluded), mLeft(std::move(left)),
        mRight(std::move(right)) {}
  void* QueryInterface(luint32) override { return nullptr; }
  bool get_LeftIncluded() const { return mLeftIncluded; }
  bool get_RightIncluded() const { return mRightIncluded; }
  const smart_ptr<I_Value>& get_Left() const { return mLeft; }
  const smart_ptr<I_Value>& get_Right() const { return mRight; }

 private:
  bool mLeftIncluded, mRightIncluded;
  smart_ptr<I_Value> mLeft, mRight;
};
typedef ArrayOfSmartPtrs<Range> ArrayOfRanges;

// Sort items: a field (its drel::I_Field, held as I_Unknown; ask it for interface 601) and
// a direction as received (the kernel reads 0 as ascending, anything else as descending).
// Starts with room for 2 items and doubles.
class SortOrder final : public Unknown_Imp<I_Unknown> {
 public:
  struct Item {
    smart_ptr<I_Unknown> field;
    luint32 direction;
  };
  SortOrder() { mItems.reserve(2); }
  void* QueryInterface(luint32) override { return nullptr; }
  void Append(smart_ptr<I_Unknown> field, luint32 direction) {
    if (mItems.size() == mItems.capacity()) mItems.reserve(mItems.capacity() * 2);
    mItems.push_back({std::move(field), direction});
  }
  luint32 get_Count() const { return luint32(mItems.size()); }
  const Item& get_Item(luint32 index) const { return mItems.at(index); }

 private:
  std::vector<Item> mItems;
};

}  // namespace drel
