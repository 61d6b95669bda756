/*
 * Builds packets in a growable buffer and takes received ones apart. For sending, Init writes the
 * header, the put_ methods append parameters while counting them, and Complete adds the trailer
 * and fills in the sizes; Write then sends the packet as it is or, above the threshold, compressed
 * inside an envelope. For receiving, an assembler gathers the bytes, Inflate unpacks an envelope,
 * ParseHeader reads the header, and the get_ methods move a cursor through the parameters, with
 * Take checking the bounds. Parameters carry no type on the wire, so they must be read in the
 * order they were written.
 */
#include "LNETW_Packet.h"

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <string>
#include <vector>

#include "LNETW_ByteOrder.h"
#include "LNETW_PacketAssembler.h"
#include "LNETW_Trace.h"
#include "LShared/Exceptions.h"

namespace drel {

namespace {

const char kSourceFile[] = "LNetwork/LNETW_Packet";

[[noreturn]] void ThrowMalformed() { throw xConnectionError(kErrMalformed); }
[[noreturn]] void ThrowVersion() { throw xConnectionError(kErrUnsupportedVersion); }

// One "SND: ..." line at info priority, or, while the packet is masked, the parameter's
// byte count in place of its value. Called only by packets that trace.
void Trace(bool masked, const char* kind, luint32 bytes, const char* format, ...) {
  // ACE keeps this log object per thread, so the position set on the next line belongs to this
  // thread's message.
  ACE_Log_Msg* log = ACE_LOG_MSG;
  log->conditional_set(__FILE__, __LINE__, 0, 0);
  if (masked) {
    log->log(LM_INFO, "SND: %s = <%u bytes>\n", kind, bytes);
    return;
  }
  va_list args;
  va_start(args, format);
  log->log(format, LM_INFO, args);
  va_end(args);
}

}  // namespace

bool IsAcceptedVersion(luint16 version) {
  return std::find(std::begin(kAcceptedVersions), std::end(kAcceptedVersions), version) !=
         std::end(kAcceptedVersions);
}

// ---- LNETW_Buffer ----

LNETW_Buffer::LNETW_Buffer(luint32 capacity) : mData(new luint8[capacity]), mCapacity(capacity) {}

// Writes at the cursor and moves it on; the size grows only when the cursor passes it. The source
// must not lie in this buffer, because growing frees the old block before the bytes are copied.
void LNETW_Buffer::Append(const void* src, luint32 n) {
  if (luint64(mCursor) + n > mCapacity) {
    // A grown buffer takes the bytes after its contents, wherever the cursor was: it must
    // hold size + n, which is more than cursor + n when the cursor is inside the contents.
    const luint64 needed = luint64(mSize) + n;
    if (needed > kMaxPacketSize)
      ThrowInternalError(kSourceFile, "drel::LNETW_Buffer::Append", "packet larger than 64 MiB");
    // Grows until the capacity exceeds the need: from 1000 with 2000 needed it goes to 1700, then
    // 2890. The capacity + 1 matters for tiny buffers, since 1 x 1.7 truncates to 1 and the loop
    // would not end.
    luint64 capacity = mCapacity;
    while (capacity <= needed) capacity = std::max(capacity * 17 / 10, capacity + 1);  // x 1.7, truncated
    capacity = std::min<luint64>(capacity, kMaxPacketSize);
    // The new block is made before the old one is let go, so a failed allocation leaves the
    // contents intact.
    std::unique_ptr<luint8[]> data(new luint8[capacity]);
    std::memcpy(data.get(), mData.get(), mSize);
    mData = std::move(data);
    mCapacity = luint32(capacity);
    mCursor = mSize;
  }
  if (n) std::memcpy(mData.get() + mCursor, src, n);
  mCursor += n;
  mSize = std::max(mSize, mCursor);
}

// Only the first `keep` bytes survive, and size and cursor stay as they were. The caller must pass
// a `keep` that fits both the old and the new capacity.
void LNETW_Buffer::Reserve(luint32 capacity, luint32 keep) {
  std::unique_ptr<luint8[]> data(new luint8[capacity]);
  if (keep) std::memcpy(data.get(), mData.get(), keep);
  mData = std::move(data);
  mCapacity = capacity;
}

// ---- PacketBuffers ----

std::unique_ptr<LNETW_Buffer> PacketBuffers::TakePacketBuffer(luint32 capacity) {
  // A spare that is too small stays in place while a new buffer is made. Moving the spare out
  // empties the slot, so GiveBack can fill it again.
  if (mSpare && mSpare->get_Capacity() >= capacity) {
    mSpare->Clear();
    return std::move(mSpare);
  }
  return std::unique_ptr<LNETW_Buffer>(new LNETW_Buffer(capacity));
}

// Holds at most one buffer, and none above kKeptBytes, so that one huge packet does not pin its
// memory. A buffer not kept is freed on return.
void PacketBuffers::GiveBack(std::unique_ptr<LNETW_Buffer> buffer) {
  if (buffer && !mSpare && buffer->get_Capacity() <= kKeptBytes) mSpare = std::move(buffer);
}

// Earlier contents are not carried over. The old block goes before the new one is made, so the two
// never take memory together.
luint8* PacketBuffers::EnvelopeRoom(luint32 n) {
  if (mEnvelopeCapacity < n) {
    mEnvelope.reset();
    mEnvelope.reset(new luint8[n]);
    mEnvelopeCapacity = n;
  }
  return mEnvelope.get();
}

void PacketBuffers::TrimEnvelope() {
  if (mEnvelopeCapacity <= kKeptBytes) return;
  mEnvelope.reset();
  mEnvelopeCapacity = 0;
}

// ---- Packet ----

Packet::Packet(I_Converter* converter, ZipCompressor* compressor)
    : mConverter(converter), mCompressor(compressor) {}

Packet::~Packet() = default;

// ---- PacketSnd ----

PacketSnd::PacketSnd(I_OStream* stream, I_Converter* converter, ZipCompressor* compressor, luint16 version,
                     PacketBuffers* buffers)
    : Packet(converter, compressor), mStream(stream), mBuffers(buffers), mTrace(wire::LogEnabled(LM_INFO)) {
  mVersion = version;
}

// Runs after a failed send too, so the buffer returns to the pool either way; the pool must
// therefore outlive the packet.
PacketSnd::~PacketSnd() {
  if (mBuffers) mBuffers->GiveBack(std::move(mBuffer));
}

void PacketSnd::Init(luint32 objectId, luint32 methodCode, luint16 version) {
  mObjectId = objectId;
  mMethodCode = methodCode;
  mVersion = version;
  mParamCount = 0;
  mParamBytes = 0;
  // Asked once per packet, so that each put_ call tests only a flag.
  mTrace = wire::LogEnabled(LM_INFO);
  if (mBuffers && mBuffer) {
    mBuffer->Clear();
  } else {
    mBuffer.reset();
    // A packet small enough to go uncompressed fits in this capacity without growing.
    mBuffer = mBuffers ? mBuffers->TakePacketBuffer(kCompressThreshold)
                       : std::unique_ptr<LNETW_Buffer>(new LNETW_Buffer(kCompressThreshold));
  }
  // The total at offset 4 and the fields from offset 18 on stay zero here, as they are known only
  // once the parameters are in; Complete fills them.
  luint8 header[kPacketHeaderSize] = {};
  wire::PutU32(header, kPacketMagic);
  wire::PutU16(header + 8, version);
  wire::PutU32(header + 10, objectId);
  wire::PutU32(header + 14, methodCode);
  mBuffer->Append(header, kPacketHeaderSize);
}

template <class... Args>
void PacketSnd::PutScalar(const void* bytes, luint32 n, const char* kind, const char* format, Args... args) {
  AppendParam(bytes, n);
  ++mParamCount;
  if (mTrace) Trace(mTraceMasked, kind, n, format, args...);
}

// Adds to the byte total but not to the parameter count, which is left to the callers: a string
// appends a length, a flag and text, yet counts as one parameter.
void PacketSnd::AppendParam(const void* bytes, luint32 n) {
  if (!mBuffer) ThrowInternalError(kSourceFile, "drel::PacketSnd::AppendParam", "parameter before Init");
  mBuffer->Append(bytes, n);
  mParamBytes += n;
}

// Overwrites four bytes already written, for a value known only later. The offset counts from the
// start of the packet, header included; the header and anything past the end are refused with
// false. Counts and cursor do not change.
bool PacketSnd::put_ULongAt(luint32 offset, luint32 v) {
  if (!mBuffer || offset < kPacketHeaderSize || luint64(offset) + 4 > mBuffer->get_Size()) return false;
  wire::PutU32(mBuffer->get_Data() + offset, v);
  return true;
}

// Makes room once ahead of many parameters instead of growing step by step. A request beyond the
// packet bound is cut to it without an error; Append raises one if the data really passes it.
void PacketSnd::ReserveParams(luint32 bytes) {
  if (!mBuffer) return;
  // The parameters asked for and the trailer, within the packet bound.
  const luint64 wanted = std::min<luint64>(luint64(mBuffer->get_Size()) + bytes + 4, kMaxPacketSize);
  if (wanted > mBuffer->get_Capacity()) mBuffer->Reserve(luint32(wanted), mBuffer->get_Size());
}

// Each call appends a trailer, so a new Init must come before the packet is sent again.
luint32 PacketSnd::Complete() {
  if (!mBuffer) ThrowInternalError(kSourceFile, "drel::PacketSnd::Send", "Send before Init");
  luint8 trailer[4];
  wire::PutU32(trailer, kPacketTrailer);
  // Goes past AppendParam so that the trailer counts in the total but not in the parameter bytes:
  // a packet with one u32 has a parameter count of 1 and 4 parameter bytes.
  mBuffer->Append(trailer, 4);
  // Fetched only after the trailer is in, since Append may have moved the data to a new block.
  luint8* p = mBuffer->get_Data();
  const luint32 total = mBuffer->get_Size();
  wire::PutU32(p + 4, total);
  wire::PutU16(p + 18, mReserved);
  wire::PutU16(p + 20, mParamCount);
  wire::PutU32(p + 22, mParamBytes);
  return total;
}

void PacketSnd::Send() {
  const luint32 total = Complete();
  Write(mStream, mBuffer->get_Data(), total, mCompressor.get(), mBuffers);
  mStream->get_Stream()->Flush();
}

// Stores the packet uncompressed whatever its size and leaves the stream alone. SendPackets later
// splits the run and compresses where needed.
void PacketSnd::SendTo(std::vector<luint8>& out) {
  const luint32 total = Complete();
  out.insert(out.end(), mBuffer->get_Data(), mBuffer->get_Data() + total);
}

void PacketSnd::SendPackets(I_OStream* stream, const std::vector<luint8>& packets, ZipCompressor* compressor,
                            PacketBuffers* buffers) {
  for (size_t at = 0; at + kMinPacketSize <= packets.size();) {
    const luint32 total = wire::GetU32(packets.data() + at + 4);
    // The lower bound also keeps the loop moving, since a total of 0 would never advance it. The
    // remaining bytes are taken as a difference, which cannot wrap because `at` is below the size.
    if (total < kMinPacketSize || total > packets.size() - at)
      ThrowInternalError(kSourceFile, "drel::PacketSnd::SendPackets", "not a run of packets");
    Write(stream, packets.data() + at, total, compressor, buffers);
    at += total;
  }
  // One flush for the whole run, so the packets can leave together.
  stream->get_Stream()->Flush();
}

void PacketSnd::Write(I_OStream* stream, const luint8* packet, luint32 total, ZipCompressor* compressor,
                      PacketBuffers* buffers) {
  // Small packets need no compressor, so a null one matters only above the threshold.
  if (total <= kCompressThreshold) {
    stream->WriteRaw(packet, total);
    return;
  }
  if (!compressor) ThrowInternalError(kSourceFile, "drel::PacketSnd::Send", "no compressor");
  const luint64 bound = compressor->EstimateMaxCompressedBytesFor(total);
  // The bound is 64 bits wide, so adding 20 cannot wrap before the test. The 20 bytes are four
  // leading words and the trailer.
  if (bound + 20 > 0xFFFFFFFFu) ThrowInternalError(kSourceFile, "drel::PacketSnd::Send", "compressed data too large");
  const luint32 capacity = luint32(bound + 20);
  std::unique_ptr<luint8[]> own;
  luint8* out = nullptr;
  if (buffers) {
    out = buffers->EnvelopeRoom(capacity);
  } else {
    own.reset(new luint8[capacity]);
    out = own.get();
  }
  // The compressed stream goes straight behind the envelope's 16 leading bytes.
  const luint32 compressed = compressor->CompressTo(packet, total, out + 16, capacity - 20);
  // A 3000-byte packet that compresses to 900 bytes gets the words 920 (whole envelope), 3000
  // (unpacked) and 900 (compressed) behind the magic.
  wire::PutU32(out, kEnvelopeMagic);
  wire::PutU32(out + 4, compressed + 20);
  wire::PutU32(out + 8, total);
  wire::PutU32(out + 12, compressed);
  wire::PutU32(out + 16 + compressed, kEnvelopeTrailer);
  stream->WriteRaw(out, compressed + 20);
  if (buffers) buffers->TrimEnvelope();
}

// Writes no length, so the reader must know n from elsewhere, usually a count written just before.
// The bytes count as one parameter.
void PacketSnd::put_Data(const void* data, luint32 n) {
  AppendParam(data, n);
  ++mParamCount;
  if (mTrace)
    Trace(mTraceMasked, "string", n, "SND: string = %s\n",
          wire::MaskQuotedLiterals(std::string_view(static_cast<const char*>(data), n)).c_str());
}

void PacketSnd::put_BoolParam(bool v) {
  luint8 b = v ? 1 : 0;
  PutScalar(&b, 1, "bool", "SND: bool = %d\n", int(b));
}

void PacketSnd::put_ByteParam(luint8 v) {
  PutScalar(&v, 1, "luint8", "SND: luint8 = %d\n", int(v));
}

void PacketSnd::put_CharParam(lint8 v) {
  PutScalar(&v, 1, "luint8", "SND: luint8 = %d\n", int(v));
}

void PacketSnd::put_UCharParam(UChar v) {
  luint8 b[2];
  wire::PutU16(b, v);
  PutScalar(b, 2, "luint16", "SND: luint16 = %hu\n", (unsigned short)v);
}

void PacketSnd::put_ShortParam(lint16 v) {
  luint8 b[2];
  // The cast keeps the two's complement bits: -2 goes as FF FE, and get_ShortParam casts it back.
  wire::PutU16(b, luint16(v));
  PutScalar(b, 2, "lint16", "SND: lint16 = %hd\n", short(v));
}

void PacketSnd::put_UShortParam(luint16 v) {
  luint8 b[2];
  wire::PutU16(b, v);
  PutScalar(b, 2, "luint16", "SND: luint16 = %hu\n", (unsigned short)v);
}

void PacketSnd::put_LongParam(lint32 v) {
  luint8 b[4];
  wire::PutU32(b, luint32(v));
  PutScalar(b, 4, "lint32", "SND: lint32 = %d\n", int(v));
}

void PacketSnd::put_ULongParam(luint32 v) {
  luint8 b[4];
  wire::PutU32(b, v);
  PutScalar(b, 4, "luint32", "SND: luint32 = %u\n", unsigned(v));
}

void PacketSnd::put_ProxyPtrParam(luint32 v) {
  luint8 b[4];
  wire::PutU32(b, v);
  // The same four bytes as put_ULongParam; only the name in the trace differs.
  PutScalar(b, 4, "ProxyPtr", "SND: ProxyPtr = %u\n", unsigned(v));
}

void PacketSnd::put_FloatParam(float v) {
  luint8 b[4];
  // The IEEE bit pattern travels as a u32: 1.5 goes as 3F C0 00 00.
  wire::PutU32(b, wire::FloatBits(v));
  PutScalar(b, 4, "float", "SND: float = %.8f\n", double(v));
}

void PacketSnd::put_DoubleParam(double v) {
  luint8 b[8];
  wire::PutU64(b, wire::DoubleBits(v));
  PutScalar(b, 8, "double", "SND: double = %.16f\n", v);
}

void PacketSnd::put_LLongParam(lint64 v) {
  luint8 b[8];
  wire::PutU64(b, luint64(v));
  // The q here and the Q in the next method are ACE's own log directives for 64-bit integers, not
  // those of printf.
  PutScalar(b, 8, "lint64", "SND: lint64 = %q\n", (long long)v);
}

void PacketSnd::put_ULLongParam(luint64 v) {
  luint8 b[8];
  wire::PutU64(b, v);
  PutScalar(b, 8, "luint64", "SND: luint64 = %Q\n", (unsigned long long)v);
}

// ---- strings ----

void PacketSnd::WriteLength(luint32 n) {
  luint8 b[4];
  wire::PutU32(b, n);
  AppendParam(b, 4);
  if (mTrace) Trace(mTraceMasked, "lint32", 4, "SND: lint32 = %d\n", int(n));
}

void PacketSnd::WriteFlag(bool singleByte) {
  // 1 announces one byte per unit of the length, 0 announces two.
  luint8 b = singleByte ? 1 : 0;
  AppendParam(&b, 1);
  if (mTrace) Trace(mTraceMasked, "bool", 1, "SND: bool = %d\n", int(b));
}

void PacketSnd::WriteText(const void* bytes, luint32 n, const char* shown) {
  AppendParam(bytes, n);
  if (mTrace) Trace(mTraceMasked, "string", n, "SND: string = %s\n", shown);
}

void PacketSnd::put_StringParam(const String& s) {
  // The form the string already has decides the form on the wire. The length is passed explicitly,
  // so zeros inside the string travel too.
  if (s.get_IsSingleByte())
    put_CharStrParam(s.c_str(), lint32(s.length()));
  else
    put_UCharStrParam(s.u_str(), lint32(s.length()));
}

void PacketSnd::put_CharStrParam(const char* s, lint32 n) {
  // A negative n means the text ends at its zero; null or n = 0 gives an empty string, sent as a
  // zero length alone. "abc" with n = -1 goes as 00 00 00 03, 01, 61 62 63.
  luint32 length = (!s || n == 0) ? 0 : (n < 0 ? luint32(std::strlen(s)) : luint32(n));
  WriteLength(length);
  if (length) {
    WriteFlag(true);
    // The masked copy is a temporary that lives until the whole call ends, so its pointer stays
    // valid inside WriteText.
    WriteText(s, length, mTrace ? wire::MaskQuotedLiterals(std::string_view(s, length)).c_str() : "");
  }
  ++mParamCount;
}

void PacketSnd::put_UCharStrParam(const UChar* s, lint32 n) {
  luint32 length = (!s || n == 0) ? 0 : (n < 0 ? pvu_strlen(s) : luint32(n));
  if (length == 0)
    WriteLength(0);
  else
    put_UCharStrParam_Algorithm(s, length);
  ++mParamCount;
}

void PacketSnd::put_UCharStrParam_Algorithm(const UChar* s, luint32 n) {
  static const char kFunction[] = "drel::PacketSnd::put_UCharStrParam_Algorithm";
  // The receiver reads the length as a signed number and refuses negative ones, so nothing above
  // 0x7FFFFFFF may be written.
  if (n > 0x7FFFFFFFu) ThrowInternalError(kSourceFile, kFunction, "string too long");
  std::string shown =
      mTrace && !mTraceMasked ? wire::MaskQuotedLiterals(UTF16ToUTF8(std::u16string_view(s, n))) : std::string();
  // Without a converter the units go low byte first, although the numbers of the packet are
  // big-endian: 0x0041 goes as 41 00. The reader relies on this order.
  if (!mConverter) {
    std::vector<luint8> bytes(luint64(n) * 2);
    for (luint32 i = 0; i < n; ++i) {
      bytes[2 * i] = luint8(s[i]);
      bytes[2 * i + 1] = luint8(s[i] >> 8);
    }
    WriteLength(n);
    WriteFlag(false);
    WriteText(bytes.data(), luint32(bytes.size()), shown.c_str());
    return;
  }
  lint32 error = 0;
  if (mConverter->get_IsSingleByte()) {
    luint64 capacity = std::max<luint64>(luint64(n) * mConverter->get_MaxCharSize(), 1024);
    // The bound also keeps the capacity within the lint32 that the converter takes.
    if (capacity > kMaxPacketSize) ThrowInternalError(kSourceFile, kFunction, "string too long");
    std::vector<char> bytes(capacity);
    lint32 produced = mConverter->fromUChars(bytes.data(), lint32(capacity), s, lint32(n), &error);
    if (error > 0 || produced < 0)
      ThrowInternalError(kSourceFile, kFunction, "string conversion failed");
    // The length word counts the bytes that follow, which may differ from n.
    WriteLength(luint32(produced));
    // No flag follows a zero length, because TakeString stops reading right after one.
    if (produced > 0) {
      WriteFlag(true);
      WriteText(bytes.data(), luint32(produced), shown.c_str());
    }
    return;
  }
  // Any other converter: its output fills exactly 2n bytes (zeros after what it produced).
  std::vector<char> bytes(luint64(n) * 2, 0);
  mConverter->fromUChars(bytes.data(), lint32(bytes.size()), s, lint32(n), &error);
  if (error > 0) ThrowInternalError(kSourceFile, kFunction);
  // Counts UTF-16 units, not the bytes the converter made; the reader doubles it to find the end
  // of the field.
  WriteLength(n);
  WriteFlag(false);
  WriteText(bytes.data(), luint32(bytes.size()), shown.c_str());
}

// ---- PacketRcv ----

PacketRcv::PacketRcv(I_IStream* stream, I_Converter* converter, ZipCompressor* compressor)
    : Packet(converter, compressor), mStream(stream) {}

PacketRcv::~PacketRcv() = default;

// Holds a single position, so a second save replaces the first. Receive resets it to 0, the start
// of the header, hence a restore is useful only after a save.
void PacketRcv::SaveReadPosition() { mSavedPosition = mBuffer ? mBuffer->get_Cursor() : 0; }

void PacketRcv::RestoreReadPosition() {
  if (mBuffer) mBuffer->put_Cursor(mSavedPosition);
}

void PacketRcv::Receive() {
  mBuffer.reset();
  mTotalSize = 0;
  mSavedPosition = 0;
  PacketAssembler assembler(mCompressor.get());
  while (!assembler.IsComplete()) {
    luint32 room = 0;
    luint8* at = assembler.get_Room(&room);
    mStream->ReadRaw(at, room);
    // Commits the full room, so this relies on ReadRaw either filling it or throwing.
    assembler.Commit(room);
  }
  Receive(assembler);
}

void PacketRcv::Receive(PacketAssembler& complete) {
  // The old packet is dropped first. If anything below throws, no buffer is left and the typed
  // getters raise the malformed error instead of reading stale bytes.
  mBuffer.reset();
  mTotalSize = 0;
  mSavedPosition = 0;
  std::unique_ptr<LNETW_Buffer> wire = complete.Take();
  // The first word tells a plain packet, whose buffer is taken over without a copy, from an
  // envelope.
  if (wire::GetU32(wire->get_Data()) == kPacketMagic) {
    mTotalSize = wire->get_Size();
    mBuffer = std::move(wire);
  } else {
    Inflate(*wire);
  }
  try {
    ParseHeader();
  } catch (...) {
    mBuffer.reset();
    throw;
  }
}

void PacketRcv::Inflate(const LNETW_Buffer& envelope) {
  // The assembler has checked the four lengths of the envelope's head.
  const luint8* in = envelope.get_Data();
  const luint32 u = wire::GetU32(in + 8);
  const luint32 c = wire::GetU32(in + 12);
  ZipCompressor& zip = *mCompressor;
  std::unique_ptr<LNETW_Buffer> buffer(new LNETW_Buffer(u));
  luint64 produced = 0;
  bool ended = false;
  zip.PrepareUncompress(buffer->get_Data(), u);
  try {
    // The compressed bytes pass through the compressor's own input buffer in pieces of at most its
    // size: 250 bytes with room for 100 go as 100, 100 and 50.
    for (luint32 done = 0; done < c;) {
      const luint32 piece = std::min(c - done, zip.get_BufferSize());
      std::memcpy(zip.get_Buffer(), in + 16 + done, piece);
      produced += zip.Uncompress(piece);
      zip.ResetBuffer(false);
      done += piece;
    }
    ended = zip.get_IsStreamEnd();
  } catch (...) {
    // Closed on the failure path as well, since the same compressor may serve further packets.
    zip.FinalizeUncompress();
    throw;
  }
  zip.FinalizeUncompress();
  // The stream must have ended and given exactly u bytes. With fewer, the end of the buffer would
  // hold uninitialised memory that passes for parameters.
  if (wire::GetU32(in + 16 + c) != kEnvelopeTrailer || !ended || produced != u) ThrowMalformed();
  const luint8* p = buffer->get_Data();
  // The unpacked bytes must be a plain packet of the announced size, so an envelope inside an
  // envelope is refused.
  if (wire::GetU32(p) != kPacketMagic || wire::GetU32(p + 4) != u) ThrowMalformed();
  if (!IsAcceptedVersion(wire::GetU16(p + 8))) ThrowVersion();
  // The compressor wrote straight into the memory, past Append, so the size has to be set by hand.
  buffer->put_Size(u);
  mBuffer = std::move(buffer);
  mTotalSize = u;
}

// Reads the offsets that Init and Complete write. The parameter count and byte total are only
// stored; reading is bounded by the total size through get_BytesLeft.
void PacketRcv::ParseHeader() {
  const luint8* p = mBuffer->get_Data();
  if (wire::GetU32(p + mTotalSize - 4) != kPacketTrailer) ThrowMalformed();
  mVersion = wire::GetU16(p + 8);
  mObjectId = wire::GetU32(p + 10);
  mMethodCode = wire::GetU32(p + 14);
  mReserved = wire::GetU16(p + 18);
  mParamCount = wire::GetU16(p + 20);
  mParamBytes = wire::GetU32(p + 22);
  mBuffer->put_Cursor(kPacketHeaderSize);
}

// The trailer's four bytes are left out, so no parameter can be read from it. A cursor already
// past the end gives 0 instead of wrapping.
luint32 PacketRcv::get_BytesLeft() const {
  if (!mBuffer) return 0;
  luint32 end = mTotalSize - 4;
  luint32 cursor = mBuffer->get_Cursor();
  return cursor < end ? end - cursor : 0;
}

// Checks before it moves, so a refused read leaves the cursor in place. The pointer leads into the
// packet's buffer and is valid until the next Receive.
const luint8* PacketRcv::Take(luint32 n) {
  if (!mBuffer || n > get_BytesLeft()) ThrowMalformed();
  luint32 cursor = mBuffer->get_Cursor();
  mBuffer->put_Cursor(cursor + n);
  return mBuffer->get_Data() + cursor;
}

void PacketRcv::get_Data(void* dst, luint32 n) {
  const luint8* p = Take(n);
  // With a null destination the bytes are skipped but still consumed.
  if (dst && n) std::memcpy(dst, p, n);
}

bool PacketRcv::get_BoolParam() { return *Take(1) != 0; }
luint8 PacketRcv::get_ByteParam() { return *Take(1); }
lint8 PacketRcv::get_CharParam() { return lint8(get_ByteParam()); }
UChar PacketRcv::get_UCharParam() { return UChar(get_UShortParam()); }
luint16 PacketRcv::get_UShortParam() { return wire::GetU16(Take(2)); }
lint16 PacketRcv::get_ShortParam() { return lint16(get_UShortParam()); }
luint32 PacketRcv::get_ULongParam() { return wire::GetU32(Take(4)); }
lint32 PacketRcv::get_LongParam() { return lint32(get_ULongParam()); }
luint32 PacketRcv::get_ProxyPtrParam() { return get_ULongParam(); }
float PacketRcv::get_FloatParam() { return wire::BitsFloat(get_ULongParam()); }
luint64 PacketRcv::get_ULLongParam() { return wire::GetU64(Take(8)); }
lint64 PacketRcv::get_LLongParam() { return lint64(get_ULLongParam()); }
double PacketRcv::get_DoubleParam() { return wire::BitsDouble(get_ULLongParam()); }

// Reads the length, the flag and the text, and leaves the cursor behind the whole field. A length
// of 3 with flag 0 takes 6 bytes of text. The text still lies in the packet's buffer and has no
// closing zero.
PacketRcv::StringField PacketRcv::TakeString() {
  StringField field;
  lint32 length = get_LongParam();
  if (length < 0) ThrowMalformed();
  if (length == 0) return field;
  field.length = luint32(length);
  field.singleByte = get_BoolParam();
  luint64 bytes = field.singleByte ? luint64(field.length) : luint64(field.length) * 2;
  // The callers size their buffers by the length, so a false one must fail here, before they
  // allocate.
  if (bytes > get_BytesLeft()) ThrowMalformed();
  field.bytes = luint32(bytes);
  field.text = Take(field.bytes);
  return field;
}

// The destination needs room for b/2 units; the result is the number written, which a converter
// may make smaller.
luint32 PacketRcv::get_UCharStrParam_Algorithm(const luint8* src, UChar* dst, luint32 b) {
  static const char kFunction[] = "drel::PacketRcv::get_UCharStrParam_Algorithm";
  luint32 units = b / 2;
  if (!mConverter) {
    for (luint32 i = 0; i < units; ++i) dst[i] = UChar(src[2 * i] | (src[2 * i + 1] << 8));
    return units;
  }
  lint32 error = 0;
  // A single-byte converter reads the first b/2 bytes; any other converter all b bytes.
  lint32 inBytes = lint32(mConverter->get_IsSingleByte() ? units : b);
  lint32 produced = mConverter->toUChars(dst, lint32(units), reinterpret_cast<const char*>(src), inBytes, &error);
  if (error > 0 || produced < 0) ThrowInternalError(kSourceFile, kFunction);
  return luint32(produced);
}

// The destination must hold field.length units in either form.
luint32 PacketRcv::DecodeText(const StringField& field, UChar* dst) {
  if (!field.singleByte) return get_UCharStrParam_Algorithm(field.text, dst, field.bytes);
  // A single-byte field: its bytes through the converter, or as UTF-8 without one; never
  // more code units than bytes.
  const char* bytes = reinterpret_cast<const char*>(field.text);
  if (mConverter) {
    lint32 error = 0;
    lint32 produced = mConverter->toUChars(dst, lint32(field.length), bytes, lint32(field.bytes), &error);
    if (error > 0 || produced < 0) ThrowInternalError(kSourceFile, "drel::PacketRcv::get_UCharStrParam_Algorithm");
    return luint32(produced);
  }
  std::u16string units = UTF8ToUTF16(std::string_view(bytes, field.bytes));
  luint32 count = std::min<luint32>(luint32(units.size()), field.length);
  std::copy(units.begin(), units.begin() + count, dst);
  return count;
}

std::string PacketRcv::DecodeBytes(const StringField& field) {
  // Single-byte text comes back as received, without the converter; two-byte text comes back as
  // UTF-8.
  if (field.singleByte) return std::string(reinterpret_cast<const char*>(field.text), field.bytes);
  std::vector<UChar> units(field.length);
  luint32 count = DecodeText(field, units.data());
  return UTF16ToUTF8(std::u16string_view(units.data(), count));
}

// TakeString allows at most 0x7FFFFFFF units, so this limit refuses nothing.
void PacketRcv::get_StringParam(String& out) { get_StringParamWithin(out, 0xFFFFFFFF); }

// The field is consumed whatever the result, so the next parameter can be read after a false,
// which leaves `out` empty. A field within the limit is decoded whole, zeros included.
bool PacketRcv::get_StringParamWithin(String& out, luint32 units) {
  StringField field = TakeString();
  out = String();
  if (field.length == 0) return true;
  if (field.length > units) {
    // Only the head up to a zero unit is decoded; a head without one is refused unread.
    const luint32 width = field.singleByte || (mConverter && mConverter->get_IsSingleByte()) ? 1 : 2;
    luint32 n = 0;
    while (n <= units && (field.text[luint64(n) * width] != 0 || (width == 2 && field.text[luint64(n) * 2 + 1] != 0))) ++n;
    // With a limit of 10, a zero at index 10 still passes with 10 units of text; no zero among the
    // first 11 makes n 11, and the field is refused.
    if (n > units) return false;
    if (n == 0) return true;
    field.length = n;
    // Two-byte fields keep 2 * n under a single-byte converter too, because the decoder halves the
    // count again.
    field.bytes = field.singleByte ? n : 2 * n;
  }
  std::u16string text(field.length, u'\0');
  // Shrinks the text to what was decoded, as a converter may give fewer units than the field
  // announced.
  text.resize(DecodeText(field, &text[0]));
  out = String(std::move(text));
  return true;
}

void PacketRcv::get_StringParamA(String& out) {
  StringField field = TakeString();
  if (field.length == 0) {
    out = String();
    return;
  }
  if (field.singleByte) {
    // Kept as bytes with no conversion, where get_StringParam would turn the same field into
    // UTF-16.
    out = String(reinterpret_cast<const char*>(field.text), lint32(field.bytes));
    return;
  }
  std::u16string units(field.length, u'\0');
  units.resize(DecodeText(field, &units[0]));
  out = String(std::move(units));
}

void PacketRcv::get_CharStrParam(char* dst, luint32 capacity) {
  StringField field = TakeString();
  // The parameter is consumed even when nothing is copied; an empty field leaves the destination
  // untouched.
  if (field.length == 0 || !dst || capacity == 0) return;
  std::string bytes = DecodeBytes(field);
  // The capacity includes the closing zero: "hello" into 4 bytes gives "hel".
  size_t n = std::min<size_t>(bytes.size(), capacity - 1);
  std::memcpy(dst, bytes.data(), n);
  dst[n] = 0;
}

char* PacketRcv::get_NewCharStr() {
  StringField field = TakeString();
  // An empty string comes back as null, not as "". Otherwise the caller owns the array and frees
  // it with delete[].
  if (field.length == 0) return nullptr;
  std::string bytes = DecodeBytes(field);
  char* out = new char[bytes.size() + 1];
  std::memcpy(out, bytes.data(), bytes.size());
  out[bytes.size()] = 0;
  return out;
}

void PacketRcv::get_UCharStrParam(UChar* dst, luint32 capacity) {
  StringField field = TakeString();
  if (field.length == 0 || !dst || capacity == 0) return;
  // Decoded into a buffer of the full length first, since the decoder may write that many units
  // while the destination can be shorter.
  std::vector<UChar> units(field.length);
  luint32 count = std::min<luint32>(DecodeText(field, units.data()), capacity - 1);
  std::copy(units.begin(), units.begin() + count, dst);
  dst[count] = 0;
}

UChar* PacketRcv::get_NewUCharStr() {
  StringField field = TakeString();
  if (field.length == 0) return nullptr;
  // Held by a unique_ptr so that a failed conversion frees it; release then hands the array to the
  // caller, who frees it with delete[].
  std::unique_ptr<UChar[]> out(new UChar[luint64(field.length) + 1]);
  luint32 count = DecodeText(field, out.get());
  out[count] = 0;
  return out.release();
}

}  // namespace drel
