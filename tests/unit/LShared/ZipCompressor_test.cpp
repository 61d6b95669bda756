// The compressor's streams are zlib streams that zlib's own inflate reads back exactly, in
// one call and in pieces, from one compressor reused across payloads of every kind.
#include "LShared/ZipCompressor.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <string>
#include <vector>

#include "LShared/Exceptions.h"

using namespace drel;

namespace {

std::vector<luint8> Random(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<luint8> out(n);
  for (auto& b : out) b = luint8(rng());
  return out;
}

std::vector<luint8> Text(size_t n) {
  std::string text;
  for (int i = 0; text.size() < n; ++i)
    text += "row " + std::to_string(i) + ": order " + std::to_string(i * 37 % 1009) + " shipped to Harbour Street\n";
  return std::vector<luint8>(text.begin(), text.begin() + n);
}

// What zlib's inflate makes of a stream whose inflated length is known.
std::vector<luint8> ZlibInflate(const std::vector<luint8>& stream, size_t length) {
  std::vector<luint8> out(length + 1);
  uLongf n = uLongf(out.size());
  EXPECT_EQ(uncompress(out.data(), &n, stream.data(), uLong(stream.size())), Z_OK);
  out.resize(n);
  return out;
}

}  // namespace

TEST(ZipCompressor, ZlibInflatesEveryPayload) {
  struct Case {
    const char* name;
    std::vector<luint8> bytes;
    bool shrinks;  // to less than half
  };
  std::vector<luint8> mixed = Text(10u << 20);
  const std::vector<luint8> noise = Random(1u << 20, 3);
  std::copy(noise.begin(), noise.end(), mixed.begin() + (4u << 20));
  const Case cases[] = {
      {"empty", {}, false},
      {"1 byte", {0x2A}, false},
      {"1024 bytes of text", Text(1024), true},
      {"1025 bytes of text", Text(1025), true},
      {"random", Random(100000, 1), false},
      {"zeros", std::vector<luint8>(200000, 0), true},
      {"text", Text(300000), true},
      {"10 MB of text with random bytes", mixed, true},
  };
  // One compressor for all, as a connection keeps one.
  ZipCompressor zip(9, 32768);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const luint32 n = luint32(c.bytes.size());
    const luint32 bound = zip.EstimateMaxCompressedBytesFor(n);
    std::vector<luint8> whole(bound);
    whole.resize(zip.CompressTo(c.bytes.data(), n, whole.data(), bound));
    ASSERT_GE(whole.size(), 2u);
    EXPECT_EQ(whole[0], 0x78);  // a zlib header: deflate, 32 KiB window
    EXPECT_EQ((whole[0] * 256 + whole[1]) % 31, 0);
    EXPECT_EQ(ZlibInflate(whole, c.bytes.size()), c.bytes);
    if (c.shrinks) {
      EXPECT_LT(whole.size(), c.bytes.size() / 2);
    }

    // In pieces of the buffer's size, the same stream.
    std::vector<luint8> pieces;
    zip.PrepareCompress(c.bytes.data(), n);
    for (luint32 k; (k = zip.Compress()) > 0;) {
      EXPECT_LE(k, zip.get_BufferSize());
      pieces.insert(pieces.end(), zip.get_Buffer(), zip.get_Buffer() + k);
      zip.ResetBuffer(true);
    }
    zip.FinalizeCompress();
    EXPECT_EQ(pieces, whole);

    // And back through the compressor's own bounded inflate.
    std::vector<luint8> back(c.bytes.size());
    zip.UncompressAll(whole.data(), luint32(whole.size()), back.data(), n);
    EXPECT_EQ(back, c.bytes);
  }
}

TEST(ZipCompressor, StreamsOfZlibAtAnyLevelInflateWithinTheirLength) {
  const std::vector<luint8> data = Text(70000);
  ZipCompressor zip(9, 32768);
  for (int level : {0, 1, 6, 9}) {
    SCOPED_TRACE(level);
    std::vector<luint8> stream(compressBound(uLong(data.size())));
    uLongf n = uLongf(stream.size());
    ASSERT_EQ(compress2(stream.data(), &n, data.data(), uLong(data.size()), level), Z_OK);
    stream.resize(n);
    EXPECT_LE(stream.size(), zip.EstimateMaxCompressedBytesFor(luint32(data.size())));
    std::vector<luint8> back(data.size());
    zip.UncompressAll(stream.data(), luint32(stream.size()), back.data(), luint32(back.size()));
    EXPECT_EQ(back, data);
    // One byte less room than the stream holds: refused, nothing written past the room.
    std::vector<luint8> small(data.size() + 8, 0xEE);
    EXPECT_THROW(zip.UncompressAll(stream.data(), luint32(stream.size()), small.data(), luint32(data.size() - 1)),
                 xConnectionError);
    for (size_t i = data.size() - 1; i < small.size(); ++i) EXPECT_EQ(small[i], 0xEE);
  }
}
