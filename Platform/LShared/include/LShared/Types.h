// Basic scalar types shared by the foundation, the kernel and the server.
#pragma once
#include <cstddef>
#include <cstdint>

namespace drel {

// One UTF-16 code unit; the same type as ICU's UChar.
typedef char16_t UChar;

typedef std::uint8_t luint8;
typedef std::int8_t lint8;
typedef std::uint16_t luint16;
typedef std::int16_t lint16;
typedef std::uint32_t luint32;
typedef std::int32_t lint32;
typedef std::uint64_t luint64;
typedef std::int64_t lint64;

// Base of classes that must not be copied.
class noncopyable {
 protected:
  noncopyable() = default;
  ~noncopyable() = default;

 public:
  noncopyable(const noncopyable&) = delete;
  noncopyable& operator=(const noncopyable&) = delete;
};

}  // namespace drel
