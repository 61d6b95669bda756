// Creation and accept strategies of the three TCP ports.
//
// Creation strategies make the handler of an incoming connection and refuse
// (-1) while the server is not running: the connection then stays in the
// listen queue until it runs. Accept strategies accept it (the TCP connection
// only, made non-blocking), enter it in the client map, send the connection
// greeting (the connection id, big-endian u32, no framing) and log it; on the
// SSL port the connection's handler runs the TLS handshake as input arrives and
// greets and logs once it is complete, so that nothing a client sends or
// withholds before that holds up the acceptor. All run on pool threads and take
// no lock but the server lock for the client map. The accept strategies open
// their listening socket with the server's Backlog setting (ACE's own open
// would listen with a queue of 5, too short for a burst of connections).
#pragma once
#include <ace/SOCK_Acceptor.h>
#include <ace/SSL/SSL_SOCK_Acceptor.h>
#include <ace/Strategies_T.h>

#include "Server/L_TP_Reactor_ClientHandler.h"
#include "Server/L_TP_Reactor_Server.h"

class LSRV_Creation_Strategy : public ACE_Creation_Strategy<L_TP_Reactor_ClientHandler_NoSecure> {
 public:
  explicit LSRV_Creation_Strategy(L_TP_Reactor_Server* server);
  // 0 with a new handler; -1 (ENOMEM when out of memory) to refuse.
  int make_svc_handler(L_TP_Reactor_ClientHandler_NoSecure*& handler) override;

 protected:
  // The connection handler of a plain connection (the session derives from it).
  virtual L_TP_Reactor_ClientHandler_NoSecure* CreateHandler();
  L_TP_Reactor_Server* mServer;
};

class LSRV_Creation_SSL_Strategy : public ACE_Creation_Strategy<L_TP_Reactor_ClientHandler_SSL> {
 public:
  explicit LSRV_Creation_SSL_Strategy(L_TP_Reactor_Server* server);
  int make_svc_handler(L_TP_Reactor_ClientHandler_SSL*& handler) override;

 protected:
  // The connection handler of an SSL connection (the session derives from it).
  L_TP_Reactor_ClientHandler_SSL* CreateHandler();
  L_TP_Reactor_Server* mServer;
};

// The HTTP port: a bare handler with the login time alone, no session behind it.
class LSRV_HTTP_Creation_Strategy : public LSRV_Creation_Strategy {
 public:
  using LSRV_Creation_Strategy::LSRV_Creation_Strategy;

 protected:
  L_TP_Reactor_ClientHandler_NoSecure* CreateHandler() override;
};

class LSRV_Accept_Strategy : public L_Accept_Strategy<L_TP_Reactor_ClientHandler_NoSecure, ACE_SOCK_Acceptor> {
 public:
  LSRV_Accept_Strategy(L_TP_Reactor_Server* server, ACE_Reactor* reactor);
  ~LSRV_Accept_Strategy() override;
  // Opens the listening socket (non-blocking) with the server's backlog.
  int open(const ACE_INET_Addr& localAddr, bool reuseAddr) override;
  // Accepted: registered, greeted, logged. Otherwise the handler is closed and deleted and
  // nothing stays registered. Never throws.
  LSRV_AcceptOutcome Accept(L_TP_Reactor_ClientHandler_NoSecure* handler) override;

 protected:
  L_TP_Reactor_Server* mServer;
};

class LSRV_Accept_SSL_Strategy : public L_Accept_Strategy<L_TP_Reactor_ClientHandler_SSL, ACE_SSL_SOCK_Acceptor> {
 public:
  LSRV_Accept_SSL_Strategy(L_TP_Reactor_Server* server, ACE_Reactor* reactor);
  ~LSRV_Accept_SSL_Strategy() override;
  int open(const ACE_INET_Addr& localAddr, bool reuseAddr) override;
  // Accepts the TCP connection and enters it in the client map. The handshake, the
  // greeting and the log line follow in the handler.
  LSRV_AcceptOutcome Accept(L_TP_Reactor_ClientHandler_SSL* handler) override;

 protected:
  L_TP_Reactor_Server* mServer;
};

// Accepts without registration and greeting; a connection past the reactor's handles is closed
// at once.
class LSRV_HTTP_Accept_Strategy : public LSRV_Accept_Strategy {
 public:
  using LSRV_Accept_Strategy::LSRV_Accept_Strategy;
  LSRV_AcceptOutcome Accept(L_TP_Reactor_ClientHandler_NoSecure* handler) override;
};

// Gives the server the makers of these strategies and of the SNMP agent
// (L_TP_Reactor_Server::put_PortHandlerMakers). Call it before the first start.
void LSRV_InstallPortHandlers(L_TP_Reactor_Server& server);
