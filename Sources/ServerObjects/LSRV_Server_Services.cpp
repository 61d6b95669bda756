// The server's side of its services: the scheduler thread and the Bonjour
// registration of the ports.
#include <ace/Log_Msg.h>

#include "Server/LSRV_Server.h"
#include "Utilities/SchedulerThread.h"

void LSRV_Server::StartScheduler() {
  if (!mScheduleEnable) return;
  delete mSchedulerThreadManager;
  mSchedulerThreadManager = new ACE_Thread_Manager;
  mSchedulerThreadManager->spawn(SchedulerThread, nullptr, THR_NEW_LWP | THR_JOINABLE);
  ACE_DEBUG((LM_TRACE, ACE_TEXT("%D (TID %t): Scheduler started\n")));
}

void LSRV_Server::StopScheduler() {
  if (mSchedulerThreadManager == nullptr) return;
  // The scheduler thread may need the server lock before it can end.
  const int levels = ReleaseServerLockCompletely();
  mSchedulerThreadManager->wait();
  ReacquireServerLock(levels);
  mSchedulerThreadManager->close();
  ACE_DEBUG((LM_TRACE, ACE_TEXT("%D (TID %t): Scheduler terminated\n")));
  delete mSchedulerThreadManager;
  mSchedulerThreadManager = nullptr;
}

// The DNS-SD registration comes with the Bonjour service; until then nothing
// is registered and nothing is withdrawn.
void LSRV_Server::RegisterBonjourServices() {}

void LSRV_Server::UnregisterBonjourService() {
  delete mBonjourThreadManager;
  mBonjourThreadManager = nullptr;
}
