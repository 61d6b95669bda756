/*
 * Runs each libFuzzer input through FuzzOnePacket, returning 0 for refused packets too.
 */
#include "PacketFuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  lnetw_fuzz::FuzzOnePacket(data, size);
  return 0;
}
