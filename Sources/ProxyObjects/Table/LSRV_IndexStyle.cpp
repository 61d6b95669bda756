/*
 * Answers requests for one kernel index style through a single generated stub and keeps that style
 * entered in the session's registry, with Rebind moving both to a new style.
 */
#include "ProxyObjects/Table/LSRV_IndexStyle.h"
#include "Server/LSRV_Locks.h"


LSRV_IndexStyle::LSRV_IndexStyle(LSRV_ObjectSession* session, LSRV_Remote_Cmd_Target* owner,
                                 const drel::smart_ptr<drel::I_IndexStyle>& style)
    : LSRV_Remote_Cmd_Target_Ex<drel::I_IndexStyle>(session),
      mOwner(owner),
      mPart(new drel::LSRV_Gen_IndexStyle(this, style, owner)) {
  put_KernelObject(style.get());
}

LSRV_IndexStyle::~LSRV_IndexStyle() {
  LSRV_RequireKernelLock();
  try {
    Unregister();
  } catch (...) {
    // The object ends whatever the kernel answered for its name.
  }
}

bool LSRV_IndexStyle::ExecuteCommand(drel::I_PacketRcv* request, drel::I_PacketSnd* reply) {
  // A part without a kernel object is not asked, so the request ends as a wrong request.
  if (mPart->get_KernelObject() && mPart->ExecuteCommand(request, reply)) return true;
  OnWrongRequest(request);
}

void LSRV_IndexStyle::Register() {
  const drel::I_Unknown* keys[] = {mServed};
  RegisterInterfaces("IndexStyle", mServed ? mServed->get_Name() : drel::String(), keys, 1);
}

void LSRV_IndexStyle::Unregister() {
  const drel::I_Unknown* keys[] = {mServed};
  UnregisterInterfaces("IndexStyle", mServed ? mServed->get_Name() : drel::String(), keys, 1);
}

void LSRV_IndexStyle::Rebind(const drel::smart_ptr<drel::I_IndexStyle>& style) {
  // Unregister takes name and key from the old style, so it has to run before the two swaps below.
  Unregister();
  mPart->put_KernelObject(style);
  put_KernelObject(style.get());
  Register();
}
