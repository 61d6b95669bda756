/*
 * Carries named, typed properties to and from packets and finds them in a container. The scalar
 * properties share one template that moves a single packet parameter, while a value property
 * passes the work on to the value it holds. CreateProperty turns a type code into an empty
 * property through a table of makers, and the result can then be filled by From.
 */
#include "LShared/Property.h"

#include "LShared/Exceptions.h"

namespace drel {

namespace {

// The one parameter of each scalar type.
void PutParam(I_PacketSnd* p, bool v) { p->put_BoolParam(v); }
void PutParam(I_PacketSnd* p, lint32 v) { p->put_LongParam(v); }
void PutParam(I_PacketSnd* p, luint32 v) { p->put_ULongParam(v); }
void PutParam(I_PacketSnd* p, double v) { p->put_DoubleParam(v); }
void PutParam(I_PacketSnd* p, const String& v) { p->put_StringParam(v); }

void GetParam(I_PacketRcv* p, bool& v) { v = p->get_BoolParam(); }
void GetParam(I_PacketRcv* p, lint32& v) { v = p->get_LongParam(); }
void GetParam(I_PacketRcv* p, luint32& v) { v = p->get_ULongParam(); }
void GetParam(I_PacketRcv* p, double& v) { v = p->get_DoubleParam(); }
void GetParam(I_PacketRcv* p, String& v) { p->get_StringParam(v); }

[[noreturn]] void NotAnObjectProperty() {
  ThrowInternalError(__FILE__, "put_I_Unknown", "not an object property");
}

// Only the held value knows its packet form, so a value property without one can be neither
// written nor read and throws here with its name.
[[noreturn]] void UnknownValueKind(const String& name) {
  throw xFeatureError(kErrFeature, String("value property '") + name + String("' without a value"));
}

}  // namespace

template <class T, PROPERTY_TYPE Type>
void ScalarProperty<T, Type>::put_I_Unknown(I_Unknown*) {
  NotAnObjectProperty();
}

template <class T, PROPERTY_TYPE Type>
void ScalarProperty<T, Type>::To(I_PacketSnd* packet, bool) const {
  // The type of mValue selects the PutParam overload. From must select the matching GetParam, or
  // the reader loses its place in the packet.
  PutParam(packet, mValue);
}

template <class T, PROPERTY_TYPE Type>
void ScalarProperty<T, Type>::From(I_PacketRcv* packet, bool) {
  GetParam(packet, mValue);
}

// The member bodies stand in this source file, so each scalar type is instantiated here for other
// source files to link against. A further type needs its own line and its own PutParam and
// GetParam pair.
template class ScalarProperty<bool, kPropBool>;
template class ScalarProperty<lint32, kPropLong>;
template class ScalarProperty<luint32, kPropULong>;
template class ScalarProperty<String, kPropString>;
template class ScalarProperty<double, kPropDouble>;

const char* const Prop_MaxLen::kName = "MaxLen";

void* ObjectProperty::QueryInterface(luint32 iid) {
  return iid == I_Property::kIID ? static_cast<I_Property*>(this) : nullptr;
}

void* ValueProperty::QueryInterface(luint32 iid) {
  if (iid == I_Property::kIID) return static_cast<I_Property*>(this);
  // Each base has its own address inside the object, so the void pointer must be made from exactly
  // the interface that was asked for.
  if (iid == I_Serializable::kIID) return static_cast<I_Serializable*>(this);
  return nullptr;
}

void ValueProperty::put_I_Unknown(I_Unknown*) { NotAnObjectProperty(); }

void ValueProperty::To(I_PacketSnd* packet, bool withData) const {
  if (!mValue) UnknownValueKind(mName);
  mValue->To(packet, withData);
}

void ValueProperty::From(I_PacketRcv* packet, bool withData) {
  if (!mValue) UnknownValueKind(mName);
  mValue->From(packet, withData);
}

namespace {

// One row per property type: how to make an empty one.
struct PropertyMaker {
  luint32 type;
  I_Property* (*make)(const String& name);
};

const PropertyMaker kPropertyMakers[] = {
    {kPropBool, [](const String& n) -> I_Property* { return new BoolProperty(n); }},
    {kPropLong, [](const String& n) -> I_Property* { return new LongProperty(n); }},
    {kPropULong, [](const String& n) -> I_Property* { return new ULongProperty(n); }},
    {kPropString, [](const String& n) -> I_Property* { return new StringProperty(n); }},
    {kPropObject, [](const String& n) -> I_Property* { return new ObjectProperty(n); }},
    {kPropDouble, [](const String& n) -> I_Property* { return new DoubleProperty(n); }},
    {kPropValue, [](const String& n) -> I_Property* { return new ValueProperty(n); }},
};

}  // namespace

// A type code without a row gives a null pointer rather than an exception, so the caller has to
// test the result.
smart_ptr<I_Property> CreateProperty(luint32 type, const String& name) {
  for (const PropertyMaker& m : kPropertyMakers)
    if (m.type == type) return m.make(name);
  return nullptr;
}

void* PropertyContainer::QueryInterface(luint32 iid) {
  return iid == I_PropertyContainer::kIID ? static_cast<I_PropertyContainer*>(this) : nullptr;
}

// The index counts from 1: with three properties, 3 reads slot 2, while 0 and 4 give null.
I_Property* PropertyContainer::get_Property(luint32 index) const {
  return index >= 1 && index <= mProperties.size() ? mProperties[index - 1].get() : nullptr;
}

// Names match without regard to case and the first match wins. Add does not look for duplicates,
// so a later property of the same name is hidden from this lookup.
I_Property* PropertyContainer::get_Property(const String& name) const {
  for (const smart_ptr<I_Property>& p : mProperties)
    if (p->get_Name().EqualsNoCase(name)) return p.get();
  return nullptr;
}

void PropertyContainer::Add(I_Property* property) {
  // Dropping null here lets the lookup by name dereference the entries added this way without a
  // test.
  if (property) mProperties.emplace_back(property);
}

}  // namespace drel
