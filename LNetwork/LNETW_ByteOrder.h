// Big-endian (network order) encoding of the wire's integers and IEEE 754 numbers.
#pragma once
#include <cstring>

#include "LShared/Types.h"

namespace drel {
namespace wire {

// Most significant byte goes first; the casts drop the higher bits. 0x0352 becomes 03 52.
inline void PutU16(luint8* p, luint16 v) {
  p[0] = luint8(v >> 8);
  p[1] = luint8(v);
}
inline void PutU32(luint8* p, luint32 v) {
  p[0] = luint8(v >> 24);
  p[1] = luint8(v >> 16);
  p[2] = luint8(v >> 8);
  p[3] = luint8(v);
}
// Two u32 halves, the high one first, so the eight bytes are big-endian as a whole.
inline void PutU64(luint8* p, luint64 v) {
  PutU32(p, luint32(v >> 32));
  PutU32(p + 4, luint32(v));
}
inline luint16 GetU16(const luint8* p) { return luint16((p[0] << 8) | p[1]); }
inline luint32 GetU32(const luint8* p) {
  // Each byte is widened before its shift: as an int, a first byte of 0x80 or more would be
  // shifted into the sign bit.
  return (luint32(p[0]) << 24) | (luint32(p[1]) << 16) | (luint32(p[2]) << 8) | luint32(p[3]);
}
inline luint64 GetU64(const luint8* p) { return (luint64(GetU32(p)) << 32) | GetU32(p + 4); }

inline luint32 FloatBits(float v) {
  luint32 b;
  // Copying the bytes keeps the bit pattern without breaking the aliasing rules: 1.0f gives
  // 0x3F800000.
  std::memcpy(&b, &v, 4);
  return b;
}
inline float BitsFloat(luint32 b) {
  float v;
  std::memcpy(&v, &b, 4);
  return v;
}
inline luint64 DoubleBits(double v) {
  luint64 b;
  std::memcpy(&b, &v, 8);
  return b;
}
inline double BitsDouble(luint64 b) {
  double v;
  std::memcpy(&v, &b, 8);
  return v;
}

}  // namespace wire
}  // namespace drel
