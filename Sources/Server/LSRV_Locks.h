// The server's locks: the session, server and kernel locks are LSRV_Lock, a recursive lock
// that knows its owner. Lock order everywhere: session, server, kernel. A part's own small
// lock (the log's, L_Server_Base.h; the kept settings', LSRV_SettingsFile.h) comes after
// them: none of the three is taken while it is held.
//
// The rules are checked where they are needed: an operation that requires a lock begins
// with LSRV_RequireKernelLock (below) or LSRV_RequireHeld on the lock it needs, which end
// the process with a log line naming the rule when the calling thread does not hold it. A
// broken lock rule is a fault of the code, not of a client, and a data race it would allow
// could corrupt what every client stores; so it is never let through.
//
// The same rules are stated to Clang's thread-safety analysis (LSRV_REQUIRES and the other
// macros below; they expand to nothing under other compilers): the clang build of the fuzz
// targets compiles the server with -Wthread-safety and fails on its warnings. A function
// that asserts a lock (LSRV_RequireHeld, LSRV_RequireKernelLock) counts as holding it from
// there on.
#pragma once
#include <atomic>
#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define LSRV_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define LSRV_THREAD_ANNOTATION(x)
#endif
#define LSRV_CAPABILITY(name) LSRV_THREAD_ANNOTATION(capability(name))
#define LSRV_SCOPED_CAPABILITY LSRV_THREAD_ANNOTATION(scoped_lockable)
#define LSRV_ACQUIRE(...) LSRV_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define LSRV_RELEASE(...) LSRV_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define LSRV_TRY_ACQUIRE(...) LSRV_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define LSRV_REQUIRES(...) LSRV_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define LSRV_EXCLUDES(...) LSRV_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define LSRV_ASSERT_CAPABILITY(x) LSRV_THREAD_ANNOTATION(assert_capability(x))
#define LSRV_RETURN_CAPABILITY(x) LSRV_THREAD_ANNOTATION(lock_returned(x))
#define LSRV_GUARDED_BY(x) LSRV_THREAD_ANNOTATION(guarded_by(x))
#define LSRV_NO_THREAD_SAFETY_ANALYSIS LSRV_THREAD_ANNOTATION(no_thread_safety_analysis)

// A recursive lock that knows its owner: the holding thread's id and its depth are kept
// beside the mutex, so that whether this thread holds it, whether anyone does and whether
// another thread waits for it are each answered by a load, without taking it. The names
// and results of acquire, release and tryacquire are ACE's (0 done, -1 not), so that
// ACE_Guard takes it too; the server's own code takes it with LSRV_Guard, which the
// analysis follows.
class LSRV_CAPABILITY("mutex") LSRV_Lock {
 public:
  constexpr LSRV_Lock() = default;
  LSRV_Lock(const LSRV_Lock&) = delete;
  LSRV_Lock& operator=(const LSRV_Lock&) = delete;

  // Takes one more level when this thread holds it already; else waits for it.
  int acquire() LSRV_ACQUIRE();
  // Gives back one level. Ends the process (a broken lock rule) when this thread holds none.
  int release() LSRV_RELEASE();
  // Takes it when that needs no wait (0); else -1 at once.
  int tryacquire() LSRV_TRY_ACQUIRE(0);

  // Gives back every level this thread holds and returns their count (0 when it held none);
  // Reacquire(count) takes them back. Not annotated: they may find no level to give back,
  // which the analysis cannot express.
  int ReleaseCompletely();
  void Reacquire(int levels);

  // Whether the calling thread holds it (at any depth).
  bool HeldByThisThread() const { return mOwner.load(std::memory_order_relaxed) == ThisThread(); }
  // Whether any thread holds it now (a moment's answer).
  bool IsHeld() const { return mOwner.load(std::memory_order_relaxed) != 0; }
  // Whether a thread waits to take it now (a moment's answer; never false while one sleeps
  // on it).
  bool HasWaiters() const { return mWaiters.load(std::memory_order_relaxed) > 0; }

  // Ends the process with the log line "Lock rule broken: <rule>" unless the calling thread
  // holds it; the analysis takes it as held from there on.
  void AssertHeld(const char* rule) const LSRV_ASSERT_CAPABILITY(this);

 private:
  friend class LSRV_LockCondition;
  // The calling thread's id as the owner word keeps it (never 0).
  static int ThisThread();

  std::mutex mMutex;
  // The holder's thread id (0: none), written only by the holder with the mutex held.
  std::atomic<int> mOwner{0};
  // The holder's depth; touched only by the holder.
  int mDepth = 0;
  // Threads blocked in acquire.
  std::atomic<int> mWaiters{0};
};

// Holds lock for its scope.
class LSRV_SCOPED_CAPABILITY LSRV_Guard {
 public:
  explicit LSRV_Guard(LSRV_Lock& lock) LSRV_ACQUIRE(lock) : mLock(lock) { mLock.acquire(); }
  ~LSRV_Guard() LSRV_RELEASE() { mLock.release(); }
  LSRV_Guard(const LSRV_Guard&) = delete;
  LSRV_Guard& operator=(const LSRV_Guard&) = delete;

 private:
  LSRV_Lock& mLock;
};

// A condition to wait for with an LSRV_Lock held: the wait gives back every level this
// thread holds and takes them back before it returns. A wake may be spurious: the waiter
// tests its condition again.
class LSRV_LockCondition {
 public:
  void Wait(LSRV_Lock& lock) LSRV_REQUIRES(lock);
  void Broadcast() { mCondition.notify_all(); }

 private:
  std::condition_variable mCondition;
};

// Whether the calling thread holds lock (at any depth).
inline bool LSRV_HeldByThisThread(const LSRV_Lock& lock) { return lock.HeldByThisThread(); }
// Whether any thread holds lock now (a moment's answer).
inline bool LSRV_IsHeld(const LSRV_Lock& lock) { return lock.IsHeld(); }
// Whether a thread waits to take lock now.
inline bool LSRV_HasWaiters(const LSRV_Lock& lock) { return lock.HasWaiters(); }
// Ends the process with the log line "Lock rule broken: <rule>" unless the calling thread
// holds lock.
inline void LSRV_RequireHeld(const LSRV_Lock& lock, const char* rule) LSRV_ASSERT_CAPABILITY(lock) {
  lock.AssertHeld(rule);
}
// Ends the process the same way when the calling thread holds lock.
void LSRV_RequireNotHeld(const LSRV_Lock& lock, const char* rule);

// The one process-wide recursive kernel lock. Every call into the kernel runs under it; a
// thread that holds it takes neither the session nor the server lock. Constant-initialized:
// it may be taken from any static constructor.
extern LSRV_Lock gKernelLock;
inline LSRV_Lock& GetKernelMutex() LSRV_RETURN_CAPABILITY(gKernelLock) { return gKernelLock; }

// The entry of an operation that requires the kernel lock: a command handler, a kernel
// call-back into a session, the lists of a session. The request road (the combiner's
// locked part, LSRV_Client_Handler::RunLockedPart) holds it for every command; the paths that
// reach these operations without a request (a session's close, the scheduler, the kernel's
// call-back interface, administration tasks) take it themselves before.
inline void LSRV_RequireKernelLock() LSRV_ASSERT_CAPABILITY(gKernelLock) {
  gKernelLock.AssertHeld("an operation that requires the kernel lock runs without it");
}
