/*
 * Compresses and decompresses zlib-format streams, either whole or in pieces that pass through
 * mBuffer. Compression runs in one go with libdeflate, and Compress only hands out slices of the
 * finished stream. Decompression is truly incremental: zlib's inflate takes each piece from
 * mBuffer and writes straight into the caller's memory. A piecewise run goes from its Prepare call
 * through repeated steps to its Finalize call. Both directions share mBuffer and mStreamEnd, so
 * one run must end before the other begins.
 */
#include "LShared/ZipCompressor.h"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "LShared/Exceptions.h"

namespace drel {

namespace {

const char kSourceFile[] = "LShared/ZipCompressor";

// The libdeflate level of the strongest requested level, 9: the fastest whose output was no
// larger than zlib's level 9 on every payload bench_compress measures (its README holds the
// figures).
const int kStrongestLibdeflateLevel = 6;

// A piecewise compression's output larger than this is not kept for the next one.
const size_t kKeptOutputBytes = 1u << 20;

[[noreturn]] void ThrowMalformed() { throw xConnectionError(kErrMalformed); }

}  // namespace

struct ZipCompressor::State {
  libdeflate_compressor* compressor = nullptr;
  // Piecewise compression: the whole stream, handed out from `next` on.
  std::vector<luint8> output;
  size_t outputSize = 0;
  size_t next = 0;
  bool compressing = false;
  // Decompression: zlib's state, made at the first one and reset for each later one.
  z_stream zs{};
  bool inflateReady = false;
  bool uncompressing = false;
  luint8* dst = nullptr;
  luint32 capacity = 0;
  luint32 produced = 0;

  ~State() {
    libdeflate_free_compressor(compressor);
    // inflateEnd may run only on a stream that inflateInit has set up, which inflateReady records.
    if (inflateReady) inflateEnd(&zs);
  }
};

int ZipCompressor::LibdeflateLevel(int level) {
  // Zero and negative levels, zlib's -1 included, give level 0, which stores without compressing.
  // Others are capped: 3 stays 3, while 7 and 9 both become 6.
  if (level <= 0) return 0;
  if (level >= 9) return kStrongestLibdeflateLevel;
  return std::min(level, kStrongestLibdeflateLevel);
}

ZipCompressor::ZipCompressor(int level, luint32 bufferSize)
    : mState(new State), mLevel(LibdeflateLevel(level)), mBuffer(bufferSize ? bufferSize : 32768) {}

ZipCompressor::~ZipCompressor() = default;

luint32 ZipCompressor::EstimateMaxCompressedBytesFor(luint32 n) const {
  // Computed in 64 bits because the bound for an n near 4 GiB can pass 32 bits. Once capped it no
  // longer guarantees room, and CompressTo raises if the stream does not fit.
  const luint64 bound = std::max<luint64>(compressBound(n), libdeflate_zlib_compress_bound(nullptr, n));
  return luint32(std::min<luint64>(bound, 0xFFFFFFFFu));
}

luint32 ZipCompressor::CompressTo(const void* src, luint32 n, void* dst, luint32 capacity) {
  // A direct call abandons any piecewise compression still in progress.
  FinalizeCompress();
  if (!mState->compressor) {
    // Made at the first compression: a connection that never sends a large packet never
    // holds one.
    mState->compressor = libdeflate_alloc_compressor(mLevel);
    if (!mState->compressor) ThrowInternalError(kSourceFile, "drel::ZipCompressor::CompressTo", "out of memory");
  }
  // libdeflate answers 0 when the stream does not fit into capacity; it never leaves a partial
  // stream to continue from.
  const size_t made = libdeflate_zlib_compress(mState->compressor, src, n, dst, capacity);
  if (made == 0) ThrowInternalError(kSourceFile, "drel::ZipCompressor::CompressTo", "no room for the stream");
  return luint32(made);
}

void ZipCompressor::PrepareCompress(const void* src, luint32 n) {
  // Must come before the resize: it clears the compressing flag, so the FinalizeCompress inside
  // CompressTo does nothing and cannot release the output being written.
  FinalizeCompress();
  const luint32 bound = EstimateMaxCompressedBytesFor(n);
  // The vector only grows here, so outputSize, not its size, marks where the stream ends.
  if (mState->output.size() < bound) mState->output.resize(bound);
  mState->outputSize = CompressTo(src, n, mState->output.data(), bound);
  mState->next = 0;
  mState->compressing = true;
  mStreamEnd = false;
}

luint32 ZipCompressor::Compress() {
  if (!mState->compressing || mStreamEnd) return 0;
  // A 70000-byte stream with a 32768-byte buffer goes out as 32768, 32768 and 4464 bytes; the last
  // piece sets mStreamEnd, and later calls answer 0.
  const size_t k = std::min<size_t>(mState->outputSize - mState->next, mBuffer.size());
  std::memcpy(mBuffer.data(), mState->output.data() + mState->next, k);
  mState->next += k;
  if (mState->next == mState->outputSize) mStreamEnd = true;
  return luint32(k);
}

void ZipCompressor::FinalizeCompress() {
  if (!mState->compressing) return;
  mState->compressing = false;
  // Swapping with an empty vector gives the memory back, which clear() would not.
  if (mState->output.size() > kKeptOutputBytes) std::vector<luint8>().swap(mState->output);
}

void ZipCompressor::PrepareUncompress(void* dst, luint32 capacity) {
  FinalizeUncompress();
  z_stream& zs = mState->zs;
  if (!mState->inflateReady) {
    // Zeroed allocator fields make zlib use its default allocation functions.
    std::memset(&zs, 0, sizeof zs);
    if (inflateInit(&zs) != Z_OK) ThrowInternalError(kSourceFile, "drel::ZipCompressor::PrepareUncompress");
    mState->inflateReady = true;
  } else if (inflateReset(&zs) != Z_OK) {
    ThrowInternalError(kSourceFile, "drel::ZipCompressor::PrepareUncompress");
  }
  mState->uncompressing = true;
  // Borrowed: the memory must stay valid until the last Uncompress of this run.
  mState->dst = static_cast<luint8*>(dst);
  mState->capacity = capacity;
  mState->produced = 0;
  mStreamEnd = false;
}

luint32 ZipCompressor::Uncompress(luint32 n) {
  if (!mState->uncompressing) return 0;
  if (n > mBuffer.size()) ThrowMalformed();
  // Tested before mStreamEnd, so an empty piece after the end is harmless.
  if (n == 0) return 0;
  if (mStreamEnd) ThrowMalformed();  // bytes after the end of the stream
  z_stream& zs = mState->zs;
  zs.next_in = mBuffer.data();
  zs.avail_in = n;
  luint32 before = mState->produced;
  while (zs.avail_in > 0) {
    zs.next_out = mState->dst + mState->produced;
    zs.avail_out = mState->capacity - mState->produced;
    if (zs.avail_out == 0) {
      // Output full: only the end of the stream may remain. Probe with a scratch byte.
      luint8 probe;
      zs.next_out = &probe;
      zs.avail_out = 1;
      int rc = inflate(&zs, Z_NO_FLUSH);
      // An avail_out still at 1 shows that the stream ended without yielding a byte beyond
      // capacity.
      if (rc == Z_STREAM_END && zs.avail_out == 1) {
        mStreamEnd = true;
        if (zs.avail_in) ThrowMalformed();
        break;
      }
      ThrowMalformed();
    }
    int rc = inflate(&zs, Z_NO_FLUSH);
    mState->produced = mState->capacity - zs.avail_out;
    if (rc == Z_STREAM_END) {
      mStreamEnd = true;
      if (zs.avail_in) ThrowMalformed();
      break;
    }
    // Z_NEED_DICT lands here too, so streams that need a preset dictionary are refused.
    if (rc != Z_OK) {
      if (rc == Z_BUF_ERROR && zs.avail_in == 0) break;
      ThrowMalformed();
    }
  }
  return mState->produced - before;
}

void ZipCompressor::FinalizeUncompress() { mState->uncompressing = false; }

void ZipCompressor::ResetBuffer(bool) {}

std::vector<luint8> ZipCompressor::CompressAll(const void* src, luint32 n) {
  std::vector<luint8> out(EstimateMaxCompressedBytesFor(n));
  out.resize(CompressTo(src, n, out.data(), luint32(out.size())));
  return out;
}

void ZipCompressor::UncompressAll(const void* src, luint32 n, void* dst, luint32 capacity) {
  PrepareUncompress(dst, capacity);
  luint32 produced = 0;
  try {
    const luint8* p = static_cast<const luint8*>(src);
    while (n > 0) {
      luint32 piece = n < get_BufferSize() ? n : get_BufferSize();
      std::memcpy(mBuffer.data(), p, piece);
      produced += Uncompress(piece);
      ResetBuffer(false);
      p += piece;
      n -= piece;
    }
  } catch (...) {
    FinalizeUncompress();
    throw;
  }
  bool ended = mStreamEnd;
  FinalizeUncompress();
  // A cut-off stream fails the first test, and one that yields 90 bytes for a capacity of 100
  // fails the second. Empty input never reaches a stream end, so it raises even with capacity 0.
  if (!ended || produced != capacity) ThrowMalformed();
}

}  // namespace drel
