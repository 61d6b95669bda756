// The server's thread-pool reactor serves every ready handle in turn: handles that are
// ready all the time, as busy connections are, each get their share of the dispatches,
// however low the other handles' numbers are. It tells, without its token, whether a
// handle it watches is ready, which a pool thread asks before it serves its own
// connection on.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <ace/Reactor.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "Server/L_TP_Reactor.h"

namespace {

// A handle that stays readable (its byte is never read); each upcall only counts.
class AlwaysReady : public ACE_Event_Handler {
 public:
  explicit AlwaysReady(bool ready = true) {
    int pair[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    mMine = pair[0];
    mPeer = pair[1];
    if (ready) MakeReady();
  }
  void MakeReady() { EXPECT_EQ(write(mPeer, "x", 1), 1); }
  ~AlwaysReady() override {
    close(mMine);
    close(mPeer);
  }
  ACE_HANDLE get_handle() const override { return mMine; }
  int handle_input(ACE_HANDLE) override {
    ++mCalls;
    if (mUpcallMicros > 0) std::this_thread::sleep_for(std::chrono::microseconds(mUpcallMicros));
    return 0;
  }
  // How long each upcall takes, as a request's would.
  int mUpcallMicros = 0;
  long Calls() const { return mCalls.load(); }

 private:
  int mMine = -1, mPeer = -1;
  std::atomic<long> mCalls{0};
};

// A reactor of the server with busy handles registered (each always ready, its upcall
// taking upcallMicros) and pool threads running its event loop; Stop ends the loop, and
// the handles are removed at the end.
class BusyReactor {
 public:
  BusyReactor(int handles, int upcallMicros) : mImpl(new L_TP_Reactor), mReactor(mImpl, true) {
    for (int i = 0; i < handles; ++i) {
      busy.emplace_back(new AlwaysReady);
      busy.back()->mUpcallMicros = upcallMicros;
      Register(busy.back().get());
    }
  }
  ~BusyReactor() {
    Stop();
    for (ACE_Event_Handler* h : mRegistered)
      mReactor.remove_handler(h, ACE_Event_Handler::READ_MASK | ACE_Event_Handler::DONT_CALL);
  }
  void Register(ACE_Event_Handler* h) {
    EXPECT_EQ(mReactor.register_handler(h, ACE_Event_Handler::READ_MASK), 0);
    mRegistered.push_back(h);
  }
  // Requires the loop stopped.
  void Remove(ACE_Event_Handler* h) {
    mReactor.remove_handler(h, ACE_Event_Handler::READ_MASK | ACE_Event_Handler::DONT_CALL);
    mRegistered.erase(std::find(mRegistered.begin(), mRegistered.end(), h));
  }
  void Start(int threads) {
    for (int t = 0; t < threads; ++t)
      mPool.emplace_back([this] {
        mReactor.owner(ACE_Thread::self());
        mReactor.run_reactor_event_loop();
      });
  }
  void Stop() {
    if (mPool.empty()) return;
    mReactor.end_reactor_event_loop();
    for (auto& t : mPool) t.join();
    mPool.clear();
  }
  long LeastCalls() const {
    long calls = busy.front()->Calls();
    for (const auto& h : busy) calls = std::min(calls, h->Calls());
    return calls;
  }
  long MostCalls() const {
    long calls = 0;
    for (const auto& h : busy) calls = std::max(calls, h->Calls());
    return calls;
  }
  ACE_Reactor& reactor() { return mReactor; }
  L_TP_Reactor& impl() { return *mImpl; }

  std::vector<std::unique_ptr<AlwaysReady>> busy;

 private:
  L_TP_Reactor* mImpl;
  ACE_Reactor mReactor;
  std::vector<ACE_Event_Handler*> mRegistered;
  std::vector<std::thread> mPool;
};

}  // namespace

TEST(L_TP_Reactor, EveryReadyHandleGetsItsTurn) {
  BusyReactor r(24, 0);
  r.Start(4);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  r.Stop();
  // Each round of dispatches serves every handle that was ready at its select; the highest
  // handles are not starved by the lower ones (the stock reactor gives them no turn at all).
  // The bound on the spread is loose: a loaded machine may preempt a round half-way.
  EXPECT_GT(r.LeastCalls(), 0);
  EXPECT_GE(r.LeastCalls() * 10, r.MostCalls()) << "least " << r.LeastCalls() << ", most " << r.MostCalls();
}

TEST(L_TP_Reactor, OthersReadyLooksAtTheWatchedHandlesOnly) {
  L_TP_Reactor* pool = new L_TP_Reactor;
  ACE_Reactor reactor(pool, true);
  reactor.owner(ACE_Thread::self());
  AlwaysReady a(false), b(false);
  ASSERT_EQ(reactor.register_handler(&a, ACE_Event_Handler::READ_MASK), 0);
  ASSERT_EQ(reactor.register_handler(&b, ACE_Event_Handler::READ_MASK), 0);
  EXPECT_FALSE(pool->OthersReady(a.get_handle())) << "nothing has arrived";
  b.MakeReady();
  EXPECT_TRUE(pool->OthersReady(a.get_handle())) << "b's bytes wait";
  EXPECT_FALSE(pool->OthersReady(b.get_handle())) << "the asker's own handle does not count";
  // A handle being dispatched is suspended: not watched, whatever waits on it.
  ASSERT_EQ(reactor.suspend_handler(&b), 0);
  EXPECT_FALSE(pool->OthersReady(a.get_handle())) << "b is suspended";
  ASSERT_EQ(reactor.resume_handler(&b), 0);
  EXPECT_TRUE(pool->OthersReady(a.get_handle())) << "b is watched again";
  ASSERT_EQ(reactor.remove_handler(&b, ACE_Event_Handler::READ_MASK | ACE_Event_Handler::DONT_CALL), 0);
  EXPECT_FALSE(pool->OthersReady(a.get_handle())) << "b is gone";
  // A socket watched for writing is ready as soon as it takes bytes.
  ASSERT_EQ(reactor.register_handler(&b, ACE_Event_Handler::WRITE_MASK), 0);
  EXPECT_TRUE(pool->OthersReady(a.get_handle())) << "b takes bytes";
  ASSERT_EQ(reactor.remove_handler(&b, ACE_Event_Handler::WRITE_MASK | ACE_Event_Handler::DONT_CALL), 0);
  EXPECT_FALSE(pool->OthersReady(a.get_handle()));
  // A notification waits for the reactor too.
  ASSERT_EQ(reactor.notify(), 0);
  EXPECT_TRUE(pool->OthersReady(a.get_handle())) << "a notification waits";
  reactor.remove_handler(&a, ACE_Event_Handler::READ_MASK | ACE_Event_Handler::DONT_CALL);
}

// Connections come and go meanwhile (every registration and removal makes the base forget
// its ready set and select again): the round goes on where it was, it does not begin again
// at the lowest handles, which would serve the high ones about half as often.
TEST(L_TP_Reactor, EveryReadyHandleGetsItsTurnWhileHandlesComeAndGo) {
  BusyReactor r(24, 1000);
  r.Start(4);
  std::atomic<bool> stop{false};
  std::thread churn([&] {
    while (!stop) {
      AlwaysReady quiet(false);
      r.reactor().register_handler(&quiet, ACE_Event_Handler::READ_MASK);
      std::this_thread::sleep_for(std::chrono::microseconds(1000));
      r.reactor().remove_handler(&quiet, ACE_Event_Handler::READ_MASK | ACE_Event_Handler::DONT_CALL);
    }
  });
  // Rounds, not time: a loaded machine makes fewer of them.
  for (int i = 0; i < 1000 && r.LeastCalls() < 30; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  stop = true;
  churn.join();
  r.Stop();
  EXPECT_GE(r.LeastCalls() * 4, r.MostCalls() * 3) << "least " << r.LeastCalls() << ", most " << r.MostCalls();
}

namespace {

// A prompt handle (as a listener, or a connection whose file transfer is under way) whose
// event comes now and then: each upcall reads it and notes how many dispatches of the
// others went on between the event and its own dispatch.
class NowAndThen : public AlwaysReady {
 public:
  explicit NowAndThen(const BusyReactor& others) : AlwaysReady(false), mOthers(others) {}
  long OthersCalls() const {
    long calls = 0;
    for (const auto& h : mOthers.busy) calls += h->Calls();
    return calls;
  }
  void Arrive() {
    mAt = OthersCalls();
    MakeReady();
  }
  int handle_input(ACE_HANDLE handle) override {
    char byte;
    if (read(handle, &byte, 1) == 1) mMostBetween = std::max(mMostBetween.load(), OthersCalls() - mAt.load());
    return AlwaysReady::handle_input(handle);
  }
  std::atomic<long> mMostBetween{0};

 private:
  const BusyReactor& mOthers;
  std::atomic<long> mAt{0};
};

}  // namespace

// A prompt handle whose number is above every busy connection's is dispatched next once it
// is seen ready (looked at once a millisecond), not after the lower handles of the round.
TEST(L_TP_Reactor, APromptHandleGoesBeforeTheRestOfTheRound) {
  BusyReactor r(32, 1000);
  NowAndThen prompt(r);
  r.Register(&prompt);
  EXPECT_TRUE(r.impl().AddPromptHandle(prompt.get_handle()));
  r.Start(4);
  for (int i = 0; i < 20; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(7));
    prompt.Arrive();
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  r.Stop();
  r.Remove(&prompt);
  EXPECT_GE(prompt.Calls(), 20);
  // A round is 32 dispatches; a look once a millisecond lets four threads dispatch about
  // four each meanwhile, and those running finish.
  EXPECT_LE(prompt.mMostBetween.load(), 16) << "dispatches of others between the event and its dispatch";
}
