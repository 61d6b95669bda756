// The session's report projects: session command 17.
#include <ace/Guard_T.h>
#include "Server/LSRV_Locks.h"

#include "LNETW_Packet.h"
#include "LShared/Exceptions.h"
#include "ProxyObjects/Common/LSRV_Protocol_Factory.h"
#include "ProxyObjects/Report/LSRV_LProject.h"
#include "Server/ClientHandlers/LSRV_Client_Handler.h"
#include "ServerObjects/LSRV_Server.h"

// The id of the new project's proxy travels in the reply's header and no parameter follows.
void LSRV_Client_Handler::GetProjectFacility(drel::I_PacketRcv* request, drel::I_PacketSnd* reply) {
  LSRV_RequireKernelLock();
  drel::luint32 id = 0;
  try {
    // The check stands inside the try so that a server without project facilities ends the session
    // through LSRV_SessionEndError, just as a failing CreateProject does.
    if (!mOwner->get_ProjectFacility()) throw drel::xFeatureError(drel::kErrFeature, drel::String("LProject facilities"));
    id = static_cast<LSRV_Remote_Cmd_Target*>(LSRV_Protocol_Factory_2_0::Instance().CreateProject(this))->get_ProxyID();
  } catch (const drel::xException& error) {
    throw LSRV_SessionEndError(error);
  }
  reply->Init(id, drel::kReplyOK, request->get_Version());
}
