#include "Server/L_TP_Reactor_Server.h"

#include <ace/Guard_T.h>
#include <ace/Log_Msg.h>
#include <ace/OS_NS_sys_time.h>
#include <ace/OS_NS_unistd.h>
#include <ace/Reactor.h>
#include <ace/SSL/SSL_Context.h>
#include <openssl/ssl.h>
#include <poll.h>

#include <sys/select.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "LNETW_Trace.h"

#include "Server/L_TP_Reactor.h"

using drel::luint16;
using drel::luint32;

namespace {

// The fixed result of Wait when its time ran out.
const int kWaitTimedOut = 121;

bool IsActiveState(luint32 state) { return (state & (kStateStarting | kStateRestarting | kStateRunning)) != 0; }

}  // namespace

L_TP_Reactor_Server::L_TP_Reactor_Server(luint16 port, luint16 backlog, luint32 threads)
    : L_Server_Base(port, backlog),
      mThreadPool(this),
      THREADS(threads) {
  ACE_Reactor* reactor = new ACE_Reactor(new L_TP_Reactor, true);
  ACE_Reactor::instance(reactor, true);
}

L_TP_Reactor_Server::~L_TP_Reactor_Server() { delete mSNMPHandler; }

void L_TP_Reactor_Server::put_Threads(luint32 threads) { THREADS = threads == 0 ? 1 : threads > 100 ? 100 : threads; }

int L_TP_Reactor_Server::Start() {
  LSRV_Guard guard(mLock);
  const luint32 state = mState.load();
  // A server that runs, starts or stops already is not started over it.
  if (state != kStateStopped && state != kStateRestarting) return -1;
  if (state != kStateRestarting) mState = kStateStarting;
  return L_Server_Base::Start();
}

int L_TP_Reactor_Server::Wait(unsigned int seconds) {
  L_Server_Base::Wait(seconds);
  ACE_Time_Value deadline;
  const ACE_Time_Value* until = nullptr;
  if (seconds != 0) {
    deadline = ACE_OS::gettimeofday() + ACE_Time_Value(time_t(seconds));
    until = &deadline;
  }
  for (;;) {
    if (ACE_Thread_Manager::instance()->wait(until, false, true) == -1) {
      if (errno == ETIME) return kWaitTimedOut;
      drel::wire::LogLine(LM_ERROR, "ERROR: Failed to wait for server's thread completion: %m");
      return -1;
    }
    {
      LSRV_Guard guard(mLock);
      switch (mState.load()) {
        case kStateRestarting:
          while (mState.load() == kStateRestarting) mRestartCondition.Wait(mLock);
          continue;  // the new pool threads
        case kStateShuttingDown:
          while (mState.load() == kStateShuttingDown) mShutdownCondition.Wait(mLock);
          return 0;
        case kStateStopped:
          return 0;
        default:
          break;
      }
    }
    // Starting or running without pool threads yet (a start on another thread): look
    // again shortly instead of spinning.
    ACE_OS::sleep(ACE_Time_Value(0, 50000));
  }
}

int L_TP_Reactor_Server::Stop() {
  if (!IsActiveState(mState.load())) return -1;
  L_Server_Base::Stop();
  LSRV_Guard guard(mLock);
  // Tested again under the lock: of two stops (host and a client's shutdown)
  // only the first runs the clean-up.
  if (!IsActiveState(mState.load())) return -1;
  drel::wire::LogLine(LM_DEBUG, "Shutting down server...");
  mState = kStateShuttingDown;
  Close();
  mState = kStateStopped;
  mShutdownCondition.Broadcast();
  drel::wire::LogLine(LM_TRACE, "Server terminated");
  return 0;
}

int L_TP_Reactor_Server::Restart() {
  L_Server_Base::Restart();
  {
    LSRV_Guard guard(mLock);
    // Only a running server is restarted: one that starts, restarts or stops
    // already is left to that.
    if (mState.load() != kStateRunning) return -1;
    drel::wire::LogLine(LM_DEBUG, "Restart request received...");
    mState = kStateRestarting;
    Close();
  }
  const int result = Start();
  LSRV_Guard guard(mLock);
  mRestartCondition.Broadcast();
  if (result == -1) return -1;
  drel::wire::LogLine(LM_TRACE, "Server successfully restarted");
  return 0;
}

int L_TP_Reactor_Server::Open() {
  LSRV_RequireHeld(mLock, "the reactor server opens without the server lock");
  L_Server_Base::Open();
  ACE_Reactor* reactor = ACE_Reactor::instance();
  if (mPortHandlerMakers.strategies == nullptr) {
    ACE_ERROR((LM_ERROR, ACE_TEXT("%D (TID %t): ERROR: nothing makes the connections of the ports\n")));
    return -1;
  }
  mStrategies = mPortHandlerMakers.strategies(*this, reactor);
  if (mReactorClosed) {
    // Closed by the previous stop or restart.
    reactor->open(1024);
    reactor->reset_reactor_event_loop();
    mReactorClosed = false;
  }

  if (PORT != 0) {
    ACE_INET_Addr addr(PORT);
    if (mAcceptor.open(addr, reactor, mStrategies.creation.get(), mStrategies.accept.get(), nullptr, nullptr, nullptr, nullptr, 1, 1) ==
        -1) {
      OnOpenFailed();
      drel::wire::LogLine(LM_ERROR, "ERROR: %m");
      return -1;
    }
  }
  if (PORT_HTTP != 0) {
    ACE_INET_Addr addr(PORT_HTTP);
    if (mHTTPAcceptor.open(addr, reactor, mStrategies.httpCreation.get(), mStrategies.httpAccept.get(), nullptr, nullptr, nullptr,
                           nullptr, 1, 1) == -1) {
      OnOpenFailed();
      drel::wire::LogLine(LM_ERROR, "HTTP ERROR: %m");
      return -1;
    }
  }
  if (PORT_SNMP != 0 && mPortHandlerMakers.snmpAgent != nullptr) {
    mSNMPHandler = mPortHandlerMakers.snmpAgent(PORT_SNMP, mSNMPReadCommunity, mSNMPWriteCommunity);
    // Close removes and deletes the handler, also after a failed registration.
    if (reactor->register_handler(mSNMPHandler, ACE_Event_Handler::READ_MASK) == -1) {
      ACE_ERROR((LM_ERROR, ACE_TEXT("ACE_Reactor::register_handler")));
      return -1;
    }
  }
  if (PORT_SSL != 0) {
    SSL_CTX* context = ACE_SSL_Context::instance()->context();
    const std::string certificate = mSSLCertificate.ToUTF8();
    const std::string key = mSSLPrivateKey.ToUTF8();
    // Loaded on every open, so a restart takes new files.
    if (context == nullptr || SSL_CTX_use_certificate_file(context, certificate.c_str(), SSL_FILETYPE_PEM) <= 0 ||
        SSL_CTX_use_PrivateKey_file(context, key.c_str(), SSL_FILETYPE_PEM) <= 0 ||
        SSL_CTX_check_private_key(context) <= 0) {
      OnOpenFailed();
      drel::wire::LogLine(LM_ERROR, "SSL PRIVATE KEY OR CERTIFICATE ERROR");
      return -1;
    }
    ACE_INET_Addr addr(PORT_SSL);
    if (mSSLAcceptor.open(addr, reactor, mStrategies.sslCreation.get(), mStrategies.sslAccept.get(), nullptr, nullptr, nullptr,
                          nullptr, 1, 1) == -1) {
      OnOpenFailed();
      drel::wire::LogLine(LM_ERROR, "SSL ERROR: %m");
      return -1;
    }
  }
  // The listeners are looked at during a reactor round too, not only at its select.
  L_TP_Reactor* pool = static_cast<L_TP_Reactor*>(reactor->implementation());
  pool->ClearPromptHandles();
  if (PORT != 0) pool->AddPromptHandle(mAcceptor.get_handle());
  if (PORT_HTTP != 0) pool->AddPromptHandle(mHTTPAcceptor.get_handle());
  if (PORT_SSL != 0) pool->AddPromptHandle(mSSLAcceptor.get_handle());
  // Their threads wait for work, which only the reactor's threads hand them.
  mLongWorkPool.Start(kLongWorkThreads, [this] { ApplyLogSettings(); });
  mLockWaitPool.Start(int(THREADS), [this] { ApplyLogSettings(); });
  mConditionWatch.Start([this] { ApplyLogSettings(); });
  return 0;
}

int L_TP_Reactor_Server::BeginServing() {
  LSRV_RequireHeld(mLock, "the reactor's threads start without the server lock");
  // Connections are made only while the server runs.
  mState = kStateRunning;
  std::pair<ACE_Reactor*, int> poolArgs(ACE_Reactor::instance(), int(THREADS));
  if (mThreadPool.open(&poolArgs) == -1) {
    OnOpenFailed();
    drel::wire::LogLine(LM_ERROR, "ERROR: %m");
    return -1;
  }
  return 0;
}

void L_TP_Reactor_Server::Close() {
  ACE_Reactor* reactor = ACE_Reactor::instance();
  // The event loop ends and the pool is joined before the listeners close:
  // closing a listener clears its strategies at once, and a pool thread still
  // inside its accept would then use them. Everything up to OnClose runs with
  // every level of the server lock let go: a pool thread closing a connection
  // holds the reactor token and then takes the server lock (to leave the client
  // map), and one in a request may be waiting for it. No connection is created
  // meanwhile: the state is no longer running.
  const int levels = ReleaseServerLockCompletely();
  try {
    reactor->end_reactor_event_loop();
  } catch (...) {
    drel::wire::LogCaughtException("the stop's end of the reactor's event loop");
  }
  ACE_Thread_Manager::instance()->wait();
  // The requests handed to the work pools end before the connections close: each queues its
  // reply and gives its connection back to the reactor (which no longer dispatches it).
  // Nothing hands them more: only the reactor's threads do, and the replies that wait for a
  // connection's end, which run first (what they hand on still finds the pools).
  mConditionWatch.Stop();
  mLongWorkPool.Stop();
  mLockWaitPool.Stop();
  try {
    DetachKeptConnection();
  } catch (...) {
    drel::wire::LogCaughtException("the stop's release of the kept connection");
  }
  // Each step on its own: whatever fails, the stop goes on to the stopped state.
  try {
    static_cast<L_TP_Reactor*>(reactor->implementation())->ClearPromptHandles();
    mAcceptor.close();
    mSSLAcceptor.close();
    mHTTPAcceptor.close();
  } catch (...) {
    drel::wire::LogCaughtException("the stop's close of the listeners");
  }
  try {
    if (mSNMPHandler) reactor->remove_handler(mSNMPHandler, ACE_Event_Handler::READ_MASK | ACE_Event_Handler::DONT_CALL);
  } catch (...) {
    drel::wire::LogCaughtException("the stop's removal of the SNMP agent");
  }
  delete mSNMPHandler;
  mSNMPHandler = nullptr;
  try {
    // Closes the remaining connection handlers (their handle_close runs).
    reactor->close();
    mReactorClosed = true;
  } catch (...) {
    drel::wire::LogCaughtException("the stop's close of the reactor");
  }
  ReacquireServerLock(levels);
  try {
    OnClose();
  } catch (...) {
    drel::wire::LogCaughtException("the stop's close of the server");
  }
  mStrategies = PortStrategies();
}

void L_TP_Reactor_Server::DetachKeptConnection() {
  ACE_HANDLE handle = ACE_INVALID_HANDLE;
  L_TP_Reactor_ClientHandler_Ex* kept = nullptr;
  {
    LSRV_Guard guard(mLock);
    mKeptDetached = false;
    if (!mKept) return;
    handle = ACE_HANDLE(mKeptId);
    kept = mKept;
  }
  // The pool has ended and nothing is accepted: the handle can name no newer connection.
  // It is still the kept one only while the reactor holds that handler under it (another
  // thread's cancel may have closed it since the restart was asked for).
  ACE_Reactor* reactor = ACE_Reactor::instance();
  ACE_Event_Handler* registered = nullptr;
  const bool found = reactor->handler(handle, ACE_Event_Handler::READ_MASK, &registered) == 0;
  // The look added a reference to what it found (the handlers are reference counted).
  const ACE_Event_Handler_var lookedAt(found ? registered : nullptr);
  if (!found || registered != kept) return;
  // Every event of it, its write events too (replies waiting in its queue).
  if (reactor->remove_handler(handle, ACE_Event_Handler::ALL_EVENTS_MASK | ACE_Event_Handler::DONT_CALL) != 0) return;
  // Out of the reactor nobody but this restart reaches it: its timer goes without a close.
  reactor->cancel_timer(kept, 1);
  LSRV_Guard guard(mLock);
  mKeptDetached = true;
}

int L_TP_Reactor_Server::RestartKeeping(luint32 connectionId, L_TP_Reactor_ClientHandler_Ex* connection) {
  {
    LSRV_Guard guard(mLock);
    mKeptId = connectionId;
    mKept = connection;
    mKeptDetached = false;
  }
  const int result = Restart();
  bool detached = false;
  {
    LSRV_Guard guard(mLock);
    detached = mKeptDetached;
    mKept = nullptr;
    mKeptId = 0;
    mKeptDetached = false;
  }
  if (!detached) return result;
  // No lock is held: back into the new reactor, or closed when the server did not come back
  // (nothing else would ever close it).
  if (result != -1) {
    connection->OnRestarted();
    if (connection->Reattach() == 0) return result;
  }
  connection->handle_close(ACE_INVALID_HANDLE, ACE_Event_Handler::ALL_EVENTS_MASK);
  return result;
}

size_t L_TP_Reactor_Server::get_HandleBound() const {
  ACE_Reactor* reactor = ACE_Reactor::instance();
  return reactor ? std::min<size_t>(reactor->size(), FD_SETSIZE) : size_t(FD_SETSIZE);
}

bool L_TP_Reactor_Server::IsReservedForAdministrators(ACE_HANDLE handle) const {
  const size_t bound = get_HandleBound();
  const size_t reserved = get_AdminReservedConnections();
  return handle != ACE_INVALID_HANDLE && size_t(handle) < bound && size_t(handle) + reserved >= bound;
}

void L_TP_Reactor_Server::EnterAwaitingLogin(L_TP_Reactor_ClientHandler_Ex* connection, const ACE_Time_Value& yieldsAt) {
  ACE_GUARD(ACE_Thread_Mutex, guard, mAwaitingLoginLock);
  if (connection->mAwaitingLogin) return;
  connection->mAwaitingEntry = mAwaitingLogin.insert(mAwaitingLogin.end(), {connection, yieldsAt});
  connection->mAwaitingLogin = true;
}

void L_TP_Reactor_Server::LeaveAwaitingLogin(L_TP_Reactor_ClientHandler_Ex* connection) {
  ACE_GUARD(ACE_Thread_Mutex, guard, mAwaitingLoginLock);
  if (!connection->mAwaitingLogin) return;
  mAwaitingLogin.erase(connection->mAwaitingEntry);
  connection->mAwaitingLogin = false;
}

void L_TP_Reactor_Server::MakeRoomForNewcomer() {
  ACE_HANDLE ended = ACE_INVALID_HANDLE;
  {
    ACE_GUARD(ACE_Thread_Mutex, guard, mAwaitingLoginLock);
    if (mAwaitingLogin.empty()) return;
    L_TP_Reactor_ClientHandler_Ex* oldest = mAwaitingLogin.front().connection;
    if (oldest->Now() < mAwaitingLogin.front().yieldsAt) return;
    mAwaitingLogin.pop_front();
    oldest->mAwaitingLogin = false;
    // Under the lock: a connection leaves the list before its socket closes.
    ended = oldest->get_handle();
    oldest->EndAtItsNextEvent();
  }
  drel::wire::LogLine(LM_DEBUG, int(ended), "Connection closed before its login: a newcomer needs its slot.");
}

std::string L_TP_Reactor_Server::PeerHostName(const ACE_INET_Addr& addr) const {
  char dotted[INET6_ADDRSTRLEN + 1] = {0};
  addr.get_host_addr(dotted, sizeof dotted);
  if (!mUseDNS) return dotted;
  char name[MAXHOSTNAMELEN + 1] = {0};
  if (addr.get_host_name(name, sizeof name) == -1 || std::strcmp(name, "<unknown>") == 0) return dotted;
  return name;
}

namespace {

// Whether a connection waits in the listening socket's queue now.
bool ConnectionWaiting(ACE_HANDLE listener) {
  pollfd socket = {listener, POLLIN, 0};
  return ::poll(&socket, 1, 0) == 1 && (socket.revents & POLLIN) != 0;
}

// The connections one readiness event of a listener accepts at most before the listener
// goes back to the reactor (the other handles of the round then get their turn).
const int kAcceptsPerEvent = 64;

}  // namespace

template <class Handler, class PeerAcceptor>
int LSRV_Acceptor<Handler, PeerAcceptor>::handle_input(ACE_HANDLE listener) {
  // Whatever fails here, the listener stays registered (0) and errno is as it was.
  ACE_Errno_Guard error(errno);
  auto* strategy = static_cast<L_Accept_Strategy<Handler, PeerAcceptor>*>(this->accept_strategy_);
  for (int i = 0; i < kAcceptsPerEvent; ++i) {
    if (i > 0 && !ConnectionWaiting(listener)) break;
    Handler* handler = nullptr;
    // Refused while the server is not running: the connections wait in the queue.
    if (this->make_svc_handler(handler) == -1) break;
    const LSRV_AcceptOutcome outcome = strategy->Accept(handler);
    if (outcome == kNoConnection) break;
    // The activation (the handler's open) closes the handler when it fails.
    if (outcome == kConnectionAccepted) this->activate_svc_handler(handler);
  }
  return 0;
}

template class LSRV_Acceptor<L_TP_Reactor_ClientHandler_NoSecure, ACE_SOCK_Acceptor>;
template class LSRV_Acceptor<L_TP_Reactor_ClientHandler_SSL, ACE_SSL_SOCK_Acceptor>;
