#include "ProxyObjects/Table/LSRV_Field.h"

namespace {
struct KindWord {
  drel::luint32 type;
  const char* word;
};
const KindWord kKindWords[] = {
    {12, "Approximate"}, {13, "Approximate"}, {19, "LString"}, {20, "LString"},
    {23, "BLOB"},        {24, "LText"},       {25, "LPicture"}, {30, "ObjectPtr"},
};
}  // namespace

const char* FieldKindWord(drel::luint32 fieldType) {
  for (const KindWord& row : kKindWords)
    if (row.type == fieldType) return row.word;
  return "Field";
}

LSRV_Field::LSRV_Field(LSRV_Client_Handler* session, LSRV_Database* owner, const drel::smart_ptr<drel::I_Field>& field,
                       const char* kind)
    : LSRV_Remote_Cmd_Target_Ex<drel::I_Field>(session), mOwner(owner), mField(field), mKind(kind) {
  put_KernelObject(mField.get());
}

LSRV_Field::~LSRV_Field() { Unregister(); }

bool LSRV_Field::ExecuteCommand(drel::I_PacketRcv* request, drel::I_PacketSnd*) { OnWrongRequest(request); }

void LSRV_Field::Register() {
  const drel::I_Unknown* keys[] = {mField.get()};
  RegisterInterfaces(mKind, mField ? mField->get_Name() : drel::String(), keys, 1);
}

void LSRV_Field::Unregister() {
  const drel::I_Unknown* keys[] = {mField.get()};
  UnregisterInterfaces(mKind, mField ? mField->get_Name() : drel::String(), keys, 1);
}

void LSRV_Field::Rebind(const drel::smart_ptr<drel::I_Field>& field) {
  Unregister();
  mField = field;
  put_KernelObject(mField.get());
  Register();
}

LSRV_LObjectPtr::LSRV_LObjectPtr(LSRV_Client_Handler* session, LSRV_Database* owner,
                                 const drel::smart_ptr<drel::I_Field>& field, const drel::smart_ptr<drel::I_Link>& link)
    : LSRV_Field(session, owner, field, "ObjectPtr"), mLink(link) {}

LSRV_LObjectPtr::~LSRV_LObjectPtr() { Unregister(); }

void LSRV_LObjectPtr::Register() {
  LSRV_Field::Register();
  const drel::I_Unknown* keys[] = {mLink.get()};
  if (mLink) RegisterInterfaces("Link", mLink->get_LinkName(), keys, 1);
}

void LSRV_LObjectPtr::Unregister() {
  const drel::I_Unknown* keys[] = {mLink.get()};
  if (mLink) UnregisterInterfaces("Link", mLink->get_LinkName(), keys, 1);
  LSRV_Field::Unregister();
}

void LSRV_LObjectPtr::Rebind(const drel::smart_ptr<drel::I_Link>& link) {
  Unregister();
  mLink = link;
  LSRV_Field::Rebind(drel::QueryInterfaceCast<drel::I_Field>(link));
  Unregister();  // the field's part was registered by the field rebind; both go in together
  Register();
}
