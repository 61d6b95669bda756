#include "LNETW_PacketAssembler.h"

#include <algorithm>
#include <atomic>
#include <new>

#include "LNETW_ByteOrder.h"
#include "LShared/Exceptions.h"

namespace drel {

namespace {

[[noreturn]] void ThrowMalformed() { throw xConnectionError(kErrMalformed); }

// Header bytes that decide the length: magic, total length and version of a packet;
// magic, envelope length, uncompressed and compressed length of an envelope.
const luint32 kPlainHeader = 10;
const luint32 kEnvelopeHeader = 16;
// The first buffer, and the least a grown one holds: a request of a few hundred bytes
// arrives in one piece.
const luint32 kFirstCapacity = 1024;

std::atomic<luint64> gBegunBytes{0};

}  // namespace

luint64 PacketAssembler::get_BegunBytes() { return gBegunBytes.load(); }

PacketAssembler::~PacketAssembler() { Reset(); }

PacketAssembler::PacketAssembler(ZipCompressor* compressor, luint32 limit) : mCompressor(compressor) {
  put_Limit(limit);
}

void PacketAssembler::put_Limit(luint32 limit) { mLimit = std::min(limit, kMaxPacketSize); }

luint32 PacketAssembler::HeaderMissing() const {
  if (mExpected != 0) return 0;
  if (mSize < 4) return 4 - mSize;
  const luint32 magic = wire::GetU32(mBuffer->get_Data());
  return (magic == kEnvelopeMagic ? kEnvelopeHeader : kPlainHeader) - mSize;
}

luint8* PacketAssembler::get_Room(luint32* room) {
  if (!mBuffer) {
    mBuffer.reset(new LNETW_Buffer(kFirstCapacity));
    mCounted = kFirstCapacity;
    gBegunBytes.fetch_add(mCounted);
  }
  // Before the length is known only the header is asked for, so nothing past this packet
  // is ever taken from the transport.
  const luint32 wanted = mExpected != 0 ? mExpected - mSize : HeaderMissing();
  if (mDropping) {
    // The rest of a packet that found no memory passes through the buffer it has.
    *room = std::min(wanted, mBuffer->get_Capacity());
    return mBuffer->get_Data();
  }
  if (mBuffer->get_Capacity() == mSize) {
    // Twice what arrived, never beyond the packet's own length.
    const luint64 grown = std::min<luint64>(std::max<luint64>(luint64(mSize) * 2, kFirstCapacity), mExpected);
    const luint64 more = grown - mCounted;
    if (gBegunBytes.fetch_add(more) + more > kMaxBegunBytes) {
      gBegunBytes.fetch_sub(more);
      Reset();
      throw xConnectionError(kErrPacketMemory, toString(lint64(kMaxBegunBytes)));
    }
    try {
      mBuffer->Reserve(luint32(grown), mSize);
    } catch (const std::bad_alloc&) {
      // The header is checked by now (the first buffer holds it): the packet's bytes are
      // read to its end and dropped, so that the connection stays in step with its client.
      gBegunBytes.fetch_sub(more);
      mDropping = true;
      *room = std::min(wanted, mBuffer->get_Capacity());
      return mBuffer->get_Data();
    }
    mCounted = grown;
  }
  *room = std::min(wanted, mBuffer->get_Capacity() - mSize);
  return mBuffer->get_Data() + mSize;
}

void PacketAssembler::Commit(luint32 n) {
  const luint32 before = mSize;
  mSize += n;
  if (mExpected != 0 || mDropping) return;
  try {
    // The first word is judged as soon as it is there, the lengths once they are.
    if (before < 4 && mSize >= 4) {
      const luint32 magic = wire::GetU32(mBuffer->get_Data());
      if (magic != kPacketMagic && magic != kEnvelopeMagic) ThrowMalformed();
    }
    if (mSize >= 4 && HeaderMissing() == 0) CheckHeader();
  } catch (...) {
    Reset();
    throw;
  }
}

void PacketAssembler::CheckHeader() {
  const luint8* p = mBuffer->get_Data();
  const luint32 magic = wire::GetU32(p);
  if (magic == kPacketMagic) {
    const luint32 total = wire::GetU32(p + 4);
    if (!IsAcceptedVersion(wire::GetU16(p + 8))) throw xConnectionError(kErrUnsupportedVersion);
    if (total < kMinPacketSize || total > mLimit) ThrowMalformed();
    mExpected = total;
    return;
  }
  const luint32 envelopeLength = wire::GetU32(p + 4);
  const luint32 u = wire::GetU32(p + 8);
  const luint32 c = wire::GetU32(p + 12);
  // The compressed length may pass the limit only by what compression adds to the largest
  // packet when it cannot shrink it.
  if (!mCompressor || u < kMinPacketSize || u > mLimit || c == 0 ||
      c > mCompressor->EstimateMaxCompressedBytesFor(mLimit) || luint64(envelopeLength) != luint64(c) + 20)
    ThrowMalformed();
  mExpected = envelopeLength;
}

std::unique_ptr<LNETW_Buffer> PacketAssembler::Take() {
  if (mDropping) {
    Reset();
    throw std::bad_alloc();
  }
  std::unique_ptr<LNETW_Buffer> bytes = std::move(mBuffer);
  bytes->put_Size(mSize);
  Reset();
  return bytes;
}

void PacketAssembler::Reset() {
  gBegunBytes.fetch_sub(mCounted);
  mCounted = 0;
  mBuffer.reset();
  mSize = 0;
  mExpected = 0;
  mDropping = false;
}

}  // namespace drel
