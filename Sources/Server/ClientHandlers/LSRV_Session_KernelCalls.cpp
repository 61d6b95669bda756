#include "Server/ClientHandlers/LSRV_Session_KernelCalls.h"
#include "Server/LSRV_Locks.h"

#include <ace/Guard_T.h>

#include <vector>

#include "ProxyObjects/Common/LSRV_UnlockedSyncs.h"
#include "ProxyObjects/Database/LSRV_Database.h"
#include "ProxyObjects/Implemented/LSRV_Encryptable_imp.h"
#include "ProxyObjects/Report/LSRV_LProject.h"
#include "Server/ClientHandlers/LSRV_Client_Handler.h"
#include "Server/ClientHandlers/LSRV_Session_Objects.h"
#include "ServerObjects/LSRV_Server.h"

using drel::luint32;
using drel::String;

LSRV_Session_KernelCalls::LSRV_Session_KernelCalls(LSRV_Client_Handler& session, LSRV_Server* server,
                                                   LSRV_Session_Objects& objects)
    : mSession(session), mServer(server), mObjects(objects), mGlobalProperties(new drel::GlobalProperties) {}

drel::smart_ptr<drel::I_Unknown> LSRV_Session_KernelCalls::ResolveProxy(luint32 proxyId) {
  LSRV_RequireKernelLock();
  LSRV_Remote_Cmd_Target* object = mObjects.Find(proxyId);
  return object ? object->get_KernelObject() : nullptr;
}

luint32 LSRV_Session_KernelCalls::get_ObjectNumber(drel::I_Unknown*) { return 0; }

const String& LSRV_Session_KernelCalls::get_Login() const { return mSession.get_Login(); }

luint32 LSRV_Session_KernelCalls::get_ConnectionNumber() const { return mSession.get_ConnectionNumber(); }

namespace {
// The session's database object serving the kernel database, or null.
LSRV_Database* DatabaseObjectOf(const LSRV_Session_Objects& objects, const drel::I_Database* database)
    LSRV_REQUIRES(gKernelLock) {
  if (!database) return nullptr;
  return dynamic_cast<LSRV_Database*>(objects.FindServing(database));
}

// The session's database object for a kernel database the kernel works on for the client;
// xConnectionError 0x8250F when the session has none.
LSRV_Database& RequireDatabaseObject(const LSRV_Session_Objects& objects, const drel::I_Database* database)
    LSRV_REQUIRES(gKernelLock) {
  LSRV_Database* object = DatabaseObjectOf(objects, database);
  if (!object) throw drel::xConnectionError(drel::kErrNotAllowed);
  return *object;
}

// The users of a GRANT or REVOKE, lower-cased, in their order.
std::vector<String> UserNames(const drel::smart_ptr<drel::ArrayOfClasses<String>>& users) {
  std::vector<String> names;
  if (users)
    for (const String& user : *users) names.push_back(user.toLower());
  return names;
}
}  // namespace

bool LSRV_Session_KernelCalls::CheckPrivilege(drel::smart_ptr<drel::I_Database> database, luint32 mask) {
  if (!mServer->get_Settings().get_PrivilegesEnable()) return true;
  LSRV_RequireKernelLock();
  // The rights of a database are cached in the session's object for it. A kernel database
  // that no object of this session serves is allowed, and that is safe: a client reaches a
  // kernel database only through one of its database objects (or a table, field, cursor or
  // SQL connection of one), so such a database is the server's own work on the client's
  // behalf (the system database read by a login, a registration or this very check), or the
  // system database under an administrator's SQL connection, which only administrators get.
  LSRV_Database* object = DatabaseObjectOf(mObjects, database.get());
  return object ? object->HasPrivilege(mask) : true;
}

void LSRV_Session_KernelCalls::SyncDateTimeFormat(drel::smart_ptr<drel::I_Database> database) {
  // The format is copied into the session's database object for that kernel database: the
  // one whose command runs when it serves it (each object of a database keeps its own
  // format), else the session's first; a database without one needs nothing.
  LSRV_RequireKernelLock();
  LSRV_Database* current = mObjects.get_Current();
  LSRV_Database* object =
      current && current->ServesDatabase(database.get()) ? current : DatabaseObjectOf(mObjects, database.get());
  if (object) object->put_DTFormatFrom(database);
}

void LSRV_Session_KernelCalls::ApplyPendingEncryptionKey(drel::smart_ptr<drel::I_Encryptable> object) {
  // The key a client gave the session's remote object of this kernel object, while it is
  // pending: used when the object needs a key it does not have, verified otherwise.
  LSRV_RequireKernelLock();
  if (!object) return;
  LSRV_Encryptable_imp* part = LSRV_EncryptionPartOf(mObjects.FindServing(object.get()));
  if (!part || !part->get_KeyPending()) return;
  if (object->RequiresEncryptionKey() && !object->get_IsEncrypted()) {
    if (!part->get_DataKey()) throw drel::xEncryptionError(drel::kErrEncryptionKey);
    object->UseEncryptionKey(part->get_DataKey());
  } else {
    object->VerifyEncryptionKey(part->get_DataKey());
  }
  part->ClearKeyPending();
}

bool LSRV_Session_KernelCalls::IsDatabaseOpen(const String& name) {
  LSRV_RequireKernelLock();
  const String wanted = NormalizeDatabaseName(name);
  for (LSRV_Database* database : mObjects.get_Databases()) {
    LSRV_Database_wrap* holder = database->KernelObject();
    if (database->get_IsOpen() && holder && holder->get_DatabaseName() == wanted) return true;
  }
  return false;
}

void LSRV_Session_KernelCalls::GrantPrivilege(luint32 objectType, const String& objectName, luint32 flags,
                                         drel::smart_ptr<drel::ArrayOfClasses<String>> users) {
  LSRV_RequireKernelLock();
  if (!mSession.IsAdministrator()) throw drel::xConnectionError(drel::kErrAccessDenied, String("GRANT PRIVILEGE"));
  const String object = objectName.toLower();
  for (const String& user : UserNames(users)) mServer->SetPrivilege(objectType, user, object, flags, true);
}

void LSRV_Session_KernelCalls::RevokePrivilege(luint32 objectType, const String& objectName, luint32 flags,
                                          drel::smart_ptr<drel::ArrayOfClasses<String>> users) {
  LSRV_RequireHeld(mServer->get_ServerLock(), "a privilege is revoked without the server lock");
  LSRV_RequireKernelLock();
  if (!mSession.IsAdministrator()) throw drel::xConnectionError(drel::kErrAccessDenied, String("REVOKE PRIVILEGE"));
  const String object = objectName.toLower();
  for (const String& user : UserNames(users)) {
    const luint32 old = mServer->GetPrivilegeFlags(objectType, user, object);
    mServer->SetPrivilege(objectType, user, object, old & ~flags, true);
  }
}

void LSRV_Session_KernelCalls::ValidateCurrentDatabase() {
  LSRV_RequireKernelLock();
  if (mObjects.get_Current() && !mObjects.get_Current()->KernelObject()) mObjects.put_Current(nullptr);
}

drel::smart_ptr<drel::lsql::I_SqlDatabase> LSRV_Session_KernelCalls::get_SqlDatabase(const String& name) {
  LSRV_RequireKernelLock();
  LSRV_Database_wrap* holder = mSession.FindDatabase(name)->KernelObject();
  return holder ? holder->get_SqlDatabase() : nullptr;
}

void LSRV_Session_KernelCalls::CreateKernelDatabase(drel::smart_ptr<drel::I_Database> database, const String& name) {
  LSRV_RequireKernelLock();
  if (!IsPlainName(name)) throw drel::xConnectionError(drel::kErrWrongParameter, name);
  LSRV_Database& object = RequireDatabaseObject(mObjects, database.get());
  // The new database's files reach the disk with the locks let go, as a Create's do: the
  // statement's request runs on its own thread (LSRV_Client_Handler::RunsServerStatement), and a
  // statement of the server's own runs before SQLite is asked for anything, so nothing of
  // the statement steps meanwhile.
  const LSRV_UnlockedSyncs unlocked(&mSession);
  // The registry's own path for a new database: a plain name, in the databases folder,
  // not registered yet.
  object.MakeNewDatabase(name, false, false, [&object] { object.KernelObject()->get_BaseDatabase()->Create(); });
}

void LSRV_Session_KernelCalls::OpenKernelDatabase(drel::smart_ptr<drel::I_Database> database, const String& name) {
  LSRV_RequireKernelLock();
  if (!IsPlainName(name)) throw drel::xConnectionError(drel::kErrWrongParameter, name);
  LSRV_Database& object = RequireDatabaseObject(mObjects, database.get());
  LSRV_Database_wrap* holder = object.KernelObject();
  if (holder && holder->get_BaseDatabase() && holder->get_BaseDatabase()->get_IsOpen()) return;
  object.OpenRegistered(name);
}

bool LSRV_Session_KernelCalls::IsRegistered(const String& name) {
  // The kernel asks inside a request's locked part, which holds the server lock.
  LSRV_RequireHeld(mServer->get_ServerLock(), "the kernel asks for a registration without the server lock");
  LSRV_RequireKernelLock();
  return mServer->get_RegistrationState(name) == LSRV_DatabaseRegistry::kRegisteredOpenable;
}

void LSRV_Session_KernelCalls::put_Language(const String& language) { mGlobalProperties->put_Language(language); }

const String& LSRV_Session_KernelCalls::get_Language() const {
  mLanguageCache = mGlobalProperties->get_Language();
  return mLanguageCache;
}

luint32 LSRV_Session_KernelCalls::get_LanguageID() const { return mGlobalProperties->get_LanguageID(); }

luint32 LSRV_Session_KernelCalls::get_RegisteredDatabaseCount() {
  LSRV_RequireKernelLock();
  return mServer->get_RegisteredDatabaseCount();
}
luint32 LSRV_Session_KernelCalls::get_RegisteredProjectCount() {
  LSRV_RequireKernelLock();
  return mServer->get_RegisteredProjectCount();
}
String LSRV_Session_KernelCalls::get_RegisteredDatabaseName(luint32 index) {
  LSRV_RequireKernelLock();
  return mServer->get_RegisteredDatabaseName(drel::luint16(index));
}
String LSRV_Session_KernelCalls::get_RegisteredProjectName(luint32 index) {
  LSRV_RequireKernelLock();
  return mServer->get_RegisteredProjectName(drel::luint16(index));
}

drel::smart_ptr<drel::I_Location> LSRV_Session_KernelCalls::get_BackupCatalogLocation() {
  return mServer->get_Catalogs().get_Backup();
}

bool LSRV_Session_KernelCalls::IsProjectOpen(const String& name) {
  LSRV_RequireKernelLock();
  const String wanted = StripProjectExtension(name).AsUTF16().toLower();
  for (LSRV_Remote_Cmd_Target* entry : mObjects.get_Projects()) {
    LSRV_LProject* project = dynamic_cast<LSRV_LProject*>(entry);
    if (project && project->HasKernelProject() && project->get_Name() == wanted) return project->IsOpen();
  }
  return false;
}
