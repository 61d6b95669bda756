// Field_Imp (fields of tables and cursors) and Link_Imp (the link of an object pointer).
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
    : mOwner(owner), mDef(def), mPosition(position) {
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
  if (mDef.type == kTypeObjectPtr) {
    if (iid == I_FldObjectPtr::kIID) return static_cast<I_FldObjectPtr*>(this);
    if (iid == I_Link::kIID && mLink) return static_cast<I_Link*>(mLink);
  }
  return nullptr;
}

Table_Imp* Field_Imp::RequireTable() const {
  Table_Imp* t = mOwner ? mOwner->OwnerTableImp() : nullptr;
  if (!t) throw xDBError(kErrNotOpen, mDef.name);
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
  RequireTable();
  // SQLite cannot turn a stored column into a generated one or back in place.
  if (text != mDef.method)
    throw xFeatureError(kErrFeature, String("the method of field ") + mDef.name + String(" is given when it is made"));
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
  if (mode == kForChange) mDirty = true;
  return mValue;
}

void Field_Imp::put_Value(smart_ptr<I_Value> value) {
  RequirePrivilege(kValueChange, "UPDATE");
  if (value) mValue->Assign(*value);
  else mValue->put_IsNull(true);
  mDirty = true;
}

void Field_Imp::put_IsNull(bool isNull, lint16 mode) {
  RequirePrivilege(kValueChange, "UPDATE");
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
  mValue->put_Bytes(buffer, size);
  mDirty = true;
}

void Field_Imp::DeleteData() {
  RequirePrivilege(kValueChange, "UPDATE");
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
  if (recID) mValue->put_ULong(recID);
  else mValue->put_IsNull(true);
  mDirty = true;
}

smart_ptr<I_Value> Field_Imp::LoadValue(luint32 recID) { return RequireTable()->LoadFieldValue(this, recID); }

// ---- Link_Imp ----

Link_Imp::Link_Imp(Table_Imp* owner, Field_Imp* field)
    : mOwner(owner), mField(field), mId(field->Def().id), mName(field->Def().linkName) {}

void* Link_Imp::QueryInterface(luint32 iid) {
  if (iid == I_Link::kIID) return static_cast<I_Link*>(this);
  // The object pointer is the link's field face.
  if (mField && iid != I_Link::kIID) return mField->QueryInterface(iid);
  return nullptr;
}

Field_Imp* Link_Imp::RequireField() const {
  if (!mField || !mOwner) throw xLinkError(kErrLinkNotFound, mName);
  mOwner->RequireDb();
  return mField;
}

String Link_Imp::get_LinkName() const { return mField ? mField->Def().linkName : mName; }

void Link_Imp::put_LinkName(const String& name) {
  Field_Imp* f = RequireField();
  Database_Imp* db = mOwner->RequireDb();
  if (db->get_Link(name) && db->get_Link(name).get() != this) throw xLinkError(kErrLinkNotFound, name);
  StructureChange change(db);
  Stmt s = db->Prepare("UPDATE _lk_fields SET link_name = ? WHERE id = ?");
  BindText(s.get(), 1, name);
  sqlite3_bind_int64(s.get(), 2, f->Def().id);
  if (sqlite3_step(s.get()) != SQLITE_DONE) ThrowSqlite(db->Handle(), sqlite3_errcode(db->Handle()));
  f->MutableDef().linkName = name;
  mName = name;
  change.Done();
}

lint16 Link_Imp::get_OnDelete() const { return mField ? mField->Def().onDelete : lint16(kNoAction); }

void Link_Imp::put_OnDelete(lint16 mode) { RequireField()->put_OnDelete(mode); }

smart_ptr<I_Table> Link_Imp::get_Table(luint32 index) const {
  if (index == 1) return get_Owner();
  if (index == 2 && mField) return mField->get_Target();
  return nullptr;
}

smart_ptr<I_Table> Link_Imp::get_Owner() const { return mOwner ? smart_ptr<I_Table>(mOwner) : nullptr; }

smart_ptr<I_Database> Link_Imp::get_Database() const { return mOwner ? mOwner->get_Database() : nullptr; }

luint32 Link_Imp::get_Count() {
  Field_Imp* f = RequireField();
  Database_Imp* db = mOwner->RequireDb();
  Stmt s = db->Prepare("SELECT count(*) FROM " + QuoteId(mOwner->get_Name()) + " WHERE " + QuoteId(f->get_Name()) +
                       " IS NOT NULL AND " + QuoteId(f->get_Name()) + " <> 0");
  return sqlite3_step(s.get()) == SQLITE_ROW ? luint32(sqlite3_column_int64(s.get(), 0)) : 0;
}

smart_ptr<Set> Link_Imp::FindLinked(luint32 recID, smart_ptr<I_Table> fromTable, smart_ptr<I_Table> toTable,
                                    lint16) {
  Field_Imp* f = RequireField();
  Database_Imp* db = mOwner->RequireDb();
  smart_ptr<ArraySet> out(new ArraySet());
  Table_Imp* from = fromTable ? dynamic_cast<Table_Imp*>(fromTable.get()) : nullptr;
  Table_Imp* to = toTable ? dynamic_cast<Table_Imp*>(toTable.get()) : nullptr;
  Table_Imp* target = db->FindTableById(f->Def().targetTableId);
  std::string sql;
  const std::string owner = QuoteId(mOwner->get_Name()), col = QuoteId(f->get_Name());
  if (from == target && to == mOwner)  // the pointers at a target record
    sql = "SELECT \"RecID\" FROM " + owner + " WHERE " + col + " = ? ORDER BY \"RecID\"";
  else if (from == mOwner && to == target)  // the target of a pointer
    sql = "SELECT " + col + " FROM " + owner + " WHERE \"RecID\" = ? AND " + col + " IS NOT NULL";
  else
    throw xLinkError(kErrLinkNotFound, get_LinkName());
  Stmt s = db->Prepare(sql);
  sqlite3_bind_int64(s.get(), 1, recID);
  while (sqlite3_step(s.get()) == SQLITE_ROW) out->Append(luint32(sqlite3_column_int64(s.get(), 0)));
  return smart_ptr<Set>(out.get());
}

}  // namespace kernel
}  // namespace drel
