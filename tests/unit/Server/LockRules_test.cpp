// The lock rules' checks: an operation that requires a lock goes on only on the thread that
// holds it, at any depth; anywhere else the process ends with the rule named.
#include <ace/Recursive_Thread_Mutex.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "Server/LSRV_Locks.h"

namespace {

// Holds lock on a thread of its own until the object ends.
class HeldElsewhere {
 public:
  explicit HeldElsewhere(ACE_Recursive_Thread_Mutex& lock)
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
  void WithHolder(const std::function<void(ACE_Recursive_Thread_Mutex&)>& check) {
    ACE_Recursive_Thread_Mutex lock;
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
    WithHolder([](ACE_Recursive_Thread_Mutex& lock) { LSRV_RequireHeld(lock, "the rule"); });
  else
    EXPECT_DEATH(WithHolder([](ACE_Recursive_Thread_Mutex& lock) { LSRV_RequireHeld(lock, "the rule"); }),
                 "Lock rule broken: the rule");
}

TEST_P(LockRules, RequireNotHeldEndsTheProcessOnlyOnTheHoldingThread) {
  if (!GetParam().requireHeldGoesOn)
    WithHolder([](ACE_Recursive_Thread_Mutex& lock) { LSRV_RequireNotHeld(lock, "the rule"); });
  else
    EXPECT_DEATH(WithHolder([](ACE_Recursive_Thread_Mutex& lock) { LSRV_RequireNotHeld(lock, "the rule"); }),
                 "Lock rule broken: the rule");
}

INSTANTIATE_TEST_SUITE_P(Holders, LockRules, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// A handler reached without the request's kernel lock ends the process instead of touching
// the kernel unguarded.
TEST(LockRulesKernel, TheKernelLockRuleNamesWhatBrokeIt) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(LSRV_RequireKernelLock(), "Lock rule broken: an operation that requires the kernel lock runs without it");
  ACE_Recursive_Thread_Mutex& kernel = GetKernelMutex();
  kernel.acquire();
  LSRV_RequireKernelLock();
  kernel.release();
}

}  // namespace
