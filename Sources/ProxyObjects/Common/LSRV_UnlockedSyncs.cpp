#include "ProxyObjects/Common/LSRV_UnlockedSyncs.h"

#include <functional>

#include "ProxyObjects/Common/LSRV_ObjectSession.h"
#include "ProxyObjects/Generated/LSRV_StubCodeLists.h"
#include "lkernel/Kernel.h"

namespace {
thread_local LSRV_UnlockedSyncs* tInnermost = nullptr;
}  // namespace

// The kernel's sync runner: without the locks inside a scope of this thread, else at once.
void RunKernelSync(const std::function<void()>& sync) {
  if (tInnermost)
    tInnermost->mSession->RunWithoutGlobalLocks(sync);
  else
    sync();
}

LSRV_UnlockedSyncs::LSRV_UnlockedSyncs(LSRV_ObjectSession* session) : mSession(session), mOuter(tInnermost) {
  static const bool installed = (drel::SetSyncRunner(&RunKernelSync), true);
  (void)installed;
  tInnermost = this;
}

LSRV_UnlockedSyncs::~LSRV_UnlockedSyncs() { tInnermost = mOuter; }

LSRV_RowUnlockedSyncs::LSRV_RowUnlockedSyncs(LSRV_ObjectSession* session, drel::luint32 code) {
  if (drel::IsStubCode_unlocks(code)) mScope.emplace(session);
}
