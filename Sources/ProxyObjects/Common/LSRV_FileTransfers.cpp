#include "ProxyObjects/Common/LSRV_FileTransfers.h"

#include <memory>

#include "LNETW_FileTransfer.h"
#include "ProxyObjects/Generated/LSRV_CommandEnd.h"
#include "Utilities/ScopeGuard.h"
#include "ProxyObjects/Common/LSRV_ObjectSession.h"

drel::smart_ptr<drel::I_Location> NewTemporaryFile() {
  return drel::smart_ptr<drel::I_Location>(drel::I_Disk_Location::GetTempFile(drel::String("LServer")).get());
}

void SendFileResult(LSRV_ObjectSession* session, drel::I_PacketSnd* reply, drel::I_Location* location) {
  if (drel::UseChunkedTransfer(session->get_ClientProtocolVersion()))
    session->SendFile(location);
  else
    session->RunWithoutGlobalLocks([&] { drel::PutFileData(reply, location); });
}

void ReceiveFileArgument(LSRV_ObjectSession* session, drel::I_PacketRcv* request, drel::I_PacketSnd* reply,
                         FileArgumentWork rest) {
  const drel::smart_ptr<drel::I_Location> location = NewTemporaryFile();
  // The file goes when the last holder of the guard lets it go: the command, or its rest.
  const std::shared_ptr<ScopeGuard> remover = std::make_shared<ScopeGuard>(MakeScopeGuard(&ThrowOutFileAt, location));
  if (!drel::UseChunkedTransfer(session->get_ClientProtocolVersion())) {
    // The request's own bytes to the request's own file, with the locks let go.
    session->RunWithoutGlobalLocks([&] { drel::GetFileData(request, location.get()); });
    rest(request, reply, location.get());
    return;
  }
  // The command's after-change step follows its rest, which makes the change.
  std::function<void()> end = LSRV_CommandEnd::Take();
  session->ReceiveFile(location.get(), [remover, location, rest, end](drel::I_PacketRcv* q, drel::I_PacketSnd* r) {
    rest(q, r, location.get());
    if (end) end();
  });
}
