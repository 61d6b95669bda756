// Inserts and reads back 100,000 records through the kernel's interfaces and the same work
// straight through SQLite, and prints both rates and the ratio of the times. Then one-record
// selections by key through the kernel's SQL (SqlSelect with a bound value, the cursor's
// record read) against SQLite's one prepared statement; selections of 1,000 records whole
// (SqlSelect, then every field of every record read through the cursor) against SQLite
// stepping the same statement; and record counts of the table against SQLite's count(*)
// after each of a run of single inserts.
//
// Both runs use one file each in a fresh temporary folder, the same table (a 32-bit number,
// a string of up to 40 characters and a double), WAL with normal sync on both sides, and a
// read of every record in RecID order. The inserts are made durable the same way on both
// sides, in two forms:
//   batch:       all inserts in one transaction, then committed and synced (the kernel's
//                Flush; SQLite's COMMIT and a checkpoint, which syncs log and file);
//   per request: each insert committed on its own, as the server commits each client's
//                request (the kernel's OnRequestEnd after each AddRecord; SQLite's
//                autocommit of each INSERT), then one Flush / checkpoint at the end; a
//                tenth of the records, since every commit writes the log.
// The machine may be busy with other work, so each run is made five times, alternating, and
// the fastest of each is reported, as wall-clock rates and as the ratio of the processor time
// the two spent (which waiting for the disk and for other processes does not blur).
// Usage: bench_kernel [records]
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <ctime>

#include "lkernel/Kernel.h"

using namespace drel;
using Clock = std::chrono::steady_clock;

namespace {

double Seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

int Lookups(int n) { return std::max(1, n / 5); }
int Counts(int n) { return std::max(1, n / 20); }
const int kBlockRows = 1000;
const int kBlocks = 200;
// The first RecID of the i-th selection of kBlockRows records (the table has at least them).
int BlockStart(int i, int n) { return 1 + (i * kBlockRows) % std::max(1, n - kBlockRows + 1); }

std::string NameOf(int i) { return "record number " + std::to_string(i); }

double CpuNow() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + ts.tv_nsec * 1e-9;
}

struct Times {
  double insert = 0, read = 0;
  double lookup = 0, count = 0;  // seconds for the selections by key / the counts
  double block = 0;  // seconds for the selections of kBlockRows records
  double cpu = 0;  // processor seconds of both phases
  long long check = 0;  // keeps the reads from being optimised away and compares the runs
};

Times ThroughKernel(const std::string& path, int n, bool perRequest) {
  Times t;
  smart_ptr<lsql::I_SqlDatabase> sql = lsql::CreateSqlDatabase(1);
  smart_ptr<I_Database> db = sql->get_BaseDatabase();
  db->put_LocationPath(String(path));
  db->Create();
  smart_ptr<I_Table> table = db->CreateTable(String("bench"));
  smart_ptr<I_Value> num = CreateNumericField(table, String("num"), kTypeULong, 0)->get_Value(kForChange);
  smart_ptr<I_Value> name = CreateStringField(table, String("name"), 40, 0)->get_Value(kForChange);
  smart_ptr<I_Value> real = CreateNumericField(table, String("real"), kTypeDouble, 0)->get_Value(kForChange);
  db->Flush();

  double cpu0 = CpuNow();
  auto a = Clock::now();
  for (int i = 0; i < n; ++i) {
    table->SetBlank(kForChange);
    num->put_ULong(luint32(i));
    name->put_String(String(NameOf(i)));
    real->put_Double(i * 0.5);
    table->AddRecord();
    if (perRequest) OnRequestEnd();
  }
  db->Flush();
  auto b = Clock::now();
  for (bool more = table->FirstRecord(); more; more = table->NextRecord())
    t.check += lint64(num->get_ULong()) + lint64(name->get_String().length()) + lint64(real->get_Double());
  auto c = Clock::now();
  t.cpu = CpuNow() - cpu0;
  t.insert = Seconds(a, b);
  t.read = Seconds(b, c);

  const String byKey("SELECT num, name, real FROM bench WHERE RecID = ?");
  smart_ptr<I_Value> key = internal::CreateValue(kTypeULong, 0);
  auto d = Clock::now();
  for (int i = 0; i < Lookups(n); ++i) {
    smart_ptr<ArrayOfValues> values(new ArrayOfValues());
    key->put_ULong(luint32(1 + (i * 7919) % n));
    values->AddItem(key);
    smart_ptr<lsql::I_Cursor> row = sql->SqlSelect(byKey, 1, 2, 1, values);
    if (row->FirstRecord()) t.check += lint64(row->get_Field(1)->get_Value()->get_ULong());
  }
  auto e = Clock::now();
  const String block("SELECT num, name, real FROM bench WHERE RecID BETWEEN ? AND ?");
  smart_ptr<I_Value> low = internal::CreateValue(kTypeULong, 0);
  smart_ptr<I_Value> high = internal::CreateValue(kTypeULong, 0);
  for (int i = 0; i < kBlocks; ++i) {
    smart_ptr<ArrayOfValues> values(new ArrayOfValues());
    low->put_ULong(luint32(BlockStart(i, n)));
    high->put_ULong(luint32(BlockStart(i, n) + kBlockRows - 1));
    values->AddItem(low);
    values->AddItem(high);
    smart_ptr<lsql::I_Cursor> rows = sql->SqlSelect(block, 1, 2, 1, values);
    I_Value* v[3] = {rows->get_Field(1)->get_Value().get(), rows->get_Field(2)->get_Value().get(),
                     rows->get_Field(3)->get_Value().get()};
    for (bool more = rows->FirstRecord(); more; more = rows->NextRecord())
      t.check += lint64(v[0]->get_ULong()) + lint64(v[1]->get_String().length()) + lint64(v[2]->get_Double());
  }
  auto blocks = Clock::now();
  for (int i = 0; i < Counts(n); ++i) {
    table->SetBlank(kForChange);
    table->AddRecord();
    t.check += table->get_RecordCount() + table->get_RecordCount();
  }
  db->Flush();
  t.lookup = Seconds(d, e);
  t.block = Seconds(e, blocks);
  t.count = Seconds(blocks, Clock::now());
  db->Close();
  return t;
}

void Check(sqlite3* db, int rc, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
    std::fprintf(stderr, "%s: %s\n", what, sqlite3_errmsg(db));
    std::exit(1);
  }
}

Times ThroughSqlite(const std::string& path, int n, bool perRequest) {
  Times t;
  sqlite3* db = nullptr;
  Check(db, sqlite3_open(path.c_str(), &db), "open");
  Check(db, sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;", nullptr, nullptr, nullptr), "pragma");
  Check(db, sqlite3_exec(db, "CREATE TABLE bench(RecID INTEGER PRIMARY KEY, num INTEGER NOT NULL DEFAULT 0, "
                             "name TEXT NOT NULL DEFAULT '', real REAL NOT NULL DEFAULT 0)", nullptr, nullptr, nullptr),
        "create");
  sqlite3_stmt* ins = nullptr;
  Check(db, sqlite3_prepare_v2(db, "INSERT INTO bench(num, name, real) VALUES(?, ?, ?)", -1, &ins, nullptr), "prepare");

  double cpu0 = CpuNow();
  auto a = Clock::now();
  if (!perRequest) Check(db, sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), "begin");
  for (int i = 0; i < n; ++i) {
    std::string s = NameOf(i);
    sqlite3_bind_int64(ins, 1, i);
    sqlite3_bind_text(ins, 2, s.c_str(), int(s.size()), SQLITE_TRANSIENT);
    sqlite3_bind_double(ins, 3, i * 0.5);
    Check(db, sqlite3_step(ins), "insert");
    sqlite3_reset(ins);
  }
  if (!perRequest) Check(db, sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), "commit");
  Check(db, sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr), "checkpoint");
  auto b = Clock::now();
  sqlite3_stmt* sel = nullptr;
  Check(db, sqlite3_prepare_v2(db, "SELECT num, name, real FROM bench ORDER BY RecID", -1, &sel, nullptr), "prepare");
  while (sqlite3_step(sel) == SQLITE_ROW) {
    std::u16string name(static_cast<const char16_t*>(sqlite3_column_text16(sel, 1)), size_t(sqlite3_column_bytes16(sel, 1) / 2));
    t.check += sqlite3_column_int64(sel, 0) + lint64(name.size()) + lint64(sqlite3_column_double(sel, 2));
  }
  auto c = Clock::now();
  t.cpu = CpuNow() - cpu0;
  t.insert = Seconds(a, b);
  t.read = Seconds(b, c);

  sqlite3_stmt* byKey = nullptr;
  Check(db, sqlite3_prepare_v2(db, "SELECT num, name, real FROM bench WHERE RecID = ?", -1, &byKey, nullptr), "prepare");
  auto d = Clock::now();
  for (int i = 0; i < Lookups(n); ++i) {
    sqlite3_bind_int64(byKey, 1, 1 + (i * 7919) % n);
    if (sqlite3_step(byKey) == SQLITE_ROW) t.check += sqlite3_column_int64(byKey, 0);
    sqlite3_reset(byKey);
  }
  auto e = Clock::now();
  sqlite3_stmt* block = nullptr;
  Check(db, sqlite3_prepare_v2(db, "SELECT num, name, real FROM bench WHERE RecID BETWEEN ? AND ?", -1, &block, nullptr),
        "prepare");
  for (int i = 0; i < kBlocks; ++i) {
    sqlite3_bind_int64(block, 1, BlockStart(i, n));
    sqlite3_bind_int64(block, 2, BlockStart(i, n) + kBlockRows - 1);
    while (sqlite3_step(block) == SQLITE_ROW) {
      std::u16string name(static_cast<const char16_t*>(sqlite3_column_text16(block, 1)),
                          size_t(sqlite3_column_bytes16(block, 1) / 2));
      t.check += sqlite3_column_int64(block, 0) + lint64(name.size()) + lint64(sqlite3_column_double(block, 2));
    }
    sqlite3_reset(block);
  }
  auto blocks = Clock::now();
  sqlite3_stmt* one = nullptr;
  sqlite3_stmt* count = nullptr;
  Check(db, sqlite3_prepare_v2(db, "INSERT INTO bench DEFAULT VALUES", -1, &one, nullptr), "prepare");
  Check(db, sqlite3_prepare_v2(db, "SELECT count(*) FROM bench", -1, &count, nullptr), "prepare");
  Check(db, sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), "begin");
  for (int i = 0; i < Counts(n); ++i) {
    Check(db, sqlite3_step(one), "insert");
    sqlite3_reset(one);
    for (int twice = 0; twice < 2; ++twice) {
      if (sqlite3_step(count) == SQLITE_ROW) t.check += sqlite3_column_int64(count, 0);
      sqlite3_reset(count);
    }
  }
  Check(db, sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), "commit");
  t.lookup = Seconds(d, e);
  t.block = Seconds(e, blocks);
  t.count = Seconds(blocks, Clock::now());
  sqlite3_finalize(block);
  sqlite3_finalize(byKey);
  sqlite3_finalize(one);
  sqlite3_finalize(count);
  sqlite3_finalize(ins);
  sqlite3_finalize(sel);
  sqlite3_close(db);
  return t;
}

struct Best {
  Times kernel, sqlite;
};

// The fastest of five alternating runs of each side in one form.
Best Measure(const std::string& dir, int n, bool perRequest) {
  Best best;
  Times& k = best.kernel;
  Times& s = best.sqlite;
  for (int round = 0; round < 5; ++round) {
    std::string tag = std::string(perRequest ? "r" : "b") + std::to_string(round);
    Times a = ThroughKernel(dir + "/kernel" + tag + ".lrdb", n, perRequest);
    Times b = ThroughSqlite(dir + "/sqlite" + tag + ".db", n, perRequest);
    if (round == 0) {
      k = a;
      s = b;
    }
    k.insert = std::min(k.insert, a.insert);
    k.read = std::min(k.read, a.read);
    s.insert = std::min(s.insert, b.insert);
    s.read = std::min(s.read, b.read);
    k.cpu = std::min(k.cpu, a.cpu);
    s.cpu = std::min(s.cpu, b.cpu);
    k.lookup = std::min(k.lookup, a.lookup);
    s.lookup = std::min(s.lookup, b.lookup);
    k.block = std::min(k.block, a.block);
    s.block = std::min(s.block, b.block);
    k.count = std::min(k.count, a.count);
    s.count = std::min(s.count, b.count);
    if (a.check != k.check || b.check != s.check) k.check = -1;
  }
  return best;
}

// Prints one form's lines; false when the two sides read different data.
bool Report(const char* form, int n, const Best& b) {
  std::printf("%s, %d records\n", form, n);
  auto line = [n](const char* who, const Times& t) {
    std::printf("  %-8s insert %9.0f records/s   read %9.0f records/s   total %.3f s\n", who, n / t.insert,
                n / t.read, t.insert + t.read);
  };
  const Times& k = b.kernel;
  const Times& s = b.sqlite;
  line("kernel", k);
  line("sqlite", s);
  double ratio = (k.insert + k.read) / (s.insert + s.read);
  std::printf("  ratio kernel/sqlite: insert %.2f  read %.2f  total %.2f  processor time %.2f (target <= 1.50)\n",
              k.insert / s.insert, k.read / s.read, ratio, k.cpu / s.cpu);
  std::printf("  %-8s select by key %9.0f /s   insert and count twice %9.0f /s\n", "kernel", Lookups(n) / k.lookup,
              Counts(n) / k.count);
  std::printf("  %-8s select by key %9.0f /s   insert and count twice %9.0f /s\n", "sqlite", Lookups(n) / s.lookup,
              Counts(n) / s.count);
  std::printf("  ratio kernel/sqlite: select by key %.2f  insert and count twice %.2f\n", k.lookup / s.lookup,
              k.count / s.count);
  std::printf("  %-8s select of %d records whole %9.1f us\n", "kernel", kBlockRows, 1e6 * k.block / kBlocks);
  std::printf("  %-8s select of %d records whole %9.1f us\n", "sqlite", kBlockRows, 1e6 * s.block / kBlocks);
  std::printf("  ratio kernel/sqlite: select of %d records whole %.2f\n", kBlockRows, k.block / s.block);
  if (k.check == s.check) return true;
  std::printf("  the two runs read different data\n");
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  int n = argc > 1 ? std::atoi(argv[1]) : 100000;
  if (n <= 0) n = 100000;
  char tmpl[] = "/tmp/lkernel_bench_XXXXXX";
  const char* dir = mkdtemp(tmpl);
  if (!dir) return 1;
  LorandelInit_imp(9u << 20, nullptr, nullptr, nullptr);
  LorandelInit2(0);
  const int fewer = std::max(n / 10, 1000);
  const Best batch = Measure(dir, n, false);
  const Best perRequest = Measure(dir, fewer, true);
  LorandelShutDown();
  std::system(("rm -rf '" + std::string(dir) + "'").c_str());

  bool same = Report("batch: one transaction, then synced", n, batch);
  same = Report("per request: each insert committed, then synced", fewer, perRequest) && same;
  return same ? 0 : 2;
}
