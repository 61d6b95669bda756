// LSRV_Field: the remote object of one kernel field, owned by its table object's field
// list (deleted with the table object); no release command. Rebind gives it the re-opened
// kernel field of the same name.
//
// The field kinds' own classes (approximate, string, BLOB, text, picture, object pointer)
// and the field and encryption command parts are not built yet: every field kind is served
// by this class, and every code ends in "Wrong request".
//
// Requires the kernel lock for everything; used on the session's request thread.
#pragma once
#include "ProxyObjects/Common/LSRV_Remote_Cmd_Target.h"
#include "lkernel/Kernel.h"

class LSRV_Field : public LSRV_Remote_Cmd_Target_Ex<drel::I_Field> {
 public:
  LSRV_Field(LSRV_Client_Handler* session, LSRV_Database* owner, const drel::smart_ptr<drel::I_Field>& field);
  ~LSRV_Field() override;

  drel::smart_ptr<drel::I_Unknown> get_KernelObject() override { return drel::smart_ptr<drel::I_Unknown>(mField.get()); }
  bool ExecuteCommand(drel::I_PacketRcv* request, drel::I_PacketSnd* reply) override;
  LSRV_Database* get_OwnerDatabase() override { return mOwner; }

  void Register();
  void Unregister();
  void Rebind(const drel::smart_ptr<drel::I_Field>& field);
  const drel::smart_ptr<drel::I_Field>& get_Field() const { return mField; }

 private:
  LSRV_Database* mOwner;
  drel::smart_ptr<drel::I_Field> mField;
};
