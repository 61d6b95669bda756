/*
 * Looks up an interface in a table that ends with a row without a cast; no match gives null.
 */
#include "LShared/Unknown.h"

namespace drel {

void* InterfaceTableQueryInterface(void* object, const InterfaceEntry* table, luint32 iid) {
  if (!object || !table) return nullptr;
  for (const InterfaceEntry* e = table; e->cast; ++e)
    if (e->iid == iid) return e->cast(object);
  return nullptr;
}

}  // namespace drel
