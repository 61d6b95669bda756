#include "ServerObjects/LSRV_Server.h"

#include <ace/Guard_T.h>
#include <ace/Log_Msg.h>

#include <mutex>

#include "LNETW_Trace.h"
#include "LShared/Exceptions.h"
#include "LShared/Startup.h"
#include "lkernel/Kernel.h"
#include "Utilities/LSRV_LoggableText.h"
#include "Utilities/Notifications.h"

using drel::luint32;
using drel::wire::LogEnabled;
using drel::wire::LogLine;

namespace {

typedef drel::smart_ptr<drel::I_Location> LocationRef;

// The databases, projects and backup folders, computed on first use and kept
// for the process. Their own mutex: they are asked for from several threads.
std::mutex gCatalogMutex;
LocationRef gDatabasesCatalog;
LocationRef gProjectsCatalog;
LocationRef gBackupCatalog;

LocationRef CatalogLocation(const drel::String& setting, const char* builtIn) {
  if (!setting.EqualsNoCase(drel::String(builtIn))) return drel::CreateDiskLocation(setting);
  LocationRef folder = drel::I_Disk_Location::GetAppLocation()->get_ChildLocation(drel::String(builtIn));
  if (!folder->get_IsFolder()) {
    try {
      drel::CreateFolder(folder.get());
    } catch (const drel::xException&) {
      // Not reported here: whoever uses the folder meets the failure (a log
      // file that cannot be opened, a database that cannot be created).
    }
  }
  return folder;
}

LocationRef CachedCatalogLocation(LocationRef& cache, const drel::String& setting, const char* builtIn) {
  std::lock_guard<std::mutex> lock(gCatalogMutex);
  if (!cache) cache = CatalogLocation(setting, builtIn);
  return cache;
}

}  // namespace

const char* LSRV_Server::VersionText() { return "3.6.2"; }
const char* LSRV_Server::KernelVersionText() { return "3.6.2 (SQLite) "; }

LSRV_Server::LSRV_Server(drel::luint16 port, drel::luint16 backlog, drel::luint32 threads)
    : L_TP_Reactor_Server(port, backlog, threads) {}

LSRV_Server::~LSRV_Server() = default;

LocationRef LSRV_Server::GetDatabasesCatalogLocation() {
  return CachedCatalogLocation(gDatabasesCatalog, mSystemCatalog, "databases");
}

LocationRef LSRV_Server::GetProjectsCatalogLocation() {
  return CachedCatalogLocation(gProjectsCatalog, mSystemProjectCatalog, "projects");
}

LocationRef LSRV_Server::GetBackupCatalogLocation() {
  return CachedCatalogLocation(gBackupCatalog, mSystemBackupCatalog, "");
}

LocationRef LSRV_Server::GetLogsCatalogLocation() { return CatalogLocation(mLogFilesLocation, "llogs"); }

void LSRV_Server::ForgetDatabasesCatalogLocation() {
  std::lock_guard<std::mutex> lock(gCatalogMutex);
  gDatabasesCatalog.reset();
}

void LSRV_Server::RegisterClient(luint32 connectionId, L_TP_Reactor_ClientHandler_Ex* handler) {
  ACE_GUARD(ACE_Recursive_Thread_Mutex, guard, mLock);
  ACE_GUARD(ACE_Thread_Mutex, mapGuard, mClientsLock);
  mClients[connectionId] = handler;
}

void LSRV_Server::UnregisterClient(luint32 connectionId, L_TP_Reactor_ClientHandler_Ex* handler) {
  ACE_GUARD(ACE_Recursive_Thread_Mutex, guard, mLock);
  ACE_GUARD(ACE_Thread_Mutex, mapGuard, mClientsLock);
  auto it = mClients.find(connectionId);
  // A handle is reused by the next connection: only the entry of this handler goes.
  if (it != mClients.end() && it->second == handler) mClients.erase(it);
}

LSRV_Server::ClientMap LSRV_Server::get_Clients() {
  ACE_GUARD_RETURN(ACE_Recursive_Thread_Mutex, guard, mLock, ClientMap());
  return mClients;
}

int LSRV_Server::CancelConnection(unsigned int connectionId) {
  bool found = false;
  {
    // The map's own lock keeps the connection from leaving it, and so from closing its
    // socket, while it is cancelled; the server lock may be held by the connection's own
    // request, which is what the cancel must not wait for. The log settings, which take the
    // server lock, come after.
    ACE_GUARD_RETURN(ACE_Thread_Mutex, mapGuard, mClientsLock, -1);
    const auto it = mClients.find(connectionId);
    if (it != mClients.end()) {
      it->second->Cancel();
      found = true;
    }
  }
  L_Server_Base::CancelConnection(connectionId);
  if (found) {
    LogLine(LM_DEBUG, "Terminating connection: OK");
    return 0;
  }
  LogLine(LM_WARNING, "Unable to locate connection %d", int(connectionId));
  throw drel::xInternalError(drel::kErrConnectionNotFound);
}

int LSRV_Server::Stop() {
  // Only a stop that will run interrupts (the state is read again under the lock there).
  const luint32 state = mState.load();
  if (state & (kStateStarting | kStateRestarting | kStateRunning)) drel::InterruptStatements();
  return L_TP_Reactor_Server::Stop();
}

int LSRV_Server::Restart() {
  if (mState.load() == kStateRunning) drel::InterruptStatements();
  return L_TP_Reactor_Server::Restart();
}

int LSRV_Server::Open() {
  ACE_GUARD_RETURN(ACE_Recursive_Thread_Mutex, guard, mLock, -1);
  const bool firstStart = mState.load() == kStateStarting;
  InitNotifications();
  const int result = L_TP_Reactor_Server::Open();
  if (result == -1) return -1;

  if (firstStart) {
    NotifyServerStarted();
    if (LogEnabled(LM_TRACE)) {
      const std::string rule = "\n/" + std::string(85, '*') + "/\n";
      ACE_DEBUG((LM_TRACE, ACE_TEXT("%s"), rule.c_str()));
      ACE_DEBUG((LM_TRACE, ACE_TEXT("%D %s (%s, Kernel %s)\n"), drel::wire::LogText(mName).c_str(), VersionText(),
                 KernelVersionText()));
    }
  }
  InitKernel();
  OpenSystemDatabase();
  if (mBonjourEnable) RegisterBonjourServices();

  mProjectFacility = drel::LoadLProjectDll();
  const std::string loadError = mProjectFacility ? std::string() : drel::wire::LogText(drel::GetLProjectDllError());
  if (mProjectFacility)
    LogLine(LM_DEBUG, "LProject facilities are available");
  else if (!loadError.empty())
    LogLine(LM_DEBUG, "LProject facilities are unavailable. Error: %s", loadError.c_str());
  else
    LogLine(LM_DEBUG, "LProject facilities are unavailable");

  LogLine(LM_TRACE, "Server started");
  const struct {
    drel::luint16 port;
    const char* line;
  } portLines[] = {
      {PORT, "Non-secure port: %d"},
      {PORT_SSL, "SSL port: %d"},
      {PORT_HTTP, "HTTP port: %d"},
      {PORT_SNMP, "SNMP port: %d"},
  };
  for (const auto& row : portLines)
    if (row.port != 0) LogLine(LM_TRACE, row.line, int(row.port));

  StartScheduler();
  return result;
}

void LSRV_Server::OnClose() {
  ACE_GUARD(ACE_Recursive_Thread_Mutex, guard, mLock);
  Cleanup();
}

void LSRV_Server::Cleanup() {
  NotifyServerStopped();
  StopScheduler();
  CloseSystemDatabase();
  CloseDatabases();
  UnregisterBonjourService();
}

void LSRV_Server::OnOpenFailed() { NotifyServerError(); }

namespace {

// A statement that has held the kernel, and with it every other client, for
// drel::kLongStatementSeconds: one warning naming its session, its literals masked. Called by
// the kernel under the kernel lock on the statement's thread.
void WarnOfLongStatement(luint32 clientId, const char* statement, luint32 seconds) {
  LogLine(LM_WARNING, clientId, "A statement has kept the other clients waiting for %u seconds and runs on: %s",
          unsigned(seconds), LoggableStatement(drel::String::FromUTF8(statement)).c_str());
}

}  // namespace

void LSRV_Server::InitKernel() {
  if (mCacheSize == 0) {
    ACE_DEBUG((LM_WARNING, ACE_TEXT("WARNING: Cache size was not specified. Using default cache size (9 MB)\n")));
    mCacheSize = 9;
  }
  // A restart starts from a clean engine.
  drel::LorandelShutDown();
  drel::LorandelInit_imp(luint32(mCacheSize) << 20, nullptr, nullptr, nullptr);
  drel::LorandelInit2(0);
  drel::SetLongStatementObserver(&WarnOfLongStatement);
  drel::gKernelInServerMode = true;
  mKernelStarted = true;
  LogLine(LM_DEBUG, "Database engine inited");
}

void LSRV_Server::CloseDatabases() {
  if (!mKernelStarted) return;
  mDatabases.CloseDatabases();
  drel::LorandelShutDown();
  LogLine(LM_DEBUG, "Database kernel terminated");
  mKernelStarted = false;
}
