#include "ProxyObjects/Table/LSRV_Field.h"

#include <ace/Log_Msg.h>

#include <typeinfo>

#include "LNETW_FileTransfer.h"
#include "LShared/Exceptions.h"
#include "ProxyObjects/Common/ScopeGuard.h"
#include "ProxyObjects/Database/LSRV_Database.h"

namespace {

// Interfaces of parts that have no command stub in this server yet.
const drel::luint32 kEncryptableIID = 502;
const drel::luint32 kLocalizableIID = 1004;
const drel::luint32 kLink2IID = 1002;
const drel::luint32 kStorageIID = 1902;

const drel::luint32 kDiagnose = 0x4DE7C27C;

// A part with a generated stub over the interface I of the field.
template <class Stub, class I>
class StubPart final : public LSRV_FieldPart {
 public:
  StubPart(LSRV_Remote_Cmd_Target* self, LSRV_Database* owner, const drel::smart_ptr<drel::I_Field>& field)
      : LSRV_FieldPart(I::kIID),
        mStub(new Stub(self, drel::QueryInterfaceCast<I>(field), static_cast<LSRV_Remote_Cmd_Target*>(owner))) {}
  const drel::I_Unknown* get_Key() const override { return mStub->get_KernelObject().get(); }
  void Rebind(const drel::smart_ptr<drel::I_Field>& field) override {
    mStub->put_KernelObject(drel::QueryInterfaceCast<I>(field));
  }
  bool ExecuteCommand(drel::I_PacketRcv* request, drel::I_PacketSnd* reply) override {
    return mStub->get_KernelObject() && mStub->ExecuteCommand(request, reply);
  }

 private:
  drel::smart_ptr<Stub> mStub;
};

// A part that only registers the interface iid of the field (and holds it), taking no code.
class KeyPart final : public LSRV_FieldPart {
 public:
  KeyPart(drel::luint32 iid, const drel::smart_ptr<drel::I_Field>& field) : LSRV_FieldPart(iid) { Rebind(field); }
  const drel::I_Unknown* get_Key() const override { return mInterface.get(); }
  void Rebind(const drel::smart_ptr<drel::I_Field>& field) override {
    // Every kernel interface has I_Unknown as its first and only base: the interface
    // pointer is its I_Unknown.
    mInterface = field ? static_cast<drel::I_Unknown*>(field->QueryInterface(mIID)) : nullptr;
  }
  bool ExecuteCommand(drel::I_PacketRcv*, drel::I_PacketSnd*) override { return false; }

 private:
  drel::smart_ptr<drel::I_Unknown> mInterface;
};

drel::String NameOf(const drel::smart_ptr<drel::I_Field>& field) { return field ? field->get_Name() : drel::String(); }

}  // namespace

// ---- LSRV_Field_imp

bool LSRV_Field_imp::ExecuteCommand(drel::I_PacketRcv* request, drel::I_PacketSnd* reply) {
  if (request->get_MethodCode() == kDiagnose) {
    Diagnose(request, reply);
    return true;
  }
  return drel::LSRV_Gen_Field::ExecuteCommand(request, reply);
}

void LSRV_Field_imp::Diagnose(drel::I_PacketRcv* request, drel::I_PacketSnd* reply) {
  ACE_Guard<ACE_Recursive_Thread_Mutex> kernelLock(GetKernelMutex());
  const drel::lint32 level = request->get_ShortParam();
  const bool sendReport = request->get_BoolParam();
  if (NoticeEnabled())
    ACE_DEBUG((LM_NOTICE, "%D (TID %t): (UID %d) I_Field '%s' Diagnose.\n", int(mConnection->get_UID()),
               drel::StFromUTF16(mKernel->get_Name()).c_str()));
  drel::smart_ptr<drel::I_Location> location;
  if (sendReport) location = drel::I_Disk_Location::GetTempFile(drel::String("LServer"));
  ScopeGuard guard = MakeScopeGuard(&ThrowOutFileAt, location);
  const bool result = mKernel->Diagnose(location, level);
  reply->Init(0, 0x4F, request->get_Version());
  reply->put_BoolParam(result);
  if (sendReport) drel::PutFileData(reply, location.get());
}

// ---- LSRV_Field

LSRV_Field::LSRV_Field(LSRV_Client_Handler* session, LSRV_Database* owner, const drel::smart_ptr<drel::I_Field>& field)
    : LSRV_Field(session, owner, field, "Field", drel::I_Field::kIID) {
  AddPart<LSRV_Field_imp, drel::I_Field>();
  AddKeyPart(kEncryptableIID);
  put_Chain({0, 1});
}

LSRV_Field::LSRV_Field(LSRV_Client_Handler* session, LSRV_Database* owner, const drel::smart_ptr<drel::I_Field>& field,
                       const char* logWord, drel::luint32 kindIID)
    : LSRV_Remote_Cmd_Target_Ex<drel::I_Field>(session),
      mField(field),
      mOwner(owner),
      mLogWord(logWord),
      mKindIID(kindIID) {
  put_KernelObject(mField.get());
}

LSRV_Field::~LSRV_Field() {
  ACE_Guard<ACE_Recursive_Thread_Mutex> kernelGuard(GetKernelMutex());
  try {
    Unregister();
  } catch (...) {
    // The object ends whatever the kernel answered for its name.
  }
  while (!mParts.empty()) mParts.pop_back();
}

template <class Stub, class I>
size_t LSRV_Field::AddPart() {
  mParts.emplace_back(new StubPart<Stub, I>(this, mOwner, mField));
  return mParts.size() - 1;
}

size_t LSRV_Field::AddKeyPart(drel::luint32 iid) {
  mParts.emplace_back(new KeyPart(iid, mField));
  return mParts.size() - 1;
}

const drel::I_Unknown* LSRV_Field::KeyOf(drel::luint32 iid) const {
  for (const auto& part : mParts)
    if (part->get_IID() == iid) return part->get_Key();
  return nullptr;
}

drel::smart_ptr<drel::I_Unknown> LSRV_Field::get_KernelObject() {
  return drel::smart_ptr<drel::I_Unknown>(const_cast<drel::I_Unknown*>(KeyOf(mKindIID)));
}

bool LSRV_Field::ExecuteCommand(drel::I_PacketRcv* request, drel::I_PacketSnd* reply) {
  for (size_t index : mChain)
    if (mParts[index]->ExecuteCommand(request, reply)) return true;
  OnWrongRequest(request);
}

drel::smart_ptr<drel::I_Field> LSRV_Field::get_Field() const { return mField; }

void LSRV_Field::Register() {
  std::vector<const drel::I_Unknown*> keys;
  for (const auto& part : mParts) keys.push_back(part->get_Key());
  RegisterInterfaces(mLogWord, NameOf(mField), keys.data(), int(keys.size()));
}

void LSRV_Field::Unregister() {
  std::vector<const drel::I_Unknown*> keys;
  for (const auto& part : mParts) keys.push_back(part->get_Key());
  UnregisterInterfaces(mLogWord, NameOf(mField), keys.data(), int(keys.size()));
}

void LSRV_Field::Rebind(const drel::smart_ptr<drel::I_Field>& field) {
  Unregister();
  mField = field;
  put_KernelObject(mField.get());
  for (const auto& part : mParts) part->Rebind(field);
  Register();
}

void LSRV_Field::RebindFrom(const drel::smart_ptr<drel::I_Table>& table) {
  const drel::String name = NameOf(mField);
  drel::smart_ptr<drel::I_Field> fresh = table ? table->get_Field(name) : nullptr;
  // The field of that name must still be of a type this object's class serves: a field
  // made again as another kind under the old name is refused like a field that is gone.
  if (!fresh || !mField || !LSRV_Field_ClassFits(this, mField->get_Type()) ||
      !LSRV_Field_ClassFits(this, fresh->get_Type()))
    throw drel::xFieldError(0x8050B, name);
  Rebind(fresh);
}

// ---- the kinds

LSRV_LApproximate::LSRV_LApproximate(LSRV_Client_Handler* session, LSRV_Database* owner,
                                     const drel::smart_ptr<drel::I_Field>& field)
    : LSRV_Field(session, owner, field, "Approximate", drel::I_FldApproximate::kIID) {
  size_t f = AddPart<LSRV_Field_imp, drel::I_Field>();
  size_t a = AddPart<drel::LSRV_Gen_FldApproximate, drel::I_FldApproximate>();
  size_t e = AddKeyPart(kEncryptableIID);
  put_Chain({a, f, e});
}

LSRV_LString::LSRV_LString(LSRV_Client_Handler* session, LSRV_Database* owner, const drel::smart_ptr<drel::I_Field>& field)
    : LSRV_Field(session, owner, field, "LString", drel::I_FldString::kIID) {
  size_t f = AddPart<LSRV_Field_imp, drel::I_Field>();
  size_t s = AddPart<LSRV_LString_imp, drel::I_FldString>();
  size_t l = AddKeyPart(kLocalizableIID);
  size_t e = AddKeyPart(kEncryptableIID);
  put_Chain({s, f, l, e});
}

LSRV_LBlob::LSRV_LBlob(LSRV_Client_Handler* session, LSRV_Database* owner, const drel::smart_ptr<drel::I_Field>& field)
    : LSRV_Field(session, owner, field, "BLOB", drel::I_FldBlob::kIID) {
  size_t f = AddPart<LSRV_Field_imp, drel::I_Field>();
  size_t b = AddPart<LSRV_LBlob_imp, drel::I_FldBlob>();
  size_t e = AddKeyPart(kEncryptableIID);
  put_Chain({b, f, e});
}

LSRV_LText::LSRV_LText(LSRV_Client_Handler* session, LSRV_Database* owner, const drel::smart_ptr<drel::I_Field>& field)
    : LSRV_Field(session, owner, field, "LText", drel::I_FldBlob::kIID) {
  size_t f = AddPart<LSRV_Field_imp, drel::I_Field>();
  size_t s = AddPart<LSRV_LString_imp, drel::I_FldString>();
  size_t b = AddPart<LSRV_LBlob_imp, drel::I_FldBlob>();
  size_t l = AddKeyPart(kLocalizableIID);
  size_t e = AddKeyPart(kEncryptableIID);
  put_Chain({b, s, f, l, e});
}

LSRV_LPicture::LSRV_LPicture(LSRV_Client_Handler* session, LSRV_Database* owner, const drel::smart_ptr<drel::I_Field>& field)
    : LSRV_Field(session, owner, field, "LPicture", drel::I_FldPicture::kIID) {
  size_t f = AddPart<LSRV_Field_imp, drel::I_Field>();
  size_t b = AddPart<LSRV_LBlob_imp, drel::I_FldBlob>();
  size_t p = AddPart<drel::LSRV_Gen_FldPicture, drel::I_FldPicture>();
  size_t e = AddKeyPart(kEncryptableIID);
  put_Chain({p, f, b, e});
}

LSRV_LObjectPtr::LSRV_LObjectPtr(LSRV_Client_Handler* session, LSRV_Database* owner,
                                 const drel::smart_ptr<drel::I_Field>& field)
    : LSRV_Field(session, owner, field, "ObjectPtr", drel::I_FldObjectPtr::kIID) {
  size_t f = AddPart<LSRV_Field_imp, drel::I_Field>();
  size_t e = AddKeyPart(kEncryptableIID);
  size_t l = AddKeyPart(drel::I_Link::kIID);
  size_t l2 = AddKeyPart(kLink2IID);
  size_t s = AddKeyPart(kStorageIID);
  size_t p = AddPart<drel::LSRV_Gen_FldObjectPtr, drel::I_FldObjectPtr>();
  put_Chain({f, l, l2, p, s, e});
}

drel::smart_ptr<drel::I_Link> LSRV_LObjectPtr::get_Link() const {
  // The link part's interface: it stays the object's link after its database closed.
  const drel::I_Unknown* link = KeyOf(drel::I_Link::kIID);
  return link ? drel::smart_ptr<drel::I_Link>(static_cast<drel::I_Link*>(const_cast<drel::I_Unknown*>(link))) : nullptr;
}

void LSRV_LObjectPtr::Rebind(const drel::smart_ptr<drel::I_Link>& link) {
  LSRV_Field::Rebind(drel::QueryInterfaceCast<drel::I_Field>(link));
}

// ---- the class of a kernel field type

namespace {

template <class C>
LSRV_Field* Make(LSRV_Client_Handler* session, LSRV_Database* owner, const drel::smart_ptr<drel::I_Field>& field) {
  return new C(session, owner, field);
}

struct FieldKind {
  drel::luint32 type;
  const std::type_info& type_of;
  LSRV_Field* (*make)(LSRV_Client_Handler*, LSRV_Database*, const drel::smart_ptr<drel::I_Field>&);
};
// Any other type: LSRV_Field.
const FieldKind kFieldKinds[] = {
    {12, typeid(LSRV_LApproximate), &Make<LSRV_LApproximate>}, {13, typeid(LSRV_LApproximate), &Make<LSRV_LApproximate>},
    {19, typeid(LSRV_LString), &Make<LSRV_LString>},           {20, typeid(LSRV_LString), &Make<LSRV_LString>},
    {23, typeid(LSRV_LBlob), &Make<LSRV_LBlob>},               {24, typeid(LSRV_LText), &Make<LSRV_LText>},
    {25, typeid(LSRV_LPicture), &Make<LSRV_LPicture>},         {30, typeid(LSRV_LObjectPtr), &Make<LSRV_LObjectPtr>},
};
const FieldKind kPlainField = {0, typeid(LSRV_Field), &Make<LSRV_Field>};

const FieldKind& KindOf(drel::luint32 type) {
  for (const FieldKind& row : kFieldKinds)
    if (row.type == type) return row;
  return kPlainField;
}

}  // namespace

LSRV_Field* LSRV_MakeFieldObject(LSRV_Client_Handler* session, LSRV_Database* owner, drel::luint32 type,
                                 const drel::smart_ptr<drel::I_Field>& field) {
  return KindOf(type).make(session, owner, field);
}

bool LSRV_Field_ClassFits(const LSRV_Field* object, drel::luint32 type) {
  return object && typeid(*object) == KindOf(type).type_of;
}
