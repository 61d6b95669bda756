#include "ServerObjects/LSQL_Server.h"

#include <ace/Guard_T.h>

#include "LShared/Exceptions.h"
#include "LShared/MD5.h"
#include "lkernel/ClientHandler.h"
#include "ServerObjects/LSRV_Server.h"

using drel::luint16;
using drel::luint32;
using drel::String;
using drel::UChar;

namespace {

// The entry of a slot: the SQL layer calls them only within an administrator's statement,
// in its request's locked part, which holds the server and kernel locks (the acting client's
// scope installs this server only there).
// A slot that calls a function which requires the server lock asserts it again itself
// (LSRV_RequireHeld(locks.server().get_ServerLock(), kServerLockRule)), for the analysis.
const char* const kServerLockRule = "the SQL layer calls the server without the server lock";

class SlotLocks {
 public:
  SlotLocks() : mServer(LSRV_Server_Singleton::instance()) {
    LSRV_RequireHeld(mServer->get_ServerLock(), kServerLockRule);
    LSRV_RequireKernelLock();
  }
  // The server, with the kernel lock asserted again for the analysis of the calling slot.
  LSRV_Server& server() LSRV_ASSERT_CAPABILITY(gKernelLock) {
    LSRV_RequireKernelLock();
    return *mServer;
  }

 private:
  LSRV_Server* mServer;
};

}  // namespace

void* LSQL_Server::QueryInterface(luint32 iid) {
  static const drel::InterfaceEntry kTable[] = {
      INTERFACE_ITEM(LSQL_Server, drel::lsql::I_Server, drel::lsql::I_Server::kIID), INTERFACE_END};
  return drel::InterfaceTableQueryInterface(this, kTable, iid);
}

String LSQL_Server::get_Description() { return String(); }

String LSQL_Server::GetVariable(const String& name) {
  SlotLocks locks;
  LSRV_RequireHeld(locks.server().get_ServerLock(), kServerLockRule);
  String value;
  locks.server().GetVariable(name, value);
  return value;
}

String LSQL_Server::GetVariable(const UChar* name) { return GetVariable(name ? String(name) : String()); }

int LSQL_Server::SetVariable(const String& name, const String& value) {
  SlotLocks locks;
  LSRV_RequireHeld(locks.server().get_ServerLock(), kServerLockRule);
  return locks.server().SetVariable(name.toUpper(), value);
}

int LSQL_Server::SetVariable(const UChar* name, const UChar* value) {
  return SetVariable(name ? String(name) : String(), value ? String(value) : String());
}

luint32 LSQL_Server::get_VariableCount() { return 0; }

void LSQL_Server::RegisterDatabase(const String& name, const String& path) {
  SlotLocks locks;
  LSRV_RequireHeld(locks.server().get_ServerLock(), kServerLockRule);
  locks.server().RegisterDatabase(name, path, false);
}

void LSQL_Server::RenameDatabase(const String&, const String&) {}

bool LSQL_Server::UnregisterDatabase(const String& name) {
  SlotLocks locks;
  LSRV_RequireHeld(locks.server().get_ServerLock(), kServerLockRule);
  return locks.server().UnregisterDatabase(name, false);
}

bool LSQL_Server::IsDatabaseEncrypted(const String&) { return false; }

void LSQL_Server::DisconnectDatabaseClients(const String& name) {
  SlotLocks locks;
  LSRV_RequireHeld(locks.server().get_ServerLock(), kServerLockRule);
  locks.server().DisconnectDatabaseClients(name);
}

void LSQL_Server::RegisterProject(const String& name, const String& path) {
  SlotLocks locks;
  LSRV_RequireHeld(locks.server().get_ServerLock(), kServerLockRule);
  locks.server().RegisterDatabase(name, path, true);
}

void LSQL_Server::RenameProject(const String&, const String&) {}

bool LSQL_Server::UnregisterProject(const String& name) { return UnregisterDatabase(name); }

bool LSQL_Server::IsProjectEncrypted(const String&) { return false; }

luint16 LSQL_Server::get_DatabaseCount() {
  SlotLocks locks;
  return locks.server().get_RegisteredDatabaseCount();
}

luint16 LSQL_Server::get_ProjectCount() {
  SlotLocks locks;
  return locks.server().get_RegisteredProjectCount();
}

drel::smart_ptr<drel::I_Unknown> LSQL_Server::get_DatabaseInfo(luint32) { return nullptr; }

drel::smart_ptr<drel::I_Unknown> LSQL_Server::get_ProjectInfo(luint32) { return nullptr; }

void LSQL_Server::CreateUser(const String& name, const String& password, bool isAdmin) {
  SlotLocks locks;
  locks.server().AddUser(name, drel::GetMD5(password), isAdmin);
}

void LSQL_Server::AlterUser(const String&, const String&, bool) {}

void LSQL_Server::DropUser(const String& name) {
  SlotLocks locks;
  // The rules of the administration command: the acting session's own login stays.
  const drel::I_ClientHandler* acting = drel::gpCurrentClientHandler;
  locks.server().DropUser(name, acting ? acting->get_Login() : String());
}

void LSQL_Server::DropGroup(const String&) {}

void LSQL_Server::AddUserToGroup(const String&, const String&) {}

void LSQL_Server::RemoveUserFromGroup(const String&, const String&) {}

luint32 LSQL_Server::get_GroupCount() { return 0; }

void LSQL_Server::RenameUser(const String&, const String&) {}

void LSQL_Server::KillConnection(luint32 connectionId) {
  SlotLocks locks;
  // An unknown id fails the statement now, as the server's CancelConnection would, unless
  // this very request ended that connection before its turn; a known one is cancelled once
  // this request has let go of its locks.
  LSRV_RequireHeld(locks.server().get_ServerLock(), kServerLockRule);
  const LSRV_Server::ClientMap clients = locks.server().get_Clients();
  if (clients.find(connectionId) != clients.end())
    locks.server().CancelConnectionLater(connectionId);
  else if (connectionId == 0 || connectionId != locks.server().get_EndedAhead())
    throw drel::xInternalError(drel::kErrConnectionNotFound, drel::toString(connectionId));
}

void LSQL_Server::SetUserOption(const String&, const String&) {}

bool LSQL_Server::IsUserInGroup(const String&, const String&) { return false; }

void LSQL_Server::ReloadSettings() {}

drel::lsql::I_Server* LSRV_Server::get_SqlServer() {
  LSRV_RequireHeld(mLock, "the SQL layer's server is reached without the server lock");
  if (!mSqlServer) mSqlServer = new LSQL_Server;
  return mSqlServer.get();
}
