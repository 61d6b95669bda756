// Table_Imp: a kernel table over one SQLite rowid table; one column per field. A table the
// kernel made has the column "RecID", its INTEGER PRIMARY KEY; a table made by SQL numbers
// its records by its rowid as it is (RecIDColumn).
#include <algorithm>

#include "ColumnRules.h"
#include "Internal.h"
#include "MethodFields.h"
#include "SystemFields.h"

namespace drel {
namespace kernel {

namespace {

// The test ignores letter case and covers the system fields' names, SQLite's own names for the
// rowid, and the prefix of the kernel's own objects. The prefix counts at the start alone: "_LK_x"
// is reserved, "a_lk_" is not.
bool IsReservedFieldName(const String& name) {
  std::string l = name.toLower().ToUTF8();
  return l == "recid" || l == "oid" || l == "rowid" || l == "_rowid_" || l.rfind("_lk_", 0) == 0;
}

}  // namespace

void ThrowNotOpen(const String& what) {
  throw xDBError(kErrFileNotRead, what.isEmpty() ? String("(none)") : what,
                 String("its database is not open: Open (or Create) it through its database object; an "
                        "object that still counts as open (after a restart of the server) is closed and opened again"));
}

// For statements run once for their effect: a row and the end both count as success, and anything
// else is thrown with the connection's error.
void Step(sqlite3* db, sqlite3_stmt* s) {
  int rc = sqlite3_step(s);
  if (rc != SQLITE_DONE && rc != SQLITE_ROW) ThrowSqlite(db, rc);
}

// recID goes into the SQL texts as it stands, so it must arrive already quoted; AddRecord and
// get_RecordCount compare it with the quoted form of RecID.
Table_Imp::Table_Imp(Database_Imp* db, lint64 id, const String& name, const std::string& recID)
    : mDb(db), mId(id), mName(name), mRecID(recID) {}

Table_Imp::~Table_Imp() { Detach(); }

// The locale and encryption interfaces are answered by member objects, not by the table itself, so
// they are sorted out before the table of interfaces is searched.
void* Table_Imp::QueryInterface(luint32 iid) {
  static const InterfaceEntry kTable[] = {
      INTERFACE_ITEM(Table_Imp, I_Table, I_Table::kIID),
      INTERFACE_ITEM(Table_Imp, I_TableEx, I_TableEx::kIID),
      INTERFACE_ITEM(Table_Imp, I_TableSystemFields, I_TableSystemFields::kIID),
      INTERFACE_END};
  if (iid == I_Localizable::kIID) return static_cast<I_Localizable*>(&mLocale);
  if (iid == I_Encryptable::kIID || iid == I_Encryptable::kKeyTargetIID) return static_cast<I_Encryptable*>(&mCrypt);
  return InterfaceTableQueryInterface(this, kTable, iid);
}

Database_Imp* Table_Imp::RequireDb() const {
  if (!mDb || !mDb->get_IsOpen()) ThrowNotOpen(mName);
  return mDb;
}

// Statements go first, while the database is still known. Callers may still hold fields and links,
// so these are cut loose before the lists let go of them. A second call finds the lists empty and
// does no harm, which the destructor relies on.
void Table_Imp::Detach() {
  ResetStatements();
  for (auto& f : mSystemFields)
    if (f) f->Detach();
  for (auto& f : mFields) f->Detach();
  for (auto& l : mLinks) l->Detach();
  mFields.clear();
  mLinks.clear();
  mDb = nullptr;
}

// The stamp ~0 stands for no running scan: NextRecord compares it with the database's change stamp
// and then starts a new one.
void Table_Imp::ResetStatements() {
  mSelectOne.reset();
  mInsert.reset();
  mScan.reset();
  mScanStamp = ~0ull;
}

smart_ptr<I_Database> Table_Imp::get_Database() const {
  return mDb ? smart_ptr<I_Database>(mDb) : nullptr;
}

// The three kept statements name the table and its columns, so a new schema stamp drops them all,
// not just the one asked for. A kept statement is reset before it is handed out, since SQLite
// refuses to bind parameters to one that is still stepping. The slot keeps ownership.
Stmt& Table_Imp::Cached(Stmt& slot, std::string (Table_Imp::*sql)() const) {
  Database_Imp* db = RequireDb();
  if (mSchemaStamp != db->SchemaStamp()) {
    ResetStatements();
    mSchemaStamp = db->SchemaStamp();
  }
  if (!slot) slot = db->Prepare((this->*sql)());
  else sqlite3_reset(slot.get());
  return slot;
}

// Column 0 is the record number and the fields follow in the order of mFields, so field i (from 0)
// stands in column i + 1. LoadRecord and ChangedFields count on this.
std::string Table_Imp::SelectOneSql() const {
  return "SELECT " + mRecID + ColumnList() + " FROM " + QuoteId(mName) + " WHERE " + mRecID + " = ?";
}

// The condition takes one parameter, the number to start after, which NextRecord binds to the
// current record. The order by record number lets a scan begun anew go on where the last one
// stood.
std::string Table_Imp::ScanSql() const {
  return "SELECT " + mRecID + ColumnList() + " FROM " + QuoteId(mName) + " WHERE " + NumberedRecords('>') +
         " ORDER BY " + mRecID;
}

// The marks follow the order of mFields with method fields left out, and AddRecord binds its
// values by the same rule; change both together. A table with no field to fill still gets its
// record, through DEFAULT VALUES.
std::string Table_Imp::InsertSql() const {
  // Method fields are computed by SQLite and take no value.
  std::string sql = "INSERT INTO " + QuoteId(mName), cols, marks;
  for (auto& f : mFields) {
    if (f->get_IsMethod()) continue;
    cols += (cols.empty() ? "" : ", ") + QuoteId(f->get_Name());
    marks += marks.empty() ? "?" : ", ?";
  }
  if (cols.empty()) return sql + " DEFAULT VALUES";
  return sql + " (" + cols + ") VALUES (" + marks + ")";
}

// Each name brings its own leading comma, because the list follows the record number's column.
// Method fields are included, as they can be read like the others.
std::string Table_Imp::ColumnList() const {
  std::string cols;
  for (auto& f : mFields) cols += ", " + QuoteId(f->get_Name());
  return cols;
}

// ---- fields ----

smart_ptr<I_Field> Table_Imp::get_Field(luint16 index) const {
  if (index < 1 || index > mFields.size()) return nullptr;
  return smart_ptr<I_Field>(mFields[index - 1].get());
}

// Finds ordinary fields alone, whatever the letter case. The checks in DropField and ConvertField
// use this: a system field is not found here and so is refused.
Field_Imp* Table_Imp::FindField(const String& name) const {
  for (auto& f : mFields)
    if (f->get_Name().EqualsNoCase(name)) return f.get();
  return nullptr;
}

smart_ptr<I_Field> Table_Imp::get_Field(const String& name) const {
  Field_Imp* f = FindField(name);
  return smart_ptr<I_Field>(f ? f : SystemField(name));
}

// Changes the objects and not the database. The position is the count so far plus one, the same
// one InsertFieldRow writes to the catalogue: with two fields present the new one is number 3. An
// object pointer gets its link as well.
Field_Imp* Table_Imp::AttachField(const FieldDef& def) {
  smart_ptr<Field_Imp> f(new Field_Imp(this, def, luint16(mFields.size() + 1)));
  mFields.push_back(f);
  if (def.type == kTypeObjectPtr) AddLink(f.get());
  return f.get();
}

Link_Imp* Table_Imp::AddLink(Field_Imp* field) {
  smart_ptr<Link_Imp> l(new Link_Imp(this, field));
  mLinks.push_back(l);
  field->put_Link(l.get());
  return l.get();
}

// Detached before it is erased, since the list may hold the last reference. The loop must end
// there, as erasing makes the iterator invalid.
void Table_Imp::RemoveLink(Link_Imp* link) {
  for (auto it = mLinks.begin(); it != mLinks.end(); ++it)
    if (it->get() == link) {
      link->Detach();
      mLinks.erase(it);
      return;
    }
}

// The parameters have no room for a pointer's target table or its delete rule, so that type is
// refused here.
smart_ptr<I_Field> Table_Imp::CreateField(const String& name, luint32 type, luint16 flags, luint32 maxLength,
                                          const String& methodText) {
  if (type == kTypeObjectPtr) throw xFeatureError(kErrFeature, String("object pointers are made with CreateObjectPtr"));
  FieldDef d;
  d.name = name;
  d.type = type;
  d.flags = flags;
  d.maxLength = maxLength;
  d.method = methodText;
  return smart_ptr<I_Field>(MakeField(d));
}

// Makes the catalogue row, the column, the index and the trigger, and the field object last, all
// inside one StructureChange. An exception before Done takes back the SQL and the objects
// together. The checks come before the savepoint, so a refused definition changes nothing.
Field_Imp* Table_Imp::MakeField(const FieldDef& in) {
  Database_Imp* db = RequireDb();
  // A new field alters its table: DELETE, as ALTER TABLE ... ADD COLUMN needs.
  RequireRight(db, kPrivDelete);
  FieldDef d = in;
  if (d.name.isEmpty() || IsReservedFieldName(d.name) || FindField(d.name)) throw xFieldError(kErrFieldExists, d.name);
  const ValueTypeInfo* info = FindValueType(d.type);
  if (!info || info->kind == EValueKind::kEmpty) throw xFeatureError(kErrFeature, String("field type ") + toString(d.type));
  // A maximum length has a meaning for text alone; for other kinds it is stored as 0.
  if (info->kind != EValueKind::kText) d.maxLength = 0;
  if (d.type == kTypeObjectPtr && !db->FindTableById(d.targetTableId)) throw xTableError(kErrTableNotFound, d.name);
  StructureChange change(db);
  // The catalogue row first: a string field's column declares the collation named by the
  // field's id, registered (the table's, the field having no settings yet) before it.
  InsertFieldRow(d);
  std::string sql = "ALTER TABLE " + QuoteId(mName) + " ADD COLUMN " + QuoteId(d.name) + " " + SqlTypeOf(d.type);
  if (IsLocalizableType(d.type)) {
    RegisterFieldCollation(db, d.id, mLocale.Collation());
    sql += " COLLATE " + QuoteId(FieldCollationName(d.id));
  }
  if (!d.method.isEmpty()) {
    sql += " " + MethodColumnClause(d.method);
  } else {
    // A column added NOT NULL needs a DEFAULT: the zero value, whatever the table.
    ColumnRules rules = RulesOf(nullptr, d);
    rules.keepDefault = false;
    if (const char* z = ZeroDefault(d)) rules.defaultSql = z;
    sql += ColumnRuleClauses(d.name, rules);
  }
  // A kept scan may still be stepping, and the kept texts list the columns without the new one.
  ResetStatements();
  db->Exec(sql);
  // The field is not in mFields yet, so the index gets no collation clause of its own and takes
  // the collation declared with the column.
  WriteFieldIndex(d);
  if (d.type == kTypeObjectPtr) WritePointerTrigger(d);
  Field_Imp* f = AttachField(d);
  db->SchemaChanged();
  change.Done();
  return f;
}

// Besides writing the row, this fills in d.id, from which the names of the field's collation,
// index and trigger are made. The id must be read right after the insert, before another one on
// the connection replaces it.
void Table_Imp::InsertFieldRow(FieldDef& d) {
  Database_Imp* db = RequireDb();
  Stmt s = db->Prepare(
      "INSERT INTO _lk_fields(table_id, position, name, type, flags, max_length, method, target_id, on_delete, "
      "link_name) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
  sqlite3_bind_int64(s.get(), 1, mId);
  sqlite3_bind_int64(s.get(), 2, lint64(mFields.size() + 1));
  BindText(s.get(), 3, d.name);
  sqlite3_bind_int64(s.get(), 4, d.type);
  sqlite3_bind_int64(s.get(), 5, d.flags);
  sqlite3_bind_int64(s.get(), 6, d.maxLength);
  BindText(s.get(), 7, d.method);
  sqlite3_bind_int64(s.get(), 8, d.targetTableId);
  sqlite3_bind_int64(s.get(), 9, d.onDelete);
  BindText(s.get(), 10, d.linkName);
  Step(db->Handle(), s.get());
  d.id = sqlite3_last_insert_rowid(db->Handle());
}

// Closes the gap in the numbering, in the catalogue and in memory alike: when field 2 of 4 goes,
// fields 3 and 4 become 2 and 3. The field's old position must be read before the renumbering.
void Table_Imp::RemoveFieldRow(Field_Imp* f) {
  Database_Imp* db = RequireDb();
  ForgetLocales(db, 2, f->Def().id);
  Stmt s = db->Prepare("DELETE FROM _lk_fields WHERE id = ?");
  sqlite3_bind_int64(s.get(), 1, f->Def().id);
  Step(db->Handle(), s.get());
  Stmt p = db->Prepare("UPDATE _lk_fields SET position = position - 1 WHERE table_id = ? AND position > ?");
  sqlite3_bind_int64(p.get(), 1, mId);
  sqlite3_bind_int64(p.get(), 2, f->get_ID());
  Step(db->Handle(), p.get());
  // Keeps the field alive after the list has dropped it, until Detach below is through.
  smart_ptr<Field_Imp> hold(f);
  if (f->get_LinkImp()) RemoveLink(f->get_LinkImp());
  mFields.erase(std::find(mFields.begin(), mFields.end(), hold));
  for (size_t i = 0; i < mFields.size(); ++i) mFields[i]->put_ID(luint16(i + 1));
  f->Detach();
}

// The index is named by the field's id (id 12 gives _lk_ix_12), so renaming the field leaves it
// valid. Dropping first makes the method fit for a new field and a changed one; without either
// flag the drop is all that happens. Unique wins when both flags are set.
void Table_Imp::WriteFieldIndex(const FieldDef& d) {
  Database_Imp* db = RequireDb();
  std::string ix = QuoteId("_lk_ix_" + std::to_string(d.id));
  db->Exec("DROP INDEX IF EXISTS " + ix);
  // The index follows the field's index style.
  std::string collate;
  for (auto& f : mFields)
    if (f->Def().id == d.id) collate = f->CollateClause();
  if (d.flags & kFieldUnique)
    db->Exec("CREATE UNIQUE INDEX " + ix + " ON " + QuoteId(mName) + "(" + QuoteId(d.name) + collate + ")");
  else if (d.flags & kFieldIndexed)
    db->Exec("CREATE INDEX " + ix + " ON " + QuoteId(mName) + "(" + QuoteId(d.name) + collate + ")");
}

// What deleting a target record does to the pointers at it, as an SQLite trigger on the
// target table.
void Table_Imp::WritePointerTrigger(const FieldDef& d) {
  // The trigger's name comes from the pointer field's id, but it sits on the target table, where
  // the deletes happen. Dropping it first lets a changed mode replace the old trigger.
  Database_Imp* db = RequireDb();
  std::string trig = QuoteId("_lk_ptr_" + std::to_string(d.id));
  db->Exec("DROP TRIGGER IF EXISTS " + trig);
  Table_Imp* target = db->FindTableById(d.targetTableId);
  if (!target) return;
  const std::string owner = QuoteId(mName), col = QuoteId(d.name), tgt = QuoteId(target->get_Name());
  const std::string old = "OLD." + target->RecIDColumn();
  // When target record 5 is deleted, OLD gives 5 and the pointers equal to 5 are set to null or
  // their records deleted, after the target has gone. Restricting has to look before the delete,
  // and its ABORT undoes what the deleting statement has done so far. In other modes the pointers
  // stay as they are.
  switch (d.onDelete) {
    case kSetNull:
      db->Exec("CREATE TRIGGER " + trig + " AFTER DELETE ON " + tgt + " FOR EACH ROW BEGIN UPDATE " + owner +
               " SET " + col + " = NULL WHERE " + col + " = " + old + "; END");
      break;
    case kCascade:
      db->Exec("CREATE TRIGGER " + trig + " AFTER DELETE ON " + tgt + " FOR EACH ROW BEGIN DELETE FROM " + owner +
               " WHERE " + col + " = " + old + "; END");
      break;
    case kRestrict:
      db->Exec("CREATE TRIGGER " + trig + " BEFORE DELETE ON " + tgt + " FOR EACH ROW BEGIN SELECT RAISE(ABORT, " +
               "'the record is pointed at through a restricting link') WHERE EXISTS "
               "(SELECT 1 FROM " + owner + " WHERE " + col + " = " + old + "); END");
      break;
    default: break;
  }
}

// The field's definition gets the new mode before WritePointerTrigger runs, because the trigger is
// made from that definition. If a later step fails, the StructureChange puts the old mode back.
void Table_Imp::SetOnDelete(Field_Imp* field, lint16 mode) {
  Database_Imp* db = RequireDb();
  StructureChange change(db);
  Stmt s = db->Prepare("UPDATE _lk_fields SET on_delete = ? WHERE id = ?");
  sqlite3_bind_int64(s.get(), 1, mode);
  sqlite3_bind_int64(s.get(), 2, field->Def().id);
  Step(db->Handle(), s.get());
  field->MutableDef().onDelete = mode;
  ResetStatements();
  WritePointerTrigger(field->Def());
  db->SchemaChanged();
  change.Done();
}

// A name that finds this same field passes, so a change of letter case alone is possible. The old
// name is needed for the ALTER, hence the definition changes after it. The index and trigger keep
// their names, which come from the id, and SQLite rewrites the column name inside them.
void Table_Imp::RenameField(Field_Imp* field, const String& name) {
  Database_Imp* db = RequireDb();
  if (name.isEmpty() || IsReservedFieldName(name) || (FindField(name) && FindField(name) != field))
    throw xFieldError(kErrFieldExists, name);
  StructureChange change(db);
  ResetStatements();
  db->Exec("ALTER TABLE " + QuoteId(mName) + " RENAME COLUMN " + QuoteId(field->get_Name()) + " TO " + QuoteId(name));
  Stmt s = db->Prepare("UPDATE _lk_fields SET name = ? WHERE id = ?");
  BindText(s.get(), 1, name);
  sqlite3_bind_int64(s.get(), 2, field->Def().id);
  Step(db->Handle(), s.get());
  field->MutableDef().name = name;
  db->SchemaChanged();
  change.Done();
}

// d.name must be the column's present name: the statements below use it, and the catalogue update
// leaves the name out. Renaming goes through RenameField.
void Table_Imp::ApplyFieldDef(Field_Imp* field, const FieldDef& d) {
  Database_Imp* db = RequireDb();
  StructureChange change(db);
  ResetStatements();
  Stmt s = db->Prepare("UPDATE _lk_fields SET type = ?, flags = ?, max_length = ?, method = ? WHERE id = ?");
  sqlite3_bind_int64(s.get(), 1, d.type);
  sqlite3_bind_int64(s.get(), 2, d.flags);
  sqlite3_bind_int64(s.get(), 3, d.maxLength);
  BindText(s.get(), 4, d.method);
  sqlite3_bind_int64(s.get(), 5, d.id);
  Step(db->Handle(), s.get());
  // Stored values are converted in place. SQLite's CAST does not fail on text that is no number:
  // cast to INTEGER, '12ab' becomes 12 and 'ab' becomes 0.
  if (d.type != field->Def().type) {
    const char* to = SqlTypeOf(d.type);
    db->Exec("UPDATE " + QuoteId(mName) + " SET " + QuoteId(d.name) + " = CAST(" + QuoteId(d.name) + " AS " + to + ")");
  }
  StoreColumnRules(field, d, nullptr);
  // The index first: a unique index over duplicates is refused before the field says unique.
  WriteFieldIndex(d);
  field->MutableDef() = d;
  db->SchemaChanged();
  change.Done();
}

// The field must be this table's own object; a field of the same name from another table is
// refused as not found.
void Table_Imp::DropField(smart_ptr<I_Field> field) {
  Database_Imp* db = RequireDb();
  RequireRight(db, kPrivDelete);
  Field_Imp* f = field ? dynamic_cast<Field_Imp*>(field.get()) : nullptr;
  if (!f || FindField(f->get_Name()) != f) throw xFieldError(kErrFieldNotFound, field ? field->get_Name() : String("(none)"));
  StructureChange change(db);
  f->DropExtras();
  // The links that have the field as a key go first: their rules name its column.
  db->DropLinksOf(nullptr, f);
  // SQLite refuses to drop a column that an index or a trigger still uses, so both go before the
  // column. The catalogue row and the object follow once the column is gone.
  ResetStatements();
  const std::string id = std::to_string(f->Def().id);
  db->Exec("DROP TRIGGER IF EXISTS " + QuoteId("_lk_ptr_" + id));
  db->Exec("DROP INDEX IF EXISTS " + QuoteId("_lk_ix_" + id));
  db->Exec("ALTER TABLE " + QuoteId(mName) + " DROP COLUMN " + QuoteId(f->get_Name()));
  RemoveFieldRow(f);
  db->SchemaChanged();
  change.Done();
}

// Object pointers can be neither source nor result of a conversion. The new definition starts as a
// copy, so id, name and method text carry over, and the caller gets the same field object back.
smart_ptr<I_Field> Table_Imp::ConvertField(smart_ptr<I_Field> field, luint32 type, luint16 flags, luint32 maxLength) {
  Field_Imp* f = field ? dynamic_cast<Field_Imp*>(field.get()) : nullptr;
  if (!f || FindField(f->get_Name()) != f) throw xFieldError(kErrFieldNotFound, field ? field->get_Name() : String("(none)"));
  const ValueTypeInfo* info = FindValueType(type);
  if (!info || info->kind == EValueKind::kEmpty || type == kTypeObjectPtr || f->Def().type == kTypeObjectPtr)
    throw xFeatureError(kErrFeature, String("ConvertField to type ") + toString(type));
  FieldDef d = f->Def();
  d.type = type;
  d.flags = flags;
  d.maxLength = info->kind == EValueKind::kText ? maxLength : 0;
  ApplyFieldDef(f, d);
  return field;
}

// With a database the answer comes from its LinksOf for this table; a detached table falls back on
// its own list. get_Link chooses in the same way, so that its indexes 1..n fit this count.
luint16 Table_Imp::get_LinkCount() const { return mDb ? luint16(mDb->LinksOf(this).size()) : luint16(mLinks.size()); }

smart_ptr<I_Link> Table_Imp::get_Link(luint16 index) const {
  if (!mDb) return index >= 1 && index <= mLinks.size() ? smart_ptr<I_Link>(mLinks[index - 1].get()) : nullptr;
  const std::vector<LinkBase*> links = mDb->LinksOf(this);
  return index >= 1 && index <= links.size() ? smart_ptr<I_Link>(links[index - 1]) : nullptr;
}

smart_ptr<I_Link> Table_Imp::get_Link(const String& name) const {
  for (luint16 i = 1; i <= get_LinkCount(); ++i) {
    smart_ptr<I_Link> l = get_Link(i);
    if (l && l->get_LinkName().EqualsNoCase(name)) return l;
  }
  return nullptr;
}

// A name that finds this table itself passes the check, while another table's is refused. The
// ALTER still needs the old name, so mName changes after the SQL has gone through.
void Table_Imp::put_Name(const String& name) {
  Database_Imp* db = RequireDb();
  if (name.isEmpty() || (db->FindTable(name) && db->FindTable(name) != this)) throw xTableError(kErrTableExists, name);
  StructureChange change(db);
  db->SchemaChanged();
  db->Exec("ALTER TABLE " + QuoteId(mName) + " RENAME TO " + QuoteId(name));
  Stmt s = db->Prepare("UPDATE _lk_tables SET name = ? WHERE id = ?");
  BindText(s.get(), 1, name);
  sqlite3_bind_int64(s.get(), 2, mId);
  Step(db->Handle(), s.get());
  mName = name;
  db->SchemaChanged();
  change.Done();
}

// ---- records ----

void Table_Imp::LoadFromStmt(sqlite3_stmt* stmt, int firstCol) {
  // Remembers whose buffer this now is; ClaimRecordBuffer compares it with the client acting
  // later.
  mBufferClient = GetClientID();
  for (size_t i = 0; i < mFields.size(); ++i) {
    ReadColumn(stmt, firstCol + int(i), mFields[i]->Value());
    mFields[i]->put_IsDirty(false);
  }
}

// The entry that checks the right to read. LoadRecord does not check it, so that ClaimRecordBuffer
// can restore the buffer for a client that may write but not read.
bool Table_Imp::Load(luint32 recID) {
  if (recID == 0) return false;
  RequireRight(mDb, kPrivRead);
  return LoadRecord(recID);
}

// When the record does not exist, the buffer and the current record stay as they were; put_RecID
// is what clears the current record then. The statement is reset on both ways out, so no read
// stays open on the connection.
bool Table_Imp::LoadRecord(luint32 recID) {
  Stmt& s = Cached(mSelectOne, &Table_Imp::SelectOneSql);
  sqlite3_bind_int64(s.get(), 1, recID);
  int rc = sqlite3_step(s.get());
  if (rc == SQLITE_ROW) {
    LoadFromStmt(s.get(), 1);
    sqlite3_reset(s.get());
    mCurrent = recID;
    mPastEnd = mBeforeStart = false;
    return true;
  }
  sqlite3_reset(s.get());
  if (rc != SQLITE_DONE) ThrowSqlite(mDb->Handle(), rc);
  return false;
}

// With no current record the next NextRecord starts from the first record, since its scan asks for
// numbers above 0. The field values are left in the buffer.
void Table_Imp::ClearCurrent() {
  mCurrent = 0;
  mScanStamp = ~0ull;
}

// Without this check record 0 would return false even on a closed table, because Load answers 0
// before it looks at the database. FirstRecord and LastRecord pass 0 here for an empty table,
// which leaves no current record.
bool Table_Imp::put_RecID(luint32 recID) {
  RequireDb();
  if (Load(recID)) return true;
  ClearCurrent();
  return false;
}

// An OID whose upper half names another table is refused and leaves the current record alone.
bool Table_Imp::put_OID(lint64 oid) {
  if ((oid >> 32) != mId) return false;
  return put_RecID(luint32(oid & 0xFFFFFFFF));
}

// Returns the first record number the query finds, or 0 for none. The bound is a comparison that
// NumberedRecords turns into a condition with a parameter, or 0 for no comparison. The text must
// hold a single parameter when withArg is set, from either the bound or the tail, as arg is bound
// to the first.
luint32 Table_Imp::NavQuery(char bound, const char* tail, luint32 arg, bool withArg) {
  Database_Imp* db = RequireDb();
  std::string sql = "SELECT " + mRecID + " FROM " + QuoteId(mName) + " WHERE " + NumberedRecords(bound) + " " + tail;
  for (size_t at; (at = sql.find("%R")) != std::string::npos;) sql.replace(at, 2, mRecID);
  Lease s = db->Statement(sql);
  if (withArg) sqlite3_bind_int64(s.get(), 1, arg);
  int rc = sqlite3_step(s.get());
  if (rc == SQLITE_ROW) return luint32(sqlite3_column_int64(s.get(), 0));
  if (rc != SQLITE_DONE) ThrowSqlite(db->Handle(), rc);
  return 0;
}

// (%R in a tail stands for the record number's column.)
luint32 Table_Imp::NavFirst() { return NavQuery(0, "ORDER BY %R LIMIT 1", 0, false); }
luint32 Table_Imp::NavLast() { return NavQuery(0, "ORDER BY %R DESC LIMIT 1", 0, false); }
// With records 3, 5 and 9, the next after 5 is 9 and the one before it is 3. The number given need
// not exist: the next after 6 is 9 too.
luint32 Table_Imp::NavNext(luint32 r) { return NavQuery('>', "ORDER BY %R LIMIT 1", r, true); }
luint32 Table_Imp::NavPrev(luint32 r) { return NavQuery('<', "ORDER BY %R DESC LIMIT 1", r, true); }
bool Table_Imp::NavExists(luint32 r) { return r != 0 && NavQuery(0, "AND %R = ?", r, true) != 0; }

bool Table_Imp::FirstRecord() { return put_RecID(NavFirst()); }
bool Table_Imp::LastRecord() { return put_RecID(NavLast()); }

bool Table_Imp::NextRecord() {
  Database_Imp* db = RequireDb();
  RequireRight(db, kPrivRead);
  // A running scan serves a walk through the table while nothing changes.
  luint64 stamp = db->ChangeStamp();
  // The running scan is used again if nothing has changed and it stands on the current record.
  // After a jump, say by put_RecID, mScanAt differs from mCurrent and a new scan starts behind the
  // current record.
  bool fresh = !(mScan && mScanStamp == stamp && mScanAt == mCurrent && mSchemaStamp == db->SchemaStamp());
  if (fresh) {
    Cached(mScan, &Table_Imp::ScanSql);
    sqlite3_bind_int64(mScan.get(), 1, mCurrent);
    // Set after Cached, which may drop the statements and with them set this stamp to ~0.
    mScanStamp = stamp;
  }
  int rc = sqlite3_step(mScan.get());
  if (rc == SQLITE_ROW) {
    mCurrent = luint32(sqlite3_column_int64(mScan.get(), 0));
    LoadFromStmt(mScan.get(), 1);
    mScanAt = mCurrent;
    mPastEnd = mBeforeStart = false;
    return true;
  }
  // At the end the scan is closed, but the last record stays current and in the buffer. Another
  // call scans again behind it and so finds a record added since.
  sqlite3_reset(mScan.get());
  mScanStamp = ~0ull;
  if (rc != SQLITE_DONE) ThrowSqlite(db->Handle(), rc);
  mPastEnd = true;
  return false;
}

// Without a current record the walk starts from the top of the number range. When nothing lies
// before, the current record and its values stay and mBeforeStart is set.
bool Table_Imp::PrevRecord() {
  luint32 r = NavPrev(mCurrent ? mCurrent : 0xFFFFFFFFu);
  if (r && Load(r)) return true;
  mBeforeStart = true;
  return false;
}

// Without a current record both ends are reported, so after the current record is deleted EOF and
// BOF are both true. The count is asked last, as it may need a query.
bool Table_Imp::get_EOF() { return mCurrent == 0 || mPastEnd || get_RecordCount() == 0; }
bool Table_Imp::get_BOF() { return mCurrent == 0 || mBeforeStart || get_RecordCount() == 0; }

luint32 Table_Imp::get_RecordCount() {
  Database_Imp* db = RequireDb();
  // The count stays right until a record changes (a schema change, a commit or a statement
  // made anew does not change it; a table dropped or renamed gets a new object).
  luint64 stamp = db->ChangeStamp();
  if (stamp == mCountStamp) return mCount;
  // (count(*) without a condition is SQLite's quick count: the kernel's RecID column needs none.)
  Lease s = db->Statement("SELECT count(*) FROM " + QuoteId(mName) +
                          (mRecID == "\"RecID\"" ? std::string() : " WHERE " + NumberedRecords()));
  if (sqlite3_step(s.get()) != SQLITE_ROW) ThrowSqlite(db->Handle(), sqlite3_errcode(db->Handle()));
  mCount = luint32(sqlite3_column_int64(s.get(), 0));
  mCountStamp = stamp;
  return mCount;
}

// Takes the buffer over without ClaimRecordBuffer: all fields are blanked here, so there is
// nothing of another client's to restore.
void Table_Imp::SetBlank(lint16 mode) {
  mBufferClient = GetClientID();
  for (auto& f : mFields) f->SetBlank(mode);
}

// Keeps one client's unsaved values out of another's write. If client 1 set a field and client 2
// then calls UpdateRecord, the buffer first goes back to the stored record. The same client keeps
// its changes, and without dirty fields the buffer merely changes hands.
void Table_Imp::ClaimRecordBuffer() {
  const luint32 client = GetClientID();
  if (client == mBufferClient) return;
  mBufferClient = client;
  bool changed = false;
  for (auto& f : mFields) changed = changed || f->get_IsDirty();
  if (!changed) return;
  // The values stand as they were before another client changed them (the current
  // record's, which the buffer held already); without a current record they are blank.
  if (mCurrent && mDb && mDb->get_IsOpen() && LoadRecord(mCurrent)) return;
  for (auto& f : mFields)
    if (f->get_IsDirty()) f->SetBlank(kForRead);
}

luint32 Table_Imp::AddRecord() {
  Database_Imp* db = RequireDb();
  RequireRight(db, kPrivInsert);
  ClaimRecordBuffer();
  if (mRecID != "\"RecID\"") {
    // A table numbered by its rowid has no bound of its own (SQL takes SQLite's numbers):
    // the record buffer adds no record SQLite would number outside 1..0xFFFFFFFF.
    Lease last = db->Statement("SELECT max(" + mRecID + ") FROM " + QuoteId(mName));
    if (sqlite3_step(last.get()) == SQLITE_ROW && sqlite3_column_type(last.get(), 0) != SQLITE_NULL) {
      // An empty table gives NULL and skips the check. With 4294967295 as the highest number the
      // next would be 4294967296, which does not fit a record number, so the record is refused
      // before a write begins.
      const lint64 next = sqlite3_column_int64(last.get(), 0) + 1;
      if (next < 1 || next > 0xFFFFFFFFll)
        throw xSqlError(kErrSql, String("RecID out of range (1 to 4294967295)"));
    }
  }
  db->BeginWrite();
  Stmt& s = Cached(mInsert, &Table_Imp::InsertSql);
  int param = 0;
  for (auto& f : mFields)
    if (!f->get_IsMethod()) BindValue(s.get(), ++param, f->Value());
  int rc = db->StepRecordStatement(s.get());
  // Reset before the result is looked at, so that a failed insert does not stay active either.
  sqlite3_reset(s.get());
  if (rc != SQLITE_DONE) ThrowSqlite(db->Handle(), rc);
  mCurrent = luint32(sqlite3_last_insert_rowid(db->Handle()));
  mPastEnd = mBeforeStart = false;
  // The buffer gets what SQLite computed for the method fields.
  if (HasMethodFields()) Load(mCurrent);
  for (auto& f : mFields) f->put_IsDirty(false);
  db->put_LastInserted(mCurrent);
  return mCurrent;
}

// A field counts as changed when its dirty flag is set or when its value differs from the stored
// one, which catches changes made through the value object itself. Method fields are left out,
// being computed. A missing record is an error.
std::vector<Field_Imp*> Table_Imp::ChangedFields(luint32 recID) {
  Database_Imp* db = RequireDb();
  std::vector<Field_Imp*> out;
  if (mFields.empty()) return out;
  Lease s = db->Statement(SelectOneSql());
  sqlite3_bind_int64(s.get(), 1, recID);
  if (sqlite3_step(s.get()) != SQLITE_ROW) throw xTableError(kErrTableNotFound, mName, String("no record ") + toString(recID));
  for (size_t i = 0; i < mFields.size(); ++i) {
    Field_Imp* f = mFields[i].get();
    if (f->get_IsMethod()) continue;
    if (f->get_IsDirty()) {
      out.push_back(f);
      continue;
    }
    // The stored value is read into a clone, because reading into the field's own value would
    // overwrite what is about to be written.
    smart_ptr<I_Value> stored = f->Value()->Clone();
    ReadColumn(s.get(), int(i + 1), stored.get());
    if (!stored->IsEqual(*f->Value())) out.push_back(f);
  }
  return out;
}

// Record 0 means no WHERE clause, and so all records. With two fields the values are parameters 1
// and 2 and the record number is 3. An empty list returns before BeginWrite, so an update that
// changes nothing starts no write.
void Table_Imp::WriteFields(luint32 recID, const std::vector<Field_Imp*>& fields) {
  Database_Imp* db = RequireDb();
  if (fields.empty()) return;
  db->BeginWrite();
  std::string sql = "UPDATE " + QuoteId(mName) + " SET ";
  for (size_t i = 0; i < fields.size(); ++i) sql += (i ? ", " : "") + QuoteId(fields[i]->get_Name()) + " = ?";
  sql += recID ? " WHERE " + mRecID + " = ?" : "";
  Lease s = db->Statement(sql);
  for (size_t i = 0; i < fields.size(); ++i) BindValue(s.get(), int(i + 1), fields[i]->Value());
  if (recID) sqlite3_bind_int64(s.get(), int(fields.size() + 1), recID);
  db->RunRecordStatement(s.get());
}

// The buffer may be written to a record other than the one it came from: the comparison is made
// with the target, whose differing fields are all overwritten, and the target becomes current.
// Method fields are then read back, as their inputs may have changed.
void Table_Imp::UpdateRecord(luint32 recID) {
  RequireRight(RequireDb(), kPrivUpdate);
  ClaimRecordBuffer();
  if (recID == 0) recID = mCurrent;
  if (recID == 0) throw xTableError(kErrTableNotFound, mName, String("no current record"));
  WriteFields(recID, ChangedFields(recID));
  for (auto& f : mFields) f->put_IsDirty(false);
  mCurrent = recID;
  if (HasMethodFields()) Load(recID);
}

// Here the dirty flags alone decide, for there is no single stored record to compare with. No set
// means all records, while an empty set means none.
void Table_Imp::UpdateAllRecords(smart_ptr<Set> records) {
  Database_Imp* db = RequireDb();
  RequireRight(db, kPrivUpdate);
  ClaimRecordBuffer();
  std::vector<Field_Imp*> dirty;
  for (auto& f : mFields)
    if (f->get_IsDirty() && !f->get_IsMethod()) dirty.push_back(f.get());
  if (dirty.empty()) {
    for (auto& f : mFields) f->put_IsDirty(false);
    return;
  }
  if (!records) {
    WriteFields(0, dirty);
  } else {
    db->BeginWrite();
    for (luint32 r : records->get_Items()) WriteFields(r, dirty);
  }
  for (auto& f : mFields) f->put_IsDirty(false);
  if (mCurrent && HasMethodFields()) Load(mCurrent);
}

void Table_Imp::DeleteRecord(luint32 recID) {
  Database_Imp* db = RequireDb();
  RequireRight(db, kPrivDelete);
  if (recID == 0) recID = mCurrent;
  if (recID == 0) throw xTableError(kErrTableNotFound, mName, String("no current record"));
  db->BeginWrite();
  // The kept scan may be standing in the middle of this table, so it is dropped before records go.
  ResetStatements();
  Lease s = db->Statement("DELETE FROM " + QuoteId(mName) + " WHERE " + mRecID + " = ?");
  sqlite3_bind_int64(s.get(), 1, recID);
  db->RunRecordStatement(s.get());
  if (recID == mCurrent) ClearCurrent();
}

// As in UpdateAllRecords, no set means the whole table and an empty set deletes nothing.
void Table_Imp::DeleteAllRecords(smart_ptr<Set> records) {
  Database_Imp* db = RequireDb();
  RequireRight(db, kPrivDelete);
  db->BeginWrite();
  ResetStatements();
  if (!records) {
    Lease all = db->Statement("DELETE FROM " + QuoteId(mName));
    db->RunRecordStatement(all.get());
    ClearCurrent();
    return;
  }
  Lease s = db->Statement("DELETE FROM " + QuoteId(mName) + " WHERE " + mRecID + " = ?");
  for (luint32 r : records->get_Items()) {
    // SQLite refuses a new parameter on a statement that has been stepped and not reset; on the
    // first pass the reset has no effect.
    sqlite3_reset(s.get());
    sqlite3_bind_int64(s.get(), 1, r);
    db->RunRecordStatement(s.get());
    if (r == mCurrent) ClearCurrent();
  }
}

smart_ptr<Set> Table_Imp::SelectAllRecords() {
  Database_Imp* db = RequireDb();
  // The set is sized by the highest record number and not by the count: records 1 and 900 need
  // room for 900.
  smart_ptr<BitSet> set(new BitSet(NavLast()));
  Lease s = db->Statement("SELECT " + mRecID + " FROM " + QuoteId(mName) + " WHERE " + NumberedRecords());
  while (sqlite3_step(s.get()) == SQLITE_ROW) set->Append(luint32(sqlite3_column_int64(s.get(), 0)));
  return smart_ptr<Set>(set.get());
}

smart_ptr<Set> Table_Imp::SelectNoneRecords() { return smart_ptr<Set>(new BitSet(NavLast())); }

// Starts from all records and takes the selected ones out; without a selection all remain.
smart_ptr<Set> Table_Imp::InvertSelection(smart_ptr<BitSet> selection) {
  smart_ptr<Set> all = SelectAllRecords();
  if (selection)
    for (luint32 r : selection->get_Items()) all->Remove(r);
  return all;
}

luint64 Table_Imp::get_Size() {
  // What the records' data takes, as SQLite counts the lengths of the values.
  Database_Imp* db = RequireDb();
  std::string sum = "8";
  // The length of NULL is NULL, and one such term would make the record's whole sum NULL, hence
  // the coalesce. For an empty table total gives 0, where SQLite's sum would give NULL.
  for (auto& f : mFields) sum += " + coalesce(length(" + QuoteId(f->get_Name()) + "), 0)";
  Stmt s = db->Prepare("SELECT total(" + sum + ") FROM " + QuoteId(mName));
  if (sqlite3_step(s.get()) != SQLITE_ROW) return 0;
  return luint64(sqlite3_column_double(s.get(), 0));
}

void Table_Imp::Flush() { RequireDb()->Flush(); }

void Table_Imp::Reindex() {
  Database_Imp* db = RequireDb();
  db->BeginWrite();
  db->Exec("REINDEX " + QuoteId(mName));
}

// Reads one column into the field's own value object without moving the current record. The
// returned value is that same object, so a later load changes it too. A record that does not exist
// gives null.
smart_ptr<I_Value> Table_Imp::LoadFieldValue(Field_Imp* field, luint32 recID) {
  Database_Imp* db = RequireDb();
  RequireRight(db, kPrivRead);
  Lease s = db->Statement("SELECT " + QuoteId(field->get_Name()) + " FROM " + QuoteId(mName) + " WHERE " + mRecID + " = ?");
  sqlite3_bind_int64(s.get(), 1, recID);
  if (sqlite3_step(s.get()) == SQLITE_ROW) ReadColumn(s.get(), 0, field->Value());
  else field->Value()->put_IsNull(true);
  return smart_ptr<I_Value>(field->Value());
}

}  // namespace kernel
}  // namespace drel
