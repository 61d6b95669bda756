// Properties: named, typed settings handed to the kernel in containers (the
// maximum length of a string field, the options of an export, and so on).
//
// A property has a name, a type (PROPERTY_TYPE) and a value. Every type but
// the object type writes and reads its value itself through I_Serializable
// (interface 1901); an object property holds a counted kernel object instead,
// which the codecs turn into a proxy id and back. Properties and containers
// are used by one thread at a time (the request's, under the kernel lock) and
// take no lock of their own.
#pragma once
#include <vector>

#include "LShared/Packet.h"
#include "LShared/String.h"
#include "LShared/Unknown.h"

namespace drel {

// The type codes of properties, as they travel.
enum PROPERTY_TYPE : luint32 {
  kPropBool = 1,    // bool parameter
  kPropLong = 2,    // i32 parameter
  kPropULong = 3,   // u32 parameter
  kPropString = 4,  // string parameter
  kPropObject = 5,  // a counted object; travels as a proxy id (the codecs' business)
  kPropDouble = 6,  // double parameter
  kPropValue = 7,   // a value object's own packet form
};

class I_Property : public I_Unknown {
 public:
  static const luint32 kIID = 1301;
  virtual String get_Name() const = 0;
  // A PROPERTY_TYPE code.
  virtual luint32 get_Type() const = 0;
  // The object of an object property (no reference added; null when it holds none, and
  // always null for the other types).
  virtual I_Unknown* get_I_Unknown() const = 0;
  // Makes an object property hold object (one reference, the previous one released; null
  // allowed). Raises xInternalError 0x99000 on a property of another type.
  virtual void put_I_Unknown(I_Unknown* object) = 0;
};

// A property that carries one scalar parameter: bool, i32, u32, double or String.
// Its packet form is that one parameter (withData is not looked at).
template <class T, PROPERTY_TYPE Type>
class ScalarProperty : public Unknown_Imp<I_Property, I_Serializable> {
 public:
  explicit ScalarProperty(const String& name, const T& value = T()) : mName(name), mValue(value) {}

  void* QueryInterface(luint32 iid) override {
    if (iid == I_Property::kIID) return static_cast<I_Property*>(this);
    if (iid == I_Serializable::kIID) return static_cast<I_Serializable*>(this);
    return nullptr;
  }

  String get_Name() const override { return mName; }
  luint32 get_Type() const override { return Type; }
  I_Unknown* get_I_Unknown() const override { return nullptr; }
  void put_I_Unknown(I_Unknown*) override;

  const T& get_Value() const { return mValue; }
  void put_Value(const T& value) { mValue = value; }

  void To(I_PacketSnd* packet, bool withData) const override;
  void From(I_PacketRcv* packet, bool withData) override;

 private:
  String mName;
  T mValue;
};

typedef ScalarProperty<bool, kPropBool> BoolProperty;
typedef ScalarProperty<lint32, kPropLong> LongProperty;
typedef ScalarProperty<luint32, kPropULong> ULongProperty;
typedef ScalarProperty<String, kPropString> StringProperty;
typedef ScalarProperty<double, kPropDouble> DoubleProperty;

// The maximum length of a string field, in characters: a u32 property named "MaxLen".
class Prop_MaxLen : public ULongProperty {
 public:
  static const char* const kName;  // "MaxLen"
  explicit Prop_MaxLen(luint32 maxLength = 0) : ULongProperty(String(kName), maxLength) {}
};

// A property holding a counted object (type 5). It has no packet form of its own.
class ObjectProperty : public Unknown_Imp<I_Property> {
 public:
  explicit ObjectProperty(const String& name, I_Unknown* object = nullptr) : mName(name), mObject(object) {}
  void* QueryInterface(luint32 iid) override;
  String get_Name() const override { return mName; }
  luint32 get_Type() const override { return kPropObject; }
  I_Unknown* get_I_Unknown() const override { return mObject.get(); }
  void put_I_Unknown(I_Unknown* object) override { mObject = object; }

 private:
  String mName;
  smart_ptr<I_Unknown> mObject;
};

// A property whose value is a value object (type 7), known only through its packet form.
// To and From hand the packet to the value's own I_Serializable. To without a value and From
// without a value to read into raise xFeatureError 0xA000 (the kind of value that would
// follow is unknown, so its bytes cannot be read); give the property its value (put_Value)
// before reading.
class ValueProperty : public Unknown_Imp<I_Property, I_Serializable> {
 public:
  explicit ValueProperty(const String& name, I_Serializable* value = nullptr) : mName(name), mValue(value) {}
  void* QueryInterface(luint32 iid) override;
  String get_Name() const override { return mName; }
  luint32 get_Type() const override { return kPropValue; }
  I_Unknown* get_I_Unknown() const override { return nullptr; }
  void put_I_Unknown(I_Unknown*) override;

  // The value (no reference added), or null.
  I_Serializable* get_Value() const { return mValue.get(); }
  // Holds value (one reference; the previous one released).
  void put_Value(I_Serializable* value) { mValue = value; }

  void To(I_PacketSnd* packet, bool withData) const override;
  void From(I_PacketRcv* packet, bool withData) override;

 private:
  String mName;
  smart_ptr<I_Serializable> mValue;
};

// A new property of type with name and an empty value (false, 0, "", no object, no value);
// the caller holds the only reference. Null for a type that is not a PROPERTY_TYPE code.
smart_ptr<I_Property> CreateProperty(luint32 type, const String& name);

class I_PropertyContainer : public I_Unknown {
 public:
  static const luint32 kIID = 1302;
  virtual luint32 get_Count() const = 0;
  // Property index, 1-based (1 to get_Count); no reference added. Null for an index out of
  // range.
  virtual I_Property* get_Property(luint32 index) const = 0;
  // The first property called name, compared without regard to case; null when none is.
  virtual I_Property* get_Property(const String& name) const = 0;
  // Appends property (one reference held by the container; null is ignored). A second
  // property of the same name is kept as well; lookup by name finds the first.
  virtual void Add(I_Property* property) = 0;
};

// The container of this system: properties in the order they were added.
class PropertyContainer : public Unknown_Imp<I_PropertyContainer> {
 public:
  PropertyContainer() = default;
  void* QueryInterface(luint32 iid) override;
  luint32 get_Count() const override { return luint32(mProperties.size()); }
  I_Property* get_Property(luint32 index) const override;
  I_Property* get_Property(const String& name) const override;
  void Add(I_Property* property) override;

 private:
  std::vector<smart_ptr<I_Property>> mProperties;
};

}  // namespace drel
