/*
 * Sends a kernel sync through the innermost scope living on the calling thread, the scopes forming
 * a stack linked by mOuter.
 */
#include "ServerObjects/LSRV_KernelSyncs.h"

#include <utility>

#include "lkernel/Kernel.h"

namespace {
thread_local LSRV_KernelSyncsWithoutLocks* tInnermost = nullptr;
}  // namespace

void LSRV_KernelSyncsWithoutLocks::Run(const std::function<void()>& sync) {
  if (tInnermost)
    tInnermost->mWithoutLocks(sync);
  else
    sync();
}

LSRV_KernelSyncsWithoutLocks::LSRV_KernelSyncsWithoutLocks(LSRV_WithoutLocks withoutLocks)
    : mWithoutLocks(std::move(withoutLocks)), mOuter(tInnermost) {
  // The static initialiser installs the runner once per process, however many threads make scopes.
  static const bool installed = (drel::SetSyncRunner(&LSRV_KernelSyncsWithoutLocks::Run), true);
  (void)installed;
  tInnermost = this;
}

LSRV_KernelSyncsWithoutLocks::~LSRV_KernelSyncsWithoutLocks() { tInnermost = mOuter; }
