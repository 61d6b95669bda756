#include "Utilities/SchedulerThread.h"

#include <ace/Guard_T.h>

#include "Server/LSRV_Server.h"

namespace {

// Guarded by the scheduler mutex.
bool gStopRequested = false;

}  // namespace

ACE_Thread_Mutex& GetSchedulerMutex() {
  static ACE_Thread_Mutex mutex;
  return mutex;
}

ACE_Condition_Thread_Mutex& GetSchedulerCondition() {
  static ACE_Condition_Thread_Mutex condition(GetSchedulerMutex());
  return condition;
}

void WakeScheduler() {
  if (!LSRV_Server_Singleton::instance()->get_ScheduleEnable()) return;
  ACE_Guard<ACE_Thread_Mutex> guard(GetSchedulerMutex());
  GetSchedulerCondition().signal();
}

void ResetSchedulerStop() {
  ACE_Guard<ACE_Thread_Mutex> guard(GetSchedulerMutex());
  gStopRequested = false;
}

void RequestSchedulerStop() {
  ACE_Guard<ACE_Thread_Mutex> guard(GetSchedulerMutex());
  gStopRequested = true;
  GetSchedulerCondition().broadcast();
}

ACE_THR_FUNC_RETURN SchedulerThread(void*) {
  // ACE keeps the log settings per thread. Takes the server lock: the start that spawned
  // this thread may still hold it.
  LSRV_Server_Singleton::instance()->OpenLogFile();
  ACE_Guard<ACE_Thread_Mutex> guard(GetSchedulerMutex());
  // No events are run yet: each wake-up only looks whether the thread is to end.
  while (!gStopRequested) GetSchedulerCondition().wait();
  return 0;
}
