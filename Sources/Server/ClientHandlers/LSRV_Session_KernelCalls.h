// LSRV_Session_KernelCalls: what the kernel asks of one session's client (drel::I_ClientHandler:
// its rights, its open databases and projects, its login, language and per-client value, the
// server's registrations and backups), and the drel::I_ProxyResolver the codecs use to turn
// the session's proxy ids into kernel objects. drel::gpCurrentClientHandler designates this
// object of the acting session. The kernel holds it by plain pointer, without a reference:
// it lives exactly as long as its session, which clears that pointer when it ends.
//
// Locks: the kernel's operations are called by the kernel on the thread of a kernel call,
// with the kernel lock held (for a request also with the session and server locks; for the
// session's end with all three); the resolver's by the codecs under a request's locks. None
// takes a lock beyond those, except where it says so.
#pragma once
#include "LNETW_Codecs.h"
#include "LShared/Statistics.h"
#include "LShared/String.h"
#include "lkernel/ClientHandler.h"

class LSRV_Client_Handler;
class LSRV_Server;
class LSRV_Session_Objects;

class LSRV_Session_KernelCalls : public drel::I_ClientHandler, public drel::I_ProxyResolver {
 public:
  // The call-backs of session, a client of server, on the session's table of live remote
  // objects.
  LSRV_Session_KernelCalls(LSRV_Client_Handler& session, LSRV_Server* server, LSRV_Session_Objects& objects);

  // ---- drel::I_ClientHandler (slots 1 to 24).
  // True with PrivilegesEnable off, and for a kernel database that no database object of the
  // session serves; else the rights of the session's user cached in that object (any bit of
  // mask). Reads the system database when nothing is cached, which requires the server
  // and kernel locks (the kernel asks inside a request's locked part).
  bool CheckPrivilege(drel::smart_ptr<drel::I_Database> database, drel::luint32 mask) override;
  // The session's database object of database copies its new date and time format.
  void SyncDateTimeFormat(drel::smart_ptr<drel::I_Database> database) override;
  void ApplyPendingEncryptionKey(drel::smart_ptr<drel::I_Encryptable> object) override;
  // True for a database (any case, with or without its extension) that one of the
  // session's own database objects holds open; the system database too only then.
  bool IsDatabaseOpen(const drel::String& name) override;
  // The open flag of the first of the session's project objects that has a kernel project
  // and whose name is name without its database extension, lower-cased; false for none.
  bool IsProjectOpen(const drel::String& name) override;
  // GRANT: the stored mask of every user (lower-cased, in order) on the object (lower-cased)
  // becomes flags; REVOKE: the stored mask loses the bits of flags. The first user that
  // fails (0x82520 for an unknown user) ends the loop with its error; the users before it
  // keep their change. Raise xConnectionError 0x82519 ("GRANT PRIVILEGE" / "REVOKE
  // PRIVILEGE"), writing nothing, for a session that is not an administrator's.
  void GrantPrivilege(drel::luint32 objectType, const drel::String& objectName, drel::luint32 flags,
                      drel::smart_ptr<drel::ArrayOfClasses<drel::String>> users) override;
  void RevokePrivilege(drel::luint32 objectType, const drel::String& objectName, drel::luint32 flags,
                       drel::smart_ptr<drel::ArrayOfClasses<drel::String>> users) override;
  // The session's login.
  const drel::String& get_Login() const override;
  // No current database any more when the current one has lost its holder.
  void ValidateCurrentDatabase() override;
  // The SQL database of the session's FindDatabase object, with a reference for the caller.
  drel::smart_ptr<drel::lsql::I_SqlDatabase> get_SqlDatabase(const drel::String& name) override;
  // For the session's database object serving database (xConnectionError 0x8250F when there
  // is none): Create makes the new database name in the databases folder, registered, all
  // or nothing (MakeNewDatabase: 0x82520 for a name that is no plain file name, 0x82510 for a
  // registered one); Open, when the kernel database is not open, opens the registered
  // database name for it (LSRV_Database::OpenRegistered). Names are never joined onto a
  // folder here.
  void CreateKernelDatabase(drel::smart_ptr<drel::I_Database> database, const drel::String& name) override;
  void OpenKernelDatabase(drel::smart_ptr<drel::I_Database> database, const drel::String& name) override;
  // Whether name is registered and its database can be opened. Requires the server and
  // kernel locks (the kernel asks inside a request's locked part).
  bool IsRegistered(const drel::String& name) override;
  void put_Language(const drel::String& language) override;
  const drel::String& get_Language() const override;
  drel::luint32 get_LanguageID() const override;
  void put_ClientValue(drel::luint32 value) override { mClientValue = value; }
  drel::luint32 get_ClientValue() const override { return mClientValue; }
  // The session's sequence number.
  drel::luint32 get_ConnectionNumber() const override;
  // The server's registrations (LSRV_Server's operations of the same names).
  drel::luint32 get_RegisteredDatabaseCount() override;
  drel::luint32 get_RegisteredProjectCount() override;
  drel::String get_RegisteredDatabaseName(drel::luint32 index) override;
  drel::String get_RegisteredProjectName(drel::luint32 index) override;
  drel::smart_ptr<drel::I_Location> get_BackupCatalogLocation() override;

  // ---- drel::I_ProxyResolver.
  // The kernel object of the session's live remote object with this id, or null.
  drel::smart_ptr<drel::I_Unknown> ResolveProxy(drel::luint32 proxyId) override;
  // 0 until the kernel's object-number interface is served.
  drel::luint32 get_ObjectNumber(drel::I_Unknown* object) override;

 private:
  LSRV_Client_Handler& mSession;
  LSRV_Server* mServer;
  LSRV_Session_Objects& mObjects;
  drel::smart_ptr<drel::GlobalProperties> mGlobalProperties;
  // get_Language answers a reference: the last language read from the properties.
  mutable drel::String mLanguageCache;
  drel::luint32 mClientValue = 0;
};
