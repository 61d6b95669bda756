// LSRV_IndexStyle: the remote object of one kernel index style for one session, owned by
// its database object's index-style array (deleted with it; no release command). Its one
// command part is the generated index-style stub. After a re-open of the database it is
// rebound to the style of the same name, or left as it was when there is none.
//
// Requires the kernel lock for everything (Register and the destructor assert it); used
// in a request's locked part.
#pragma once
#include "ProxyObjects/Common/LSRV_Remote_Cmd_Target.h"
#include "ProxyObjects/Generated/DREL_LSRV_Gen_IndexStyle.h"
#include "lkernel/Kernel.h"

class LSRV_IndexStyle : public LSRV_Remote_Cmd_Target_Ex<drel::I_IndexStyle> {
 public:
  LSRV_IndexStyle(LSRV_ObjectSession* session, LSRV_Remote_Cmd_Target* owner, const drel::smart_ptr<drel::I_IndexStyle>& style);
  // Unregisters (taking the kernel lock).
  ~LSRV_IndexStyle() override;

  drel::smart_ptr<drel::I_Unknown> get_KernelObject() override { return drel::smart_ptr<drel::I_Unknown>(mServed); }
  bool ExecuteCommand(drel::I_PacketRcv* request, drel::I_PacketSnd* reply) override;
  LSRV_Database* get_OwnerDatabase() override { return mOwner ? mOwner->get_OwnerDatabase() : nullptr; }

  // "IndexStyle '<name>' remoteID <id> registered." under the style's interface.
  void Register();
  void Unregister();
  void Rebind(const drel::smart_ptr<drel::I_IndexStyle>& style);
  const drel::smart_ptr<drel::I_IndexStyle>& get_IndexStyle() const { return mPart->get_KernelObject(); }

 private:
  // The owner database as its remote-object base, or null.
  LSRV_Remote_Cmd_Target* mOwner;
  drel::smart_ptr<drel::LSRV_Gen_IndexStyle> mPart;
};
