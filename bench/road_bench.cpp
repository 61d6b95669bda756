// The road of one request under load, with 1, 4, 8 and 64 connections against the host program,
// each beside its anchor measured in the same run:
//   ping                a session's ping         - a plain TCP echo of the same bytes;
//   get_RecordCount     on an open table object  - SQLite's count(*) in-process;
//   SqlSelect 1 row     by a condition on 1,000 rows (no index) - the same query in SQLite;
//   PK lookup           one row of 100,000 by a random primary key bound as a value (the
//                       shape of PostgreSQL's select-only benchmark) - SQLite's prepared
//                       statement in-process, and the echo of the request's bytes;
//   SqlSelect 1000 rows streamed whole (cursor location 1) - the same query in SQLite.
// Prints requests per second, the median and 99th-percentile latency and the ratio of the
// server's median to the anchor's; then the targets of the road as ratios of this run.
// The loads run in rounds (server and anchors alternating each time): a target's figure is
// the median of its rounds' ratios, with each round's beside it, since a machine's other
// work moves a single measurement by more than the differences measured.
//
// The server runs in a fresh temporary folder with free ports and is stopped at the end.
// Usage: bench_road [requests per connection, default 500; a tenth of it for 1,000 rows]
//                   [pool threads of the server, default 8]
//                   [only the requests whose name holds one of these texts, separated by '|'
//                    (no targets then), e.g. "ping|1000"; "" all]
//                   [rounds, default 3]
//                   [connection counts, default 1,4,8,64 (the targets need all four)]
#include <signal.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "BenchHost.h"
#include "BenchSession.h"
#include "EchoServer.h"
#include "LoopbackTools.h"

namespace {

typedef std::chrono::steady_clock Clock;

const int kPkRows = 100000;
const char* const kFill =
    "INSERT INTO T (id, v) WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 1000) "
    "SELECT x, x * 2 FROM c";
// The key as a unique index beside the table's own row numbers (which the kernel keeps as
// its record ids), the same in SQLite.
const char* const kMakePk = "CREATE TABLE P (id INTEGER NOT NULL, v INTEGER)";
const char* const kIndexPk = "CREATE UNIQUE INDEX P_id ON P (id)";
const char* const kFillPk =
    "INSERT INTO P (id, v) WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 100000) "
    "SELECT x, x * 3 FROM c";
const char* const kOneRow = "SELECT v FROM T WHERE id = 500";
const char* const kAllRows = "SELECT id, v FROM T";
const char* const kPkLookup = "SELECT v FROM P WHERE id = ?";

struct Result {
  double perSecond = 0, median = 0, p99 = 0;
};

// Runs `threads` workers at once, each doing `n` timed calls of its own call (made by
// `make` for worker t before the clock starts).
Result Run(int threads, int n, const std::function<std::function<void()>(int)>& make) {
  std::vector<std::vector<double>> times(static_cast<size_t>(threads));
  std::vector<std::function<void()>> calls;
  for (int t = 0; t < threads; ++t) calls.push_back(make(t));
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t)
    workers.emplace_back([&, t] {
      times[size_t(t)].reserve(size_t(n));
      ++ready;
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < n; ++i) {
        const auto t0 = Clock::now();
        calls[size_t(t)]();
        times[size_t(t)].push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      }
    });
  while (ready.load() < threads) std::this_thread::yield();
  const auto begin = Clock::now();
  go = true;
  for (auto& w : workers) w.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
  std::vector<double> all;
  for (auto& v : times) all.insert(all.end(), v.begin(), v.end());
  std::sort(all.begin(), all.end());
  Result r;
  r.perSecond = double(all.size()) / seconds;
  r.median = all[all.size() / 2];
  r.p99 = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  return r;
}

// Whether name holds one of the texts of texts, separated by '|' (every name holds "").
bool NameHoldsOneOf(const std::string& name, const std::string& texts) {
  for (size_t at = 0;;) {
    const size_t bar = std::min(texts.find('|', at), texts.size());
    if (name.find(texts.substr(at, bar - at)) != std::string::npos) return true;
    if (bar == texts.size()) return false;
    at = bar + 1;
  }
}

// A bench session with the tables' objects and its own random keys.
struct Client : bench::Session {
  uint32_t table = 0;
  std::mt19937 keys;
  Client(uint16_t port, const std::string& digest, unsigned seed) : bench::Session(port, digest, false), keys(seed) {
    table = Table("T");
  }
  int32_t NextKey() { return int32_t(keys() % kPkRows) + 1; }
};

// The same queries through SQLite in-process, one connection per worker on one file.
struct Direct {
  sqlite3* db = nullptr;
  sqlite3_stmt* count = nullptr;
  sqlite3_stmt* one = nullptr;
  sqlite3_stmt* all = nullptr;
  sqlite3_stmt* pk = nullptr;
  std::mt19937 keys;
  Direct(const std::string& path, unsigned seed) : keys(seed) {
    sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    Prepare();
  }
  void Prepare() {
    sqlite3_prepare_v2(db, "SELECT count(*) FROM T", -1, &count, nullptr);
    sqlite3_prepare_v2(db, kOneRow, -1, &one, nullptr);
    sqlite3_prepare_v2(db, kAllRows, -1, &all, nullptr);
    sqlite3_prepare_v2(db, kPkLookup, -1, &pk, nullptr);
  }
  ~Direct() {
    for (sqlite3_stmt* s : {count, one, all, pk}) sqlite3_finalize(s);
    sqlite3_close(db);
  }
  static void Drain(sqlite3_stmt* s) {
    while (sqlite3_step(s) == SQLITE_ROW)
      for (int i = 0; i < sqlite3_column_count(s); ++i) (void)sqlite3_column_int64(s, i);
    sqlite3_reset(s);
  }
  void Lookup() {
    sqlite3_bind_int(pk, 1, int(keys() % kPkRows) + 1);
    Drain(pk);
  }
};

// One connection to the echo server sending the given bytes and reading them back.
struct EchoClient {
  int fd = -1;
  lclient::Bytes bytes, back;
  EchoClient(uint16_t port, lclient::Bytes request) : bytes(std::move(request)), back(bytes.size()) {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bench::Expect(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0, "echo connect");
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~EchoClient() { close(fd); }
  void Exchange() {
    bench::Expect(send(fd, bytes.data(), bytes.size(), 0) == ssize_t(bytes.size()), "echo send");
    for (size_t got = 0; got < back.size();) {
      const ssize_t r = recv(fd, back.data() + got, back.size() - got, 0);
      bench::Expect(r > 0, "the echo connection failed");
      got += size_t(r);
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::max(10, std::atoi(argv[1])) : 500;
  const int threads = argc > 2 ? std::max(1, std::atoi(argv[2])) : 8;
  const std::string only = argc > 3 ? argv[3] : "";
  const int rounds = argc > 4 ? std::max(1, std::atoi(argv[4])) : 3;
  // The connection counts of every load, e.g. "8" or "1,8"; the targets need all four.
  std::vector<int> counts{1, 4, 8, 64};
  if (argc > 5) {
    counts.clear();
    for (const char* at = argv[5]; *at;) {
      char* end = nullptr;
      const long count = std::strtol(at, &end, 10);
      if (end == at) break;
      if (count > 0) counts.push_back(int(count));
      at = *end == ',' ? end + 1 : end;
    }
  }
  signal(SIGPIPE, SIG_IGN);
  const bench::HostedServer hosted("road", threads);
  const uint16_t port = hosted.port();
  int status = 0;
  try {
    bench::WaitForServer(port);
    const std::string digest = hosted.digest();
    {
      bench::Session owner(port, digest, true);
      owner.Execute("CREATE TABLE T (id INTEGER, v INTEGER)");
      owner.Execute(kFill);
      owner.Execute(kMakePk);
      owner.Execute(kIndexPk);
      owner.Execute(kFillPk);
    }
    const std::string direct = hosted.folder() + "/direct.sqlite";
    {
      Direct d(direct, 0);
      sqlite3_exec(d.db, "CREATE TABLE T (id INTEGER, v INTEGER)", nullptr, nullptr, nullptr);
      sqlite3_exec(d.db, kFill, nullptr, nullptr, nullptr);
      sqlite3_exec(d.db, kMakePk, nullptr, nullptr, nullptr);
      sqlite3_exec(d.db, kIndexPk, nullptr, nullptr, nullptr);
      sqlite3_exec(d.db, kFillPk, nullptr, nullptr, nullptr);
    }
    bench::EchoServer echo;
    const std::u16string pkText = lclient::Utf16(kPkLookup);

    enum Anchor { kEcho, kSqlite, kSqliteAndEcho };
    struct Load {
      const char* name;
      int count;
      Anchor anchor;
      std::function<void(Client&)> server;
      std::function<void(Direct&)> sqlite;
      // The request whose bytes the echo anchor sends.
      std::function<lclient::Request(Client&)> echoed;
    };
    const Load loads[] = {
        {"ping", n, kEcho, [](Client& c) { c.Ping(); }, nullptr,
         [](Client& c) { return lclient::Request(c.id, bench::kPing); }},
        {"get_RecordCount", n, kSqlite,
         [](Client& c) { bench::Expect(c.c->Call(lclient::Request(c.table, bench::kRecordCount)).IsOK(), "count"); },
         [](Direct& d) { Direct::Drain(d.count); }, nullptr},
        {"SqlSelect 1 row", n, kSqlite, [](Client& c) { c.Select(kOneRow); }, [](Direct& d) { Direct::Drain(d.one); },
         nullptr},
        {"PK lookup of 100k", n, kSqliteAndEcho, [&](Client& c) { c.Select(pkText, c.NextKey()); },
         [](Direct& d) { d.Lookup(); },
         [&](Client& c) {
           lclient::Request q(c.db, bench::kSqlSelect);
           q.Str16(pkText).I16(1).I16(2).I16(1).U32(1).BeginValue(bench::kLongType, 0, false, false).I32(1);
           return q.EndCompound();
         }},
        {"SqlSelect 1000 rows", std::max(1, n / 10), kSqlite, [](Client& c) { c.Select(kAllRows); },
         [](Direct& d) { Direct::Drain(d.all); }, nullptr},
    };
    // Each round's figures of each load by connection count: the server's and its anchors'.
    typedef std::map<std::string, std::map<int, Result>> Figures;
    std::vector<Figures> serverRounds(static_cast<size_t>(rounds)), sqliteRounds(static_cast<size_t>(rounds)),
        echoedRounds(static_cast<size_t>(rounds));
    std::printf("%d requests per connection, %d pool threads, %u cores, %d rounds; latencies in microseconds\n", n,
                threads, std::thread::hardware_concurrency(), rounds);
    for (int round = 0; round < rounds; ++round) {
      Figures& server = serverRounds[size_t(round)];
      Figures& sqlite = sqliteRounds[size_t(round)];
      Figures& echoed = echoedRounds[size_t(round)];
      std::printf("\nround %d\n%-20s %5s | %9s %8s %8s | %-7s %9s %8s %8s | %s\n", round + 1, "request", "conns",
                  "server/s", "median", "p99", "anchor", "anchor/s", "median", "p99", "server/anchor (median)");
      for (const Load& load : loads) {
        if (!NameHoldsOneOf(load.name, only)) continue;
        for (int connections : counts) {
          std::vector<std::unique_ptr<Client>> clients;
          for (int i = 0; i < connections; ++i) clients.emplace_back(new Client(port, digest, unsigned(i + 1)));
          const Result s = Run(connections, load.count, [&](int t) {
            Client* c = clients[size_t(t)].get();
            return std::function<void()>([c, &load] { load.server(*c); });
          });
          server[load.name][connections] = s;
          auto line = [&](const char* anchor, const Result& a, double base) {
            std::printf("%-20s %5d | %9.0f %8.1f %8.1f | %-7s %9.0f %8.1f %8.1f | %.2f\n", load.name, connections,
                        s.perSecond, s.median, s.p99, anchor, a.perSecond, a.median, a.p99,
                        base > 0 ? s.median / base : 0.0);
          };
          if (load.sqlite) {
            std::vector<std::unique_ptr<Direct>> directs;
            for (int i = 0; i < connections; ++i) directs.emplace_back(new Direct(direct, unsigned(i + 1)));
            const Result a = Run(connections, load.count, [&](int t) {
              Direct* d = directs[size_t(t)].get();
              return std::function<void()>([d, &load] { load.sqlite(*d); });
            });
            sqlite[load.name][connections] = a;
            line("sqlite", a, a.median);
          }
          if (load.echoed) {
            std::vector<std::unique_ptr<EchoClient>> echoes;
            for (int i = 0; i < connections; ++i)
              echoes.emplace_back(new EchoClient(echo.port(), load.echoed(*clients[size_t(i)]).Encode()));
            const Result a = Run(connections, load.count, [&](int t) {
              EchoClient* e = echoes[size_t(t)].get();
              return std::function<void()>([e] { e->Exchange(); });
            });
            echoed[load.name][connections] = a;
            if (load.anchor == kEcho) {
              line("echo", a, a.median);
            } else {
              line("echo", a, a.median);
              const Result& q = sqlite[load.name][connections];
              Result both;
              both.median = a.median + q.median;
              both.p99 = a.p99 + q.p99;
              both.perSecond = 1e6 * connections / both.median;
              line("both", both, both.median);
            }
          }
        }
      }
    }
    if (only.empty() && counts.size() == 4) {
      struct Target {
        const char* what;
        std::function<double(Figures& server, Figures& sqlite, Figures& echoed)> ratio;
        bool atMost;  // the goal is an upper bound
        double goal;  // 0: a figure kept without a goal
        bool everyRound = false;  // met only when every round meets it (else the median must)
      };
      auto rate = [](Figures& figures, const char* name, int connections) {
        return figures[name][connections].perSecond;
      };
      // The kernel-bound cases, each at 8 and 64 connections over its own rate at one.
      const char* const kernelBound[] = {"get_RecordCount", "SqlSelect 1 row", "PK lookup of 100k",
                                         "SqlSelect 1000 rows"};
      const Target targets[] = {
          {"1000-row select, 1 connection: server / SQLite (median)",
           [](Figures& server, Figures& sqlite, Figures&) {
             return server["SqlSelect 1000 rows"][1].median / sqlite["SqlSelect 1000 rows"][1].median;
           },
           true, 0},
          {"kernel-bound cases: lowest of 8 and 64 / 1 connection",
           [&](Figures& server, Figures&, Figures&) {
             double lowest = 1e9;
             for (const char* name : kernelBound)
               for (int connections : {8, 64})
                 lowest = std::min(lowest, rate(server, name, connections) / rate(server, name, 1));
             return lowest;
           },
           false, 1, true},
          {"1000-row select: 8 / 1 connections (requests/s)",
           [&](Figures& server, Figures&, Figures&) {
             return rate(server, "SqlSelect 1000 rows", 8) / rate(server, "SqlSelect 1000 rows", 1);
           },
           false, 3},
          {"1-row select: 8 / 1 connections (requests/s)",
           [&](Figures& server, Figures&, Figures&) {
             return rate(server, "SqlSelect 1 row", 8) / rate(server, "SqlSelect 1 row", 1);
           },
           false, 1.5},
          {"1-row select: 8 connections / SQLite 1 thread (requests/s)",
           [&](Figures& server, Figures& sqlite, Figures&) {
             return rate(server, "SqlSelect 1 row", 8) / rate(sqlite, "SqlSelect 1 row", 1);
           },
           false, 0.8},
          {"record count: 8 / 1 connections (requests/s)",
           [&](Figures& server, Figures&, Figures&) {
             return rate(server, "get_RecordCount", 8) / rate(server, "get_RecordCount", 1);
           },
           false, 1.5},
          {"PK lookup, 1 connection: server / (echo + SQLite) (median)",
           [](Figures& server, Figures& sqlite, Figures& echoed) {
             return server["PK lookup of 100k"][1].median /
                    (echoed["PK lookup of 100k"][1].median + sqlite["PK lookup of 100k"][1].median);
           },
           true, 2},
          {"PK lookup: 8 connections / SQLite 1 thread (requests/s)",
           [&](Figures& server, Figures& sqlite, Figures&) {
             return rate(server, "PK lookup of 100k", 8) / rate(sqlite, "PK lookup of 100k", 1);
           },
           false, 0.8},
          {"ping, 8 connections: server / echo (requests/s)",
           [&](Figures& server, Figures&, Figures& echoed) {
             return rate(server, "ping", 8) / echoed["ping"][8].perSecond;
           },
           false, 0.7},
      };
      std::printf("\n%-60s %9s %9s   %s\n", "target (median of the rounds' ratios)", "measured", "goal",
                  "       rounds");
      for (const Target& t : targets) {
        std::vector<double> each;
        for (int round = 0; round < rounds; ++round)
          each.push_back(
              t.ratio(serverRounds[size_t(round)], sqliteRounds[size_t(round)], echoedRounds[size_t(round)]));
        std::vector<double> sorted = each;
        std::sort(sorted.begin(), sorted.end());
        const size_t middle = sorted.size() / 2;
        const double measured = sorted.size() % 2 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
        auto meets = [&t](double r) { return t.atMost ? r <= t.goal : r >= t.goal; };
        const bool met = t.everyRound ? std::all_of(each.begin(), each.end(), meets) : meets(measured);
        if (t.goal == 0)
          std::printf("%-60s %9.2f %9s  %-6s", t.what, measured, "", "");
        else
          std::printf("%-60s %9.2f %3s %5.1f  %-6s", t.what, measured, t.atMost ? "<=" : ">=", t.goal,
                      met ? "met" : "MISSED");
        for (double r : each) std::printf(" %5.2f", r);
        std::printf("%s\n", t.everyRound ? "  (every round)" : "");
      }
    }
  } catch (const lclient::ClientError& e) {
    std::fprintf(stderr, "bench_road: %s\n", e.what());
    status = 1;
  }
  return status;
}
