#include "ProxyObjects/Table/LSRV_Field.h"

LSRV_Field::LSRV_Field(LSRV_Client_Handler* session, LSRV_Database* owner, const drel::smart_ptr<drel::I_Field>& field)
    : LSRV_Remote_Cmd_Target_Ex<drel::I_Field>(session), mOwner(owner), mField(field) {
  put_KernelObject(mField.get());
}

LSRV_Field::~LSRV_Field() { Unregister(); }

bool LSRV_Field::ExecuteCommand(drel::I_PacketRcv* request, drel::I_PacketSnd*) { OnWrongRequest(request); }

void LSRV_Field::Register() {
  const drel::I_Unknown* keys[] = {mField.get()};
  RegisterInterfaces("Field", mField ? mField->get_Name() : drel::String(), keys, 1);
}

void LSRV_Field::Unregister() {
  const drel::I_Unknown* keys[] = {mField.get()};
  UnregisterInterfaces("Field", mField ? mField->get_Name() : drel::String(), keys, 1);
}

void LSRV_Field::Rebind(const drel::smart_ptr<drel::I_Field>& field) {
  Unregister();
  mField = field;
  put_KernelObject(mField.get());
  Register();
}
