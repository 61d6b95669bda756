// drel::PacketAssembler: one packet, or one compression envelope, put together from its
// bytes in as many pieces as they arrive.
//
// A reader that must not wait for a peer (the session's request loop) keeps one assembler
// per connection, hands it what the socket has whenever the reactor reports input, and
// parses the packet (drel::PacketRcv::Receive) once it is complete; a blocking reader
// (PacketRcv::Receive over a stream) fills it the same way. Either way the header is
// checked as soon as its bytes are there, before any byte of the body is asked for, and the
// buffer grows with the bytes that actually arrived (to at most twice them), never to the
// length a header merely claims.
//
// Header checks (drel::xConnectionError, no text): 0x82515 for a first word that is neither
// packet nor envelope magic, a total or uncompressed length below 30 or above the limit, an
// envelope whose length is not its compressed length + 20 or whose compressed length is 0 or
// beyond what compression makes of the limit; 0x82514 for a protocol version that is not
// accepted. Everything after the header (trailers, inflation) is PacketRcv's.
//
// Memory: the buffers of all assemblers of the process (the packets that have begun to
// arrive and are not complete yet) take at most kMaxBegunBytes together: a growth that
// would pass it raises drel::xConnectionError 0x82522 (with the bound) and the assembler is
// empty again. Each connection's buffer is bounded by its packet's length (kMaxPacketSize).
// A growth for which the process has no memory drops the packet instead: its bytes still
// arrive, through the buffer it has, and Take raises std::bad_alloc once they all have.
//
// Threads: an assembler belongs to one connection and is used by one thread at a time; the
// process-wide count is atomic.
#pragma once
#include <memory>

#include "LNETW_Packet.h"

namespace drel {

class PacketAssembler : public noncopyable {
 public:
  static const luint64 kMaxBegunBytes = luint64(512) << 20;
  // The bytes all assemblers hold now. Thread safe.
  static luint64 get_BegunBytes();

  // compressor: the connection's, whose bound on compressed sizes the envelope check uses
  // (not owned; null refuses every envelope). limit: the largest total (plain) or
  // uncompressed (envelope) length accepted, at most kMaxPacketSize.
  explicit PacketAssembler(ZipCompressor* compressor, luint32 limit = kMaxPacketSize);
  ~PacketAssembler();

  // The bound for the packet whose header has not been checked yet (the current one when
  // nothing of it has arrived). Values above kMaxPacketSize count as kMaxPacketSize.
  void put_Limit(luint32 limit);
  luint32 get_Limit() const { return mLimit; }

  // Where the next bytes of this packet go: returns the place and sets *room to how many
  // bytes may be written there (> 0); they all belong to this packet. Requires
  // !IsComplete().
  luint8* get_Room(luint32* room);
  // n bytes (at most the room) were written at the place: checks the header once it is
  // complete (see above). After a refusal the assembler is empty.
  void Commit(luint32 n);

  bool IsStarted() const { return mSize > 0; }
  bool IsComplete() const { return mExpected != 0 && mSize == mExpected; }
  // The bytes that have arrived of this packet.
  luint32 get_Size() const { return mSize; }

  // The complete packet's bytes (a buffer whose size is the packet's length); the assembler
  // is empty again. Requires IsComplete(). Raises std::bad_alloc for a dropped packet.
  std::unique_ptr<LNETW_Buffer> Take();
  // Forgets what arrived of the current packet.
  void Reset();

 private:
  // The header is complete: checks it and sets mExpected, or refuses.
  void CheckHeader();
  // Bytes of the header still missing (0 once it is checked).
  luint32 HeaderMissing() const;

  ZipCompressor* mCompressor;
  luint32 mLimit;
  std::unique_ptr<LNETW_Buffer> mBuffer;
  luint32 mSize = 0;
  // The capacity of mBuffer counted in the process-wide count.
  luint64 mCounted = 0;
  // The whole length (plain packet, or envelope with its 20 framing bytes) once the header
  // is checked; 0 before.
  luint32 mExpected = 0;
  // Whether the packet is being read to its end and dropped (no memory for its bytes).
  bool mDropping = false;
};

}  // namespace drel
