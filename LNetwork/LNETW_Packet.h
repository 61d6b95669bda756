// The wire packet: drel::LNETW_Buffer, drel::Packet, drel::PacketSnd and drel::PacketRcv.
//
// Packet bytes (all integers big-endian):
//   0  u32 magic 0xF2F2F2F2        4 u32 total length (30 + parameter bytes)
//   8  u16 protocol version       10 u32 object id       14 u32 method code
//   18 u16 reserved               20 u16 parameter count 22 u32 parameter bytes
//   26 parameters ...             26+n u32 trailer 0xF4F4F4F4
// A packet over 1024 bytes travels in the compression envelope:
//   u32 0xF5F5F5F5, u32 envelope length (c + 20), u32 uncompressed length, u32 c,
//   c bytes of the whole packet compressed by drel::ZipCompressor (zlib), u32 0xF6F6F6F6.
//
// Received packets are checked as their header arrives, before their body is asked for,
// and their buffer grows with the bytes that arrive, not with the length a header claims
// (drel::PacketAssembler): a total or uncompressed length below 30 or above kMaxPacketSize
// (or a smaller limit of the reader's), a compressed length above what compression can make
// of that many bytes, a wrong magic, trailer or envelope field, or a stream that does not
// decompress to exactly the declared length raise drel::xConnectionError 0x82515; a protocol
// version not in kAcceptedVersions raises 0x82514. Readers never read past the parameter
// area (offset total - 4): such a read raises 0x82515. Stream failures pass through as
// drel::xStreamError.
//
// Strings: the length word is the number of units that follow: bytes when the single-byte
// flag is 1, UTF-16 code units when it is 0 (writers and readers alike).
//
// Threads: a packet object belongs to one thread. The session's compressor is shared by all
// packets of the session, which are sent and received one at a time.
#pragma once
#include <memory>
#include <vector>

#include "LShared/Converter.h"
#include "LShared/Packet.h"
#include "LShared/Stream.h"
#include "LShared/ZipCompressor.h"

namespace drel {

// The version this server speaks.
const luint16 kProtocolVersion = 0x362;
// The versions it accepts from a peer.
const luint16 kAcceptedVersions[] = {0x300, 0x310, 0x352, 0x360, 0x361, 0x362};
bool IsAcceptedVersion(luint16 version);

// Largest packet accepted or built, total and uncompressed (64 MiB).
const luint32 kMaxPacketSize = 64u * 1024 * 1024;
const luint32 kPacketHeaderSize = 26;
const luint32 kMinPacketSize = 30;
// Packets of more bytes than this go out in the compression envelope.
const luint32 kCompressThreshold = 1024;

const luint32 kPacketMagic = 0xF2F2F2F2;
const luint32 kPacketTrailer = 0xF4F4F4F4;
const luint32 kEnvelopeMagic = 0xF5F5F5F5;
const luint32 kEnvelopeTrailer = 0xF6F6F6F6;

// Reply kinds and special method codes.
const luint32 kReplyOK = 0x4F;
const luint32 kReplyError = 0x45;
const luint32 kReplyNotice = 0x46;
const luint32 kKeepAlive = 0xEEEEEEEE;

// A growable byte buffer. Sending: starts at 1024 bytes and grows by 1.7 (truncated) until
// it holds what is needed; it never grows past kMaxPacketSize (xInternalError 0x99000).
// Receiving: grown by the drel::PacketAssembler with the bytes that arrive (Reserve), up to
// the packet's length.
class LNETW_Buffer : public noncopyable {
 public:
  explicit LNETW_Buffer(luint32 capacity);

  luint8* get_Data() { return mData.get(); }
  const luint8* get_Data() const { return mData.get(); }
  luint32 get_Capacity() const { return mCapacity; }
  luint32 get_Size() const { return mSize; }
  luint32 get_Cursor() const { return mCursor; }
  void put_Cursor(luint32 offset) { mCursor = offset; }

  // Appends n bytes at the cursor, growing as needed.
  void Append(const void* src, luint32 n);
  // A new array of the given capacity holding the first `keep` bytes (keep <= both
  // capacities); size and cursor are unchanged.
  void Reserve(luint32 capacity, luint32 keep);
  // Empties the buffer for a new packet; the capacity stays.
  void Clear() { mSize = mCursor = 0; }
  // Marks the first n bytes as filled (a received packet); the cursor goes to 0.
  void put_Size(luint32 n) {
    mSize = n;
    mCursor = 0;
  }

 private:
  std::unique_ptr<luint8[]> mData;
  luint32 mCapacity;
  luint32 mSize = 0;
  luint32 mCursor = 0;
};

// The buffers a connection's sending packets reuse: the packet buffer of the last packet
// given back and the envelope of the last compression, so that a steady stream of replies
// allocates nothing. A buffer that grew past kKeptBytes is freed instead of kept (one huge
// reply does not pin its memory to the connection). Belongs to one connection and is used
// by one thread at a time (the session lock); packets built without one allocate their own.
class PacketBuffers : public noncopyable {
 public:
  static const luint32 kKeptBytes = 1u << 20;

  // A buffer of at least `capacity` bytes, empty (the spare one when there is one).
  std::unique_ptr<LNETW_Buffer> TakePacketBuffer(luint32 capacity);
  // Keeps buffer as the spare unless one is kept already or it is larger than kKeptBytes.
  void GiveBack(std::unique_ptr<LNETW_Buffer> buffer);
  // The envelope's memory, at least n bytes; valid until the next call.
  luint8* EnvelopeRoom(luint32 n);
  // Frees the envelope's memory when it is larger than kKeptBytes.
  void TrimEnvelope();

 private:
  std::unique_ptr<LNETW_Buffer> mSpare;
  std::unique_ptr<luint8[]> mEnvelope;
  luint32 mEnvelopeCapacity = 0;
};

// The common part of both packet objects.
class Packet : public noncopyable {
 public:
  virtual ~Packet();

  luint16 get_Reserved() const { return mReserved; }
  luint32 get_ParamBytes() const { return mParamBytes; }
  // The packet's bytes (after Init or Receive), or null.
  const LNETW_Buffer* get_Buffer() const { return mBuffer.get(); }

 protected:
  Packet(I_Converter* converter, ZipCompressor* compressor);

  // The conversions of string parameters.
  bool IsSingleByteConverter() const { return mConverter && mConverter->get_IsSingleByte(); }

  luint16 mReserved = 0;
  luint32 mParamBytes = 0;
  luint16 mVersion = 0;
  luint16 mParamCount = 0;
  luint32 mObjectId = 0;
  luint32 mMethodCode = 0xFFFFFFFF;
  std::unique_ptr<LNETW_Buffer> mBuffer;
  I_Converter* mConverter;
  smart_ptr<ZipCompressor> mCompressor;
};

// A packet to send: Init once, write the parameters in order, Send once.
class PacketSnd : public I_PacketSnd, public Packet {
 public:
  // The stream and the converter are not owned (the converter may be null: UTF-16
  // little-endian strings); the compressor is shared and held for the packet's life.
  // buffers: the connection's reusable buffers (not owned; null: the packet allocates its
  // own); the packet takes its buffer from there at Init and gives it back at its end.
  PacketSnd(I_OStream* stream, I_Converter* converter, ZipCompressor* compressor, luint16 version,
            PacketBuffers* buffers = nullptr);
  ~PacketSnd() override;

  // Writes the packet (in the envelope above 1024 bytes) with one raw write, then flushes.
  // Raises xStreamError from the stream; compressor failures pass through.
  void Send() override;
  // Completes the packet as Send does, but appends its plain bytes to `out` instead of
  // writing them: a reply that is to be written later, once locks are let go, by
  // SendPackets (which also makes the envelope then). The stream is not used.
  void SendTo(std::vector<luint8>& out);
  // Writes the packets SendTo collected, in order, each over 1024 bytes in its envelope,
  // then flushes the stream. Raises xStreamError from the stream; compressor failures pass
  // through. buffers may be null.
  static void SendPackets(I_OStream* stream, const std::vector<luint8>& packets, ZipCompressor* compressor,
                          PacketBuffers* buffers);
  void Init(luint32 objectId, luint32 methodCode, luint16 version) override;
  void put_Converter(I_Converter* converter) override { mConverter = converter; }
  I_Converter* get_Converter() const override { return mConverter; }
  bool get_IsSingleByte() const override { return IsSingleByteConverter(); }
  void put_ParamCount(luint16 count) override { mParamCount = count; }
  luint16 get_ParamCount() const override { return mParamCount; }
  luint32 get_ObjectID() const override { return mObjectId; }
  luint16 get_Version() const override { return mVersion; }
  luint32 get_MethodCode() const override { return mMethodCode; }
  I_OStream* get_OStream() const override { return mStream; }

  void put_Data(const void* data, luint32 n) override;
  void put_BoolParam(bool v) override;
  void put_ByteParam(luint8 v) override;
  void put_CharParam(lint8 v) override;
  void put_UCharParam(UChar v) override;
  void put_ShortParam(lint16 v) override;
  void put_UShortParam(luint16 v) override;
  void put_LongParam(lint32 v) override;
  void put_ULongParam(luint32 v) override;
  void put_ProxyPtrParam(luint32 v) override;
  void put_FloatParam(float v) override;
  void put_DoubleParam(double v) override;
  void put_LLongParam(lint64 v) override;
  void put_ULLongParam(luint64 v) override;
  void put_StringParam(const String& s) override;
  void put_CharStrParam(const char* s, lint32 n) override;
  void put_UCharStrParam(const UChar* s, lint32 n) override;
  void put_TraceMasked(bool masked) override { mTraceMasked = masked; }
  bool get_TraceMasked() const override { return mTraceMasked; }
  luint32 get_PacketSize() const override { return mBuffer ? mBuffer->get_Size() : 0; }
  bool put_ULongAt(luint32 offset, luint32 v) override;
  void ReserveParams(luint32 bytes) override;

  // The flag and text of a UTF-16 string of n > 0 code units, after its length word, as
  // the converter makes them. Raises xInternalError 0x99000 when the conversion fails.
  void put_UCharStrParam_Algorithm(const UChar* s, luint32 n);

 private:
  // Appends one parameter's bytes (or a piece of one) and counts them.
  void AppendParam(const void* bytes, luint32 n);
  // One scalar parameter: its bytes, its count and its trace line.
  template <class... Args>
  void PutScalar(const void* bytes, luint32 n, const char* kind, const char* format, Args... args);
  void WriteLength(luint32 n);
  void WriteFlag(bool singleByte);
  void WriteText(const void* bytes, luint32 n, const char* shown);
  // Completes the header and trailer; returns the total length.
  luint32 Complete();
  // Writes one completed packet of total bytes: plain, or compressed in its envelope.
  static void Write(I_OStream* stream, const luint8* packet, luint32 total, ZipCompressor* compressor,
                    PacketBuffers* buffers);

  I_OStream* mStream;
  PacketBuffers* mBuffers;
  bool mTraceMasked = false;
  // Whether the writers trace, decided once per packet (at construction and Init).
  bool mTrace = false;
};

// A received packet: Receive, read the header with the getters, then the parameters in
// the order the method code defines. Parameters are read in place from one buffer.
class PacketAssembler;

class PacketRcv : public I_PacketRcv, public Packet {
 public:
  PacketRcv(I_IStream* stream, I_Converter* converter, ZipCompressor* compressor);
  ~PacketRcv() override;

  luint32 get_TotalSize() const override { return mTotalSize; }
  void SaveReadPosition() override;
  void RestoreReadPosition() override;
  // Reads and checks one packet (see the top of this file for its errors), waiting on the
  // stream for its bytes. Before it, and after a failed one, every reader raises 0x82515.
  void Receive() override;
  // The same for a packet whose bytes a drel::PacketAssembler has put together (it must be
  // complete, and is empty afterwards): the checks after the header, the inflation of an
  // envelope, the header fields. The stream is not used.
  void Receive(PacketAssembler& complete);
  void put_Converter(I_Converter* converter) override { mConverter = converter; }
  I_Converter* get_Converter() const override { return mConverter; }
  bool get_IsSingleByte() const override { return IsSingleByteConverter(); }
  luint16 get_ParamCount() const override { return mParamCount; }
  luint32 get_ObjectID() const override { return mObjectId; }
  luint16 get_Version() const override { return mVersion; }
  luint32 get_MethodCode() const override { return mMethodCode; }

  void get_Data(void* dst, luint32 n) override;
  bool get_BoolParam() override;
  luint8 get_ByteParam() override;
  lint8 get_CharParam() override;
  UChar get_UCharParam() override;
  lint16 get_ShortParam() override;
  luint16 get_UShortParam() override;
  lint32 get_LongParam() override;
  luint32 get_ULongParam() override;
  luint32 get_ProxyPtrParam() override;
  float get_FloatParam() override;
  double get_DoubleParam() override;
  lint64 get_LLongParam() override;
  luint64 get_ULLongParam() override;
  // A string field: with flag 0 its 2L bytes as UTF-16, with flag 1 its L bytes through the
  // converter (UTF-8 without one); the result holds the code units produced.
  void get_StringParam(String& out) override;
  // The field's bytes (flag 1) or its text as single-byte text (flag 0): at most
  // capacity - 1 of them and a terminator; the whole field is consumed. Length 0: dst
  // unchanged.
  void get_CharStrParam(char* dst, luint32 capacity) override;
  // The field's text as UTF-16: at most capacity - 1 code units and a terminator; the whole
  // field is consumed. Length 0: dst unchanged.
  void get_UCharStrParam(UChar* dst, luint32 capacity) override;
  // New buffers (delete[] by the caller) of the text and a terminator; null for length 0.
  UChar* get_NewUCharStr() override;
  // Flag 1: the bytes as a single-byte String; flag 0: as get_StringParam.
  void get_StringParamA(String& out) override;
  char* get_NewCharStr() override;
  // Units are the field's bytes when it is single-byte or its converter is (which reads
  // the first L bytes of a flag-0 field), else its code units.
  bool get_StringParamWithin(String& out, luint32 units) override;
  luint32 get_BytesLeft() const override;

  // Converts b bytes of UTF-16 text at src (a flag-0 field) into at most b/2 code units at
  // dst; returns the count. Raises xInternalError 0x99000 when the conversion fails.
  luint32 get_UCharStrParam_Algorithm(const luint8* src, UChar* dst, luint32 b);

 private:
  struct StringField {
    luint32 length = 0;       // the length word
    bool singleByte = false;  // the flag
    const luint8* text = nullptr;
    luint32 bytes = 0;        // bytes of text that follow: length or 2 * length
  };
  // Takes n bytes at the cursor, or raises 0x82515 when fewer are left.
  const luint8* Take(luint32 n);
  StringField TakeString();
  // A field's text as UTF-16 into dst (room for field.length code units); returns the count.
  luint32 DecodeText(const StringField& field, UChar* dst);
  // A field's text as single-byte text.
  std::string DecodeBytes(const StringField& field);
  // The inner packet of a complete envelope, inflated into a buffer of its own.
  void Inflate(const LNETW_Buffer& envelope);
  void ParseHeader();

  I_IStream* mStream;
  luint32 mTotalSize = 0;
  luint32 mSavedPosition = 0;
};

}  // namespace drel
