// LSQL_Server: the server's side of the kernel's call-back interface drel::lsql::I_Server.
//
// The kernel's SQL layer calls it while it runs a statement of an administrator's request
// (the request loop installs it with drel::lsql::SetServer for administrators only). One
// instance per server object, made by LSRV_Server::get_SqlServer; it keeps no reference to
// the server and reaches the one server object through LSRV_Server_Singleton.
//
// Threads and locks: called on the thread of a kernel call, which holds the kernel lock,
// and whose request already holds the server lock. Every working slot takes the server
// lock and then the kernel lock, both as recursive re-entries, so the order session lock,
// server lock, kernel lock holds; they are released also when the operation fails.
// Failures of the server's operations pass unchanged to the kernel.
#pragma once
#include "LShared/Unknown.h"
#include "lkernel/SqlServer.h"

class LSQL_Server : public drel::Unknown_Imp<drel::lsql::I_Server> {
 public:
  void* QueryInterface(drel::luint32 iid) override;

  // Empty.
  drel::String get_Description() override;
  // The variable's current value (LSRV_Server::GetVariable); empty for an unknown name.
  drel::String GetVariable(const drel::String& name) override;
  drel::String GetVariable(const drel::UChar* name) override;
  // LSRV_Server::SetVariable with the name upper-cased: 1 applied, 0 for VERBOSELEVEL, -1
  // for an unknown name. Raises what SetVariable raises (0x8250F, 0x82520).
  int SetVariable(const drel::String& name, const drel::String& value) override;
  int SetVariable(const drel::UChar* name, const drel::UChar* value) override;
  // 0.
  drel::luint32 get_VariableCount() override;
  // LSRV_Server::RegisterDatabase (name, path, false); raises 0x82510 and the like.
  void RegisterDatabase(const drel::String& name, const drel::String& path) override;
  // Does nothing.
  void RenameDatabase(const drel::String& name, const drel::String& newName) override;
  // LSRV_Server::UnregisterDatabase (name, false): never deletes files; false while other
  // clients still hold the database open.
  bool UnregisterDatabase(const drel::String& name) override;
  // False.
  bool IsDatabaseEncrypted(const drel::String& name) override;
  // LSRV_Server::DisconnectDatabaseClients: the other clients that have the database
  // open are cancelled on threads of their own, never on this one.
  void DisconnectDatabaseClients(const drel::String& name) override;
  // LSRV_Server::RegisterDatabase (name, path, true).
  void RegisterProject(const drel::String& name, const drel::String& path) override;
  // Does nothing.
  void RenameProject(const drel::String& name, const drel::String& newName) override;
  // The same as UnregisterDatabase.
  bool UnregisterProject(const drel::String& name) override;
  // False.
  bool IsProjectEncrypted(const drel::String& name) override;
  // The numbers of registered databases and projects.
  drel::luint16 get_DatabaseCount() override;
  drel::luint16 get_ProjectCount() override;
  // Null.
  drel::smart_ptr<drel::I_Unknown> get_DatabaseInfo(drel::luint32 index) override;
  drel::smart_ptr<drel::I_Unknown> get_ProjectInfo(drel::luint32 index) override;
  // LSRV_Server::AddUser with the password's MD5 digest; the password itself goes no
  // further. Raises 0x82511 for an existing user.
  void CreateUser(const drel::String& name, const drel::String& password, bool isAdmin) override;
  // Does nothing.
  void AlterUser(const drel::String& name, const drel::String& password, bool isAdmin) override;
  // LSRV_Server::DropUser for the acting session: 0x82518 for its own login, 0x8250F for
  // the last administrator, 0x82503 for an unknown user.
  void DropUser(const drel::String& name) override;
  // Do nothing.
  void DropGroup(const drel::String& name) override;
  void AddUserToGroup(const drel::String& user, const drel::String& group) override;
  void RemoveUserFromGroup(const drel::String& user, const drel::String& group) override;
  // 0.
  drel::luint32 get_GroupCount() override;
  // Does nothing.
  void RenameUser(const drel::String& name, const drel::String& newName) override;
  // Raises drel::xInternalError 0x99513 when no connection has that id (and the request
  // did not end it before its turn, LSRV_Server::get_EndedAhead); otherwise the server's
  // CancelConnection runs on a thread of its own (LSRV_Server::CancelConnectionLater),
  // since the connection's close needs locks this thread holds.
  void KillConnection(drel::luint32 connectionId) override;
  // Does nothing.
  void SetUserOption(const drel::String& name, const drel::String& value) override;
  // False.
  bool IsUserInGroup(const drel::String& user, const drel::String& group) override;
  // Does nothing.
  void ReloadSettings() override;
};
