/*
 * Keeps the language setting under a mutex and the server's event counters as independent atomics.
 */
#include "LShared/Statistics.h"

#include <unicode/uloc.h>

#include "LShared/Exceptions.h"

namespace drel {

void* GlobalProperties::QueryInterface(luint32 iid) {
  static const InterfaceEntry table[] = {INTERFACE_ITEM(GlobalProperties, I_Unknown, GlobalProperties::kIID),
                                         INTERFACE_END};
  return InterfaceTableQueryInterface(this, table, iid);
}

// Takes the object's own lock.
void GlobalProperties::put_Language(const String& language) {
  std::lock_guard<std::mutex> lock(mMutex);
  mLanguage = language;
}

// Takes the object's own lock.
String GlobalProperties::get_Language() const {
  std::lock_guard<std::mutex> lock(mMutex);
  return mLanguage;
}

luint32 GlobalProperties::get_LanguageID() const {
  // get_Language returns a copy made under the lock, so the ICU call runs without holding it.
  const std::string name = get_Language().ToUTF8();
  // An empty language gives 0; en_US gives 0x409.
  return name.empty() ? 0 : luint32(uloc_getLCID(name.c_str()));
}

Statistics gServerStatistics;

void Statistics::Increment(luint32 counter) {
  if (counter >= kCounterCount) ThrowInternalError(__FILE__, __func__, "counter out of range");
  // Relaxed order is enough for a plain count: no increment is lost, but a counter says nothing
  // about the order of other memory writes.
  mCounters[counter].fetch_add(1, std::memory_order_relaxed);
}

luint64 Statistics::get_Value(luint32 counter) const {
  if (counter >= kCounterCount) ThrowInternalError(__FILE__, __func__, "counter out of range");
  return mCounters[counter].load(std::memory_order_relaxed);
}

}  // namespace drel
