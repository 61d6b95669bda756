// What the server's lock rules need to know of its recursive locks (the session, server and
// kernel locks are ACE_Recursive_Thread_Mutex, POSIX recursive mutexes underneath): who
// holds one, and whether another thread waits for it. Each answer reads the mutex's own
// state without taking it, so it never blocks and costs a load.
//
// The rules are checked where they are needed: an operation that requires a lock begins
// with LSRV_RequireKernelLock (below) or LSRV_RequireHeld on the lock it needs, which end
// the process with a log line naming the rule when the calling thread does not hold it. A
// broken lock rule is a fault of the code, not of a client, and a data race it would allow
// could corrupt what every client stores; so it is never let through.
#pragma once
#include <ace/Recursive_Thread_Mutex.h>

// Whether the calling thread holds lock (at any depth).
bool LSRV_HeldByThisThread(ACE_Recursive_Thread_Mutex& lock);
// Whether any thread holds lock now (a moment's answer).
bool LSRV_IsHeld(ACE_Recursive_Thread_Mutex& lock);
// Whether a thread may be waiting to take lock while another holds it. May answer true once
// more after the holder itself had to wait for it (the mutex cannot tell then), never false
// while a thread sleeps on it.
bool LSRV_HasWaiters(ACE_Recursive_Thread_Mutex& lock);
// Ends the process with the log line "Lock rule broken: <rule>" unless the calling thread
// holds lock.
void LSRV_RequireHeld(ACE_Recursive_Thread_Mutex& lock, const char* rule);
// Ends the process the same way when the calling thread holds lock.
void LSRV_RequireNotHeld(ACE_Recursive_Thread_Mutex& lock, const char* rule);

// The one process-wide recursive kernel lock. Every call into the kernel runs under it; a
// thread that holds it takes neither the session nor the server lock.
ACE_Recursive_Thread_Mutex& GetKernelMutex();

// The entry of an operation that requires the kernel lock: a command handler, a kernel
// call-back into a session, the lists of a session. The request road (the combiner's
// locked part, LSRV_Client_Handler::RunLocked) holds it for every command; the paths that
// reach these operations without a request (a session's close, the scheduler, the kernel's
// call-back interface, administration tasks) take it themselves before.
inline void LSRV_RequireKernelLock() { LSRV_RequireHeld(GetKernelMutex(), "an operation that requires the kernel lock runs without it"); }
