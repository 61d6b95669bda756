// The lock rules' checks: an operation that requires a lock goes on only on the thread that
// holds it, at any depth; anywhere else the process ends with the rule named.
#include <gtest/gtest.h>

#include <condition_variable>
#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "Server/LSRV_Locks.h"

namespace {

// Holds lock on a thread of its own until the object ends.
class HeldElsewhere {
 public:
  explicit HeldElsewhere(LSRV_Lock& lock)
      : mThread([this, &lock] {
          lock.acquire();
          std::unique_lock<std::mutex> guard(mMutex);
          mHeld = true;
          mChanged.notify_all();
          mChanged.wait(guard, [this] { return mDone; });
          lock.release();
        }) {
    std::unique_lock<std::mutex> guard(mMutex);
    mChanged.wait(guard, [this] { return mHeld; });
  }
  ~HeldElsewhere() {
    {
      std::lock_guard<std::mutex> guard(mMutex);
      mDone = true;
    }
    mChanged.notify_all();
    mThread.join();
  }

 private:
  std::mutex mMutex;
  std::condition_variable mChanged;
  bool mHeld = false;
  bool mDone = false;
  std::thread mThread;
};

enum class Holder { kNobody, kThisThread, kThisThreadTwice, kAnotherThread };

struct Case {
  const char* name;
  Holder holder;
  bool requireHeldGoesOn;  // LSRV_RequireHeld; LSRV_RequireNotHeld is the opposite
};

const Case kCases[] = {
    {"Nobody", Holder::kNobody, false},
    {"ThisThread", Holder::kThisThread, true},
    {"ThisThreadTwice", Holder::kThisThreadTwice, true},
    {"AnotherThread", Holder::kAnotherThread, false},
};

class LockRules : public ::testing::TestWithParam<Case> {
 protected:
  static void SetUpTestSuite() { GTEST_FLAG_SET(death_test_style, "threadsafe"); }

  // Runs check with the lock held as the case says, and lets it go after.
  void WithHolder(const std::function<void(LSRV_Lock&)>& check) {
    LSRV_Lock lock;
    const Holder holder = GetParam().holder;
    if (holder == Holder::kAnotherThread) {
      HeldElsewhere elsewhere(lock);
      check(lock);
      return;
    }
    const int depth = holder == Holder::kThisThreadTwice ? 2 : holder == Holder::kThisThread ? 1 : 0;
    for (int i = 0; i < depth; ++i) lock.acquire();
    check(lock);
    for (int i = 0; i < depth; ++i) lock.release();
  }
};

TEST_P(LockRules, RequireHeldGoesOnOnlyOnTheHoldingThread) {
  if (GetParam().requireHeldGoesOn)
    WithHolder([](LSRV_Lock& lock) { LSRV_RequireHeld(lock, "the rule"); });
  else
    EXPECT_DEATH(WithHolder([](LSRV_Lock& lock) { LSRV_RequireHeld(lock, "the rule"); }),
                 "Lock rule broken: the rule");
}

TEST_P(LockRules, RequireNotHeldEndsTheProcessOnlyOnTheHoldingThread) {
  if (!GetParam().requireHeldGoesOn)
    WithHolder([](LSRV_Lock& lock) { LSRV_RequireNotHeld(lock, "the rule"); });
  else
    EXPECT_DEATH(WithHolder([](LSRV_Lock& lock) { LSRV_RequireNotHeld(lock, "the rule"); }),
                 "Lock rule broken: the rule");
}

INSTANTIATE_TEST_SUITE_P(Holders, LockRules, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// A handler reached without the request's kernel lock ends the process instead of touching
// the kernel unguarded.
TEST(LockRulesKernel, TheKernelLockRuleNamesWhatBrokeIt) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(LSRV_RequireKernelLock(), "Lock rule broken: an operation that requires the kernel lock runs without it");
  LSRV_Lock& kernel = GetKernelMutex();
  kernel.acquire();
  LSRV_RequireKernelLock();
  kernel.release();
}

}  // namespace

namespace {

// What the lock tells of itself follows its holders and waiters as they come and go.
TEST(LockState, OwnerDepthAndWaitersFollowTheHolders) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  LSRV_Lock lock;
  EXPECT_FALSE(lock.IsHeld());
  EXPECT_FALSE(lock.HasWaiters());
  lock.acquire();
  lock.acquire();
  EXPECT_TRUE(lock.HeldByThisThread());
  // One level given back: still this thread's.
  lock.release();
  EXPECT_TRUE(lock.HeldByThisThread());
  std::atomic<bool> taken{false};
  std::thread waiter([&] {
    EXPECT_EQ(lock.tryacquire(), -1);
    lock.acquire();
    taken = true;
    EXPECT_TRUE(lock.HeldByThisThread());
    lock.release();
  });
  // Shown as a waiter while it sleeps on the lock (no time bound: the test waits for it).
  while (!lock.HasWaiters()) std::this_thread::yield();
  EXPECT_FALSE(taken.load());
  lock.release();
  waiter.join();
  EXPECT_TRUE(taken.load());
  EXPECT_FALSE(lock.IsHeld());
  EXPECT_FALSE(lock.HasWaiters());
  EXPECT_DEATH(lock.release(), "Lock rule broken: a lock is given back by a thread that does not hold it");
}

TEST(LockState, ReleasingCompletelyGivesBackEveryLevelAndTakesThemBack) {
  LSRV_Lock lock;
  EXPECT_EQ(lock.ReleaseCompletely(), 0);
  for (int i = 0; i < 3; ++i) lock.acquire();
  EXPECT_EQ(lock.ReleaseCompletely(), 3);
  EXPECT_FALSE(lock.IsHeld());
  std::thread other([&] {
    LSRV_Guard guard(lock);
    EXPECT_TRUE(lock.HeldByThisThread());
  });
  other.join();
  lock.Reacquire(3);
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(lock.HeldByThisThread());
    lock.release();
  }
  EXPECT_FALSE(lock.IsHeld());
}

// A condition's wait lets every level go, so that its signaller can take the lock, and the
// waiter has all of them again afterwards.
TEST(LockState, AConditionsWaitLetsEveryLevelGo) {
  LSRV_Lock lock;
  LSRV_LockCondition condition;
  bool signalled = false;
  lock.acquire();
  lock.acquire();
  std::thread signaller([&] {
    LSRV_Guard guard(lock);
    signalled = true;
    condition.Broadcast();
  });
  while (!signalled) condition.Wait(lock);
  EXPECT_TRUE(lock.HeldByThisThread());
  lock.release();
  EXPECT_TRUE(lock.HeldByThisThread());
  lock.release();
  EXPECT_FALSE(lock.IsHeld());
  signaller.join();
}

}  // namespace
