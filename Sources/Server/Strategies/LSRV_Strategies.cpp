#include "Server/Strategies/LSRV_Strategies.h"

#include <ace/Log_Msg.h>
#include <ace/OS_NS_unistd.h>
#include <ace/Reactor.h>
#include <ace/Svc_Handler.h>

#include <cerrno>
#include <new>

#include "LShared/Exceptions.h"
#include "Server/ClientHandlers/LSRV_Client_Handler_NoSecure.h"
#include "Server/ClientHandlers/LSRV_Client_Handler_SSL.h"
#include "Server/L_TP_Reactor_Server.h"

using drel::luint32;

namespace {

// While the server starts or restarts the listening socket stays readable and
// every refusal comes straight back; a short pause keeps the pool from spinning.
void PauseAfterRefusal() { ACE_OS::sleep(ACE_Time_Value(0, 10000)); }

// The creation step shared by the ports: refuse unless the server runs, else
// create the handler and give it ACE's base creation step (its reactor).
template <class Handler, class Create, class BaseStep>
int MakeHandler(const L_TP_Reactor_Server* server, Handler*& handler, Create create, BaseStep baseStep) {
  if (server->get_State() != kStateRunning) {
    PauseAfterRefusal();
    return -1;
  }
  handler = create();
  if (handler != nullptr && !handler->get_IsValid()) {
    delete handler;
    handler = nullptr;
  }
  if (handler == nullptr) {
    errno = ENOMEM;
    return -1;
  }
  return baseStep(handler);
}

// The connection greeting through the connection's output stream: the
// connection id as one u32 (big-endian), no packet framing, then a flush.
// Raises drel::xStreamError when the peer is gone.
void SendGreeting(L_TP_Reactor_ClientHandler* handler, luint32 connectionId) {
  drel::I_OStream* out = handler->get_OStream();
  out->WriteULong(connectionId);
  out->get_Stream()->Flush();
}

// The accept order shared by the plain and the SSL port: accept, peer address,
// client map, greeting, log line. `what` is "" or "SSL " for the log line.
template <class Handler, class Acceptor>
int AcceptRegisterGreet(L_TP_Reactor_Server* server, Acceptor& acceptor, ACE_Reactor* reactor, Handler* handler,
                        ACE_Time_Value* acceptTimeout, const char* lineFormat) {
  ACE_INET_Addr peer;
  const bool resetHandle = reactor && reactor->uses_event_associations();
  if (acceptor.accept(handler->peer(), &peer, acceptTimeout, true, resetHandle) == -1) {
    handler->OnAcceptFailed();
    // Nothing holds the handler: it is closed and deleted here.
    handler->close(CLOSE_DURING_NEW_CONNECTION);
    return -1;
  }
  handler->put_PeerAddr(peer);
  const luint32 connectionId = luint32(handler->get_handle());
  server->RegisterClient(connectionId, handler);
  bool greeted = false;
  try {
    SendGreeting(handler, connectionId);
    greeted = true;
  } catch (const drel::xException&) {
    // Nothing leaves the acceptor's input handling.
  }
  if (!greeted) {
    // The peer went away at once: its close leaves the client map again.
    handler->close(CLOSE_DURING_NEW_CONNECTION);
    return -1;
  }
  if (ACE_LOG_MSG->log_priority_enabled(LM_DEBUG)) {
    const std::string host = server->PeerHostName(peer);
    ACE_DEBUG((LM_DEBUG, lineFormat, int(connectionId), host.c_str(), int(peer.get_port_number())));
  }
  return 0;
}

}  // namespace

LSRV_Creation_Strategy::LSRV_Creation_Strategy(L_TP_Reactor_Server* server)
    : ACE_Creation_Strategy<L_TP_Reactor_ClientHandler_NoSecure>(ACE_Thread_Manager::instance(),
                                                                 ACE_Reactor::instance()),
      mServer(server) {}

L_TP_Reactor_ClientHandler_NoSecure* LSRV_Creation_Strategy::CreateHandler() {
  return new (std::nothrow) LSRV_Client_Handler_NoSecure(static_cast<LSRV_Server*>(mServer));
}

int LSRV_Creation_Strategy::make_svc_handler(L_TP_Reactor_ClientHandler_NoSecure*& handler) {
  typedef ACE_Creation_Strategy<L_TP_Reactor_ClientHandler_NoSecure> Base;
  return MakeHandler(
      mServer, handler, [this] { return CreateHandler(); },
      [this](L_TP_Reactor_ClientHandler_NoSecure*& h) { return Base::make_svc_handler(h); });
}

L_TP_Reactor_ClientHandler_NoSecure* LSRV_HTTP_Creation_Strategy::CreateHandler() {
  return new (std::nothrow) L_TP_Reactor_ClientHandler_NoSecure(ACE_Thread_Manager::instance(), mServer);
}

LSRV_Creation_SSL_Strategy::LSRV_Creation_SSL_Strategy(L_TP_Reactor_Server* server)
    : ACE_Creation_Strategy<L_TP_Reactor_ClientHandler_SSL>(ACE_Thread_Manager::instance(), ACE_Reactor::instance()),
      mServer(server) {}

L_TP_Reactor_ClientHandler_SSL* LSRV_Creation_SSL_Strategy::CreateHandler() {
  return new (std::nothrow) LSRV_Client_Handler_SSL(static_cast<LSRV_Server*>(mServer));
}

int LSRV_Creation_SSL_Strategy::make_svc_handler(L_TP_Reactor_ClientHandler_SSL*& handler) {
  typedef ACE_Creation_Strategy<L_TP_Reactor_ClientHandler_SSL> Base;
  return MakeHandler(
      mServer, handler, [this] { return CreateHandler(); },
      [this](L_TP_Reactor_ClientHandler_SSL*& h) { return Base::make_svc_handler(h); });
}

LSRV_Accept_Strategy::LSRV_Accept_Strategy(L_TP_Reactor_Server* server, ACE_Reactor* reactor)
    : ACE_Accept_Strategy<L_TP_Reactor_ClientHandler_NoSecure, ACE_SOCK_Acceptor>(reactor), mServer(server) {}

LSRV_Accept_Strategy::~LSRV_Accept_Strategy() { acceptor().close(); }

int LSRV_Accept_Strategy::accept_svc_handler(L_TP_Reactor_ClientHandler_NoSecure* handler) {
  return AcceptRegisterGreet(mServer, acceptor(), reactor_, handler, nullptr,
                             ACE_TEXT("%D (TID %t): (UID %d) Connection established with '%s:%d'.\n"));
}

int LSRV_HTTP_Accept_Strategy::accept_svc_handler(L_TP_Reactor_ClientHandler_NoSecure* handler) {
  ACE_INET_Addr peer;
  const bool resetHandle = reactor_ && reactor_->uses_event_associations();
  if (acceptor().accept(handler->peer(), &peer, nullptr, true, resetHandle) == -1) {
    handler->OnAcceptFailed();
    handler->close(CLOSE_DURING_NEW_CONNECTION);
    return -1;
  }
  handler->put_PeerAddr(peer);
  if (ACE_LOG_MSG->log_priority_enabled(LM_DEBUG)) {
    const std::string host = mServer->PeerHostName(peer);
    ACE_DEBUG((LM_DEBUG, ACE_TEXT("%D (TID %t): (UID %d) HTTP connection established with '%s:%d'\n"),
               int(handler->get_handle()), host.c_str(), int(peer.get_port_number())));
  }
  return 0;
}

LSRV_Accept_SSL_Strategy::LSRV_Accept_SSL_Strategy(L_TP_Reactor_Server* server, ACE_Reactor* reactor)
    : ACE_Accept_Strategy<L_TP_Reactor_ClientHandler_SSL, ACE_SSL_SOCK_Acceptor>(reactor), mServer(server) {}

LSRV_Accept_SSL_Strategy::~LSRV_Accept_SSL_Strategy() { acceptor().close(); }

int LSRV_Accept_SSL_Strategy::accept_svc_handler(L_TP_Reactor_ClientHandler_SSL* handler) {
  // A peer that connects and never completes the handshake must not hold a
  // pool thread for ever.
  const luint32 seconds = mServer->get_MaxTransferTimeout() ? mServer->get_MaxTransferTimeout() : 20;
  ACE_Time_Value handshakeTimeout{time_t(seconds)};
  return AcceptRegisterGreet(mServer, acceptor(), reactor_, handler, &handshakeTimeout,
                             ACE_TEXT("%D (TID %t): (UID %d) SSL connection established with '%s:%d'.\n"));
}
