// No client holds the others up: clients that think between requests, clients that send
// half a packet and stop, a silent or refused TLS handshake, stalled file transfers; in
// every case the other clients are answered at once.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <chrono>
#include <random>
#include <thread>
#include <vector>

#include "LoopbackTools.h"
#include "MethodCodes.h"
#include "SessionServer.h"

using lclient::Reply;
using loopback::ConnectRaw;
using loopback::SecondsSince;
using lclient::Request;
using namespace sessions;

namespace {

typedef std::chrono::steady_clock Clock;

using namespace methods;

// Whether the server closes the bare connection within the time (whatever it sends first).
bool ClosedWithin(int fd, int seconds) {
  const Clock::time_point start = Clock::now();
  char buffer[256];
  while (SecondsSince(start) < seconds) {
    pollfd wait = {fd, POLLIN, 0};
    if (poll(&wait, 1, 200) == 1 && recv(fd, buffer, sizeof buffer, 0) <= 0) return true;
  }
  return false;
}

// A new client of the port is greeted, logs in and is answered a ping.
void ServeFreshClient(uint16_t port, bool ssl) {
  auto c = OpenLoggedIn(port, ssl);
  EXPECT_TRUE(c->Call(Request(c->ConnectionId(), SessionCommands::kPing)).IsOK());
}

}  // namespace

// 64 connections, each pausing a random 0 to 2 ms between a reply and its next request, so
// that the server mostly finds no next request waiting and hands the connection back to
// the reactor. Every request is answered, each within a second, or, on a machine so loaded
// that the run's own 99th percentile round trip is over 50 ms, within 20 times that: a
// connection the reactor leaves waiting while it serves the others stands out from the
// run's other round trips, which a slow machine lengthens too.
TEST(Fairness, ThinkingClientsAreAnsweredPromptly) {
  ServerOptions options;
  options.threads = 5;
  SessionServer server(options);
  const int kClients = 64, kRequests = 200;
  std::atomic<int> failures{0};
  std::vector<std::vector<double>> roundTrips(kClients);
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
          if (!c->Call(Request(c->ConnectionId(), SessionCommands::kPing)).IsOK()) ++failures;
          roundTrips[size_t(t)].push_back(SecondsSince(sent));
        }
      } catch (const lclient::ClientError&) {
        ++failures;
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(failures.load(), 0);
  std::vector<double> all;
  for (const std::vector<double>& own : roundTrips) all.insert(all.end(), own.begin(), own.end());
  ASSERT_FALSE(all.empty());
  std::sort(all.begin(), all.end());
  const double p99 = all[all.size() * 99 / 100], slowest = all.back();
  EXPECT_LT(slowest, std::max(1.0, 20 * p99)) << "slowest round trip " << slowest << " s, the run's 99th percentile "
                                              << p99 << " s";
}

// Clients that keep 32 pings in flight each, so that their next request is always waiting
// when a reply is sent; a late client's pings, sent meanwhile, are each answered within half
// a second, or, on a machine so loaded that each busy client waits over 25 ms between two of
// its replies, within 20 times the shorter of their longest gaps (measured in the same run):
// served in turn, the late client waits about as long as a busy one; left behind while a
// busy one is served on and on, far longer than that one. With one pool
// thread for two such clients the thread does not stay with a connection for as long as its
// client keeps sending; with a pool thread for each of them (each could serve its own client
// on and on, nobody else being ready) a client that connects only then is accepted, logs in
// and is answered as promptly.
struct NeverPausingCase {
  const char* name;
  int threads;
  bool connectsLate;  // the late client connects once the busy ones are going
};

class NeverPausing : public ::testing::TestWithParam<NeverPausingCase> {};

void PrintTo(const NeverPausingCase& c, std::ostream* out) { *out << c.name; }

TEST_P(NeverPausing, ClientsTakeTurnsWithTheOthers) {
  const NeverPausingCase& c = GetParam();
  ServerOptions options;
  options.threads = c.threads;
  options.verboseLevel = 2;
  SessionServer server(options);
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  std::atomic<long> busyReplies{0};
  // The longest each busy client waited between two of its replies while the late one asked.
  std::atomic<bool> lateAsks{false};
  std::atomic<long> busyGapMicros[2] = {{0}, {0}};
  std::vector<std::thread> busy;
  for (int t = 0; t < 2; ++t) {
    busy.emplace_back([&, t] {
      try {
        auto conn = OpenLoggedIn(server.port());
        const Request ping(conn->ConnectionId(), SessionCommands::kPing);
        const int kInFlight = 32;
        for (int i = 0; i < kInFlight; ++i) conn->Send(ping);
        const Clock::time_point start = Clock::now();
        Clock::time_point last = start;
        while (!stop && SecondsSince(start) < 10.0) {
          if (!conn->Receive().IsOK()) ++failures;
          ++busyReplies;
          const long gap = long(SecondsSince(last) * 1e6);
          last = Clock::now();
          if (lateAsks && gap > busyGapMicros[t]) busyGapMicros[t] = gap;
          conn->Send(ping);
        }
        for (int i = 0; i < kInFlight; ++i) conn->Receive();
      } catch (const lclient::ClientError&) {
        ++failures;
      }
    });
  }
  std::unique_ptr<lclient::Connection> late;
  if (!c.connectsLate) late = OpenLoggedIn(server.port());
  while (busyReplies < 1000 && failures == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  double slowest = 0;
  lateAsks = true;
  if (c.connectsLate) {
    const Clock::time_point began = Clock::now();
    late = OpenLoggedIn(server.port());
    slowest = SecondsSince(began);
  }
  for (int i = 0; i < 10; ++i) {
    const Clock::time_point sent = Clock::now();
    EXPECT_TRUE(late->Call(Request(late->ConnectionId(), SessionCommands::kPing)).IsOK());
    slowest = std::max(slowest, SecondsSince(sent));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  lateAsks = false;
  stop = true;
  for (auto& t : busy) t.join();
  EXPECT_EQ(failures.load(), 0);
  const double busyGap = double(std::min(busyGapMicros[0].load(), busyGapMicros[1].load())) / 1e6;
  EXPECT_LT(slowest, std::max(0.5, 20 * busyGap))
      << "the late client waited " << slowest << " s behind clients that never pause (their longest gap " << busyGap
      << " s)";
}

const NeverPausingCase kNeverPausingCases[] = {
    {"OneThreadForTwo", 1, false},
    {"AThreadForEachThenANewClient", 2, true},
};

INSTANTIATE_TEST_SUITE_P(Fairness, NeverPausing, ::testing::ValuesIn(kNeverPausingCases),
                         [](const ::testing::TestParamInfo<NeverPausingCase>& info) { return std::string(info.param.name); });

// Twenty connections each send part of a packet and then nothing (a header whose body never
// comes, half a header), before and after a login, while five pool threads serve. A new
// client is greeted, logs in and is answered before the first of them could time out (one
// held up by them would be served only once the time-out has ended them, however fast the
// machine); the stalled connections end after the transfer time-out, each with its own log
// line, and nobody else notices.
TEST(Fairness, HalfSentPacketsHoldOnlyTheirOwnConnection) {
  ServerOptions options;
  options.threads = 5;
  options.transferSeconds = 6;
  SessionServer server(options);
  const Clock::time_point stalledAt = Clock::now();
  std::vector<std::unique_ptr<lclient::Connection>> stalled;
  for (int i = 0; i < 20; ++i) {
    auto c = i % 2 ? OpenLoggedIn(server.port()) : Open(server.port());
    lclient::Bytes part = Request(c->ConnectionId(), SessionCommands::kPing).EncodePlain();
    part.resize(i % 4 < 2 ? 20 : 8);
    c->SendBytes(part);
    stalled.push_back(std::move(c));
  }
  ServeFreshClient(server.port(), false);
  EXPECT_LT(SecondsSince(stalledAt), double(options.transferSeconds)) << "the new client waited for the stalled ones";
  auto bystander = OpenLoggedIn(server.port());
  for (auto& c : stalled) EXPECT_TRUE(c->WaitForClose());
  EXPECT_TRUE(bystander->Call(Request(bystander->ConnectionId(), SessionCommands::kPing)).IsOK());
  EXPECT_EQ(Count(server.Logs(), "Client has been disconnected due to the transfer timeout \n"), 20u);
}

// The TLS handshake is the connection's own: a TCP connection to the SSL port that sends
// nothing, and a TLS 1.0 hello the server refuses, hold up neither the plain port nor other
// TLS clients; the refused one ends at once, the silent one after the transfer time-out. All
// of it is done before the silent one could time out: what waited for a handshake would
// end only with its time-out, however fast the machine.
TEST(Fairness, TlsHandshakesHoldNobodyUp) {
  ServerOptions options;
  options.ssl = true;
  options.threads = 2;
  options.transferSeconds = 8;
  SessionServer server(options);
  const Clock::time_point silentAt = Clock::now();
  const int silent = ConnectRaw(server.sslPort());
  ASSERT_GE(silent, 0);
  ServeFreshClient(server.port(), false);
  ServeFreshClient(server.sslPort(), true);

  // The client's own security level would not even offer TLS 1.0 without the cipher list.
  const std::string command = "timeout -s KILL 30 openssl s_client -connect 127.0.0.1:" + std::to_string(server.sslPort()) +
                              " -tls1 -cipher DEFAULT@SECLEVEL=0 </dev/null >/dev/null 2>&1";
  const int status = std::system(command.c_str());
  // 137: the client's time limit ended it.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0 && WEXITSTATUS(status) != 137)
      << "the TLS 1.0 handshake was not refused";
  ServeFreshClient(server.port(), false);
  ServeFreshClient(server.sslPort(), true);
  EXPECT_LT(SecondsSince(silentAt), double(options.transferSeconds)) << "a handshake held the others up";

  EXPECT_TRUE(ClosedWithin(silent, 20));
  close(silent);
  EXPECT_NE(server.Logs().find("SSL handshake failed\n"), std::string::npos);
}
