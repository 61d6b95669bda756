// Other clients while one misbehaves: logged-in connections that each ask the server the same
// small request again and again (a ping; SELECT 1 on a database object of their own, which
// needs the server and kernel locks; or one of the test's own), keeping the longest round trip any of them saw. A bounds
// test compares that worst wait with a baseline the same clients measured in the same run.
#pragma once
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "DatabaseClient.h"
#include "LoopbackTools.h"
#include "SessionServer.h"

namespace sessions {

class OtherClients {
 public:
  static const int kCount = 32;
  // The request a client asks again and again, made once for its own client (logged in).
  typedef std::function<lclient::Request(dbclient::Client&)> Maker;
  static Maker Ping() {
    return [](dbclient::Client& c) { return lclient::Request(c.Id(), 3); };
  }
  // SELECT 1 on a database object of its own, opened on `database`, which must exist.
  static Maker SelectOne(const std::string& database) {
    return [database](dbclient::Client& c) {
      const uint32_t db = c.NewDatabase(database);
      EXPECT_TRUE(c.Call(db, dbclient::kOpen).IsOK()) << database;
      return lclient::Request(db, dbclient::kSqlSelect).Str16(lclient::Utf16("SELECT 1")).I16(1).I16(2).I16(1).U32(0);
    };
  }

  // count clients of port, each on a connection of its own whose calls wait up to a minute.
  OtherClients(uint16_t port, const Maker& make, int count = kCount) {
    for (int i = 0; i < count; ++i) mClients.emplace_back(new One(port, make));
    for (auto& one : mClients) one->thread = std::thread([this, &one] { Loop(*one); });
  }
  ~OtherClients() {
    mStop = true;
    for (auto& one : mClients) one->thread.join();
  }
  OtherClients(const OtherClients&) = delete;
  OtherClients& operator=(const OtherClients&) = delete;

  // The longest round trip (seconds) any of them saw since the last call, once each has ended
  // a call sent after this one began: a call that waited meanwhile has ended then too. A
  // failed call counts as an hour.
  double Take() {
    const Clock::time_point now = Clock::now();
    for (auto& one : mClients)
      while (one->lastSent.load() < now.time_since_epoch().count() && loopback::SecondsSince(now) < 120)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return double(mWorstMicros.exchange(0)) / 1e6;
  }
  // The worst wait of `seconds` in which nothing else is asked of the server: the baseline.
  double Quiet(double seconds) {
    Take();
    std::this_thread::sleep_for(std::chrono::milliseconds(long(seconds * 1000)));
    return Take();
  }

 private:
  typedef std::chrono::steady_clock Clock;
  struct One {
    One(uint16_t port, const Maker& make) : client(Patient(port)), request(make(client)) {}
    static std::unique_ptr<lclient::Connection> Patient(uint16_t port) {
      lclient::Options options;
      options.timeoutSeconds = 60;
      auto c = lclient::Connection::Connect(port, options);
      c->ReadGreeting();
      if (!c->Call(LoginRequest(c->ConnectionId(), kPassword)).IsOK()) throw lclient::ClientError("login refused");
      return c;
    }
    dbclient::Client client;
    lclient::Request request;
    std::atomic<Clock::rep> lastSent{0};
    std::thread thread;
  };

  void Loop(One& one) {
    while (!mStop) {
      const Clock::time_point sent = Clock::now();
      long micros = 3600L * 1000000;
      try {
        if (one.client.Call(one.request).IsOK())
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
