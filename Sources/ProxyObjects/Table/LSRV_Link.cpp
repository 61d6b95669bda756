#include "ProxyObjects/Table/LSRV_Link.h"

LSRV_Link::LSRV_Link(LSRV_Client_Handler* session, LSRV_Database* owner, const drel::smart_ptr<drel::I_Link>& link)
    : LSRV_Remote_Cmd_Target_Ex<drel::I_Link>(session), mOwner(owner), mLink(link) {
  put_KernelObject(mLink.get());
}

LSRV_Link::~LSRV_Link() { Unregister(); }

bool LSRV_Link::ExecuteCommand(drel::I_PacketRcv* request, drel::I_PacketSnd*) { OnWrongRequest(request); }

void LSRV_Link::Register() {
  const drel::I_Unknown* keys[] = {mLink.get()};
  RegisterInterfaces("Link", mLink ? mLink->get_LinkName() : drel::String(), keys, 1);
}

void LSRV_Link::Unregister() {
  const drel::I_Unknown* keys[] = {mLink.get()};
  UnregisterInterfaces("Link", mLink ? mLink->get_LinkName() : drel::String(), keys, 1);
}

void LSRV_Link::Rebind(const drel::smart_ptr<drel::I_Link>& link) {
  Unregister();
  mLink = link;
  put_KernelObject(mLink.get());
  Register();
}
