// drel::I_PacketSnd and drel::I_PacketRcv: the typed writer and reader of one
// wire packet, and drel::I_Serializable, the packet form of foundation values.
//
// The network layer implements the packets; every command handler and every
// serialisable value reads and writes its parameters through these interfaces.
// Readers raise xConnectionError 0x82515 when a parameter would extend past
// the parameter area; conversion failures raise xInternalError 0x99000.
//
// A string parameter is an i32 length L and, when L > 0, a flag byte and the
// text: L bytes when the flag is 1 (single-byte), L UTF-16 code units (2L
// bytes) when it is 0. Every string reader consumes exactly the field, whatever
// form it returns; a negative L, or text beyond the parameter area, is 0x82515.
// A packet object is used by one thread at a time.
#pragma once
#include "LShared/String.h"
#include "LShared/Unknown.h"

namespace drel {

class I_Converter;
class I_OStream;

class I_PacketSnd {
 public:
  virtual ~I_PacketSnd() = default;
  // Completes the packet (trailer, header fields, compression envelope above 1024 bytes),
  // writes it and flushes the stream. Stream failures pass through as xStreamError.
  virtual void Send() = 0;
  // Sets the header fields and starts a new buffer holding the header.
  virtual void Init(luint32 objectId, luint32 methodCode, luint16 version) = 0;
  virtual void put_Converter(I_Converter* converter) = 0;
  virtual I_Converter* get_Converter() const = 0;
  virtual bool get_IsSingleByte() const = 0;
  virtual void put_ParamCount(luint16 count) = 0;
  virtual luint16 get_ParamCount() const = 0;
  virtual luint32 get_ObjectID() const = 0;
  virtual luint16 get_Version() const = 0;
  virtual luint32 get_MethodCode() const = 0;
  virtual I_OStream* get_OStream() const = 0;

  virtual void put_Data(const void* data, luint32 n) = 0;
  virtual void put_BoolParam(bool v) = 0;
  virtual void put_ByteParam(luint8 v) = 0;
  virtual void put_CharParam(lint8 v) = 0;
  virtual void put_UCharParam(UChar v) = 0;
  virtual void put_ShortParam(lint16 v) = 0;
  virtual void put_UShortParam(luint16 v) = 0;
  virtual void put_LongParam(lint32 v) = 0;
  virtual void put_ULongParam(luint32 v) = 0;
  virtual void put_ProxyPtrParam(luint32 v) = 0;
  virtual void put_FloatParam(float v) = 0;
  virtual void put_DoubleParam(double v) = 0;
  virtual void put_LLongParam(lint64 v) = 0;
  virtual void put_ULLongParam(luint64 v) = 0;
  virtual void put_StringParam(const String& s) = 0;
  // n = -1: up to the terminating zero.
  virtual void put_CharStrParam(const char* s, lint32 n) = 0;
  virtual void put_UCharStrParam(const UChar* s, lint32 n) = 0;

  // While masked, the info-level trace lines of the writers show each parameter's byte
  // count instead of its value; for passwords, digests and keys (see SecretParam). Packets
  // that trace nothing keep the defaults.
  virtual void put_TraceMasked(bool masked) {}
  virtual bool get_TraceMasked() const { return false; }

  // The bytes of the packet so far, header and parameters (the trailer not counted), so
  // that a writer can keep a reply below the packet bound; 0 for a packet that does not
  // know it.
  virtual luint32 get_PacketSize() const { return 0; }
  // Overwrites the u32 parameter that begins offset bytes into the packet (get_PacketSize
  // before it was written) with v: a count that is known only after what it counts.
  // False, with nothing changed, for an offset outside the parameters written or a packet
  // that cannot.
  virtual bool put_ULongAt(luint32 offset, luint32 v) { return false; }
  // Makes room at once for about `bytes` more parameter bytes (within the packet bound), so
  // that a long reply is not copied over as it grows; only a hint, it writes nothing (a
  // packet that cannot keeps growing as it goes).
  virtual void ReserveParams(luint32 bytes) {}
};

class I_PacketRcv {
 public:
  virtual ~I_PacketRcv() = default;
  virtual luint32 get_TotalSize() const = 0;
  virtual void SaveReadPosition() = 0;
  virtual void RestoreReadPosition() = 0;
  // Reads and checks one packet: 0x82515 malformed, 0x82514 version not accepted,
  // xStreamError from the stream.
  virtual void Receive() = 0;
  virtual void put_Converter(I_Converter* converter) = 0;
  virtual I_Converter* get_Converter() const = 0;
  virtual bool get_IsSingleByte() const = 0;
  virtual luint16 get_ParamCount() const = 0;
  virtual luint32 get_ObjectID() const = 0;
  virtual luint16 get_Version() const = 0;
  virtual luint32 get_MethodCode() const = 0;

  // The next n raw bytes copied to dst; skipped when dst is null.
  virtual void get_Data(void* dst, luint32 n) = 0;
  virtual bool get_BoolParam() = 0;
  virtual luint8 get_ByteParam() = 0;
  virtual lint8 get_CharParam() = 0;
  virtual UChar get_UCharParam() = 0;
  virtual lint16 get_ShortParam() = 0;
  virtual luint16 get_UShortParam() = 0;
  virtual lint32 get_LongParam() = 0;
  virtual luint32 get_ULongParam() = 0;
  virtual luint32 get_ProxyPtrParam() = 0;
  virtual float get_FloatParam() = 0;
  virtual double get_DoubleParam() = 0;
  virtual lint64 get_LLongParam() = 0;
  virtual luint64 get_ULLongParam() = 0;
  virtual void get_StringParam(String& out) = 0;
  // Copy at most capacity - 1 bytes (as single-byte text) or code units and a terminator;
  // the rest of the field is consumed. L = 0 leaves dst unchanged.
  virtual void get_CharStrParam(char* dst, luint32 capacity) = 0;
  virtual void get_UCharStrParam(UChar* dst, luint32 capacity) = 0;
  // New buffers (delete[] by the caller), null for length 0.
  virtual UChar* get_NewUCharStr() = 0;
  virtual void get_StringParamA(String& out) = 0;
  virtual char* get_NewCharStr() = 0;
  // Reads a string parameter as get_StringParam does, but decodes no more than `units` of its
  // units (bytes, or code units, as its decoder reads them): a longer field gives the text
  // before its first zero unit when one comes within the first units + 1, and otherwise
  // returns false with out empty, nothing of it decoded. The field is consumed either way.
  // A packet that cannot bound it reads the field whole and returns true.
  virtual bool get_StringParamWithin(String& out, luint32 units) {
    (void)units;
    get_StringParam(out);
    return true;
  }

  // Bytes of the parameter area not yet read; a compound reader bounds its counts by it.
  // Packets that do not know it (not the wire packet) answer 0xFFFFFFFF.
  virtual luint32 get_BytesLeft() const { return 0xFFFFFFFF; }
};

// Keeps a compound parameter counting once: the count is set on destruction to the count at
// construction + 1.
class FixParamCount : public noncopyable {
 public:
  explicit FixParamCount(I_PacketSnd* packet) : mPacket(packet), mCount(luint16(packet->get_ParamCount() + 1)) {}
  ~FixParamCount() { mPacket->put_ParamCount(mCount); }

 private:
  I_PacketSnd* mPacket;
  luint16 mCount;
};

// Masks the trace lines of the parameters written while it lives (a secret's value never
// reaches a log line); restores the earlier state at its end.
class SecretParam : public noncopyable {
 public:
  explicit SecretParam(I_PacketSnd* packet) : mPacket(packet), mWasMasked(packet->get_TraceMasked()) {
    packet->put_TraceMasked(true);
  }
  ~SecretParam() { mPacket->put_TraceMasked(mWasMasked); }

 private:
  I_PacketSnd* mPacket;
  bool mWasMasked;
};

// The packet form of a value (interface id 1901).
class I_Serializable : public I_Unknown {
 public:
  static const luint32 kIID = 1901;
  // Writes the value's data as its one parameter.
  virtual void To(I_PacketSnd* packet, bool withData) const = 0;
  // Reads the value's data.
  virtual void From(I_PacketRcv* packet, bool withData) = 0;
};

}  // namespace drel
