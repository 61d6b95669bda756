// LSRV_SystemDatabase: the server's own kernel database master.lrdb and its schema.
//
// master.lrdb lives in the databases catalog and holds the users (sysuser), their
// privileges (sysprivilege), the registered databases and projects (sysdatabase) and
// the scheduled events (sysevent). OpenSystemDatabase opens it at every start, creates
// it when the file is missing and brings its schema to version 5 one step at a time:
//   1 -> 2  the stored plain-text passwords become MD5 digests (HashStoredPasswords)
//   2 -> 3  sysprivilege, the user triggers, two privilege rows per user
//   3 -> 4  one project privilege row per user
//   4 -> 5  parentobject_ptr sets NULL on deletion of its target
// sysevent and sysdatabase.isProject are added whenever they are missing.
//
// Every change of a step and the step's new version are committed by one Flush: the
// kernel collects changes in one transaction until Flush, so a crash inside a step
// leaves the file at the previous version with none of the step's changes (a password
// is never hashed twice).
//
// Statements carry names and paths as bound values only. No password or digest is
// ever logged.
//
// Threads and locks: the schema operations run on the host thread inside the server's
// start (server lock held; no session is served yet). Every operation requires the kernel
// lock (the server's start and stop take it for OpenSystemDatabase and CloseSystemDatabase).
#pragma once
#include "Server/LSRV_Locks.h"

#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "LShared/Location.h"
#include "LShared/String.h"
#include "LShared/Value.h"
#include "ServerObjects/LSRV_AfterChange.h"
#include "ServerObjects/LSRV_Database_wrap.h"
#include "lkernel/Kernel.h"

// What the system database is made from; read at each OpenSystemDatabase.
struct LSRV_SystemSettings {
  // The folders of SystemCatalog and SystemProjectCatalog.
  drel::smart_ptr<drel::I_Location> databasesCatalog;
  drel::smart_ptr<drel::I_Location> projectsCatalog;
  // DefaultAdminName / DefaultAdminPassword: the administrator of a new system database.
  drel::String defaultAdminName{"zx"};
  drel::String defaultAdminPassword{"zx"};
};

// Bound values of one statement, in the order of its '?' parameters.
class LSRV_SqlValues {
 public:
  LSRV_SqlValues();
  LSRV_SqlValues& Str(const drel::String& v);
  LSRV_SqlValues& Bool(bool v);
  LSRV_SqlValues& ULong(drel::luint32 v);
  const drel::smart_ptr<drel::ArrayOfValues>& get() const { return mValues; }

 private:
  drel::smart_ptr<drel::ArrayOfValues> mValues;
};

class LSRV_SystemDatabase {
 public:
  static const drel::luint16 kCurrentVersion = 5;
  static const char* const kFileName;  // "master.lrdb"

  explicit LSRV_SystemDatabase(LSRV_Lock& kernelLock);
  ~LSRV_SystemDatabase();
  LSRV_SystemDatabase(const LSRV_SystemDatabase&) = delete;
  LSRV_SystemDatabase& operator=(const LSRV_SystemDatabase&) = delete;

  void put_Settings(const LSRV_SystemSettings& settings) { mSettings = settings; }
  const LSRV_SystemSettings& get_Settings() const { return mSettings; }

  // Deletes the working files of rewrites, loads and clones that a killed process left in
  // the databases and projects catalogs; then opens master.lrdb in the databases catalog,
  // creates it when the file is missing,
  // hashes version-1 passwords, upgrades to version 5 and adds sysevent and isProject
  // when missing. The caller then registers the holder as "master". Raises the kernel's
  // error (after its log line) when the database can be neither opened nor created; an
  // upgrade error passes unlogged, the version staying at the last finished step. Requires
  // the kernel lock.
  void OpenSystemDatabase();
  // A new system database at location, at version 2, with the default administrator.
  // Logs and re-raises any xException.
  void CreateSystemDatabase(const drel::I_Location* location) LSRV_REQUIRES(mKernelLock);
  // sysdatabase (name, path) and sysuser (name, password, is_admin).
  void CreateSystemTables();
  // The default administrator (digest of DefaultAdminPassword); a failure is logged as a
  // warning and not raised.
  void AddDefaultAdmin();
  // Version 1 only: every stored password becomes its digest; version 2; one Flush.
  void HashStoredPasswords();
  // Versions 2 -> 3 -> 4 -> 5, each step flushed with its new version.
  void UpgradeSystemDatabase() LSRV_REQUIRES(mKernelLock);
  // The triggers sysOnNewUser and sysOnEditUser.
  void CreateUserTriggers();
  // sysevent, when it is missing (no version change, no flush).
  void AddEventTable() LSRV_REQUIRES(mKernelLock);
  // sysdatabase.isProject, when it is missing, false in every row.
  // The steps of the open from CreateSystemDatabase to here require the kernel lock, which
  // OpenSystemDatabase holds for them.
  void AddProjectFlag() LSRV_REQUIRES(mKernelLock);

  // Closes the database (drel::CloseWithLogFolded: the commit, the log folded in through the
  // kernel's sync runner, the close) and releases the holder. Harmless when closed. Requires
  // the kernel lock; nobody else may use the database meanwhile (the stop's).
  void CloseSystemDatabase();

  // The holder (null before OpenSystemDatabase and after CloseSystemDatabase).
  const drel::smart_ptr<LSRV_Database_wrap>& get_Holder() const { return mHolder; }
  drel::smart_ptr<drel::lsql::I_SqlDatabase> get_SqlDatabase() const;
  drel::smart_ptr<drel::I_Database> get_BaseDatabase() const;
  // Whether the system database is held and open.
  bool get_IsOpen() const;

  // Statements on the system database, values bound to the '?' parameters. Select
  // answers the cursor (null when the kernel gives none); Execute the number of changed
  // records. Kernel errors pass. Require the kernel lock.
  drel::smart_ptr<drel::lsql::I_Cursor> Select(const char* statement, const LSRV_SqlValues& values,
                                               drel::lint16 cursorLocation = 1, drel::lint16 lockType = 2,
                                               drel::lint16 direction = 1);
  drel::luint32 Execute(const char* statement, const LSRV_SqlValues& values);
  // Commits the changes so far and syncs them: the sync left to this thread's
  // LSRV_SystemSyncsAfterStatement while one lives (around every request's command), else
  // made at once through the kernel's sync runner (the server's start, before anything is
  // served). Requires the kernel lock.
  void Flush();

  LSRV_Lock& get_KernelLock() { return mKernelLock; }

 private:
  drel::smart_ptr<drel::I_Table> RequireTable(const char* name) const;
  void AddPrivilegeRows(drel::luint16 objectType, bool withServerRow);

  LSRV_Lock& mKernelLock;
  LSRV_SystemSettings mSettings;
  drel::smart_ptr<LSRV_Database_wrap> mHolder;
};

// While one lives on a thread, the system database's flushes made on it (a request's command
// that changed users, rights or registrations: an administrator's statement, through the
// kernel's call-backs, or session command) commit at once and leave their syncs to it: a
// statement is the kernel's until it ends, so the locks cannot go inside it. Run makes the
// syncs once the command has ended, with the locks let go (withoutLocks), before its reply.
// Made around a request's command in its locked part; one that raises before Run makes the
// syncs it was left in its end, with the locks let go as well, and logs their failure (the
// request is answered with its own error after them).
class LSRV_SystemSyncsAfterStatement {
 public:
  explicit LSRV_SystemSyncsAfterStatement(const LSRV_WithoutLocks& withoutLocks);
  ~LSRV_SystemSyncsAfterStatement();
  LSRV_SystemSyncsAfterStatement(const LSRV_SystemSyncsAfterStatement&) = delete;
  LSRV_SystemSyncsAfterStatement& operator=(const LSRV_SystemSyncsAfterStatement&) = delete;

  // Whether a scope of this thread took the sync of file (then its Run makes it).
  static bool Take(const std::string& file);
  // The syncs taken, each file once, through withoutLocks; raises as a flush (the request is
  // then answered with that error). Requires the kernel lock.
  void Run();

 private:
  // The syncs taken so far, each file once, through withoutLocks; the list is empty after.
  void RunTaken();

  LSRV_WithoutLocks mWithoutLocks;
  std::vector<std::string> mFiles;
  LSRV_SystemSyncsAfterStatement* mOuter;
};
