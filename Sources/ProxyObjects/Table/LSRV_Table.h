// LSRV_Table: the remote object of one kernel table, owned by its database object's table
// array. It has no release command; it keeps its proxy id across a close and re-open of
// its database, when Rebind gives it (and its field objects) the re-opened kernel objects
// of the same names. It owns its field objects.
//
// Parts asked in order: the table part (the generated table stub here; the hand-written
// record commands are not built yet), the localisation part, the encryption part.
//
// Requires the kernel lock for everything; used on the session's request thread.
#pragma once
#include <vector>

#include "ProxyObjects/Common/LSRV_Remote_Cmd_Target.h"
#include "ProxyObjects/Generated/DREL_LSRV_Gen_Table.h"
#include "lkernel/Kernel.h"

class LSRV_Field;

class LSRV_Table : public LSRV_Remote_Cmd_Target_Ex<drel::I_Table> {
 public:
  LSRV_Table(LSRV_Client_Handler* session, LSRV_Database* owner, const drel::smart_ptr<drel::I_Table>& table);
  // Deletes its field objects.
  ~LSRV_Table() override;

  drel::smart_ptr<drel::I_Unknown> get_KernelObject() override { return drel::smart_ptr<drel::I_Unknown>(mTable.get()); }
  bool ExecuteCommand(drel::I_PacketRcv* request, drel::I_PacketSnd* reply) override;
  LSRV_Database* get_OwnerDatabase() override { return mOwner; }

  // Enters the table interface in the session's registry ("Table ... registered.").
  void Register();
  void Unregister();
  // Serves table (the re-opened kernel table of the same name) from now on; each field
  // object gets the new table's field of its name (xFieldError 0x8050B when one is gone or is
  // of another kind).
  void Rebind(const drel::smart_ptr<drel::I_Table>& table);
  const drel::smart_ptr<drel::I_Table>& get_Table() const { return mTable; }
  // The field list (owning).
  void AddFieldStub(LSRV_Field* field) { mFields.push_back(field); }

 private:
  LSRV_Database* mOwner;
  drel::smart_ptr<drel::I_Table> mTable;
  drel::smart_ptr<drel::LSRV_Gen_Table> mTablePart;
  std::vector<LSRV_Field*> mFields;
};
