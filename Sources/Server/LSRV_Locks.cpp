#include "Server/LSRV_Locks.h"

#include <ace/Log_Msg.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "LNETW_Trace.h"

LSRV_Lock gKernelLock;

namespace {

[[noreturn]] void Broken(const char* rule) {
  drel::wire::LogLine(LM_ERROR, "Lock rule broken: %s", rule);
  std::fprintf(stderr, "Lock rule broken: %s\n", rule);
  std::abort();
}

}  // namespace

int LSRV_Lock::ThisThread() {
  // The kernel's id of the thread: unique among the threads alive, never 0.
  static thread_local const int id = int(::syscall(SYS_gettid));
  return id;
}

// Only the holder writes mOwner and mDepth, with the mutex held; a thread that reads its own
// id in mOwner wrote it itself, so the owner test needs no ordering of its own.
int LSRV_Lock::acquire() LSRV_NO_THREAD_SAFETY_ANALYSIS {
  const int me = ThisThread();
  if (mOwner.load(std::memory_order_relaxed) == me) {
    ++mDepth;
    return 0;
  }
  if (!mMutex.try_lock()) {
    mWaiters.fetch_add(1, std::memory_order_relaxed);
    mMutex.lock();
    mWaiters.fetch_sub(1, std::memory_order_relaxed);
  }
  mOwner.store(me, std::memory_order_relaxed);
  mDepth = 1;
  return 0;
}

int LSRV_Lock::tryacquire() LSRV_NO_THREAD_SAFETY_ANALYSIS {
  const int me = ThisThread();
  if (mOwner.load(std::memory_order_relaxed) == me) {
    ++mDepth;
    return 0;
  }
  if (!mMutex.try_lock()) return -1;
  mOwner.store(me, std::memory_order_relaxed);
  mDepth = 1;
  return 0;
}

int LSRV_Lock::release() LSRV_NO_THREAD_SAFETY_ANALYSIS {
  if (!HeldByThisThread()) Broken("a lock is given back by a thread that does not hold it");
  if (--mDepth == 0) {
    mOwner.store(0, std::memory_order_relaxed);
    mMutex.unlock();
  }
  return 0;
}

int LSRV_Lock::ReleaseCompletely() LSRV_NO_THREAD_SAFETY_ANALYSIS {
  if (!HeldByThisThread()) return 0;
  const int levels = mDepth;
  mDepth = 0;
  mOwner.store(0, std::memory_order_relaxed);
  mMutex.unlock();
  return levels;
}

void LSRV_Lock::Reacquire(int levels) LSRV_NO_THREAD_SAFETY_ANALYSIS {
  for (int i = 0; i < levels; ++i) acquire();
}

void LSRV_Lock::AssertHeld(const char* rule) const {
  if (!HeldByThisThread()) Broken(rule);
}

void LSRV_RequireNotHeld(const LSRV_Lock& lock, const char* rule) {
  if (lock.HeldByThisThread()) Broken(rule);
}

void LSRV_LockCondition::Wait(LSRV_Lock& lock) LSRV_NO_THREAD_SAFETY_ANALYSIS {
  lock.AssertHeld("a condition is waited for without its lock");
  // Every level goes for the wait, as the owner word says; the mutex itself is what the
  // condition gives back and takes again.
  const int levels = lock.mDepth;
  lock.mDepth = 0;
  lock.mOwner.store(0, std::memory_order_relaxed);
  std::unique_lock<std::mutex> held(lock.mMutex, std::adopt_lock);
  mCondition.wait(held);
  held.release();
  lock.mOwner.store(LSRV_Lock::ThisThread(), std::memory_order_relaxed);
  lock.mDepth = levels;
}

