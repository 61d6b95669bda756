/*
 * Reads the options from the request, has the caller's callback do the diagnosis, and writes its
 * result and any report into the reply.
 */
#include "ProxyObjects/Common/LSRV_Diagnose.h"
#include "Server/LSRV_Locks.h"

#include <ace/Log_Msg.h>

#include "LNETW_FileTransfer.h"
#include "LNETW_Packet.h"
#include "LNETW_Trace.h"
#include "ProxyObjects/Common/LSRV_Remote_Cmd_Target.h"
#include "Utilities/ScopeGuard.h"

void LSRV_RunDiagnose(LSRV_StubContext* session, const char* word, const std::function<drel::String()>& name,
                      const std::function<bool(const drel::smart_ptr<drel::I_Location>&, drel::lint32)>& diagnose,
                      drel::I_PacketRcv* request, drel::I_PacketSnd* reply) {
  LSRV_RequireKernelLock();
  const drel::lint32 level = request->get_ShortParam();
  const bool sendReport = request->get_BoolParam();
  if (drel::wire::LogEnabled(LM_NOTICE))
    drel::wire::LogLine(LM_NOTICE, session->get_UID(), "%s '%s' Diagnose.", word, drel::wire::LogText(name()).c_str());
  drel::smart_ptr<drel::I_Location> location;
  if (sendReport) location = drel::I_Disk_Location::GetTempFile(drel::String("LServer"));
  // Set before the kernel runs, and held to the end of the function because PutFileData still
  // reads the file after diagnose has returned.
  ScopeGuard guard = MakeScopeGuard(&ThrowOutFileAt, location);
  const bool result = diagnose(location, level);
  // Begun only after diagnose has returned, so an error it raises leaves no half-written OK reply;
  // the result must precede the file data.
  drel::InitOkReply(request, reply);
  reply->put_BoolParam(result);
  // The report, the request's own file, is read into the reply with the locks let go.
  if (sendReport) session->RunWithoutGlobalLocks([&] { drel::PutFileData(reply, location.get()); });
}
