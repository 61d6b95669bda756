// The combiner's parts run one at a time with both locks held, whichever thread runs them;
// work left for later runs under the locks too, at once when nobody runs the queue and
// before the locks are let go when someone does, and is released there.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Server/LSRV_Combiner.h"
#include "Server/LSRV_Locks.h"

namespace {

// Whether the calling thread holds both locks.
struct Locks {
  LSRV_Lock server, kernel;
  LSRV_Combiner combiner{server, kernel};
  bool HeldHere() { return LSRV_HeldByThisThread(server) && LSRV_HeldByThisThread(kernel); }
};

// Notes, when destroyed, whether the locks were held then.
struct ReleaseWitness {
  Locks& locks;
  std::atomic<int>& releasedUnderLocks;
  ~ReleaseWitness() {
    if (locks.HeldHere()) ++releasedUnderLocks;
  }
};

// Also while own-thread-only parts take the mutexes directly beside the queue and other
// threads try their parts in the moment a hand-on takes (TryRun, as the reactor's threads do,
// and Run).
TEST(Combiner, PartsOfManyThreadsRunOneAtATimeWithBothLocksHeld) {
  Locks locks;
  std::atomic<int> inside{0}, overlaps{0}, withoutLocks{0}, ran{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      const std::function<void()> part = [&] {
        if (inside.fetch_add(1) != 0) ++overlaps;
        if (!locks.HeldHere()) ++withoutLocks;
        ++ran;
        inside.fetch_sub(1);
      };
      for (int i = 0; i < 2000; ++i)
        if (t % 4 != 3 || !locks.combiner.TryRun(part)) locks.combiner.Run(part, t % 4 != 3 && i % 50 == 0);
    });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(ran.load(), 8 * 2000);
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(withoutLocks.load(), 0);
}

// The same while half the own-thread-only parts let the locks go in their middle and take
// them back, as a write does for its sync, with the queue going on meanwhile.
TEST(Combiner, PartsThatLetTheLocksGoTakeThemBackOneAtATime) {
  Locks locks;
  std::atomic<int> inside{0}, overlaps{0}, withoutLocks{0}, heldWhileLetGo{0}, ran{0}, letGo{0};
  auto enter = [&] {
    if (inside.fetch_add(1) != 0) ++overlaps;
    if (!locks.HeldHere()) ++withoutLocks;
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      const std::function<void()> part = [&] {
        enter();
        ++ran;
        inside.fetch_sub(1);
      };
      const std::function<void()> letting = [&] {
        enter();
        inside.fetch_sub(1);
        locks.combiner.LetLocksGo([&] {
          if (LSRV_HeldByThisThread(locks.server) || LSRV_HeldByThisThread(locks.kernel)) ++heldWhileLetGo;
          ++letGo;
          std::this_thread::sleep_for(std::chrono::microseconds(50));
        });
        enter();
        ++ran;
        inside.fetch_sub(1);
      };
      for (int i = 0; i < 1000; ++i) {
        if (t % 2 == 0)
          locks.combiner.Run(letting, true);
        else if (t % 4 != 3 || !locks.combiner.TryRun(part))
          locks.combiner.Run(part, false);
      }
    });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(ran.load(), 8 * 1000);
  EXPECT_EQ(letGo.load(), 4 * 1000);
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(withoutLocks.load(), 0);
  EXPECT_EQ(heldWhileLetGo.load(), 0);
  EXPECT_FALSE(LSRV_IsHeld(locks.server));
  EXPECT_FALSE(LSRV_IsHeld(locks.kernel));
}

// A thread that runs the queue while others keep queueing parts hands it on after at most
// kBatch parts of others, and after kLeadTime of them: its own reply is never kept waiting
// for long. Short parts are bound by their count, parts of a millisecond by the time.
TEST(Combiner, TheThreadThatRunsTheQueueHandsItOnWithinItsBounds) {
  struct Case {
    const char* name;
    std::chrono::microseconds partTime;
    int mostOthers;
  };
  const Case cases[] = {
      {"short parts", std::chrono::microseconds(0), LSRV_Combiner::kBatch},
      {"parts of a millisecond", std::chrono::microseconds(1000), int(LSRV_Combiner::kLeadTime / std::chrono::milliseconds(1))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Locks locks;
    const int kOthers = 6;
    std::atomic<bool> stop{false};
    std::atomic<int> entered{0};
    std::atomic<std::thread::id> leader{std::thread::id()};
    int othersOnLeader = 0;  // changed under the locks only
    auto part = [&](std::thread::id owner) {
      const std::thread::id here = std::this_thread::get_id();
      if (here == leader.load() && owner != leader.load()) ++othersOnLeader;
      if (c.partTime.count() > 0) std::this_thread::sleep_for(c.partTime);
    };
    std::thread leading([&] {
      leader = std::this_thread::get_id();
      locks.combiner.Run(
          [&] {
            // The others queue their parts behind this one (a thread of a loaded machine may
            // wait long for a core between its count and its queueing: a second tells that
            // from a combiner that runs nothing of others).
            while (entered.load() < kOthers) std::this_thread::yield();
            std::this_thread::sleep_for(std::chrono::seconds(1));
          },
          false);
    });
    while (leader.load() == std::thread::id()) std::this_thread::yield();
    std::vector<std::thread> others;
    for (int t = 0; t < kOthers; ++t)
      others.emplace_back([&] {
        const std::thread::id me = std::this_thread::get_id();
        const std::function<void()> mine = [&] { part(me); };
        ++entered;
        while (!stop) locks.combiner.Run(mine, false);
      });
    leading.join();
    stop = true;
    for (std::thread& t : others) t.join();
    EXPECT_GE(othersOnLeader, 1);
    EXPECT_LE(othersOnLeader, c.mostOthers);
  }
}

// A part any thread may run goes before an own-thread-only part queued ahead of it: the
// thread that runs the queue runs it and only then hands the locks on. The one part queued
// for its own thread is the rest of a running thread's own part that let the locks go in its
// middle (a part that may let them go takes the mutexes directly).
TEST(Combiner, APartAnyThreadMayRunGoesBeforeAnOwnThreadPartQueuedAheadOfIt) {
  Locks locks;
  std::atomic<bool> letGo{false}, restComing{false}, secondLeads{false}, anyEntered{false};
  std::vector<std::string> order;  // changed under the locks only
  std::thread first([&] {
    locks.combiner.Run(
        [&] {
          locks.combiner.LetLocksGo([&] {
            letGo = true;
            while (!secondLeads.load()) std::this_thread::yield();
            restComing = true;
          });
          order.push_back("own thread");
        },
        false);
  });
  while (!letGo.load()) std::this_thread::yield();
  std::thread second([&] {
    locks.combiner.Run(
        [&] {
          secondLeads = true;
          // The rest queues meanwhile, then the part any thread may run.
          while (!anyEntered.load()) std::this_thread::yield();
          std::this_thread::sleep_for(std::chrono::milliseconds(300));
        },
        false);
  });
  while (!restComing.load()) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::thread any([&] {
    anyEntered = true;
    locks.combiner.Run([&] { order.push_back("any thread"); }, false);
  });
  first.join();
  second.join();
  any.join();
  EXPECT_EQ(order, (std::vector<std::string>{"any thread", "own thread"}));
}

// After its own part, the thread that runs the queue runs the parts of others queued
// meanwhile. A thread whose own part was own-thread-only (it may have let the locks go for a
// sync, and its reply has waited long already) runs none of them: it took the mutexes
// directly and does not run the queue, whose parts run one at a time on the others' threads,
// with both locks held.
TEST(Combiner, AThreadWhoseOwnPartWasOwnThreadOnlyRunsNoPartOfOthersAfterIt) {
  struct Case {
    const char* name;
    bool leaderOwnThreadOnly;
    int othersOnLeader;
  };
  const Case cases[] = {{"own part any thread may run", false, 3}, {"own part own-thread-only", true, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Locks locks;
    const int kOthers = 3;
    std::atomic<bool> leads{false};
    std::atomic<int> entered{0};
    int othersOnLeader = 0, withoutLocks = 0, ran = 0;  // changed under the locks only
    std::thread::id leaderId;
    std::thread leading([&] {
      leaderId = std::this_thread::get_id();
      locks.combiner.Run(
          [&] {
            leads = true;
            while (entered.load() < kOthers) std::this_thread::yield();
            // The others' parts queue behind this one meanwhile.
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
          },
          c.leaderOwnThreadOnly);
    });
    while (!leads.load()) std::this_thread::yield();
    std::vector<std::thread> others;
    for (int t = 0; t < kOthers; ++t)
      others.emplace_back([&] {
        ++entered;
        locks.combiner.Run(
            [&] {
              if (std::this_thread::get_id() == leaderId) ++othersOnLeader;
              if (!locks.HeldHere()) ++withoutLocks;
              ++ran;
            },
            false);
      });
    leading.join();
    for (std::thread& t : others) t.join();
    EXPECT_EQ(ran, kOthers);
    EXPECT_EQ(withoutLocks, 0);
    EXPECT_EQ(othersOnLeader, c.othersOnLeader);
  }
}

TEST(Combiner, WorkForLaterRunsAtOnceWhenNobodyRunsTheQueue) {
  Locks locks;
  std::atomic<int> released{0};
  bool ranHere = false, heldThen = false;
  const std::thread::id me = std::this_thread::get_id();
  locks.combiner.RunLater([&, witness = std::make_shared<ReleaseWitness>(ReleaseWitness{locks, released})] {
    ranHere = std::this_thread::get_id() == me;
    heldThen = locks.HeldHere();
  });
  EXPECT_TRUE(ranHere);
  EXPECT_TRUE(heldThen);
  EXPECT_EQ(released.load(), 1);
  EXPECT_FALSE(LSRV_IsHeld(locks.server));
}

TEST(Combiner, WorkForLaterLeftWhileAPartRunsIsRunByTheRunningThreadBeforeTheLocksGo) {
  Locks locks;
  std::atomic<bool> partStarted{false}, leave{false}, laterReturned{false};
  std::atomic<int> released{0}, ranUnderLocks{0}, ranOnRunner{0};
  std::thread::id runner;
  std::thread running([&] {
    runner = std::this_thread::get_id();
    locks.combiner.Run(
        [&] {
          partStarted = true;
          while (!leave) std::this_thread::yield();
        },
        false);
  });
  while (!partStarted) std::this_thread::yield();
  std::thread leaving([&] {
    locks.combiner.RunLater([&, witness = std::make_shared<ReleaseWitness>(ReleaseWitness{locks, released})] {
      if (locks.HeldHere()) ++ranUnderLocks;
      if (std::this_thread::get_id() == runner) ++ranOnRunner;
    });
    laterReturned = true;
  });
  // It returns while the part still runs: it waits for nothing.
  const auto start = std::chrono::steady_clock::now();
  while (!laterReturned && std::chrono::steady_clock::now() - start < std::chrono::seconds(10))
    std::this_thread::yield();
  EXPECT_TRUE(laterReturned.load());
  EXPECT_EQ(ranUnderLocks.load(), 0);
  leave = true;
  running.join();
  leaving.join();
  EXPECT_EQ(ranUnderLocks.load(), 1);
  EXPECT_EQ(ranOnRunner.load(), 1);
  EXPECT_EQ(released.load(), 1);
  EXPECT_FALSE(LSRV_IsHeld(locks.server));
  EXPECT_FALSE(LSRV_IsHeld(locks.kernel));
}

}  // namespace
