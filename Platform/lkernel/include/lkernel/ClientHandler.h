// drel::I_ClientHandler: what the kernel asks of the client on whose behalf it works.
//
// The server implements this interface (one object per session) and installs the acting
// one in drel::gpCurrentClientHandler before every kernel call. The kernel calls the
// operations by slot; their order below is fixed. Every operation is called by the kernel
// on the thread of a kernel call, with the kernel lock held.
#pragma once
#include "LShared/Arrays.h"
#include "LShared/String.h"
#include "LShared/Unknown.h"

namespace drel {

class I_Database;
class I_Encryptable;
class I_Location;
namespace lsql {
class I_SqlDatabase;
}

class I_ClientHandler {
 public:
  // Slot 0.
  virtual ~I_ClientHandler() = default;
  // Slot 1. Whether the client may do what any bit of mask stands for on database.
  virtual bool CheckPrivilege(smart_ptr<I_Database> database, luint32 mask) = 0;
  // Slot 2. The kernel database's date and time format changed; the client copies it.
  virtual void SyncDateTimeFormat(smart_ptr<I_Database> database) = 0;
  // Slot 3. Applies a key the client sent for object before the kernel opens it;
  // may raise xEncryptionError 0x61502.
  virtual void ApplyPendingEncryptionKey(smart_ptr<I_Encryptable> object) = 0;
  // Slot 4. Whether the client has the database of this name open.
  virtual bool IsDatabaseOpen(const String& name) = 0;
  // Slot 5. Whether the client has the report project of this name open.
  virtual bool IsProjectOpen(const String& name) = 0;
  // Slots 6, 7. GRANT / REVOKE: object type 0 server, 1 database, 2 project; users are
  // single-byte names. Raise xConnectionError 0x82519 for a client that is no administrator.
  virtual void GrantPrivilege(luint32 objectType, const String& objectName, luint32 flags,
                              smart_ptr<ArrayOfClasses<String>> users) = 0;
  virtual void RevokePrivilege(luint32 objectType, const String& objectName, luint32 flags,
                               smart_ptr<ArrayOfClasses<String>> users) = 0;
  // Slot 8. The user name the client logged in with.
  virtual const String& get_Login() const = 0;
  // Slot 9. Forgets the client's current database when it is no longer held open.
  virtual void ValidateCurrentDatabase() = 0;
  // Slot 10. The SQL database of this name for the client, with a reference for the caller.
  virtual smart_ptr<lsql::I_SqlDatabase> get_SqlDatabase(const String& name) = 0;
  // Slots 11, 12. Creates / opens a kernel database by name on the client's behalf.
  virtual void CreateKernelDatabase(smart_ptr<I_Database> database, const String& name) = 0;
  virtual void OpenKernelDatabase(smart_ptr<I_Database> database, const String& name) = 0;
  // Slot 13. Whether a database of this name is registered and can be opened.
  virtual bool IsRegistered(const String& name) = 0;
  // Slots 14 to 16. The client's language.
  virtual void put_Language(const String& language) = 0;
  virtual const String& get_Language() const = 0;
  virtual luint32 get_LanguageID() const = 0;
  // Slots 17, 18. A number the kernel keeps per client (0 until stored).
  virtual void put_ClientValue(luint32 value) = 0;
  virtual luint32 get_ClientValue() const = 0;
  // Slot 19. The sequence number of the client's session.
  virtual luint32 get_ConnectionNumber() const = 0;
  // Slots 20 to 23. The server's registered databases and projects.
  virtual luint32 get_RegisteredDatabaseCount() = 0;
  virtual luint32 get_RegisteredProjectCount() = 0;
  virtual String get_RegisteredDatabaseName(luint32 index) = 0;
  virtual String get_RegisteredProjectName(luint32 index) = 0;
  // Slot 24. The folder of backups, with a reference for the caller.
  virtual smart_ptr<I_Location> get_BackupCatalogLocation() = 0;
};

}  // namespace drel
