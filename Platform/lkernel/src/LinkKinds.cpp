// The kinds of links: where each keeps its pairs, its storage and its rules.
//   Link_Imp        kind 0: the pointer field of table 1 holds RecIDs of table 2.
//   PairLink_Imp    kind 1: the pair table "_lk_pairs_<id>", kept clean by triggers.
//   KeyLink_Imp     kinds 2, 3: equal values of the key fields; storage: an index.
// The triggers "_lk_link_<id>_..." hold the rules of the catalogue links; SQLite rewrites
// them when a table or field is renamed, and they go (DropLinksOf) before a table or key
// field does.
#include <algorithm>

#include "Internal.h"

namespace drel {
namespace kernel {

namespace {

// The single quotes belong to the text: it is put into the triggers as it stands and has to be an
// SQL string there.
const char* const kRestrictMessage = "'the record has linked records through a restricting link'";

// Relies on the rules being consecutive numbers from kNoAction to kRestrict.
bool IsRule(lint16 mode) { return mode >= kNoAction && mode <= kRestrict; }

// For statements run for their effect: a row is as good as done, and any other result is thrown.
void Step(Database_Imp* db, sqlite3_stmt* s) {
  const int rc = sqlite3_step(s);
  if (rc != SQLITE_DONE && rc != SQLITE_ROW) ThrowSqlite(db->Handle(), rc);
}

// Answers false for a null or closed database instead of throwing, so get_Exists can be asked of a
// detached link.
bool SchemaHas(Database_Imp* db, const char* type, const std::string& name) {
  if (!db || !db->get_IsOpen()) return false;
  Stmt s = db->Prepare("SELECT 1 FROM sqlite_schema WHERE type = ? AND name = ?");
  sqlite3_bind_text(s.get(), 1, type, -1, SQLITE_STATIC);
  sqlite3_bind_text(s.get(), 2, name.c_str(), int(name.size()), SQLITE_TRANSIENT);
  return sqlite3_step(s.get()) == SQLITE_ROW;
}

lint64 CountRows(Database_Imp* db, const std::string& sql) {
  Stmt s = db->Prepare(sql);
  return sqlite3_step(s.get()) == SQLITE_ROW ? sqlite3_column_int64(s.get(), 0) : 0;
}

// Writes 12 and 7 as "12,7" and no ids as "", the form IdsOf in LinkCatalogue.cpp reads back.
std::string Ids(const std::vector<lint64>& ids) {
  std::string out;
  for (lint64 id : ids) out += (out.empty() ? "" : ",") + std::to_string(id);
  return out;
}

}  // namespace

// ---- Link_Imp: object pointers

Link_Imp::Link_Imp(Table_Imp* owner, Field_Imp* field)
    : mOwner(owner), mField(field), mId(field->Def().id), mName(field->Def().linkName) {}

// The link answers first, so an interface that both link and field know gives the link.
void* Link_Imp::QueryInterface(luint32 iid) {
  if (void* p = LinkBase::QueryInterface(iid)) return p;
  // The object pointer is the link's field face.
  return mField ? mField->QueryInterface(iid) : nullptr;
}

// The common guard of the methods that touch the field: it throws when the field or its table is
// gone. The name in the error comes from mName, since the field may no longer be there to ask.
Field_Imp* Link_Imp::RequireField() const {
  if (!mField || !mOwner) throw xLinkError(kErrLinkNotFound, mName);
  mOwner->RequireDb();
  return mField;
}

Database_Imp* Link_Imp::Db() const { return mOwner ? mOwner->Db() : nullptr; }

Table_Imp* Link_Imp::Right() const {
  Database_Imp* db = Db();
  return mField && db ? db->FindTableById(mField->Def().targetTableId) : nullptr;
}

// The field's definition holds the current name; mName is the copy left for when the field is
// gone.
String Link_Imp::get_LinkName() const { return mField ? mField->Def().linkName : mName; }

// The name is stored with the field in _lk_fields. Finding this link itself under the new name is
// no clash, so a change of case alone is allowed.
void Link_Imp::put_LinkName(const String& name) {
  Field_Imp* f = RequireField();
  Database_Imp* db = mOwner->RequireDb();
  RequireRight(db, kPrivUpdate);
  smart_ptr<I_Link> other = db->get_Link(name);
  if (name.isEmpty() || (other && other.get() != static_cast<I_Link*>(this)))
    Refuse("another link has the name " + name.ToUTF8());
  StructureChange change(db);
  Stmt s = db->Prepare("UPDATE _lk_fields SET link_name = ? WHERE id = ?");
  BindText(s.get(), 1, name);
  sqlite3_bind_int64(s.get(), 2, f->Def().id);
  Step(db, s.get());
  // Changed only after the statement has succeeded, so a failing one leaves the old name in
  // memory. mName follows, to stay equal to the definition.
  f->MutableDef().linkName = name;
  mName = name;
  change.Done();
}

lint16 Link_Imp::get_OnDelete() const { return mField ? mField->Def().onDelete : lint16(kNoAction); }

void Link_Imp::put_OnDelete(lint16 mode) {
  if (!IsRule(mode)) Refuse("no deletion rule " + std::to_string(mode));
  RequireField()->put_OnDelete(mode);
}

// kNoAction is accepted and changes nothing, since it is what the link has anyway.
void Link_Imp::put_OnUpdate(lint16 mode) {
  RequireField();
  if (mode != kNoAction) Refuse("an object pointer has no update rule");
}

smart_ptr<I_Table> Link_Imp::get_Owner() const { return mOwner && mField ? smart_ptr<I_Table>(mOwner) : nullptr; }

void Link_Imp::put_Owner(smart_ptr<I_Table> table) {
  RequireField();
  // Both sides are compared as I_Table pointers, because the address of a base may differ from
  // that of the whole object. Null is refused as well.
  if (table.get() != static_cast<I_Table*>(mOwner)) Refuse("an object pointer is owned by its own table");
}

void Link_Imp::Repair() { RequireField()->Reindex(); }

// The field is the storage, so there is nothing to make; the call only throws when the field is
// gone.
void Link_Imp::Create() { RequireField(); }

void Link_Imp::ThrowOut() {
  RequireField();
  Refuse("its storage is the object pointer's field, which DropLink removes");
}

luint64 Link_Imp::get_Size() {
  Field_Imp* f = RequireField();
  Database_Imp* db = RequireDb();
  // count of a column skips NULL, so unset pointers add nothing: of 1000 records with 200 NULL,
  // 800 are counted, and at 4 bytes a field the size is 3200.
  const lint64 pointers = CountRows(db, "SELECT count(" + QuoteId(f->get_Name()) + ") FROM " + QuoteId(mOwner->get_Name()));
  return luint64(pointers) * f->get_Size();
}

// Gives the columns l and r, as the other kinds do, so that callers can read every link alike. The
// join leaves out NULL pointers and those whose record is gone.
std::string Link_Imp::PairsSql() const {
  Field_Imp* f = RequireField();
  Table_Imp* target = Right();
  if (!target) throw xLinkError(kErrLinkNotFound, get_LinkName());
  const std::string col = "o." + QuoteId(f->get_Name());
  return "SELECT o." + RecIDColumnOf(mOwner) + " AS l, " + col + " AS r FROM " + QuoteId(mOwner->get_Name()) +
         " AS o JOIN " + QuoteId(target->get_Name()) + " AS t ON t." + RecIDColumnOf(target) + " = " + col;
}

// A record has one pointer, so the new pair replaces its earlier one. The parameters are numbered
// because the right id comes first in the statement and the left id second.
void Link_Imp::AddPair(luint32 left, luint32 right) {
  Field_Imp* f = RequireField();
  Database_Imp* db = RequireDb();
  Stmt s = db->Prepare("UPDATE " + QuoteId(mOwner->get_Name()) + " SET " + QuoteId(f->get_Name()) + " = ?1 WHERE " +
                       RecIDColumnOf(mOwner) + " = ?2");
  sqlite3_bind_int64(s.get(), 1, right);
  sqlite3_bind_int64(s.get(), 2, left);
  db->RunRecordStatement(s.get());
}

// The old value is part of the condition: if record 5 points at 9, removing the pair 5, 8 changes
// nothing.
void Link_Imp::RemovePair(luint32 left, luint32 right) {
  Field_Imp* f = RequireField();
  Database_Imp* db = RequireDb();
  const std::string col = QuoteId(f->get_Name());
  Stmt s = db->Prepare("UPDATE " + QuoteId(mOwner->get_Name()) + " SET " + col + " = NULL WHERE " +
                       RecIDColumnOf(mOwner) + " = ?1 AND " + col + " = ?2");
  sqlite3_bind_int64(s.get(), 1, left);
  sqlite3_bind_int64(s.get(), 2, right);
  db->RunRecordStatement(s.get());
}

// Making a pair and removing one both update the pointer field, so the flag makes no difference.
luint32 Link_Imp::PairChangeMask(bool) const { return kPrivUpdate; }

bool Link_Imp::DiagnoseKind(std::string& report) {
  Field_Imp* f = RequireField();
  Table_Imp* target = Right();
  const std::string col = "o." + QuoteId(f->get_Name());
  // NULL and 0 both mean that no record is pointed at; neither counts as dangling.
  const lint64 dangling = CountRows(RequireDb(), "SELECT count(*) FROM " + QuoteId(mOwner->get_Name()) + " AS o WHERE " +
                                                     col + " IS NOT NULL AND " + col + " <> 0 AND NOT EXISTS (SELECT 1 FROM " +
                                                     QuoteId(target->get_Name()) + " AS t WHERE t." +
                                                     RecIDColumnOf(target) + " = " + col + ")");
  report += "  pointer field '" + f->get_Name().ToUTF8() + "'\n";
  // Pointers at records that are gone are no pairs; a rule of no action leaves them.
  if (dangling) report += "  " + std::to_string(dangling) + " pointers name records that are not there\n";
  return true;
}

// ---- CatalogLink_Imp: what the catalogue links share

Table_Imp* CatalogLink_Imp::Left() const { return mDb ? mDb->FindTableById(mDef.table1) : nullptr; }
// Looked up by id at each call, not kept, so a table that is gone gives null, as a detached link
// does.
Table_Imp* CatalogLink_Imp::Right() const { return mDb ? mDb->FindTableById(mDef.table2) : nullptr; }

// Either match is enough. To find only the links that have a field in their key, the table must be
// null; field id 0 leaves the keys out of the question.
bool CatalogLink_Imp::Uses(const Table_Imp* table, lint64 fieldId) const {
  if (table && (table->Id() == mDef.table1 || table->Id() == mDef.table2)) return true;
  return fieldId != 0 && (std::count(mDef.keys1.begin(), mDef.keys1.end(), fieldId) ||
                          std::count(mDef.keys2.begin(), mDef.keys2.end(), fieldId));
}

void CatalogLink_Imp::RequireDefinitionChange() const { RequireRight(RequireDb(), kPrivUpdate); }

void CatalogLink_Imp::WriteRow() {
  Database_Imp* db = RequireDb();
  // Id 0 marks a link not stored yet. Both statements take the same eleven values in the same
  // order, so the bindings below serve both; the update adds the id as the twelfth.
  Stmt s = db->Prepare(mDef.id == 0 ? "INSERT INTO _lk_links(name, kind, table1, table2, keys1, keys2, left_type, "
                                      "right_type, on_delete, on_update, owner) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"
                                    : "UPDATE _lk_links SET name = ?, kind = ?, table1 = ?, table2 = ?, keys1 = ?, "
                                      "keys2 = ?, left_type = ?, right_type = ?, on_delete = ?, on_update = ?, owner = ? "
                                      "WHERE id = ?");
  BindText(s.get(), 1, mDef.name);
  sqlite3_bind_int(s.get(), 2, mDef.kind);
  sqlite3_bind_int64(s.get(), 3, mDef.table1);
  sqlite3_bind_int64(s.get(), 4, mDef.table2);
  const std::string k1 = Ids(mDef.keys1), k2 = Ids(mDef.keys2);
  sqlite3_bind_text(s.get(), 5, k1.c_str(), int(k1.size()), SQLITE_TRANSIENT);
  sqlite3_bind_text(s.get(), 6, k2.c_str(), int(k2.size()), SQLITE_TRANSIENT);
  sqlite3_bind_int(s.get(), 7, mDef.leftType);
  sqlite3_bind_int(s.get(), 8, mDef.rightType);
  sqlite3_bind_int(s.get(), 9, mDef.onDelete);
  sqlite3_bind_int(s.get(), 10, mDef.onUpdate);
  sqlite3_bind_int64(s.get(), 11, mDef.owner);
  if (mDef.id != 0) sqlite3_bind_int64(s.get(), 12, mDef.id);
  Step(db, s.get());
  // Has to follow the insert at once, as another insert on the connection would change the number.
  // From here on the link's object names can be built.
  if (mDef.id == 0) mDef.id = sqlite3_last_insert_rowid(db->Handle());
}

void CatalogLink_Imp::DropRules() {
  Database_Imp* db = mDb;
  if (!db || !db->get_IsOpen()) return;
  std::vector<std::string> names;
  {
    // The names are gathered and the query is closed before the first drop, because dropping a
    // trigger changes the table the query reads.
    Stmt s = db->Prepare("SELECT name FROM sqlite_schema WHERE type = 'trigger' AND name GLOB ?");
    // The underscore before the star ends the id: "_lk_link_1_*" does not take the triggers of
    // link 12. In GLOB, unlike LIKE, an underscore stands only for itself.
    const std::string pattern = Name("link") + "_*";
    sqlite3_bind_text(s.get(), 1, pattern.c_str(), int(pattern.size()), SQLITE_TRANSIENT);
    while (sqlite3_step(s.get()) == SQLITE_ROW) names.push_back(reinterpret_cast<const char*>(sqlite3_column_text(s.get(), 0)));
  }
  for (const std::string& n : names) db->Exec("DROP TRIGGER IF EXISTS " + QuoteId(n));
}

// The old triggers go first, as the new ones bear the same names. A rule set back to kNoAction
// thereby loses its trigger without getting another.
void CatalogLink_Imp::WriteRules() {
  Database_Imp* db = RequireDb();
  DropRules();
  for (const std::string& sql : RuleTriggers()) db->Exec(sql);
  db->SchemaChanged();
}

// Triggers go before the storage they name, and the row last. The definition keeps its id in
// memory. A closed database makes this do nothing.
void CatalogLink_Imp::DropAll() {
  Database_Imp* db = Db();
  if (!db || !db->get_IsOpen()) return;
  DropRules();
  DropStorage();
  Stmt s = db->Prepare("DELETE FROM _lk_links WHERE id = ?");
  sqlite3_bind_int64(s.get(), 1, mDef.id);
  Step(db, s.get());
  db->SchemaChanged();
}

// The one way to change a stored definition: member picks the value, WriteRow stores the whole
// row, and rules tells whether the triggers depend on the value. Name and owner appear in no
// trigger, so they pass false.
template <class T>
void CatalogLink_Imp::ChangeDef(T LinkDef::*member, const T& value, bool rules) {
  RequireDefinitionChange();
  // A failing statement gives the definition back (the change's undo).
  StructureChange change(RequireDb());
  mDef.*member = value;
  WriteRow();
  if (rules) WriteRules();
  change.Done();
}

void CatalogLink_Imp::put_LinkName(const String& name) {
  Database_Imp* db = RequireDb();
  smart_ptr<I_Link> other = db->get_Link(name);
  if (name.isEmpty() || (other && other.get() != static_cast<I_Link*>(this)))
    Refuse("another link has the name " + name.ToUTF8());
  ChangeDef(&LinkDef::name, name, false);
}

void CatalogLink_Imp::put_OnDelete(lint16 mode) {
  RequireDb();
  if (!IsRule(mode)) Refuse("no deletion rule " + std::to_string(mode));
  ChangeDef(&LinkDef::onDelete, mode, true);
}

// The kind is checked here since both kinds of catalogue link share this setter, and only key
// values can change under a link.
void CatalogLink_Imp::put_OnUpdate(lint16 mode) {
  RequireDb();
  if (!IsRule(mode)) Refuse("no update rule " + std::to_string(mode));
  if (mDef.kind == kBinary && mode != kNoAction) Refuse("a link of records has no update rule: RecIDs do not change");
  ChangeDef(&LinkDef::onUpdate, mode, true);
}

smart_ptr<I_Table> CatalogLink_Imp::get_Owner() const {
  // An owner of 0 stands for table 1.
  Table_Imp* t = mDb ? mDb->FindTableById(mDef.owner ? mDef.owner : mDef.table1) : nullptr;
  return t ? smart_ptr<I_Table>(t) : nullptr;
}

void CatalogLink_Imp::put_Owner(smart_ptr<I_Table> table) {
  RequireDb();
  const I_Table* t = table.get();
  if (!t || (t != static_cast<I_Table*>(Left()) && t != static_cast<I_Table*>(Right())))
    Refuse("the owner is one of the link's tables");
  // The cast down holds because the check above let through only one of the link's own two tables.
  ChangeDef(&LinkDef::owner, static_cast<const Table_Imp*>(t)->Id(), false);
}

// Undoes ThrowOut: the row was kept, so only storage and triggers are made again. A thrown-out
// link of records comes back without its old pairs. With the storage there, nothing happens.
void CatalogLink_Imp::Create() {
  Database_Imp* db = RequireDb();
  if (get_Exists()) return;
  RequireDefinitionChange();
  StructureChange change(db);
  MakeStorage();
  WriteRules();
  change.Done();
}

// Removes the storage but keeps the link and its row. For a link of records the pairs are lost;
// for a key-field link only the index goes.
void CatalogLink_Imp::ThrowOut() {
  Database_Imp* db = RequireDb();
  RequireRight(db, kPrivDelete);
  if (!get_Exists()) return;
  StructureChange change(db);
  DropRules();
  DropStorage();
  // Written anew after the drop: a key-field link gets its triggers back, since its rules work on
  // field values without the index, while a link of records gets none, its pair table being gone.
  WriteRules();
  change.Done();
}

luint64 CatalogLink_Imp::get_Size() {
  Database_Imp* db = RequireDb();
  luint64 total = 0;
  for (const std::string& name : StorageObjects()) {
    // An object that is not there has no rows in dbstat; the sum is then NULL and coalesce makes
    // it 0.
    Stmt s = db->Prepare("SELECT coalesce(sum(pgsize), 0) FROM dbstat WHERE name = ?");
    sqlite3_bind_text(s.get(), 1, name.c_str(), int(name.size()), SQLITE_TRANSIENT);
    if (sqlite3_step(s.get()) == SQLITE_ROW) total += luint64(sqlite3_column_int64(s.get(), 0));
  }
  return total;
}

// ---- PairLink_Imp: links of records

bool PairLink_Imp::get_Exists() const { return SchemaHas(mDb, "table", Name("pairs")); }

void PairLink_Imp::MakeStorage() {
  Database_Imp* db = RequireDb();
  const std::string pairs = Name("pairs");
  // The key over both columns keeps a pair from being stored twice, and WITHOUT ROWID makes the
  // table itself that key's tree, with no separate index for it.
  db->Exec("CREATE TABLE " + QuoteId(pairs) +
           "(l INTEGER NOT NULL, r INTEGER NOT NULL, PRIMARY KEY(l, r)) WITHOUT ROWID");
  // The primary key finds the pairs of a left record; this index those of a right one. A
  // side of type one lets each record of the other side have one pair only.
  if (mDef.leftType == kOneSide)
    db->Exec("CREATE UNIQUE INDEX " + QuoteId(pairs + "_r") + " ON " + QuoteId(pairs) + "(r)");
  else
    db->Exec("CREATE INDEX " + QuoteId(pairs + "_r") + " ON " + QuoteId(pairs) + "(r, l)");
  // The sides cross over: a left side of type one makes r unique, a right side of type one makes l
  // unique. With the left side one, pairs (1, 7) and (1, 8) may stand together, but (1, 7) and (2,
  // 7) may not.
  if (mDef.rightType == kOneSide)
    db->Exec("CREATE UNIQUE INDEX " + QuoteId(pairs + "_l") + " ON " + QuoteId(pairs) + "(l)");
  db->SchemaChanged();
}

void PairLink_Imp::DropStorage() {
  Database_Imp* db = mDb;
  if (!db || !db->get_IsOpen()) return;
  // The indexes of the table go with it.
  db->Exec("DROP TABLE IF EXISTS " + QuoteId(Name("pairs")));
  db->SchemaChanged();
}

// The last index exists only when the right side is of type one; get_Size counts a missing one as
// 0.
std::vector<std::string> PairLink_Imp::StorageObjects() const {
  const std::string pairs = Name("pairs");
  return {pairs, pairs + "_r", pairs + "_l"};
}

void PairLink_Imp::Repair() {
  Database_Imp* db = RequireDb();
  if (!get_Exists()) Refuse("its storage is not there (Create makes it)");
  StructureChange change(db);
  // Given a table's name, REINDEX rebuilds all the indexes on it.
  db->Exec("REINDEX " + QuoteId(Name("pairs")));
  change.Done();
}

// Unlike the other kinds, this one has no pairs to read without its storage, so it refuses instead
// of giving an empty result.
std::string PairLink_Imp::PairsSql() const {
  RequireDb();
  if (!get_Exists()) Refuse("its storage was thrown out (Create makes it again)");
  return "SELECT l, r FROM " + QuoteId(Name("pairs"));
}

void PairLink_Imp::AddPair(luint32 left, luint32 right) {
  Database_Imp* db = RequireDb();
  // A side of type one: the new pair replaces the record's earlier one (its unique index).
  Stmt s = db->Prepare("INSERT OR REPLACE INTO " + QuoteId(Name("pairs")) + "(l, r) VALUES(?, ?)");
  sqlite3_bind_int64(s.get(), 1, left);
  sqlite3_bind_int64(s.get(), 2, right);
  db->RunRecordStatement(s.get());
}

void PairLink_Imp::RemovePair(luint32 left, luint32 right) {
  Database_Imp* db = RequireDb();
  Stmt s = db->Prepare("DELETE FROM " + QuoteId(Name("pairs")) + " WHERE l = ? AND r = ?");
  sqlite3_bind_int64(s.get(), 1, left);
  sqlite3_bind_int64(s.get(), 2, right);
  db->RunRecordStatement(s.get());
}

std::vector<std::string> PairLink_Imp::RuleTriggers() const {
  // Triggers on the tables would name a pair table that is not there, and deleting a record would
  // then fail.
  if (!get_Exists()) return {};
  Table_Imp* t1 = Left();
  Table_Imp* t2 = Right();
  const std::string pairs = QuoteId(Name("pairs"));
  const Side parent = Parent();
  const bool cascade = mDef.onDelete == kCascade;
  std::vector<std::string> out;
  // A deleted record's pairs go with it; under kCascade its children first.
  for (Side side : {kLeft, kRight}) {
    Table_Imp* t = side == kLeft ? t1 : t2;
    Table_Imp* other = side == kLeft ? t2 : t1;
    const char* mine = side == kLeft ? "l" : "r";
    const char* theirs = side == kLeft ? "r" : "l";
    const std::string old = "OLD." + RecIDColumnOf(t);
    std::string body;
    // The children have to go first, because they are found through the pairs that the next
    // statement deletes. If left record 3 is the parent and has the pairs (3, 7) and (3, 8),
    // records 7 and 8 are deleted, then both pairs.
    if (cascade && side == parent)
      body += "DELETE FROM " + QuoteId(other->get_Name()) + " WHERE " + RecIDColumnOf(other) + " IN (SELECT " + theirs +
              " FROM " + pairs + " WHERE " + mine + " = " + old + "); ";
    body += "DELETE FROM " + pairs + " WHERE " + mine + " = " + old + "; ";
    // Each side has its own suffix, so the two triggers do not clash even when a link joins a
    // table to itself.
    out.push_back("CREATE TRIGGER " + QuoteId(Name("link") + (side == kLeft ? "_d1" : "_d2")) + " AFTER DELETE ON " +
                  QuoteId(t->get_Name()) + " FOR EACH ROW BEGIN " + body + "END");
  }
  // Only the parent's deletion is stopped; a child can always go, and its pairs with it. The
  // trigger runs before the delete, while the pairs are still there to be found.
  if (mDef.onDelete == kRestrict) {
    Table_Imp* t = parent == kLeft ? t1 : t2;
    const char* mine = parent == kLeft ? "l" : "r";
    out.push_back("CREATE TRIGGER " + QuoteId(Name("link") + "_rd") + " BEFORE DELETE ON " + QuoteId(t->get_Name()) +
                  " FOR EACH ROW WHEN EXISTS (SELECT 1 FROM " + pairs + " WHERE " + mine + " = OLD." + RecIDColumnOf(t) +
                  ") BEGIN SELECT RAISE(ABORT, " + kRestrictMessage + "); END");
  }
  return out;
}

bool PairLink_Imp::DiagnoseKind(std::string& report) {
  if (get_Exists()) return true;
  report += "  its storage (the pairs) is not there\n";
  return false;
}

// ---- KeyLink_Imp: key-field links

std::vector<Field_Imp*> KeyLink_Imp::KeyFields(Side side) const {
  Table_Imp* t = TableOf(side);
  std::vector<Field_Imp*> out;
  if (!t) return out;
  for (lint64 id : side == kLeft ? mDef.keys1 : mDef.keys2)
    for (const auto& f : t->Fields())
      if (f->Def().id == id) out.push_back(f.get());
  return out;
}

// The prefixes name the two tables in the caller's SQL: "a." and "b." with keys x, y and u, v give
// a.x = b.u AND a.y = b.v, each name quoted. A missing key field throws, as a shorter condition
// would link too many records.
std::string KeyLink_Imp::KeysEqual(const std::string& left, const std::string& right) const {
  const std::vector<Field_Imp*> k1 = KeyFields(kLeft), k2 = KeyFields(kRight);
  if (k1.empty() || k1.size() != mDef.keys1.size() || k2.size() != mDef.keys2.size() || k1.size() != k2.size())
    throw xLinkError(kErrLinkNotFound, get_LinkName());
  std::string out;
  for (size_t i = 0; i < k1.size(); ++i)
    out += (i ? " AND " : "") + left + QuoteId(k1[i]->get_Name()) + " = " + right + QuoteId(k2[i]->get_Name());
  return out;
}

bool KeyLink_Imp::get_Exists() const { return SchemaHas(mDb, "index", Name("keys")); }

void KeyLink_Imp::MakeStorage() {
  Database_Imp* db = RequireDb();
  std::string cols;
  for (Field_Imp* f : KeyFields(kRight)) cols += (cols.empty() ? "" : ", ") + QuoteId(f->get_Name());
  // Only the children's side is indexed, because the rules and the join look there for the records
  // that hold given key values.
  db->Exec("CREATE INDEX " + QuoteId(Name("keys")) + " ON " + QuoteId(Right()->get_Name()) + "(" + cols + ")");
  db->SchemaChanged();
}

void KeyLink_Imp::DropStorage() {
  Database_Imp* db = mDb;
  if (!db || !db->get_IsOpen()) return;
  // The pairs are equal field values, not entries of this index, so dropping it loses no link.
  db->Exec("DROP INDEX IF EXISTS " + QuoteId(Name("keys")));
  db->SchemaChanged();
}

std::vector<std::string> KeyLink_Imp::StorageObjects() const { return {Name("keys")}; }

void KeyLink_Imp::Repair() {
  Database_Imp* db = RequireDb();
  if (!get_Exists()) Refuse("its storage is not there (Create makes it)");
  StructureChange change(db);
  db->Exec("REINDEX " + QuoteId(Name("keys")));
  change.Done();
}

// Works without the index. NULL equals nothing in SQL, so a record with a NULL in its key is in no
// pair.
std::string KeyLink_Imp::PairsSql() const {
  Table_Imp* t1 = Left();
  Table_Imp* t2 = Right();
  if (!t1 || !t2) throw xLinkError(kErrLinkNotFound, get_LinkName());
  return "SELECT a." + RecIDColumnOf(t1) + " AS l, b." + RecIDColumnOf(t2) + " AS r FROM " + QuoteId(t1->get_Name()) +
         " AS a JOIN " + QuoteId(t2->get_Name()) + " AS b ON " + KeysEqual("a.", "b.");
}

// Links by copying the left record's key values into the right record, which thereby leaves its
// earlier parent. If several left records share these values, the right one is linked to all of
// them.
void KeyLink_Imp::AddPair(luint32 left, luint32 right) {
  Database_Imp* db = RequireDb();
  Table_Imp* t1 = Left();
  Table_Imp* t2 = Right();
  const std::vector<Field_Imp*> k1 = KeyFields(kLeft), k2 = KeyFields(kRight);
  // Called only for its exception: after it both lists are complete and equally long, so the loop
  // may use one index for both.
  KeysEqual("", "");  // both sides' key fields are there
  std::string filled, set;
  for (size_t i = 0; i < k1.size(); ++i) {
    filled += " AND " + QuoteId(k1[i]->get_Name()) + " IS NOT NULL";
    set += std::string(i ? ", " : "") + QuoteId(k2[i]->get_Name()) + " = (SELECT " + QuoteId(k1[i]->get_Name()) +
           " FROM " + QuoteId(t1->get_Name()) + " WHERE " + RecIDColumnOf(t1) + " = ?1)";
  }
  {
    // The count is 0 when the record is missing or one of its keys is NULL. Without this test the
    // update would write NULL into the right record and unlink it.
    Stmt s = db->Prepare("SELECT count(*) FROM " + QuoteId(t1->get_Name()) + " WHERE " + RecIDColumnOf(t1) + " = ?1" + filled);
    sqlite3_bind_int64(s.get(), 1, left);
    if (sqlite3_step(s.get()) != SQLITE_ROW || sqlite3_column_int64(s.get(), 0) == 0)
      Refuse("record " + std::to_string(left) + " has no values in its key fields");
  }
  Stmt s = db->Prepare("UPDATE " + QuoteId(t2->get_Name()) + " SET " + set + " WHERE " + RecIDColumnOf(t2) + " = ?2");
  sqlite3_bind_int64(s.get(), 1, left);
  sqlite3_bind_int64(s.get(), 2, right);
  db->RunRecordStatement(s.get());
}

// The left id is not needed: clearing the right record's key fields parts it from every record
// that shares their values.
void KeyLink_Imp::RemovePair(luint32, luint32 right) {
  Database_Imp* db = RequireDb();
  Table_Imp* t2 = Right();
  std::string set;
  for (Field_Imp* f : KeyFields(kRight)) set += (set.empty() ? "" : ", ") + QuoteId(f->get_Name()) + " = NULL";
  Stmt s = db->Prepare("UPDATE " + QuoteId(t2->get_Name()) + " SET " + set + " WHERE " + RecIDColumnOf(t2) + " = ?");
  sqlite3_bind_int64(s.get(), 1, right);
  db->RunRecordStatement(s.get());
}

luint32 KeyLink_Imp::PairChangeMask(bool) const { return kPrivUpdate; }

// All triggers sit on table 1, the parent. The loop collects the SQL pieces for each key pair, and
// the lambda below puts them together once for deletion and once for a change of keys.
std::vector<std::string> KeyLink_Imp::RuleTriggers() const {
  Table_Imp* t1 = Left();
  Table_Imp* t2 = Right();
  const std::vector<Field_Imp*> k1 = KeyFields(kLeft), k2 = KeyFields(kRight);
  const std::string parent = QuoteId(t1->get_Name()), child = QuoteId(t2->get_Name());
  // The children of the OLD record, and whether another parent has its old key values (the
  // children stay linked to that one).
  std::string children, other, changed, columns, setNew, setNull;
  for (size_t i = 0; i < k1.size(); ++i) {
    const std::string c1 = QuoteId(k1[i]->get_Name()), c2 = QuoteId(k2[i]->get_Name());
    children += (i ? " AND " : "") + child + "." + c2 + " = OLD." + c1;
    other += " AND p." + c1 + " = OLD." + c1;
    // IS NOT treats NULL as a value: a change from NULL to 5 counts as a change, where <> would
    // give NULL and the trigger would not run.
    changed += (i ? " OR " : "") + std::string("OLD.") + c1 + " IS NOT NEW." + c1;
    columns += (i ? ", " : "") + c1;
    setNew += (i ? ", " : "") + c2 + " = NEW." + c1;
    setNull += (i ? ", " : "") + c2 + " = NULL";
  }
  // Keys of the parent need not be unique. If two parents have the code 5, deleting one leaves the
  // children alone, and deleting the second applies the rule. The RecID test keeps the record
  // itself from counting as the other parent.
  const std::string alone = "NOT EXISTS (SELECT 1 FROM " + parent + " AS p WHERE p." + RecIDColumnOf(t1) + " <> OLD." +
                            RecIDColumnOf(t1) + other + ")";
  const std::string hasChildren = "EXISTS (SELECT 1 FROM " + child + " WHERE " + children + ")";
  std::vector<std::string> out;
  // when is either empty or ends in AND, since another condition always follows it. An empty
  // update means that the children are deleted. A mode of kNoAction writes no trigger.
  auto rule = [&](lint16 mode, const char* suffix, const std::string& event, const std::string& when,
                  const std::string& update) {
    const std::string name = QuoteId(Name("link") + suffix);
    switch (mode) {
      case kCascade:
        out.push_back("CREATE TRIGGER " + name + " AFTER " + event + " ON " + parent + " FOR EACH ROW WHEN " + when +
                      alone + " BEGIN " + (update.empty() ? "DELETE FROM " + child : "UPDATE " + child + " SET " + update) +
                      " WHERE " + children + "; END");
        break;
      case kSetNull:
        out.push_back("CREATE TRIGGER " + name + " AFTER " + event + " ON " + parent + " FOR EACH ROW WHEN " + when +
                      alone + " BEGIN UPDATE " + child + " SET " + setNull + " WHERE " + children + "; END");
        break;
      case kRestrict:
        // Runs before the event, to stop it before anything changes. Without children, or with
        // another parent holding the same keys, the record may go.
        out.push_back("CREATE TRIGGER " + name + " BEFORE " + event + " ON " + parent + " FOR EACH ROW WHEN " + when +
                      hasChildren + " AND " + alone + " BEGIN SELECT RAISE(ABORT, " + kRestrictMessage + "); END");
        break;
      default: break;
    }
  };
  rule(mDef.onDelete, "_d1", "DELETE", "", "");
  // UPDATE OF fires when a statement names a key field, even if it writes the same value; the
  // changed condition sorts those cases out. Under kCascade a key going from 5 to 8 finds the
  // children by the old 5 and gives them 8.
  rule(mDef.onUpdate, "_u1", "UPDATE OF " + columns, "(" + changed + ") AND ", setNew);
  return out;
}

bool KeyLink_Imp::DiagnoseKind(std::string& report) {
  const std::vector<Field_Imp*> k1 = KeyFields(kLeft), k2 = KeyFields(kRight);
  // A missing key field makes the link unusable and gives false. A missing index below is only
  // reported, since the pairs can be found without it.
  if (k1.empty() || k1.size() != mDef.keys1.size() || k2.size() != mDef.keys2.size() || k1.size() != k2.size()) {
    report += "  a key field of the link is gone\n";
    return false;
  }
  for (size_t i = 0; i < k1.size(); ++i)
    report += "  key '" + k1[i]->get_Name().ToUTF8() + "' = '" + k2[i]->get_Name().ToUTF8() + "'\n";
  if (!get_Exists()) report += "  its storage (the index of the keys) is not there\n";
  return true;
}

}  // namespace kernel
}  // namespace drel
