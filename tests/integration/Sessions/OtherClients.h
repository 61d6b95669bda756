// Other clients that keep asking while a test does something to the server, each on a
// logged-in connection of its own, and the longest any of their round trips took: what a
// test compares with the same clients' worst wait measured before, in the same run (bounds
// as ratios to that baseline, or ceilings that tell a frozen server from a slow one).
#pragma once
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

class OtherClients {
 public:
  typedef std::chrono::steady_clock Clock;
  static const int kCount = 32;
  // What each client asks, again and again (a pause of 2 ms between calls), made once for
  // its connection: a ping by default.
  typedef std::function<lclient::Request(lclient::Connection&)> Ask;
  static lclient::Request Ping(lclient::Connection& c) { return lclient::Request(c.ConnectionId(), 3); }

  // count clients log in as the administrator (their calls wait up to a minute) and begin
  // asking.
  OtherClients(uint16_t port, int count = kCount, Ask ask = Ping) {
    for (int i = 0; i < count; ++i) mClients.emplace_back(new One(port, ask));
    for (auto& one : mClients) {
      One* client = one.get();
      client->thread = std::thread([this, client] { AskUntilStopped(*client); });
    }
  }
  ~OtherClients() {
    mStop = true;
    for (auto& one : mClients) one->thread.join();
  }
  OtherClients(const OtherClients&) = delete;
  OtherClients& operator=(const OtherClients&) = delete;

  // The longest round trip (seconds) any of them saw since the last call, once each has ended
  // a call sent after this one began (a call that waited meanwhile has ended then too), at
  // most two minutes on. A failed call counts as an hour.
  double Take() {
    const Clock::time_point now = Clock::now();
    for (auto& one : mClients)
      while (one->lastSent.load() < now.time_since_epoch().count() && loopback::SecondsSince(now) < 120)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return double(mWorstMicros.exchange(0)) / 1e6;
  }
  // Take after the clients have asked for `seconds` more.
  double TakeAfter(double seconds) {
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    return Take();
  }
  // The baseline: their worst wait over `seconds` in which the test asks nothing else.
  double Quiet(double seconds) {
    Take();
    return TakeAfter(seconds);
  }

 private:
  struct One {
    One(uint16_t port, const Ask& ask) : connection(Patient(port)), request(ask(*connection)) {}
    static std::unique_ptr<lclient::Connection> Patient(uint16_t port) {
      lclient::Options options;
      options.timeoutSeconds = 60;
      auto c = lclient::Connection::Connect(port, options);
      c->ReadGreeting();
      if (!c->Call(LoginRequest(c->ConnectionId(), kPassword)).IsOK()) throw lclient::ClientError("login refused");
      return c;
    }
    std::unique_ptr<lclient::Connection> connection;
    lclient::Request request;
    std::atomic<Clock::rep> lastSent{0};
    std::thread thread;
  };

  void AskUntilStopped(One& one) {
    while (!mStop) {
      const Clock::time_point sent = Clock::now();
      long micros = 3600L * 1000000;
      try {
        if (one.connection->Call(one.request).IsOK())
          micros = long(std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - sent).count());
      } catch (const lclient::ClientError&) {
      }
      for (long seen = mWorstMicros.load(); micros > seen && !mWorstMicros.compare_exchange_weak(seen, micros);) {
      }
      one.lastSent.store(sent.time_since_epoch().count());
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

  std::vector<std::unique_ptr<One>> mClients;
  std::atomic<bool> mStop{false};
  std::atomic<long> mWorstMicros{0};
};

}  // namespace sessions
