// Reactor event handlers of accepted connections.
//
// L_TP_Reactor_ClientHandler      socket, peer address, registration, close
//   L_TP_Reactor_ClientHandler_Ex request marks, connection times, idle check timer
//     L_TP_Reactor_ClientHandler_NoSecure  over a plain TCP socket
//     L_TP_Reactor_ClientHandler_SSL       over an SSL socket
//
// A session derives from the _NoSecure or _SSL class and overrides the hooks
// (handle_input for its request loop, OnIdleTimeout for its notice, OnOpen /
// OnClose for its registration); on their own the two classes hold the
// connection open and discard what arrives until the peer closes, which is
// also what the HTTP port's bare handler does.
//
// All handlers live in the process reactor (a thread-pool reactor): handle_input,
// handle_timeout and handle_close run on pool threads, not necessarily the same.
// handle_close deletes the handler.
#pragma once
#include <ace/Event_Handler.h>
#include <ace/INET_Addr.h>
#include <ace/Recursive_Thread_Mutex.h>
#include <ace/Thread_Manager.h>
#include <ace/Time_Value.h>

#include "LNETW_SocketStream.h"
#include "LShared/Stream.h"
#include "LShared/Types.h"

class L_TP_Reactor_Server;

class L_TP_Reactor_ClientHandler : public ACE_Event_Handler {
 public:
  typedef ACE_INET_Addr addr_type;

  L_TP_Reactor_ClientHandler();
  ~L_TP_Reactor_ClientHandler() override;

  // Closes the socket (CloseSocket) under the handler lock, then deletes this
  // object. Called by the reactor; returns 0.
  int handle_close(ACE_HANDLE handle, ACE_Reactor_Mask mask) override;
  // Closes the connection's socket; nothing in this class.
  virtual void CloseSocket() {}
  // Called by ACE's acceptor after a successful accept: registers for input
  // events. Returns the registration's result; -1 makes the acceptor close the
  // handler.
  virtual int open(void* arg = nullptr);
  // Hook called when the accept of this handler failed; returns 0.
  virtual int OnAcceptFailed() { return 0; }
  // Closes and deletes a handler that the reactor does not hold (ACE's acceptor
  // calls it when an accept or activation failed).
  virtual int close(u_long flags = 0);

  const ACE_INET_Addr& get_PeerAddr() const { return mPeerAddr; }
  void put_PeerAddr(const ACE_INET_Addr& addr) { mPeerAddr = addr; }
  // The connection's socket stream (null only when it could not be made).
  // The handler holds one reference on each; they stay valid while it lives.
  drel::I_IStream* get_IStream() const { return mIStream; }
  drel::I_OStream* get_OStream() const { return mOStream; }

 protected:
  // Takes one reference on each interface of the stream (null is allowed).
  void AttachStream(drel::I_IStream* stream);

  // Guards the registration, the request marks of _Ex and the closing of the socket.
  ACE_Recursive_Thread_Mutex mHandlerLock;
  drel::I_IStream* mIStream = nullptr;
  drel::I_OStream* mOStream = nullptr;
  ACE_INET_Addr mPeerAddr;
};

class L_TP_Reactor_ClientHandler_Ex : public L_TP_Reactor_ClientHandler {
 public:
  // Reads the idle and execution time-outs (minutes) of the server now: later
  // changes of the settings affect only new connections. A null server, or
  // withTimeouts false, gives no time-outs (the HTTP port's bare handler).
  L_TP_Reactor_ClientHandler_Ex(L_TP_Reactor_Server* server, bool withTimeouts);
  ~L_TP_Reactor_ClientHandler_Ex() override;

  // Stamps the opened time (the idle time counts from there), schedules the
  // idle check (first after the check interval, then every 60 seconds) and
  // registers for input last. Returns -1 when timer or registration fail (the
  // handler is then neither registered nor timed), else 0. After a successful
  // open another pool thread may already have closed and deleted the handler:
  // the caller must not touch it again.
  int open(void* arg = nullptr) override;
  // A request begins: marks it in progress. Returns 0; reads nothing.
  int handle_input(ACE_HANDLE handle) override;
  // The idle check, under the timer lock. A connection with no request in
  // progress whose last activity is at least the idle time-out ago gets
  // OnIdleTimeout and is removed from the reactor (which closes it).
  int handle_timeout(const ACE_Time_Value& now, const void* act) override;
  // Cancels the timer, leaves the server's client map, then the base close.
  int handle_close(ACE_HANDLE handle, ACE_Reactor_Mask mask) override;

  // A request has been answered: last activity = now, no request in progress.
  virtual void EndRequest();
  // Called by the idle check before the connection is dropped; nothing here.
  virtual void OnIdleTimeout() {}

  // Milliseconds of the last activity and of the opening (absolute times of the
  // reactor's timer clock). Thread safe; changes nothing.
  drel::luint64 get_LastActivityTime();
  drel::luint64 get_LoginTime();
  // The idle check period: the smaller non-zero of the two time-outs (0 = none).
  ACE_Time_Value get_CheckInterval() const;
  const ACE_Time_Value& get_IdleTimeout() const { return mIdleTimeout; }
  const ACE_Time_Value& get_ExecutionTimeout() const { return mExecutionTimeout; }
  L_TP_Reactor_Server* get_Server() const { return mServer; }

 protected:
  ACE_Time_Value Now() const;

  L_TP_Reactor_Server* mServer;
  ACE_Time_Value mRequestStartTime;
  ACE_Time_Value mLastActivityTime;
  ACE_Time_Value mOpenedTime;
  bool mRequestInProgress = false;
  ACE_Time_Value mExecutionTimeout;
  ACE_Time_Value mIdleTimeout;
  long mTimerId = -1;
  // Serialises the idle check with the close.
  ACE_Recursive_Thread_Mutex mTimerLock;
};

// Common body of the two socket variants over a socket type S (SOCK_Stream or
// SSL_SOCK_Stream): the socket part of the connection's socket stream, made
// with CreateSocketStream (MAXTRANSFERTIMEOUT, unbuffered).
template <class S>
class L_TP_Reactor_ClientHandler_Socket : public L_TP_Reactor_ClientHandler_Ex {
 public:
  typedef S stream_type;

  L_TP_Reactor_ClientHandler_Socket(L_TP_Reactor_Server* server, bool withTimeouts);

  ACE_HANDLE get_handle() const override { return mSocket ? mSocket->get_handle() : ACE_INVALID_HANDLE; }
  // Without a session: discards what arrives; -1 (close) when the peer closed or
  // the socket failed.
  int handle_input(ACE_HANDLE handle) override;
  void CloseSocket() override {
    if (mSocket) mSocket->close();
  }

  // False when the socket stream could not be made (out of memory).
  bool get_IsValid() const { return mSocket != nullptr; }
  // The socket ACE's acceptor accepts into. Requires get_IsValid().
  S& peer() { return *mSocket; }

 protected:
  // Not separately owned: the stream's references keep it alive.
  S* mSocket = nullptr;
};

class L_TP_Reactor_ClientHandler_NoSecure : public L_TP_Reactor_ClientHandler_Socket<SOCK_Stream> {
 public:
  explicit L_TP_Reactor_ClientHandler_NoSecure(L_TP_Reactor_Server* server);
  // The bare handler of the HTTP port: no time-outs; the thread manager is ignored.
  explicit L_TP_Reactor_ClientHandler_NoSecure(ACE_Thread_Manager* threadManager = nullptr, L_TP_Reactor_Server* server = nullptr);
};

class L_TP_Reactor_ClientHandler_SSL : public L_TP_Reactor_ClientHandler_Socket<SSL_SOCK_Stream> {
 public:
  // The socket is made on ACE's process SSL context (certificate and key are
  // loaded into it before the SSL port opens).
  explicit L_TP_Reactor_ClientHandler_SSL(L_TP_Reactor_Server* server);
  explicit L_TP_Reactor_ClientHandler_SSL(ACE_Thread_Manager* threadManager = nullptr, L_TP_Reactor_Server* server = nullptr);
};
