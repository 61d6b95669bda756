// LSRV_UnlockedSyncs: while one lives, the kernel's syncs of a new database's files made on
// this thread (its mark and folder, the working file it was built in, the folder of its
// rename: drel::SetSyncRunner) wait with the session's server and kernel locks let go
// (LSRV_ObjectSession::RunWithoutGlobalLocks), so that a request that makes a database holds
// nobody up while its files reach the disk. Made around the server's own calls that make a
// new database, in the locked part of a request whose row may let the locks go: nothing of
// the session's objects changes meanwhile (its session lock stays held), and the new file is
// nobody else's (its mark is made exclusively). Elsewhere (a statement's CREATE DATABASE,
// a load over an open database) the syncs run with the locks held.
#pragma once
#include <functional>

class LSRV_ObjectSession;
class LSRV_UnlockedSyncs;

// The runner the kernel is given (drel::SetSyncRunner).
void RunKernelSync(const std::function<void()>& sync);

class LSRV_UnlockedSyncs {
 public:
  explicit LSRV_UnlockedSyncs(LSRV_ObjectSession* session);
  ~LSRV_UnlockedSyncs();
  LSRV_UnlockedSyncs(const LSRV_UnlockedSyncs&) = delete;
  LSRV_UnlockedSyncs& operator=(const LSRV_UnlockedSyncs&) = delete;

 private:
  LSRV_ObjectSession* mSession;
  LSRV_UnlockedSyncs* mOuter;
  friend void RunKernelSync(const std::function<void()>& sync);
};
