#include "Server/L_TP_Reactor_ClientHandler.h"

#include <ace/Guard_T.h>
#include <ace/Log_Msg.h>
#include <ace/Reactor.h>
#include <ace/Timer_Queue.h>

#include <cerrno>
#include <type_traits>

#include "Server/L_TP_Reactor_Server.h"

using drel::luint32;
using drel::luint64;

namespace {

// Period of the idle check after its first run.
const ACE_Time_Value kCheckPeriod(60);

// Releases every level of a recursive lock this thread holds.
void ReleaseCompletely(ACE_Recursive_Thread_Mutex& lock) {
  while (lock.release() == 0) {
  }
}

}  // namespace

// ---- L_TP_Reactor_ClientHandler

L_TP_Reactor_ClientHandler::L_TP_Reactor_ClientHandler() = default;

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
  delete this;
  return 0;
}

int L_TP_Reactor_ClientHandler::close(u_long) {
  return handle_close(ACE_INVALID_HANDLE, ACE_Event_Handler::ALL_EVENTS_MASK);
}

// ---- L_TP_Reactor_ClientHandler_Ex

L_TP_Reactor_ClientHandler_Ex::L_TP_Reactor_ClientHandler_Ex(L_TP_Reactor_Server* server, bool withTimeouts)
    : mServer(server) {
  if (server && withTimeouts) {
    mExecutionTimeout = ACE_Time_Value(time_t(server->get_MaxExecutionClientTimeout()) * 60);
    mIdleTimeout = ACE_Time_Value(time_t(server->get_MaxIdleClientTimeout()) * 60);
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
  }
  // The timer first, the registration last: once registered, input (and a
  // close that deletes this object) may run on another pool thread at once.
  // Neither reactor call is made under the handler lock, which the reactor's
  // own dispatching takes after the reactor token.
  const ACE_Time_Value interval = get_CheckInterval();
  if (interval > ACE_Time_Value::zero) {
    mTimerId = reactor()->schedule_timer(this, nullptr, interval, kCheckPeriod);
    if (mTimerId == -1) return -1;
  }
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

void L_TP_Reactor_ClientHandler_Ex::EndRequest() {
  ACE_GUARD(ACE_Recursive_Thread_Mutex, guard, mHandlerLock);
  mLastActivityTime = Now();
  mRequestInProgress = false;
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
  mTimerLock.acquire();
  bool idle = false;
  {
    ACE_GUARD_RETURN(ACE_Recursive_Thread_Mutex, guard, mHandlerLock, 0);
    idle = !mRequestInProgress && mIdleTimeout != ACE_Time_Value::zero && now - mLastActivityTime >= mIdleTimeout;
  }
  if (!idle) {
    mTimerLock.release();
    return 0;
  }
  OnIdleTimeout();
  ACE_DEBUG((LM_DEBUG, ACE_TEXT("%D (TID %t): (UID %d) Connection idle timeout reached\n"), int(get_handle())));
  // The removal runs handle_close on this thread, which takes the timer lock
  // again and deletes this object.
  ReleaseCompletely(mTimerLock);
  reactor()->remove_handler(this, ACE_Event_Handler::READ_MASK);
  return 0;
}

int L_TP_Reactor_ClientHandler_Ex::handle_close(ACE_HANDLE handle, ACE_Reactor_Mask mask) {
  {
    ACE_GUARD_RETURN(ACE_Recursive_Thread_Mutex, guard, mTimerLock, -1);
    if (mTimerId != -1 && reactor()) reactor()->cancel_timer(mTimerId, nullptr, 1);
    mTimerId = -1;
  }
  if (mServer) mServer->UnregisterClient(luint32(get_handle()), this);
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
int L_TP_Reactor_ClientHandler_Socket<S>::handle_input(ACE_HANDLE) {
  char buffer[4096];
  const ssize_t n = mSocket->recv(buffer, sizeof buffer, mSocket->get_Timeout());
  if (n > 0) return 0;
  if (n < 0 && (errno == EWOULDBLOCK || errno == EAGAIN || errno == ETIME || errno == EINTR)) return 0;
  return -1;  // the peer closed, or the socket failed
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
