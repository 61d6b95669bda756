// The one rule of what follows a change of records, whoever made it (a command of a
// client, a client's SQL statement, a scheduled run): the scheduler is woken when the
// changed database is the system database (its schedule may have changed), and with
// FlushEachDataChanges on the database is flushed before the change is answered, its sync
// made with the locks let go.
#pragma once
#include <functional>
#include <string>

#include "LShared/Unknown.h"

class LSRV_Server;

namespace drel {
class I_Database;
}  // namespace drel

// Runs its work with the server and kernel locks let go, and takes them back after it (also
// when the work raises): a session's RunWithoutGlobalLocks, the scheduler's own.
typedef std::function<void(const std::function<void()>& work)> LSRV_WithoutLocks;

// After records of database changed: the rule above. Nothing for null. Requires the kernel
// lock; raises as a flush (the change is then answered with that error).
void LSRV_AfterDataChange(LSRV_Server& server, const drel::smart_ptr<drel::I_Database>& database,
                          const LSRV_WithoutLocks& withoutLocks);

// Flushes database in two steps: the commit under the locks (drel::CommitForFlush), the sync
// with the locks let go (drel::SyncForFlush, run by withoutLocks), so that others are served
// meanwhile; a sync that later (given, true) takes is left to it instead. Requires the kernel
// lock; raises as Flush.
void LSRV_FlushWithoutLocks(const drel::smart_ptr<drel::I_Database>& database, const LSRV_WithoutLocks& withoutLocks,
                            bool (*later)(const std::string& file) = nullptr);
