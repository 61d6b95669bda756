/*
 * Translates compound values to and from runs of packet parameters, each reader taking the pieces
 * in the order its writer put them. Property values mostly use the property's own packet form;
 * object properties travel as numbers, which the resolver turns into objects on receipt and
 * supplies on sending. Bad input from the peer ends in a connection error, while a property that
 * cannot be written is an internal error.
 */
#include "LNETW_Codecs.h"

#include <vector>

#include "LShared/Exceptions.h"

namespace drel {

namespace {

const char kSourceFile[] = "LNetwork/LNETW_Codecs";

[[noreturn]] void ThrowMalformed() { throw xConnectionError(kErrMalformed); }
[[noreturn]] void ThrowUnknownObject() { throw xConnectionError(kErrUnknownObject); }

}  // namespace

// For lists whose elements take at least one byte each, a count above the bytes left cannot be
// true. Refusing it here keeps a forged count from driving a long loop.
luint32 GetCount(I_PacketRcv* packet) {
  luint32 n = packet->get_ULongParam();
  if (n > packet->get_BytesLeft()) ThrowMalformed();
  return n;
}

// ---- DTFormat ----

void GetDTFormat(I_PacketRcv* packet, DTFormat& format) {
  format.mDateSep = packet->get_UCharParam();
  format.mTimeSep = packet->get_UCharParam();
  format.mDateFormat = packet->get_ShortParam();
  format.mField4 = packet->get_UShortParam();
  format.mCenturyBound = packet->get_UShortParam();
  format.mField8 = packet->get_LongParam();
  format.mCentury1 = packet->get_ULongParam();
  format.mCentury2 = packet->get_ULongParam();
}

void PutDTFormat(I_PacketSnd* packet, const DTFormat& format) {
  FixParamCount fix(packet);
  packet->put_UCharParam(format.mDateSep);
  packet->put_UCharParam(format.mTimeSep);
  packet->put_ShortParam(lint16(format.mDateFormat));
  packet->put_UShortParam(luint16(format.mField4));
  packet->put_UShortParam(format.mCenturyBound);
  packet->put_LongParam(format.mField8);
  packet->put_ULongParam(format.mCentury1);
  packet->put_ULongParam(format.mCentury2);
}

// ---- arrays of strings ----

void PutArrayOfStrings(I_PacketSnd* packet, const ArrayOfClasses<String>* strings) {
  FixParamCount fix(packet);
  luint32 n = strings ? strings->get_Count() : 0;
  packet->put_ULongParam(n);
  for (luint32 i = 0; i < n; ++i) packet->put_StringParam(strings->get_ItemAt(i));
}

// ---- property containers ----

void GetPropertyContainer(I_PacketRcv* packet, I_ProxyResolver* resolver, smart_ptr<PropertyContainer>& out) {
  // The caller's pointer is replaced first, so after a throw further down it holds the properties
  // read up to that point.
  out = new PropertyContainer;
  luint32 n = GetCount(packet);
  for (luint32 i = 0; i < n; ++i) {
    String name;
    packet->get_StringParamA(name);
    luint32 type = packet->get_ULongParam();
    smart_ptr<I_Property> property = CreateProperty(type, name);
    if (!property) ThrowMalformed();
    if (type == kPropObject) {
      luint32 id = packet->get_ULongParam();
      // Id 0 leaves the property as CreateProperty made it. For another id, a missing resolver
      // counts the same as an unknown id.
      if (id != 0) {
        smart_ptr<I_Unknown> object = resolver ? resolver->ResolveProxy(id) : nullptr;
        if (!object) ThrowUnknownObject();
        property->put_I_Unknown(object.get());
      }
    } else {
      smart_ptr<I_Serializable> form = QueryInterfaceCast<I_Serializable>(property);
      if (!form) ThrowMalformed();
      form->From(packet, true);
    }
    out->Add(property.get());
  }
}

void PutPropertyContainer(I_PacketSnd* packet, I_PropertyContainer* container, I_ProxyResolver* resolver) {
  FixParamCount fix(packet);
  luint32 n = container ? container->get_Count() : 0;
  packet->put_ULongParam(n);
  // Properties are numbered from 1 here, unlike the string array above, which starts at 0.
  for (luint32 i = 1; i <= n; ++i) {
    I_Property* property = container->get_Property(i);
    if (!property) ThrowInternalError(kSourceFile, "drel::PutPropertyContainer", "missing property");
    FixParamCount one(packet);
    std::string name = property->get_Name().ToUTF8();
    // The length passed is that of the UTF-8 bytes, not of the characters, so a name with accents
    // is not cut.
    packet->put_CharStrParam(name.c_str(), lint32(name.size()));
    luint32 type = property->get_Type();
    packet->put_ULongParam(type);
    if (type == kPropObject) {
      I_Unknown* object = property->get_I_Unknown();
      packet->put_ULongParam(object && resolver ? resolver->get_ObjectNumber(object) : 0);
      continue;
    }
    smart_ptr<I_Serializable> form = QueryInterfaceCast<I_Serializable>(property);
    if (!form) ThrowInternalError(kSourceFile, "drel::PutPropertyContainer", "property without a packet form");
    form->To(packet, true);
  }
}

// ---- encryption keys ----

void GetEncryptionKey(I_PacketRcv* packet, smart_ptr<EncryptionKey>& out) {
  luint32 n = packet->get_ULongParam();
  if (n == 0) {
    out = nullptr;
    return;
  }
  // Checked before the vector is made, so a false length cannot cause an allocation of up to 4
  // GiB.
  if (n > packet->get_BytesLeft()) ThrowMalformed();
  std::vector<luint8> bytes(n);
  packet->get_Data(bytes.data(), n);
  out = new EncryptionKey(bytes.data(), n);
  // The copy of a secret does not outlive its use.
  volatile luint8* p = bytes.data();
  // The writes go through a volatile pointer because plain ones to memory about to be freed could
  // be dropped by the optimiser.
  for (luint32 i = 0; i < n; ++i) p[i] = 0;
}

}  // namespace drel
