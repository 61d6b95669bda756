// LSRV_ServerSettings: the server object's own settings, the ones the settings table
// (LSRV_Settings.h) reads and writes beside the framework's (ports, pool, time-outs, log
// outputs): the kernel's cache, hosting mode, the catalogs' folders, Bonjour's names, the
// scheduler, the logins' and privileges' flags and the default administrator.
//
// Locks: written under the server lock only (the configuration's ApplyConfig, a variable's
// ApplyVariable). Read under the server lock, except where a path reads a setting on its
// way (a request's FlushEachDataChanges and PrivilegesEnable, a login's UseOldPasswords,
// the scheduler's ScheduleEnable, the catalogs' folders): a change applies from its next
// read on.
#pragma once
#include "LShared/String.h"

class LSRV_ServerSettings {
 public:
  drel::luint32 get_CacheSize() const { return mCacheSize; }
  void put_CacheSize(drel::luint32 megabytes);  // compared unsigned: above 1024 gives 1024, 0 gives 1
  bool get_HostingMode() const { return mHostingMode; }
  void put_HostingMode(bool on) { mHostingMode = on; }
  const drel::String& get_SystemCatalog() const { return mSystemCatalog; }
  const drel::String& get_SystemProjectCatalog() const { return mSystemProjectCatalog; }
  const drel::String& get_SystemBackupCatalog() const { return mSystemBackupCatalog; }
  const drel::String& get_LogFilesLocation() const { return mLogFilesLocation; }
  void put_SystemCatalog(const drel::String& s) { mSystemCatalog = s; }
  void put_SystemProjectCatalog(const drel::String& s) { mSystemProjectCatalog = s; }
  // A value that begins with ';' counts as empty.
  void put_SystemBackupCatalog(const drel::String& s);
  void put_LogFilesLocation(const drel::String& s) { mLogFilesLocation = s; }
  bool get_BonjourEnable() const { return mBonjourEnable; }
  const drel::String& get_BonjourProtocolName() const { return mBonjourProtocolName; }
  const drel::String& get_BonjourServiceName() const { return mBonjourServiceName; }
  void put_BonjourEnable(bool on) { mBonjourEnable = on; }
  void put_BonjourProtocolName(const drel::String& s) { mBonjourProtocolName = s; }
  void put_BonjourServiceName(const drel::String& s) { mBonjourServiceName = s; }
  bool get_ScheduleEnable() const { return mScheduleEnable; }
  void put_ScheduleEnable(bool on) { mScheduleEnable = on; }
  bool get_UseOldPasswords() const { return mUseOldPasswords; }
  bool get_FlushEachDataChanges() const { return mFlushEachDataChanges; }
  bool get_PrivilegesEnable() const { return mPrivilegesEnable; }
  void put_UseOldPasswords(bool on) { mUseOldPasswords = on; }
  void put_FlushEachDataChanges(bool on) { mFlushEachDataChanges = on; }
  void put_PrivilegesEnable(bool on) { mPrivilegesEnable = on; }
  // The remote objects one session may hold at once (read by every object's making).
  drel::luint32 get_MaxSessionObjects() const { return mMaxSessionObjects; }
  void put_MaxSessionObjects(drel::luint32 count) { mMaxSessionObjects = count < 16 ? 16 : count; }  // below 16 gives 16
  // The built-in administrator made with a new system database; never logged.
  const drel::String& get_DefaultAdminName() const { return mDefaultAdminName; }
  const drel::String& get_DefaultAdminPassword() const { return mDefaultAdminPassword; }
  void put_DefaultAdminName(const drel::String& s) { mDefaultAdminName = s; }
  void put_DefaultAdminPassword(const drel::String& s) { mDefaultAdminPassword = s; }

 private:
  drel::luint32 mCacheSize = 10;
  bool mHostingMode = false;
  drel::String mSystemCatalog{"databases"};
  drel::String mSystemProjectCatalog{"projects"};
  drel::String mSystemBackupCatalog;
  drel::String mLogFilesLocation{"llogs"};
  bool mBonjourEnable = true;
  drel::String mBonjourProtocolName{"lorandel"};
  drel::String mBonjourServiceName;
  bool mScheduleEnable = false;
  bool mUseOldPasswords = false;
  bool mFlushEachDataChanges = false;
  bool mPrivilegesEnable = false;
  drel::luint32 mMaxSessionObjects = 50000;
  drel::String mDefaultAdminName{"zx"};
  drel::String mDefaultAdminPassword{"zx"};
};
