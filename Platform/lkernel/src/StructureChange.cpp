// StructureChange: a change of a database's structure as one savepoint, with the objects'
// state put back when it fails.
#include <algorithm>

#include "Internal.h"

namespace drel {
namespace kernel {

namespace {

const char* const kSavepoint = "lk_structure";

template <class T>
bool Holds(const std::vector<smart_ptr<T>>& v, const T* item) {
  return std::any_of(v.begin(), v.end(), [item](const smart_ptr<T>& p) { return p.get() == item; });
}

int Run(sqlite3* db, const std::string& sql) { return sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr); }

}  // namespace

StructureChange::StructureChange(Database_Imp* db) : mDb(db) {
  sqlite3* handle = db->Handle();
  if (db->mStructureDepth == 0) db->Commit();
  const int rc = Run(handle, std::string("SAVEPOINT ") + kSavepoint);
  if (rc != SQLITE_OK) ThrowSqlite(handle, rc);
  ++db->mStructureDepth;
  mTables = db->mTables;
  mSettings = db->mSettings;
  mFormat = db->mFormat;
  for (const smart_ptr<Table_Imp>& t : db->mTables) {
    TableState state{t, t->mName, t->mFields, t->mLinks, {}, {}};
    for (const smart_ptr<Field_Imp>& f : t->mFields) state.fields.push_back({f, f->mDef, f->mPosition, f->mLink});
    for (const smart_ptr<Link_Imp>& l : t->mLinks) state.links.push_back({l, l->mField, l->mName});
    mStates.push_back(std::move(state));
  }
  for (const smart_ptr<IndexStyle_Imp>& style : db->mStyles) mStyles.push_back({style, style->mName});
  for (const smart_ptr<CatalogLink_Imp>& link : db->mLinks) mCatalogLinks.push_back({link, link->mDef});
}

void StructureChange::Done() {
  sqlite3* handle = mDb->Handle();
  const std::string release = std::string("RELEASE ") + kSavepoint;
  int rc = Run(handle, release);
  if (rc == SQLITE_BUSY) {
    // A statement of ours still steps: done with, the release (a commit) goes through.
    for (auto& t : mDb->mTables) t->ResetStatements();
    rc = Run(handle, release);
  }
  // Not done: the destructor undoes the change when the exception leaves the caller.
  if (rc != SQLITE_OK) ThrowSqlite(handle, rc, "commit");
  --mDb->mStructureDepth;
  mDone = true;
}

StructureChange::~StructureChange() {
  if (mDone) return;
  --mDb->mStructureDepth;
  if (sqlite3* handle = mDb->get_IsOpen() ? mDb->Handle() : nullptr) {
    // Either fails only when SQLite has rolled the whole transaction back already.
    Run(handle, std::string("ROLLBACK TO ") + kSavepoint);
    Run(handle, std::string("RELEASE ") + kSavepoint);
  }
  Undo();
}

void StructureChange::Undo() {
  // Objects made by the change go; the others get back what they were.
  for (const smart_ptr<Table_Imp>& t : mDb->mTables)
    if (!Holds(mTables, t.get())) {
      mDb->ForgetCursorBases(t.get());
      t->Detach();
    }
  for (TableState& state : mStates) {
    Table_Imp* t = state.table.get();
    for (const smart_ptr<Field_Imp>& f : t->mFields)
      if (!Holds(state.fieldOrder, f.get())) f->Detach();
    for (const smart_ptr<Link_Imp>& l : t->mLinks)
      if (!Holds(state.linkOrder, l.get())) l->Detach();
    t->mDb = mDb;
    t->mName = state.name;
    t->mFields = state.fieldOrder;
    t->mLinks = state.linkOrder;
    for (FieldState& f : state.fields) {
      f.field->mOwner = t;
      f.field->mDef = f.def;
      f.field->mPosition = f.position;
      f.field->mLink = f.link;
    }
    for (LinkState& l : state.links) {
      l.link->mOwner = t;
      l.link->mField = l.field;
      l.link->mName = l.name;
    }
  }
  std::vector<smart_ptr<IndexStyle_Imp>> styles;
  for (auto& kept : mStyles) styles.push_back(kept.first);
  for (const smart_ptr<IndexStyle_Imp>& style : mDb->mStyles)
    if (!Holds(styles, style.get())) style->Detach();
  for (auto& kept : mStyles) {
    kept.first->mDb = mDb;
    kept.first->mName = kept.second;
  }
  mDb->mStyles = styles;
  std::vector<smart_ptr<CatalogLink_Imp>> links;
  for (auto& kept : mCatalogLinks) links.push_back(kept.first);
  for (const smart_ptr<CatalogLink_Imp>& link : mDb->mLinks)
    if (!Holds(links, link.get())) link->Detach();
  for (auto& kept : mCatalogLinks) {
    kept.first->mDb = mDb;
    kept.first->mDef = kept.second;
  }
  mDb->mLinks = links;
  mDb->mTables = mTables;
  mDb->mSettings = mSettings;
  mDb->mFormat = mFormat;
  mDb->SchemaChanged();
  mDb->Touched();  // records may have gone back too: the tables count theirs anew
}

}  // namespace kernel
}  // namespace drel
