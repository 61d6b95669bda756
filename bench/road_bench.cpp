// The road of one request under load: a table's record count (get_RecordCount on an open
// table object), an SqlSelect of one row by key and an SqlSelect of 1,000 rows streamed
// whole (cursor location 1), each with 1 and 8 connections against the host program; in
// the same run the same queries through SQLite directly in-process as the lower bound.
// Prints requests per second, the median and 99th-percentile latency and the ratio of the
// server's median to SQLite's.
//
// The server runs in a fresh temporary folder with free ports and is stopped at the end.
// Usage: bench_road [requests per connection, default 500; a tenth of it for 1,000 rows]
#include <fcntl.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "BenchHost.h"
#include "LClient.h"
#include "LoopbackTools.h"

namespace {

typedef std::chrono::steady_clock Clock;

const uint32_t kPutLocation = 0xB91014B9;
const uint32_t kCreate = 0xC6C0925B;
const uint32_t kOpen = 0xBD796F13;
const uint32_t kSqlExecute = 0x2F539B1A;
const uint32_t kSqlSelect = 0x6C668FAF;
const uint32_t kGetTableByName = 0x6185891F;
const uint32_t kRecordCount = 0x1043CC09;

const char* const kFill =
    "INSERT INTO T (id, v) WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 1000) "
    "SELECT x, x * 2 FROM c";
const char* const kOneRow = "SELECT v FROM T WHERE id = 500";
const char* const kAllRows = "SELECT id, v FROM T";

struct Result {
  double perSecond = 0, median = 0, p99 = 0;
};

// Runs `threads` workers, each doing `n` timed calls of its own `call` (made by `make`).
Result Run(int threads, int n, const std::function<std::function<void()>()>& make) {
  std::vector<std::vector<double>> times(static_cast<size_t>(threads));
  std::vector<std::function<void()>> calls;
  for (int t = 0; t < threads; ++t) calls.push_back(make());
  std::vector<std::thread> workers;
  const auto begin = Clock::now();
  for (int t = 0; t < threads; ++t)
    workers.emplace_back([&, t] {
      for (int i = 0; i < n; ++i) {
        const auto t0 = Clock::now();
        calls[size_t(t)]();
        times[size_t(t)].push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      }
    });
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

void Expect(bool ok, const char* what) {
  if (!ok) throw lclient::ClientError(what);
}

// One logged-in connection with a database object on the bench database and its table.
struct Session {
  std::unique_ptr<lclient::Connection> c;
  uint32_t db = 0, table = 0;

  Session(uint16_t port, const std::string& digest, bool create) {
    c = lclient::Connection::Connect(port);
    const uint32_t id = c->ReadGreeting();
    lclient::Request login(id, 1);
    login.Str("utf-16").I16(1).Str16(lclient::Utf16("bench")).Data(digest.data(), digest.size());
    Expect(c->Call(login).IsOK(), "login refused");
    lclient::Request make(id, 6);
    make.BeginCompound().UChar(u'/').UChar(u':').I16(2).U16(0).U16(20).I32(32).U32(1900).U32(2000).EndCompound();
    db = c->Call(make).objectId;
    Expect(c->Call(lclient::Request(db, kPutLocation).Str16(lclient::Utf16("bench"))).IsOK(), "put_Location");
    if (create) {
      Expect(c->Call(lclient::Request(db, kCreate)).IsOK(), "Create");
      Expect(Execute("CREATE TABLE T (id INTEGER, v INTEGER)"), "CREATE TABLE");
      Expect(Execute(kFill), "fill");
    } else {
      Expect(c->Call(lclient::Request(db, kOpen)).IsOK(), "Open");
    }
    lclient::Reply t = c->Call(lclient::Request(db, kGetTableByName).Str16(lclient::Utf16("T")));
    Expect(t.IsOK(), "get_Table");
    table = t.Proxy();
  }
  bool Execute(const char* sql) {
    return c->Call(lclient::Request(db, kSqlExecute).Str16(lclient::Utf16(sql)).U32(0)).IsOK();
  }
  void Select(const char* sql) {
    lclient::Reply r = c->Call(lclient::Request(db, kSqlSelect).Str16(lclient::Utf16(sql)).I16(1).I16(2).I16(1).U32(0));
    Expect(r.IsOK(), "SqlSelect");
  }
};

// The same queries through SQLite in-process, one connection per worker on one file.
struct Direct {
  sqlite3* db = nullptr;
  sqlite3_stmt* count = nullptr;
  sqlite3_stmt* one = nullptr;
  sqlite3_stmt* all = nullptr;
  explicit Direct(const std::string& path) {
    sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    sqlite3_prepare_v2(db, "SELECT count(*) FROM T", -1, &count, nullptr);
    sqlite3_prepare_v2(db, kOneRow, -1, &one, nullptr);
    sqlite3_prepare_v2(db, kAllRows, -1, &all, nullptr);
  }
  ~Direct() {
    sqlite3_finalize(count);
    sqlite3_finalize(one);
    sqlite3_finalize(all);
    sqlite3_close(db);
  }
  static void Drain(sqlite3_stmt* s) {
    while (sqlite3_step(s) == SQLITE_ROW)
      for (int i = 0; i < sqlite3_column_count(s); ++i) (void)sqlite3_column_int64(s, i);
    sqlite3_reset(s);
  }
};

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::max(10, std::atoi(argv[1])) : 500;
  signal(SIGPIPE, SIG_IGN);
  char folderTemplate[] = "/tmp/bench_road_XXXXXX";
  const std::string folder = mkdtemp(folderTemplate);
  const uint16_t port = loopback::FreePort();
  const char* const password = "bench-pw";
  const pid_t host = bench::StartBenchHost(folder, port, password);
  int status = 0;
  try {
    bool up = false;
    for (int i = 0; i < 200 && !up; ++i) {
      try {
        lclient::Connection::Connect(port)->ReadGreeting();
        up = true;
      } catch (const lclient::ClientError&) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }
    Expect(up, "the server did not start");
    const std::string digest = loopback::Md5Hex(password);
    Session owner(port, digest, true);

    const std::string direct = folder + "/direct.sqlite";
    {
      Direct d(direct);
      sqlite3_exec(d.db, "CREATE TABLE T (id INTEGER, v INTEGER)", nullptr, nullptr, nullptr);
      sqlite3_exec(d.db, kFill, nullptr, nullptr, nullptr);
    }

    struct Load {
      const char* name;
      int count;
      std::function<void(Session&)> server;
      std::function<void(Direct&)> sqlite;
    };
    const Load loads[] = {
        {"get_RecordCount", n,
         [](Session& s) { Expect(s.c->Call(lclient::Request(s.table, kRecordCount)).IsOK(), "get_RecordCount"); },
         [](Direct& d) { Direct::Drain(d.count); }},
        {"SqlSelect 1 row", n, [](Session& s) { s.Select(kOneRow); }, [](Direct& d) { Direct::Drain(d.one); }},
        {"SqlSelect 1000 rows", std::max(1, n / 10), [](Session& s) { s.Select(kAllRows); },
         [](Direct& d) { Direct::Drain(d.all); }},
    };
    std::printf("latencies in microseconds\n");
    std::printf("%-20s %5s | %10s %9s %9s | %10s %9s %9s | %s\n", "request", "conns", "server/s", "median", "p99",
                "sqlite/s", "median", "p99", "server/sqlite (median)");
    for (const Load& load : loads) {
      for (int connections : {1, 8}) {
        std::vector<std::unique_ptr<Session>> sessions;
        for (int i = 0; i < connections; ++i) sessions.emplace_back(new Session(port, digest, false));
        int next = 0;
        const Result server = Run(connections, load.count, [&] {
          Session* s = sessions[size_t(next++)].get();
          return std::function<void()>([s, &load] { load.server(*s); });
        });
        std::vector<std::unique_ptr<Direct>> directs;
        for (int i = 0; i < connections; ++i) directs.emplace_back(new Direct(direct));
        next = 0;
        const Result local = Run(connections, load.count, [&] {
          Direct* d = directs[size_t(next++)].get();
          return std::function<void()>([d, &load] { load.sqlite(*d); });
        });
        std::printf("%-20s %5d | %10.0f %9.1f %9.1f | %10.0f %9.1f %9.1f | %.1f\n", load.name, connections,
                    server.perSecond, server.median, server.p99, local.perSecond, local.median, local.p99,
                    local.median > 0 ? server.median / local.median : 0.0);
      }
    }
  } catch (const lclient::ClientError& e) {
    std::fprintf(stderr, "bench_road: %s\n", e.what());
    status = 1;
  }
  kill(host, SIGTERM);
  waitpid(host, nullptr, 0);
  std::system(("rm -rf '" + folder + "'").c_str());
  return status;
}
