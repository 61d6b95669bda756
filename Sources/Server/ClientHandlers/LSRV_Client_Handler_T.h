// LSRV_Client_Handler_T<Reactor>: a session joined with the reactor handler of its socket,
// the common body of LSRV_Client_Handler_NoSecure and LSRV_Client_Handler_SSL.
//
// One object is both the reactor's event handler of the connection (the reactor, the
// acceptor and the idle timer see the Reactor part) and the session: the reactor's
// handle_input, handle_close, open and idle hook are the session's, and the session reaches
// the reactor part through its forwarding operations.
#pragma once
#include <openssl/ssl.h>

#include "LNETW_SocketStream.h"
#include "Server/ClientHandlers/LSRV_Client_Handler.h"
#include "Server/L_TP_Reactor_ClientHandler.h"
#include "Server/LSRV_Server.h"

// The connection's typed stream over the reactor part's socket (which stays the reactor
// part's: it is accepted into, registered and closed there). Unbuffered: every packet goes
// out in one raw write. Each send and receive is bounded by the transfer time-out.
template <class S>
class LSRV_Peer_Stream : public drel::Binary_Socket_Stream {
 public:
  LSRV_Peer_Stream(S& socket, const ACE_Time_Value* timeout)
      : drel::Binary_Socket_Stream(0), mSocket(socket), mTimeout(timeout ? *timeout : ACE_Time_Value::zero),
        mHasTimeout(timeout != nullptr) {}

  drel::luint32 WriteRawBytes(const void* src, drel::luint32 n) override {
    if (n == 0) return 0;
    const ssize_t r = mSocket.send_n(src, n, 0, get_Timeout());
    if (r != ssize_t(n)) this->Fail(0x6050B);
    this->put_LastCount(n);
    return n;
  }
  drel::luint32 ReadRawBytes(void* dst, drel::luint32 n) override {
    if (n == 0) return 0;
    const ssize_t r = mSocket.recv_n(dst, n, 0, get_Timeout());
    if (r == 0) this->Fail(0x60508);
    if (r == -1) this->Fail(0x6050A);
    if (drel::luint32(r) != n) this->Fail(0x6050D);
    this->put_LastCount(n);
    return n;
  }
  int get_Handle() const override { return int(mSocket.get_handle()); }
  // The socket is closed by the reactor part's close.
  void Close() override {}

 private:
  const ACE_Time_Value* get_Timeout() const { return mHasTimeout ? &mTimeout : nullptr; }

  S& mSocket;
  ACE_Time_Value mTimeout;
  bool mHasTimeout;
};

template <class Reactor>
class LSRV_Client_Handler_T : public LSRV_Client_Handler, public Reactor {
 public:
  typedef typename Reactor::stream_type socket_type;

  explicit LSRV_Client_Handler_T(LSRV_Server* server)
      : LSRV_Client_Handler(server),
        Reactor(server),
        mStream(new LSRV_Peer_Stream<socket_type>(this->mSocket, this->get_TransferTimeout())) {}

  // ---- the reactor part, reached by the session (slots 25 to 35)
  drel::luint64 get_LastActivityTime() override { return Reactor::get_LastActivityTime(); }
  drel::luint64 get_LoginTime() override { return Reactor::get_LoginTime(); }
  drel::luint32 get_UID() const override { return drel::luint32(this->mSocket.get_handle()); }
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
  bool HasBufferedInput() override { return Pending(this->mSocket); }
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
  static bool Pending(ACE_SOCK_Stream&) { return false; }
  static bool Pending(ACE_SSL_SOCK_Stream& socket) { return ::SSL_pending(socket.ssl()) > 0; }

  // Released before the reactor part closes and destroys the socket.
  drel::smart_ptr<LSRV_Peer_Stream<socket_type>> mStream;
};
