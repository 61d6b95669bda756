/*
 * Serves one kernel table to a session through three parts, asked in a fixed order: table,
 * localisation, encryption. The table part also gives access to the field objects, so Rebind and
 * MarkGone carry a change of the table on to them.
 */
#include "ProxyObjects/Table/LSRV_Table.h"

#include "LShared/Exceptions.h"
#include "ProxyObjects/Table/LSRV_Field.h"

LSRV_Table::LSRV_Table(LSRV_ObjectSession* session, LSRV_Remote_Cmd_Target* owner, const drel::smart_ptr<drel::I_Table>& table)
    : LSRV_Remote_Cmd_Target_Ex<drel::I_Table>(session), mOwner(owner), mTable(table) {
  put_KernelObject(mTable.get());
  mTablePart = new LSRV_Table_imp(this, owner, table);
  mTablePart->ReadSystemFieldIndicator(table);
  mLocalizablePart = new LSRV_Localizable_imp(this, drel::QueryInterfaceCast<drel::I_Localizable>(table),
                                              owner);
  mEncryptablePart = new LSRV_Encryptable_imp(this, drel::QueryInterfaceCast<drel::I_Encryptable>(table),
                                              owner);
}

LSRV_Table::~LSRV_Table() {
  // The table part can go first because Unregister reads mTable and the two other parts, not this
  // one.
  mTablePart.reset();
  Unregister();
}

bool LSRV_Table::ExecuteCommand(drel::I_PacketRcv* request, drel::I_PacketSnd* reply) {
  if (mTablePart->ExecuteCommand(request, reply)) return true;
  if (mLocalizablePart->ExecuteCommand(request, reply)) return true;
  if (mEncryptablePart->ExecuteCommand(request, reply)) return true;
  OnWrongRequest(request);
}

void LSRV_Table::Register() {
  const drel::I_Unknown* keys[] = {mTable.get(), mLocalizablePart->get_KernelObject().get(),
                                   mEncryptablePart->get_KernelObject().get()};
  RegisterInterfaces("Table", mTable ? mTable->get_Name() : drel::String(), keys, 3);
}

void LSRV_Table::Unregister() {
  const drel::I_Unknown* keys[] = {mTable.get(), mLocalizablePart->get_KernelObject().get(),
                                   mEncryptablePart->get_KernelObject().get()};
  UnregisterInterfaces("Table", mTable ? mTable->get_Name() : drel::String(), keys, 3);
}

void LSRV_Table::Rebind(const drel::smart_ptr<drel::I_Table>& table, bool markGone) {
  // The old keys come from mTable and the parts, so this has to precede the swaps.
  Unregister();
  mTable = table;
  put_KernelObject(mTable.get());
  mTablePart->put_KernelObject(table);
  mTablePart->ReadSystemFieldIndicator(table);
  mLocalizablePart->put_KernelObject(drel::QueryInterfaceCast<drel::I_Localizable>(table));
  mEncryptablePart->put_KernelObject(drel::QueryInterfaceCast<drel::I_Encryptable>(table));
  for (LSRV_Field* field : mTablePart->get_FieldStubs()) {
    try {
      field->RebindFrom(table);
      field->Revive();
    } catch (const drel::xException& gone) {
      // With markGone false, a field that fails and was not gone before ends the whole rebind,
      // while one already gone is marked again with the new reason. With markGone true the loop
      // goes on: of three fields with the second missing, the first and third are still rebound.
      if (!markGone && !field->IsGone()) throw;
      field->MarkGone(gone);
    }
  }
  Register();
}

void LSRV_Table::MarkGone(const drel::xException& why) {
  // The qualified name calls the base version; a plain call would come back to this method.
  LSRV_Remote_Cmd_Target::MarkGone(why);
  for (LSRV_Field* field : mTablePart->get_FieldStubs()) field->MarkGone(why);
}
