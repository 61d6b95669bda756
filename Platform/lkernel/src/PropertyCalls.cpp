/*
 * Unpacks a property container into the plain arguments that the table and database calls take.
 * Creating a field passes on a maximum length and a method text, converting one only the length; a
 * link gets the container whole.
 */
#include "lkernel/PropertyCalls.h"

namespace drel {

namespace {

// Gives 0 when the container or the property is missing or the type is another one; the type is
// tested before the cast, whose null also gives 0.
luint32 MaxLength(const smart_ptr<PropertyContainer>& properties) {
  if (!properties) return 0;
  I_Property* p = properties->get_Property(String(Prop_MaxLen::kName));
  if (!p || p->get_Type() != kPropULong) return 0;
  const ULongProperty* value = dynamic_cast<const ULongProperty*>(p);
  return value ? value->get_Value() : 0;
}

// Falls back to an empty string where MaxLength would fall back to 0.
String MethodText(const smart_ptr<PropertyContainer>& properties) {
  I_Property* p = properties ? properties->get_Property(String("Method")) : nullptr;
  const StringProperty* text = p && p->get_Type() == kPropString ? dynamic_cast<const StringProperty*>(p) : nullptr;
  return text ? text->get_Value() : String();
}

}  // namespace

smart_ptr<I_Field> CreateField(I_Table& table, const String& name, luint32 type, luint16 flags,
                               const smart_ptr<PropertyContainer>& properties) {
  return table.CreateField(name, type, flags, MaxLength(properties), MethodText(properties));
}

smart_ptr<I_Field> ConvertField(I_Table& table, smart_ptr<I_Field> field, luint32 type, luint16 flags,
                                const smart_ptr<PropertyContainer>& properties) {
  return table.ConvertField(std::move(field), type, flags, MaxLength(properties));
}

smart_ptr<I_Link> CreateLink(I_Database& database, const String& name, lint16 kind,
                             const smart_ptr<PropertyContainer>& properties, bool a, bool b) {
  return database.CreateLink(name, kind, smart_ptr<I_PropertyContainer>(properties.get()), a, b);
}

}  // namespace drel
