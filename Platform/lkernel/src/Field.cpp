// Field_Imp: fields of tables and cursors (an object pointer's link is Link_Imp, LinkKinds.cpp).
#include <cstdlib>
#include <cstring>

#include "Internal.h"

namespace drel {
namespace kernel {

namespace {
// kTypeText is in this list and in IsBlobKind's, so a text field answers QueryInterface for both
// I_FldString and I_FldBlob.
bool IsStringType(luint32 t) { return t == kTypeString || t == kTypeVarChar || t == kTypeText; }
bool IsBlobKind(luint32 t) { return t == kTypeBLOB || t == kTypeText || t == kTypePicture; }
bool IsApproximateType(luint32 t) { return t == kTypeFloat || t == kTypeDouble; }
// The privilege bits of a change of the record buffer (it is stored by AddRecord or by
// UpdateRecord) and of a change of the field's definition.
const luint32 kValueChange = kPrivInsert | kPrivUpdate;

// Whether text is one SQL literal as quote() writes it: a number, a quoted text, X'..' bytes.
// A column's DEFAULT is read back as the field's default value only when it is (the kernel
// runs no other text it finds in a file).
bool IsQuotedLiteral(const std::string& text) {
  if (text.size() >= 2 && text.front() == '\'' && text.back() == '\'') {
    // A quote inside the text must be followed by a second one, which the extra ++i steps over.
    // 'it''s' passes: the quote at index 3 has its pair at index 4. 'a' || 'b' is refused, because
    // a space follows the quote at index 2.
    for (size_t i = 1; i + 1 < text.size(); ++i)
      if (text[i] == '\'' && text[++i] != '\'') return false;
    return true;
  }
  // The first character after X' that is no hex digit must be the closing quote: in X'0AFF' that
  // is index 6 of 7 characters.
  if (text.size() >= 3 && (text[0] == 'X' || text[0] == 'x') && text[1] == '\'' && text.back() == '\'')
    return text.find_first_not_of("0123456789abcdefABCDEF", 2) == text.size() - 1;
  if (text.empty()) return false;
  char* end = nullptr;
  std::strtod(text.c_str(), &end);
  // The number must use up the whole text: for CURRENT_TIMESTAMP strtod stops at the start, so it
  // is refused. strtod also takes hexadecimal, inf and nan, which quote() does not write as
  // numbers; excluding x and n drops them.
  return end == text.c_str() + text.size() && text.find_first_of("xXnN") == std::string::npos;
}
}  // namespace

Field_Imp::Field_Imp(FieldOwner* owner, const FieldDef& def, luint16 position)
    : mOwner(owner),
      mDef(def),
      mPosition(position),
      mLocale(this, owner && owner->OwnerTableImp()),
      mCrypt(this, owner && owner->OwnerTableImp()) {
  // CreateValue takes the length by pointer, so it gets a local copy and mDef cannot be changed
  // through it.
  luint32 param = def.maxLength;
  mValue = internal::CreateValue(def.type, luint16(def.flags & kFieldNullable), &param);
  // The record buffer starts as NULL even for a field that is not nullable; SetBlank is what gives
  // such a field a value.
  mValue->put_IsNull(true);
}

Field_Imp::~Field_Imp() = default;

// Two stages: the table holds the faces every field has, the tests after it those that depend on
// the field's type or state. Each pointer is cast to its own interface before it becomes void*,
// because with several base classes the addresses can differ. An interface the field does not
// offer gives nullptr.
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

// Gives the table whose column this is, or throws. A cursor's field is told apart first, so that
// it gets its own message instead of the "not open" one. RequireDb is called for its check alone;
// its result is dropped.
Table_Imp* Field_Imp::RequireTable() const {
  Table_Imp* t = mOwner ? mOwner->OwnerTableImp() : nullptr;
  if (!t && mOwner && mOwner->OwnerCursorImp())
    throw xFieldError(kErrFieldRefused, mDef.name, String("a cursor's field has no column of a table of its own"));
  if (!t) ThrowNotOpen(mDef.name);
  t->RequireDb();
  return t;
}

String Field_Imp::get_TypeString(const char*) const {
  const ValueTypeInfo* info = FindValueType(mDef.type);
  return String(info ? info->name : "");
}

void Field_Imp::put_Name(const String& name) {
  RequireRight(Db(), kPrivUpdate);
  RequireTable()->RenameField(this, name);
}

// Works on a copy of the definition and hands it to the table only if the flags differ: with flags
// 5, switching 4 off gives 1 and is applied, switching 4 on changes nothing. The right and the
// table are required in both cases.
void Field_Imp::ChangeFlag(luint16 flag, bool on) {
  RequireRight(Db(), kPrivUpdate);
  Table_Imp* t = RequireTable();
  FieldDef d = mDef;
  d.flags = luint16(on ? (d.flags | flag) : (d.flags & ~flag));
  if (d.flags != mDef.flags) t->ApplyFieldDef(this, d);
}

// Returns false, before any right is checked, for types that have no length limit to set. A v of 0
// skips the check of the default's length.
bool Field_Imp::put_MaxLength(luint32 v) {
  if (!IsStringType(mDef.type) || mDef.type == kTypeText) return false;
  RequireRight(Db(), kPrivUpdate);
  Table_Imp* t = RequireTable();
  // The column's DEFAULT is written at a write's place: it must fit too.
  if (const I_Value* d = CurrentDefault())
    if (v && !d->get_IsNull() && d->get_Text().length() > v)
      throw xFieldError(kErrFieldRefused, mDef.name,
                        String::FromUTF8("its default value is longer than " + std::to_string(v)));
  FieldDef d = mDef;
  d.maxLength = v;
  t->ApplyFieldDef(this, d);
  // The value object was created with the old limit, so a new one takes over its content. This
  // comes after ApplyFieldDef, so a refusal there leaves the buffer as it was. A pointer obtained
  // earlier from get_Value still refers to the old object.
  luint32 param = v;
  smart_ptr<I_Value> nv = internal::CreateValue(mDef.type, luint16(mDef.flags & kFieldNullable), &param);
  nv->Assign(*mValue);
  mValue = nv;
  return true;
}

void Field_Imp::put_MethodText(const String& text) {
  RequireRight(Db(), kPrivUpdate);
  Table_Imp* t = RequireTable();
  // Comes before the refusals, so writing back the same text is accepted, an empty one on a stored
  // field included.
  if (text == mDef.method) return;
  // A field's values are stored or computed for its whole life.
  if (mDef.method.isEmpty())
    throw xFieldError(kErrFieldRefused, mDef.name, String("a stored field does not become a method field"));
  if (text.isEmpty()) throw xFieldError(kErrFieldRefused, mDef.name, String("a method field keeps a method"));
  t->ChangeMethod(this, text);
}

luint64 Field_Imp::get_Size() {
  const ValueTypeInfo* info = FindValueType(mDef.type);
  // A type with a fixed width gives it in bytes, 32 bits as 4; the others give their maximum
  // length.
  if (info && info->bits) return info->bits / 8;
  return mDef.maxLength;
}

// Returns the cached default, or null if there is none, and reads it again from the table's schema
// when the schema stamp has moved on. Without an open database, or while the field has no id, the
// cached one stands. The pointer belongs to mDefault and holds only until the next reread, so
// callers copy from it at once.
const I_Value* Field_Imp::CurrentDefault() const {
  Table_Imp* t = mOwner ? mOwner->OwnerTableImp() : nullptr;
  Database_Imp* db = t ? t->Db() : nullptr;
  if (!db || !db->get_IsOpen() || mDef.id == 0 || mDefaultStamp == db->SchemaStamp()) return mDefault.get();
  mDefault.reset();
  if (Setting(kDefaultValueSetting, 0) == 1) {
    // The name is compared without case because SQLite's column names ignore it.
    Stmt s = db->Prepare("SELECT dflt_value FROM pragma_table_info(?1) WHERE name = ?2 COLLATE NOCASE");
    BindText(s.get(), 1, t->get_Name());
    BindText(s.get(), 2, mDef.name);
    // The text is copied into a string because SQLite's pointer lasts only as long as the
    // statement's row. No row, or a DEFAULT that is not text, counts as no default.
    const std::string literal = sqlite3_step(s.get()) == SQLITE_ROW && sqlite3_column_type(s.get(), 0) == SQLITE_TEXT
                                    ? reinterpret_cast<const char*>(sqlite3_column_text(s.get(), 0))
                                    : "";
    if (IsQuotedLiteral(literal)) {
      // The literal put_DefaultValue wrote there: its value, in the field's type.
      Stmt v = db->Prepare("SELECT " + literal);
      Step(db->Handle(), v.get());
      // Cloning the buffer is the way to a value of the field's own type; ReadColumn then replaces
      // its content.
      mDefault = mValue->Clone();
      ReadColumn(v.get(), 0, mDefault.get());
    }
  }
  // Set last: if a step above throws, the stamp stays old and the next call reads again.
  mDefaultStamp = db->SchemaStamp();
  return mDefault.get();
}

smart_ptr<I_Value> Field_Imp::get_DefaultValue() const {
  const I_Value* d = CurrentDefault();
  return d ? d->Clone() : nullptr;
}

void Field_Imp::put_DefaultValue(smart_ptr<I_Value> value) {
  RequireRight(Db(), kPrivUpdate);
  smart_ptr<I_Value> given;
  // Assigning into a clone converts the caller's value to the field's type and leaves both the
  // caller's object and the buffer untouched.
  if (value) {
    given = mValue->Clone();
    given->Assign(*value);
  }
  Table_Imp* t = mOwner ? mOwner->OwnerTableImp() : nullptr;
  // A field without a table keeps its default in memory only.
  if (!t) {
    mDefault = given;
    return;
  }
  Database_Imp* db = t->RequireDb();
  if (get_IsMethod()) {
    if (given) throw xFieldError(kErrFieldRefused, mDef.name, String("a method field takes no default value"));
    return;
  }
  // The column's DEFAULT is the value as an SQL literal of its stored form; a NULL default
  // is none.
  std::string literal;
  if (given && !given->get_IsNull()) {
    // SQLite itself writes the literal, so quotes are doubled as IsQuotedLiteral expects: O'Brien
    // becomes 'O''Brien'.
    Stmt q = db->Prepare("SELECT quote(?)");
    BindValue(q.get(), 1, given.get());
    Step(db->Handle(), q.get());
    literal = reinterpret_cast<const char*>(sqlite3_column_text(q.get(), 0));
  }
  StructureChange change(db);
  // CurrentDefault looks at the column's DEFAULT only while this setting is 1, so the setting and
  // the column are written within one StructureChange. mDefault is not set here; it is filled by
  // the next reread.
  PutSetting(kDefaultValueSetting, literal.empty() ? 0 : 1);
  t->StoreColumnRules(this, mDef, &literal);
  db->SchemaChanged();
  change.Done();
}

// Hands out the buffer itself, not a copy. Edits made through the pointer are not seen here, so
// asking with kForChange already marks the field dirty.
smart_ptr<I_Value> Field_Imp::get_Value(lint16 mode) {
  if (mode == kForChange) {
    WillChange();
    mDirty = true;
  }
  return mValue;
}

// The content is copied into the existing object, so pointers from get_Value go on showing the
// buffer. A null pointer stores NULL.
void Field_Imp::put_Value(smart_ptr<I_Value> value) {
  RequireRight(Db(), kValueChange);
  WillChange();
  if (value) mValue->Assign(*value);
  else mValue->put_IsNull(true);
  mDirty = true;
}

void Field_Imp::put_IsNull(bool isNull, lint16 mode) {
  RequireRight(Db(), kValueChange);
  if (mode == kForChange) WillChange();
  // A NULL stays NULL: a field that is not nullable refuses it when the record is written
  // (its column is NOT NULL), as it refuses SQL's.
  mValue->put_IsNull(isNull);
  if (mode == kForChange) mDirty = true;
}

void Field_Imp::SetBlank(lint16 mode) {
  if (mode == kForChange) WillChange();
  if (const I_Value* d = CurrentDefault()) {
    mValue->Assign(*d);
  } else {
    mValue->put_IsNull(true);
    // Without a default, a field that is not nullable leaves NULL again, except object pointers
    // and blob kinds, which stay NULL.
    if (!get_Nullable() && mDef.type != kTypeObjectPtr && !IsBlobKind(mDef.type)) mValue->put_IsNull(false);
  }
  // An assignment, not an addition: any mode but kForChange also clears an earlier dirty mark.
  mDirty = mode == kForChange;
}

void Field_Imp::AssignDefault() {
  RequireRight(Db(), kValueChange);
  WillChange();
  // Unlike SetBlank, a field without a default keeps its present value, yet is marked dirty all
  // the same.
  if (const I_Value* d = CurrentDefault()) mValue->Assign(*d);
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

// Copies from the first byte on each call, at most size bytes, and returns how many: a buffer of
// 10 for 25 bytes of data gets 10. get_DataSize tells the full length beforehand.
luint32 Field_Imp::ReadData(void* buffer, luint32 size) const {
  std::string b = mValue->get_Bytes();
  luint32 n = std::min<luint32>(size, luint32(b.size()));
  if (n) std::memcpy(buffer, b.data(), n);
  return n;
}

void Field_Imp::WriteData(const void* buffer, luint32 size) {
  RequireRight(Db(), kValueChange);
  WillChange();
  mValue->put_Bytes(buffer, size);
  mDirty = true;
}

void Field_Imp::DeleteData() {
  RequireRight(Db(), kValueChange);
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
  RequireRight(Db(), kPrivUpdate);
  Table_Imp* t = RequireTable();
  Table_Imp* target = table ? dynamic_cast<Table_Imp*>(table.get()) : nullptr;
  // The target must be a table of the same database object, since only its id is stored and
  // get_Target looks that id up in the field's own database.
  if (!target || target->Db() != t->Db()) throw xTableError(kErrTableNotFound, table ? table->get_Name() : String("(none)"));
  Database_Imp* db = t->RequireDb();
  StructureChange change(db);
  Stmt s = db->Prepare("UPDATE _lk_fields SET target_id = ? WHERE id = ?");
  sqlite3_bind_int64(s.get(), 1, target->Id());
  sqlite3_bind_int64(s.get(), 2, mDef.id);
  if (sqlite3_step(s.get()) != SQLITE_DONE) ThrowSqlite(db->Handle(), sqlite3_errcode(db->Handle()));
  // Set before WritePointerTrigger, which is given mDef and so sees the new target.
  mDef.targetTableId = target->Id();
  t->WritePointerTrigger(mDef);
  db->SchemaChanged();
  change.Done();
}

void Field_Imp::put_OnDelete(lint16 mode) {
  RequireRight(Db(), kPrivUpdate);
  RequireTable()->SetOnDelete(this, mode);
}

void Field_Imp::put_TargetValue(luint32 recID) {
  RequireRight(Db(), kValueChange);
  WillChange();
  // Record id 0 means no target and is stored as NULL.
  if (recID) mValue->put_ULong(recID);
  else mValue->put_IsNull(true);
  mDirty = true;
}

smart_ptr<I_Value> Field_Imp::LoadValue(luint32 recID) { return RequireTable()->LoadFieldValue(this, recID); }

}  // namespace kernel
}  // namespace drel
