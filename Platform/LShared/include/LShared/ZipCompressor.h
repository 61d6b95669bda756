// drel::ZipCompressor: zlib (RFC 1950) compression used in pieces.
//
// Compression: PrepareCompress(src, n); then while Compress() returns k > 0,
// take k bytes from get_Buffer() and call ResetBuffer(true); FinalizeCompress().
// Decompression: PrepareUncompress(dst, capacity); for each piece of at most
// get_BufferSize() compressed bytes copy it into get_Buffer(), call
// Uncompress(piece) (returns the bytes produced into dst), ResetBuffer(false);
// FinalizeUncompress(). Decompression never writes past capacity; more output
// than that, or a corrupt stream, raises xConnectionError 0x82515. Not thread
// safe: one compression or decompression at a time.
#pragma once
#include <memory>
#include <vector>

#include "LShared/Unknown.h"

namespace drel {

class ZipCompressor : public Unknown_Imp<I_Unknown> {
 public:
  ZipCompressor(int level = 9, luint32 bufferSize = 32768);
  ~ZipCompressor() override;
  void* QueryInterface(luint32) override { return nullptr; }

  // An upper bound of the compressed size of n bytes.
  luint32 EstimateMaxCompressedBytesFor(luint32 n) const;

  void PrepareCompress(const void* src, luint32 n);
  // Compresses into the internal buffer; returns the bytes now in it (0 when all is done).
  luint32 Compress();
  void FinalizeCompress();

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

 private:
  struct State;
  std::unique_ptr<State> mState;
  int mLevel;
  std::vector<luint8> mBuffer;
  bool mStreamEnd = false;
};

}  // namespace drel
