// Session load: N connections (1, 8, 64) to a running server, each logging in and sending a
// fixed number of pings one after the other, and in the same run the same exchanges (the
// same request bytes, a reply of the same length) against a plain TCP echo server on
// loopback. Prints requests per second, the median and 99th-percentile round trip of both,
// and the ratio of the server's to the echo's.
//
// The server is the host program, started in a fresh temporary folder with free ports and
// stopped at the end. Usage: bench_sessions [pings per connection, default 2000]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "BenchHost.h"
#include "BenchSession.h"
#include "EchoServer.h"
#include "LClient.h"
#include "LoopbackTools.h"

namespace {

typedef std::chrono::steady_clock Clock;

struct Result {
  double requestsPerSecond = 0;
  double medianMicros = 0;
  double p99Micros = 0;
};

Result Summarise(std::vector<double>& latencies, double seconds) {
  Result r;
  std::sort(latencies.begin(), latencies.end());
  r.requestsPerSecond = double(latencies.size()) / seconds;
  r.medianMicros = latencies[latencies.size() / 2];
  r.p99Micros = latencies[std::min(latencies.size() - 1, latencies.size() * 99 / 100)];
  return r;
}

// Runs `connections` threads, each with its own connection, `pings` round trips each.
template <class Exchange>
Result Run(int connections, int pings, Exchange exchange) {
  std::vector<std::vector<double>> perThread(static_cast<size_t>(connections));
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < connections; ++t)
    threads.emplace_back([&, t] { exchange(pings, perThread[size_t(t)], ready, go); });
  while (ready.load() < connections) std::this_thread::yield();
  const auto begin = Clock::now();
  go = true;
  for (auto& t : threads) t.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
  std::vector<double> all;
  for (auto& v : perThread) all.insert(all.end(), v.begin(), v.end());
  return Summarise(all, seconds);
}

}  // namespace

int main(int argc, char** argv) {
  const int pings = argc > 1 ? std::max(1, std::atoi(argv[1])) : 2000;
  signal(SIGPIPE, SIG_IGN);
  const bench::HostedServer hosted("sessions");
  const uint16_t port = hosted.port();
  try {
    bench::WaitForServer(port);
  } catch (const lclient::ClientError& e) {
    std::fprintf(stderr, "bench_sessions: %s\n", e.what());
    return 1;
  }
  bench::EchoServer echo;
  const std::string digest = hosted.digest();

  std::printf("%d pings per connection; latencies in microseconds\n", pings);
  std::printf("%-5s | %12s %8s %8s | %12s %8s %8s | %s\n", "conns", "server req/s", "median", "p99", "echo req/s",
              "median", "p99", "server/echo (median)");
  int failures = 0;
  for (int connections : {1, 8, 64}) {
    std::atomic<int> errors{0};
    Result server = Run(connections, pings, [&](int n, std::vector<double>& out, std::atomic<int>& ready,
                                                 std::atomic<bool>& go) {
      const char* stage = "connect";
      try {
        auto c = lclient::Connection::Connect(port);
        stage = "greeting";
        const uint32_t id = c->ReadGreeting();
        stage = "login";
        lclient::Request login(id, 1);
        login.Str("utf-16").I16(1).Str16(lclient::Utf16("bench")).Data(digest.data(), digest.size());
        if (!c->Call(login).IsOK()) throw lclient::ClientError("login refused");
        const lclient::Request ping(id, 3);
        stage = "ping";
        ++ready;
        while (!go.load()) std::this_thread::yield();
        for (int i = 0; i < n; ++i) {
          const auto t0 = Clock::now();
          if (!c->Call(ping).IsOK()) throw lclient::ClientError("ping refused");
          out.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        }
        c->Send(lclient::Request(id, 2));
      } catch (const lclient::ClientError& e) {
        std::fprintf(stderr, "bench_sessions: %s: %s\n", stage, e.what());
        ++errors;
        if (out.empty()) out.push_back(0);
        ++ready;
      }
    });
    Result plain = Run(connections, pings, [&](int n, std::vector<double>& out, std::atomic<int>& ready,
                                                std::atomic<bool>& go) {
      const int fd = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(echo.port());
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
      int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      // The same request bytes as the ping; the reply (an OK packet) has the same length.
      const lclient::Bytes bytes = lclient::Request(7, 3).Encode();
      std::vector<uint8_t> back(bytes.size());
      ++ready;
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < n; ++i) {
        const auto t0 = Clock::now();
        send(fd, bytes.data(), bytes.size(), 0);
        for (size_t got = 0; got < back.size();) {
          const ssize_t r = recv(fd, back.data() + got, back.size() - got, 0);
          if (r <= 0) {
            std::fprintf(stderr, "bench_sessions: the echo connection failed\n");
            ++errors;
            break;
          }
          got += size_t(r);
        }
        out.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      }
      close(fd);
    });
    failures += errors.load();
    std::printf("%-5d | %12.0f %8.1f %8.1f | %12.0f %8.1f %8.1f | %.2f\n", connections, server.requestsPerSecond,
                server.medianMicros, server.p99Micros, plain.requestsPerSecond, plain.medianMicros, plain.p99Micros,
                plain.medianMicros > 0 ? server.medianMicros / plain.medianMicros : 0.0);
  }
  if (failures) std::fprintf(stderr, "bench_sessions: %d exchanges failed\n", failures);
  return failures ? 1 : 0;
}
