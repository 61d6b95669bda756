#include "ServerObjects/LSRV_Server.h"

#include <ace/Guard_T.h>
#include <ace/Log_Msg.h>
#include <ace/OS_NS_sys_time.h>

#include "LNETW_Trace.h"
#include "LShared/Exceptions.h"
#include "LShared/File.h"
#include "LShared/Startup.h"
#include "lkernel/Kernel.h"
#include "ServerObjects/LSRV_KernelSyncs.h"
#include "Server/LSRV_Locks.h"
#include "Utilities/LSRV_LoggableText.h"
#include "Utilities/Notifications.h"

using drel::luint32;


const char* LSRV_Server::VersionText() { return "3.6.2"; }
const char* LSRV_Server::KernelVersionText() { return "3.6.2 (SQLite) "; }

LSRV_Server::LSRV_Server(drel::luint16 port, drel::luint16 backlog, drel::luint32 threads)
    : L_TP_Reactor_Server(port, backlog, threads) {}

LSRV_Server::~LSRV_Server() = default;

drel::smart_ptr<drel::I_Location> LSRV_Server::GetLogsCatalogLocation() { return mCatalogs.get_Logs(); }

void LSRV_Server::RegisterClient(luint32 connectionId, L_TP_Reactor_ClientHandler_Ex* handler) {
  // Not the server lock: the accept runs on a reactor thread, and a statement may hold that
  // lock for as long as it runs.
  mClients.Add(connectionId, handler);
}

void LSRV_Server::UnregisterClient(luint32 connectionId, L_TP_Reactor_ClientHandler_Ex* handler) {
  LSRV_RequireHeld(mLock, "a client leaves the map without the server lock");
  if (!mClients.Holds(connectionId, handler)) return;
  mClients.Remove(connectionId, handler);
  // The replies waiting for this end are looked at again (the watch's lock, briefly).
  get_ConditionWatch().Wake();
}

LSRV_Server::ClientMap LSRV_Server::get_Clients() {
  LSRV_RequireHeld(mLock, "the client map is read without the server lock");
  return mClients.get_Map();
}

int LSRV_Server::CancelConnection(unsigned int connectionId) {
  // Not the server lock: the connection's own request may hold it, which is what the
  // cancel must not wait for. The log settings take the log lock alone.
  const bool found = mClients.Cancel(connectionId);
  L_Server_Base::CancelConnection(connectionId);
  if (found) {
    drel::wire::LogLine(LM_DEBUG, "Terminating connection: OK");
    return 0;
  }
  drel::wire::LogLine(LM_WARNING, "Unable to locate connection %d", int(connectionId));
  throw drel::xInternalError(drel::kErrConnectionNotFound);
}

bool LSRV_Server::EndConnectionNow(luint32 connectionId) {
  if (!mClients.Cancel(connectionId)) return false;
  drel::wire::LogLine(LM_DEBUG, "Terminating connection: OK");
  return true;
}

bool LSRV_Server::WhenConnectionEnds(luint32 connectionId, double seconds, std::function<void(bool ended)> then) {
  L_TP_Reactor_ClientHandler_Ex* handler = mClients.Find(connectionId);
  if (!handler) return false;
  const auto deadline = LSRV_ConditionWatch::Clock::now() +
                        std::chrono::duration_cast<LSRV_ConditionWatch::Clock::duration>(std::chrono::duration<double>(seconds));
  // The handle may name the next connection once this one has gone: the entry must be its.
  return get_ConditionWatch().Add([this, connectionId, handler] { return !mClients.Holds(connectionId, handler); },
                                  deadline, std::move(then));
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
  LSRV_RequireHeld(mLock, "the server opens without the server lock");
  const bool firstStart = mState.load() == kStateStarting;
  InitNotifications();
  const int result = L_TP_Reactor_Server::Open();
  if (result == -1) return -1;

  if (firstStart) {
    NotifyServerStarted();
    if (drel::wire::LogEnabled(LM_TRACE)) {
      const std::string rule = "\n/" + std::string(85, '*') + "/\n";
      ACE_DEBUG((LM_TRACE, ACE_TEXT("%s"), rule.c_str()));
      ACE_DEBUG((LM_TRACE, ACE_TEXT("%D %s (%s, Kernel %s)\n"), drel::wire::LogText(mName).c_str(), VersionText(),
                 KernelVersionText()));
    }
  }
  InitKernel();
  OpenSystemDatabase();
  if (mSettings.get_BonjourEnable()) mServices.RegisterBonjourServices(mSettings);

  mProjectFacility = drel::LoadLProjectDll();
  const std::string loadError = mProjectFacility ? std::string() : drel::wire::LogText(drel::GetLProjectDllError());
  if (mProjectFacility)
    drel::wire::LogLine(LM_DEBUG, "LProject facilities are available");
  else if (!loadError.empty())
    drel::wire::LogLine(LM_DEBUG, "LProject facilities are unavailable. Error: %s", loadError.c_str());
  else
    drel::wire::LogLine(LM_DEBUG, "LProject facilities are unavailable");

  drel::wire::LogLine(LM_TRACE, "Server started");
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
    if (row.port != 0) drel::wire::LogLine(LM_TRACE, row.line, int(row.port));
  return result;
}

int LSRV_Server::BeginServing() {
  LSRV_RequireHeld(mLock, "the server begins serving without the server lock");
  if (L_TP_Reactor_Server::BeginServing() == -1) return -1;
  mServices.StartScheduler(mSettings);
  return 0;
}

void LSRV_Server::OnClose() {
  LSRV_RequireHeld(mLock, "a close runs without the server lock");
  Cleanup();
}

void LSRV_Server::Cleanup() {
  NotifyServerStopped();
  mServices.StopScheduler();
  {
    // Nobody is served any more and no scheduled run goes on: the closes fold the logs in
    // with the server and kernel locks let go (drel::CloseWithLogFolded), as the stop's wait
    // for the scheduler lets the server lock go.
    const LSRV_KernelSyncsWithoutLocks unlocked([this](const std::function<void()>& work) { RunWithoutStopLocks(work); });
    CloseSystemDatabase();
    CloseDatabases();
  }
  mServices.UnregisterBonjourService();
}

void LSRV_Server::RunWithoutStopLocks(const std::function<void()>& work) {
  LSRV_Lock& kernel = GetKernelMutex();
  const int kernelLevels = kernel.ReleaseCompletely();
  const int serverLevels = ReleaseServerLockCompletely();
  struct Retake {
    LSRV_Server& server;
    LSRV_Lock& kernel;
    int serverLevels, kernelLevels;
    ~Retake() {
      server.ReacquireServerLock(serverLevels);
      kernel.Reacquire(kernelLevels);
    }
  } retake{*this, kernel, serverLevels, kernelLevels};
  work();
}

void LSRV_Server::OnOpenFailed() { NotifyServerError(); }

namespace {

// A statement that has held the kernel, and with it every other client, for
// drel::kLongStatementSeconds: one warning naming its session, its literals masked. Called by
// the kernel under the kernel lock on the statement's thread.
void WarnOfLongStatement(luint32 clientId, const char* statement, luint32 seconds) {
  drel::wire::LogLine(LM_WARNING, clientId,
                      "A statement has kept the other clients waiting for %u seconds and runs on: %s",
                      unsigned(seconds), LoggableStatement(drel::String::FromUTF8(statement)).c_str());
}

// The sync probe's question (drel::NoteSync): whether this thread holds the server or the
// kernel lock.
bool HoldsGlobalLocks() {
  return LSRV_HeldByThisThread(GetKernelMutex()) ||
         LSRV_HeldByThisThread(LSRV_Server_Singleton::instance()->get_ServerLock());
}

}  // namespace

void LSRV_Server::InitKernel() {
  // A restart starts from a clean engine.
  drel::LorandelShutDown();
  drel::LorandelInit_imp(luint32(mSettings.get_CacheSize()) << 20, nullptr, nullptr, nullptr);
  drel::LorandelInit2(0);
  drel::SetLongStatementObserver(&WarnOfLongStatement);
  drel::SetSyncProbeLocks(&HoldsGlobalLocks);
  drel::gKernelInServerMode = true;
  mKernelStarted = true;
  drel::wire::LogLine(LM_DEBUG, "Database engine inited");
}

void LSRV_Server::CloseDatabases() {
  if (!mKernelStarted) return;
  {
    // The stop's path takes the kernel lock for the registry's close (which requires it);
    // the kernel's shut-down, which waits for its checkpointer, comes after.
    LSRV_Guard kernelGuard(GetKernelMutex());
    mDatabases.CloseDatabases();
  }
  drel::LorandelShutDown();
  drel::wire::LogLine(LM_DEBUG, "Database kernel terminated");
  mKernelStarted = false;
}
