/*
 * Translates record sets and sort orders between packets and kernel objects, and turns the proxy
 * ids in a sort order into fields through the session's resolver. Absent input leaves the caller's
 * value alone, so callers set their default first.
 */
#include "ProxyObjects/Generated/LSRV_StubCodecs.h"

#include <cstdio>

#include "LNETW_Codecs.h"
#include "LShared/Exceptions.h"
#include "lkernel/Field.h"

namespace drel {
namespace stubcodec {

namespace {

String Hex(luint32 id) {
  char text[16];
  std::snprintf(text, sizeof text, "%X", id);
  return String(text);
}

}  // namespace

void GetSet(I_PacketRcv* packet, smart_ptr<Set>& out) {
  if (!packet->get_BoolParam()) return;
  switch (packet->get_ByteParam()) {
    case Set::kArraySet: out = new ArraySet(); break;
    case Set::kBitSet: out = new BitSet(); break;
    // Returns before From, since the layout behind an unknown kind cannot be read.
    default: out = nullptr; return;
  }
  out->From(packet, true);
}

void GetBitSet(I_PacketRcv* packet, smart_ptr<BitSet>& out) {
  if (!packet->get_BoolParam()) return;
  // Has to be consumed, or From would start one byte early.
  packet->get_ByteParam();
  out = new BitSet();
  out->From(packet, true);
}

void PutSet(I_PacketSnd* packet, const Set* set) {
  FixParamCount once(packet);
  packet->put_BoolParam(set != nullptr);
  if (set) set->To(packet, true);
}

void GetSortOrder(I_PacketRcv* packet, I_ProxyResolver* resolver, smart_ptr<SortOrder>& out) {
  luint32 n = GetCount(packet);
  if (n == 0) return;
  // Built aside and assigned at the end, so an id that raises halfway leaves out unchanged.
  smart_ptr<SortOrder> order(new SortOrder());
  for (luint32 i = 0; i < n; ++i) {
    luint32 id = packet->get_ProxyPtrParam();
    // Tested ahead of the resolver so that 0 gets its own error instead of the one for unknown
    // ids.
    if (id == 0) throw xConnectionError(0x8250D);
    smart_ptr<I_Unknown> object = resolver ? resolver->ResolveProxy(id) : nullptr;
    if (!object) throw xConnectionError(0x82513, Hex(id));
    smart_ptr<I_Field> field = QueryInterfaceCast<I_Field>(object);
    luint32 direction = packet->get_ULongParam();
    order->Append(smart_ptr<I_Unknown>(field.get()), direction);
  }
  out = order;
}

}  // namespace stubcodec
}  // namespace drel
