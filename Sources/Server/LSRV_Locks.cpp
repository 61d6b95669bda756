#include "Server/LSRV_Locks.h"

#include <ace/Log_Msg.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "LNETW_Trace.h"

ACE_Recursive_Thread_Mutex& GetKernelMutex() {
  static ACE_Recursive_Thread_Mutex kernelMutex;
  return kernelMutex;
}

namespace {

// The kernel's id of the calling thread, which the mutex keeps as its owner.
int ThisThreadId() {
  static thread_local int id = int(::syscall(SYS_gettid));
  return id;
}

#if defined(__GLIBC__)
// glibc's mutex keeps its owner's thread id and its lock word (0 free, 1 held, 2 held with
// sleepers) in the structure itself; they change only under the mutex's own atomics.
int Owner(ACE_Recursive_Thread_Mutex& lock) { return __atomic_load_n(&lock.lock().__data.__owner, __ATOMIC_RELAXED); }
int LockWord(ACE_Recursive_Thread_Mutex& lock) { return __atomic_load_n(&lock.lock().__data.__lock, __ATOMIC_RELAXED); }
#else
#error "the lock rules read the owner of a glibc mutex"
#endif

[[noreturn]] void Broken(const char* rule) {
  drel::wire::LogLine(LM_ERROR, "Lock rule broken: %s", rule);
  std::fprintf(stderr, "Lock rule broken: %s\n", rule);
  std::abort();
}

}  // namespace

bool LSRV_HeldByThisThread(ACE_Recursive_Thread_Mutex& lock) { return Owner(lock) == ThisThreadId(); }

bool LSRV_IsHeld(ACE_Recursive_Thread_Mutex& lock) { return Owner(lock) != 0; }

bool LSRV_HasWaiters(ACE_Recursive_Thread_Mutex& lock) { return LockWord(lock) > 1; }

void LSRV_RequireHeld(ACE_Recursive_Thread_Mutex& lock, const char* rule) {
  if (!LSRV_HeldByThisThread(lock)) Broken(rule);
}

void LSRV_RequireNotHeld(ACE_Recursive_Thread_Mutex& lock, const char* rule) {
  if (LSRV_HeldByThisThread(lock)) Broken(rule);
}
