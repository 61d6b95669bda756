// The server's side of its services: the scheduler thread and the Bonjour
// registration of the ports.
#include <ace/Log_Msg.h>

#include "LNETW_Trace.h"
#include "ServerObjects/LSRV_Server.h"
#include "ServerObjects/SchedulerThread.h"

using drel::wire::LogLine;

void LSRV_Server::StartScheduler() {
  if (!mScheduleEnable) return;
  delete mSchedulerThreadManager;
  mSchedulerThreadManager = new ACE_Thread_Manager;
  ResetSchedulerStop();
  mSchedulerThreadManager->spawn(SchedulerThread, nullptr, THR_NEW_LWP | THR_JOINABLE);
  LogLine(LM_TRACE, "Scheduler started");
}

void LSRV_Server::StopScheduler() {
  if (mSchedulerThreadManager == nullptr) return;
  RequestSchedulerStop();
  // The scheduler thread may need the server lock before it can end.
  const int levels = ReleaseServerLockCompletely();
  mSchedulerThreadManager->wait();
  ReacquireServerLock(levels);
  mSchedulerThreadManager->close();
  LogLine(LM_TRACE, "Scheduler terminated");
  delete mSchedulerThreadManager;
  mSchedulerThreadManager = nullptr;
}

namespace {

// The server whose ports are registered; its Bonjour threads apply its log
// settings first.
LSRV_Server* gBonjourServer = nullptr;
void ApplyServerLogSettings() {
  if (gBonjourServer) gBonjourServer->OpenLogFile();
}

}  // namespace

void LSRV_Server::RegisterBonjourServices() {
  gBonjourServer = this;
  SetBonjourLogSetup(&ApplyServerLogSettings);
  mBonjour.RegisterPorts(mBonjourServiceName.ToUTF8(), mBonjourProtocolName.ToUTF8(), PORT, PORT_SSL, PORT_HTTP);
}

void LSRV_Server::UnregisterBonjourService() {
  // A Bonjour thread that is just starting waits for the server lock in its
  // log set-up: the wait for the threads runs with the lock released.
  mBonjour.Withdraw([this](const std::function<void()>& wait) {
    const int levels = ReleaseServerLockCompletely();
    wait();
    ReacquireServerLock(levels);
  });
}
