// The kernel calls that take their settings as a property container, over the kernel's
// own interfaces (which take the settings as arguments). The command stubs call these.
//
// Properties read: "MaxLen" (u32, drel::Prop_MaxLen), the maximum length of a string
// field, and, by CreateField only, "Method" (a string), the method text that makes a
// method field; a property that is absent or of another type leaves the kernel's default
// (0, no method). Other properties are accepted and not used. A null container is an
// empty one.
// Every call requires the kernel lock; kernel errors pass through.
#pragma once
#include "LShared/Property.h"
#include "lkernel/Database.h"
#include "lkernel/Table.h"

namespace drel {

// table.CreateField(name, type, flags, MaxLen, Method).
smart_ptr<I_Field> CreateField(I_Table& table, const String& name, luint32 type, luint16 flags,
                               const smart_ptr<PropertyContainer>& properties);
// table.ConvertField(field, type, flags, MaxLen).
smart_ptr<I_Field> ConvertField(I_Table& table, smart_ptr<I_Field> field, luint32 type, luint16 flags,
                                const smart_ptr<PropertyContainer>& properties);
// database.CreateLink(name, kind, properties, a, b).
smart_ptr<I_Link> CreateLink(I_Database& database, const String& name, lint16 kind,
                             const smart_ptr<PropertyContainer>& properties, bool a, bool b);

}  // namespace drel
