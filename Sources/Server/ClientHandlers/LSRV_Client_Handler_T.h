// LSRV_Client_Handler_T<Reactor>: a session joined with the reactor handler of its socket,
// the common body of LSRV_Client_Handler_NoSecure and LSRV_Client_Handler_SSL.
//
// One object is both the reactor's event handler of the connection (the reactor, the
// acceptor and the idle timer see the Reactor part) and the session: the reactor's
// handle_input, handle_close, open and idle hook are the session's, and the session reaches
// the reactor part through its forwarding operations.
#pragma once
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <ace/ACE.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "LNETW_SocketStream.h"
#include "Server/ClientHandlers/LSRV_Client_Handler.h"
#include "Server/L_TP_Reactor_ClientHandler.h"
#include "Server/LSRV_Server.h"

// The connection's typed stream over the reactor part's socket (which stays the reactor
// part's: it is accepted into, registered and closed there). Writes are unbuffered: every
// packet goes out in one raw write. Reads go through an input buffer filled by as few
// receives as the bytes waiting allow, so that a small packet costs one receive and
// pipelined requests are taken in one go. Each wait for the socket is bounded by the
// transfer time-out.
template <class S>
class LSRV_Peer_Stream : public drel::Binary_Socket_Stream {
 public:
  LSRV_Peer_Stream(S& socket, const ACE_Time_Value* timeout)
      : drel::Binary_Socket_Stream(0), mSocket(socket), mTimeout(timeout ? *timeout : ACE_Time_Value::zero),
        mHasTimeout(timeout != nullptr), mInput(kInputSize) {}

  drel::luint32 WriteRawBytes(const void* src, drel::luint32 n) override {
    if (n == 0) return 0;
    if (!SendAll(mSocket, static_cast<const char*>(src), n)) this->Fail(0x6050B);
    this->put_LastCount(n);
    return n;
  }
  drel::luint32 ReadRawBytes(void* dst, drel::luint32 n) override {
    char* out = static_cast<char*>(dst);
    drel::luint32 left = n;
    while (left > 0) {
      if (mStart == mEnd) {
        // A large read goes straight to its destination; a small one fills the buffer.
        const bool direct = left >= kInputSize;
        const ssize_t r = Receive(mSocket, direct ? out : mInput.data(), direct ? left : kInputSize, get_Timeout());
        if (r == 0) this->Fail(0x60508);
        if (r < 0) this->Fail(0x6050A);
        if (direct) {
          out += r;
          left -= drel::luint32(r);
          continue;
        }
        mStart = 0;
        mEnd = size_t(r);
      }
      const size_t take = std::min<size_t>(left, mEnd - mStart);
      std::memcpy(out, mInput.data() + mStart, take);
      mStart += take;
      out += take;
      left -= drel::luint32(take);
    }
    this->put_LastCount(n);
    return n;
  }
  int get_Handle() const override { return int(mSocket.get_handle()); }
  // The socket is closed by the reactor part's close.
  void Close() override {}

  // Whether request bytes wait (in the buffer, in TLS, or on the socket), without waiting.
  // A socket that has reached its end counts as waiting: the next read reports it.
  bool InputReady() {
    if (mStart != mEnd || Pending(mSocket)) return true;
    ACE_Time_Value zero = ACE_Time_Value::zero;
    return ACE::handle_read_ready(mSocket.get_handle(), &zero) == 1;
  }

 private:
  static const size_t kInputSize = 16384;

  const ACE_Time_Value* get_Timeout() const { return mHasTimeout ? &mTimeout : nullptr; }

  // Plain sockets: a receive that does not block first, the wait only when nothing is there.
  static ssize_t Receive(ACE_SOCK_Stream& socket, char* dst, size_t n, const ACE_Time_Value* timeout) {
    for (;;) {
      const ssize_t r = ::recv(socket.get_handle(), dst, n, MSG_DONTWAIT);
      if (r >= 0) return r;
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
      if (ACE::handle_read_ready(socket.get_handle(), timeout) != 1) return -1;
    }
  }
  bool SendAll(ACE_SOCK_Stream& socket, const char* src, size_t n) {
    while (n > 0) {
      const ssize_t r = ::send(socket.get_handle(), src, n, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (r > 0) {
        src += r;
        n -= size_t(r);
        continue;
      }
      if (r < 0 && errno == EINTR) continue;
      if (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
      if (ACE::handle_write_ready(socket.get_handle(), get_Timeout()) != 1) return false;
    }
    return true;
  }
  static bool Pending(ACE_SOCK_Stream&) { return false; }

  // TLS: ACE's SSL stream deals with the record layer's own reads and writes.
  static ssize_t Receive(ACE_SSL_SOCK_Stream& socket, char* dst, size_t n, const ACE_Time_Value* timeout) {
    return socket.recv(dst, n, timeout);
  }
  bool SendAll(ACE_SSL_SOCK_Stream& socket, const char* src, size_t n) {
    return socket.send_n(src, int(n), 0, get_Timeout()) == ssize_t(n);
  }
  static bool Pending(ACE_SSL_SOCK_Stream& socket) { return ::SSL_pending(socket.ssl()) > 0; }

  S& mSocket;
  ACE_Time_Value mTimeout;
  bool mHasTimeout;
  std::vector<char> mInput;
  size_t mStart = 0;
  size_t mEnd = 0;
};

template <class Reactor>
class LSRV_Client_Handler_T : public LSRV_Client_Handler, public Reactor {
 public:
  typedef typename Reactor::stream_type socket_type;

  explicit LSRV_Client_Handler_T(LSRV_Server* server)
      : LSRV_Client_Handler(server),
        Reactor(server),
        mStream(new LSRV_Peer_Stream<socket_type>(this->peer(), this->peer().get_Timeout())) {}

  // ---- the reactor part, reached by the session (slots 25 to 35)
  drel::luint64 get_LastActivityTime() override { return Reactor::get_LastActivityTime(); }
  drel::luint64 get_LoginTime() override { return Reactor::get_LoginTime(); }
  drel::luint32 get_UID() const override { return drel::luint32(Reactor::get_handle()); }
  void put_PeerAddr(const ACE_INET_Addr& addr) override { Reactor::put_PeerAddr(addr); }
  const ACE_INET_Addr& get_PeerAddr() const override { return Reactor::get_PeerAddr(); }
  drel::I_IStream* get_IStream() override { return mStream.get(); }
  drel::I_OStream* get_OStream() override { return mStream.get(); }
  int OpenConnection(void* arg) override { return Reactor::open(arg); }
  // The request marks of the reactor part (not the socket variant's reading handle_input).
  int BeginRequest(ACE_HANDLE handle) override { return L_TP_Reactor_ClientHandler_Ex::handle_input(handle); }
  void EndRequest(ACE_HANDLE) override {
    if (mEndOfRequestMark)
      Reactor::EndRequest();
    else
      mEndOfRequestMark = true;
  }
  int CloseConnection(ACE_HANDLE handle, ACE_Reactor_Mask mask) override { return Reactor::handle_close(handle, mask); }
  bool InputReady() override { return mStream->InputReady(); }
  L_TP_Reactor_ClientHandler_Ex* get_ReactorPart() override { return this; }

  // ---- the reactor's calls, which are the session's
  ACE_HANDLE get_handle() const override { return ACE_HANDLE(get_UID()); }
  int handle_input(ACE_HANDLE handle) override { return LSRV_Client_Handler::handle_input(handle); }
  int handle_close(ACE_HANDLE handle, ACE_Reactor_Mask mask) override {
    return LSRV_Client_Handler::handle_close(handle, mask);
  }
  int open(void* arg) override { return LSRV_Client_Handler::open(arg); }
  void OnIdleTimeout() override { LSRV_Client_Handler::OnIdleTimeout(); }

 private:
  // Released before the reactor part closes and destroys the socket.
  drel::smart_ptr<LSRV_Peer_Stream<socket_type>> mStream;
};
