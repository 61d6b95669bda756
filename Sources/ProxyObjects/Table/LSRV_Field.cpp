/*
 * Builds the session-side objects for kernel fields and runs their requests. LSRV_MakeFieldObject
 * looks the kernel type up in kFieldKinds and constructs the matching class, whose constructor
 * fills mParts and sets the order in which the parts are asked. A request then passes along that
 * chain until a part answers it. Registration works from the current part keys and field name, so
 * a new kernel field has to come in through Rebind. RebindFrom finds that field by name and
 * refuses one whose type selects another class.
 */
#include "ProxyObjects/Table/LSRV_Field.h"
#include "ProxyObjects/Common/LSRV_UnlockedSyncs.h"
#include "Server/LSRV_Locks.h"

#include <ace/Log_Msg.h>

#include <typeinfo>

#include "LShared/Exceptions.h"
#include "ProxyObjects/Common/LSRV_Diagnose.h"
#include "ProxyObjects/Implemented/LSRV_Localizable_imp.h"
#include "ProxyObjects/Table/LSRV_Link.h"

namespace {

// Interfaces of parts that have no command stub in this server yet.

const drel::luint32 kDiagnose = 0x4DE7C27C;

// A null field gives an empty name, so Register and Unregister can still run on an object that
// holds no field.
drel::String NameOf(const drel::smart_ptr<drel::I_Field>& field) { return field ? field->get_Name() : drel::String(); }

}  // namespace

// ---- LSRV_Field_imp

bool LSRV_Field_imp::ExecuteCommand(drel::I_PacketRcv* request, drel::I_PacketSnd* reply) {
  if (request->get_MethodCode() == kDiagnose) {
    LSRV_DispatchDiagnose(*this, kDiagnose, "I_Field", &drel::I_Field::get_Name, request, reply);
    return true;
  }
  return drel::LSRV_Gen_Field::ExecuteCommand(request, reply);
}

// ---- LSRV_Field

LSRV_Field::LSRV_Field(LSRV_ObjectSession* session, LSRV_Remote_Cmd_Target* owner, const drel::smart_ptr<drel::I_Field>& field)
    : LSRV_Field(session, owner, field, "Field", drel::I_Field::kIID) {
  AddPart<LSRV_Field_imp, drel::I_Field>();
  AddPart<LSRV_Encryptable_imp, drel::I_Encryptable>();
  put_Chain({0, 1});
}

LSRV_Field::LSRV_Field(LSRV_ObjectSession* session, LSRV_Remote_Cmd_Target* owner, const drel::smart_ptr<drel::I_Field>& field,
                       const char* logWord, drel::luint32 kindIID)
    : LSRV_Remote_Cmd_Target_Ex<drel::I_Field>(session),
      mField(field),
      mOwner(owner),
      mLogWord(logWord),
      mKindIID(kindIID) {
  put_KernelObject(mField.get());
}

// Runs also when a constructor body throws while adding parts, because the LSRV_Field base is
// complete by then; the object may thus have some parts and no registration.
LSRV_Field::~LSRV_Field() {
  LSRV_RequireKernelLock();
  try {
    // Comes before mParts.Clear because it takes its keys from the parts. An exception must not
    // leave the destructor, since that would end the process.
    Unregister();
  } catch (...) {
    // The object ends whatever the kernel answered for its name.
  }
  mParts.Clear();
}

template <class Stub, class I>
size_t LSRV_Field::AddPart() {
  return mParts.Add<Stub, I>(this, mOwner, mField);
}

size_t LSRV_Field::AddKeyPart(drel::luint32 iid) { return mParts.AddKey(iid, mField); }

const drel::I_Unknown* LSRV_Field::KeyOf(drel::luint32 iid) const { return mParts.KeyOf(iid); }

drel::smart_ptr<drel::I_Unknown> LSRV_Field::get_KernelObject() {
  return drel::smart_ptr<drel::I_Unknown>(const_cast<drel::I_Unknown*>(KeyOf(mKindIID)));
}

bool LSRV_Field::ExecuteCommand(drel::I_PacketRcv* request, drel::I_PacketSnd* reply) {
  // A row that may let the locks go (a link's flush) has the kernel's syncs made without them.
  const LSRV_RowUnlockedSyncs unlocked(get_Session(), request->get_MethodCode());
  // The guard above is a named local, so it stays in force until the chain has been asked and the
  // function returns.
  if (mParts.Execute(request, reply)) return true;
  OnWrongRequest(request);
}

drel::smart_ptr<drel::I_Field> LSRV_Field::get_Field() const { return mField; }

LSRV_Encryptable_imp* LSRV_Field::get_EncryptionPart() const {
  return dynamic_cast<LSRV_Encryptable_imp*>(mParts.StubOf(drel::I_Encryptable::kIID));
}

void LSRV_Field::Register() {
  const std::vector<const drel::I_Unknown*> keys = mParts.Keys();
  RegisterInterfaces(mLogWord, NameOf(mField), keys.data(), int(keys.size()));
}

void LSRV_Field::Unregister() {
  const std::vector<const drel::I_Unknown*> keys = mParts.Keys();
  UnregisterInterfaces(mLogWord, NameOf(mField), keys.data(), int(keys.size()));
}

void LSRV_Field::Rebind(const drel::smart_ptr<drel::I_Field>& field) {
  // Unregister must see the old field and the old part keys, or the registry entries made under
  // them would stay behind. Register comes last, once mField and the parts agree on the new field.
  Unregister();
  mField = field;
  put_KernelObject(mField.get());
  mParts.Rebind(field);
  Register();
}

void LSRV_Field::RebindFrom(const drel::smart_ptr<drel::I_Table>& table) {
  // The name serves both the lookup and the error. The checks come before Rebind, so a refusal
  // leaves the object on its old field with its registration untouched. From type 19, a new field
  // of type 20 passes, as both select LSRV_LString, while type 23 selects LSRV_LBlob and raises
  // the error.
  const drel::String name = NameOf(mField);
  drel::smart_ptr<drel::I_Field> fresh = table ? table->get_Field(name) : nullptr;
  // The field of that name must still be of a type this object's class serves: a field
  // made again as another kind under the old name is refused like a field that is gone.
  if (!fresh || !mField || !LSRV_Field_ClassFits(this, mField->get_Type()) ||
      !LSRV_Field_ClassFits(this, fresh->get_Type()))
    throw drel::xFieldError(drel::kErrFieldNotFound, name);
  Rebind(fresh);
}

// ---- the kinds

LSRV_LApproximate::LSRV_LApproximate(LSRV_ObjectSession* session, LSRV_Remote_Cmd_Target* owner,
                                     const drel::smart_ptr<drel::I_Field>& field)
    : LSRV_Field(session, owner, field, "Approximate", drel::I_FldApproximate::kIID) {
  size_t f = AddPart<LSRV_Field_imp, drel::I_Field>();
  size_t a = AddPart<drel::LSRV_Gen_FldApproximate, drel::I_FldApproximate>();
  size_t e = AddPart<LSRV_Encryptable_imp, drel::I_Encryptable>();
  put_Chain({a, f, e});
}

LSRV_LString::LSRV_LString(LSRV_ObjectSession* session, LSRV_Remote_Cmd_Target* owner, const drel::smart_ptr<drel::I_Field>& field)
    : LSRV_Field(session, owner, field, "LString", drel::I_FldString::kIID) {
  size_t f = AddPart<LSRV_Field_imp, drel::I_Field>();
  size_t s = AddPart<LSRV_LString_imp, drel::I_FldString>();
  size_t l = AddPart<LSRV_Localizable_imp, drel::I_Localizable>();
  size_t e = AddPart<LSRV_Encryptable_imp, drel::I_Encryptable>();
  put_Chain({s, f, l, e});
}

LSRV_LBlob::LSRV_LBlob(LSRV_ObjectSession* session, LSRV_Remote_Cmd_Target* owner, const drel::smart_ptr<drel::I_Field>& field)
    : LSRV_Field(session, owner, field, "BLOB", drel::I_FldBlob::kIID) {
  size_t f = AddPart<LSRV_Field_imp, drel::I_Field>();
  size_t b = AddPart<LSRV_LBlob_imp, drel::I_FldBlob>();
  size_t e = AddPart<LSRV_Encryptable_imp, drel::I_Encryptable>();
  put_Chain({b, f, e});
}

LSRV_LText::LSRV_LText(LSRV_ObjectSession* session, LSRV_Remote_Cmd_Target* owner, const drel::smart_ptr<drel::I_Field>& field)
    : LSRV_Field(session, owner, field, "LText", drel::I_FldBlob::kIID) {
  size_t f = AddPart<LSRV_Field_imp, drel::I_Field>();
  size_t s = AddPart<LSRV_LString_imp, drel::I_FldString>();
  size_t b = AddPart<LSRV_LBlob_imp, drel::I_FldBlob>();
  size_t l = AddPart<LSRV_Localizable_imp, drel::I_Localizable>();
  size_t e = AddPart<LSRV_Encryptable_imp, drel::I_Encryptable>();
  // The indexes are f 0, s 1, b 2, l 3 and e 4, so the chain is {2, 1, 0, 3, 4}. A code that two
  // parts both take is answered by the earlier one in the chain, which makes this order part of
  // the behaviour.
  put_Chain({b, s, f, l, e});
}

LSRV_LPicture::LSRV_LPicture(LSRV_ObjectSession* session, LSRV_Remote_Cmd_Target* owner, const drel::smart_ptr<drel::I_Field>& field)
    : LSRV_Field(session, owner, field, "LPicture", drel::I_FldPicture::kIID) {
  size_t f = AddPart<LSRV_Field_imp, drel::I_Field>();
  size_t b = AddPart<LSRV_LBlob_imp, drel::I_FldBlob>();
  size_t p = AddPart<drel::LSRV_Gen_FldPicture, drel::I_FldPicture>();
  size_t e = AddPart<LSRV_Encryptable_imp, drel::I_Encryptable>();
  put_Chain({p, f, b, e});
}

LSRV_LObjectPtr::LSRV_LObjectPtr(LSRV_ObjectSession* session, LSRV_Remote_Cmd_Target* owner,
                                 const drel::smart_ptr<drel::I_Field>& field)
    : LSRV_Field(session, owner, field, "ObjectPtr", drel::I_FldObjectPtr::kIID) {
  size_t f = AddPart<LSRV_Field_imp, drel::I_Field>();
  size_t e = AddPart<LSRV_Encryptable_imp, drel::I_Encryptable>();
  size_t l = AddPart<LSRV_Link_imp, drel::I_Link>();
  size_t l2 = AddPart<LSRV_Link2_imp, drel::I_Link2>();
  size_t s = AddPart<LSRV_Storage_imp, drel::I_Storage>();
  size_t p = AddPart<drel::LSRV_Gen_FldObjectPtr, drel::I_FldObjectPtr>();
  // Unlike in the kinds above, the general field part is asked first here. The chain works out as
  // {0, 2, 3, 5, 4, 1}, which leaves encryption last although it was added second.
  put_Chain({f, l, l2, p, s, e});
}

drel::smart_ptr<drel::I_Link> LSRV_LObjectPtr::get_Link() const {
  // The link part's interface: it stays the object's link after its database closed.
  const drel::I_Unknown* link = KeyOf(drel::I_Link::kIID);
  // The downcast holds because the key kept for I_Link's identifier is the I_Link interface that
  // the link part was added over.
  return link ? drel::smart_ptr<drel::I_Link>(static_cast<drel::I_Link*>(const_cast<drel::I_Unknown*>(link))) : nullptr;
}

void LSRV_LObjectPtr::Rebind(const drel::smart_ptr<drel::I_Link>& link) {
  // Parts are re-pointed from a field, so the link is first asked for its I_Field side, and the
  // link part too is then rebound from that field.
  LSRV_Field::Rebind(drel::QueryInterfaceCast<drel::I_Field>(link));
}

// ---- the class of a kernel field type

namespace {

template <class C>
LSRV_Field* Make(LSRV_ObjectSession* session, LSRV_Remote_Cmd_Target* owner, const drel::smart_ptr<drel::I_Field>& field) {
  return new C(session, owner, field);
}

struct FieldKind {
  drel::luint32 type;
  const std::type_info& type_of;
  LSRV_Field* (*make)(LSRV_ObjectSession*, LSRV_Remote_Cmd_Target*, const drel::smart_ptr<drel::I_Field>&);
};
// Any other type: LSRV_Field.
const FieldKind kFieldKinds[] = {
    {12, typeid(LSRV_LApproximate), &Make<LSRV_LApproximate>}, {13, typeid(LSRV_LApproximate), &Make<LSRV_LApproximate>},
    {19, typeid(LSRV_LString), &Make<LSRV_LString>},           {20, typeid(LSRV_LString), &Make<LSRV_LString>},
    {23, typeid(LSRV_LBlob), &Make<LSRV_LBlob>},               {24, typeid(LSRV_LText), &Make<LSRV_LText>},
    {25, typeid(LSRV_LPicture), &Make<LSRV_LPicture>},         {30, typeid(LSRV_LObjectPtr), &Make<LSRV_LObjectPtr>},
};
const FieldKind kPlainField = {0, typeid(LSRV_Field), &Make<LSRV_Field>};

// A type without a row gets the plain field: 13 gives LSRV_LApproximate, 14 gives LSRV_Field. The
// 0 in kPlainField is not compared with anything here.
const FieldKind& KindOf(drel::luint32 type) {
  for (const FieldKind& row : kFieldKinds)
    if (row.type == type) return row;
  return kPlainField;
}

}  // namespace

LSRV_Field* LSRV_MakeFieldObject(LSRV_ObjectSession* session, LSRV_Remote_Cmd_Target* owner, drel::luint32 type,
                                 const drel::smart_ptr<drel::I_Field>& field) {
  return KindOf(type).make(session, owner, field);
}

bool LSRV_Field_ClassFits(const LSRV_Field* object, drel::luint32 type) {
  // The dynamic types must be equal, so a derived class does not pass for LSRV_Field: an
  // LSRV_LString object fails for type 14. A null object fits no type.
  return object && typeid(*object) == KindOf(type).type_of;
}
