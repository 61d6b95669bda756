// drel::lsql::I_Server (1905): the call-back through which the kernel's SQL layer asks its
// host server for server-level work (variables, registrations, users, connections).
//
// The server implements it and installs it with drel::lsql::SetServer for the requests of
// administrators only; null otherwise. The kernel calls the operations by slot on the
// thread of a kernel call, with the kernel lock held; an implementation that takes the
// server lock does so as a recursive re-entry. Failures raised by an operation pass out of
// the SQL statement that caused the call. Slot numbers count the destructor as slot 0 and
// the three I_Unknown operations as slots 1 to 3.
#pragma once
#include "LShared/String.h"
#include "LShared/Unknown.h"

namespace drel {
namespace lsql {

class I_Server : public I_Unknown {
 public:
  static const luint32 kIID = 1905;

  // Slot 4. The server's description; this server answers an empty string.
  virtual String get_Description() = 0;
  // Slots 5, 6. A configuration variable's value as text; empty for an unknown name.
  virtual String GetVariable(const String& name) = 0;
  virtual String GetVariable(const UChar* name) = 0;
  // Slots 7, 8. Sets a configuration variable: 1 applied, 0 not applied, -1 unknown name.
  virtual int SetVariable(const String& name, const String& value) = 0;
  virtual int SetVariable(const UChar* name, const UChar* value) = 0;
  // Slot 9. The number of variables the server lists; this server answers 0.
  virtual luint32 get_VariableCount() = 0;
  // Slot 10. Registers a database file under name (path empty: the databases folder).
  virtual void RegisterDatabase(const String& name, const String& path) = 0;
  // Slot 11. Renames a registration; not offered (does nothing).
  virtual void RenameDatabase(const String& name, const String& newName) = 0;
  // Slot 12. Removes a registration, never the files; false while clients hold it open.
  virtual bool UnregisterDatabase(const String& name) = 0;
  // Slot 13. Whether a registered database is encrypted; this server answers false.
  virtual bool IsDatabaseEncrypted(const String& name) = 0;
  // Slot 14. Ends the connections of other clients that have the database open.
  virtual void DisconnectDatabaseClients(const String& name) = 0;
  // Slots 15 to 18: the same for report projects.
  virtual void RegisterProject(const String& name, const String& path) = 0;
  virtual void RenameProject(const String& name, const String& newName) = 0;
  virtual bool UnregisterProject(const String& name) = 0;
  virtual bool IsProjectEncrypted(const String& name) = 0;
  // Slots 19, 20. Numbers of registered databases and projects.
  virtual luint16 get_DatabaseCount() = 0;
  virtual luint16 get_ProjectCount() = 0;
  // Slots 21, 22. Descriptions of a registration by index; this server answers null.
  virtual smart_ptr<I_Unknown> get_DatabaseInfo(luint32 index) = 0;
  virtual smart_ptr<I_Unknown> get_ProjectInfo(luint32 index) = 0;
  // Slot 23. Creates a user from its plain password (the server stores its digest only).
  virtual void CreateUser(const String& name, const String& password, bool isAdmin) = 0;
  // Slot 24. Changes a user; not offered (does nothing).
  virtual void AlterUser(const String& name, const String& password, bool isAdmin) = 0;
  // Slot 25. Drops a user.
  virtual void DropUser(const String& name) = 0;
  // Slots 26 to 28. Group and role changes; not offered (do nothing).
  virtual void DropGroup(const String& name) = 0;
  virtual void AddUserToGroup(const String& user, const String& group) = 0;
  virtual void RemoveUserFromGroup(const String& user, const String& group) = 0;
  // Slot 29. The number of groups; this server answers 0.
  virtual luint32 get_GroupCount() = 0;
  // Slot 30. Renames a user; not offered (does nothing).
  virtual void RenameUser(const String& name, const String& newName) = 0;
  // Slot 31. Ends the connection with this id (the close is deferred off the calling thread).
  virtual void KillConnection(luint32 connectionId) = 0;
  // Slot 32. Sets a per-user option; not offered (does nothing).
  virtual void SetUserOption(const String& name, const String& value) = 0;
  // Slot 33. Whether a user belongs to a group; this server answers false.
  virtual bool IsUserInGroup(const String& user, const String& group) = 0;
  // Slot 34. Reloads the server's settings; not offered (does nothing).
  virtual void ReloadSettings() = 0;
};

}  // namespace lsql
}  // namespace drel
