// Codecs of values, sets, ranges and sort orders (the compound rules of LNETW_Codecs.h hold).
//
// Value, full form: bool present (false: no value, nothing more), u32 type, u32 type
// parameter, bool creation flag, bool NULL (true: nothing more), then the value's own
// packet form (its drel::I_Serializable). Data form: bool present, bool NULL, the data.
// Set: bool present, then the set's own form, which begins with its kind byte (1 ArraySet,
// 2 BitSet). Range: bool, full value, full value, bool. Sort order: u32 n, then n times a
// field's proxy id (u32) and a direction (u32). Arrays: u32 n, then n elements.
//
// The context is the caller's foundation object handed unchanged to value creation
// (drel::internal::CreateValue), which raises xFeatureError 0xA000 for a type code that is
// no value type.
#pragma once
#include "LNETW_Codecs.h"
#include "LShared/Set.h"
#include "LShared/Value.h"

namespace drel {

// Not present: value is left as it was. Present: when value is null a new one is made of the
// type, parameter and flag read; a value the caller holds keeps its type and gets only the
// NULL state and data.
void GetValue(I_PacketRcv* packet, smart_ptr<I_Value>& value, I_Unknown* context);
// A null value goes as not present.
void PutValue(I_PacketSnd* packet, I_Value* value);
// Sets the NULL state and data of the value the caller holds; not present changes nothing.
// Raises xInternalError 0x99000 when value is null.
void GetValueData(I_PacketRcv* packet, I_Value* value);
// The data of value, through form when given (no reference is taken on it: the caller
// holds the value), else the value's own; a value that offers neither writes nothing after
// its NULL flag. A null value goes as not present.
void PutValueData(I_PacketSnd* packet, I_Value* value, I_Serializable* form);

// A new ArraySet or BitSet; out is left as it was when not present, and set to null for an
// unknown kind (the bytes after the kind byte are then the next parameter's).
void GetSet(I_PacketRcv* packet, smart_ptr<Set>& out);
// A new BitSet, or null when not present; the kind byte is read and not examined.
void GetBitSet(I_PacketRcv* packet, smart_ptr<BitSet>& out);
// A null set goes as not present.
void PutSet(I_PacketSnd* packet, Set* set);

// Always a new range (an end not present is open: null).
void GetRange(I_PacketRcv* packet, smart_ptr<Range>& out, I_Unknown* context);
// A new array, or null for n = 0.
void GetArrayOfRanges(I_PacketRcv* packet, smart_ptr<ArrayOfRanges>& out, I_Unknown* context);

// n = 0 leaves out as it was; otherwise a new sort order whose items hold the kernel objects
// the resolver gives (each answers the field interface 601) and the directions as received.
// Raises xConnectionError 0x82513 for an id the resolver does not know or whose object is
// not a field.
void GetSortOrder(I_PacketRcv* packet, I_ProxyResolver* resolver, smart_ptr<SortOrder>& out);

// What the array readers below make, told as they make it, to a caller that bounds the memory
// of what it decodes. What a call raises ends the read and passes through; out then holds
// what was read so far, for the caller to drop.
class I_ValueArrayMeter {
 public:
  virtual ~I_ValueArrayMeter() = default;
  // A value (null: not present) has been read from packetBytes bytes of the packet.
  virtual void ValueRead(const I_Value* value, luint32 packetBytes) = 0;
  // An element (a value or a row, read already) is about to be added to array (the array's
  // identity while it is read), which holds count elements; count 0: it has just been made.
  virtual void ElementAdding(const void* array, luint32 count) = 0;
};

// A new array (a value not present is a null entry), or null for n = 0. meter, when given,
// is told of each value and element.
void GetArrayOfValues(I_PacketRcv* packet, smart_ptr<ArrayOfValues>& out, I_Unknown* context,
                      I_ValueArrayMeter* meter = nullptr);
// A new array of rows, each read as GetArrayOfValues reads it; null for n = 0.
void GetArrayOfValueArrays(I_PacketRcv* packet, smart_ptr<ArrayOfValueArrays>& out, I_Unknown* context,
                           I_ValueArrayMeter* meter = nullptr);

}  // namespace drel
