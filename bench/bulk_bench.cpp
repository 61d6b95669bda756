// The bulk fetch under load: a table of 100,000 records (ULong, String(40) declared as
// CHAR(40), which SQLite stores as text, Double) fetched whole in one request, paged
// forward and backward 1,000 records a request, and a cursor kept on the server paged by
// position, each with 1 and 8 connections against the host program; in the same run the
// same records read in-process through a prepared SQLite SELECT as the anchor. Prints
// milliseconds, records per second, the reply bytes (plain packets), the time of the first
// and the last ten pages (the time per page must not grow with the position), and the
// ratio of the server's time to SQLite's for the same records.
//
// The server runs in a fresh temporary folder with a free port and is stopped at the end.
// Usage: bench_bulk [records, default 100000]
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "BenchHost.h"
#include "BenchSession.h"
#include "LClient.h"
#include "LoopbackTools.h"

namespace {

typedef std::chrono::steady_clock Clock;

using bench::Expect;
using bench::kSqlSelect;

const uint32_t kBulkFetch = 8;
const uint32_t kRelease = 0xC;
const uint32_t kPage = 1000;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

std::string Fill(int records) {
  return "INSERT INTO T (a, s, d) WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < " +
         std::to_string(records) + ") SELECT x, printf('%040d', x), x * 0.5 FROM c";
}

// What one fetch brought: records, the plain reply's bytes, the first and last record's a,
// which is its RecID and its cursor position alike (a = 1..n in order).
struct Fetched {
  uint32_t records = 0;
  uint64_t bytes = 0;
  uint32_t first = 0, last = 0;
};

// One logged-in connection with a database object on the bench database and its table.
struct Session : bench::Session {
  uint32_t table = 0;

  Session(uint16_t port, const std::string& digest, bool create, int records)
      : bench::Session(port, digest, create, "bulk", lclient::Options{false, 120}) {
    if (create) {
      Execute("CREATE TABLE T (a ULONG, s CHAR(40), d DOUBLE)");
      Execute(Fill(records));
    }
    table = Table("T");
  }
  uint32_t Cursor() {
    lclient::Reply r =
        c->Call(lclient::Request(db, kSqlSelect).Str16(lclient::Utf16("SELECT a, s, d FROM T")).I16(2).I16(2).I16(1).U32(0));
    Expect(r.IsOK() && r.Bool(), "SqlSelect");
    return r.Proxy();
  }
  // One bulk fetch, its records read through as a client would.
  Fetched Fetch(uint32_t object, char direction, uint32_t position, uint32_t count) {
    lclient::Reply r = c->Call(lclient::Request(object, kBulkFetch).U8(uint8_t(direction)).U32(position).U32(count));
    Expect(r.methodCode == 10, "bulk fetch");
    Fetched f;
    f.bytes = r.totalSize;
    if (!r.Bool()) return f;
    f.records = r.U32();
    for (uint32_t i = 0; i < f.records; ++i) {
      r.Bool(), r.Bool(), f.last = r.U32();
      if (i == 0) f.first = f.last;
      r.Bool(), r.Bool(), r.Str();
      r.Bool(), r.Bool(), r.F64();
    }
    return f;
  }
};

struct Outcome {
  double ms = 0;
  uint64_t records = 0, bytes = 0;
  double firstPages = 0, lastPages = 0;  // ms per page over the first and last ten
};

// Pages through object 1,000 records a request: forward ('n' after the last record sent)
// from the start, or backward ('l' first, then 'p' before the first record sent) from the
// end, until nothing is left.
Outcome Page(Session& s, uint32_t object, bool forward) {
  Outcome o;
  std::vector<double> pages;
  uint32_t position = 0;
  const auto begin = Clock::now();
  for (char direction = forward ? 'n' : 'l';; direction = forward ? 'n' : 'p') {
    const auto t0 = Clock::now();
    Fetched f = s.Fetch(object, direction, position, kPage);
    // The empty answer past the end is no page.
    if (f.records == 0) break;
    pages.push_back(Ms(Clock::now() - t0));
    o.records += f.records;
    o.bytes += f.bytes;
    position = forward ? f.last : f.first;
    if (!forward && position <= 1) break;
  }
  o.ms = Ms(Clock::now() - begin);
  const size_t k = std::min<size_t>(10, pages.size());
  for (size_t i = 0; i < k; ++i) {
    o.firstPages += pages[i] / double(k);
    o.lastPages += pages[pages.size() - 1 - i] / double(k);
  }
  return o;
}

// The anchor: every record read through a prepared SELECT in-process.
double DirectRead(const std::string& path, int times) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
  sqlite3_stmt* all = nullptr;
  sqlite3_prepare_v2(db, "SELECT a, s, d FROM T", -1, &all, nullptr);
  const auto begin = Clock::now();
  for (int t = 0; t < times; ++t) {
    while (sqlite3_step(all) == SQLITE_ROW) {
      (void)sqlite3_column_int64(all, 0);
      (void)sqlite3_column_text(all, 1);
      (void)sqlite3_column_double(all, 2);
    }
    sqlite3_reset(all);
  }
  const double ms = Ms(Clock::now() - begin) / times;
  sqlite3_finalize(all);
  sqlite3_close(db);
  return ms;
}

// Runs the load on each of `connections` sessions at once; the outcome of the slowest
// and the sums of records and bytes.
Outcome OnAll(std::vector<std::unique_ptr<Session>>& sessions, const std::function<Outcome(Session&)>& load) {
  std::vector<Outcome> outcomes(sessions.size());
  std::vector<std::thread> workers;
  const auto begin = Clock::now();
  for (size_t i = 0; i < sessions.size(); ++i)
    workers.emplace_back([&, i] { outcomes[i] = load(*sessions[i]); });
  for (auto& w : workers) w.join();
  Outcome all;
  all.ms = Ms(Clock::now() - begin);
  for (const Outcome& o : outcomes) {
    all.records += o.records;
    all.bytes += o.bytes;
    all.firstPages = std::max(all.firstPages, o.firstPages);
    all.lastPages = std::max(all.lastPages, o.lastPages);
  }
  return all;
}

}  // namespace

int main(int argc, char** argv) {
  const int records = argc > 1 ? std::max(2000, std::atoi(argv[1])) : 100000;
  signal(SIGPIPE, SIG_IGN);
  const bench::HostedServer hosted("bulk");
  const uint16_t port = hosted.port();
  int status = 0;
  try {
    bench::WaitForServer(port);
    const std::string digest = hosted.digest();
    Session owner(port, digest, true, records);

    const std::string direct = hosted.folder() + "/direct.sqlite";
    {
      sqlite3* db = nullptr;
      sqlite3_open(direct.c_str(), &db);
      sqlite3_exec(db, "CREATE TABLE T (RecID INTEGER PRIMARY KEY, a INTEGER, s TEXT, d REAL)", nullptr, nullptr, nullptr);
      sqlite3_exec(db, Fill(records).c_str(), nullptr, nullptr, nullptr);
      sqlite3_close(db);
    }
    const double sqliteMs = DirectRead(direct, 5);
    std::printf("%d records; the anchor, SQLite in-process through a prepared SELECT: %.1f ms (%.0f records/s)\n",
                records, sqliteMs, records / sqliteMs * 1000);
    std::printf("(the machine is shared: figures are noisy)\n");
    std::printf("%-22s %5s | %9s %12s %12s | %8s %8s | %s\n", "load", "conns", "ms", "records/s", "reply bytes",
                "first10", "last10", "server/sqlite");
    const uint32_t n = uint32_t(records);
    struct Load {
      const char* name;
      std::function<Outcome(Session&)> run;
    };
    const Load loads[] = {
        {"whole table, 1 fetch",
         [n](Session& s) {
           Outcome o;
           const auto begin = Clock::now();
           Fetched f = s.Fetch(s.table, 'f', 0, n);
           o.ms = Ms(Clock::now() - begin);
           o.records = f.records;
           o.bytes = f.bytes;
           return o;
         }},
        {"table pages forward", [](Session& s) { return Page(s, s.table, true); }},
        {"table pages backward", [](Session& s) { return Page(s, s.table, false); }},
        {"cursor pages forward",
         [](Session& s) {
           const uint32_t cursor = s.Cursor();
           Outcome o = Page(s, cursor, true);
           s.c->Call(lclient::Request(cursor, kRelease));
           return o;
         }},
    };
    for (const Load& load : loads) {
      for (int connections : {1, 8}) {
        std::vector<std::unique_ptr<Session>> sessions;
        for (int i = 0; i < connections; ++i) sessions.emplace_back(new Session(port, digest, false, records));
        const Outcome o = OnAll(sessions, load.run);
        // The anchor reads the same number of records once per connection, one after another.
        const double anchor = sqliteMs * double(o.records) / records;
        std::printf("%-22s %5d | %9.1f %12.0f %12llu | %8.2f %8.2f | %.2f\n", load.name, connections, o.ms,
                    o.records / o.ms * 1000, static_cast<unsigned long long>(o.bytes), o.firstPages, o.lastPages,
                    anchor > 0 ? o.ms / anchor : 0.0);
      }
    }
  } catch (const lclient::ClientError& e) {
    std::fprintf(stderr, "bench_bulk: %s\n", e.what());
    status = 1;
  }
  return status;
}
