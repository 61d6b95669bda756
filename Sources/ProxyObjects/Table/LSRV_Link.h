// LSRV_Link and LSRV_LinkOnValues: the remote objects of kernel links other than object
// pointers, owned by their database object's link array (a link of kind 0 is served by an
// LSRV_LObjectPtr over the link's field, listed there too). No release command; Rebind
// gives them the re-opened kernel link of the same name.
//
// Their command parts (the link part, the generated link, link-on-values and storage
// stubs) are not built yet: every code ends in "Wrong request".
//
// Requires the kernel lock for everything; used on the session's request thread.
#pragma once
#include "ProxyObjects/Common/LSRV_Remote_Cmd_Target.h"
#include "lkernel/Kernel.h"

class LSRV_Link : public LSRV_Remote_Cmd_Target_Ex<drel::I_Link> {
 public:
  LSRV_Link(LSRV_Client_Handler* session, LSRV_Database* owner, const drel::smart_ptr<drel::I_Link>& link);
  ~LSRV_Link() override;

  drel::smart_ptr<drel::I_Unknown> get_KernelObject() override { return drel::smart_ptr<drel::I_Unknown>(mLink.get()); }
  bool ExecuteCommand(drel::I_PacketRcv* request, drel::I_PacketSnd* reply) override;
  LSRV_Database* get_OwnerDatabase() override { return mOwner; }

  // "Link '<name>' remoteID <id> registered."
  void Register();
  void Unregister();
  void Rebind(const drel::smart_ptr<drel::I_Link>& link);
  const drel::smart_ptr<drel::I_Link>& get_Link() const { return mLink; }

 private:
  LSRV_Database* mOwner;
  drel::smart_ptr<drel::I_Link> mLink;
};

class LSRV_LinkOnValues : public LSRV_Link {
 public:
  using LSRV_Link::LSRV_Link;
};
