// Field_Imp: the settings kept beside a field's catalogue row (_lk_field_settings), the kind
// settings that live there, the definition calls (properties, InitCloned, FinishCreate,
// FinishConvert, index style) and the field's diagnosis.
#include <cstdio>

#include "Internal.h"

namespace drel {
namespace kernel {

namespace {

// Setting keys.
const char* const kPrecision = "precision";
const char* const kScale = "scale";
const char* const kSegmentSize = "segment_size";
const char* const kCompressed = "compressed";
const char* const kDefQuality = "def_quality";
const char* const kIndexStyle = "index_style";
const char* const kIndexByWords = "index_by_words";

// Every key InitCloned copies (the word index is rebuilt through put_IndexByWords).
const char* const kClonedKeys[] = {kPrecision, kScale, kSegmentSize, kCompressed, kDefQuality, kIndexStyle};

// The scale shares this bound: put_Scale checks against it as put_Precision does, so a change here
// moves both limits.
const luint16 kLargestPrecision = 38;
const luint16 kLargestQuality = 100;
const luint16 kDefaultQuality = 75;

// It throws on every call, and callers rely on that: InitCloned uses its source pointer right
// after the check that refuses a null one.
[[noreturn]] void Refuse(const String& field, const char* why) { throw xFieldError(kErrFieldRefused, field, String(why)); }

}  // namespace

// ---- settings

lint64 Field_Imp::Setting(const char* key, lint64 fallback) const {
  Table_Imp* t = mOwner ? mOwner->OwnerTableImp() : nullptr;
  Database_Imp* db = t ? t->Db() : nullptr;
  // Covers a field of no table, a closed database and a field whose id is still 0, which has no
  // catalogue row to keep settings beside. The kind getters then answer their defaults instead of
  // raising.
  if (!db || !db->get_IsOpen() || mDef.id == 0) return fallback;
  Stmt s = db->Prepare("SELECT value FROM _lk_field_settings WHERE field_id = ? AND key = ?");
  sqlite3_bind_int64(s.get(), 1, mDef.id);
  // SQLITE_STATIC makes SQLite keep the pointer without copying the text, so key must outlive the
  // statement; the callers pass string constants.
  sqlite3_bind_text(s.get(), 2, key, -1, SQLITE_STATIC);
  int rc = sqlite3_step(s.get());
  if (rc == SQLITE_ROW) return sqlite3_column_int64(s.get(), 0);
  // SQLITE_DONE means the key has no row, the ordinary unset case; any other result is an error
  // and is raised.
  if (rc != SQLITE_DONE) ThrowSqlite(db->Handle(), rc);
  return fallback;
}

// The primary key (field_id, key) lets INSERT OR REPLACE overwrite the key's one row. Storing 0
// leaves a row holding 0, which the getters of precision, scale, segment size and index style
// answer just like a missing row.
void Field_Imp::PutSetting(const char* key, lint64 value) {
  Database_Imp* db = RequireTable()->RequireDb();
  StructureChange change(db);
  Stmt s = db->Prepare("INSERT OR REPLACE INTO _lk_field_settings(field_id, key, value) VALUES(?, ?, ?)");
  sqlite3_bind_int64(s.get(), 1, mDef.id);
  sqlite3_bind_text(s.get(), 2, key, -1, SQLITE_STATIC);
  sqlite3_bind_int64(s.get(), 3, value);
  int rc = sqlite3_step(s.get());
  if (rc != SQLITE_DONE) ThrowSqlite(db->Handle(), rc);
  change.Done();
}

// The choice runs in order: the index style, then the field's own collation for a localizable
// type, then nothing. A style numbered 3 gives COLLATE "_lk_style_3". A stored number that
// FindIndexStyle does not know falls through to the second case.
std::string Field_Imp::CollateClause() const {
  Table_Imp* t = mOwner ? mOwner->OwnerTableImp() : nullptr;
  if (!t || !t->Db()) return std::string();
  if (lint64 id = Setting(kIndexStyle, 0))
    if (IndexStyle_Imp* style = t->Db()->FindIndexStyle(luint32(id))) return " COLLATE " + QuoteId(style->CollationName());
  // Else the field's own collation.
  if (!IsLocalizableType(mDef.type)) return std::string();
  // Runs before the name is handed out, because SQLite cannot prepare a statement that names a
  // collation its connection does not have.
  EnsureFieldCollation(t->Db(), *this);
  return " COLLATE " + QuoteId(FieldCollationName(mDef.id));
}

void Field_Imp::DropExtras() {
  Table_Imp* t = RequireTable();
  Database_Imp* db = t->RequireDb();
  StructureChange change(db);
  // Must come before the DELETE: get_IndexByWords reads one of the rows the DELETE removes, and
  // asked afterwards it would answer false and leave the word table and its triggers behind.
  // WriteWordIndex is called directly, so no privilege is asked for.
  if (get_IndexByWords()) WriteWordIndex(false);
  Stmt s = db->Prepare("DELETE FROM _lk_field_settings WHERE field_id = ?");
  sqlite3_bind_int64(s.get(), 1, mDef.id);
  int rc = sqlite3_step(s.get());
  if (rc != SQLITE_DONE) ThrowSqlite(db->Handle(), rc);
  change.Done();
}

Database_Imp* Field_Imp::Db() const {
  Table_Imp* t = mOwner ? mOwner->OwnerTableImp() : nullptr;
  return t ? t->Db() : nullptr;
}

// ---- kind settings

luint32 Field_Imp::get_SegmentSize() const { return luint32(Setting(kSegmentSize, 0)); }

void Field_Imp::put_SegmentSize(luint32 size) {
  RequireRight(Db(), kPrivUpdate);
  PutSetting(kSegmentSize, size);
}

bool Field_Imp::get_Compressed() const { return Setting(kCompressed, 0) != 0; }

void Field_Imp::put_Compressed(bool v) {
  RequireRight(Db(), kPrivUpdate);
  PutSetting(kCompressed, v);
}

luint16 Field_Imp::get_Precision() const { return luint16(Setting(kPrecision, 0)); }

// A precision of 0 means none and is accepted beside any scale. Otherwise the stored scale must
// fit: with precision 10 and scale 4, a precision of 3 is refused until the scale is lowered.
void Field_Imp::put_Precision(luint16 precision) {
  RequireRight(Db(), kPrivUpdate);
  if (precision > kLargestPrecision) Refuse(mDef.name, "a precision runs from 0 to 38");
  if (precision != 0 && get_Scale() > precision) Refuse(mDef.name, "the scale is above that precision");
  PutSetting(kPrecision, precision);
}

luint16 Field_Imp::get_Scale() const { return luint16(Setting(kScale, 0)); }

// While the precision is 0, only the bound of 38 applies. With a precision of 5, a scale of 5
// passes and 6 is refused, so going from 5 and 2 to 10 and 6 needs the precision set first.
void Field_Imp::put_Scale(luint16 scale) {
  RequireRight(Db(), kPrivUpdate);
  const luint16 precision = get_Precision();
  if (scale > kLargestPrecision) Refuse(mDef.name, "a scale runs from 0 to 38");
  if (precision != 0 && scale > precision) Refuse(mDef.name, "a scale may not be above the precision");
  PutSetting(kScale, scale);
}

// An unset quality reads as 75 and a stored 0 reads as 0, so the two stay distinct.
luint16 Field_Imp::get_DefQuality() const { return luint16(Setting(kDefQuality, kDefaultQuality)); }

void Field_Imp::put_DefQuality(luint16 quality) {
  RequireRight(Db(), kPrivUpdate);
  if (quality > kLargestQuality) Refuse(mDef.name, "a quality runs from 0 to 100");
  PutSetting(kDefQuality, quality);
}

bool Field_Imp::get_IndexByWords() const { return Setting(kIndexByWords, 0) != 0; }

// ---- definition

smart_ptr<PropertyContainer> Field_Imp::get_Properties() const {
  smart_ptr<PropertyContainer> out(new PropertyContainer());
  auto add = [&](I_Property* p) { out->Add(p); };
  add(new StringProperty(String("Name"), mDef.name));
  add(new ULongProperty(String("Type"), mDef.type));
  add(new StringProperty(String("TypeString"), get_TypeString(nullptr)));
  add(new BoolProperty(String("Nullable"), get_Nullable()));
  add(new BoolProperty(String("Indexed"), get_Indexed()));
  add(new BoolProperty(String("Unique"), get_Unique()));
  const ValueTypeInfo* info = FindValueType(mDef.type);
  // From here on a property is added only where it applies, so a reader of the container must
  // expect any of these to be absent.
  if (info && info->kind == EValueKind::kText) add(new Prop_MaxLen(mDef.maxLength));
  if (get_IsMethod()) add(new StringProperty(String("MethodText"), mDef.method));
  if (smart_ptr<I_IndexStyle> style = get_IndexStyle()) add(new StringProperty(String("IndexStyle"), style->get_Name()));
  return out;
}

// Expects this field to exist already in its own table with the source's type. The StructureChange
// opened below takes in those of the setters it calls, so an exception in any step undoes the
// whole clone.
void Field_Imp::InitCloned(smart_ptr<I_Field> source, smart_ptr<I_Table> table) {
  RequireRight(Db(), kPrivUpdate);
  Table_Imp* mine = RequireTable();
  Field_Imp* from = source ? dynamic_cast<Field_Imp*>(source.get()) : nullptr;
  if (!from || !table || table.get() != static_cast<I_Table*>(mine))
    Refuse(mDef.name, "a clone needs its source field and its own table");
  if (from->get_Type() != mDef.type) Refuse(mDef.name, "a clone has the type of its source");
  if (from == this) return;
  StructureChange change(mine->Db());
  // IsAttached is asked first because RequireTable raises for a detached field; a detached source
  // counts as one of another database.
  const bool sameDatabase = from->IsAttached() && from->RequireTable()->Db() == mine->Db();
  // Starting from mDef keeps this field's own id, name and type; only the members assigned below
  // come from the source.
  FieldDef d = mDef;
  d.flags = from->Def().flags;
  d.maxLength = from->Def().maxLength;
  d.method = from->Def().method;
  mine->ApplyFieldDef(this, d);
  put_DefaultValue(from->get_DefaultValue());
  for (const char* key : kClonedKeys) {
    // -1 marks a key the source has no row for. The setters of these keys take unsigned values or
    // flags, so none of them stores it. A missing key is skipped and this field keeps what it has.
    lint64 v = from->Setting(key, -1);
    // An index style belongs to its database; another database's number means nothing here.
    if (key == kIndexStyle && !sameDatabase) continue;
    // Stores the number without going through put_IndexStyle, so the field's index does not follow
    // a copied style until WriteFieldIndex runs at the end.
    if (v != -1) PutSetting(key, v);
  }
  if (from->get_IndexByWords() != get_IndexByWords()) put_IndexByWords(from->get_IndexByWords());
  if (mDef.type == kTypeObjectPtr && sameDatabase) {
    if (smart_ptr<I_Table> target = from->get_Target()) put_Target(target);
    put_OnDelete(from->get_OnDelete());
  }
  mine->WriteFieldIndex(mDef);
  change.Done();
}

// Makes no column: it checks that table and type are the field's, then applies the flags and, for
// a text kind, the maximum length. When neither differs from the present definition, nothing is
// written.
void Field_Imp::FinishCreate(smart_ptr<I_Table> table, luint32 type, luint16 flags,
                             smart_ptr<PropertyContainer> properties) {
  RequireRight(Db(), kPrivUpdate);
  Table_Imp* mine = RequireTable();
  if (!table || table.get() != static_cast<I_Table*>(mine)) Refuse(mDef.name, "the table is not the field's");
  if (type != mDef.type) Refuse(mDef.name, "the type is not the field's");
  FieldDef d = mDef;
  d.flags = flags;
  const ValueTypeInfo* info = FindValueType(type);
  if (info && info->kind == EValueKind::kText)
    d.maxLength = I_Table::MaxLengthOf(smart_ptr<I_PropertyContainer>(properties.get()));
  if (d.flags != mDef.flags || d.maxLength != mDef.maxLength) mine->ApplyFieldDef(this, d);
}

// Unlike FinishCreate, this does not compare type with the field's, since changing it is the
// point; the table's ConvertField does the work.
void Field_Imp::FinishConvert(smart_ptr<I_Table> table, luint32 type, luint16 flags,
                              smart_ptr<PropertyContainer> properties) {
  RequireRight(Db(), kPrivUpdate);
  Table_Imp* mine = RequireTable();
  if (!table || table.get() != static_cast<I_Table*>(mine)) Refuse(mDef.name, "the table is not the field's");
  mine->ConvertField(smart_ptr<I_Field>(this), type, flags,
                     I_Table::MaxLengthOf(smart_ptr<I_PropertyContainer>(properties.get())));
}

smart_ptr<I_IndexStyle> Field_Imp::get_IndexStyle() const {
  lint64 id = Setting(kIndexStyle, 0);
  if (id == 0) return nullptr;
  Table_Imp* t = mOwner ? mOwner->OwnerTableImp() : nullptr;
  // A stored number without a loaded style answers null, the same as no style.
  IndexStyle_Imp* style = t && t->Db() ? t->Db()->FindIndexStyle(luint32(id)) : nullptr;
  return style ? smart_ptr<I_IndexStyle>(style) : nullptr;
}

// A null style clears the setting by storing 0. A new style changes the order of the field's
// index, so setting and index are replaced within one change.
void Field_Imp::put_IndexStyle(smart_ptr<I_IndexStyle> style) {
  RequireRight(Db(), kPrivUpdate);
  Table_Imp* t = RequireTable();
  IndexStyle_Imp* s = style ? dynamic_cast<IndexStyle_Imp*>(style.get()) : nullptr;
  if (style && (!s || s->Db() != t->Db())) Refuse(mDef.name, "the index style is not one of the field's database");
  // A temporary style has no row in _lk_index_styles, so its number kept in the file would lead to
  // no style after the next open.
  if (s && s->get_IsTemporary()) Refuse(mDef.name, "a temporary index style is carried by no field");
  StructureChange change(t->RequireDb());
  const lint64 previous = Setting(kIndexStyle, 0);
  // Written before the index is, because CollateClause reads this setting to name the index's
  // collation.
  PutSetting(kIndexStyle, s ? s->get_ID() : 0);
  try {
    t->WriteFieldIndex(mDef);
  } catch (const xException&) {
    // A unique index the new order refuses (two values it holds equal): the field keeps its
    // style and its index.
    PutSetting(kIndexStyle, previous);
    t->WriteFieldIndex(mDef);
    throw;
  }
  // Moves the schema stamp on, so that cached statements still comparing by the old collation are
  // prepared again.
  t->RequireDb()->SchemaChanged();
  change.Done();
}

// ---- diagnosis

bool Field_Imp::DiagnoseToPath(const String& path, lint32) {
  // Each check adds a line to faults and the answer is true only when there are none. The later
  // checks need the column, since their SQL names it or depends on it, and are skipped when it is
  // missing.
  Table_Imp* t = RequireTable();
  Database_Imp* db = t->RequireDb();
  std::vector<std::string> faults;
  bool haveColumn = false;
  {
    Stmt s = db->Prepare("SELECT name FROM pragma_table_info(?)");
    BindText(s.get(), 1, t->get_Name());
    while (sqlite3_step(s.get()) == SQLITE_ROW)
      if (TextOf(sqlite3_column_text(s.get(), 0), sqlite3_column_bytes(s.get(), 0)).EqualsNoCase(mDef.name))
        haveColumn = true;
  }
  if (!haveColumn) faults.push_back("the column of the field is missing");
  if (haveColumn && (mDef.flags & (kFieldIndexed | kFieldUnique))) {
    Stmt s = db->Prepare("SELECT 1 FROM sqlite_schema WHERE type = 'index' AND name = ?");
    const std::string ix = "_lk_ix_" + std::to_string(mDef.id);
    sqlite3_bind_text(s.get(), 1, ix.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(s.get()) != SQLITE_ROW) faults.push_back("the index of the field is missing");
  }
  if (haveColumn && get_IndexByWords()) {
    // The word index holds one row per record.
    Stmt s = db->Prepare("SELECT (SELECT count(*) FROM " + QuoteId("_lk_words_" + std::to_string(mDef.id)) +
                         ") = (SELECT count(*) FROM " + QuoteId(t->get_Name()) + ")");
    if (sqlite3_step(s.get()) != SQLITE_ROW || sqlite3_column_int(s.get(), 0) != 1)
      faults.push_back("the word index does not hold every record");
  }
  // Object pointers and BLOB kinds are left out: ZeroDefault gives them no value to hold in place
  // of NULL, so a NULL there is not counted as a fault.
  if (haveColumn && !get_Nullable() && mDef.type != kTypeObjectPtr && !IsBlobType(mDef.type)) {
    Stmt s = db->Prepare("SELECT count(*) FROM " + QuoteId(t->get_Name()) + " WHERE " + QuoteId(mDef.name) +
                         " IS NULL");
    if (sqlite3_step(s.get()) == SQLITE_ROW && sqlite3_column_int64(s.get(), 0) > 0)
      faults.push_back("records hold NULL in a field that is not nullable");
  }
  // An empty path writes no report and only the answer counts. Mode "w" replaces an earlier report
  // at the same path.
  if (!path.isEmpty()) {
    FILE* f = std::fopen(path.ToUTF8().c_str(), "w");
    if (!f) throw xOSFileError(kErrFileNotWritten, path, String("cannot be opened for writing"));
    std::fprintf(f, "Field '%s' of table '%s' (type %s)\n", mDef.name.ToUTF8().c_str(), t->get_Name().ToUTF8().c_str(),
                 get_TypeString(nullptr).ToUTF8().c_str());
    for (const std::string& fault : faults) std::fprintf(f, "fault: %s\n", fault.c_str());
    std::fprintf(f, "%s\n", faults.empty() ? "sound" : "not sound");
    std::fclose(f);
  }
  return faults.empty();
}

}  // namespace kernel
}  // namespace drel
