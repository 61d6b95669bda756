// LSRV_Client_Handler_NoSecure: the session of a connection on the plain port.
#pragma once
#include "Server/ClientHandlers/LSRV_Client_Handler_T.h"

class LSRV_Client_Handler_NoSecure : public LSRV_Client_Handler_T<L_TP_Reactor_ClientHandler_NoSecure> {
 public:
  // Made by the plain port's creation strategy while the server runs.
  explicit LSRV_Client_Handler_NoSecure(LSRV_Server* server = LSRV_Server_Singleton::instance())
      : LSRV_Client_Handler_T<L_TP_Reactor_ClientHandler_NoSecure>(server) {}
};
