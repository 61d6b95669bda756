/*
 * Lets one thread sleep between pieces of work while others cut its sleep short. Callers set a
 * flag under the mutex and then notify the condition; the waits test the flags under the same
 * mutex, so a notice sent while nobody waits is not lost. A wake-up is used up by the wait that
 * reports it, whereas a stop stays set until ResetSchedulerStop, which therefore has to come
 * before a new start.
 */
#include "ServerObjects/SchedulerThread.h"

#include <ace/Condition_Attributes.h>
#include <ace/Guard_T.h>
#include <ace/Monotonic_Time_Policy.h>
#include <ace/Time_Value_T.h>

#include "ServerObjects/LSRV_Server.h"
#include "ServerObjects/LSRV_Schedule.h"

namespace {

// Both guarded by the scheduler mutex.
bool gStopRequested = false;
bool gWakePending = false;

typedef ACE_Time_Value_T<ACE_Monotonic_Time_Policy> MonotonicTime;

// The moment ms milliseconds from now on the monotonic clock of the scheduler condition.
MonotonicTime MonotonicIn(long long ms) {
  if (ms < 0) ms = 0;
  MonotonicTime at = ACE_Monotonic_Time_Policy()();
  // Split into whole seconds and microseconds: 2500 ms gives 2 s and 500000 us.
  at += ACE_Time_Value(time_t(ms / 1000), suseconds_t((ms % 1000) * 1000));
  return at;
}

}  // namespace

ACE_Thread_Mutex& GetSchedulerMutex() {
  static ACE_Thread_Mutex mutex;
  return mutex;
}

ACE_Condition_Thread_Mutex& GetSchedulerCondition() {
  // Timed waits on the monotonic clock: a wait is as long as asked whatever the time of day
  // does meanwhile.
  static ACE_Condition_Attributes_T<ACE_Monotonic_Time_Policy> monotonic;
  // Calling GetSchedulerMutex here constructs the mutex first, so it is destroyed after the
  // condition that uses it.
  static ACE_Condition_Thread_Mutex condition(GetSchedulerMutex(), monotonic);
  return condition;
}

void WakeScheduler() {
  if (!LSRV_Server_Singleton::instance()->get_Settings().get_ScheduleEnable()) return;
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

SchedulerWait WaitForScheduler(long long ms) {
  const MonotonicTime deadline = MonotonicIn(ms);
  ACE_Guard<ACE_Thread_Mutex> guard(GetSchedulerMutex());
  // The loop absorbs spurious returns of the condition.
  while (!gStopRequested && !gWakePending) {
    // A return of -1 ends the wait only once the deadline has passed; otherwise the flags are
    // tested again.
    if (GetSchedulerCondition().wait(&deadline) == -1 && deadline.now() >= deadline) break;
  }
  // Stop wins over a pending wake-up, which then stays set.
  if (gStopRequested) return SchedulerWait::kStopped;
  if (!gWakePending) return SchedulerWait::kTimedOut;
  gWakePending = false;
  return SchedulerWait::kWoken;
}

bool PauseScheduler(long long ms) {
  const MonotonicTime deadline = MonotonicIn(ms);
  ACE_Guard<ACE_Thread_Mutex> guard(GetSchedulerMutex());
  while (!gStopRequested && deadline.now() < deadline) GetSchedulerCondition().wait(&deadline);
  return !gStopRequested;
}

void ClearSchedulerWakeUp() {
  ACE_Guard<ACE_Thread_Mutex> guard(GetSchedulerMutex());
  gWakePending = false;
}

ACE_THR_FUNC_RETURN SchedulerThread(void* unused) { return drel::Scheduler::SchedulerThread(unused); }
