// Reactor event handlers of accepted connections.
//
// L_TP_Reactor_ClientHandler      socket, peer address, registration, close
//   L_TP_Reactor_ClientHandler_Ex request marks, connection times, the connection's timer
//     L_TP_Reactor_ClientHandler_NoSecure  over a plain TCP socket
//     L_TP_Reactor_ClientHandler_SSL       over an SSL socket
//
// A session derives from the _NoSecure or _SSL class and overrides the hooks
// (handle_input for its request loop, OnIdleTimeout for its notice, OnTransferTimeout for a
// packet that stopped arriving); on their own the two classes hold the connection open and
// discard what arrives until the peer closes or the login time has passed, which is also
// what the HTTP port's bare handler does.
//
// All handlers live in the process reactor (L_TP_Reactor): handle_input, handle_timeout and
// handle_close run on pool threads, not necessarily the same; handle_close runs with the
// reactor's token held. Every read of an accepted socket is made without waiting (the
// sockets are non-blocking): a pool thread never waits for one client's bytes, it hands the
// connection back to the reactor instead.
//
// Lifetime: the handlers are reference counted as ACE's reactor expects of handlers that
// more than one thread reaches. Whoever made the handler holds the first reference, the
// reactor one while the handler is registered, the timer queue one a timer, and the
// reactor one more over each upcall (an input or output event, a timer). The close (once,
// whoever asks for it first) closes the socket and lets the first reference go; the handler
// is deleted when the last one goes, so that a timer's upcall that runs while another thread
// closes the connection still finds its object (and, seeing the close begun, does nothing).
// A registered connection is closed only by its own event (an input event that ends it,
// the reactor's close at a stop): the timer, the cancel and the room made for a newcomer
// shut its receiving side and let that event come.
//
// Locks: the handler lock and the timer lock are taken last of all and only around their
// own fields; no reactor call is made while either is held, nor while the session, server
// or kernel lock is held (handle_close, which the reactor calls with its token held, takes
// the session lock, so a thread that holds one must not wait for the token).
#pragma once
#include <ace/Event_Handler.h>
#include <ace/INET_Addr.h>
#include <ace/Recursive_Thread_Mutex.h>
#include <ace/Thread_Manager.h>
#include <ace/Time_Value.h>

#include <atomic>
#include <list>

#include "LNETW_SocketStream.h"
#include "LShared/Stream.h"
#include "LShared/Types.h"

class L_TP_Reactor;
class L_TP_Reactor_Server;
namespace drel {
class I_ClientHandler;
}

class L_TP_Reactor_ClientHandler : public ACE_Event_Handler {
 public:
  typedef ACE_INET_Addr addr_type;

  // Reference counted (see the lifetime above): the first reference is the maker's.
  L_TP_Reactor_ClientHandler();
  ~L_TP_Reactor_ClientHandler() override;
  // Closes the socket (CloseSocket) under the handler lock, then lets the maker's reference
  // go (the handler is deleted with the last one). Called once (L_TP_Reactor_ClientHandler_Ex
  // sees to it); returns 0.
  int handle_close(ACE_HANDLE handle, ACE_Reactor_Mask mask) override;
  // Closes the connection's socket; nothing in this class.
  virtual void CloseSocket() {}
  // Called by ACE's acceptor after a successful accept: registers for input
  // events. Returns the registration's result; -1 makes the acceptor close the
  // handler.
  virtual int open(void* arg = nullptr);
  // Hook called when the accept of this handler failed; returns 0.
  virtual int OnAcceptFailed() { return 0; }
  // Closes a handler that the reactor does not hold (ACE's acceptor calls it when an accept
  // or activation failed); it is deleted at once unless another reference holds it.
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
  // Reads the idle and execution time-outs (minutes) and the transfer time-out (seconds)
  // of the server now: later changes of the settings affect only new connections. A null
  // server gives no time-outs; withTimeouts false (the HTTP port's bare handler) gives the
  // login time alone.
  L_TP_Reactor_ClientHandler_Ex(L_TP_Reactor_Server* server, bool withTimeouts);
  ~L_TP_Reactor_ClientHandler_Ex() override;

  // Stamps the opened time (the idle time counts from there), schedules the connection's
  // timer and registers for input last. Returns -1 when timer or registration fail (the
  // handler is then neither registered nor timed), else 0. After a successful open another
  // pool thread may already have closed and deleted the handler: the caller must not touch
  // it again. Takes no lock but the handler lock, never around the reactor calls.
  int open(void* arg = nullptr) override;
  // The same timer and registration again for a handler that was taken out of the reactor
  // without a close and whose reactor was closed and opened since (the session that asked
  // for a restart): -1 when one of them failed. Call it with no lock held.
  int Reattach();
  // A request begins: marks it in progress. Returns 0; reads nothing.
  int handle_input(ACE_HANDLE handle) override;
  // The connection's timer, under the timer lock; nothing once the close has begun. A
  // packet that has been waiting for its next bytes for the transfer time-out gets
  // OnTransferTimeout; otherwise, at the idle check's times (the check interval after the
  // opening, then every 60 seconds), a connection with no request in progress whose last
  // activity is at least the idle time-out ago gets OnIdleTimeout. When the hook agrees the
  // connection ends at its next event (EndAtItsNextEvent): the timer makes no reactor call.
  int handle_timeout(const ACE_Time_Value& now, const void* act) override;
  // BeginClose, then FinishClose; a later call does nothing.
  int handle_close(ACE_HANDLE handle, ACE_Reactor_Mask mask) override;
  // True for the first caller only: the close has begun, and the timer leaves the
  // connection alone from now on. Thread safe.
  bool BeginClose() { return !mCloseBegun.exchange(true); }
  // The close after BeginClose: cancels the timer (waiting for a check that runs), leaves
  // the reactor, the list of connections awaiting their login and the server's client map,
  // then the base close. Requires that BeginClose returned true on this thread.
  int FinishClose(ACE_HANDLE handle, ACE_Reactor_Mask mask);

  // A request has been answered: last activity = now, no request in progress.
  void MarkRequestAnswered();
  // Whether a packet (or the TLS handshake, or the next chunk of a file transfer) has begun
  // to arrive and waits for more bytes: the transfer time-out counts from the last call
  // with true, and meanwhile the connection is one of the reactor's prompt handles
  // (L_TP_Reactor). Thread safe.
  void put_TransferPending(bool pending);
  // Whether outgoing bytes wait in the connection's queue, and whether some went out since
  // the last call: the transfer time-out counts from the last progress while bytes wait.
  // Thread safe.
  void put_OutputState(bool pending, bool progressed);
  // Ends the connection at once, whatever it is doing, from any thread and with no lock of
  // the connection's: marks it cancelled, interrupts the statement it runs, and shuts its
  // socket's receiving side down, so that the reactor reports its end and the connection's own next event
  // closes it. Requires that the handler cannot end meanwhile (the server's client map
  // holds it: its lock is held).
  virtual void Cancel();
  // Cancel without the statement's interrupt: marks the connection cancelled and shuts its
  // receiving side, so that its own next input event closes it. The same requirement.
  void EndAtItsNextEvent();
  bool get_IsCancelled() const { return mCancelled.load(); }
  // The hooks of the timer, called under the timer lock with no other lock held. Each
  // returns true when the connection is to be dropped (the default: nothing to tell the
  // client, drop it), false when it turned out to be busy after all.
  virtual bool OnIdleTimeout() { return true; }
  virtual bool OnTransferTimeout() { return true; }
  // Whether the connection still waits for its login: such a connection is dropped as an
  // idle one (OnIdleTimeout) once it has been open for the login time, whatever it has sent
  // meanwhile. Nothing here waits.
  virtual bool IsAwaitingLogin() { return false; }
  // The longest a connection may take to log in: MaxTransferTimeout, or 30 seconds when
  // that is 0 (no limit for transfers), so that connections that never log in cannot keep
  // the connection slots.
  const ACE_Time_Value& get_LoginTimeout() const { return mLoginTimeout; }
  // The connection outlived a restart it asked for (RestartKeeping), before it is
  // registered again; no lock is held. Nothing here.
  virtual void OnRestarted() {}
  // What the kernel asks of the connection's client, for the server's questions about its
  // clients: a session's call-backs, null for a connection that is no session.
  virtual drel::I_ClientHandler* get_ClientHandler() { return nullptr; }

  // Milliseconds of the last activity and of the opening (absolute times of the
  // reactor's timer clock). Thread safe; changes nothing.
  drel::luint64 get_LastActivityTime();
  drel::luint64 get_LoginTime();
  // The idle check period: the smaller non-zero of the two time-outs (0 = none).
  ACE_Time_Value get_CheckInterval() const;
  const ACE_Time_Value& get_IdleTimeout() const { return mIdleTimeout; }
  const ACE_Time_Value& get_ExecutionTimeout() const { return mExecutionTimeout; }
  const ACE_Time_Value& get_TransferTimeout() const { return mTransferTimeout; }
  L_TP_Reactor_Server* get_Server() const { return mServer; }
  // Whether, now, no request is in progress and the last activity is at least the idle
  // time-out ago; whether a pending packet, or the outgoing queue, has waited the transfer
  // time-out; whether the connection has waited for its login past the login time (a begun
  // packet that has stalled for half the transfer time-out is left to that time-out). Thread
  // safe.
  bool IsIdle();
  bool IsTransferStalled();
  bool IsLoginOverdue();

  // Marks an event of the connection's own running on this thread (its input or output):
  // the timer's hooks leave a connection alone while one runs. Thread safe.
  // An event that hands its request away (to a work pool) passes its mark on with it
  // (PassOn): the mark then stays until the request's own end calls EndHandedRequest, so that
  // the hooks leave the connection alone while the request is served elsewhere, as during an
  // event.
  struct Upcall {
    explicit Upcall(L_TP_Reactor_ClientHandler_Ex& h) : handler(h) { handler.mUpcalls.fetch_add(1); }
    ~Upcall() {
      if (!passedOn) handler.mUpcalls.fetch_sub(1);
    }
    void PassOn() { passedOn = true; }
    L_TP_Reactor_ClientHandler_Ex& handler;
    bool passedOn = false;
  };
  void EndHandedRequest() { mUpcalls.fetch_sub(1); }
  bool get_InUpcall() const { return mUpcalls.load() > 0; }
  // Whether another of the reactor's handles is ready for its event meanwhile (see
  // L_TP_Reactor::OthersReady): true when that cannot be told. Thread safe; from the
  // connection's own upcall (its handle is not watched then).
  bool OthersAwaitTheReactor();

 protected:
  ACE_Time_Value Now() const;
  // Schedules the connection's timer, then registers for input. -1 when either failed
  // (nothing stays scheduled or registered).
  int ScheduleAndRegister(void* arg);
  // Adds the handle to the reactor's prompt handles or takes it out. Requires the handler lock.
  void MarkPrompt(bool prompt);
  // The process reactor's implementation this handler is registered with (null without one).
  L_TP_Reactor* PoolReactor() const;

  L_TP_Reactor_Server* mServer;
  ACE_Time_Value mRequestStartTime;
  ACE_Time_Value mLastActivityTime;
  ACE_Time_Value mOpenedTime;
  bool mRequestInProgress = false;
  ACE_Time_Value mExecutionTimeout;
  ACE_Time_Value mIdleTimeout;
  ACE_Time_Value mTransferTimeout;
  bool mTransferPending = false;
  // Whether the handle is among the reactor's prompt ones; whether it may be (not after the
  // close began). Under the handler lock.
  bool mPrompt = false;
  bool mPromptAllowed = true;
  ACE_Time_Value mLastTransferProgress;
  bool mOutputPending = false;
  ACE_Time_Value mLastOutputProgress;
  ACE_Time_Value mLoginTimeout;
  std::atomic<bool> mCancelled{false};
  std::atomic<bool> mCloseBegun{false};
  std::atomic<int> mUpcalls{0};
  // Its place among the server's connections that wait for their login, while it is there.
  // Under the server's lock of that list.
  friend class L_TP_Reactor_Server;
  struct AwaitingLogin {
    L_TP_Reactor_ClientHandler_Ex* connection;
    // From then on the connection gives its slot to a newcomer when the slots are short.
    ACE_Time_Value yieldsAt;
  };
  std::list<AwaitingLogin>::iterator mAwaitingEntry;
  bool mAwaitingLogin = false;
  // When the timer next runs the idle check.
  ACE_Time_Value mNextIdleCheck;
  long mTimerId = -1;
  // Serialises the timer's checks with the close.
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
  // Makes the socket non-blocking, then the base's open.
  int open(void* arg = nullptr) override;
  // Without a session: discards what has arrived; -1 (close) when the peer closed or the
  // socket failed.
  int handle_input(ACE_HANDLE handle) override;
  // Without a session a connection never logs in: the login time ends it (the session
  // answers for itself).
  bool IsAwaitingLogin() override { return true; }
  void CloseSocket() override {
    if (mSocket) mSocket->close();
  }

  // The connection greeting: the connection id (the socket's handle) as one big-endian
  // u32, no framing. False when it could not be written (the peer is gone).
  bool SendGreeting();
  // What the connection needs before its first request, one step per input event: nothing
  // on a plain socket; on an SSL socket the TLS handshake and, once it is complete, the
  // greeting and the connection's log line. 1 ready, 0 waiting for the client's next bytes,
  // -1 failed (the connection is to be closed). Requires the caller's exclusive use of the
  // socket (the session lock).
  int PrepareConnection();

  // False when the socket stream could not be made (out of memory).
  bool get_IsValid() const { return mSocket != nullptr; }
  // The socket ACE's acceptor accepts into. Requires get_IsValid().
  S& peer() { return *mSocket; }

 protected:
  // Not separately owned: the stream's references keep it alive.
  S* mSocket = nullptr;
  bool mPrepared = false;
};

class L_TP_Reactor_ClientHandler_NoSecure : public L_TP_Reactor_ClientHandler_Socket<SOCK_Stream> {
 public:
  explicit L_TP_Reactor_ClientHandler_NoSecure(L_TP_Reactor_Server* server);
  // The bare handler of the HTTP port: the login time alone; the thread manager is ignored.
  explicit L_TP_Reactor_ClientHandler_NoSecure(ACE_Thread_Manager* threadManager = nullptr, L_TP_Reactor_Server* server = nullptr);
};

class L_TP_Reactor_ClientHandler_SSL : public L_TP_Reactor_ClientHandler_Socket<SSL_SOCK_Stream> {
 public:
  // The socket is made on ACE's process SSL context (certificate and key are
  // loaded into it before the SSL port opens). The accept takes the TCP connection only:
  // the handshake runs in PrepareConnection, bounded by the transfer time-out from the
  // opening.
  explicit L_TP_Reactor_ClientHandler_SSL(L_TP_Reactor_Server* server);
  explicit L_TP_Reactor_ClientHandler_SSL(ACE_Thread_Manager* threadManager = nullptr, L_TP_Reactor_Server* server = nullptr);
  // As the base's open, with the handshake pending from now on.
  int open(void* arg = nullptr) override;
};
