// One fuzz input through the receive packet and the parameter readers and codecs. Shared
// by the libFuzzer target and the unit test that replays the committed corpus.
#pragma once
#include <cstddef>
#include <cstdint>

namespace lnetw_fuzz {

enum class Outcome {
  Accepted,  // the packet was received and every selected read succeeded
  Refused,   // Receive or a read raised a connection, stream or conversion error
};

// Any other exception, or a crash, is a fault of the code under test.
Outcome FuzzOnePacket(const std::uint8_t* data, std::size_t size);

}  // namespace lnetw_fuzz
