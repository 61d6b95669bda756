// drel::StubRegistry: per session, the map from a kernel object (its address) to the proxy
// id of the remote object that serves it.
//
// Counted: the session holds the first reference; the remote objects write their entries
// when they register and unregister, and the stubs and kernel call-backs that meet a kernel
// object read them. It answers no interface id. Not thread safe: used under the kernel lock.
#pragma once
#include <map>

#include "LShared/Unknown.h"

namespace drel {

class StubRegistry : public Unknown_Imp<I_Unknown> {
 public:
  StubRegistry() = default;
  ~StubRegistry() override { mEntries.clear(); }
  void* QueryInterface(luint32) override { return nullptr; }

  // Records (or replaces) the proxy id serving kernelObject.
  void Register(const void* kernelObject, luint32 proxyId) { mEntries[kernelObject] = proxyId; }
  // Forgets kernelObject's entry; nothing when there is none.
  void Unregister(const void* kernelObject) { mEntries.erase(kernelObject); }
  // The proxy id serving kernelObject, or 0 when none does.
  luint32 Find(const void* kernelObject) const {
    auto it = mEntries.find(kernelObject);
    return it == mEntries.end() ? 0 : it->second;
  }
  std::size_t get_Count() const { return mEntries.size(); }

 private:
  std::map<const void*, luint32> mEntries;
};

}  // namespace drel
