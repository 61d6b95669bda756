// The cost of encryption at rest: a kernel database of about 1, 10 and 50 MB, plain and
// encrypted, opened, read whole and flushed after a change, through the kernel's interfaces.
// The anchor is the plain kernel database (the same file before Encrypt, the same work).
//
// Per size and kind, best of three alternating runs: the key's PBKDF2 derivation ahead of the
// kernel lock (PrepareEncryptionKey, as the server runs it; the plain one has none), the key
// (UseEncryptionKey of the closed database: what the kernel lock covers, which finds the
// derived keys), the open, a read of
// every record (SELECT sum(length(body)): every page through the VFS), and a flush after a
// change of every hundredth record (UPDATE, then Flush: the checkpoint writes those pages and
// syncs). The Encrypt of each size (the file written anew) is timed once. The machine may be
// busy with other work: the figures are noisy, the ratios more telling than the times.
// Usage: bench_crypt
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lkernel/Kernel.h"

using namespace drel;
using Clock = std::chrono::steady_clock;

namespace {

double Since(Clock::time_point a) { return std::chrono::duration<double>(Clock::now() - a).count(); }

struct Times {
  double ahead = 0, key = 0, open = 0, read = 0, flush = 0;
};

const char* const kPassword = "a key for the bench";

smart_ptr<EncryptionKey> Key() { return smart_ptr<EncryptionKey>(new EncryptionKey(kPassword, luint32(std::strlen(kPassword)))); }

smart_ptr<I_Database> At(const std::string& path, smart_ptr<lsql::I_SqlDatabase>& sql) {
  sql = lsql::CreateSqlDatabase(1);
  smart_ptr<I_Database> db = sql->get_BaseDatabase();
  db->put_LocationPath(String(path));
  return db;
}

// A database of rows of about 1 KB, about mb megabytes.
void Build(const std::string& path, int mb) {
  smart_ptr<lsql::I_SqlDatabase> sql;
  smart_ptr<I_Database> db = At(path, sql);
  db->Create();
  sql->SqlExecute(String("CREATE TABLE t(n INTEGER, body TEXT)"));
  const int rows = mb * 1000;
  sql->SqlExecute(String(("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < " +
                          std::to_string(rows) + ") INSERT INTO t(n, body) SELECT x, hex(randomblob(480)) FROM c")
                             .c_str()));
  db->Close();
}

Times Run(const std::string& path, bool encrypted) {
  Times t;
  smart_ptr<lsql::I_SqlDatabase> sql;
  smart_ptr<I_Database> db = At(path, sql);
  // The derivation as the server runs it, ahead of the kernel lock; then the call that the
  // lock covers, which finds the derived keys.
  auto a = Clock::now();
  const smart_ptr<EncryptionKey> key = Key();
  smart_ptr<I_Unknown> derived = encrypted ? PrepareEncryptionKey(String(path), key.get()) : nullptr;
  t.ahead = Since(a);
  a = Clock::now();
  if (encrypted) QueryInterfaceCast<I_Encryptable>(db)->UseEncryptionKey(key);
  t.key = Since(a);
  derived.reset();
  a = Clock::now();
  db->Open();
  t.open = Since(a);
  a = Clock::now();
  smart_ptr<lsql::I_Cursor> c = sql->SqlSelect(String("SELECT sum(length(body)) FROM t"));
  if (!c->FirstRecord() || c->get_Field(1)->get_Value()->get_LLong() <= 0) std::fprintf(stderr, "no rows read\n");
  t.read = Since(a);
  a = Clock::now();
  sql->SqlExecute(String("UPDATE t SET n = n + 1 WHERE n % 100 = 0"));
  db->Flush();
  t.flush = Since(a);
  db->Close();
  return t;
}

Times Best(const Times& a, const Times& b) {
  return {std::min(a.ahead, b.ahead), std::min(a.key, b.key), std::min(a.open, b.open), std::min(a.read, b.read),
          std::min(a.flush, b.flush)};
}

double Megabytes(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? double(st.st_size) / 1e6 : 0;
}

}  // namespace

int main() {
  LorandelInit_imp(16u << 20, nullptr, nullptr, nullptr);
  char folder[] = "/tmp/bench_crypt_XXXXXX";
  if (!mkdtemp(folder)) return 1;
  std::printf("%-5s %-9s %9s %9s %9s %9s %9s %9s\n", "size", "kind", "file MB", "ahead s", "key s", "open s", "read s",
              "flush s");
  for (int mb : {1, 10, 50}) {
    const std::string plain = std::string(folder) + "/plain" + std::to_string(mb) + ".lrdb";
    const std::string secret = std::string(folder) + "/secret" + std::to_string(mb) + ".lrdb";
    Build(plain, mb);
    Build(secret, mb);
    double encrypt = 0;
    {
      smart_ptr<lsql::I_SqlDatabase> sql;
      smart_ptr<I_Database> db = At(secret, sql);
      db->Open();
      const auto a = Clock::now();
      QueryInterfaceCast<I_Encryptable>(db)->Encrypt(Key());
      encrypt = Since(a);
      db->Close();
    }
    Times p{1e9, 1e9, 1e9, 1e9, 1e9}, e{1e9, 1e9, 1e9, 1e9, 1e9};
    for (int round = 0; round < 3; ++round) {
      p = Best(p, Run(plain, false));
      e = Best(e, Run(secret, true));
    }
    std::printf("%-5d %-9s %9.1f %9s %9s %9.4f %9.4f %9.4f\n", mb, "plain", Megabytes(plain), "-", "-", p.open, p.read,
                p.flush);
    std::printf("%-5d %-9s %9.1f %9.4f %9.4f %9.4f %9.4f %9.4f\n", mb, "encrypted", Megabytes(secret), e.ahead, e.key,
                e.open, e.read, e.flush);
    std::printf("%-5d %-9s %9s %9s %9s %9.2f %9.2f %9.2f   (Encrypt: %.3f s)\n", mb, "ratio", "", "", "", e.open / p.open,
                e.read / p.read, e.flush / p.flush, encrypt);
  }
  LorandelShutDown();
  std::system(("rm -rf '" + std::string(folder) + "'").c_str());
  return 0;
}
