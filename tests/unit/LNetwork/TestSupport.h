// Helpers of the network-layer tests: byte strings from hex text, and a probe of the largest
// single allocation made while it lives.
#pragma once
#include <cstddef>
#include <string>
#include <vector>

#include "LShared/Types.h"

namespace lnetw_test {

// "F2F2 00 1e" -> the bytes; blanks are ignored.
std::vector<drel::luint8> Hex(const std::string& text);
std::string ToHex(const std::vector<drel::luint8>& bytes);

// The code of the exception of type E that f raises; 0 when it raises none.
template <class E, class F>
drel::luint32 CodeOf(F&& f) {
  try {
    f();
  } catch (const E& e) {
    return e.get_ErrorCode();
  }
  return 0;
}

// Records the largest operator new request made on any thread while it lives.
class AllocationProbe {
 public:
  AllocationProbe();
  ~AllocationProbe();
  size_t Largest() const;
};

}  // namespace lnetw_test
