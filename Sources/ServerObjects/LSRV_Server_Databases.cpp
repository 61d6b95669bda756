// LSRV_Server's system database, registered databases and users: the server's
// settings and locks handed to its three components.
#include "ServerObjects/LSRV_Server.h"

#include <ace/Guard_T.h>

#include <vector>

#include "Server/L_TP_Reactor_ClientHandler.h"
#include "lkernel/Kernel.h"

using drel::luint16;
using drel::luint32;
using drel::smart_ptr;
using drel::String;

// Hands over the current folders and default administrator, so changed settings count from the
// next open, then opens the database and enters its holder in the registry. The entry comes after
// the open because there is no holder while the server is stopped; an error raised by the open
// leaves before it.
void LSRV_Server::OpenSystemDatabase() {
  LSRV_RequireHeld(mLock, "the system database opens without the server lock");
  LSRV_SystemSettings settings;
  settings.projectsCatalog = mCatalogs.get_Projects();
  settings.databasesCatalog = mCatalogs.get_Databases();
  settings.defaultAdminName = mSettings.get_DefaultAdminName();
  settings.defaultAdminPassword = mSettings.get_DefaultAdminPassword();
  mSystemDatabase.put_Settings(settings);
  // The start's path takes the kernel lock for the open, the registration and the marks
  // (which require it).
  LSRV_Guard kernelGuard(GetKernelMutex());
  mSystemDatabase.OpenSystemDatabase();
  mDatabases.AddDatabaseEntry(mSystemDatabase.get_Holder().get(), String(), true, false);
  mDatabases.ResolveNewDatabaseMarks();
}

// The caller brings the server lock and the kernel lock is taken second, as in OpenSystemDatabase;
// the opposite order on another thread could deadlock with this one.
void LSRV_Server::CloseSystemDatabase() {
  LSRV_RequireHeld(mLock, "the system database closes without the server lock");
  // The stop's path takes the kernel lock for the close (which requires it).
  LSRV_Guard kernelGuard(GetKernelMutex());
  mSystemDatabase.CloseSystemDatabase();
}

void LSRV_Server::RegisterDatabase(const String& name, const String& path, bool isProject) {
  mDatabases.RegisterDatabase(name, path, isProject);
}

void LSRV_Server::AddDatabaseEntry(LSRV_Database_wrap* holder, const String& name, bool addToMap, bool isProject) {
  mDatabases.AddDatabaseEntry(holder, name, addToMap, isProject);
}

// Checks the caller's kernel lock but does not take it: the answer holds only while the caller
// keeps that lock, which registrations and removals need too.
luint16 LSRV_Server::get_RegistrationState(const String& name) {
  LSRV_RequireKernelLock();
  return mDatabases.get_RegistrationState(name);
}

bool LSRV_Server::UnregisterDatabase(const String& name, bool dropFiles) {
  return mDatabases.UnregisterDatabase(name, dropFiles);
}

bool LSRV_Server::RemoveDatabaseEntry(LSRV_Database_wrap* holder, bool dropFiles) {
  return mDatabases.RemoveDatabaseEntry(holder, dropFiles);
}

String LSRV_Server::get_DatabasePath(const String& name) {
  LSRV_RequireKernelLock();
  return mDatabases.get_DatabasePath(name);
}

smart_ptr<LSRV_Database_wrap> LSRV_Server::OpenRegisteredDatabase(const String& name, const drel::smart_ptr<drel::EncryptionKey>& key,
                                                                  const drel::smart_ptr<drel::EncryptionKey>& structureKey,
                                                                  LSRV_Database_wrap* callerHolder) {
  return mDatabases.OpenRegisteredDatabase(name, key, structureKey, callerHolder);
}

luint32 LSRV_Server::ReleaseDatabase(LSRV_Database_wrap* holder) { return mDatabases.ReleaseDatabase(holder); }

// To walk the names by index, keep the kernel lock from this count to the last name; a
// registration or removal in between could make the index stale.
luint16 LSRV_Server::get_RegisteredDatabaseCount() {
  LSRV_RequireKernelLock();
  return mDatabases.get_RegisteredDatabaseCount();
}

luint16 LSRV_Server::get_RegisteredProjectCount() {
  LSRV_RequireKernelLock();
  return mDatabases.get_RegisteredProjectCount();
}

String LSRV_Server::get_RegisteredDatabaseName(luint16 index) {
  LSRV_RequireKernelLock();
  return mDatabases.get_RegisteredDatabaseName(index);
}

String LSRV_Server::get_RegisteredProjectName(luint16 index) {
  LSRV_RequireKernelLock();
  return mDatabases.get_RegisteredProjectName(index);
}

bool LSRV_Server::CheckLogin(const String& name, const String& digest) { return mUsers.CheckLogin(name, digest); }

luint32 LSRV_Server::GetPrivilegeFlags(luint32 objectType, const String& user, const String& object) {
  return mUsers.GetPrivilegeFlags(objectType, user, object);
}

luint32 LSRV_Server::GetUserRecID(const String& name) { return mUsers.GetUserRecID(name); }

// objectType has 16 bits here but 32 in GetPrivilegeFlags and SetPrivilege: a larger value is cut,
// so 65537 would arrive as 1.
luint32 LSRV_Server::GetPrivilegeRowID(luint32 userRecID, luint16 objectType) {
  return mUsers.GetPrivilegeRowID(userRecID, objectType);
}

void LSRV_Server::AddUser(const String& name, const String& digest, bool isAdmin) {
  mUsers.AddUser(name, digest, isAdmin);
}

void LSRV_Server::DropUser(const String& name, const String& actingLogin) { mUsers.DropUser(name, actingLogin); }

void LSRV_Server::ChangePassword(const String& name, const String& digest) { mUsers.ChangePassword(name, digest); }

void LSRV_Server::SetPrivilege(luint32 objectType, const String& user, const String& object, luint32 mask,
                               bool option) {
  mUsers.SetPrivilege(objectType, user, object, mask, option);
}

// Collects ids first and cancels afterwards. It returns before the connections have ended, so the
// database may still be open in them when the caller goes on.
void LSRV_Server::DisconnectDatabaseClients(const String& name) {
  LSRV_RequireHeld(mLock, "clients are disconnected without the server lock");
  LSRV_RequireKernelLock();
  std::vector<luint32> ids;
  for (const auto& client : mClients.get_Map()) {
    drel::I_ClientHandler* session = client.second->get_ClientHandler();
    // A connection without a session is skipped before its session is used. With no acting client
    // the pointer is null and nobody is spared.
    if (session && session != drel::gpCurrentClientHandler && session->IsDatabaseOpen(name))
      ids.push_back(client.first);
  }
  // Ids are passed, not sessions, since a connection may be gone when its thread runs;
  // CancelThread swallows that error. A thread that cannot start raises here and ends the loop:
  // with ids 3, 5 and 9 and a failure at 5, 3 is still cancelled and 9 is not.
  for (luint32 id : ids) CancelConnectionLater(id);
}
