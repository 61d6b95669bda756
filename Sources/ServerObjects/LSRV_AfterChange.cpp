/*
 * Follows a record change with a wake of the scheduler if due, then, when the setting asks for it,
 * a flush whose commit yields the file name that the unlocked sync takes.
 */
#include "ServerObjects/LSRV_AfterChange.h"

#include <string>

#include "ServerObjects/LSRV_Database_wrap.h"
#include "ServerObjects/LSRV_Server.h"
#include "ServerObjects/SchedulerThread.h"
#include "Server/LSRV_Locks.h"
#include "lkernel/Database.h"
#include "lkernel/Kernel.h"

void LSRV_AfterDataChange(LSRV_Server& server, const drel::smart_ptr<drel::I_Database>& database,
                          const LSRV_WithoutLocks& withoutLocks) {
  LSRV_RequireKernelLock();
  if (!database) return;
  const drel::smart_ptr<LSRV_Database_wrap> system = server.get_SystemDatabase();
  // Compared by object, not by name; waking comes before the flush, so a flush that raises cannot
  // suppress it.
  if (system && system->get_BaseDatabase().get() == database.get()) WakeScheduler();
  if (server.get_Settings().get_FlushEachDataChanges()) LSRV_FlushWithoutLocks(database, withoutLocks);
}

void LSRV_FlushWithoutLocks(const drel::smart_ptr<drel::I_Database>& database, const LSRV_WithoutLocks& withoutLocks,
                            bool (*later)(const std::string& file)) {
  // The caller asserts its kernel lock (the system database's is its own).
  const std::string file = drel::CommitForFlush(database);
  // With an empty name nothing is synced and later is not asked.
  if (file.empty() || (later && later(file))) return;
  withoutLocks([&] { drel::SyncForFlush(file); });
}
