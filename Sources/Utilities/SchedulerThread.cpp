/*
 * Lets other threads wake, pause or stop the scheduler thread through two flags under one mutex
 * and condition. Callers set a flag before signalling, and the waits test the flags, so a request
 * made while nobody waits is kept. A stop lasts until ResetSchedulerStop, while a wake-up is used
 * up by one WaitForScheduler.
 */
#include "Utilities/SchedulerThread.h"

#include <ace/Guard_T.h>
#include <ace/OS_NS_sys_time.h>

#include "Server/LSRV_Server.h"
#include "Utilities/LSRV_Schedule.h"

namespace {

// Both guarded by the scheduler mutex.
bool gStopRequested = false;
// Several wake-ups before the next wait count as one.
bool gWakePending = false;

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
  gWakePending = true;
  GetSchedulerCondition().signal();
}

void ResetSchedulerStop() {
  ACE_Guard<ACE_Thread_Mutex> guard(GetSchedulerMutex());
  gStopRequested = false;
  gWakePending = false;
}

void RequestSchedulerStop() {
  ACE_Guard<ACE_Thread_Mutex> guard(GetSchedulerMutex());
  gStopRequested = true;
  GetSchedulerCondition().broadcast();
}

bool IsSchedulerStopRequested() {
  ACE_Guard<ACE_Thread_Mutex> guard(GetSchedulerMutex());
  return gStopRequested;
}

SchedulerWait WaitForScheduler(const ACE_Time_Value& deadline) {
  ACE_Guard<ACE_Thread_Mutex> guard(GetSchedulerMutex());
  // The loop absorbs spurious returns of the condition.
  while (!gStopRequested && !gWakePending) {
    // The deadline is absolute, so waiting again after an early return does not extend it.
    if (GetSchedulerCondition().wait(&deadline) == -1 && ACE_OS::gettimeofday() >= deadline) break;
  }
  // Stop is tested first and wins over a pending wake-up.
  if (gStopRequested) return SchedulerWait::kStopped;
  if (!gWakePending) return SchedulerWait::kTimedOut;
  gWakePending = false;
  return SchedulerWait::kWoken;
}

// Wake-ups do not shorten the pause; they stay pending for the next WaitForScheduler. Returns
// false when a stop was requested.
bool PauseScheduler(const ACE_Time_Value& deadline) {
  ACE_Guard<ACE_Thread_Mutex> guard(GetSchedulerMutex());
  while (!gStopRequested && ACE_OS::gettimeofday() < deadline) GetSchedulerCondition().wait(&deadline);
  return !gStopRequested;
}

void ClearSchedulerWakeUp() {
  ACE_Guard<ACE_Thread_Mutex> guard(GetSchedulerMutex());
  gWakePending = false;
}

ACE_THR_FUNC_RETURN SchedulerThread(void* unused) { return drel::Scheduler::SchedulerThread(unused); }
