// LSRV_Combiner: the one road of the requests of all sessions through the server and kernel
// locks, by combining.
//
// A pool thread whose request has come to its locked part (the kernel's work and the
// encoding of the reply) queues that part. When no thread holds the locks for the queue, it
// takes them and runs the queued parts one after another, its own first and then the parts
// that other pool threads queued meanwhile; each of those threads waits only for its own
// part to have run, then compresses and writes its reply while the locked parts of others
// go on. A waiting thread looks at its part's state without sleeping for as long as the
// parts ahead of it are expected to take, up to half a millisecond (the running mean of a
// part's time sizes it), so that short parts are handed back without a sleep and a wake. So the locked section runs back to back, without a thread put to sleep and woken
// between one request and the next, and what needs no lock (reading, decoding, compressing,
// writing) runs on every pool thread at once.
//
// Parts run one at a time, with both locks held by the thread that runs them: the requests
// of all sessions still execute one at a time, under the server and kernel locks. A part
// may run on another session's pool thread, so it must
// not depend on the thread: it sets the kernel's acting client itself, and it may take no
// session lock (its own session's is held by the thread that waits for it). The session
// lock stays with the thread that serves its session's request: the reactor's pool thread
// that led (TryRun), or the work pool's thread a request was handed to, which waits here
// instead of a pool thread of the reactor.
//
// After a thread's own part it runs at most kBatch parts of others, for at most kLeadTime,
// then hands the locks on with the next part to that part's thread, so that no thread waits
// long to write its own reply. Each hand-on costs a wake and moves the parts' data (SQLite's
// pages and cursors) to another core's cache: short parts are run many to a thread, long
// ones few. A part that may let the locks go (own thread only, LetLocksGo) is never run by
// another thread, so it is not queued: its thread takes the mutexes directly, as the other
// direct takers below do, and the locks go to whichever thread comes first when they are let
// go, not to a sleeping thread that must be woken (a writer under FlushEachDataChanges takes
// them twice a write, before and after its sync). The one part queued for its own thread
// only is the rest of a running thread's own part that let the locks go in its middle: the
// running thread hands the locks on to it.
//
// Parts are taken in the order they were queued, but for one rule: within the running
// thread's bounds, a part any thread may run goes before the own-thread-only parts queued
// ahead of it, which get the locks once no such part waits (a short request does not wait
// for a hand-on's wake and for the long part behind it); past the bounds the oldest part is
// next, whichever it is. And while the locks are on their way to a thread they were handed
// to (its wake may take long on a busy machine) and the hand-on has taken longer than a
// typical wake (a running mean of the hand-ons' times), a thread with a part any thread may
// run takes them for that one part if they are free, leaving the queue as it is
// (RunDuringHandOn); the thread handed them takes them once that part has run. Before that
// time it looks whether the thread handed them comes, and queues its part when it does.
//
// Every other taker of the locks (the parts that may let them go, the scheduler, the
// administration tasks, a close the reactor begins itself, a session's idle and transfer
// checks) takes the mutexes directly; the thread that runs the queue looks at both mutexes
// after each part and lets them go to such a waiter before it goes on. Lock order as everywhere: session, server, kernel.
#pragma once
#include "Server/LSRV_Locks.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <vector>

class LSRV_Combiner {
 public:
  LSRV_Combiner(LSRV_Lock& serverLock, LSRV_Lock& kernelLock);

  // Runs part with the server and kernel locks held, on this thread or on the thread that
  // runs the queue, and returns once it has run. part must not raise (it catches what its
  // work raises). ownThreadOnly: part runs on this thread, which takes the mutexes for it
  // directly, and only then may it let the locks go (LetLocksGo). Requires that the calling
  // thread holds neither the server nor the kernel lock; it may hold its session lock.
  void Run(const std::function<void()>& part, bool ownThreadOnly);

  // Runs part as Run does when the locks are free now and no thread runs the queue or waits
  // for its turn: this thread then leads (its part first, then what others queue meanwhile,
  // as Run's leader does) and true is returned once part has run. Otherwise false at once,
  // nothing run: the reactor's threads hand such a request to a work pool instead of
  // waiting. Requires what Run requires.
  bool TryRun(const std::function<void()>& part);

  // Within a part: runs work with the server and kernel locks let go completely (every
  // level this thread holds) and takes them back to the same depth afterwards, also when
  // work raises, which then passes on. Meanwhile the queue goes on without this thread. In a
  // part of another thread's (one not queued own-thread-only), work runs with the locks
  // held: the answer is the same, but everyone waits for it.
  void LetLocksGo(const std::function<void()>& work);

  // Runs work with the server and kernel locks held, soon, without waiting for it: when a
  // thread runs the queue, that thread runs work before it lets the locks go (and this one
  // goes on at once); else this thread takes the locks and runs it, and whatever is queued
  // meanwhile. work is destroyed with the locks held (what it holds is released under them).
  // work must not raise. Requires that the calling thread holds neither lock.
  void RunLater(std::function<void()> work);

  // Whether the calling thread runs a part queued by another thread now.
  static bool RunsAnotherThreadsPart();

  // How many parts of others a thread runs after its own, and for how long at most, before
  // it hands the locks on.
  static const int kBatch = 64;
  static constexpr std::chrono::microseconds kLeadTime{4000};

 private:
  struct Part;
  // Takes the locks (unless this thread holds them already for the queue) and runs mine
  // (taken off the queue already), then the queue.
  void Lead(Part& mine, bool locksHeld = false);
  // Waits for part's state to leave "queued": done, or its thread's turn to lead.
  int Await(Part& part);
  // Stores part's new state and wakes its thread when it sleeps: a done part's thread is
  // woken by a thread that looks at its own part meanwhile, when there is one.
  void Signal(Part& part, int state);
  // Wakes the thread of one done part (false when none waits to be woken); all of them.
  bool WakeOne();
  void WakeAll();
  void Append(Part* part);
  // True when nobody ran the queue (this thread does now); else part is queued.
  bool QueueOrLead(Part& part);
  // The queue's oldest part; the oldest that any thread may run (not own-thread-only), else
  // the oldest; the part after before (the first for null), unlinked.
  Part* PopFront();
  Part* PopAnyThreadsFirst();
  Part* Unlink(Part* before);
  // Waits until the queue's locks are this thread's: at once when nobody runs the queue,
  // else when the running thread hands them on with part (which it then holds).
  void TakeTurn(Part& part);
  // Hands the queue's locks on to next's thread (they are let go already).
  void HandOn(Part& next);
  // While the locks are on their way to a thread handed them (its wake may take long on a
  // busy machine), the hand-on has taken a typical wake (this thread looks until then, at
  // most kLongLook) and the locks are free: runs part on this thread, the queue left as it
  // is, and true. Else false, nothing run.
  bool RunDuringHandOn(const std::function<void()>& part);
  void AcquireLocks() LSRV_ACQUIRE(mServerLock, mKernelLock);
  void ReleaseLocks() LSRV_RELEASE(mServerLock, mKernelLock);
  // The locks are let go for a moment when another thread waits for one of them directly.
  void LetWaitersIn() LSRV_REQUIRES(mServerLock, mKernelLock);
  // Runs and destroys the work RunLater left, with the locks held.
  void RunLaterWork();
  // Adds the time one part took to the running mean that sizes the waiting threads' looks.
  void NotePartTime(std::chrono::steady_clock::duration took);
  // The thread handed the locks has come to take them: ends the hand-on and adds its time to
  // the running mean of a wake. Nothing when no hand-on was under way.
  void NoteHandOnTaken();

  LSRV_Lock& mServerLock;
  LSRV_Lock& mKernelLock;
  // Guards the queue and mActive, only ever for a few instructions.
  std::mutex mQueueLock;
  Part* mHead = nullptr;
  Part* mTail = nullptr;
  // Parts in the queue; under mQueueLock.
  int mQueued = 0;
  // Work to run under the locks before they are let go (RunLater); under mQueueLock. The
  // work being run, by the thread that runs the queue, with the locks held.
  std::vector<std::function<void()>> mLater, mLaterRunning;
  // A running mean of the time a part takes, in nanoseconds; written by the thread that runs
  // the queue, read by the waiting threads.
  std::atomic<long> mPartNanos{20000};
  // A thread runs the queue (or has been handed the locks to run its own part).
  bool mActive = false;
  // The locks have been handed on and the thread handed them has not begun to take them.
  std::atomic<bool> mHandOnUnderWay{false};
  // When the last hand-on began (steady clock, nanoseconds), and a running mean of the time
  // from a hand-on to its thread's taking the locks: a typical wake.
  std::atomic<long> mHandOnAt{0};
  std::atomic<long> mWakeNanos{30000};
  // The state words of done parts whose threads sleep, to be woken; the threads that look
  // at their own part's state now.
  std::mutex mWakeLock;
  std::vector<int*> mToWake;
  // mToWake's size, changed with it, read without the mutex.
  std::atomic<int> mToWakeCount{0};
  std::atomic<int> mLookers{0};
  // Measured against the combining: every thread takes the locks for its own part
  // (LSRV_ROAD=locks in the environment of the process).
  bool mPlainLocks = false;
};
