// Cancelling a connection on a thread of its own, for callers that hold locks the
// connection's close needs (a kernel call-back, a registration change inside a request).
#include <ace/Log_Msg.h>
#include <ace/Thread_Manager.h>

#include "LNETW_Trace.h"
#include "LShared/Exceptions.h"
#include "ServerObjects/LSRV_Server.h"

namespace {

struct CancelRequest {
  LSRV_Server* server;
  drel::luint32 connectionId;
};

ACE_THR_FUNC_RETURN CancelThread(void* arg) {
  const CancelRequest request = *static_cast<CancelRequest*>(arg);
  delete static_cast<CancelRequest*>(arg);
  request.server->ApplyLogSettings();
  try {
    request.server->CancelConnection(request.connectionId);
  } catch (const drel::xException&) {
    // The connection ended meanwhile (0x99513) or the reactor refused (0x82512); both are
    // logged by CancelConnection, and the request that asked has long been answered.
  }
  return 0;
}

}  // namespace

void LSRV_Server::CancelConnectionLater(drel::luint32 connectionId) {
  CancelRequest* request = new CancelRequest{this, connectionId};
  // Joinable threads of the process's thread manager are waited for when ACE ends, so
  // none of them outlives the server object.
  if (ACE_Thread_Manager::instance()->spawn(CancelThread, request, THR_NEW_LWP | THR_JOINABLE) == -1) {
    delete request;
    drel::wire::LogLine(LM_ERROR, "Terminating connection: FAILED");
    throw drel::xConnectionError(drel::kErrNotCompleted);
  }
}

ACE_Thread_Manager& LSRV_Server::get_TaskThreads() {
  // Never destroyed: a task may still be ending when the process's statics go.
  static ACE_Thread_Manager* threads = new ACE_Thread_Manager;
  return *threads;
}
