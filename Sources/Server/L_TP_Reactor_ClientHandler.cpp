#include "Server/L_TP_Reactor_ClientHandler.h"

#include <ace/ACE.h>
#include <ace/Guard_T.h>
#include <ace/Log_Msg.h>
#include <ace/Reactor.h>
#include <ace/Timer_Queue.h>

#include <sys/socket.h>

#include <string>
#include <type_traits>

#include "LNETW_ByteOrder.h"
#include "LNETW_Trace.h"
#include "Server/L_TP_Reactor.h"
#include "Server/L_TP_Reactor_Server.h"

using drel::luint32;
using drel::luint64;

namespace {

// Period of the idle check after its first run.
const ACE_Time_Value kCheckPeriod(60);
// The login time when MaxTransferTimeout is 0.
const time_t kDefaultLoginSeconds = 30;

// How often the connection's timer looks for a packet that stopped arriving: an eighth of
// the transfer time-out, 1 to 5 seconds, so that such a packet ends the connection within
// the time-out and a little; none without a time-out.
ACE_Time_Value TransferCheckPeriod(ACE_Time_Value transferTimeout, const ACE_Time_Value& loginTimeout) {
  if (transferTimeout == ACE_Time_Value::zero) transferTimeout = loginTimeout;
  if (transferTimeout == ACE_Time_Value::zero) return ACE_Time_Value::zero;
  const time_t seconds = transferTimeout.sec() / 8;
  return ACE_Time_Value(seconds < 1 ? 1 : seconds > 5 ? 5 : seconds);
}

}  // namespace

// ---- L_TP_Reactor_ClientHandler

L_TP_Reactor_ClientHandler::L_TP_Reactor_ClientHandler() {
  reference_counting_policy().value(ACE_Event_Handler::Reference_Counting_Policy::ENABLED);
}

L_TP_Reactor_ClientHandler::~L_TP_Reactor_ClientHandler() {
  // The last release deletes the stream, which closes the socket.
  if (mOStream) mOStream->Release();
  if (mIStream) mIStream->Release();
}

void L_TP_Reactor_ClientHandler::AttachStream(drel::I_IStream* stream) {
  if (stream == nullptr) return;
  mIStream = stream;
  mIStream->AddRef();
  mOStream = static_cast<drel::I_OStream*>(stream->QueryInterface(1501));
  if (mOStream) mOStream->AddRef();
}

int L_TP_Reactor_ClientHandler::open(void*) {
  // Not under the handler lock: the reactor dispatches with its token held and
  // then takes the handler lock, so holding the handler lock while waiting for
  // the token could deadlock.
  return reactor() ? reactor()->register_handler(this, ACE_Event_Handler::READ_MASK) : -1;
}

int L_TP_Reactor_ClientHandler::handle_close(ACE_HANDLE, ACE_Reactor_Mask) {
  {
    ACE_GUARD_RETURN(ACE_Recursive_Thread_Mutex, guard, mHandlerLock, -1);
    CloseSocket();
  }
  // The maker's reference: the reactor's, the timer's and a running upcall's may outlive it.
  remove_reference();
  return 0;
}

int L_TP_Reactor_ClientHandler::close(u_long) {
  return handle_close(ACE_INVALID_HANDLE, ACE_Event_Handler::ALL_EVENTS_MASK);
}

// ---- L_TP_Reactor_ClientHandler_Ex

L_TP_Reactor_ClientHandler_Ex::L_TP_Reactor_ClientHandler_Ex(L_TP_Reactor_Server* server, bool withTimeouts)
    : mServer(server) {
  if (!server) return;
  // Every connection of a port has the login time, the HTTP port's bare ones too.
  const time_t transferSeconds = time_t(server->get_MaxTransferTimeout());
  mLoginTimeout = ACE_Time_Value(transferSeconds == 0 ? kDefaultLoginSeconds : transferSeconds);
  if (withTimeouts) {
    mExecutionTimeout = ACE_Time_Value(time_t(server->get_MaxExecutionClientTimeout()) * 60);
    mIdleTimeout = ACE_Time_Value(time_t(server->get_MaxIdleClientTimeout()) * 60);
    mTransferTimeout = ACE_Time_Value(transferSeconds);
  }
}

L_TP_Reactor_ClientHandler_Ex::~L_TP_Reactor_ClientHandler_Ex() = default;

ACE_Time_Value L_TP_Reactor_ClientHandler_Ex::Now() const {
  ACE_Reactor* r = reactor();
  if (r && r->timer_queue()) return r->timer_queue()->gettimeofday();
  return ACE_OS::gettimeofday();
}

ACE_Time_Value L_TP_Reactor_ClientHandler_Ex::get_CheckInterval() const {
  const ACE_Time_Value zero = ACE_Time_Value::zero;
  if (mExecutionTimeout == zero) return mIdleTimeout;
  if (mIdleTimeout == zero || mExecutionTimeout <= mIdleTimeout) return mExecutionTimeout;
  return mIdleTimeout;
}

int L_TP_Reactor_ClientHandler_Ex::open(void* arg) {
  {
    ACE_GUARD_RETURN(ACE_Recursive_Thread_Mutex, guard, mHandlerLock, -1);
    // The idle time counts from the opening, not from the clock's origin.
    mOpenedTime = Now();
    mLastActivityTime = mOpenedTime;
    mLastTransferProgress = mOpenedTime;
  }
  // Before the registration, after which the handler is no longer this thread's.
  if (mServer && IsAwaitingLogin()) mServer->EnterAwaitingLogin(this, mOpenedTime + mLoginTimeout * 0.5);
  return ScheduleAndRegister(arg);
}

int L_TP_Reactor_ClientHandler_Ex::Reattach() { return ScheduleAndRegister(nullptr); }

int L_TP_Reactor_ClientHandler_Ex::ScheduleAndRegister(void* arg) {
  // The timer first, the registration last: once registered, input (and a close that
  // deletes this object) may run on another pool thread at once. Neither reactor call is
  // made under the handler lock, which the reactor's own dispatching takes after the
  // reactor token.
  const ACE_Time_Value interval = get_CheckInterval();
  const ACE_Time_Value tick = TransferCheckPeriod(mTransferTimeout, mLoginTimeout);
  {
    ACE_GUARD_RETURN(ACE_Recursive_Thread_Mutex, guard, mHandlerLock, -1);
    mNextIdleCheck = Now() + interval;
  }
  mTimerId = -1;
  if (tick > ACE_Time_Value::zero)
    mTimerId = reactor()->schedule_timer(this, nullptr, tick, tick);
  else if (interval > ACE_Time_Value::zero)
    mTimerId = reactor()->schedule_timer(this, nullptr, interval, kCheckPeriod);
  if ((tick > ACE_Time_Value::zero || interval > ACE_Time_Value::zero) && mTimerId == -1) return -1;
  if (L_TP_Reactor_ClientHandler::open(arg) == -1) {
    if (mTimerId != -1) reactor()->cancel_timer(mTimerId, nullptr, 1);
    mTimerId = -1;
    return -1;
  }
  return 0;
}

int L_TP_Reactor_ClientHandler_Ex::handle_input(ACE_HANDLE) {
  ACE_GUARD_RETURN(ACE_Recursive_Thread_Mutex, guard, mHandlerLock, -1);
  mRequestStartTime = Now();
  mRequestInProgress = true;
  return 0;
}

void L_TP_Reactor_ClientHandler_Ex::MarkRequestAnswered() {
  ACE_GUARD(ACE_Recursive_Thread_Mutex, guard, mHandlerLock);
  mLastActivityTime = Now();
  mRequestInProgress = false;
}

void L_TP_Reactor_ClientHandler_Ex::put_TransferPending(bool pending) {
  ACE_GUARD(ACE_Recursive_Thread_Mutex, guard, mHandlerLock);
  mTransferPending = pending;
  if (pending) mLastTransferProgress = Now();
  MarkPrompt(pending);
}

void L_TP_Reactor_ClientHandler_Ex::MarkPrompt(bool prompt) {
  // Only the slots of the process reactor: no reactor call, no token.
  if (prompt == mPrompt || !mPromptAllowed) return;
  L_TP_Reactor* pool = PoolReactor();
  if (!pool) return;
  if (prompt)
    pool->AddPromptHandle(get_handle());
  else
    pool->RemovePromptHandle(get_handle());
  mPrompt = prompt;
}

bool L_TP_Reactor_ClientHandler_Ex::OthersAwaitTheReactor() {
  L_TP_Reactor* pool = PoolReactor();
  return !pool || pool->OthersReady(get_handle());
}

L_TP_Reactor* L_TP_Reactor_ClientHandler_Ex::PoolReactor() const {
  return reactor() ? dynamic_cast<L_TP_Reactor*>(reactor()->implementation()) : nullptr;
}

bool L_TP_Reactor_ClientHandler_Ex::IsIdle() {
  ACE_GUARD_RETURN(ACE_Recursive_Thread_Mutex, guard, mHandlerLock, false);
  return !mRequestInProgress && mIdleTimeout != ACE_Time_Value::zero && Now() - mLastActivityTime >= mIdleTimeout;
}

void L_TP_Reactor_ClientHandler_Ex::put_OutputState(bool pending, bool progressed) {
  ACE_GUARD(ACE_Recursive_Thread_Mutex, guard, mHandlerLock);
  // The wait counts from the moment bytes began to wait, or last went out.
  if (progressed || (pending && !mOutputPending)) mLastOutputProgress = Now();
  mOutputPending = pending;
}

bool L_TP_Reactor_ClientHandler_Ex::IsLoginOverdue() {
  const bool awaitingLogin = IsAwaitingLogin();
  ACE_GUARD_RETURN(ACE_Recursive_Thread_Mutex, guard, mHandlerLock, false);
  const ACE_Time_Value now = Now();
  // Counted from the opening whatever arrives meanwhile: a login sent a byte at a time
  // keeps its packet's transfer going, never the slot past the login time. A begun packet
  // that has had no bytes for half the transfer time-out is that time-out's to end (with
  // its own log line): it ends within the time-out of its last bytes.
  const bool stalling = mTransferPending && mTransferTimeout != ACE_Time_Value::zero &&
                        now - mLastTransferProgress >= mTransferTimeout * 0.5;
  return awaitingLogin && !stalling && mLoginTimeout != ACE_Time_Value::zero && now - mOpenedTime >= mLoginTimeout;
}

bool L_TP_Reactor_ClientHandler_Ex::IsTransferStalled() {
  ACE_GUARD_RETURN(ACE_Recursive_Thread_Mutex, guard, mHandlerLock, false);
  const ACE_Time_Value now = Now();
  if (mTransferTimeout == ACE_Time_Value::zero) return false;
  return (mTransferPending && now - mLastTransferProgress >= mTransferTimeout) ||
         (mOutputPending && now - mLastOutputProgress >= mTransferTimeout);
}

void L_TP_Reactor_ClientHandler_Ex::Cancel() { EndAtItsNextEvent(); }

void L_TP_Reactor_ClientHandler_Ex::EndAtItsNextEvent() {
  mCancelled.store(true);
  // The receiving side only: the reactor reports its end as input at once, and the
  // connection's own handler, on a pool thread, closes it as at a disconnect; the peer sees
  // the close once the session has ended.
  const ACE_HANDLE handle = get_handle();
  if (handle != ACE_INVALID_HANDLE) ::shutdown(handle, SHUT_RD);
}

luint64 L_TP_Reactor_ClientHandler_Ex::get_LastActivityTime() {
  ACE_GUARD_RETURN(ACE_Recursive_Thread_Mutex, guard, mHandlerLock, 0);
  return luint64(mLastActivityTime.msec());
}

luint64 L_TP_Reactor_ClientHandler_Ex::get_LoginTime() {
  ACE_GUARD_RETURN(ACE_Recursive_Thread_Mutex, guard, mHandlerLock, 0);
  return luint64(mOpenedTime.msec());
}

int L_TP_Reactor_ClientHandler_Ex::handle_timeout(const ACE_Time_Value& now, const void*) {
  ACE_GUARD_RETURN(ACE_Recursive_Thread_Mutex, timerGuard, mTimerLock, 0);
  // A close that has begun waits for this check to end; one that begins later finds the
  // timer gone. Either way nothing here may reach its socket after the check.
  if (mCloseBegun.load()) return 0;
  bool checkIdle = false;
  {
    ACE_Guard<ACE_Recursive_Thread_Mutex> guard(mHandlerLock);
    if (now >= mNextIdleCheck) {
      checkIdle = true;
      mNextIdleCheck = now + kCheckPeriod;
    }
  }
  bool drop = false;
  if (IsTransferStalled()) {
    drop = OnTransferTimeout();
  } else if ((checkIdle && IsIdle()) || IsLoginOverdue()) {
    drop = OnIdleTimeout();
    if (drop) drel::wire::LogLine(LM_DEBUG, get_handle(), "Connection idle timeout reached");
  }
  // Its own next input event closes it, on the thread the reactor gives it: a removal from
  // here would close it under an event of its that runs meanwhile (the peer's own close, say).
  if (drop) EndAtItsNextEvent();
  return 0;
}

int L_TP_Reactor_ClientHandler_Ex::handle_close(ACE_HANDLE handle, ACE_Reactor_Mask mask) {
  if (!BeginClose()) return 0;
  return FinishClose(handle, mask);
}

int L_TP_Reactor_ClientHandler_Ex::FinishClose(ACE_HANDLE handle, ACE_Reactor_Mask mask) {
  long timer = -1;
  {
    ACE_GUARD_RETURN(ACE_Recursive_Thread_Mutex, guard, mTimerLock, -1);
    timer = mTimerId;
    mTimerId = -1;
  }
  {
    // Before the socket closes: its handle may name the next connection.
    ACE_GUARD_RETURN(ACE_Recursive_Thread_Mutex, guard, mHandlerLock, -1);
    MarkPrompt(false);
    mPromptAllowed = false;
  }
  // No lock of this handler is held here: the cancel may wait for the reactor's token.
  if (timer != -1 && reactor()) reactor()->cancel_timer(timer, nullptr, 1);
  // A close of the input side leaves the write events registered when the outgoing queue
  // was waiting: nothing of the handler may stay in the reactor once it is deleted.
  if (reactor() && get_handle() != ACE_INVALID_HANDLE)
    reactor()->remove_handler(get_handle(), ACE_Event_Handler::ALL_EVENTS_MASK | ACE_Event_Handler::DONT_CALL);
  if (mServer) {
    mServer->LeaveAwaitingLogin(this);
    // A session's end has taken it out of the map already, under the locks: the close then
    // waits for no statement that holds the server lock. Only one still in the map (a
    // connection that never became a session, or a close at a stop) takes that lock here.
    if (mServer->HoldsClient(luint32(get_handle()), this)) {
      LSRV_Guard serverGuard(mServer->get_ServerLock());
      mServer->UnregisterClient(luint32(get_handle()), this);
    }
  }
  return L_TP_Reactor_ClientHandler::handle_close(handle, mask);
}

// ---- socket variants

template <class S>
L_TP_Reactor_ClientHandler_Socket<S>::L_TP_Reactor_ClientHandler_Socket(L_TP_Reactor_Server* server,
                                                                         bool withTimeouts)
    : L_TP_Reactor_ClientHandler_Ex(server, withTimeouts) {
  const drel::luint32 timeout = server ? server->get_MaxTransferTimeout() : 0;
  AttachStream(CreateSocketStream(timeout, 0, std::is_same<S, SSL_SOCK_Stream>::value));
  if (mIStream) mSocket = dynamic_cast<S*>(mIStream);
}

template <class S>
int L_TP_Reactor_ClientHandler_Socket<S>::open(void* arg) {
  // No read of the connection may wait for the client (a TLS read would, on a blocking
  // socket, whatever it was asked for); writes wait up to the transfer time-out.
  if (ACE::set_flags(get_handle(), ACE_NONBLOCK) == -1) return -1;
  return L_TP_Reactor_ClientHandler_Ex::open(arg);
}

template <class S>
int L_TP_Reactor_ClientHandler_Socket<S>::handle_input(ACE_HANDLE) {
  if (get_IsCancelled()) return -1;
  char buffer[4096];
  for (;;) {
    const ssize_t n = mSocket->ReceiveNow(buffer, sizeof buffer);
    if (n == S::kNothingYet) return 0;
    if (n <= 0) return -1;  // the peer closed, or the socket failed
  }
}

template <class S>
bool L_TP_Reactor_ClientHandler_Socket<S>::SendGreeting() {
  drel::luint8 greeting[4];
  drel::wire::PutU32(greeting, luint32(get_handle()));
  return mSocket->SendAll(greeting, sizeof greeting);
}

template <class S>
int L_TP_Reactor_ClientHandler_Socket<S>::PrepareConnection() {
  if (mPrepared) return 1;
  const int step = mSocket->AcceptHandshake();
  if (step <= 0) return step;
  mPrepared = true;
  if (!std::is_same<S, SSL_SOCK_Stream>::value) return 1;
  // The greeting of an SSL connection travels inside TLS, so it follows the handshake.
  put_TransferPending(false);
  if (!SendGreeting()) return -1;
  if (mServer && drel::wire::LogEnabled(LM_DEBUG)) {
    const std::string host = drel::wire::LogText(mServer->PeerHostName(mPeerAddr));
    drel::wire::LogLine(LM_DEBUG, get_handle(), "SSL connection established with '%s:%d'.", host.c_str(),
                        int(mPeerAddr.get_port_number()));
  }
  return 1;
}

template class L_TP_Reactor_ClientHandler_Socket<SOCK_Stream>;
template class L_TP_Reactor_ClientHandler_Socket<SSL_SOCK_Stream>;

L_TP_Reactor_ClientHandler_NoSecure::L_TP_Reactor_ClientHandler_NoSecure(L_TP_Reactor_Server* server)
    : L_TP_Reactor_ClientHandler_Socket<SOCK_Stream>(server, true) {}

L_TP_Reactor_ClientHandler_NoSecure::L_TP_Reactor_ClientHandler_NoSecure(ACE_Thread_Manager*,
                                                                         L_TP_Reactor_Server* server)
    : L_TP_Reactor_ClientHandler_Socket<SOCK_Stream>(server, false) {}

L_TP_Reactor_ClientHandler_SSL::L_TP_Reactor_ClientHandler_SSL(L_TP_Reactor_Server* server)
    : L_TP_Reactor_ClientHandler_Socket<SSL_SOCK_Stream>(server, true) {}

L_TP_Reactor_ClientHandler_SSL::L_TP_Reactor_ClientHandler_SSL(ACE_Thread_Manager*, L_TP_Reactor_Server* server)
    : L_TP_Reactor_ClientHandler_Socket<SSL_SOCK_Stream>(server, false) {}

int L_TP_Reactor_ClientHandler_SSL::open(void* arg) {
  // Nothing can have been read yet: the handshake is pending from the opening.
  {
    ACE_GUARD_RETURN(ACE_Recursive_Thread_Mutex, guard, mHandlerLock, -1);
    mTransferPending = true;
  }
  return L_TP_Reactor_ClientHandler_Socket<SSL_SOCK_Stream>::open(arg);
}
