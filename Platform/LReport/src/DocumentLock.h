// The locks that live reports hold on the documents they were made from. They are
// process-wide, keyed by the project's file and the document's name (letter case ignored),
// so that every project object over one file sees the same locks. Requires the kernel lock.
#pragma once
#include <string>

#include "LShared/String.h"

namespace lreport {

class DocumentLock {
 public:
  // Locks document of the project at path until this lock ends.
  DocumentLock(const drel::String& path, const drel::String& document);
  ~DocumentLock();
  DocumentLock(const DocumentLock&) = delete;
  DocumentLock& operator=(const DocumentLock&) = delete;

  // Whether a live lock holds document of the project at path.
  static bool IsLocked(const drel::String& path, const drel::String& document);

 private:
  std::u16string mKey;
};

}  // namespace lreport
