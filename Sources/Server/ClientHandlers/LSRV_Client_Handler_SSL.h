// LSRV_Client_Handler_SSL: the session of a connection on the SSL port.
#pragma once
#include "Server/ClientHandlers/LSRV_Client_Handler_T.h"

class LSRV_Client_Handler_SSL : public LSRV_Client_Handler_T<L_TP_Reactor_ClientHandler_SSL> {
 public:
  // Made by the SSL port's creation strategy while the server runs.
  explicit LSRV_Client_Handler_SSL(LSRV_Server* server = LSRV_Server_Singleton::instance())
      : LSRV_Client_Handler_T<L_TP_Reactor_ClientHandler_SSL>(server) {}
};
