// LSRV_Server: the database server, the one server object of the process.
//
// Reached through GetLorandelServerInstance (ACE_Singleton<LSRV_Server,
// ACE_Thread_Mutex>). Adds to the reactor server the kernel and the configuration
// keys, and composes the parts that hold the rest, each stating its own lock rule:
// its settings (LSRV_ServerSettings), the catalogs' folders (LSRV_CatalogLocations),
// the client map (LSRV_ClientMap), the services (LSRV_ServerServices), the system
// database, registered databases and users (LSRV_SystemDatabase,
// LSRV_DatabaseRegistry, LSRV_UserRegistry), the road of the requests through
// the locks (LSRV_Combiner) and the write-back of the settings (LSRV_SettingsFile).
#pragma once
#include <functional>
#include <ace/Thread_Mutex.h>
#include <ace/Singleton.h>
#include <ace/Thread_Manager.h>

#include <string>

#include "Server/LSRV_Combiner.h"
#include "Server/LSRV_Locks.h"
#include "Server/L_TP_Reactor_Server.h"
#include "ServerObjects/LSRV_CatalogLocations.h"
#include "ServerObjects/LSRV_ClientMap.h"
#include "ServerObjects/LSRV_DatabaseRegistry.h"
#include "ServerObjects/LSRV_ServerServices.h"
#include "ServerObjects/LSRV_ServerSettings.h"
#include "ServerObjects/LSRV_SettingsFile.h"
#include "ServerObjects/LSRV_SystemDatabase.h"
#include "ServerObjects/LSRV_UserRegistry.h"

class LSRV_Server : public L_TP_Reactor_Server {
 public:
  // Connection id -> connection, filled by the accept strategies.
  typedef LSRV_ClientMap::Map ClientMap;

  LSRV_Server(drel::luint16 port = 15432, drel::luint16 backlog = 20, drel::luint32 threads = 5);
  ~LSRV_Server() override;

  // Re-applies the calling thread's log settings, then ends the connection at once
  // (L_TP_Reactor_ClientHandler_Ex::Cancel: its statement interrupted, its socket shut
  // down; its own pool thread closes it and releases its objects). Takes only the client
  // map's own lock, none that the connection's work holds, so it never waits for that
  // work. Returns 0; raises drel::xInternalError 0x99513 for an unknown id.
  int CancelConnection(unsigned int connectionId) override;
  // The end alone, without the log settings: the connection
  // with this id is cancelled as above and its debug line logged; false, and nothing logged,
  // when there is none. Takes only the client map's own lock.
  bool EndConnectionNow(drel::luint32 connectionId);
  // Runs then(true) once the connection with this id (the one that has it now) has ended
  // (its work interrupted, its session out of the client map and cleaning up), or then(false)
  // once `seconds` have passed, on the condition watch's thread (get_ConditionWatch), so
  // that nothing waits meanwhile. False when no connection has the id, or nothing can wait
  // (the server stops): then has not run. Takes only the client map's own lock; then must
  // not wait for the server or kernel lock.
  bool WhenConnectionEnds(drel::luint32 connectionId, double seconds, std::function<void(bool ended)> then);
  // The connection that the request under way ended before its turn for the locks (its
  // KILL CONNECTION statement, recognised ahead), 0 when none: its statement's KillConnection
  // then finds it gone and answers as for a connection it ended itself. Set for the length
  // of the request's locked part (EndedAheadScope). Requires the kernel lock.
  drel::luint32 get_EndedAhead() const { return mEndedAhead; }
  class EndedAheadScope {
   public:
    EndedAheadScope(LSRV_Server& server, drel::luint32 connectionId) : mServer(server) {
      mServer.mEndedAhead = connectionId;
    }
    ~EndedAheadScope() { mServer.mEndedAhead = 0; }

   private:
    LSRV_Server& mServer;
  };
  // The reactor server's Stop and Restart, which first interrupt the kernel's running
  // statements (drel::InterruptStatements, until the kernel starts again): a statement that
  // never ends holds the server and kernel locks the stop needs. Take no lock before that.
  int Stop() override;
  int Restart() override;
  // Requires the server lock: the notifier, the reactor server's Open, the
  // banner on a first start, the kernel, the services, "Server started" and
  // the port lines.
  int Open() override LSRV_REQUIRES(mLock);
  // The reactor server's, then the scheduler (whose thread ends at once while the server
  // restarts, so it starts once the server runs). Requires the server lock.
  int BeginServing() override LSRV_REQUIRES(mLock);
  // Requires the server lock: the keys of the settings table (LSRV_Settings.h) section by
  // section (GENERAL, HTTP, SSL, SNMP, BONJOUR, SCHEDULE, LKERNEL, LOGGING); a missing
  // key leaves its setting as it is; a missing section is added in memory. 0.
  int ApplyConfig(Util::L_Config& config) override LSRV_REQUIRES(mLock);
  // Writes DefaultConfigText to fileName (through a temporary file synced before its
  // rename); 0, also when it could not be written.
  int WriteDefaultConfig(const std::string& fileName) override;

  // The generated default configuration file, byte for byte (made from the settings
  // table once).
  static const char* DefaultConfigText();

  // The folders of the catalogs (LSRV_CatalogLocations.h).
  LSRV_CatalogLocations& get_Catalogs() { return mCatalogs; }
  // The logs folder of the settings, at each use; a new reference.
  drel::smart_ptr<drel::I_Location> GetLogsCatalogLocation() override;

  // Client map (LSRV_ClientMap.h). The registration takes only the map's lock: the accept
  // waits for no work under the server lock. The removal requires the server lock.
  void RegisterClient(drel::luint32 connectionId, L_TP_Reactor_ClientHandler_Ex* handler) override;
  void UnregisterClient(drel::luint32 connectionId, L_TP_Reactor_ClientHandler_Ex* handler) override
      LSRV_REQUIRES(mLock);
  // Whether the map holds that handler under the id. Takes only the map's lock.
  bool HoldsClient(drel::luint32 connectionId, L_TP_Reactor_ClientHandler_Ex* handler) override {
    return mClients.Holds(connectionId, handler);
  }
  // A copy of the client map (the map's own lock taken). Requires the server lock, which
  // keeps the sessions found there from ending while the caller uses them.
  ClientMap get_Clients() LSRV_REQUIRES(mLock);

  // Starts the kernel with CacheSize (requires the server lock).
  void InitKernel();
  // Closes the open databases and shuts the kernel down when it was started
  // (requires the server lock).
  void CloseDatabases();

  // The system database, registered databases and users (LSRV_Server_Databases.cpp;
  // the contracts and locks are those of LSRV_SystemDatabase, LSRV_DatabaseRegistry
  // and LSRV_UserRegistry). The registration and catalog getters (get_RegistrationState,
  // get_DatabasePath, get_Registered*) require the kernel lock of the caller and assert it.
  // Opens, creates and upgrades master.lrdb and registers it as "master" (requires the
  // server lock; host thread, inside the start). Raises the kernel's error.
  void OpenSystemDatabase() LSRV_REQUIRES(mLock);
  // Closes the system database and releases its holder (requires the server lock).
  void CloseSystemDatabase() LSRV_REQUIRES(mLock);
  // The system database's holder (null while the server is stopped). Requires the server
  // lock or the kernel lock (a restart replaces it).
  drel::smart_ptr<LSRV_Database_wrap> get_SystemDatabase() const { return mSystemDatabase.get_Holder(); }
  // The registrations: RegisterDatabase, UnregisterDatabase and RemoveDatabaseEntry require
  // the server and kernel locks, the opens and releases the kernel lock.
  void RegisterDatabase(const drel::String& name, const drel::String& path, bool isProject)
      LSRV_REQUIRES(mLock, gKernelLock);
  void AddDatabaseEntry(LSRV_Database_wrap* holder, const drel::String& name, bool addToMap, bool isProject);
  drel::luint16 get_RegistrationState(const drel::String& name) LSRV_REQUIRES(gKernelLock);
  bool UnregisterDatabase(const drel::String& name, bool dropFiles) LSRV_REQUIRES(mLock, gKernelLock);
  bool RemoveDatabaseEntry(LSRV_Database_wrap* holder, bool dropFiles) LSRV_REQUIRES(mLock, gKernelLock);
  drel::String get_DatabasePath(const drel::String& name) LSRV_REQUIRES(gKernelLock);
  drel::smart_ptr<LSRV_Database_wrap> OpenRegisteredDatabase(const drel::String& name, const drel::smart_ptr<drel::EncryptionKey>& key,
                                                             const drel::smart_ptr<drel::EncryptionKey>& structureKey,
                                                             LSRV_Database_wrap* callerHolder)
      LSRV_REQUIRES(gKernelLock);
  drel::luint32 ReleaseDatabase(LSRV_Database_wrap* holder) LSRV_REQUIRES(gKernelLock);
  drel::luint16 get_RegisteredDatabaseCount() LSRV_REQUIRES(gKernelLock);
  drel::luint16 get_RegisteredProjectCount() LSRV_REQUIRES(gKernelLock);
  drel::String get_RegisteredDatabaseName(drel::luint16 index) LSRV_REQUIRES(gKernelLock);
  drel::String get_RegisteredProjectName(drel::luint16 index) LSRV_REQUIRES(gKernelLock);
  // The users (LSRV_UserRegistry): the login and the privilege flags require the server
  // lock and the kernel lock, the others the kernel lock.
  bool CheckLogin(const drel::String& name, const drel::String& digest) LSRV_REQUIRES(mLock, gKernelLock);
  drel::luint32 GetPrivilegeFlags(drel::luint32 objectType, const drel::String& user, const drel::String& object)
      LSRV_REQUIRES(mLock, gKernelLock);
  drel::luint32 GetUserRecID(const drel::String& name) LSRV_REQUIRES(gKernelLock);
  drel::luint32 GetPrivilegeRowID(drel::luint32 userRecID, drel::luint16 objectType) LSRV_REQUIRES(gKernelLock);
  void AddUser(const drel::String& name, const drel::String& digest, bool isAdmin) LSRV_REQUIRES(gKernelLock);
  // Drops the user for the session logged in as actingLogin (empty: the server's own work):
  // never that session's own login (0x82518), nor the last administrator (0x8250F);
  // LSRV_UserRegistry::DropUser.
  void DropUser(const drel::String& name, const drel::String& actingLogin) LSRV_REQUIRES(gKernelLock);
  void ChangePassword(const drel::String& name, const drel::String& digest) LSRV_REQUIRES(gKernelLock);
  void SetPrivilege(drel::luint32 objectType, const drel::String& user, const drel::String& object,
                    drel::luint32 mask, bool option) LSRV_REQUIRES(gKernelLock);
  // Cancels, in client-map order, every other client whose session reports the database
  // name open (drel::I_ClientHandler::IsDatabaseOpen); the acting client is spared.
  // Requires the server lock and the kernel lock (the ids are collected under them); each
  // cancel runs on a thread of its own (CancelConnectionLater), since the connection's
  // close needs those locks.
  void DisconnectDatabaseClients(const drel::String& name) LSRV_REQUIRES(mLock, gKernelLock);
  LSRV_DatabaseRegistry& get_Databases() { return mDatabases; }
  // The road of the sessions' requests through the server and kernel locks.
  LSRV_Combiner& get_Combiner() { return mCombiner; }

  // The Bonjour registrations and the scheduler thread (LSRV_ServerServices.h states their
  // lock rule).
  LSRV_ServerServices& get_Services() { return mServices; }

  // The settings of the server object (LSRV_ServerSettings.h).
  LSRV_ServerSettings& get_Settings() { return mSettings; }
  const LSRV_ServerSettings& get_Settings() const { return mSettings; }
  bool get_ProjectFacility() const { return mProjectFacility; }

  // Run-time configuration variables (LSRV_Server_Variables.cpp): the rows of the settings
  // table that are variables, named by their keys in upper case.
  // The current value of a readable variable as text (numbers in decimal, flags "1" or
  // "0"), the name compared without regard to letter case. False for an empty, unknown or
  // unanswered name, with value untouched. Requires the server lock.
  bool GetVariable(const drel::String& name, drel::String& value) LSRV_REQUIRES(mLock);
  // The configuration section a change of the variable is written into; empty for a
  // name that has none.
  static drel::String get_VariableSection(const drel::String& name);
  // Applies value to the running server, the name matched exactly (upper case). Returns 1
  // when applied, 0 for VERBOSELEVEL, -1 for a name that cannot be set (nothing changes).
  // Raises drel::xConnectionError 0x8250F while HostingMode is on and for HOSTINGMODE,
  // 0x82520 for a value holding a line break or NUL. Requires the server lock.
  int ApplyVariable(const drel::String& name, const drel::String& value) LSRV_REQUIRES(mLock);
  // ApplyVariable, then, unless it answered -1, sets the value text as given under the
  // variable's name in its section of the configuration held in memory, and keeps it to be
  // written into "<name>.ini" by WriteSettingsFile. Returns the result of ApplyVariable;
  // raises what it raises. Requires the server lock.
  int SetVariable(const drel::String& name, const drel::String& value) LSRV_REQUIRES(mLock);
  // Whether a variable was set since the last call (which is then forgotten): a request's
  // locked part asks it before it lets the locks go. Requires the server lock.
  bool TakeSettingsUnwritten() LSRV_REQUIRES(mLock);
  // Writes every change SetVariable kept into "<name>.ini" (LSRV_SettingsFile::Write: read
  // again first; a file that cannot be written keeps the changes in memory only, with a
  // warning line). The request that set a variable calls it after its locked part, before
  // its reply. Requires that the calling thread holds neither the server nor the kernel lock.
  void WriteSettingsFile();

  // The kernel's call-back interface of this server (LSQL_Server), made on first use and
  // kept until the server object is destroyed; the server holds its reference. Requires the
  // server lock (the acting client's scope installs it, in a request's locked part).
  drel::lsql::I_Server* get_SqlServer() LSRV_REQUIRES(mLock);
  // Runs CancelConnection(connectionId) on a thread of its own and returns at once; for
  // callers that hold the kernel lock or the server lock, which the connection's close
  // needs. Failures of the cancel itself are logged there and go no further. Raises
  // drel::xConnectionError 0x82512 when the thread cannot be started.
  void CancelConnectionLater(drel::luint32 connectionId);
  // The threads of the administration tasks (restart, shutdown, cancel a connection): a
  // manager of their own, which the pool's join does not wait for (a restart task joins
  // the pool). LorandelServerUninitialize waits for them before the server goes.
  static ACE_Thread_Manager& get_TaskThreads();

  // Version texts of the banner, of the configuration variables VERSION and KERNEL and of
  // SNMP's sysDescr; the kernel's ends in a blank.
  static const char* VersionText();
  static const char* KernelVersionText();

 protected:
  // Runs Cleanup; the close holds the server lock for it.
  void OnClose() override LSRV_REQUIRES(mLock);
  // The server's part of a close: stopped notification, scheduler, kernel,
  // Bonjour. Requires the server lock.
  void Cleanup() LSRV_REQUIRES(mLock);
  // The stop's way of letting its locks go once nobody is served (the closes' folds of the
  // logs): work runs with the server and kernel locks let go, every level this thread holds,
  // and they are taken back in their order after it, also when it raises. The analysis
  // cannot follow levels given back and taken again.
  void RunWithoutStopLocks(const std::function<void()>& work) LSRV_NO_THREAD_SAFETY_ANALYSIS;
  // The notification of a failed open.
  void OnOpenFailed() override;

  LSRV_ServerSettings mSettings;
  LSRV_CatalogLocations mCatalogs{mSettings};
  bool mKernelStarted = false;
  LSRV_ClientMap mClients;
  drel::luint32 mEndedAhead = 0;
  LSRV_ServerServices mServices{*this, [this](const std::function<void()>& wait) {
                                  const int levels = ReleaseServerLockCompletely();
                                  wait();
                                  ReacquireServerLock(levels);
                                }};
  bool mProjectFacility = false;
  drel::smart_ptr<drel::lsql::I_Server> mSqlServer;
  LSRV_SystemDatabase mSystemDatabase{GetKernelMutex()};
  LSRV_DatabaseRegistry mDatabases{mSystemDatabase, get_ServerLock()};
  LSRV_UserRegistry mUsers{mSystemDatabase, get_ServerLock()};
  LSRV_Combiner mCombiner{get_ServerLock(), GetKernelMutex()};
  LSRV_SettingsFile mSettingsFile;
  bool mSettingsUnwritten LSRV_GUARDED_BY(mLock) = false;
};

typedef ACE_Singleton<LSRV_Server, ACE_Thread_Mutex> LSRV_Server_Singleton;
