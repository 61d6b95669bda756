#include "DocumentLock.h"

#include <map>

namespace lreport {

namespace {

// Live locks per key; guarded by the kernel lock, as every call of the library is.
std::map<std::u16string, drel::luint32>& Locks() {
  static std::map<std::u16string, drel::luint32> locks;
  return locks;
}

std::u16string KeyOf(const drel::String& path, const drel::String& document) {
  return path.ToUTF16() + u'\n' + document.toLower().ToUTF16();
}

}  // namespace

DocumentLock::DocumentLock(const drel::String& path, const drel::String& document) : mKey(KeyOf(path, document)) {
  ++Locks()[mKey];
}

DocumentLock::~DocumentLock() {
  auto it = Locks().find(mKey);
  if (it != Locks().end() && --it->second == 0) Locks().erase(it);
}

bool DocumentLock::IsLocked(const drel::String& path, const drel::String& document) {
  return Locks().count(KeyOf(path, document)) != 0;
}

}  // namespace lreport
