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
    return 0;
  }
  long Calls() const { return mCalls.load(); }

 private:
  int mMine = -1, mPeer = -1;
  std::atomic<long> mCalls{0};
};

}  // namespace

TEST(L_TP_Reactor, EveryReadyHandleGetsItsTurn) {
  ACE_Reactor reactor(new L_TP_Reactor, true);
  std::vector<std::unique_ptr<AlwaysReady>> handlers;
  for (int i = 0; i < 24; ++i) {
    handlers.emplace_back(new AlwaysReady);
    ASSERT_EQ(reactor.register_handler(handlers.back().get(), ACE_Event_Handler::READ_MASK), 0);
  }
  std::vector<std::thread> pool;
  for (int t = 0; t < 4; ++t) {
    pool.emplace_back([&] {
      reactor.owner(ACE_Thread::self());
      reactor.run_reactor_event_loop();
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  reactor.end_reactor_event_loop();
  for (auto& t : pool) t.join();
  long least = handlers.front()->Calls(), most = least;
  for (const auto& h : handlers) {
    least = std::min(least, h->Calls());
    most = std::max(most, h->Calls());
  }
  // Each round of dispatches serves every handle that was ready at its select; the highest
  // handles are not starved by the lower ones (the stock reactor gives them no turn at all).
  // The bound on the spread is loose: a loaded machine may preempt a round half-way.
  EXPECT_GT(least, 0);
  EXPECT_GE(least * 10, most) << "least " << least << ", most " << most;
  for (const auto& h : handlers) reactor.remove_handler(h.get(), ACE_Event_Handler::READ_MASK | ACE_Event_Handler::DONT_CALL);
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
