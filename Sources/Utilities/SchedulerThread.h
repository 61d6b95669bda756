// The scheduler thread (spawned by LSRV_Server::StartScheduler) and its wake-up.
//
// The thread waits on the scheduler condition and looks at the scheduled events each time
// it is woken; it ends when the server asks it to stop. The process-wide mutex and
// condition are made on first use and live until the process ends.
#pragma once
#include <ace/Condition_Thread_Mutex.h>
#include <ace/Thread_Mutex.h>
#include <ace/config-lite.h>

// Thread body, no argument; returns after RequestSchedulerStop.
ACE_THR_FUNC_RETURN SchedulerThread(void* unused);

ACE_Thread_Mutex& GetSchedulerMutex();
ACE_Condition_Thread_Mutex& GetSchedulerCondition();

// Wakes the scheduler thread when ScheduleEnable is set; nothing otherwise. Takes only the
// scheduler mutex, so any thread may call it, also with the server or kernel lock held.
void WakeScheduler();
// Before a start: the next scheduler thread runs until RequestSchedulerStop.
void ResetSchedulerStop();
// Asks the scheduler thread to end and wakes it. Takes only the scheduler mutex.
void RequestSchedulerStop();
