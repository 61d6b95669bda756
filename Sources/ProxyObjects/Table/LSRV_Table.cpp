#include "ProxyObjects/Table/LSRV_Table.h"

#include "LShared/Exceptions.h"
#include "ProxyObjects/Database/LSRV_Database.h"
#include "ProxyObjects/Table/LSRV_Field.h"

LSRV_Table::LSRV_Table(LSRV_Client_Handler* session, LSRV_Database* owner, const drel::smart_ptr<drel::I_Table>& table)
    : LSRV_Remote_Cmd_Target_Ex<drel::I_Table>(session),
      mOwner(owner),
      mTable(table),
      mTablePart(new drel::LSRV_Gen_Table(this, table, static_cast<LSRV_Remote_Cmd_Target*>(owner))) {
  put_KernelObject(mTable.get());
}

LSRV_Table::~LSRV_Table() {
  std::vector<LSRV_Field*> fields;
  fields.swap(mFields);
  for (LSRV_Field* field : fields) delete field;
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
  Register();
  for (LSRV_Field* field : mFields) field->RebindFrom(table);
}
