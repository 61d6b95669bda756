// LSRV_DatabaseRegistry: the registered databases and report projects, and the
// databases open at the moment.
//
// A registration is a sysdatabase row (name, path, isProject) of the system database;
// names are stored lower-cased and without the database extension, and every operation
// here brings the name it is given to that form first (NormalizeDatabaseName). The
// open-database map, ordered by name, holds the root holder of each open database
// (the system database's under "master") and keeps it alive while it is in the map.
//
// Names and paths reach the system database only as bound values. A name that a client
// asks to register must be a plain name (IsPlainName): anything else raises
// xConnectionError 0x82520 and writes nothing.
//
// Locks (order: server lock, then kernel lock), held by the caller and asserted here:
// RegisterDatabase, UnregisterDatabase and RemoveDatabaseEntry require both; the others
// the kernel lock. The map and the use counts change only under the kernel lock.
#pragma once
#include "Server/LSRV_Locks.h"

#include <map>

#include "LShared/EncryptionKey.h"
#include "ServerObjects/LSRV_Database_wrap.h"
#include "ServerObjects/LSRV_SystemDatabase.h"

class LSRV_DatabaseRegistry {
 public:
  // Registration states of get_RegistrationState.
  enum { kNotRegistered = 0, kRegisteredNotOpenable = 1, kRegisteredOpenable = 2 };
  typedef std::map<drel::String, drel::smart_ptr<LSRV_Database_wrap>> DatabaseMap;

  LSRV_DatabaseRegistry(LSRV_SystemDatabase& system, LSRV_Lock& serverLock);

  // Registers name at path (empty: the child name of the projects or databases catalog;
  // else the child name of the folder path, with the kernel's extension appended for a
  // database name without one). Nothing is opened. A name unregistered while still in
  // use gets its close-on-last-release mark cleared and its row written again.
  // Raises 0x82520 for a name that is not plain, xOSFileError 0x59501 for a name whose file
  // is one the kernel keeps beside a database (drel::IsCompanionFile: its log, journals,
  // working files), xConnectionError 0x82510 when the name
  // is registered and open or openable, 0x82512 when the row is not written; kernel
  // errors (a location that cannot be resolved, a file that is no kernel database) pass
  // before anything is written. Requires the server and kernel locks.
  void RegisterDatabase(const drel::String& name, const drel::String& path, bool isProject);
  // Puts (n, holder) into the map when addToMap, and writes the row (n, the path of the
  // holder's database, isProject) when n has none; n is the holder's database name when
  // name is empty (the server's own calls), else name normalised. Raises 0x82512 when
  // the INSERT does not add one row. Requires the kernel lock.
  void AddDatabaseEntry(LSRV_Database_wrap* holder, const drel::String& name, bool addToMap, bool isProject);
  // For the start, once the system database is open and before any other opens: what a new
  // database killed half-way left (its mark, drel::ResolveNewDatabaseMarks) in the databases
  // and projects folders goes, unless its name was registered. Requires the kernel lock.
  void ResolveNewDatabaseMarks();
  // kNotRegistered, kRegisteredNotOpenable or kRegisteredOpenable. A name that is
  // registered but not open is probed by opening its path with a holder of its own;
  // the probe closes what it opened. Requires the kernel lock.
  drel::luint16 get_RegistrationState(const drel::String& name);
  // Deletes the row; true when nothing uses the database any more (it is closed, and its
  // files deleted when dropFiles), false when users remain (the last release closes it).
  // Raises xConnectionError 0x8250F for "master" and 0x82504 when no row was deleted.
  // Requires the server and kernel locks.
  bool UnregisterDatabase(const drel::String& name, bool dropFiles);
  // UnregisterDatabase with the holder's database name. Requires both locks.
  bool RemoveDatabaseEntry(LSRV_Database_wrap* holder, bool dropFiles);
  // The registered path. Raises xInternalError 0x82504 for a name without a row,
  // xConnectionError 0x82512 when the query gives no cursor or no record. Requires the
  // kernel lock.
  drel::String get_DatabasePath(const drel::String& name);

  // The holder the caller is to use, with one more user counted at the root: an open
  // database's root (after the keys were verified), to which callerHolder is attached
  // when given; else the database is opened from its registered path in callerHolder (or
  // a new holder), with the keys given, and enters the map. The caller holds the result
  // and gives it back through ReleaseDatabase. Raises xInternalError 0x82504 for an
  // unregistered name, xConnectionError 0x8251A while another session replaces the open
  // database's file (LSRV_Database_wrap::get_BeingReplaced); kernel errors (a wrong key, a
  // file that cannot be opened) pass. Requires the kernel lock.
  drel::smart_ptr<LSRV_Database_wrap> OpenRegisteredDatabase(const drel::String& name,
                                                             const drel::smart_ptr<drel::EncryptionKey>& key,
                                                             const drel::smart_ptr<drel::EncryptionKey>& structureKey,
                                                             LSRV_Database_wrap* callerHolder);
  // One user fewer; flushes the database; when the database was unregistered in use and
  // this was its last user, it leaves the map and is closed. Answers the remaining use
  // count. Requires the kernel lock.
  drel::luint32 ReleaseDatabase(LSRV_Database_wrap* holder);

  // Whether name (normalised) is registered as a report project. Requires the kernel lock.
  bool IsRegisteredProject(const drel::String& name);

  // Rows with isProject false / true. Require the kernel lock.
  drel::luint16 get_RegisteredDatabaseCount();
  drel::luint16 get_RegisteredProjectCount();
  // The name of the row at the cursor position index (as the kernel counts them), without
  // its extension; empty when there is none. Require the kernel lock.
  drel::String get_RegisteredDatabaseName(drel::luint16 index);
  drel::String get_RegisteredProjectName(drel::luint16 index);

  // Closes every open database in name order, each with its "Database '%s' closed" line,
  // and empties the map; each leaves the map before its close, whose log is folded in
  // through the kernel's sync runner (drel::CloseWithLogFolded). Requires the kernel lock;
  // nobody else may use the databases meanwhile (the stop's).
  void CloseDatabases();

  // The root holder of an open database, or null. Requires the kernel lock.
  drel::smart_ptr<LSRV_Database_wrap> get_OpenDatabase(const drel::String& name) const;
  // The map itself. Requires the kernel lock.
  const DatabaseMap& get_OpenDatabases() const { return mOpen; }

 private:
  drel::luint16 CountRows(bool isProject);
  drel::String NameAt(bool isProject, drel::luint16 index);
  void ForgetRoot(LSRV_Database_wrap* root);

  LSRV_SystemDatabase& mSystem;
  LSRV_Lock& mServerLock;
  DatabaseMap mOpen;
};
