#include "Server/Strategies/LSRV_Strategies.h"

#include <ace/Log_Msg.h>
#include <ace/OS_NS_unistd.h>
#include <ace/Reactor.h>
#include <ace/Svc_Handler.h>
#include <ace/Thread_Mutex.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <netinet/tcp.h>
#include <sys/select.h>

#include <algorithm>
#include <atomic>
#include <type_traits>
#include <vector>
#include <cerrno>
#include <new>
#include <string>

#include "LNETW_Packet.h"
#include "LNETW_Trace.h"
#include "LShared/Exceptions.h"
#include "Server/ClientHandlers/LSRV_Client_Handler_NoSecure.h"
#include "Server/ClientHandlers/LSRV_Client_Handler_SNMP.h"
#include "Server/ClientHandlers/LSRV_Client_Handler_SSL.h"
#include "Server/ClientHandlers/LSRV_OutgoingQueues.h"
#include "Server/L_TP_Reactor_Server.h"

using drel::luint32;

namespace {

// The notice of a connection refused because the server serves no more.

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
  try {
    handler = create();
  } catch (const std::bad_alloc&) {
    handler = nullptr;  // a part of the handler found no memory: refused as below
  }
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

// Whether the reactor can watch the connection's socket: the thread-pool reactor's select
// takes only handles below its size (FD_SETSIZE, 1024), so a connection whose handle is at
// or above it could never be served. A connection past the bound, or in a slot kept back for
// administrators, finds the slots short: the longest wait for a login makes room.
bool Servable(L_TP_Reactor_Server* server, ACE_HANDLE handle) {
  const bool servable = handle != ACE_INVALID_HANDLE && size_t(handle) < server->get_HandleBound();
  if (!servable || server->IsReservedForAdministrators(handle)) server->MakeRoomForNewcomer();
  return servable;
}

// The notice 0x82521 that stands where the greeting would, as its bytes (empty when it
// cannot be made).
std::vector<drel::luint8> RefusalNotice() {
  std::vector<drel::luint8> bytes;
  try {
    drel::PacketSnd notice(nullptr, nullptr, nullptr, drel::kProtocolVersion);
    notice.Init(0, drel::kReplyNotice, drel::kProtocolVersion);
    notice.put_LongParam(drel::lint32(drel::kErrTooManyConnections));
    const std::u16string text =
        LSRV_Client_Handler::GetErrorText(drel::kErrTooManyConnections, drel::String(), drel::String(), drel::String())
            .ToUTF16();
    notice.put_UCharStrParam(text.c_str(), drel::lint32(text.size()));
    notice.SendTo(bytes);
  } catch (const drel::xException&) {
    bytes.clear();
  }
  return bytes;
}

// Refuses a connection the reactor cannot watch before its greeting: on the plain port the
// notice 0x82521 goes where the greeting would (on the SSL port no TLS session carries it
// yet), then the log line and the close. The handler was never registered anywhere.
template <class Handler>
void RefuseConnection(const L_TP_Reactor_Server* server, Handler* handler, const ACE_INET_Addr& peer, bool plain) {
  if (plain) {
    // Written as far as the socket takes it at once; a peer that is gone gets nothing.
    const std::vector<drel::luint8> notice = RefusalNotice();
    if (!notice.empty()) handler->peer().SendNow(notice.data(), notice.size());
  }
  const std::string host = drel::wire::LogText(server->PeerHostName(peer));
  drel::wire::LogLine(LM_ERROR, "Connection from '%s:%d' refused: its handle %d is beyond the %d the server can serve.",
                      host.c_str(), int(peer.get_port_number()), int(handler->get_handle()), int(FD_SETSIZE));
  handler->close(CLOSE_DURING_NEW_CONNECTION);
}

// Accepts the next TCP connection on the listening socket of acceptor into the handler's
// socket, without any handshake: -1 when that failed (the handler is then closed and
// deleted). The accepted socket sends without delay: requests and replies are small and
// each waits for the other, so no reply may sit in the socket waiting for the client's
// acknowledgement of the previous one. (The handler's open makes it non-blocking: ACE's
// acceptor makes it blocking again between the accept and the open.)
// The descriptor kept in reserve for the descriptor limit (EMFILE, ENFILE): let go to take
// the connection waiting first and refuse it, then taken again. Under gReserveLock.
ACE_Thread_Mutex gReserveLock;
int gReserveFd = -1;
// Whether the limit has been logged since the last connection accepted.
std::atomic<bool> gLimitLogged{false};

void TakeReserve() {
  if (gReserveFd == -1) gReserveFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

// The process has no descriptor left for the connection waiting at listener: the reserve is
// let go so that it can be accepted and refused (the notice 0x82521 on the plain port),
// then taken again; without a reserve (another thread took the freed descriptor) this pool
// thread keeps the listener, which the reactor does not hand to another one meanwhile, for
// a short while, so that the acceptor does not spin on the failing accept. Logs once until
// a connection is accepted again.
void RefuseAtDescriptorLimit(ACE_HANDLE listener, bool plain) {
  if (!gLimitLogged.exchange(true))
    drel::wire::LogLine(
        LM_ERROR, "ERROR: No file descriptor is left for new connections (%m): they are refused until one is free.");
  bool refused = false;
  {
    ACE_Guard<ACE_Thread_Mutex> guard(gReserveLock);
    if (gReserveFd != -1) {
      ::close(gReserveFd);
      gReserveFd = -1;
      const int fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd != -1) {
        if (plain) {
          const std::vector<drel::luint8> notice = RefusalNotice();
          if (!notice.empty()) (void)::send(fd, notice.data(), notice.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        }
        ::close(fd);
        refused = true;
      }
      TakeReserve();
    }
  }
  if (!refused) ACE_OS::sleep(ACE_Time_Value(0, 100000));
}

template <class Handler>
int AcceptConnection(ACE_HANDLE listener, ACE_Reactor* reactor, Handler* handler, ACE_INET_Addr* peer) {
  // The listening socket seen as a plain one: the TLS handshake of the SSL port is the
  // connection's own (its handler runs it), not the acceptor's.
  ACE_SOCK_Acceptor tcp;
  tcp.set_handle(listener);
  ACE_SOCK_Stream accepted;
  const bool resetHandle = reactor && reactor->uses_event_associations();
  const int result = tcp.accept(accepted, peer, nullptr, true, resetHandle);
  tcp.set_handle(ACE_INVALID_HANDLE);
  if (result == -1) {
    const int error = errno;
    if (error == EMFILE || error == ENFILE)
      RefuseAtDescriptorLimit(listener, std::is_same<Handler, L_TP_Reactor_ClientHandler_NoSecure>::value);
    handler->OnAcceptFailed();
    // Nothing holds the handler: it is closed and deleted here.
    handler->close(CLOSE_DURING_NEW_CONNECTION);
    return -1;
  }
  handler->peer().set_handle(accepted.get_handle());
  gLimitLogged.store(false);
  int noDelay = 1;
  handler->peer().set_option(IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay);
  // Fixed, so that the outgoing queues' bound counts what the system holds for the socket.
  int buffer = LSRV_OutgoingQueues::kSocketBufferBytes;
  handler->peer().set_option(SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
  handler->peer().set_option(SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
  handler->put_PeerAddr(*peer);
  return 0;
}

// The accept order shared by the plain and the SSL port: accept, peer address, the
// connection limit, client map, then, on the plain port, the greeting and the log line (an
// SSL connection is greeted and logged by its handler once its handshake is complete): a
// client that has its greeting is known by its id. Nothing here takes the server or kernel
// lock. `lineFormat` is null on the SSL port.
template <class Handler>
LSRV_AcceptOutcome AcceptRegisterGreet(L_TP_Reactor_Server* server, ACE_HANDLE listener, ACE_Reactor* reactor,
                                       Handler* handler, const char* lineFormat) {
  ACE_INET_Addr peer;
  if (AcceptConnection(listener, reactor, handler, &peer) == -1) return kNoConnection;
  if (!Servable(server, handler->get_handle())) {
    RefuseConnection(server, handler, peer, lineFormat != nullptr);
    return kConnectionDropped;
  }
  const luint32 connectionId = luint32(handler->get_handle());
  server->RegisterClient(connectionId, handler);
  if (!lineFormat) return kConnectionAccepted;
  if (!handler->SendGreeting()) {
    // The peer went away at once: its close leaves the client map again, on the lock-wait
    // pool (the session's handle_close).
    handler->close(CLOSE_DURING_NEW_CONNECTION);
    return kConnectionDropped;
  }
  if (drel::wire::LogEnabled(LM_DEBUG)) {
    const std::string host = drel::wire::LogText(server->PeerHostName(peer));
    drel::wire::LogLine(LM_DEBUG, int(connectionId), lineFormat, host.c_str(), int(peer.get_port_number()));
  }
  return kConnectionAccepted;
}

// The listening socket of an accept strategy: ACE's open step with the server's
// backlog in place of ACE's default, then non-blocking as ACE makes it.
template <class Acceptor>
int OpenListener(const L_TP_Reactor_Server* server, Acceptor& acceptor, const ACE_INET_Addr& localAddr,
                 bool reuseAddr) {
  {
    ACE_Guard<ACE_Thread_Mutex> guard(gReserveLock);
    TakeReserve();
  }
  if (acceptor.open(localAddr, reuseAddr ? 1 : 0, PF_UNSPEC, int(server->get_Backlog())) == -1) return -1;
  return acceptor.enable(ACE_NONBLOCK);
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
    : L_Accept_Strategy<L_TP_Reactor_ClientHandler_NoSecure, ACE_SOCK_Acceptor>(reactor), mServer(server) {}

LSRV_Accept_Strategy::~LSRV_Accept_Strategy() { acceptor().close(); }

int LSRV_Accept_Strategy::open(const ACE_INET_Addr& localAddr, bool reuseAddr) {
  reuse_addr_ = reuseAddr;
  peer_acceptor_addr_ = localAddr;
  return OpenListener(mServer, peer_acceptor_, localAddr, reuseAddr);
}

LSRV_AcceptOutcome LSRV_Accept_Strategy::Accept(L_TP_Reactor_ClientHandler_NoSecure* handler) {
  return AcceptRegisterGreet(mServer, acceptor().get_handle(), reactor_, handler,
                             "Connection established with '%s:%d'.");
}

LSRV_AcceptOutcome LSRV_HTTP_Accept_Strategy::Accept(L_TP_Reactor_ClientHandler_NoSecure* handler) {
  ACE_INET_Addr peer;
  if (AcceptConnection(acceptor().get_handle(), reactor_, handler, &peer) == -1) return kNoConnection;
  if (!Servable(mServer, handler->get_handle())) {
    handler->close(CLOSE_DURING_NEW_CONNECTION);
    return kConnectionDropped;
  }
  if (drel::wire::LogEnabled(LM_DEBUG)) {
    const std::string host = drel::wire::LogText(mServer->PeerHostName(peer));
    drel::wire::LogLine(LM_DEBUG, handler->get_handle(), "HTTP connection established with '%s:%d'", host.c_str(),
                        int(peer.get_port_number()));
  }
  return kConnectionAccepted;
}

LSRV_Accept_SSL_Strategy::LSRV_Accept_SSL_Strategy(L_TP_Reactor_Server* server, ACE_Reactor* reactor)
    : L_Accept_Strategy<L_TP_Reactor_ClientHandler_SSL, ACE_SSL_SOCK_Acceptor>(reactor), mServer(server) {}

LSRV_Accept_SSL_Strategy::~LSRV_Accept_SSL_Strategy() { acceptor().close(); }

int LSRV_Accept_SSL_Strategy::open(const ACE_INET_Addr& localAddr, bool reuseAddr) {
  reuse_addr_ = reuseAddr;
  peer_acceptor_addr_ = localAddr;
  return OpenListener(mServer, peer_acceptor_, localAddr, reuseAddr);
}

LSRV_AcceptOutcome LSRV_Accept_SSL_Strategy::Accept(L_TP_Reactor_ClientHandler_SSL* handler) {
  return AcceptRegisterGreet(mServer, acceptor().get_handle(), reactor_, handler, nullptr);
}

namespace {

L_TP_Reactor_Server::PortStrategies MakePortStrategies(L_TP_Reactor_Server& server, ACE_Reactor* reactor) {
  L_TP_Reactor_Server::PortStrategies made;
  made.creation.reset(new LSRV_Creation_Strategy(&server));
  made.accept.reset(new LSRV_Accept_Strategy(&server, reactor));
  made.sslCreation.reset(new LSRV_Creation_SSL_Strategy(&server));
  made.sslAccept.reset(new LSRV_Accept_SSL_Strategy(&server, reactor));
  made.httpCreation.reset(new LSRV_HTTP_Creation_Strategy(&server));
  made.httpAccept.reset(new LSRV_HTTP_Accept_Strategy(&server, reactor));
  return made;
}

ACE_Event_Handler* MakeSnmpAgent(drel::luint16 port, const std::string& readCommunity,
                                 const std::string& writeCommunity) {
  return new LSRV_Client_Handler_SNMP(port, readCommunity, writeCommunity);
}

}  // namespace

void LSRV_InstallPortHandlers(L_TP_Reactor_Server& server) {
  L_TP_Reactor_Server::PortHandlerMakers makers;
  makers.strategies = &MakePortStrategies;
  makers.snmpAgent = &MakeSnmpAgent;
  server.put_PortHandlerMakers(makers);
}
