#include "ServerObjects/LSRV_ServerServices.h"

#include <ace/Log_Msg.h>

#include "LNETW_Trace.h"
#include "Server/L_Server_Base.h"
#include "ServerObjects/SchedulerThread.h"

LSRV_ServerServices::LSRV_ServerServices(L_Server_Base& server, LSRV_Bonjour_Registrations::UnlockedWait withoutServerLock)
    : mServer(server), mWithoutServerLock(std::move(withoutServerLock)) {}

void LSRV_ServerServices::StartScheduler(const LSRV_ServerSettings& settings) {
  if (!settings.get_ScheduleEnable()) return;
  delete mSchedulerThreadManager;
  mSchedulerThreadManager = new ACE_Thread_Manager;
  ResetSchedulerStop();
  mSchedulerThreadManager->spawn(SchedulerThread, nullptr, THR_NEW_LWP | THR_JOINABLE);
  drel::wire::LogLine(LM_TRACE, "Scheduler started");
}

void LSRV_ServerServices::StopScheduler() {
  if (mSchedulerThreadManager == nullptr) return;
  RequestSchedulerStop();
  // The scheduler thread may need the server lock before it can end.
  mWithoutServerLock([this] { mSchedulerThreadManager->wait(); });
  mSchedulerThreadManager->close();
  drel::wire::LogLine(LM_TRACE, "Scheduler terminated");
  delete mSchedulerThreadManager;
  mSchedulerThreadManager = nullptr;
}

namespace {

// The server whose ports are registered; its Bonjour threads apply its log
// settings first.
L_Server_Base* gBonjourServer = nullptr;
void ApplyServerLogSettings() {
  if (gBonjourServer) gBonjourServer->ApplyLogSettings();
}

}  // namespace

void LSRV_ServerServices::RegisterBonjourServices(const LSRV_ServerSettings& settings) {
  gBonjourServer = &mServer;
  SetBonjourLogSetup(&ApplyServerLogSettings);
  mBonjour.RegisterPorts(settings.get_BonjourServiceName().ToUTF8(), settings.get_BonjourProtocolName().ToUTF8(),
                         mServer.get_Port(), mServer.get_PortSSL(), mServer.get_PortHTTP());
}

void LSRV_ServerServices::UnregisterBonjourService() {
  // A Bonjour thread that is just starting waits for the server lock in its
  // log set-up: the wait for the threads runs with the lock released.
  mBonjour.Withdraw(mWithoutServerLock);
}
