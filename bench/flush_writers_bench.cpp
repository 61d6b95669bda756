// Writers that sync each change beside a reader: four sessions insert one row at a time into
// a table of their database, with FlushEachDataChanges 1 (each insert's OK follows its sync),
// while a fifth session selects one row of 1,000 of another table, on the same database. Each
// round runs the same load twice on the same binary, once on the server's request road (the
// combiner) and once with every request's thread taking the locks itself (LSRV_ROAD=locks in
// the host's environment), in alternating order. A sync that waited with the locks held
// would hold the reader up for every write: the reader's median and 99th percentile and the
// write rate show whether it does.
//
// Usage: bench_flush_writers [seconds of each load, default 5] [rounds, default 3]
//                            [pool threads of the server, default 8]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "BenchHost.h"
#include "BenchSession.h"

namespace {

typedef std::chrono::steady_clock Clock;

const int kWriters = 4;

struct Figures {
  double writesPerSecond = 0, readsPerSecond = 0, readerMedian = 0, readerP99 = 0;
};

// One load on a fresh server, its road from the environment the host is started with.
Figures RunLoad(bool plainLocks, int seconds, int threads) {
  if (plainLocks)
    ::setenv("LSRV_ROAD", "locks", 1);
  else
    ::unsetenv("LSRV_ROAD");
  bench::HostedServer host("flush_writers", threads, "FlushEachDataChanges=1\n");
  ::unsetenv("LSRV_ROAD");
  bench::WaitForServer(host.port());
  {
    bench::Session setup(host.port(), host.digest(), true);
    setup.Execute("CREATE TABLE W (writer INTEGER, v INTEGER)");
    setup.Execute("CREATE TABLE R (id INTEGER, v INTEGER)");
    setup.Execute("INSERT INTO R (id, v) WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 1000) "
                  "SELECT x, x * 2 FROM c");
  }
  std::vector<std::unique_ptr<bench::Session>> writers;
  for (int w = 0; w < kWriters; ++w) writers.emplace_back(new bench::Session(host.port(), host.digest(), false));
  bench::Session reader(host.port(), host.digest(), false);

  std::atomic<bool> stop{false};
  std::atomic<long> writes{0};
  std::vector<std::thread> threadsOf;
  for (int w = 0; w < kWriters; ++w)
    threadsOf.emplace_back([&, w] {
      const std::string insert = "INSERT INTO W (writer, v) VALUES (" + std::to_string(w) + ", 1)";
      while (!stop.load()) {
        writers[size_t(w)]->Execute(insert);
        ++writes;
      }
    });
  std::vector<double> latencies;
  const auto begin = Clock::now();
  const auto end = begin + std::chrono::seconds(seconds);
  while (Clock::now() < end) {
    const auto t0 = Clock::now();
    reader.Select("SELECT v FROM R WHERE id = 500");
    latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  const double elapsed = std::chrono::duration<double>(Clock::now() - begin).count();
  const long written = writes.load();
  stop = true;
  for (auto& t : threadsOf) t.join();
  std::sort(latencies.begin(), latencies.end());
  Figures f;
  f.writesPerSecond = double(written) / elapsed;
  f.readsPerSecond = double(latencies.size()) / elapsed;
  f.readerMedian = latencies[latencies.size() / 2];
  f.readerP99 = latencies[std::min(latencies.size() - 1, latencies.size() * 99 / 100)];
  return f;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 5;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  const int threads = argc > 3 ? std::atoi(argv[3]) : 8;
  std::printf("%d writers (FlushEachDataChanges 1) and 1 reader, %d s each load, %d pool threads\n", kWriters, seconds,
              threads);
  std::printf("%-5s | %-8s | %10s | %10s | %12s | %12s\n", "round", "road", "writes/s", "reads/s", "reader median",
              "reader p99");
  std::vector<double> p99[2], rate[2], median[2];
  // Each round's combiner / locks: the two loads of a round ran back to back, so a round's
  // ratio keeps less of the machine's other work than the ratio of the medians does.
  std::vector<double> roundP99, roundRate;
  for (int round = 1; round <= rounds; ++round) {
    for (int k = 0; k < 2; ++k) {
      // The order alternates from round to round, so that neither road always runs second.
      const bool plainLocks = (k == 1) != (round % 2 == 0);
      const Figures f = RunLoad(plainLocks, seconds, threads);
      const int at = plainLocks ? 1 : 0;
      p99[at].push_back(f.readerP99);
      rate[at].push_back(f.writesPerSecond);
      median[at].push_back(f.readerMedian);
      std::printf("%-5d | %-8s | %10.0f | %10.0f | %10.0f us | %10.0f us\n", round, plainLocks ? "locks" : "combiner",
                  f.writesPerSecond, f.readsPerSecond, f.readerMedian, f.readerP99);
    }
    roundP99.push_back(p99[0].back() / p99[1].back());
    roundRate.push_back(rate[0].back() / rate[1].back());
  }
  std::printf("medians of the rounds: combiner %.0f writes/s, reader median %.0f us, p99 %.0f us; "
              "locks %.0f writes/s, reader median %.0f us, p99 %.0f us\n",
              Median(rate[0]), Median(median[0]), Median(p99[0]), Median(rate[1]), Median(median[1]), Median(p99[1]));
  std::printf("combiner / locks: writes %.2f (goal >= 1), reader p99 %.2f (goal <= 1)\n", Median(rate[0]) / Median(rate[1]),
              Median(p99[0]) / Median(p99[1]));
  std::printf("median of the rounds' combiner / locks: writes %.2f, reader p99 %.2f\n", Median(roundRate), Median(roundP99));
  return 0;
}
