// The error code of what an action raises.
#pragma once
#include "LShared/Exceptions.h"

// The code of the drel::xException that action raises, 0 when it raises none.
template <class F>
drel::luint32 ErrorOf(F action) {
  try {
    action();
  } catch (const drel::xException& e) {
    return e.get_ErrorCode();
  }
  return 0;
}
