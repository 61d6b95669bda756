#include "ProxyObjects/Common/LSRV_FileTransfers.h"

#include "LNETW_FileTransfer.h"
#include "Server/ClientHandlers/LSRV_Client_Handler.h"

drel::smart_ptr<drel::I_Location> NewTemporaryFile() {
  return drel::smart_ptr<drel::I_Location>(drel::I_Disk_Location::GetTempFile(drel::String("LServer")).get());
}

void SendFileResult(LSRV_Client_Handler* session, drel::I_PacketSnd* reply, drel::I_Location* location) {
  if (drel::UseChunkedTransfer(session->get_ClientProtocolVersion()))
    session->SendFile(location);
  else
    drel::PutFileData(reply, location);
}

void ReceiveFileArgument(LSRV_Client_Handler* session, drel::I_PacketRcv* request, drel::I_Location* location) {
  if (drel::UseChunkedTransfer(session->get_ClientProtocolVersion()))
    session->ReceiveFile(location);
  else
    drel::GetFileData(request, location);
}
