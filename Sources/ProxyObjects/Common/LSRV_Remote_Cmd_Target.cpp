#include "ProxyObjects/Common/LSRV_Remote_Cmd_Target.h"

#include "LShared/Exceptions.h"
#include "Server/ClientHandlers/LSRV_Client_Handler.h"

LSRV_Remote_Cmd_Target::LSRV_Remote_Cmd_Target(LSRV_Client_Handler* session) : mSession(session) {
  mProxyID = mSession->Insert(this);
}

LSRV_Remote_Cmd_Target::~LSRV_Remote_Cmd_Target() { mSession->Erase(this); }

void LSRV_Remote_Cmd_Target::OnWrongRequest(drel::I_PacketRcv* request) {
  throw drel::xFeatureError(0xA000, drel::toString(request->get_MethodCode()));
}
