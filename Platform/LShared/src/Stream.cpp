/*
 * Reference counting for streams: the Release that reaches zero deletes the object.
 */
#include "LShared/Stream.h"

namespace drel {

luint32 Stream_Imp::AddRef() { return ++mRefCount; }

luint32 Stream_Imp::Release() {
  luint32 n = --mRefCount;
  if (n == 0) delete this;
  return n;
}

}  // namespace drel
