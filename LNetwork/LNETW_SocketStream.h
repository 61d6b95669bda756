// Socket streams: the byte streams of one accepted connection.
//
// SOCK_Stream and SSL_SOCK_Stream are ACE's plain and SSL socket streams with the transfer
// time-out. drel::Binary_Socket_Stream gives the typed reads and writes of drel::I_IStream
// and drel::I_OStream (big-endian, as on the whole wire), the write buffer and the
// traffic log over two raw operations; drel::Socket_Stream_T binds it to one socket class.
//
// Errors: drel::xStreamError 0x60508 (a receive saw the peer's close), 0x6050A (a receive
// failed or timed out), 0x6050B (a send failed or timed out), 0x6050D (a receive returned a
// count other than the one asked for). Nothing is retried.
//
// Threads: a stream is used by one thread at a time (the session's request loop, under the
// session lock); it takes no lock of its own.
#pragma once
#include <ace/SOCK_Stream.h>
#include <ace/SSL/SSL_SOCK_Stream.h>
#include <ace/Time_Value.h>

#include <memory>

#include "LShared/ErrorCodes.h"
#include "LShared/File.h"
#include "LShared/Stream.h"

// ACE's plain socket stream with a transfer time-out.
//
// Besides ACE's operations both socket classes offer the same few that work on a socket
// whether or not it is in non-blocking mode (the accepted connections of the server are):
//   ReceiveNow   takes what has arrived without waiting: the count of bytes (> 0), 0 when
//                the peer has closed, -1 when the socket failed, kNothingYet when no byte
//                waits now;
//   WaitForInput waits for bytes (or the peer's close) up to the time-out: false when the
//                time ran out or the socket failed;
//   SendAll      writes every byte, waiting up to the time-out each time the socket has no
//                room: false when the time ran out or the socket failed;
//   SendNow      writes what the socket takes now, without waiting: the count of bytes
//                (> 0), 0 when it has no room now, -1 when the socket failed;
//   HasPendingInput  whether bytes were taken from the socket but not read yet (TLS);
//   AcceptHandshake  one step of the server side of the TLS handshake (see below).
// They take no lock: a socket is used by one thread at a time.
class SOCK_Stream : public ACE_SOCK_Stream {
 public:
  static const ssize_t kNothingYet = -2;

  // timeoutSeconds 0 means no time-out (ACE_Time_Value::max_time).
  SOCK_Stream(drel::luint32 timeoutSeconds, ACE_HANDLE handle = ACE_INVALID_HANDLE);
  virtual ~SOCK_Stream() = default;
  // The bound of each wait for the socket, or null for none.
  const ACE_Time_Value* get_Timeout() const;

  ssize_t ReceiveNow(void* dst, size_t n);
  bool WaitForInput();
  bool SendAll(const void* src, size_t n);
  ssize_t SendNow(const void* src, size_t n);
  bool HasPendingInput() const { return false; }
  // A plain socket has no handshake: 1.
  int AcceptHandshake() { return 1; }

 private:
  ACE_Time_Value mTimeout;
};

// ACE's SSL socket stream, on ACE's process SSL context, with a transfer time-out.
class SSL_SOCK_Stream : public ACE_SSL_SOCK_Stream {
 public:
  static const ssize_t kNothingYet = -2;

  SSL_SOCK_Stream(drel::luint32 timeoutSeconds, ACE_HANDLE handle = ACE_INVALID_HANDLE);
  virtual ~SSL_SOCK_Stream() = default;
  const ACE_Time_Value* get_Timeout() const;

  // Over the TLS session; the peer's close is its close_notify or the end of the TCP stream.
  ssize_t ReceiveNow(void* dst, size_t n);
  bool WaitForInput();
  bool SendAll(const void* src, size_t n);
  // A write that returned 0 is repeated with the same bytes (and possibly more after them):
  // the session is in TLS's partial-write mode with a moving write buffer.
  ssize_t SendNow(const void* src, size_t n);
  // Decrypted bytes, or a received record, that TLS holds for the next ReceiveNow.
  bool HasPendingInput() const;
  // One step of the server side of the TLS handshake on a non-blocking socket: 1 when it is
  // complete, 0 when it waits for the client's next bytes, -1 when it failed (a version or
  // cipher refused, a record that is no TLS, the peer gone). Never waits for the client; it
  // may wait up to the time-out for room to send.
  int AcceptHandshake();

 private:
  // Waits for the socket to become readable (POLLIN) or writable (POLLOUT) within the
  // time-out.
  bool WaitFor(short events);

  ACE_Time_Value mTimeout;
};

namespace drel {

// Typed stream over two raw operations. Abstract: a derived class supplies WriteRawBytes and
// ReadRawBytes and the I_Stream operations that need the transport.
//
// Writes go through the write buffer (none when its size is 0) and, at the info priority,
// log one "SND: ..." line each. A raw run's line shows its byte count in place of its bytes:
// raw runs carry whole packets, which may hold secrets. Reads are unbuffered.
class Binary_Socket_Stream : public Stream_Imp, public I_IStream, public I_OStream {
 public:
  ~Binary_Socket_Stream() override;

  void* QueryInterface(luint32 iid) override;

  // Raw transport, unbuffered and untraced. WriteRawBytes returns the bytes sent or raises
  // 0x6050B; ReadRawBytes returns n or raises 0x60508, 0x6050A, 0x6050D.
  virtual luint32 WriteRawBytes(const void* src, luint32 n) = 0;
  virtual luint32 ReadRawBytes(void* dst, luint32 n) = 0;
  // One UTF-16 code unit in host order.
  virtual void WriteUChar(UChar c);
  virtual UChar ReadUChar();
  // Opens (true) or closes (false) the traffic log "<handle>.log" in the working folder.
  virtual void EnableTrafficLog(bool on);
  // Adds to the totals and writes one line to the traffic log; nothing without a log.
  virtual void LogTraffic(luint32 sent, luint32 received);

  // I_Stream
  luint64 get_Size() const override { return 0; }
  lint64 get_Position() const override { return -1; }
  luint64 get_Length() const override { return 0; }
  luint32 Flush() override;
  void ClearBuffer() override;

  // I_IStream
  bool get_IsEOF() const override;
  bool get_IsNotEOF() const override { return !get_IsEOF(); }
  void ReadUChars(UChar* dst, luint32 n) override;
  luint64 ReadULLong() override;
  lint64 ReadLLong() override;
  double ReadDouble() override;
  float ReadFloat() override;
  luint32 ReadULong() override;
  lint32 ReadLong() override;
  luint16 ReadUShort() override;
  lint16 ReadShort() override;
  luint8 ReadUByte() override;
  lint8 ReadByte() override;
  bool ReadBool() override;
  I_Stream* get_Stream() override { return this; }
  luint32 ReadRaw(void* dst, luint32 n) override;

  // I_OStream
  I_OStream& WriteString(const char* s, lint32 n = -1) override;
  I_OStream& WriteUString(const UChar* s, lint32 n = -1) override;
  I_OStream& WriteULLong(luint64 v) override;
  I_OStream& WriteLLong(lint64 v) override;
  I_OStream& WriteDouble(double v) override;
  I_OStream& WriteFloat(float v) override;
  I_OStream& WriteULong(luint32 v) override;
  I_OStream& WriteLong(lint32 v) override;
  I_OStream& WriteUShort(luint16 v) override;
  I_OStream& WriteShort(lint16 v) override;
  I_OStream& WriteByte(lint8 v) override;
  I_OStream& WriteUByte(luint8 v) override;
  I_OStream& WriteBool(bool v) override;
  I_OStream& WriteRaw(const void* src, luint32 n) override;

 protected:
  // bufferSize 0: unbuffered.
  explicit Binary_Socket_Stream(luint32 bufferSize);
  // Raises xStreamError code and records it as the last error.
  [[noreturn]] void Fail(luint32 code);
  // Closes the traffic log; derived destructors call it before they close the socket.
  void CloseTrafficLog();

 private:
  void Append(const void* src, luint32 n);
  // One typed write: through the buffer, counted in the traffic log, traced.
  template <class... Args>
  void Emit(const void* src, luint32 n, const char* format, Args... args);
  void ReadExact(void* dst, luint32 n);

  luint32 mBufferSize;
  std::unique_ptr<luint8[]> mBuffer;
  luint8* mBufferStart = nullptr;
  luint8* mBufferEnd = nullptr;
  luint8* mCursor = nullptr;
  smart_ptr<I_LogFile> mTrafficLog;
  luint32 mSent = 0;
  luint32 mReceived = 0;
};

// The binding of a typed stream to one socket class S (SOCK_Stream or SSL_SOCK_Stream).
// The socket part is reached with dynamic_cast<S*> from any of the stream's interfaces.
template <class Base, class S>
class Socket_Stream_T : public Base, public S {
 public:
  Socket_Stream_T(luint32 timeoutSeconds, luint32 bufferSize) : Base(bufferSize), S(timeoutSeconds) {}
  // Closes the traffic log, then the socket; unsent buffered bytes are dropped.
  ~Socket_Stream_T() override {
    this->CloseTrafficLog();
    S::close();
  }

  luint32 WriteRawBytes(const void* src, luint32 n) override {
    if (n == 0) return 0;
    ssize_t r = S::send_n(src, n, 0, S::get_Timeout());
    if (r == -1) this->Fail(kErrSendFailed);
    return luint32(r);
  }
  luint32 ReadRawBytes(void* dst, luint32 n) override {
    if (n == 0) return 0;
    ssize_t r = S::recv_n(dst, n, 0, S::get_Timeout());
    if (r == 0) this->Fail(kErrPeerClosed);
    if (r == -1) this->Fail(kErrReceiveFailed);
    if (luint32(r) != n) this->Fail(kErrShortRead);
    return n;
  }
  int get_Handle() const override { return int(S::get_handle()); }
  void Close() override { S::close(); }
};

}  // namespace drel

// A new socket stream over SSL_SOCK_Stream when ssl is true, else over SOCK_Stream, with the
// time-out (seconds, 0 = none) and the write-buffer size (0 = unbuffered). Returns its input
// interface with no reference taken (the caller takes it), or null when allocation fails.
// The socket part: dynamic_cast<SOCK_Stream*> or dynamic_cast<SSL_SOCK_Stream*>.
drel::I_IStream* CreateSocketStream(drel::luint32 timeoutSeconds, drel::luint32 bufferSize, bool ssl);
