#include "ProxyObjects/Table/LSRV_Table.h"

LSRV_Table::LSRV_Table(LSRV_Client_Handler* session, LSRV_Database* owner, const drel::smart_ptr<drel::I_Table>& table)
    : LSRV_Remote_Cmd_Target_Ex<drel::I_Table>(session), mOwner(owner), mTable(table) {
  put_KernelObject(mTable.get());
}

LSRV_Table::~LSRV_Table() { Unregister(); }

bool LSRV_Table::ExecuteCommand(drel::I_PacketRcv* request, drel::I_PacketSnd*) { OnWrongRequest(request); }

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
  Register();
}
