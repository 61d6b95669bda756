// The scheduler thread (spawned by LSRV_ServerServices::StartScheduler), its wake-up and its stop.
//
// The thread runs the scheduled events of the system database (drel::Scheduler,
// ServerObjects/LSRV_Schedule.h) until the server asks it to stop. The process-wide mutex and
// condition are made on first use and live until the process ends; they guard only the
// thread's waits, the pending wake-up and the stop request, and are innermost: no other lock
// is taken while the scheduler mutex is held.
#pragma once
#include <ace/Condition_Thread_Mutex.h>
#include <ace/Thread_Mutex.h>
#include <ace/config-lite.h>

// Thread body, no argument; returns after RequestSchedulerStop (or once the server is
// restarting or shutting down). Its log settings take the log lock alone.
ACE_THR_FUNC_RETURN SchedulerThread(void* unused);

ACE_Thread_Mutex& GetSchedulerMutex();
ACE_Condition_Thread_Mutex& GetSchedulerCondition();

// Wakes the scheduler thread when ScheduleEnable is set; nothing otherwise. A wake-up that
// comes while the thread is not waiting is kept and ends its next wait at once, so a change
// of the events is never overlooked. Takes only the scheduler mutex, so any thread may call
// it, also with the server or kernel lock held.
void WakeScheduler();
// Before a start: the next scheduler thread runs until RequestSchedulerStop.
void ResetSchedulerStop();
// Asks the scheduler thread to end and wakes it, whatever ScheduleEnable says. Takes only the
// scheduler mutex.
void RequestSchedulerStop();
// Whether RequestSchedulerStop was called since the last ResetSchedulerStop. Takes only the
// scheduler mutex.
bool IsSchedulerStopRequested();

// How a wait of the scheduler thread ended.
enum class SchedulerWait { kTimedOut, kWoken, kStopped };
// Waits ms milliseconds of elapsed time (the monotonic clock: a change of the time of day
// neither shortens nor lengthens it), or until a wake-up or a stop request, whichever comes
// first; a wake-up that came before the call ends it at once and is used up. Takes only the
// scheduler mutex; call it with no other lock held.
SchedulerWait WaitForScheduler(long long ms);
// Waits ms milliseconds of elapsed time or until a stop request; wake-ups neither end it nor
// are used up by it. False when the stop request ended it. Takes only the scheduler mutex;
// call it with no other lock held.
bool PauseScheduler(long long ms);
// Forgets a pending wake-up: the caller is about to look at the events anew. Takes only the
// scheduler mutex.
void ClearSchedulerWakeUp();
