// Other clients that keep asking while a test does something to the server, each on a
// connection of its own, and the longest any of their round trips took: what a test
// compares with the same clients' worst wait measured before, in the same run (bounds as
// ratios to that baseline, or ceilings that tell a frozen server from a slow one).
#pragma once
#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "LClient.h"
#include "LoopbackTools.h"
#include "SessionServer.h"

namespace sessions {

// The longest wait of calls made on several threads, and when the last one was sent.
class WorstWait {
 public:
  typedef std::chrono::steady_clock Clock;
  // Makes request on c again and again (a pause of 2 ms between calls) until stop; a failed
  // call counts as a wait of an hour.
  void AskUntil(const std::atomic<bool>& stop, lclient::Connection& c, const lclient::Request& request) {
    while (!stop) {
      const Clock::time_point sent = Clock::now();
      long micros = 3600L * 1000000;
      try {
        if (c.Call(request).IsOK())
          micros = long(std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - sent).count());
      } catch (const lclient::ClientError&) {
      }
      long seen = mWorst.load();
      while (micros > seen && !mWorst.compare_exchange_weak(seen, micros)) {
      }
      mLastSent.store(sent.time_since_epoch().count());
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  // The longest round trip since the last call (seconds), once a call sent after this one
  // began has ended (a call that waited meanwhile has ended then too), at most two minutes on.
  double Take() {
    const Clock::time_point now = Clock::now();
    while (mLastSent.load() < now.time_since_epoch().count() && loopback::SecondsSince(now) < 120)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return double(mWorst.exchange(0)) / 1e6;
  }

 private:
  std::atomic<long> mWorst{0};
  std::atomic<Clock::rep> mLastSent{0};
};

class OtherClients {
 public:
  // What each client asks, again and again, on its own connection (logged in as the
  // administrator): a ping by default.
  typedef std::function<lclient::Request(lclient::Connection&)> Ask;
  static lclient::Request Ping(lclient::Connection& c) { return lclient::Request(c.ConnectionId(), 3); }

  // count clients log in and begin asking; each call waits up to a minute, so that a long
  // wait is measured rather than ended.
  OtherClients(uint16_t port, int count, Ask ask = Ping) {
    for (int i = 0; i < count; ++i) mConnections.push_back(OpenLoggedInPatiently(port));
    for (auto& c : mConnections) {
      lclient::Connection* connection = c.get();
      const lclient::Request request = ask(*connection);
      mThreads.emplace_back([this, connection, request] { mWorst.AskUntil(mStop, *connection, request); });
    }
  }
  ~OtherClients() {
    mStop = true;
    for (std::thread& t : mThreads) t.join();
  }
  OtherClients(const OtherClients&) = delete;
  OtherClients& operator=(const OtherClients&) = delete;

  // The longest round trip since the last call (WorstWait::Take).
  double Take() { return mWorst.Take(); }
  // The baseline: their worst wait over `seconds` in which the test asks nothing else.
  double Quiet(double seconds) {
    Take();
    return TakeAfter(seconds);
  }
  // Take after the clients have asked for `seconds` more.
  double TakeAfter(double seconds) {
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    return Take();
  }

 private:

  std::vector<std::unique_ptr<lclient::Connection>> mConnections;
  std::vector<std::thread> mThreads;
  std::atomic<bool> mStop{false};
  WorstWait mWorst;
};

}  // namespace sessions
