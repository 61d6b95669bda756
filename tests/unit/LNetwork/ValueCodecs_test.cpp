// Codecs of values, sets, ranges, sort orders and arrays of values.
#include <gtest/gtest.h>

#include "LNETW_Packet.h"
#include "LNETW_ValueCodecs.h"
#include "LShared/Exceptions.h"
#include "PacketHelpers.h"

using namespace drel;
using Resolver = lnetw_test::MapResolver;
using lnetw_test::CodeOf;
using lnetw_test::WrittenArea;
using Area = lnetw_test::ReceivedArea;

namespace {

// A kernel object standing for a field (it answers the field interface 601) or not.
class KernelThing : public Unknown_Imp<I_Unknown> {
 public:
  explicit KernelThing(bool field) : mField(field) {}
  void* QueryInterface(luint32 iid) override { return iid == 601 && mField ? this : nullptr; }

 private:
  bool mField;
};

smart_ptr<I_Value> NewValue(luint32 type, luint32 param = 0) {
  return internal::CreateValue(type, 1, &param, nullptr, false);
}

}  // namespace

TEST(ValueCodec, FullFormBytes) {
  smart_ptr<I_Value> five = NewValue(kTypeLong);
  five->put_Long(5);
  smart_ptr<I_Value> null = NewValue(kTypeLong);
  null->put_IsNull(true);
  luint16 count = 0;
  // Presence byte 01, type 8, parameter 0, then the data part: presence 01, NULL flag 00 and the
  // number 5 with its high byte first. The whole value raises the count by one, however many
  // fields it has.
  EXPECT_EQ(WrittenArea([&](PacketSnd& p) { PutValue(&p, five.get()); }, nullptr, &count), "01" "00000008" "00000000" "01" "00" "00000005");
  EXPECT_EQ(count, 1);
  // A NULL value is exactly 11 bytes.
  EXPECT_EQ(WrittenArea([&](PacketSnd& p) { PutValue(&p, null.get()); }), "01" "00000008" "00000000" "01" "01");
  EXPECT_EQ(WrittenArea([&](PacketSnd& p) { PutValue(&p, nullptr); }), "00");
  // The data form leaves out type and parameter, so a reader must already hold a value of the
  // right type.
  EXPECT_EQ(WrittenArea([&](PacketSnd& p) { PutValueData(&p, five.get(), nullptr); }), "01" "00" "00000005");
  EXPECT_EQ(WrittenArea([&](PacketSnd& p) { PutValueData(&p, null.get(), nullptr); }), "01" "01");
  EXPECT_EQ(WrittenArea([&](PacketSnd& p) { PutValueData(&p, nullptr, nullptr); }), "00");
}

TEST(ValueCodec, GetValueMakesOrKeepsTheValue) {
  // None held: a new value of the type read.
  Area a("01 00000013 00000020 01 00 00000003 01 616263");
  smart_ptr<I_Value> v;
  GetValue(&a.in, v, nullptr);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->get_Type(), luint32(kTypeString));
  EXPECT_EQ(v->get_Param(), 32u);
  EXPECT_EQ(v->get_String(), String("abc"));
  // Held: its type stays; only the NULL state and data change.
  smart_ptr<I_Value> held = NewValue(kTypeString, 10);
  // The area names type 8, a long, but the held string decides how the data is decoded: length 2,
  // the byte 01, then 78 79 for "xy". Had the type read won, the 2 would have been taken as the
  // number.
  Area b("01 00000008 00000000 01 00 00000002 01 7879");
  smart_ptr<I_Value> same = held;
  GetValue(&b.in, same, nullptr);
  EXPECT_EQ(same.get(), held.get());
  EXPECT_EQ(held->get_Type(), luint32(kTypeString));
  EXPECT_EQ(held->get_String(), String("xy"));
  // Not present: left as it was.
  Area c("00");
  GetValue(&c.in, same, nullptr);
  EXPECT_EQ(same.get(), held.get());
  // NULL: nothing follows the flag.
  Area d("01 00000008 00000000 01 01 CAFEBABE");
  smart_ptr<I_Value> n;
  GetValue(&d.in, n, nullptr);
  EXPECT_TRUE(n->get_IsNull());
  EXPECT_EQ(d.in.get_ULongParam(), 0xCAFEBABEu);
  // A type code that is no value type is the foundation's error.
  Area e("01 000000FF 00000000 01 00");
  smart_ptr<I_Value> bad;
  EXPECT_EQ(CodeOf<xFeatureError>([&] { GetValue(&e.in, bad, nullptr); }), 0xA000u);
  // Cut short.
  Area f("01 00000008 00000000 01 00 0000");
  smart_ptr<I_Value> cut;
  EXPECT_EQ(CodeOf<xConnectionError>([&] { GetValue(&f.in, cut, nullptr); }), 0x82515u);
}

TEST(ValueCodec, GetValueDataSetsNullAndData) {
  smart_ptr<I_Value> v = NewValue(kTypeShort);
  // Three data forms in a row: 01 00 FFFE is the two-byte short -2, 01 01 is NULL, and 00 is not
  // present. The last must leave the NULL state set by the second.
  Area a("01 00 FFFE 01 01 00");
  GetValueData(&a.in, v.get());
  EXPECT_EQ(v->get_Long(), -2);
  GetValueData(&a.in, v.get());
  EXPECT_TRUE(v->get_IsNull());
  GetValueData(&a.in, v.get());  // not present
  EXPECT_TRUE(v->get_IsNull());
  // Without a target there is no type to decode by, so the call raises an internal error rather
  // than skipping the data.
  EXPECT_THROW(GetValueData(&a.in, nullptr), xInternalError);
}

TEST(SetCodec, FormsAndKinds) {
  smart_ptr<ArraySet> array(new ArraySet);
  array->Append(3);
  array->Append(1);
  // Presence 01, kind 01, the count 2, then the items in the order they were appended; the array
  // set does not sort them.
  EXPECT_EQ(WrittenArea([&](PacketSnd& p) { PutSet(&p, array.get()); }), "01" "01" "00000002" "00000003" "00000001");
  EXPECT_EQ(WrittenArea([&](PacketSnd& p) { PutSet(&p, nullptr); }), "00");
  smart_ptr<BitSet> bits(new BitSet(10));
  bits->Append(2);
  bits->Append(9);
  // The bit set is written twice because it is read once through GetSet, which picks the class
  // from the kind byte, and once through GetBitSet. The hand-written tail holds an absent set, a
  // present set of the unknown kind 3, a marker, and another absent set.
  Area a(WrittenArea([&](PacketSnd& p) {
           PutSet(&p, array.get());
           PutSet(&p, bits.get());
           PutSet(&p, bits.get());
         }) +
         "00 01 03 CAFEBABE 00");
  smart_ptr<Set> got;
  GetSet(&a.in, got);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->get_Kind(), Set::kArraySet);
  EXPECT_EQ(got->get_Items(), (std::vector<luint32>{3, 1}));
  GetSet(&a.in, got);
  EXPECT_EQ(got->get_Kind(), Set::kBitSet);
  EXPECT_EQ(got->get_Items(), (std::vector<luint32>{2, 9}));
  smart_ptr<BitSet> bitSet;
  GetBitSet(&a.in, bitSet);
  ASSERT_TRUE(bitSet);
  EXPECT_TRUE(bitSet->Include(9));
  smart_ptr<Set> kept = got;
  GetSet(&a.in, kept);  // not present: left as it was
  EXPECT_EQ(kept.get(), got.get());
  GetSet(&a.in, kept);  // kind 3: no set, and the next parameter follows at once
  EXPECT_FALSE(kept);
  EXPECT_EQ(a.in.get_ULongParam(), 0xCAFEBABEu);
  // GetBitSet clears the pointer here, whereas GetSet keeps the held set when none is present.
  GetBitSet(&a.in, bitSet);  // not present: none
  EXPECT_FALSE(bitSet);
}

TEST(RangeCodec, EndsAndFlags) {
  // A range is the left flag, the left end, the right end and the right flag, with each end in the
  // full value form. The first range reads as flag 01, the long 1, no right end, flag 00. The
  // array that follows has a count of 2: a range with both ends absent and flags 00 and 01, then
  // one from NULL to the unsigned 9 with flags 01 and 00.
  Area a("01" "01 00000008 00000000 01 00 00000001" "00" "00"
         "00000002" "00 00 00 01" "01 01 00000008 00000000 01 01 01 00000009 00000000 01 00 00000009 00");
  smart_ptr<Range> r;
  GetRange(&a.in, r, nullptr);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->get_LeftIncluded());
  EXPECT_EQ(r->get_Left()->get_Long(), 1);
  EXPECT_FALSE(r->get_Right());
  EXPECT_FALSE(r->get_RightIncluded());
  smart_ptr<ArrayOfRanges> ranges;
  GetArrayOfRanges(&a.in, ranges, nullptr);
  ASSERT_TRUE(ranges);
  ASSERT_EQ(ranges->get_Count(), 2u);
  EXPECT_FALSE(ranges->get_ItemAt(0)->get_Left());
  EXPECT_TRUE(ranges->get_ItemAt(0)->get_RightIncluded());
  // An end that is a NULL value is still an object, unlike an absent end, which is a null pointer.
  EXPECT_TRUE(ranges->get_ItemAt(1)->get_Left()->get_IsNull());
  EXPECT_EQ(ranges->get_ItemAt(1)->get_Right()->get_ULong(), 9u);
  // A count of zero clears the array held from the previous read.
  Area none("00000000");
  GetArrayOfRanges(&none.in, ranges, nullptr);
  EXPECT_FALSE(ranges);
}

TEST(SortOrderCodec, ResolvesFieldsThroughTheSession) {
  Resolver resolver;
  smart_ptr<I_Unknown> field(new KernelThing(true));
  // Object 4 answers the field interface; object 5 is live but does not, so resolving an id alone
  // is not enough to accept it.
  resolver.live[4] = field;
  resolver.live[5] = smart_ptr<I_Unknown>(new KernelThing(false));
  smart_ptr<SortOrder> order(new SortOrder);
  smart_ptr<SortOrder> before = order;
  Area zero("00000000");
  GetSortOrder(&zero.in, &resolver, order);
  EXPECT_EQ(order.get(), before.get());  // count 0 leaves it untouched
  // The count 2 is followed by pairs of field id and direction: (4, 0) and (4, 7). The same field
  // may appear twice, and direction 7 comes through unchanged. The result is a new order object,
  // so other holders of the old one see no change.
  Area two("00000002 00000004 00000000 00000004 00000007");
  GetSortOrder(&two.in, &resolver, order);
  ASSERT_NE(order.get(), before.get());
  ASSERT_EQ(order->get_Count(), 2u);
  EXPECT_EQ(order->get_Item(0).field.get(), field.get());
  EXPECT_EQ(order->get_Item(1).direction, 7u);
  // Id 9 is not registered, 5 is no field and 0 names no object. All three end in the same error
  // code.
  for (const char* area : {"00000001 00000009 00000000", "00000001 00000005 00000000", "00000001 00000000 00000000"}) {
    SCOPED_TRACE(area);
    Area bad(area);
    EXPECT_EQ(CodeOf<xConnectionError>([&] { GetSortOrder(&bad.in, &resolver, order); }), 0x82513u);
  }
  // The count claims 4294967295 entries but the area holds one. The read must fail when the data
  // ends, not reserve room for the count first, which the probe would show as a huge request.
  Area huge("FFFFFFFF 00000004 00000000");
  lnetw_test::AllocationProbe probe;
  EXPECT_EQ(CodeOf<xConnectionError>([&] { GetSortOrder(&huge.in, &resolver, order); }), 0x82515u);
  EXPECT_LT(probe.Largest(), 4096u);
}

TEST(ArrayOfValuesCodec, CountZeroIsNoArray) {
  // Four parts read in turn: an empty array; two values, the short FFFF (-1) and an absent one;
  // two inner arrays, one holding a single absent value and one with count 0; and an empty outer
  // array. Absent values and empty inner arrays keep their place as null items.
  Area a("00000000" "00000002 01 00000004 00000000 01 00 FFFF 00" "00000002 00000001 00 00000000" "00000000");
  smart_ptr<ArrayOfValues> values(new ArrayOfValues);
  GetArrayOfValues(&a.in, values, nullptr);
  EXPECT_FALSE(values);
  GetArrayOfValues(&a.in, values, nullptr);
  ASSERT_TRUE(values);
  ASSERT_EQ(values->get_Count(), 2u);
  EXPECT_EQ(values->get_ItemAt(0)->get_Long(), -1);
  EXPECT_FALSE(values->get_ItemAt(1));
  smart_ptr<ArrayOfValueArrays> rows;
  GetArrayOfValueArrays(&a.in, rows, nullptr);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->get_Count(), 2u);
  EXPECT_EQ(rows->get_ItemAt(0)->get_Count(), 1u);
  EXPECT_FALSE(rows->get_ItemAt(1));
  GetArrayOfValueArrays(&a.in, rows, nullptr);
  EXPECT_FALSE(rows);
  // Both counts promise more than the area holds: 2147483647 values with one present byte, and
  // three values with two.
  for (const char* area : {"7FFFFFFF 00", "00000003 00 00"}) {
    SCOPED_TRACE(area);
    Area bad(area);
    // Made after the area, so the allocations for the test's own bytes are not measured.
    lnetw_test::AllocationProbe probe;
    EXPECT_EQ(CodeOf<xConnectionError>([&] { GetArrayOfValues(&bad.in, values, nullptr); }), 0x82515u);
    EXPECT_LT(probe.Largest(), 4096u);
  }
}
