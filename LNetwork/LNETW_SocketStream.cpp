/*
 * Moves the bytes of one connection on two levels. The socket classes make one recv, send or TLS
 * call at a time, wait in poll where they may, and turn errno and TLS errors into a few plain
 * results. Above them, the typed stream turns values into bytes that pass through Emit and Append
 * to WriteRawBytes, while reads go straight from ReadRawBytes to the caller. The typed stream
 * reaches its socket through ACE's send_n and recv_n, not through ReceiveNow or SendAll. Reads do
 * not flush the write buffer, so a caller calls Flush before waiting for the answer to what it
 * wrote.
 */
#include "LNETW_SocketStream.h"

#include <ace/SSL/SSL_Context.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <algorithm>
#include <climits>

#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "LNETW_ByteOrder.h"
#include "LNETW_Trace.h"
#include "LShared/Exceptions.h"

using namespace drel;

namespace {

ACE_Time_Value MakeTimeout(luint32 seconds) {
  return seconds ? ACE_Time_Value(time_t(seconds)) : ACE_Time_Value::max_time;
}

// ACE waits without bound when given no time-out; max_time is passed as none.
const ACE_Time_Value* TimeoutOrNull(const ACE_Time_Value& t) {
  // The result points into the argument, so it must be a member that outlives the use, not a
  // temporary.
  return t == ACE_Time_Value::max_time ? nullptr : &t;
}

const InterfaceEntry kStreamInterfaces[] = {
    INTERFACE_ITEM(Binary_Socket_Stream, I_IStream, I_IStream::kIID),
    INTERFACE_ITEM(Binary_Socket_Stream, I_OStream, I_OStream::kIID),
    INTERFACE_END,
};

// Waits up to the time-out (none: for ever) for the events on the handle; true when one came
// (or the socket reports an error or its end, which the next operation then sees).
bool WaitForEvents(ACE_HANDLE handle, short events, const ACE_Time_Value* timeout) {
  // poll takes an int: 3,000,000 s would be 3,000,000,000 ms and is cut to 2,147,483,647. Uncut,
  // the cast could give a negative number, which poll takes as no limit, just like the -1 used
  // here for no time-out.
  const int millis = timeout ? int(std::min<long long>(timeout->msec(), INT_MAX)) : -1;
  for (;;) {
    pollfd wait = {handle, events, 0};
    const int r = ::poll(&wait, 1, millis);
    if (r > 0) return true;
    if (r == 0) return false;
    // A signal only interrupts the wait, so poll is called again; other errors count as failure,
    // and the caller cannot tell them from a time-out.
    if (errno != EINTR) return false;
  }
}

}  // namespace

SOCK_Stream::SOCK_Stream(luint32 timeoutSeconds, ACE_HANDLE handle)
    : ACE_SOCK_Stream(handle), mTimeout(MakeTimeout(timeoutSeconds)) {}

const ACE_Time_Value* SOCK_Stream::get_Timeout() const { return TimeoutOrNull(mTimeout); }

ssize_t SOCK_Stream::ReceiveNow(void* dst, size_t n) {
  for (;;) {
    // MSG_DONTWAIT keeps this one call from blocking even when the socket itself is in blocking
    // mode.
    const ssize_t r = ::recv(get_handle(), dst, n, MSG_DONTWAIT);
    if (r >= 0) return r;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK ? kNothingYet : -1;
  }
}

bool SOCK_Stream::WaitForInput() { return WaitForEvents(get_handle(), POLLIN, get_Timeout()); }

// Sends until n reaches 0 and goes to poll only when the socket takes nothing. The time-out bounds
// each such wait, not the whole transfer. After false, part of the bytes may already be sent and
// the count is not reported.
bool SOCK_Stream::SendAll(const void* src, size_t n) {
  const char* p = static_cast<const char*>(src);
  while (n > 0) {
    // Without MSG_NOSIGNAL, a send to a peer that has closed would raise SIGPIPE, which by default
    // ends the process.
    const ssize_t r = ::send(get_handle(), p, n, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (r > 0) {
      p += r;
      n -= size_t(r);
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
    if (!WaitForEvents(get_handle(), POLLOUT, get_Timeout())) return false;
  }
  return true;
}

// May take fewer than n bytes: if 1000 are offered and 300 returned, the caller keeps the other
// 700 for a later call.
ssize_t SOCK_Stream::SendNow(const void* src, size_t n) {
  for (;;) {
    const ssize_t r = ::send(get_handle(), src, n, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (r >= 0) return r;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
  }
}

SSL_SOCK_Stream::SSL_SOCK_Stream(luint32 timeoutSeconds, ACE_HANDLE handle)
    : ACE_SSL_SOCK_Stream(ACE_SSL_Context::instance()), mTimeout(MakeTimeout(timeoutSeconds)) {
  if (handle != ACE_INVALID_HANDLE) set_handle(handle);
  // Queued replies go out in pieces as the socket takes them, from a queue whose chunks
  // may move: TLS must accept both.
  if (ssl()) ::SSL_set_mode(ssl(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
}

ssize_t SSL_SOCK_Stream::SendNow(const void* src, size_t n) {
  // Each TLS call here is preceded by emptying OpenSSL's error queue: SSL_get_error also looks at
  // this thread's queue, and an entry left by an earlier operation would make a mere wait look
  // like a failure.
  for (;;) {
    ::ERR_clear_error();
    // SSL_write takes an int length, so a larger run is cut to 2^30 bytes; the returned count
    // tells the caller how much is left.
    const int r = ::SSL_write(ssl(), src, int(std::min<size_t>(n, 1 << 30)));
    if (r > 0) return r;
    switch (::SSL_get_error(ssl(), r)) {
      case SSL_ERROR_WANT_WRITE:
      case SSL_ERROR_WANT_READ:
        // Both cases mean that nothing was taken. TLS may need to read before it can write, so 0
        // does not always mean that the socket lacks room.
        return 0;
      case SSL_ERROR_SYSCALL:
        if (errno == EINTR) continue;
        return -1;
      default:
        return -1;
    }
  }
}

const ACE_Time_Value* SSL_SOCK_Stream::get_Timeout() const { return TimeoutOrNull(mTimeout); }

bool SSL_SOCK_Stream::WaitFor(short events) { return WaitForEvents(get_handle(), events, get_Timeout()); }

// Bytes that TLS already took from the socket are invisible to poll. Without the first test, the
// wait could run to its time-out with input at hand.
bool SSL_SOCK_Stream::WaitForInput() { return HasPendingInput() || WaitFor(POLLIN); }

bool SSL_SOCK_Stream::HasPendingInput() const { return ssl() && ::SSL_has_pending(ssl()) == 1; }

ssize_t SSL_SOCK_Stream::ReceiveNow(void* dst, size_t n) {
  for (;;) {
    ::ERR_clear_error();
    const int r = ::SSL_read(ssl(), dst, int(std::min<size_t>(n, INT_MAX)));
    if (r > 0) return r;
    switch (::SSL_get_error(ssl(), r)) {
      case SSL_ERROR_WANT_READ:
        return kNothingYet;
      case SSL_ERROR_WANT_WRITE:
        // A record the session must send first (a key update): room comes quickly.
        if (!WaitFor(POLLOUT)) return -1;
        // SSL_read is then repeated, since it is the call that sends the waiting record.
        continue;
      case SSL_ERROR_ZERO_RETURN:
        return 0;
      case SSL_ERROR_SYSCALL:
        if (errno == EINTR) continue;
        // The end of the TCP stream without a close_notify.
        return r == 0 || errno == 0 ? 0 : -1;
      case SSL_ERROR_SSL:
        // OpenSSL 3 reports the same end of the stream as an error of its own.
        return ERR_GET_REASON(::ERR_peek_last_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING ? 0 : -1;
      default:
        return -1;
    }
  }
}

bool SSL_SOCK_Stream::SendAll(const void* src, size_t n) {
  const char* p = static_cast<const char*>(src);
  while (n > 0) {
    // A write that must wait is repeated with the same bytes, as TLS requires.
    const int chunk = int(std::min<size_t>(n, 1 << 30));
    ::ERR_clear_error();
    // p and n change only after a success, so each repeat after a wait offers the same chunk.
    const int r = ::SSL_write(ssl(), p, chunk);
    if (r > 0) {
      p += r;
      n -= size_t(r);
      continue;
    }
    switch (::SSL_get_error(ssl(), r)) {
      case SSL_ERROR_WANT_WRITE:
        if (!WaitFor(POLLOUT)) return false;
        continue;
      // TLS can need a record from the peer before it can go on writing, so this wait is for
      // input.
      case SSL_ERROR_WANT_READ:
        if (!WaitFor(POLLIN)) return false;
        continue;
      case SSL_ERROR_SYSCALL:
        if (errno == EINTR) continue;
        return false;
      default:
        return false;
    }
  }
  return true;
}

// The caller repeats this after 0, once more input has arrived; the handshake's progress is kept
// in the SSL object between calls.
int SSL_SOCK_Stream::AcceptHandshake() {
  for (;;) {
    ::ERR_clear_error();
    const int r = ::SSL_accept(ssl());
    if (r == 1) return 1;
    switch (::SSL_get_error(ssl(), r)) {
      case SSL_ERROR_WANT_READ:
        return 0;
      case SSL_ERROR_WANT_WRITE:
        if (!WaitFor(POLLOUT)) return -1;
        continue;
      case SSL_ERROR_SYSCALL:
        if (errno == EINTR) continue;
        return -1;
      default:
        return -1;
    }
  }
}

namespace drel {

// With size 0 the three pointers stay null: Append then writes directly, and Flush finds the
// cursor at the start and does nothing.
Binary_Socket_Stream::Binary_Socket_Stream(luint32 bufferSize) : mBufferSize(bufferSize) {
  if (bufferSize) {
    mBuffer.reset(new luint8[bufferSize]);
    mBufferStart = mCursor = mBuffer.get();
    mBufferEnd = mBufferStart + bufferSize;
  }
}

// Buffered bytes are not sent here: WriteRawBytes belongs to the derived class, whose part is
// already destroyed. Closing the log a second time does nothing.
Binary_Socket_Stream::~Binary_Socket_Stream() { CloseTrafficLog(); }

void* Binary_Socket_Stream::QueryInterface(luint32 iid) {
  return InterfaceTableQueryInterface(this, kStreamInterfaces, iid);
}

void Binary_Socket_Stream::Fail(luint32 code) {
  // Recorded before the throw, because get_IsEOF later compares this code.
  put_LastError(code);
  throw xStreamError(code);
}

// Does not look at the socket: the end shows only after a read has failed on the peer's close.
bool Binary_Socket_Stream::get_IsEOF() const { return get_LastError() == kErrPeerClosed; }

// ---- write buffer ----

void Binary_Socket_Stream::Append(const void* src, luint32 n) {
  if (mBufferSize == 0) {
    WriteRawBytes(src, n);
    return;
  }
  const luint8* p = static_cast<const luint8*>(src);
  luint32 room = luint32(mBufferEnd - mCursor);
  // Strictly less: a run that exactly fills the buffer takes the path below and is flushed at
  // once.
  if (n < room) {
    std::memcpy(mCursor, p, n);
    mCursor += n;
    return;
  }
  std::memcpy(mCursor, p, room);
  mCursor += room;
  Flush();
  luint32 rest = n - room;
  // With a buffer of 8 holding 5, a run of 10 puts 3 in, flushes 8 and buffers the other 7. A run
  // of 12 leaves 9, which go out directly; the flush before keeps the bytes in order.
  if (rest <= mBufferSize) {
    std::memcpy(mCursor, p + room, rest);
    mCursor += rest;
  } else {
    WriteRawBytes(p + room, rest);
  }
}

luint32 Binary_Socket_Stream::Flush() {
  if (mCursor == mBufferStart) return 0;
  luint32 n = luint32(mCursor - mBufferStart);
  // Reset before the send, so that bytes whose send raised an error are not sent again by the next
  // Flush.
  mCursor = mBufferStart;
  return WriteRawBytes(mBufferStart, n);
}

// Drops unsent bytes, though the traffic log has already counted them.
void Binary_Socket_Stream::ClearBuffer() { mCursor = mBufferStart; }

// ---- traffic log ----

void Binary_Socket_Stream::EnableTrafficLog(bool on) {
  // Turning the log on again closes the old one and restarts both totals. The file name comes from
  // the handle, so the socket must be set first.
  CloseTrafficLog();
  if (!on) return;
  mTrafficLog = CreateLogFile(String(std::to_string(get_Handle()) + ".log"), 255, true);
  mSent = mReceived = 0;
}

void Binary_Socket_Stream::CloseTrafficLog() {
  if (mTrafficLog) mTrafficLog->Close();
  mTrafficLog.reset();
}

void Binary_Socket_Stream::LogTraffic(luint32 sent, luint32 received) {
  if (!mTrafficLog) return;
  char line[96];
  // One call reports one direction: with sent non-zero, received is ignored.
  if (sent) {
    mSent += sent;
    std::snprintf(line, sizeof line, "\t<<< %u\t(S:%u; R:%u)\n", sent, mSent, mReceived);
  } else {
    mReceived += received;
    std::snprintf(line, sizeof line, ">>> %u\t\t(S:%u; R:%u)\n", received, mSent, mReceived);
  }
  mTrafficLog->Write(line);
}

template <class... Args>
void Binary_Socket_Stream::Emit(const void* src, luint32 n, const char* format, Args... args) {
  // Logged only once Append has returned without an error; with a buffer, that may be before the
  // bytes are sent.
  Append(src, n);
  LogTraffic(n, 0);
  if (wire::LogEnabled(LM_INFO)) ACE_DEBUG((LM_INFO, format, args...));
}

// ---- reads ----

void Binary_Socket_Stream::ReadExact(void* dst, luint32 n) {
  ReadRawBytes(dst, n);
  LogTraffic(0, n);
}

luint32 Binary_Socket_Stream::ReadRaw(void* dst, luint32 n) {
  if (n == 0) return 0;
  ReadExact(dst, n);
  return n;
}

void Binary_Socket_Stream::ReadUChars(UChar* dst, luint32 n) {
  // n * 2 is computed in 32 bits: 0x80000000 units would wrap to 0 bytes.
  if (n > 0x7FFFFFFFu) ThrowInternalError("LNetwork/LNETW_SocketStream", "drel::Binary_Socket_Stream::ReadUChars");
  if (n) ReadExact(dst, n * 2);
}

UChar Binary_Socket_Stream::ReadUChar() {
  UChar c;
  ReadExact(&c, 2);
  return c;
}

luint64 Binary_Socket_Stream::ReadULLong() {
  luint8 b[8];
  ReadExact(b, 8);
  return wire::GetU64(b);
}
lint64 Binary_Socket_Stream::ReadLLong() { return lint64(ReadULLong()); }
// The eight bytes are read as one integer, whose bits are then taken as the double, so byte order
// is handled in one place.
double Binary_Socket_Stream::ReadDouble() { return wire::BitsDouble(ReadULLong()); }
float Binary_Socket_Stream::ReadFloat() { return wire::BitsFloat(ReadULong()); }
luint32 Binary_Socket_Stream::ReadULong() {
  luint8 b[4];
  ReadExact(b, 4);
  return wire::GetU32(b);
}
lint32 Binary_Socket_Stream::ReadLong() { return lint32(ReadULong()); }
luint16 Binary_Socket_Stream::ReadUShort() {
  luint8 b[2];
  ReadExact(b, 2);
  return wire::GetU16(b);
}
lint16 Binary_Socket_Stream::ReadShort() { return lint16(ReadUShort()); }
luint8 Binary_Socket_Stream::ReadUByte() {
  luint8 b;
  ReadExact(&b, 1);
  return b;
}
lint8 Binary_Socket_Stream::ReadByte() { return lint8(ReadUByte()); }
// Any non-zero byte counts as true, while WriteBool sends only 0 or 1.
bool Binary_Socket_Stream::ReadBool() { return ReadUByte() != 0; }

// ---- writes ----

void Binary_Socket_Stream::WriteUChar(UChar c) {
  Emit(&c, 2, "SND: UChar = %s\n", wire::LogText(std::string(1, char(c))).c_str());
}

// Sends a 4-byte length, a flag byte of 1 for one-byte characters, then the characters without a
// terminator: "abc" takes 4 + 1 + 3 = 8 bytes. A null or empty string is the zero length alone,
// with no flag. A negative n means that s ends at its terminating zero.
I_OStream& Binary_Socket_Stream::WriteString(const char* s, lint32 n) {
  luint32 len = (!s || n == 0) ? 0 : (n < 0 ? luint32(std::strlen(s)) : luint32(n));
  WriteLong(lint32(len));
  if (len) {
    WriteBool(true);
    WriteRaw(s, len);
  }
  return *this;
}

// The same layout with flag 0 and a length in two-byte units, not bytes: 3 units take 4 + 1 + 6 =
// 11 bytes. The units go out in host order, unlike the length.
I_OStream& Binary_Socket_Stream::WriteUString(const UChar* s, lint32 n) {
  if (!s) return WriteULong(0);
  luint32 len = n < 0 ? pvu_strlen(s) : luint32(n);
  WriteLong(lint32(len));
  if (len) {
    WriteBool(false);
    if (len > 0x7FFFFFFFu) ThrowInternalError("LNetwork/LNETW_SocketStream", "drel::Binary_Socket_Stream::WriteUString");
    WriteRaw(s, len * 2);
  }
  return *this;
}

I_OStream& Binary_Socket_Stream::WriteULLong(luint64 v) {
  luint8 b[8];
  wire::PutU64(b, v);
  // %Q and, below, %q are ACE's own formats for unsigned and signed 64-bit values, not printf's.
  Emit(b, 8, "SND: luint64 = %Q\n", v);
  return *this;
}

I_OStream& Binary_Socket_Stream::WriteLLong(lint64 v) {
  luint8 b[8];
  wire::PutU64(b, luint64(v));
  Emit(b, 8, "SND: lint64 = %q\n", v);
  return *this;
}

I_OStream& Binary_Socket_Stream::WriteDouble(double v) {
  luint8 b[8];
  wire::PutU64(b, wire::DoubleBits(v));
  Emit(b, 8, "SND: double = %.16f\n", v);
  return *this;
}

I_OStream& Binary_Socket_Stream::WriteFloat(float v) {
  luint8 b[4];
  wire::PutU32(b, wire::FloatBits(v));
  Emit(b, 4, "SND: float = %.8f\n", double(v));
  return *this;
}

I_OStream& Binary_Socket_Stream::WriteULong(luint32 v) {
  luint8 b[4];
  wire::PutU32(b, v);
  Emit(b, 4, "SND: luint32 = %u\n", v);
  return *this;
}

I_OStream& Binary_Socket_Stream::WriteLong(lint32 v) {
  luint8 b[4];
  wire::PutU32(b, luint32(v));
  Emit(b, 4, "SND: lint32 = %d\n", v);
  return *this;
}

I_OStream& Binary_Socket_Stream::WriteUShort(luint16 v) {
  luint8 b[2];
  wire::PutU16(b, v);
  Emit(b, 2, "SND: luint16 = %hu\n", v);
  return *this;
}

I_OStream& Binary_Socket_Stream::WriteShort(lint16 v) {
  luint8 b[2];
  wire::PutU16(b, luint16(v));
  Emit(b, 2, "SND: lint16 = %hd\n", v);
  return *this;
}

I_OStream& Binary_Socket_Stream::WriteByte(lint8 v) {
  Emit(&v, 1, "SND: luint8 = %d\n", int(v));
  return *this;
}

I_OStream& Binary_Socket_Stream::WriteUByte(luint8 v) {
  Emit(&v, 1, "SND: luint8 = %d\n", int(v));
  return *this;
}

I_OStream& Binary_Socket_Stream::WriteBool(bool v) {
  luint8 b = v ? 1 : 0;
  Emit(&b, 1, "SND: bool = %d\n", int(b));
  return *this;
}

I_OStream& Binary_Socket_Stream::WriteRaw(const void* src, luint32 n) {
  // Going on with 0 bytes would make LogTraffic write a line for a receive, since it takes sent ==
  // 0 as the other direction.
  if (n == 0) return *this;
  Append(src, n);
  LogTraffic(n, 0);
  // The count stands in for the bytes: raw runs carry whole packets, secrets included.
  if (wire::LogEnabled(LM_INFO)) ACE_DEBUG((LM_INFO, "SND: string = <%u bytes>\n", n));
  return *this;
}

}  // namespace drel

I_IStream* CreateSocketStream(luint32 timeoutSeconds, luint32 bufferSize, bool ssl) {
  try {
    // nothrow covers only the stream object; its constructor allocates the write buffer with a
    // plain new, hence the catch. The stream starts without a handle, which the caller sets
    // through the socket part.
    if (ssl) return new (std::nothrow) Socket_Stream_T<Binary_Socket_Stream, SSL_SOCK_Stream>(timeoutSeconds, bufferSize);
    return new (std::nothrow) Socket_Stream_T<Binary_Socket_Stream, SOCK_Stream>(timeoutSeconds, bufferSize);
  } catch (const std::bad_alloc&) {
    return nullptr;  // the write buffer could not be allocated
  }
}
