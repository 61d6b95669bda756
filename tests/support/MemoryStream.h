// A socket stream over memory, for tests and the fuzz target: reads come from a byte string
// given up front, writes collect in another. Reading past the input raises what a socket
// would: 0x60508 when nothing is left, 0x6050D when fewer bytes are left than asked for.
#pragma once
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "LNETW_SocketStream.h"

namespace lnetw_test {

class MemoryStream : public drel::Binary_Socket_Stream {
 public:
  explicit MemoryStream(std::vector<drel::luint8> input = {}, drel::luint32 bufferSize = 0)
      : Binary_Socket_Stream(bufferSize), mInput(std::move(input)) {}

  drel::luint32 WriteRawBytes(const void* src, drel::luint32 n) override {
    const drel::luint8* p = static_cast<const drel::luint8*>(src);
    mOutput.insert(mOutput.end(), p, p + n);
    ++mRawWrites;
    return n;
  }
  drel::luint32 ReadRawBytes(void* dst, drel::luint32 n) override {
    if (n == 0) return 0;
    size_t left = mInput.size() - mReadPos;
    if (left == 0) Fail(0x60508);
    if (left < n) {
      mReadPos = mInput.size();
      Fail(0x6050D);
    }
    std::memcpy(dst, mInput.data() + mReadPos, n);
    mReadPos += n;
    return n;
  }
  int get_Handle() const override { return -1; }
  void Close() override {}

  // Appends bytes for later reads.
  void Feed(const std::vector<drel::luint8>& bytes) { mInput.insert(mInput.end(), bytes.begin(), bytes.end()); }
  // Moves what was written so far to the input (a loop-back), emptying the output.
  void LoopBack() {
    Feed(mOutput);
    mOutput.clear();
  }
  const std::vector<drel::luint8>& Output() const { return mOutput; }
  void ClearOutput() { mOutput.clear(); }
  size_t InputLeft() const { return mInput.size() - mReadPos; }
  int RawWrites() const { return mRawWrites; }

 private:
  std::vector<drel::luint8> mInput;
  size_t mReadPos = 0;
  std::vector<drel::luint8> mOutput;
  int mRawWrites = 0;
};

}  // namespace lnetw_test
