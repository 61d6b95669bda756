// The compression of replies: which libdeflate level stands for "level 9".
//
// Takes three replies as the host program sends them (a streamed select of 1,000 rows of
// integers, of 1,000 rows of text and of 200 rows of 512-byte BLOBs of random bytes, as
// pictures and other already compressed data are), and compresses each whole packet with zlib at level 9 (the anchor),
// with libdeflate at every level, and with the foundation's compressor asked for level 9.
// Prints each one's compressed size and its best time of many runs, both as ratios to
// zlib level 9's; the compressor's line says whether its output is no larger than zlib's.
//
// The server runs in a fresh temporary folder with free ports and is stopped at the end.
// Usage: bench_compress
#include <libdeflate.h>
#include <signal.h>
#include <sys/wait.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "BenchHost.h"
#include "BenchSession.h"
#include "LShared/ZipCompressor.h"
#include "LoopbackTools.h"

namespace {

typedef std::chrono::steady_clock Clock;

// The plain packet of a reply, as the server built it before its envelope.
lclient::Bytes PlainPacket(const lclient::Reply& r) {
  lclient::Bytes out;
  auto u32 = [&](uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) out.push_back(uint8_t(v >> s));
  };
  auto u16 = [&](uint16_t v) {
    out.push_back(uint8_t(v >> 8));
    out.push_back(uint8_t(v));
  };
  u32(0xF2F2F2F2);
  u32(uint32_t(30 + r.Params().size()));
  u16(r.version);
  u32(r.objectId);
  u32(r.methodCode);
  u16(r.reserved);
  u16(r.paramCount);
  u32(r.paramBytes);
  out.insert(out.end(), r.Params().begin(), r.Params().end());
  u32(0xF4F4F4F4);
  return out;
}

// The best time in microseconds of one call of f over at least 30 ms and 20 calls.
double BestMicros(const std::function<void()>& f) {
  double best = 1e300;
  const auto begin = Clock::now();
  for (int i = 0; i < 20 || Clock::now() - begin < std::chrono::milliseconds(30); ++i) {
    const auto t0 = Clock::now();
    f();
    best = std::min(best, std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  return best;
}

}  // namespace

int main() {
  signal(SIGPIPE, SIG_IGN);
  const bench::HostedServer hosted("compress");
  int status = 0;
  try {
    bench::WaitForServer(hosted.port());
    bench::Session s(hosted.port(), hosted.digest(), true);
    s.Execute("CREATE TABLE T (id INTEGER, v INTEGER)");
    s.Execute(
        "INSERT INTO T (id, v) WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 1000) "
        "SELECT x, x * 2 FROM c");
    s.Execute("CREATE TABLE X (id INTEGER, name TEXT, note TEXT)");
    s.Execute(
        "INSERT INTO X (id, name, note) WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c "
        "WHERE x < 1000) SELECT x, 'customer ' || x, printf('order %d of %d items shipped to %d Harbour "
        "Street, left at the %s door', x * 37 % 1009, x % 17, x * 7 % 997, CASE x % 3 WHEN 0 THEN 'front' "
        "WHEN 1 THEN 'back' ELSE 'side' END) FROM c");
    s.Execute("CREATE TABLE B (id INTEGER, data BLOB)");
    s.Execute(
        "INSERT INTO B (id, data) WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c "
        "WHERE x < 200) SELECT x, randomblob(512) FROM c");
    struct Payload {
      const char* name;
      lclient::Bytes bytes;
    };
    const Payload payloads[] = {
        {"1000 rows, integers", PlainPacket(s.Select("SELECT id, v FROM T"))},
        {"1000 rows, text", PlainPacket(s.Select("SELECT id, name, note FROM X"))},
        {"200 rows, BLOBs", PlainPacket(s.Select("SELECT id, data FROM B"))},
    };
    std::printf("compressed bytes and best time of one compression; ratios to zlib level 9\n");
    std::printf("%-22s %-24s %9s %9s %9s %9s\n", "payload", "compressor", "bytes", "us", "size/z9", "time/z9");
    for (const Payload& p : payloads) {
      const uLong n = uLong(p.bytes.size());
      std::vector<uint8_t> out(compressBound(n) + libdeflate_zlib_compress_bound(nullptr, n));
      uLongf zsize = 0;
      const double ztime = BestMicros([&] {
        zsize = uLongf(out.size());
        compress2(out.data(), &zsize, p.bytes.data(), n, 9);
      });
      std::printf("%-22s %-24s %9lu %9.1f %9.3f %9.3f   (%lu bytes plain)\n", p.name, "zlib 9", zsize, ztime, 1.0, 1.0,
                  n);
      for (int level = 1; level <= 12; ++level) {
        libdeflate_compressor* c = libdeflate_alloc_compressor(level);
        size_t size = 0;
        const double t =
            BestMicros([&] { size = libdeflate_zlib_compress(c, p.bytes.data(), n, out.data(), out.size()); });
        libdeflate_free_compressor(c);
        const std::string name = "libdeflate " + std::to_string(level);
        std::printf("%-22s %-24s %9zu %9.1f %9.3f %9.3f\n", p.name, name.c_str(), size, t, double(size) / zsize,
                    t / ztime);
      }
      drel::smart_ptr<drel::ZipCompressor> zip(new drel::ZipCompressor(9, 32768));
      drel::luint32 size = 0;
      const double t = BestMicros(
          [&] { size = zip->CompressTo(p.bytes.data(), drel::luint32(n), out.data(), drel::luint32(out.size())); });
      const std::string name = "ZipCompressor 9 (= " + std::to_string(drel::ZipCompressor::LibdeflateLevel(9)) + ")";
      std::printf("%-22s %-24s %9u %9.1f %9.3f %9.3f   %s\n\n", p.name, name.c_str(), size, t, double(size) / zsize,
                  t / ztime, size <= zsize ? "no larger than zlib 9" : "LARGER than zlib 9");
      if (size > zsize) status = 1;
    }
  } catch (const lclient::ClientError& e) {
    std::fprintf(stderr, "bench_compress: %s\n", e.what());
    status = 1;
  }
  return status;
}
