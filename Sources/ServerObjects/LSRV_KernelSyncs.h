// LSRV_KernelSyncsWithoutLocks: while one lives, the syncs the kernel makes on this thread
// through its sync runner (drel::SetSyncRunner: a new database's mark and folder, the working
// file a Create, a load or a clone built and the folder of its rename, the fold of a log
// before the close of a database its last user let go, a flush the kernel or the report
// library makes within a command) run through its withoutLocks, which lets the locks of the
// thread's path go around them and takes them back (a session's
// LSRV_ObjectSession::RunWithoutGlobalLocks, LSRV_UnlockedSyncs; a scheduled run's kernel
// lock). Scopes nest: the innermost of the thread runs them. Outside every scope of its
// thread a sync runs at once, with whatever locks the thread holds. Made and ended on one
// thread; takes no lock itself.
#pragma once
#include "ServerObjects/LSRV_AfterChange.h"

class LSRV_KernelSyncsWithoutLocks {
 public:
  explicit LSRV_KernelSyncsWithoutLocks(LSRV_WithoutLocks withoutLocks);
  ~LSRV_KernelSyncsWithoutLocks();
  LSRV_KernelSyncsWithoutLocks(const LSRV_KernelSyncsWithoutLocks&) = delete;
  LSRV_KernelSyncsWithoutLocks& operator=(const LSRV_KernelSyncsWithoutLocks&) = delete;

  // The runner the kernel is given: through the innermost scope of this thread, else at once.
  static void Run(const std::function<void()>& sync);

 private:
  LSRV_WithoutLocks mWithoutLocks;
  LSRV_KernelSyncsWithoutLocks* mOuter;
};
