// The acting client's privileges on a kernel database: every read and change of records that
// the kernel makes for a client, and every change of a field or index style, asks the
// client first.
#include <strings.h>

#include "Internal.h"

namespace drel {
namespace kernel {

namespace {

// True while the acting client works out an answer: the system database lookups that it
// makes for it are its own work, not the client's access to records, and asking about them
// again would never end.
bool gAnswering = false;

bool IsOwnName(const char* name) {
  return name && (strncasecmp(name, "_lk_", 4) == 0 || strncasecmp(name, "sqlite_", 7) == 0);
}

}  // namespace

void RequireRight(Database_Imp* db, luint32 mask) {
  I_ClientHandler* client = gpCurrentClientHandler;
  if (mask == 0 || client == nullptr || db == nullptr || gAnswering) return;
  gAnswering = true;
  bool allowed = false;
  try {
    allowed = client->CheckPrivilege(smart_ptr<I_Database>(db), mask);
  } catch (...) {
    gAnswering = false;
    throw;
  }
  gAnswering = false;
  if (!allowed) throw xConnectionError(kErrAccessDenied, String(PrivilegeWord(mask)));
}

bool AsksClient(Database_Imp* db) { return gpCurrentClientHandler != nullptr && db != nullptr && !gAnswering; }

luint32 RequireStatementRights(Database_Imp* db, luint32 rights) {
  if (!AsksClient(db)) return kPrivRecords;
  for (luint32 right : {kPrivRead, kPrivInsert, kPrivUpdate, kPrivDelete})
    if (rights & right) RequireRight(db, right);
  return rights & kPrivRecords;
}

unsigned RightOfAction(int action, const char* arg1, const char* inner, bool* schema) {
  // The kernel's own triggers keep its rules (RecID bounds, word indexes, links) for what the
  // statement does; what they do needs no right of its own.
  if (IsOwnName(inner)) return 0;
  switch (action) {
    case SQLITE_READ:
    case SQLITE_INSERT:
    case SQLITE_UPDATE:
    case SQLITE_DELETE: {
      if (IsOwnName(arg1)) return 0;
      const luint32 right = action == SQLITE_READ     ? kPrivRead
                            : action == SQLITE_INSERT ? kPrivInsert
                            : action == SQLITE_UPDATE ? kPrivUpdate
                                                      : kPrivDelete;
      return right;
    }
    case SQLITE_ANALYZE:
    case SQLITE_REINDEX:
      return kPrivRead;  // they read every value they index or count
    case SQLITE_CREATE_TABLE:
    case SQLITE_CREATE_VIEW:
    case SQLITE_CREATE_INDEX:
    case SQLITE_CREATE_VTABLE:
      *schema = true;
      return kPrivInsert;
    case SQLITE_CREATE_TRIGGER:
      *schema = true;
      return kPrivRecords;
    case SQLITE_DROP_TABLE:
    case SQLITE_DROP_VIEW:
    case SQLITE_DROP_INDEX:
    case SQLITE_DROP_TRIGGER:
    case SQLITE_DROP_VTABLE:
    case SQLITE_ALTER_TABLE:
      *schema = true;
      return kPrivDelete;
    default:
      return 0;
  }
}

}  // namespace kernel
}  // namespace drel
