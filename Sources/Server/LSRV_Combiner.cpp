#include "Server/LSRV_Combiner.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "Server/LSRV_Locks.h"

namespace {

// A part's state, the word its thread sleeps on.
enum : int { kQueued = 0, kQueuedAsleep = 1, kDone = 2, kYourTurn = 3 };

// How long a thread whose part is queued looks at its state before it sleeps. The parts
// ahead of it, at the running mean of a part's time, are expected to take less than
// kLongLook: it looks for that long (a sleep and a wake cost more than such a look on every
// part, and the thread that runs the queue then wakes nobody); else only for kShortLook,
// about the time of a few short parts.
const std::chrono::microseconds kShortLook(20);
const std::chrono::microseconds kLongLook(500);
// How long the thread that runs the queue waits, its locks let go, for a waiter to take one.
const std::chrono::microseconds kWaiterTime(50);

typedef std::chrono::steady_clock Clock;

void Pause() { __builtin_ia32_pause(); }

long NowNanos() {
  return long(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count());
}

long Futex(int* word, int op, int value) {
  return ::syscall(SYS_futex, word, op | FUTEX_PRIVATE_FLAG, value, nullptr, nullptr, 0);
}

// The combiner whose queue the calling thread runs (it holds the locks for it), and
// whether the part it runs now is another thread's.
thread_local const LSRV_Combiner* tLeading = nullptr;
thread_local bool tAnotherThreadsPart = false;

}  // namespace

struct LSRV_Combiner::Part {
  Part(const std::function<void()>* r, bool own) : run(r), ownThreadOnly(own) {}
  const std::function<void()>* run;
  const bool ownThreadOnly;
  // Parts ahead of this one when it was queued, the one running included.
  int ahead = 0;
  Part* next = nullptr;
  std::atomic<int> state{kQueued};
};

LSRV_Combiner::LSRV_Combiner(LSRV_Lock& serverLock, LSRV_Lock& kernelLock)
    : mServerLock(serverLock), mKernelLock(kernelLock) {
  const char* road = std::getenv("LSRV_ROAD");
  mPlainLocks = road && std::strcmp(road, "locks") == 0;
}

bool LSRV_Combiner::RunsAnotherThreadsPart() { return tAnotherThreadsPart; }

void LSRV_Combiner::AcquireLocks() {
  mServerLock.acquire();
  mKernelLock.acquire();
}

void LSRV_Combiner::ReleaseLocks() {
  mKernelLock.release();
  mServerLock.release();
}

void LSRV_Combiner::Append(Part* part) {
  part->ahead = ++mQueued;
  if (mTail)
    mTail->next = part;
  else
    mHead = part;
  mTail = part;
}

LSRV_Combiner::Part* LSRV_Combiner::PopFront() { return Unlink(nullptr); }

LSRV_Combiner::Part* LSRV_Combiner::PopAnyThreadsFirst() {
  Part* before = nullptr;
  for (Part* part = mHead; part; before = part, part = part->next)
    if (!part->ownThreadOnly) return Unlink(before);
  return PopFront();
}

LSRV_Combiner::Part* LSRV_Combiner::Unlink(Part* before) {
  Part* part = before ? before->next : mHead;
  if (!part) return nullptr;
  (before ? before->next : mHead) = part->next;
  if (mTail == part) mTail = before;
  --mQueued;
  part->next = nullptr;
  return part;
}

int LSRV_Combiner::Await(Part& part) {
  // While it looks, the thread wakes the threads of parts done (their wake costs the
  // thread that runs the queue nothing then); it wakes whatever is left before it stops.
  mLookers.fetch_add(1);
  const std::chrono::nanoseconds expected(long(part.ahead) * mPartNanos.load(std::memory_order_relaxed));
  const Clock::time_point until = Clock::now() + (expected < kLongLook ? Clock::duration(kLongLook) : kShortLook);
  int state = kQueued;
  for (int i = 1;; ++i) {
    state = part.state.load(std::memory_order_acquire);
    if (state == kDone || state == kYourTurn) break;
    if (i % 64 == 0) {
      WakeOne();
      if (Clock::now() >= until) break;
    }
    Pause();
  }
  mLookers.fetch_sub(1);
  WakeAll();
  while (state != kDone && state != kYourTurn) {
    state = kQueued;
    if (part.state.compare_exchange_strong(state, kQueuedAsleep, std::memory_order_acq_rel)) state = kQueuedAsleep;
    if (state == kDone || state == kYourTurn) break;
    // Returns at once when the state has changed since; a spurious wake loops.
    Futex(reinterpret_cast<int*>(&part.state), FUTEX_WAIT, kQueuedAsleep);
    state = part.state.load(std::memory_order_acquire);
  }
  return state;
}

void LSRV_Combiner::Signal(Part& part, int state) {
  // Once the state is stored the part's thread may go on and its part end: only the wake,
  // by the address of its state word, follows (a wake that finds a new wait there is a
  // spurious one, which every wait loops over).
  if (part.state.exchange(state, std::memory_order_acq_rel) != kQueuedAsleep) return;
  int* word = reinterpret_cast<int*>(&part.state);
  if (state == kDone) {
    // A thread that looks at its own part's state is idle: it wakes this one, unless none
    // looks any more (then this thread does).
    {
      std::lock_guard<std::mutex> guard(mWakeLock);
      mToWake.push_back(word);
      mToWakeCount.fetch_add(1);
    }
    // Either a looker still looks and sees the count, or this thread sees none look.
    if (mLookers.load() > 0) return;
    WakeAll();
    return;
  }
  Futex(word, FUTEX_WAKE, 1);
}

bool LSRV_Combiner::WakeOne() {
  // The lookers ask often: the count spares them the mutex, which the thread that runs the
  // queue takes to add a part's thread, while there is nobody to wake.
  if (mToWakeCount.load() == 0) return false;
  int* word = nullptr;
  {
    std::lock_guard<std::mutex> guard(mWakeLock);
    if (mToWake.empty()) return false;
    word = mToWake.back();
    mToWake.pop_back();
    mToWakeCount.fetch_sub(1);
  }
  Futex(word, FUTEX_WAKE, 1);
  return true;
}

void LSRV_Combiner::WakeAll() {
  while (WakeOne()) {
  }
}

void LSRV_Combiner::Run(const std::function<void()>& part, bool ownThreadOnly) {
  LSRV_RequireNotHeld(mServerLock, "a locked part is queued by a thread that holds the server lock");
  LSRV_RequireNotHeld(mKernelLock, "a locked part is queued by a thread that holds the kernel lock");
  if (mPlainLocks || ownThreadOnly) {
    // A part that may let the locks go is never run by another thread, so queueing it gains
    // nothing and costs a hand-on: the wake of this thread, each time it takes the locks,
    // before and after its sync. Its thread takes the mutexes as every direct taker does,
    // whichever thread lets them go first, and the thread that runs the queue lets it in
    // after the part it runs.
    LSRV_Guard server(mServerLock);
    LSRV_Guard kernel(mKernelLock);
    part();
    return;
  }
  if (RunDuringHandOn(part)) return;
  Part mine(&part, false);
  if (!QueueOrLead(mine) && Await(mine) == kDone) return;
  Lead(mine);
}

// The locks it takes are let go before it returns, on either path: the analysis cannot see a
// try's result decide that.
bool LSRV_Combiner::RunDuringHandOn(const std::function<void()>& part) LSRV_NO_THREAD_SAFETY_ANALYSIS {
  if (!mHandOnUnderWay.load(std::memory_order_acquire)) return false;
  // Until the hand-on has taken a typical wake, the thread handed the locks is expected at
  // any moment: this one looks meanwhile, and queues its part when that thread came.
  const long handOnAt = mHandOnAt.load(std::memory_order_acquire);
  const long wake = mWakeNanos.load(std::memory_order_relaxed);
  const long until = handOnAt + std::min(wake, long(std::chrono::nanoseconds(kLongLook).count()));
  while (mHandOnUnderWay.load(std::memory_order_acquire) && NowNanos() < until)
    for (int i = 0; i < 64; ++i) Pause();
  if (!mHandOnUnderWay.load(std::memory_order_acquire)) return false;
  if (mServerLock.tryacquire() != 0) return false;
  if (mKernelLock.tryacquire() != 0) {
    mServerLock.release();
    return false;
  }
  // The thread handed on to may have begun to take the locks meanwhile: it goes first.
  const bool run = mHandOnUnderWay.load(std::memory_order_acquire);
  if (run) part();
  ReleaseLocks();
  return run;
}

// The locks it takes are let go by Lead, on whichever of its paths it hands them on or lets
// them go: the analysis, which follows one function at a time, cannot see them go.
bool LSRV_Combiner::TryRun(const std::function<void()>& part) LSRV_NO_THREAD_SAFETY_ANALYSIS {
  LSRV_RequireNotHeld(mServerLock, "a locked part is tried by a thread that holds the server lock");
  LSRV_RequireNotHeld(mKernelLock, "a locked part is tried by a thread that holds the kernel lock");
  // The mutexes first: a direct taker (the scheduler, a close, a task) may hold one while
  // nobody runs the queue. Held by this thread, they leave no leader to be had but this one.
  if (mServerLock.tryacquire() != 0) return false;
  if (mKernelLock.tryacquire() != 0) {
    mServerLock.release();
    return false;
  }
  bool lead = mPlainLocks;
  if (!lead) {
    std::lock_guard<std::mutex> guard(mQueueLock);
    // A thread that was handed the locks, or takes them for the queue, is on its way.
    if (!mActive) lead = mActive = true;
  }
  if (!lead && !mHandOnUnderWay.load(std::memory_order_acquire)) {
    ReleaseLocks();
    return false;
  }
  if (!lead || mPlainLocks) {
    // Plainly, or in the moment a hand-on takes: the part runs on this thread, the queue left
    // as it is.
    struct Release {
      LSRV_Combiner& combiner;
      ~Release() { combiner.ReleaseLocks(); }
    } release{*this};
    part();
    return true;
  }
  Part mine(&part, false);
  Lead(mine, true);
  return true;
}

// Takes the locks or is given them, and lets them go or hands them on to another thread's
// part on several paths: beyond what the analysis follows.
void LSRV_Combiner::Lead(Part& mine, bool locksHeld) LSRV_NO_THREAD_SAFETY_ANALYSIS {
  if (!locksHeld) {
    NoteHandOnTaken();
    AcquireLocks();
  }
  tLeading = this;
  // What was left for later comes before any part queued after it.
  RunLaterWork();
  const Clock::time_point began = Clock::now();
  (*mine.run)();
  const Clock::time_point ownDone = Clock::now();
  NotePartTime(ownDone - began);
  for (int served = 0;;) {
    RunLaterWork();
    // Within its bounds the thread runs the parts it may run before those it must hand on
    // (the rests of parts that let the locks go in their middle); past them the oldest part
    // is next, whichever it is.
    const bool mayRunOn = served < kBatch && Clock::now() - ownDone < kLeadTime;
    Part* next = nullptr;
    {
      std::lock_guard<std::mutex> guard(mQueueLock);
      next = mayRunOn ? PopAnyThreadsFirst() : PopFront();
    }
    bool held = true;
    if (!next) {
      // The locks are let go first, then the queue is looked at once more: a part queued
      // in between is run on; after an empty look the next part's thread leads itself.
      // Work left for later in between takes the locks back for it.
      tLeading = nullptr;
      ReleaseLocks();
      held = false;
      bool later = false;
      {
        std::lock_guard<std::mutex> guard(mQueueLock);
        next = mayRunOn ? PopAnyThreadsFirst() : PopFront();
        later = !mLater.empty();
        if (!next && !later) {
          mActive = false;
          return;
        }
      }
      if (!next) {
        AcquireLocks();
        tLeading = this;
        continue;
      }
    }
    if (next->ownThreadOnly || !mayRunOn) {
      if (held) {
        tLeading = nullptr;
        ReleaseLocks();
      }
      HandOn(*next);
      return;
    }
    if (!held) {
      AcquireLocks();
      tLeading = this;
    } else if (LSRV_HasWaiters(mServerLock) || LSRV_HasWaiters(mKernelLock)) {
      LetWaitersIn();
    }
    tAnotherThreadsPart = true;
    const Clock::time_point began = Clock::now();
    (*next->run)();
    NotePartTime(Clock::now() - began);
    tAnotherThreadsPart = false;
    ++served;
    Signal(*next, kDone);
  }
}

void LSRV_Combiner::HandOn(Part& next) {
  mHandOnAt.store(NowNanos(), std::memory_order_release);
  mHandOnUnderWay.store(true, std::memory_order_release);
  Signal(next, kYourTurn);
}

void LSRV_Combiner::RunLater(std::function<void()> work) {
  LSRV_RequireNotHeld(mServerLock, "work for later is left by a thread that holds the server lock");
  LSRV_RequireNotHeld(mKernelLock, "work for later is left by a thread that holds the kernel lock");
  if (!mPlainLocks) {
    std::lock_guard<std::mutex> guard(mQueueLock);
    if (mActive) {
      mLater.push_back(std::move(work));
      return;
    }
  }
  Run(
      [&] {
        work();
        work = nullptr;
      },
      false);
}

void LSRV_Combiner::RunLaterWork() {
  // The two lists trade places and keep what they hold room for: leaving work for later
  // allocates nothing once they have grown.
  {
    std::lock_guard<std::mutex> guard(mQueueLock);
    if (mLater.empty()) return;
    mLater.swap(mLaterRunning);
  }
  for (std::function<void()>& work : mLaterRunning) {
    work();
    work = nullptr;
  }
  mLaterRunning.clear();
}

void LSRV_Combiner::NotePartTime(Clock::duration took) {
  const long nanos = long(std::chrono::duration_cast<std::chrono::nanoseconds>(took).count());
  const long mean = mPartNanos.load(std::memory_order_relaxed);
  mPartNanos.store(mean + (nanos - mean) / 8, std::memory_order_relaxed);
}

void LSRV_Combiner::NoteHandOnTaken() {
  if (!mHandOnUnderWay.exchange(false, std::memory_order_acq_rel)) return;
  const long took = NowNanos() - mHandOnAt.load(std::memory_order_acquire);
  const long mean = mWakeNanos.load(std::memory_order_relaxed);
  mWakeNanos.store(mean + (took - mean) / 8, std::memory_order_relaxed);
}

void LSRV_Combiner::LetWaitersIn() {
  ReleaseLocks();
  // A woken waiter takes its lock within moments; one that is slow to wake finds the queue
  // going on after this short look and waits for the next.
  const Clock::time_point until = Clock::now() + kWaiterTime;
  while (!LSRV_IsHeld(mServerLock) && !LSRV_IsHeld(mKernelLock) && Clock::now() < until)
    for (int i = 0; i < 64; ++i) Pause();
  AcquireLocks();
}

bool LSRV_Combiner::QueueOrLead(Part& part) {
  std::lock_guard<std::mutex> guard(mQueueLock);
  if (!mActive) return mActive = true;
  Append(&part);
  return false;
}

void LSRV_Combiner::TakeTurn(Part& part) {
  // A part queued for its own thread only is handed on, never run by another.
  if (!QueueOrLead(part)) Await(part);
}

// Lets go of as many levels as this thread holds and takes them back at a scope's end, after
// work, whether or not it raised: the analysis follows neither a count of levels nor a
// destructor's retake.
void LSRV_Combiner::LetLocksGo(const std::function<void()>& work) LSRV_NO_THREAD_SAFETY_ANALYSIS {
  if (tAnotherThreadsPart) {
    work();
    return;
  }
  // What was left for later runs before the locks go: the queue's next thread may be long in
  // coming.
  if (tLeading == this) RunLaterWork();
  const int kernelLevels = mKernelLock.ReleaseCompletely();
  const int serverLevels = mServerLock.ReleaseCompletely();
  const bool leading = tLeading == this;
  if (leading) {
    // The queue goes on without this thread: the next part's thread runs it, a part any
    // thread may run first (that thread leads, and hands on to the oldest within its bounds).
    tLeading = nullptr;
    Part* next = nullptr;
    {
      std::lock_guard<std::mutex> guard(mQueueLock);
      next = PopAnyThreadsFirst();
      if (!next) mActive = false;
    }
    if (next) HandOn(*next);
  }
  struct Retake {
    LSRV_Combiner& combiner;
    bool leading;
    int serverLevels, kernelLevels;
    ~Retake() {
      if (leading) {
        Part resume(nullptr, true);
        combiner.TakeTurn(resume);
        combiner.NoteHandOnTaken();
      }
      combiner.mServerLock.Reacquire(serverLevels);
      combiner.mKernelLock.Reacquire(kernelLevels);
      if (leading) tLeading = &combiner;
    }
  } retake{*this, leading, serverLevels, kernelLevels};
  work();
}
