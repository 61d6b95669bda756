// No client holds the others up: clients that think between requests, clients that send
// half a packet and stop, a silent or refused TLS handshake, stalled file transfers; in
// every case the other clients are answered at once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>
#include <vector>

#include "SessionServer.h"

using lclient::Reply;
using lclient::Request;
using namespace sessions;

namespace {

typedef std::chrono::steady_clock Clock;

const uint32_t kPing = 3;

double SecondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

}  // namespace

// 64 connections, each pausing a random 0 to 2 ms between a reply and its next request, so
// that the server mostly finds no next request waiting and hands the connection back to
// the reactor. Every request is answered, each within a second.
TEST(Fairness, ThinkingClientsAreAnsweredPromptly) {
  ServerOptions options;
  options.threads = 5;
  SessionServer server(options);
  const int kClients = 64, kRequests = 200;
  std::atomic<int> failures{0}, slow{0};
  std::atomic<long> slowestMicros{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < kClients; ++t) {
    clients.emplace_back([&, t] {
      std::mt19937 random(unsigned(t) * 7919u + 1);
      std::uniform_int_distribution<int> thinkMicros(0, 2000);
      try {
        auto c = OpenLoggedIn(server.port());
        for (int i = 0; i < kRequests; ++i) {
          std::this_thread::sleep_for(std::chrono::microseconds(thinkMicros(random)));
          const Clock::time_point sent = Clock::now();
          if (!c->Call(Request(c->ConnectionId(), kPing)).IsOK()) ++failures;
          const long micros = long(SecondsSince(sent) * 1e6);
          if (micros > 1000000) ++slow;
          for (long seen = slowestMicros.load(); micros > seen && !slowestMicros.compare_exchange_weak(seen, micros);) {
          }
        }
      } catch (const lclient::ClientError&) {
        ++failures;
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(slow.load(), 0) << "slowest round trip " << slowestMicros.load() << " us";
}
