/*
 * Turns values, sets, ranges, sort orders and arrays into packet parameters and back. Each reader
 * takes parameters in the order the matching writer put them, so a parameter added or moved on one
 * side must change on the other too. Reading is layered: rows are read through the value array
 * reader, which calls GetValue per element, and that ends in ReadData for the NULL flag and data.
 * The packet's read position is the state these calls share.
 */
#include "LNETW_ValueCodecs.h"

#include "LShared/Exceptions.h"

namespace drel {

namespace {

const char kSourceFile[] = "LNetwork/LNETW_ValueCodecs";
const luint32 kFieldInterface = 601;

// Starts at the NULL flag, so the caller has already taken the presence flag. A NULL returns
// before the form is looked up, so only a value with data needs one.
void ReadData(I_PacketRcv* packet, I_Value* value) {
  bool isNull = packet->get_BoolParam();
  value->put_IsNull(isNull);
  if (isNull) return;
  smart_ptr<I_Serializable> form = QueryInterfaceCast<I_Serializable>(value);
  if (!form) ThrowInternalError(kSourceFile, "drel::GetValue", "value without a packet form");
  form->From(packet, true);
}

// u32 n, then n elements read by readOne; a new array, or null for n = 0.
template <class Array, class ReadOne>
void ReadArray(I_PacketRcv* packet, smart_ptr<Array>& out, ReadOne readOne, I_ValueArrayMeter* meter = nullptr) {
  luint32 n = GetCount(packet);
  if (n == 0) {
    out = nullptr;
    return;
  }
  out = new Array;
  for (luint32 i = 0; i < n; ++i) {
    // The element is read before the meter hears of it, so for nested arrays a row's values are
    // reported first and the row after them. Null elements are added too, which keeps i equal to
    // the number of elements already held.
    auto item = readOne();
    if (meter) meter->ElementAdding(out.get(), i);
    out->AddItem(item);
  }
}

}  // namespace

// ---- values ----

void GetValue(I_PacketRcv* packet, smart_ptr<I_Value>& value, I_Unknown* context) {
  if (!packet->get_BoolParam()) return;
  // Type, parameter and flag are read even when the caller supplies a value that ignores them;
  // otherwise ReadData would start at the wrong parameter.
  luint32 type = packet->get_ULongParam();
  luint32 param = packet->get_ULongParam();
  bool flag = packet->get_BoolParam();
  if (!value) value = internal::CreateValue(type, luint16(flag), &param, context, false);
  ReadData(packet, value.get());
}

void PutValue(I_PacketSnd* packet, I_Value* value) {
  FixParamCount fix(packet);
  packet->put_BoolParam(value != nullptr);
  if (!value) return;
  packet->put_ULongParam(value->get_Type());
  packet->put_ULongParam(value->get_Param());
  packet->put_BoolParam(value->get_Flag() != 0);
  bool isNull = value->get_IsNull();
  packet->put_BoolParam(isNull);
  if (isNull) return;
  smart_ptr<I_Serializable> form = QueryInterfaceCast<I_Serializable>(value);
  if (!form) ThrowInternalError(kSourceFile, "drel::PutValue", "value without a packet form");
  form->To(packet, true);
}

void GetValueData(I_PacketRcv* packet, I_Value* value) {
  if (!value) ThrowInternalError(kSourceFile, "drel::GetValueData", "no value to read into");
  if (!packet->get_BoolParam()) return;
  ReadData(packet, value);
}

// No type is written, so the reading side must already hold a value of the matching type for
// GetValueData.
void PutValueData(I_PacketSnd* packet, I_Value* value, I_Serializable* form) {
  FixParamCount fix(packet);
  packet->put_BoolParam(value != nullptr);
  if (!value) return;
  bool isNull = value->get_IsNull();
  packet->put_BoolParam(isNull);
  if (isNull) return;
  // The caller's form is used as it stands: a record's values are written without a
  // reference count changing per value.
  if (form) {
    form->To(packet, true);
    return;
  }
  smart_ptr<I_Serializable> own = QueryInterfaceCast<I_Serializable>(value);
  if (own) own->To(packet, true);
}

// ---- sets ----

void GetSet(I_PacketRcv* packet, smart_ptr<Set>& out) {
  if (!packet->get_BoolParam()) return;
  switch (packet->get_ByteParam()) {
    case Set::kArraySet:
      out = new ArraySet;
      break;
    case Set::kBitSet:
      out = new BitSet;
      break;
    default:
      out = nullptr;
      return;
  }
  // The kind byte was consumed by the switch, so From starts just after it.
  out->From(packet, true);
}

void GetBitSet(I_PacketRcv* packet, smart_ptr<BitSet>& out) {
  if (!packet->get_BoolParam()) {
    out = nullptr;
    return;
  }
  packet->get_ByteParam();
  out = new BitSet;
  out->From(packet, true);
}

void PutSet(I_PacketSnd* packet, Set* set) {
  FixParamCount fix(packet);
  packet->put_BoolParam(set != nullptr);
  if (set) set->To(packet, true);
}

// ---- ranges ----

void GetRange(I_PacketRcv* packet, smart_ptr<Range>& out, I_Unknown* context) {
  bool leftIncluded = packet->get_BoolParam();
  // Both ends start as null because GetValue leaves its argument untouched when no value is
  // present; that is how an open end stays null.
  smart_ptr<I_Value> left, right;
  GetValue(packet, left, context);
  GetValue(packet, right, context);
  bool rightIncluded = packet->get_BoolParam();
  out = new Range(leftIncluded, left, right, rightIncluded);
}

void GetArrayOfRanges(I_PacketRcv* packet, smart_ptr<ArrayOfRanges>& out, I_Unknown* context) {
  ReadArray(packet, out, [&] {
    smart_ptr<Range> range;
    GetRange(packet, range, context);
    return range;
  });
}

// ---- sort orders ----

void GetSortOrder(I_PacketRcv* packet, I_ProxyResolver* resolver, smart_ptr<SortOrder>& out) {
  luint32 n = GetCount(packet);
  if (n == 0) return;
  out = new SortOrder;
  for (luint32 i = 0; i < n; ++i) {
    luint32 id = packet->get_ULongParam();
    // Without a resolver every id counts as unknown, so any non-empty order raises.
    smart_ptr<I_Unknown> field = resolver ? resolver->ResolveProxy(id) : nullptr;
    // An id that names no field of the session cannot be sorted on.
    if (!field || !field->QueryInterface(kFieldInterface)) throw xConnectionError(kErrUnknownObject);
    luint32 direction = packet->get_ULongParam();
    // Items go straight into out: if the second of two ids is unknown, out already holds the first
    // when the error is raised.
    out->Append(field, direction);
  }
}

// ---- arrays of values ----

void GetArrayOfValues(I_PacketRcv* packet, smart_ptr<ArrayOfValues>& out, I_Unknown* context,
                      I_ValueArrayMeter* meter) {
  ReadArray(
      packet, out,
      [&] {
        smart_ptr<I_Value> value;
        const luint32 left = meter ? packet->get_BytesLeft() : 0;
        GetValue(packet, value, context);
        // The size is the drop in unread bytes: 100 before and 88 after reports 12. An absent
        // value is reported as well, with the bytes of its presence flag.
        if (meter) meter->ValueRead(value.get(), left - packet->get_BytesLeft());
        return value;
      },
      meter);
}

void GetArrayOfValueArrays(I_PacketRcv* packet, smart_ptr<ArrayOfValueArrays>& out, I_Unknown* context,
                           I_ValueArrayMeter* meter) {
  ReadArray(
      packet, out,
      [&] {
        smart_ptr<ArrayOfValues> row;
        // The meter is passed down for the row's values and used again for the row itself. An
        // empty row comes back null and is still added as an entry.
        GetArrayOfValues(packet, row, context, meter);
        return row;
      },
      meter);
}

}  // namespace drel
