// LSRV_Table: the remote object of one kernel table, owned by its database object's table
// array. It has no release command; it keeps its proxy id across a close and re-open of
// its database, when Rebind gives it (and its field objects) the re-opened kernel objects
// of the same names.
//
// Parts asked in order: the table part LSRV_Table_imp (the hand-written record, structure,
// bulk-fetch and file commands, then the generated table stub), the localisation part, the
// encryption part. The table part owns the table's field objects. It registers its table,
// localisation and encryption interfaces.
//
// Requires the kernel lock for everything; used in a request's locked part.
#pragma once
#include "ProxyObjects/Common/LSRV_Remote_Cmd_Target.h"
#include "ProxyObjects/Implemented/LSRV_Encryptable_imp.h"
#include "ProxyObjects/Implemented/LSRV_Localizable_imp.h"
#include "ProxyObjects/Table/LSRV_Table_imp.h"
#include "lkernel/Kernel.h"

class LSRV_Field;

class LSRV_Table : public LSRV_Remote_Cmd_Target_Ex<drel::I_Table> {
 public:
  LSRV_Table(LSRV_ObjectSession* session, LSRV_Remote_Cmd_Target* owner, const drel::smart_ptr<drel::I_Table>& table);
  // Deletes its field objects (with the table part).
  ~LSRV_Table() override;

  drel::smart_ptr<drel::I_Unknown> get_KernelObject() override { return drel::smart_ptr<drel::I_Unknown>(mTable.get()); }
  bool ExecuteCommand(drel::I_PacketRcv* request, drel::I_PacketSnd* reply) override;
  LSRV_Database* get_OwnerDatabase() override { return mOwner ? mOwner->get_OwnerDatabase() : nullptr; }

  // Enters the table interface in the session's registry ("Table ... registered.").
  void Register();
  void Unregister();
  // Serves table (the re-opened kernel table of the same name) from now on; each field
  // object gets the new table's field of its name. A field that is gone, or whose type now
  // asks for another kind of field object, raises xFieldError 0x8050B with its name; with
  // markGone (after a copy replaced the database's structure), and for a field object
  // already gone, that field object is marked gone with that error instead.
  void Rebind(const drel::smart_ptr<drel::I_Table>& table, bool markGone = false);
  // Marks the table object and each of its field objects gone with why.
  void MarkGone(const drel::xException& why) override;
  const drel::smart_ptr<drel::I_Table>& get_Table() const { return mTable; }
  LSRV_Table_imp* get_TablePart() const { return mTablePart.get(); }
  // The field list (owning).
  void AddFieldStub(LSRV_Field* field) { mTablePart->AddFieldStub(field); }
  LSRV_Encryptable_imp* get_EncryptionPart() const override { return mEncryptablePart.get(); }

 private:
  // The owner database as its remote-object base, or null.
  LSRV_Remote_Cmd_Target* mOwner;
  drel::smart_ptr<drel::I_Table> mTable;
  drel::smart_ptr<LSRV_Table_imp> mTablePart;
  drel::smart_ptr<LSRV_Localizable_imp> mLocalizablePart;
  drel::smart_ptr<LSRV_Encryptable_imp> mEncryptablePart;
};
