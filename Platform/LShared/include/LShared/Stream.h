// drel::I_Stream, drel::I_IStream (902), drel::I_OStream (1501) and drel::Stream_Imp:
// the foundation's byte streams.
//
// A stream object is at once an input and an output stream; both interfaces share one
// virtual I_Stream base and so one reference count. Every 16-, 32- and 64-bit integer, float
// and double travels most significant byte first; a bool is one byte (0 or 1 written, any
// non-zero byte read as true); bytes, raw runs and UTF-16 code units are not swapped.
//
// Failures of the transport are drel::xStreamError: 0x60508 the peer closed the stream,
// 0x6050A a receive failed (error or time-out), 0x6050B a send failed, 0x6050D a receive
// returned fewer bytes than asked for. A stream is used by one thread at a time and takes
// no lock of its own.
#pragma once
#include "LShared/Unknown.h"

namespace drel {

class I_Stream : public I_Unknown {
 public:
  // The code of the last failure (0 when none).
  virtual luint32 get_LastError() const = 0;
  // Size in bytes; 0 for streams that have none (sockets).
  virtual luint64 get_Size() const = 0;
  // The operating-system handle behind the stream, or -1.
  virtual int get_Handle() const = 0;
  // The position; -1 for streams that cannot seek.
  virtual lint64 get_Position() const = 0;
  // As get_Size.
  virtual luint64 get_Length() const = 0;
  // Sends what the write buffer holds; returns the bytes sent (0 when it was empty).
  // Raises xStreamError 0x6050B when the send fails.
  virtual luint32 Flush() = 0;
  // Closes the transport.
  virtual void Close() = 0;
  // Drops what the write buffer holds without sending it.
  virtual void ClearBuffer() = 0;
};

class I_IStream : public virtual I_Stream {
 public:
  static const luint32 kIID = 902;
  // True when the last failure was 0x60508 (the peer closed the stream).
  virtual bool get_IsEOF() const = 0;
  virtual bool get_IsNotEOF() const = 0;
  // Reads n UTF-16 code units (2n raw bytes, host order) into dst.
  virtual void ReadUChars(UChar* dst, luint32 n) = 0;
  virtual luint64 ReadULLong() = 0;
  virtual lint64 ReadLLong() = 0;
  virtual double ReadDouble() = 0;
  virtual float ReadFloat() = 0;
  virtual luint32 ReadULong() = 0;
  virtual lint32 ReadLong() = 0;
  virtual luint16 ReadUShort() = 0;
  virtual lint16 ReadShort() = 0;
  virtual luint8 ReadUByte() = 0;
  virtual lint8 ReadByte() = 0;
  virtual bool ReadBool() = 0;
  virtual I_Stream* get_Stream() = 0;
  // Reads exactly n raw bytes into dst, blocking until all arrived; returns n. Raises
  // xStreamError (0x60508, 0x6050A, 0x6050D) otherwise. n = 0 reads nothing.
  virtual luint32 ReadRaw(void* dst, luint32 n) = 0;
};

class I_OStream : public virtual I_Stream {
 public:
  static const luint32 kIID = 1501;
  // Single-byte string of n bytes (n = -1: up to the terminating zero): i32 0 alone for a
  // null or empty string, else the i32 length, the bool true and the bytes.
  virtual I_OStream& WriteString(const char* s, lint32 n = -1) = 0;
  // UTF-16 string of n code units (n = -1: up to the terminating zero): u32 0 alone for a
  // null string; else the i32 length and, when it is not 0, the bool false and 2n bytes.
  virtual I_OStream& WriteUString(const UChar* s, lint32 n = -1) = 0;
  virtual I_OStream& WriteULLong(luint64 v) = 0;
  virtual I_OStream& WriteLLong(lint64 v) = 0;
  virtual I_OStream& WriteDouble(double v) = 0;
  virtual I_OStream& WriteFloat(float v) = 0;
  virtual I_OStream& WriteULong(luint32 v) = 0;
  virtual I_OStream& WriteLong(lint32 v) = 0;
  virtual I_OStream& WriteUShort(luint16 v) = 0;
  virtual I_OStream& WriteShort(lint16 v) = 0;
  virtual I_OStream& WriteByte(lint8 v) = 0;
  virtual I_OStream& WriteUByte(luint8 v) = 0;
  virtual I_OStream& WriteBool(bool v) = 0;
  // n raw bytes, unchanged.
  virtual I_OStream& WriteRaw(const void* src, luint32 n) = 0;
  virtual I_Stream* get_Stream() = 0;
};

// The common part of stream objects: the reference count and the last error. Concrete streams derive from it and from I_IStream and/or I_OStream and answer
// QueryInterface from their own interface table.
class Stream_Imp : public virtual I_Stream {
 public:
  luint32 AddRef() override;
  // Deletes the stream when the count reaches 0.
  luint32 Release() override;
  luint32 get_LastError() const override { return mLastError; }

 protected:
  Stream_Imp() = default;
  ~Stream_Imp() override = default;
  void put_LastError(luint32 code) { mLastError = code; }

 private:
  std::atomic<luint32> mRefCount{0};
  luint32 mLastError = 0;
};

}  // namespace drel
