#include "LShared/ZipCompressor.h"

#include <zlib.h>

#include <cstring>

#include "LShared/Exceptions.h"

namespace drel {

struct ZipCompressor::State {
  z_stream zs{};
  bool compressing = false;
  bool uncompressing = false;
  luint8* dst = nullptr;
  luint32 capacity = 0;
  luint32 produced = 0;
};

static void ThrowMalformed() { throw xConnectionError(0x82515); }

ZipCompressor::ZipCompressor(int level, luint32 bufferSize)
    : mState(new State), mLevel(level), mBuffer(bufferSize ? bufferSize : 32768) {}

ZipCompressor::~ZipCompressor() {
  FinalizeCompress();
  FinalizeUncompress();
}

luint32 ZipCompressor::EstimateMaxCompressedBytesFor(luint32 n) const { return luint32(compressBound(n)); }

void ZipCompressor::PrepareCompress(const void* src, luint32 n) {
  FinalizeCompress();
  std::memset(&mState->zs, 0, sizeof mState->zs);
  if (deflateInit(&mState->zs, mLevel) != Z_OK) ThrowInternalError("LShared/ZipCompressor", "PrepareCompress");
  mState->compressing = true;
  mState->zs.next_in = static_cast<Bytef*>(const_cast<void*>(src));
  mState->zs.avail_in = n;
  mStreamEnd = false;
}

luint32 ZipCompressor::Compress() {
  if (!mState->compressing || mStreamEnd) return 0;
  z_stream& zs = mState->zs;
  zs.next_out = mBuffer.data();
  zs.avail_out = luint32(mBuffer.size());
  int rc = deflate(&zs, Z_FINISH);
  if (rc == Z_STREAM_END)
    mStreamEnd = true;
  else if (rc != Z_OK && rc != Z_BUF_ERROR)
    ThrowInternalError("LShared/ZipCompressor", "Compress");
  return luint32(mBuffer.size()) - zs.avail_out;
}

void ZipCompressor::FinalizeCompress() {
  if (mState && mState->compressing) {
    deflateEnd(&mState->zs);
    mState->compressing = false;
  }
}

void ZipCompressor::PrepareUncompress(void* dst, luint32 capacity) {
  FinalizeUncompress();
  std::memset(&mState->zs, 0, sizeof mState->zs);
  if (inflateInit(&mState->zs) != Z_OK) ThrowInternalError("LShared/ZipCompressor", "PrepareUncompress");
  mState->uncompressing = true;
  mState->dst = static_cast<luint8*>(dst);
  mState->capacity = capacity;
  mState->produced = 0;
  mStreamEnd = false;
}

luint32 ZipCompressor::Uncompress(luint32 n) {
  if (!mState->uncompressing) return 0;
  if (n > mBuffer.size()) ThrowMalformed();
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
    if (rc != Z_OK) {
      if (rc == Z_BUF_ERROR && zs.avail_in == 0) break;
      ThrowMalformed();
    }
  }
  return mState->produced - before;
}

void ZipCompressor::FinalizeUncompress() {
  if (mState && mState->uncompressing) {
    inflateEnd(&mState->zs);
    mState->uncompressing = false;
  }
}

void ZipCompressor::ResetBuffer(bool) {}

std::vector<luint8> ZipCompressor::CompressAll(const void* src, luint32 n) {
  std::vector<luint8> out;
  PrepareCompress(src, n);
  try {
    for (luint32 k; (k = Compress()) > 0;) {
      out.insert(out.end(), mBuffer.begin(), mBuffer.begin() + k);
      ResetBuffer(true);
    }
  } catch (...) {
    FinalizeCompress();
    throw;
  }
  FinalizeCompress();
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
  if (!ended || produced != capacity) ThrowMalformed();
}

}  // namespace drel
