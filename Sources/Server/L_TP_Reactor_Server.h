// L_TP_Reactor_Server: the reactor, the listening ports, the thread pool and
// the state machine of the server.
//
// The process reactor is one L_TP_Reactor (the thread-pool reactor that dispatches every
// ready handle in turn) wrapped in an ACE_Reactor.
//
// States: 1 starting, 2 restarting, 4 running, 8 shutting down, 16 stopped.
// The state is written under the server lock; the creation strategies read it
// without the lock (it is atomic), and create no connection unless it is 4.
//
// Locks and the reactor: no reactor call (register, remove, timers, closing
// listeners or the reactor itself) is made with the server lock or the kernel
// lock held, since the reactor runs handle_close with its token held and a
// connection's close takes its session lock, the server lock and the kernel lock.
// Close and CancelConnection therefore let go of every level of the server lock
// around theirs. The one exception is Open, inside Start under the server lock:
// no connection handler is registered then (the reactor is new or was closed by
// the preceding Close, a restarting session is out of it) and the pool threads
// have not been started (BeginServing starts them, the start's last step), so
// nobody can hold the token and wait for the server lock.
#pragma once
#include <ace/Acceptor.h>
#include "Server/LSRV_Locks.h"
#include <ace/SOCK_Acceptor.h>
#include <ace/SSL/SSL_SOCK_Acceptor.h>

#include <ace/Thread_Mutex.h>

#include <atomic>
#include <list>
#include <memory>
#include <string>

#include "Server/LSRV_ConditionWatch.h"
#include "Server/LSRV_WorkPool.h"
#include "Server/L_Server_Base.h"
#include "Server/L_TP_Reactor_ClientHandler.h"
#include "Server/L_Thread_Pool.h"


// What one accept did: took a connection and opened its handler's way (the acceptor then
// activates it), took one and closed it again (refused past the limit, or gone at once), or
// took none (nothing waited, or the accept failed; the handler is closed).
enum LSRV_AcceptOutcome { kConnectionAccepted, kConnectionDropped, kNoConnection };

// A port's accept strategy as the framework's acceptor uses it: Accept says what one accept
// did (the ports' strategies, LSRV_Strategies.h, are made by the layer above).
template <class Handler, class PeerAcceptor>
class L_Accept_Strategy : public ACE_Accept_Strategy<Handler, PeerAcceptor> {
 public:
  using ACE_Accept_Strategy<Handler, PeerAcceptor>::ACE_Accept_Strategy;
  virtual LSRV_AcceptOutcome Accept(Handler* handler) = 0;
  // Accept's outcome as ACE's acceptor takes it: 0 when accepted, else -1.
  int accept_svc_handler(Handler* handler) override { return Accept(handler) == kConnectionAccepted ? 0 : -1; }
};

// A listening port's acceptor. When its socket is readable it accepts every connection
// waiting, up to 64 (and stops at the first accept that takes none), instead of one per
// dispatch: a burst of connections, and a run of them refused past the connection limit,
// then cost one dispatch of the reactor, not one each. Its accept strategy is an
// L_Accept_Strategy. Runs on a pool thread with no lock held.
template <class Handler, class PeerAcceptor>
class LSRV_Acceptor : public ACE_Strategy_Acceptor<Handler, PeerAcceptor> {
 public:
  int handle_input(ACE_HANDLE listener) override;
};

extern template class LSRV_Acceptor<L_TP_Reactor_ClientHandler_NoSecure, ACE_SOCK_Acceptor>;
extern template class LSRV_Acceptor<L_TP_Reactor_ClientHandler_SSL, ACE_SSL_SOCK_Acceptor>;

enum LSRV_State : drel::luint32 {
  kStateStarting = 1,
  kStateRestarting = 2,
  kStateRunning = 4,
  kStateShuttingDown = 8,
  kStateStopped = 16,
};

class L_TP_Reactor_Server : public L_Server_Base {
 public:
  typedef LSRV_Acceptor<L_TP_Reactor_ClientHandler_NoSecure, ACE_SOCK_Acceptor> Acceptor;
  typedef LSRV_Acceptor<L_TP_Reactor_ClientHandler_SSL, ACE_SSL_SOCK_Acceptor> SSL_Acceptor;

  // The creation and accept strategies of the three TCP ports; the framework owns them and
  // lets them go after the listeners have closed.
  struct PortStrategies {
    std::unique_ptr<ACE_Creation_Strategy<L_TP_Reactor_ClientHandler_NoSecure>> creation;
    std::unique_ptr<L_Accept_Strategy<L_TP_Reactor_ClientHandler_NoSecure, ACE_SOCK_Acceptor>> accept;
    std::unique_ptr<ACE_Creation_Strategy<L_TP_Reactor_ClientHandler_SSL>> sslCreation;
    std::unique_ptr<L_Accept_Strategy<L_TP_Reactor_ClientHandler_SSL, ACE_SSL_SOCK_Acceptor>> sslAccept;
    std::unique_ptr<ACE_Creation_Strategy<L_TP_Reactor_ClientHandler_NoSecure>> httpCreation;
    std::unique_ptr<L_Accept_Strategy<L_TP_Reactor_ClientHandler_NoSecure, ACE_SOCK_Acceptor>> httpAccept;
  };
  // What the ports' connections become is known to the layer above the framework (the
  // sessions and the SNMP agent): it hands the framework its makers before the first start.
  // strategies is asked at every open, snmpAgent when the SNMP port is open; the framework
  // owns what they return.
  struct PortHandlerMakers {
    PortStrategies (*strategies)(L_TP_Reactor_Server& server, ACE_Reactor* reactor) = nullptr;
    ACE_Event_Handler* (*snmpAgent)(drel::luint16 port, const std::string& readCommunity,
                                    const std::string& writeCommunity) = nullptr;
  };

  // Creates the thread-pool reactor (L_TP_Reactor) and installs it as ACE's process reactor.
  L_TP_Reactor_Server(drel::luint16 port, drel::luint16 backlog, drel::luint32 threads);
  ~L_TP_Reactor_Server() override;

  // Takes the server lock; state starting (unless restarting), then the base Start, whose
  // last step (BeginServing) makes it running. 0 or -1.
  int Start() override;
  // Joins the pool threads (following restarts) until the server stopped or
  // the time ran out: 0, 121 on time-out, -1 on failure. Never holds the server
  // lock while it waits.
  int Wait(unsigned int seconds) override;
  // Takes the server lock and tests the state under it: -1 unless starting,
  // restarting or running (so two stops never both run the clean-up). Then
  // shutting down, Close, stopped; signals the shutdown condition. 0.
  int Stop() override;
  // Close, then Start with the configuration read again. 0, or -1 when the new
  // start failed (the server is then stopped) or the server was not running.
  // Takes the server lock; never call it with the kernel lock held.
  int Restart() override;
  // Restart that keeps one connection, the one that asked for it: Close takes it
  // out of the reactor without closing it (when it is still the connection of
  // that id), and after a successful start it is registered again with a new
  // timer and told OnRestarted; after a failed one it is closed. Call it with no
  // lock held (an administration task's own thread). The result is Restart's.
  int RestartKeeping(drel::luint32 connectionId, L_TP_Reactor_ClientHandler_Ex* connection);
  // Requires the server lock: the ports' strategies (made anew), the reactor, the
  // listeners, the SNMP handler and the work pools. -1 with its log line when one fails.
  int Open() override LSRV_REQUIRES(mLock);
  // State running, then the reactor's pool (a connection is made only while the server
  // runs). Requires the server lock. -1 with its log line when the pool fails to start.
  int BeginServing() override LSRV_REQUIRES(mLock);
  // The work pool of the requests whose locked part lets the locks go for long work done
  // without them (a key's derivation, a report's drawing, a sync): such a request is handed to
  // it whole, so that neither the wait for the locks nor that work keeps a pool thread. Its
  // kLongWorkThreads threads run from Open to Close, which drains them after the reactor's
  // pool has ended and before the connections close.
  LSRV_WorkPool& get_LongWorkPool() { return mLongWorkPool; }
  static const int kLongWorkThreads = 4;
  // The work pool of the requests that find the server and kernel locks taken: handed to it,
  // each waits for its turn there, not on a pool thread of the reactor. As many threads as
  // the reactor's pool, which is how many locked parts queue for the kernel at most; the
  // rest wait in its queue. Runs and drains as the long-work pool.
  LSRV_WorkPool& get_LockWaitPool() { return mLockWaitPool; }
  // The replies that wait for something other threads bring about (a connection's end),
  // their connections paused meanwhile: watched by one thread, not each by a pool thread of
  // its own. Runs from Open to Close, which runs what still waits before the work pools
  // drain.
  LSRV_ConditionWatch& get_ConditionWatch() { return mConditionWatch; }
  // Sets the makers of the ports' handlers; call it before the first Start, from the
  // thread that starts the server.
  void put_PortHandlerMakers(const PortHandlerMakers& makers) { mPortHandlerMakers = makers; }

  drel::luint32 get_State() const { return mState.load(); }
  drel::luint32 get_Threads() const { return THREADS; }
  drel::luint32 get_MaxIdleClientTimeout() const { return MAXIDLECLIENTTIMEOUT; }
  drel::luint32 get_MaxExecutionClientTimeout() const { return MAXEXECUTIONCLIENTTIMEOUT; }
  drel::luint32 get_MaxTransferTimeout() const { return MAXTRANSFERTIMEOUT; }
  const drel::String& get_SSLCertificate() const { return mSSLCertificate; }
  const drel::String& get_SSLPrivateKey() const { return mSSLPrivateKey; }
  void put_Threads(drel::luint32 threads);  // 0 gives 1, above 100 gives 100
  void put_MaxIdleClientTimeout(drel::luint32 minutes) { MAXIDLECLIENTTIMEOUT = minutes; }
  void put_MaxExecutionClientTimeout(drel::luint32 minutes) { MAXEXECUTIONCLIENTTIMEOUT = minutes; }
  void put_MaxTransferTimeout(drel::luint32 seconds) { MAXTRANSFERTIMEOUT = seconds; }
  void put_SSLCertificate(const drel::String& file) { mSSLCertificate = file; }
  void put_SSLPrivateKey(const drel::String& file) { mSSLPrivateKey = file; }
  // The SNMP communities; never logged.
  void put_SNMPReadCommunity(const std::string& community) { mSNMPReadCommunity = community; }
  void put_SNMPWriteCommunity(const std::string& community) { mSNMPWriteCommunity = community; }

  // The connection slots kept back for administrators' logins (default 10).
  drel::luint32 get_AdminReservedConnections() const { return ADMINRESERVEDCONNECTIONS.load(); }
  void put_AdminReservedConnections(drel::luint32 slots) { ADMINRESERVEDCONNECTIONS = slots > 100 ? 100 : slots; }
  // The socket handles the reactor can watch: an accepted connection's must be below this
  // (its select's FD_SETSIZE, 1024). Thread safe.
  size_t get_HandleBound() const;
  // Whether a connection of the handle holds one of the slots kept back for administrators:
  // the AdminReservedConnections highest handles below the bound. A plain user's login there
  // is refused, so that plain users leave an administrator room. Thread safe.
  bool IsReservedForAdministrators(ACE_HANDLE handle) const;
  // The connections that wait for their login, in the order they were opened: one enters at
  // its opening (to yield its slot from yieldsAt on) and leaves at its login or its close,
  // before its socket closes. Thread safe: a lock of their own, taken last.
  void EnterAwaitingLogin(L_TP_Reactor_ClientHandler_Ex* connection, const ACE_Time_Value& yieldsAt);
  void LeaveAwaitingLogin(L_TP_Reactor_ClientHandler_Ex* connection);
  // A newcomer found the slots short (its handle is kept back for administrators, or past the
  // bound): the connection that has waited longest for its login, when it has waited half its
  // login time, is ended (its own next event closes it), so that peers that never log in
  // cannot keep a newcomer, an administrator among them, out until their login time ends.
  // Thread safe; makes no reactor call.
  void MakeRoomForNewcomer();

  // The host text of a peer for log lines: the dotted address, or with DNS use
  // on the resolved name when there is one.
  std::string PeerHostName(const ACE_INET_Addr& addr) const;

  // Enters an accepted connection in the client map (takes no lock that a request's locked
  // part holds: it runs on a reactor thread).
  virtual void RegisterClient(drel::luint32 connectionId, L_TP_Reactor_ClientHandler_Ex* handler) {}
  // Whether the map holds that handler under the id (takes no lock that a request's locked
  // part holds).
  virtual bool HoldsClient(drel::luint32 connectionId, L_TP_Reactor_ClientHandler_Ex* handler) { return false; }
  // Removes it again when the map holds that handler under the id. Requires the server lock:
  // a connection's close takes it only when HoldsClient says it is still there.
  virtual void UnregisterClient(drel::luint32 connectionId, L_TP_Reactor_ClientHandler_Ex* handler)
      LSRV_REQUIRES(mLock) {}

 protected:
  // Requires the server lock, and lets go of every level of it while it ends
  // the event loop and joins the pool, takes the connection to keep across a
  // restart out of the reactor, closes the listeners, removes the SNMP handler
  // and closes the reactor (and with it the remaining connections, whose close
  // takes the server lock); then, with the lock taken again, runs OnClose.
  // Swallows every exception so a stop always reaches stopped.
  void Close() LSRV_REQUIRES(mLock);
  virtual void OnClose() LSRV_REQUIRES(mLock) {}
  // A listener, the SSL certificate and key, or the pool failed to open (before its log line).
  virtual void OnOpenFailed() {}
  // Takes the connection RestartKeeping keeps out of the reactor without a close, when it
  // is still registered. Call it with no lock held and the pool joined.
  void DetachKeptConnection();

  PortHandlerMakers mPortHandlerMakers;
  // Declared before the acceptors, which are destroyed first.
  PortStrategies mStrategies;
  drel::String mSSLCertificate{"dummy.pem"};
  drel::String mSSLPrivateKey{"key.pem"};
  Acceptor mAcceptor;
  SSL_Acceptor mSSLAcceptor;
  Acceptor mHTTPAcceptor;
  ACE_Event_Handler* mSNMPHandler = nullptr;
  L_Thread_Pool mThreadPool;
  LSRV_WorkPool mLongWorkPool;
  LSRV_WorkPool mLockWaitPool;
  LSRV_ConditionWatch mConditionWatch;
  drel::luint32 THREADS;
  drel::luint32 MAXIDLECLIENTTIMEOUT = 20;
  drel::luint32 MAXEXECUTIONCLIENTTIMEOUT = 0;
  drel::luint32 MAXTRANSFERTIMEOUT = 20;
  std::atomic<drel::luint32> ADMINRESERVEDCONNECTIONS{10};
  // The connections awaiting their login, oldest first (see EnterAwaitingLogin).
  std::list<L_TP_Reactor_ClientHandler_Ex::AwaitingLogin> mAwaitingLogin;
  ACE_Thread_Mutex mAwaitingLoginLock;
  std::atomic<drel::luint32> mState{kStateStopped};
  LSRV_LockCondition mShutdownCondition;
  LSRV_LockCondition mRestartCondition;
  std::string mSNMPReadCommunity{"tarnel"};
  std::string mSNMPWriteCommunity{"wendoxa"};
  // The process reactor was closed by an earlier Close and must be reopened.
  bool mReactorClosed = false;
  // The connection RestartKeeping keeps (null when none), and whether Close took it out of
  // the reactor. Under the server lock.
  drel::luint32 mKeptId = 0;
  L_TP_Reactor_ClientHandler_Ex* mKept = nullptr;
  bool mKeptDetached = false;
};
