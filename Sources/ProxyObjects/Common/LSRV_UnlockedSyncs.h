// LSRV_UnlockedSyncs: while one lives, the kernel's syncs of the files a request writes anew
// on this thread (a new database's mark and folder, the working file a Create, a load or a
// clone built, the folder of its rename: drel::SetSyncRunner) wait with the session's server
// and kernel locks let go (LSRV_ObjectSession::RunWithoutGlobalLocks), so that the request
// holds nobody up while its files reach the disk. Made around the server's own calls that
// write such files, in the locked part of a request whose row may let the locks go: nothing
// of the session's objects changes meanwhile (its session lock stays held), the file synced
// is nobody else's (a working file or a mark is made exclusively), and a database whose file
// is replaced is marked so that nobody else opens it meanwhile
// (LSRV_Database_wrap::get_BeingReplaced). A statement CREATE DATABASE is one of the server's
// own, run before SQLite is asked for anything: nothing of it steps while the locks are let go.
// A report project's file synced within a scope of the project's extension
// (LSRV_ExtensionScope) leaves the other requests the default extensions meanwhile
// (RunWithoutGlobalLocks). A flush the kernel or the report library makes within a command
// (a link's, a project's after a change of its documents) syncs through the runner too:
// that sync needs no lock, as a session's Flush's does not. In a part run by another
// session's thread the syncs run with the locks held (LSRV_Combiner::LetLocksGo).
// The scope is the kernel's sync runner's (LSRV_KernelSyncsWithoutLocks), with the session's
// way of letting the locks go.
#pragma once
#include <optional>

#include "LShared/Types.h"
#include "ServerObjects/LSRV_KernelSyncs.h"

class LSRV_ObjectSession;

class LSRV_UnlockedSyncs {
 public:
  explicit LSRV_UnlockedSyncs(LSRV_ObjectSession* session);
  LSRV_UnlockedSyncs(const LSRV_UnlockedSyncs&) = delete;
  LSRV_UnlockedSyncs& operator=(const LSRV_UnlockedSyncs&) = delete;

 private:
  LSRV_KernelSyncsWithoutLocks mScope;
};

// An LSRV_UnlockedSyncs of session while it lives when the rows of code may let the locks go
// (unlocks: its part runs on its own session's thread, LSRV_CommandMayLetLocksGo), else
// nothing: for the rows a generated stub runs (a clone to a file, a link's flush, a
// project's change of its documents).
class LSRV_RowUnlockedSyncs {
 public:
  LSRV_RowUnlockedSyncs(LSRV_ObjectSession* session, drel::luint32 code);
  LSRV_RowUnlockedSyncs(const LSRV_RowUnlockedSyncs&) = delete;
  LSRV_RowUnlockedSyncs& operator=(const LSRV_RowUnlockedSyncs&) = delete;

 private:
  std::optional<LSRV_UnlockedSyncs> mScope;
};
