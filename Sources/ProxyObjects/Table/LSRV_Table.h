// LSRV_Table: the remote object of one kernel table, owned by its database object's table
// array. It has no release command; it keeps its proxy id across a close and re-open of
// its database, when Rebind gives it the re-opened kernel table of the same name.
//
// The command parts are asked in the order table part, localisation part, encryption part;
// until they are built here every code ends in "Wrong request".
//
// Requires the kernel lock for everything; used on the session's request thread.
#pragma once
#include "ProxyObjects/Common/LSRV_Remote_Cmd_Target.h"
#include "lkernel/Kernel.h"

class LSRV_Table : public LSRV_Remote_Cmd_Target_Ex<drel::I_Table> {
 public:
  LSRV_Table(LSRV_Client_Handler* session, LSRV_Database* owner, const drel::smart_ptr<drel::I_Table>& table);
  ~LSRV_Table() override;

  drel::smart_ptr<drel::I_Unknown> get_KernelObject() override { return drel::smart_ptr<drel::I_Unknown>(mTable.get()); }
  bool ExecuteCommand(drel::I_PacketRcv* request, drel::I_PacketSnd* reply) override;
  LSRV_Database* get_OwnerDatabase() override { return mOwner; }

  // Enters the table interface in the session's registry ("Table ... registered.").
  void Register();
  void Unregister();
  // Serves table (the re-opened kernel table of the same name) from now on.
  void Rebind(const drel::smart_ptr<drel::I_Table>& table);
  const drel::smart_ptr<drel::I_Table>& get_Table() const { return mTable; }

 private:
  LSRV_Database* mOwner;
  drel::smart_ptr<drel::I_Table> mTable;
};
