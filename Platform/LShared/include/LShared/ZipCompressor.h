// drel::ZipCompressor: zlib (RFC 1950) compression used in pieces.
//
// Compression: PrepareCompress(src, n); then while Compress() returns k > 0,
// take k bytes from get_Buffer() and call ResetBuffer(true); FinalizeCompress().
// CompressTo does the same in one call, straight into the caller's memory.
// Decompression: PrepareUncompress(dst, capacity); for each piece of at most
// get_BufferSize() compressed bytes copy it into get_Buffer(), call
// Uncompress(piece) (returns the bytes produced into dst), ResetBuffer(false);
// FinalizeUncompress(). Decompression never writes past capacity; more output
// than that, or a corrupt stream, raises xConnectionError 0x82515.
//
// Levels: 0 stores, 1 is the fastest, 9 the strongest. The streams are made by libdeflate,
// whose own scale differs from zlib's: the level asked for is mapped onto it so that level 9
// makes output no larger than zlib's level 9 on the server's replies (integers, text,
// BLOBs) in a small fraction of zlib's time (bench_compress measures it); levels 1 to 8 are
// libdeflate's own levels, never stronger than 9's. Any zlib decoder reads the streams.
// Decompression is zlib's inflate.
//
// What a compression or decompression needs (libdeflate's compressor, zlib's inflate
// state, the output of a piecewise compression) is made once and reused by the later ones:
// keep one compressor per connection. Not thread safe: one compression or decompression at
// a time.
#pragma once
#include <memory>
#include <vector>

#include "LShared/Unknown.h"

namespace drel {

class ZipCompressor : public Unknown_Imp<I_Unknown> {
 public:
  // level: 0 to 9 (values outside are taken as the nearest); bufferSize: the bytes of one
  // piece (0: 32,768). Raises xInternalError 0x99000 when memory runs out.
  ZipCompressor(int level = 9, luint32 bufferSize = 32768);
  ~ZipCompressor() override;
  void* QueryInterface(luint32) override { return nullptr; }

  // An upper bound of the compressed size of n bytes, by this compressor and by zlib's
  // deflate at any level (a peer's stream is checked against it).
  luint32 EstimateMaxCompressedBytesFor(luint32 n) const;

  void PrepareCompress(const void* src, luint32 n);
  // Hands out the next piece of the compressed stream in the internal buffer; returns its
  // bytes (0 when all is done).
  luint32 Compress();
  void FinalizeCompress();
  // The whole zlib stream of n bytes at src written to dst, which has room for capacity
  // bytes, at least EstimateMaxCompressedBytesFor(n); returns its length. Raises
  // xInternalError 0x99000 when it does not fit. Ends a piecewise compression under way.
  luint32 CompressTo(const void* src, luint32 n, void* dst, luint32 capacity);

  void PrepareUncompress(void* dst, luint32 capacity);
  // Decompresses the n bytes placed in get_Buffer(); returns the bytes produced into dst.
  luint32 Uncompress(luint32 n);
  // True when the compressed stream has ended.
  bool get_IsStreamEnd() const { return mStreamEnd; }
  void FinalizeUncompress();

  luint8* get_Buffer() { return mBuffer.data(); }
  luint32 get_BufferSize() const { return luint32(mBuffer.size()); }
  // Empties the buffer; forCompress tells which direction the buffer serves.
  void ResetBuffer(bool forCompress);

  // One-shot helpers over the piecewise calls.
  std::vector<luint8> CompressAll(const void* src, luint32 n);
  // Decompresses into exactly capacity bytes; raises 0x82515 unless the stream ends there.
  void UncompressAll(const void* src, luint32 n, void* dst, luint32 capacity);

  // The libdeflate level a requested level maps to.
  static int LibdeflateLevel(int level);

 private:
  struct State;
  std::unique_ptr<State> mState;
  int mLevel;
  std::vector<luint8> mBuffer;
  bool mStreamEnd = false;
};

}  // namespace drel
