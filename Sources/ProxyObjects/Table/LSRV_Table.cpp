#include "ProxyObjects/Table/LSRV_Table.h"

#include "LShared/Exceptions.h"
#include "ProxyObjects/Database/LSRV_Database.h"
#include "ProxyObjects/Table/LSRV_Field.h"

namespace {
const drel::luint32 kErrFieldNotFound = 0x8050B;
}  // namespace

LSRV_Table::LSRV_Table(LSRV_Client_Handler* session, LSRV_Database* owner, const drel::smart_ptr<drel::I_Table>& table)
    : LSRV_Remote_Cmd_Target_Ex<drel::I_Table>(session), mOwner(owner), mTable(table) {
  put_KernelObject(mTable.get());
  mTablePart = new LSRV_Table_imp(this, table);
  mTablePart->ReadSystemFieldIndicator(table);
}

LSRV_Table::~LSRV_Table() {
  mTablePart.reset();
  Unregister();
}

bool LSRV_Table::ExecuteCommand(drel::I_PacketRcv* request, drel::I_PacketSnd* reply) {
  if (mTablePart->ExecuteCommand(request, reply)) return true;
  OnWrongRequest(request);
}

void LSRV_Table::Register() {
  const drel::I_Unknown* keys[] = {mTable.get()};
  RegisterInterfaces("Table", mTable ? mTable->get_Name() : drel::String(), keys, 1);
}

void LSRV_Table::Unregister() {
  const drel::I_Unknown* keys[] = {mTable.get()};
  UnregisterInterfaces("Table", mTable ? mTable->get_Name() : drel::String(), keys, 1);
}

void LSRV_Table::Rebind(const drel::smart_ptr<drel::I_Table>& table) {
  Unregister();
  mTable = table;
  put_KernelObject(mTable.get());
  mTablePart->put_KernelObject(table);
  mTablePart->ReadSystemFieldIndicator(table);
  for (LSRV_Field* field : mTablePart->get_FieldStubs()) {
    const drel::String name = field->get_Field()->get_Name();
    drel::smart_ptr<drel::I_Field> fresh = table->get_Field(name);
    // The object's kind was chosen by the field's type: the field of that name must still
    // be of a type of the same kind.
    if (!fresh || std::string(FieldKindWord(fresh->get_Type())) != field->get_KindWord())
      throw drel::xFieldError(kErrFieldNotFound, name);
    field->Rebind(fresh);
  }
  Register();
}
