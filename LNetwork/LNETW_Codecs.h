// Codecs of compound parameters: free functions that write a compound to a send packet or
// read it from a received one with the typed writers and readers.
//
// Every writer holds a drel::FixParamCount while it writes, so a compound counts as one
// parameter (nested compounds one per level); readers read the same pieces in order.
// Counts are u32 and bounded by the bytes left in the parameter area: a larger count, a
// length that does not fit, or a compound cut short raises xConnectionError 0x82515 before
// anything is allocated for it. A proxy id inside a compound that names no live remote
// object of the session (0 where an object is required) raises xConnectionError 0x82513.
// Errors of the foundation's and kernel's own packet forms pass through unchanged.
//
// Threads: run on the thread handling the request, on the packet and on new objects; the
// resolver is read under the session's request processing.
#pragma once
#include "LShared/Arrays.h"
#include "LShared/DTFormat.h"
#include "LShared/EncryptionKey.h"
#include "LShared/Packet.h"
#include "LShared/Property.h"

namespace drel {

// What the codecs need of the session: its live-proxy set and the kernel's object numbers.
// The session implements it; the codecs never see remote objects.
class I_ProxyResolver {
 public:
  virtual ~I_ProxyResolver() = default;
  // The kernel object served by the remote object with this proxy id in the session's
  // live-proxy set (its get_KernelObject), with a reference; null when the id names none.
  virtual smart_ptr<I_Unknown> ResolveProxy(luint32 proxyId) = 0;
  // The 32-bit number an object property's object travels as (the operation of the kernel's
  // interface 301 that yields it); 0 when the object does not offer that interface.
  virtual luint32 get_ObjectNumber(I_Unknown* object) = 0;
};

// drel::DTFormat: 22 bytes, in this order: field 1 and field 2 (u16 each), field 3 (the low
// 16 bits as i16, sign-extended on receipt), field 4 (the low 16 bits as u16, zero-extended
// on receipt), field 5 (u16), field 8 (i32), field 6 (u32), field 7 (u32).
void GetDTFormat(I_PacketRcv* packet, DTFormat& format);
void PutDTFormat(I_PacketSnd* packet, const DTFormat& format);

// u32 n, then n string parameters in order. A null array goes as n = 0.
void PutArrayOfStrings(I_PacketSnd* packet, const ArrayOfClasses<String>* strings);

// u32 n, then n properties: the name as a single-byte string, the type (u32), the value
// (type 5: a u32 object number when sent, a proxy id when received, 0 for no object; other
// types: the property's own packet form). Each property is written under its own
// FixParamCount.
//
// GetPropertyContainer always gives the caller a new container (empty for n = 0) before it
// reads the properties into it. Raises 0x82515 for a type the foundation makes no property
// of (its value cannot be read), 0x82513 for an object id the resolver does not know.
void GetPropertyContainer(I_PacketRcv* packet, I_ProxyResolver* resolver, smart_ptr<PropertyContainer>& out);
// An absent container goes as n = 0. The resolver gives the numbers of object properties;
// raises xInternalError 0x99000 for a property with no packet form.
void PutPropertyContainer(I_PacketSnd* packet, I_PropertyContainer* container, I_ProxyResolver* resolver);

// u32 n, then n raw bytes of the key. n = 0 gives no key (out is set to null). The key's
// bytes are never traced or kept outside the key.
void GetEncryptionKey(I_PacketRcv* packet, smart_ptr<EncryptionKey>& out);

// A received u32 count, checked against the bytes left (each element takes at least one).
luint32 GetCount(I_PacketRcv* packet);

}  // namespace drel
