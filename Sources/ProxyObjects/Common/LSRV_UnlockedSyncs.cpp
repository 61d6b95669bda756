/*
 * Passes the kernel's syncs to the session's RunWithoutGlobalLocks for a scope's lifetime; the row
 * variant does so only for codes IsStubCode_unlocks accepts.
 */
#include "ProxyObjects/Common/LSRV_UnlockedSyncs.h"

#include <functional>

#include "ProxyObjects/Common/LSRV_ObjectSession.h"
#include "ProxyObjects/Generated/LSRV_StubCodeLists.h"

LSRV_UnlockedSyncs::LSRV_UnlockedSyncs(LSRV_ObjectSession* session)
    : mScope([session](const std::function<void()>& sync) { session->RunWithoutGlobalLocks(sync); }) {}

LSRV_RowUnlockedSyncs::LSRV_RowUnlockedSyncs(LSRV_ObjectSession* session, drel::luint32 code) {
  if (drel::IsStubCode_unlocks(code)) mScope.emplace(session);
}
