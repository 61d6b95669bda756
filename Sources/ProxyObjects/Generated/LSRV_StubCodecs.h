// The codecs of record sets and sort orders that the generated stubs read and write.
//
// They belong with the other compound codecs of LNetwork (LNETW_Codecs.h) and stay here,
// under their own namespace, only until LNetwork has them; the generator names them in one
// place (stubgen.py, WIRE_READ / WIRE_WRITE), so moving them is a change of that table.
// Layouts: a set is a bool present flag, then the set's own packet form, which begins with
// its kind byte (1 drel::ArraySet, 2 drel::BitSet); a sort order is a u32 count, then per
// item a field proxy id (u32) and a direction (u32). Counts beyond the packet raise
// xConnectionError 0x82515 before anything is allocated.
#pragma once
#include "LShared/Packet.h"
#include "LShared/Set.h"

namespace drel {
class I_ProxyResolver;

namespace stubcodec {

// Absent: out is left as it was. Kind 1 or 2: a new set of that kind reads its own form.
// Any other kind: out becomes null and nothing more is read.
void GetSet(I_PacketRcv* packet, smart_ptr<Set>& out);
// Absent: out is left as it was. Present: the kind byte is read and not looked at, and a
// new drel::BitSet reads its own form.
void GetBitSet(I_PacketRcv* packet, smart_ptr<BitSet>& out);
// No set: bool false. A set: bool true and its own form (kind byte first); one parameter.
void PutSet(I_PacketSnd* packet, const Set* set);
// Count 0: out is left as it was. Otherwise a new sort order. A field id of 0 raises
// xConnectionError 0x8250D; an id the resolver does not know raises 0x82513 with the id
// in hex; the kernel object found is asked for drel::I_Field (601), null when it is none.
void GetSortOrder(I_PacketRcv* packet, I_ProxyResolver* resolver, smart_ptr<SortOrder>& out);

}  // namespace stubcodec
}  // namespace drel
