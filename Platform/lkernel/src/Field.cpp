// Field_Imp: fields of tables and cursors (an object pointer's link is Link_Imp, LinkKinds.cpp).
#include <cstring>

#include "Internal.h"

namespace drel {
namespace kernel {

namespace {
bool IsStringType(luint32 t) { return t == kTypeString || t == kTypeVarChar || t == kTypeText; }
bool IsBlobKind(luint32 t) { return t == kTypeBLOB || t == kTypeText || t == kTypePicture; }
bool IsApproximateType(luint32 t) { return t == kTypeFloat || t == kTypeDouble; }
// The privilege bits of a change of the record buffer (it is stored by AddRecord or by
// UpdateRecord) and of a change of the field's definition.
const luint32 kValueChange = kPrivInsert | kPrivUpdate;
}  // namespace

Field_Imp::Field_Imp(FieldOwner* owner, const FieldDef& def, luint16 position)
    : mOwner(owner),
      mDef(def),
      mPosition(position),
      mLocale(this, owner && owner->OwnerTableImp()),
      mCrypt(this, owner && owner->OwnerTableImp()) {
  luint32 param = def.maxLength;
  mValue = internal::CreateValue(def.type, luint16(def.flags & kFieldNullable), &param);
  mValue->put_IsNull(true);
}

Field_Imp::~Field_Imp() = default;

void* Field_Imp::QueryInterface(luint32 iid) {
  static const InterfaceEntry kField[] = {
      INTERFACE_ITEM(Field_Imp, I_Field, I_Field::kIID),
      INTERFACE_ITEM(Field_Imp, I_FieldEx, I_FieldEx::kIID),
      INTERFACE_END};
  if (void* p = InterfaceTableQueryInterface(this, kField, iid)) return p;
  if (iid == I_FldBlob::kIID && IsBlobKind(mDef.type)) return static_cast<I_FldBlob*>(this);
  if (iid == I_FldString::kIID && IsStringType(mDef.type)) return static_cast<I_FldString*>(this);
  if (iid == I_FldApproximate::kIID && IsApproximateType(mDef.type)) return static_cast<I_FldApproximate*>(this);
  if (iid == I_FldPicture::kIID && mDef.type == kTypePicture) return static_cast<I_FldPicture*>(this);
  if (iid == I_Localizable::kIID && mLocale.IsLocalizable()) return static_cast<I_Localizable*>(&mLocale);
  if ((iid == I_Encryptable::kIID || iid == I_Encryptable::kKeyTargetIID) && mCrypt.IsEncryptable())
    return static_cast<I_Encryptable*>(&mCrypt);
  if (mDef.type == kTypeObjectPtr) {
    if (iid == I_FldObjectPtr::kIID) return static_cast<I_FldObjectPtr*>(this);
    // The pointer's link faces (1001, 1002, 1902) are its link's.
    if (mLink && (iid == I_Link::kIID || iid == I_Link2::kIID || iid == I_Storage::kIID))
      return mLink->LinkBase::QueryInterface(iid);
  }
  return nullptr;
}

Table_Imp* Field_Imp::RequireTable() const {
  Table_Imp* t = mOwner ? mOwner->OwnerTableImp() : nullptr;
  if (!t) throw xDBError(kErrFileNotRead, mDef.name);
  t->RequireDb();
  return t;
}

String Field_Imp::get_TypeString(const char*) const {
  const ValueTypeInfo* info = FindValueType(mDef.type);
  return String(info ? info->name : "");
}

void Field_Imp::put_Name(const String& name) {
  RequirePrivilege(kPrivUpdate, "UPDATE");
  RequireTable()->RenameField(this, name);
}

void Field_Imp::ChangeFlag(luint16 flag, bool on) {
  RequirePrivilege(kPrivUpdate, "UPDATE");
  Table_Imp* t = RequireTable();
  FieldDef d = mDef;
  d.flags = luint16(on ? (d.flags | flag) : (d.flags & ~flag));
  if (d.flags != mDef.flags) t->ApplyFieldDef(this, d);
}

bool Field_Imp::put_MaxLength(luint32 v) {
  if (!IsStringType(mDef.type) || mDef.type == kTypeText) return false;
  RequirePrivilege(kPrivUpdate, "UPDATE");
  Table_Imp* t = RequireTable();
  FieldDef d = mDef;
  d.maxLength = v;
  t->ApplyFieldDef(this, d);
  luint32 param = v;
  smart_ptr<I_Value> nv = internal::CreateValue(mDef.type, luint16(mDef.flags & kFieldNullable), &param);
  nv->Assign(*mValue);
  mValue = nv;
  return true;
}

void Field_Imp::put_MethodText(const String& text) {
  RequirePrivilege(kPrivUpdate, "UPDATE");
  Table_Imp* t = RequireTable();
  if (text == mDef.method) return;
  // A field's values are stored or computed for its whole life.
  if (mDef.method.isEmpty())
    throw xFieldError(kErrFieldRefused, mDef.name, String("a stored field does not become a method field"));
  if (text.isEmpty()) throw xFieldError(kErrFieldRefused, mDef.name, String("a method field keeps a method"));
  t->ChangeMethod(this, text);
}

luint64 Field_Imp::get_Size() {
  const ValueTypeInfo* info = FindValueType(mDef.type);
  if (info && info->bits) return info->bits / 8;
  return mDef.maxLength;
}

smart_ptr<I_Value> Field_Imp::get_DefaultValue() const { return mDefault ? mDefault->Clone() : nullptr; }

void Field_Imp::put_DefaultValue(smart_ptr<I_Value> value) {
  RequirePrivilege(kPrivUpdate, "UPDATE");
  if (!value) {
    mDefault.reset();
    return;
  }
  mDefault = mValue->Clone();
  mDefault->Assign(*value);
}

smart_ptr<I_Value> Field_Imp::get_Value(lint16 mode) {
  if (mode == kForChange) {
    WillChange();
    mDirty = true;
  }
  return mValue;
}

void Field_Imp::put_Value(smart_ptr<I_Value> value) {
  RequirePrivilege(kValueChange, "UPDATE");
  WillChange();
  if (value) mValue->Assign(*value);
  else mValue->put_IsNull(true);
  mDirty = true;
}

void Field_Imp::put_IsNull(bool isNull, lint16 mode) {
  RequirePrivilege(kValueChange, "UPDATE");
  if (mode == kForChange) WillChange();
  // Object pointers take NULL (no target) whatever their flags; other fields that are not
  // nullable hold their zero value instead.
  bool allowNull = get_Nullable() || mDef.type == kTypeObjectPtr;
  if (isNull && !allowNull) {
    mValue->put_IsNull(true);
    mValue->put_IsNull(false);
  } else {
    mValue->put_IsNull(isNull);
  }
  if (mode == kForChange) mDirty = true;
}

void Field_Imp::SetBlank(lint16 mode) {
  if (mode == kForChange) WillChange();
  if (mDefault) {
    mValue->Assign(*mDefault);
  } else {
    mValue->put_IsNull(true);
    if (!get_Nullable() && mDef.type != kTypeObjectPtr && !IsBlobKind(mDef.type)) mValue->put_IsNull(false);
  }
  mDirty = mode == kForChange;
}

void Field_Imp::AssignDefault() {
  RequirePrivilege(kValueChange, "UPDATE");
  WillChange();
  if (mDefault) mValue->Assign(*mDefault);
  mDirty = true;
}

smart_ptr<I_Table> Field_Imp::get_Table() const {
  return mOwner ? smart_ptr<I_Table>(mOwner->OwnerTable()) : nullptr;
}

void Field_Imp::Reindex() {
  Table_Imp* t = RequireTable();
  StructureChange change(t->Db());
  t->WriteFieldIndex(mDef);
  change.Done();
}

luint32 Field_Imp::get_DataSize() const { return mValue->get_IsNull() ? 0 : luint32(mValue->get_Bytes().size()); }

luint32 Field_Imp::ReadData(void* buffer, luint32 size) const {
  std::string b = mValue->get_Bytes();
  luint32 n = std::min<luint32>(size, luint32(b.size()));
  if (n) std::memcpy(buffer, b.data(), n);
  return n;
}

void Field_Imp::WriteData(const void* buffer, luint32 size) {
  RequirePrivilege(kValueChange, "UPDATE");
  WillChange();
  mValue->put_Bytes(buffer, size);
  mDirty = true;
}

void Field_Imp::DeleteData() {
  RequirePrivilege(kValueChange, "UPDATE");
  WillChange();
  mValue->put_IsNull(true);
  mDirty = true;
}

smart_ptr<I_Table> Field_Imp::get_Target() const {
  Table_Imp* t = mOwner ? mOwner->OwnerTableImp() : nullptr;
  Database_Imp* db = t ? t->Db() : nullptr;
  return db ? smart_ptr<I_Table>(db->FindTableById(mDef.targetTableId)) : nullptr;
}

void Field_Imp::put_Target(smart_ptr<I_Table> table) {
  RequirePrivilege(kPrivUpdate, "UPDATE");
  Table_Imp* t = RequireTable();
  Table_Imp* target = table ? dynamic_cast<Table_Imp*>(table.get()) : nullptr;
  if (!target || target->Db() != t->Db()) throw xTableError(kErrTableNotFound, table ? table->get_Name() : String("(none)"));
  Database_Imp* db = t->RequireDb();
  StructureChange change(db);
  Stmt s = db->Prepare("UPDATE _lk_fields SET target_id = ? WHERE id = ?");
  sqlite3_bind_int64(s.get(), 1, target->Id());
  sqlite3_bind_int64(s.get(), 2, mDef.id);
  if (sqlite3_step(s.get()) != SQLITE_DONE) ThrowSqlite(db->Handle(), sqlite3_errcode(db->Handle()));
  mDef.targetTableId = target->Id();
  t->WritePointerTrigger(mDef);
  db->SchemaChanged();
  change.Done();
}

void Field_Imp::put_OnDelete(lint16 mode) {
  RequirePrivilege(kPrivUpdate, "UPDATE");
  RequireTable()->SetOnDelete(this, mode);
}

void Field_Imp::put_TargetValue(luint32 recID) {
  RequirePrivilege(kValueChange, "UPDATE");
  WillChange();
  if (recID) mValue->put_ULong(recID);
  else mValue->put_IsNull(true);
  mDirty = true;
}

smart_ptr<I_Value> Field_Imp::LoadValue(luint32 recID) { return RequireTable()->LoadFieldValue(this, recID); }

}  // namespace kernel
}  // namespace drel
