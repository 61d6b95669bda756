// Cursor_Imp: the rows of one SELECT, held in memory; changeable cursors write through to
// their base table.
#include <algorithm>
#include <cstring>

#include "Internal.h"
#include "SqlDialect.h"

namespace drel {
namespace kernel {

namespace {

// The kernel type of a computed column, from what SQLite declares or gives.
luint32 TypeOfColumn(sqlite3_stmt* s, int col) {
  const char* decl = sqlite3_column_decltype(s, col);
  std::string d = decl ? decl : "";
  for (char& c : d) c = char(std::toupper(static_cast<unsigned char>(c)));
  if (d.find("INT") != std::string::npos) return kTypeLLong;
  if (d.find("REAL") != std::string::npos || d.find("FLOA") != std::string::npos || d.find("DOUB") != std::string::npos)
    return kTypeDouble;
  if (d.find("BLOB") != std::string::npos) return kTypeBLOB;
  if (!d.empty()) return kTypeString;
  switch (sqlite3_column_type(s, col)) {
    case SQLITE_INTEGER: return kTypeLLong;
    case SQLITE_FLOAT: return kTypeDouble;
    case SQLITE_BLOB: return kTypeBLOB;
    default: return kTypeString;
  }
}

}  // namespace

Cursor_Imp::Cursor_Imp(Database_Imp* db, const String& query, bool changeable)
    : mDb(db), mQuery(query), mChangeable(changeable) {
  mDb->CursorBorn(this);
}

Cursor_Imp::~Cursor_Imp() {
  if (mDb) mDb->CursorGone(this);
  for (auto& f : mFields) f->Detach();
  for (auto& f : mSystemFields)
    if (f) f->Detach();
}

void Cursor_Imp::Detach() {
  mDb = nullptr;
  mBase = nullptr;
}

void* Cursor_Imp::QueryInterface(luint32 iid) {
  static const InterfaceEntry kTable[] = {
      INTERFACE_ITEM(Cursor_Imp, lsql::I_Cursor, lsql::I_Cursor::kIID),
      INTERFACE_ITEM(Cursor_Imp, I_Table, I_Table::kIID),
      INTERFACE_ITEM(Cursor_Imp, I_TableEx, I_TableEx::kIID),
      INTERFACE_ITEM(Cursor_Imp, I_TableSystemFields, I_TableSystemFields::kIID),
      INTERFACE_END};
  return InterfaceTableQueryInterface(this, kTable, iid);
}

void Cursor_Imp::Fill(sqlite3_stmt* stmt, int rowidCol, Table_Imp* base) {
  mBase = base;
  const bool recIdListed = dialect::SelectListNamesRecID(mQuery.ToUTF8());
  const int n = sqlite3_column_count(stmt);
  std::vector<int> cols;  // statement column of each cursor field
  int step = sqlite3_step(stmt);
  for (int c = 0; c < n; ++c) {
    if (c == rowidCol) continue;
    const char* origin = sqlite3_column_origin_name(stmt, c);
    const char* table = sqlite3_column_table_name(stmt, c);
    const char* name = sqlite3_column_name(stmt, c);
    Column col;
    // "SELECT *" brings the table's RecID column; it is no field of the table.
    if (origin && table && strcasecmp(origin, "RecID") == 0 && !recIdListed) continue;
    col.def.name = String::FromUTF8(name ? name : "");
    Table_Imp* from = (table && mDb) ? mDb->FindTable(String::FromUTF8(table)) : nullptr;
    Field_Imp* f = (from && origin) ? from->FindField(String::FromUTF8(origin)) : nullptr;
    if (f) {
      col.def.type = f->Def().type;
      col.def.flags = f->Def().flags;
      col.def.maxLength = f->Def().maxLength;
      col.def.targetTableId = f->Def().targetTableId;
      if (from == base) col.baseField = int(f->get_ID()) - 1;
    } else if (origin && strcasecmp(origin, "RecID") == 0) {
      col.def.type = kTypeRecID;
    } else {
      col.def.type = step == SQLITE_ROW ? TypeOfColumn(stmt, c) : kTypeString;
      col.def.flags = kFieldNullable;
    }
    mColumns.push_back(col);
    cols.push_back(c);
  }
  for (size_t i = 0; i < mColumns.size(); ++i)
    mFields.push_back(smart_ptr<Field_Imp>(new Field_Imp(this, mColumns[i].def, luint16(i + 1))));
  while (step == SQLITE_ROW) {
    Row row;
    row.recID = rowidCol >= 0 ? sqlite3_column_int64(stmt, rowidCol) : 0;
    row.cells.resize(cols.size());
    for (size_t i = 0; i < cols.size(); ++i) StoreCell(stmt, cols[i], row.cells[i]);
    mRows.push_back(std::move(row));
    step = sqlite3_step(stmt);
  }
  if (step != SQLITE_DONE) ThrowSqlite(mDb ? mDb->Handle() : nullptr, step);
  if (!mRows.empty()) put_Position(1);
}

String Cursor_Imp::get_Name() const { return mBase ? mBase->get_Name() : String("cursor"); }

void Cursor_Imp::put_Name(const String&) { throw xFeatureError(kErrFeature, String("a cursor has no name to change")); }

smart_ptr<I_Database> Cursor_Imp::get_Database() const { return mDb ? smart_ptr<I_Database>(mDb) : nullptr; }

smart_ptr<I_Field> Cursor_Imp::get_Field(luint16 index) const {
  if (index < 1 || index > mFields.size()) return nullptr;
  return smart_ptr<I_Field>(mFields[index - 1].get());
}

smart_ptr<I_Field> Cursor_Imp::get_Field(const String& name) const {
  for (auto& f : mFields)
    if (f->get_Name().EqualsNoCase(name)) return smart_ptr<I_Field>(f.get());
  return smart_ptr<I_Field>(SystemField(name));
}

smart_ptr<I_Field> Cursor_Imp::CreateField(const String& name, luint32, luint16, luint32, const String&) {
  throw xFeatureError(kErrFeature, String("CreateField on a cursor: ") + name);
}
void Cursor_Imp::DropField(smart_ptr<I_Field>) { throw xFeatureError(kErrFeature, String("DropField on a cursor")); }
smart_ptr<I_Field> Cursor_Imp::ConvertField(smart_ptr<I_Field>, luint32, luint16, luint32) {
  throw xFeatureError(kErrFeature, String("ConvertField on a cursor"));
}

bool Cursor_Imp::put_Position(luint32 position) {
  if (position < 1 || position > mRows.size()) return false;
  mPos = position;
  LoadRow();
  return true;
}

void Cursor_Imp::LoadRow() {
  const Row& row = mRows[mPos - 1];
  for (size_t i = 0; i < mFields.size(); ++i) {
    CellToValue(row.cells[i], mFields[i]->Value());
    mFields[i]->put_IsDirty(false);
  }
}

void Cursor_Imp::StoreRow(Row& row) {
  for (size_t i = 0; i < mFields.size(); ++i) ValueToCell(mFields[i]->Value(), row.cells[i]);
}

void Cursor_Imp::RequireChangeable() const {
  if (!mDb || !mDb->get_IsOpen()) throw xDBError(kErrNotOpen, get_Name());
  if (get_IsReadOnly()) throw xSqlError(kErrSql, String("the cursor is read-only"));
}

void Cursor_Imp::SetBlank(lint16 mode) {
  for (auto& f : mFields) f->SetBlank(mode);
}

luint32 Cursor_Imp::AddRecord() {
  RequireChangeable();
  // The new record gets the cursor's values in the base table's fields; the rest blank.
  mBase->SetBlank(kForChange);
  for (size_t i = 0; i < mColumns.size(); ++i) {
    int bf = mColumns[i].baseField;
    if (bf >= 0) mBase->Fields()[bf]->Value()->Assign(*mFields[i]->Value());
  }
  Row row;
  row.recID = mBase->AddRecord();
  row.cells.resize(mFields.size());
  StoreRow(row);
  mRows.push_back(std::move(row));
  mPos = luint32(mRows.size());
  for (auto& f : mFields) f->put_IsDirty(false);
  return mPos;
}

void Cursor_Imp::UpdateRecord(luint32 pos) {
  RequireChangeable();
  if (pos == 0) pos = mPos;
  if (pos < 1 || pos > mRows.size()) throw xTableError(kErrTableNotFound, get_Name(), String("no current record"));
  Row& row = mRows[pos - 1];
  if (!mBase->put_RecID(luint32(row.recID))) throw xTableError(kErrTableNotFound, get_Name(), String("record gone"));
  for (size_t i = 0; i < mColumns.size(); ++i) {
    int bf = mColumns[i].baseField;
    if (bf >= 0 && mFields[i]->get_IsDirty()) mBase->Fields()[bf]->get_Value(kForChange)->Assign(*mFields[i]->Value());
    else if (bf >= 0) mBase->Fields()[bf]->Value()->Assign(*mFields[i]->Value());
  }
  mBase->UpdateRecord(luint32(row.recID));
  StoreRow(row);
  for (auto& f : mFields) f->put_IsDirty(false);
}

std::vector<luint32> Cursor_Imp::Positions(const smart_ptr<Set>& records) const {
  if (records) return records->get_Items();
  std::vector<luint32> all;
  for (luint32 p = 1; p <= mRows.size(); ++p) all.push_back(p);
  return all;
}

void Cursor_Imp::UpdateAllRecords(smart_ptr<Set> records) {
  RequireChangeable();
  std::vector<luint32> positions = Positions(records);
  std::vector<size_t> dirty;
  for (size_t i = 0; i < mFields.size(); ++i)
    if (mFields[i]->get_IsDirty() && mColumns[i].baseField >= 0) dirty.push_back(i);
  for (luint32 p : positions) {
    if (p < 1 || p > mRows.size()) continue;
    Row& row = mRows[p - 1];
    if (!mBase->put_RecID(luint32(row.recID))) continue;
    for (size_t i : dirty) {
      mBase->Fields()[mColumns[i].baseField]->get_Value(kForChange)->Assign(*mFields[i]->Value());
      ValueToCell(mFields[i]->Value(), row.cells[i]);
    }
    mBase->UpdateRecord(luint32(row.recID));
  }
  for (auto& f : mFields) f->put_IsDirty(false);
}

void Cursor_Imp::DeleteRecord(luint32 pos) {
  RequireChangeable();
  if (pos == 0) pos = mPos;
  if (pos < 1 || pos > mRows.size()) throw xTableError(kErrTableNotFound, get_Name(), String("no current record"));
  mBase->DeleteRecord(luint32(mRows[pos - 1].recID));
  mRows.erase(mRows.begin() + (pos - 1));
  if (mPos > mRows.size()) mPos = luint32(mRows.size());
  if (mPos) LoadRow();
}

void Cursor_Imp::DeleteAllRecords(smart_ptr<Set> records) {
  RequireChangeable();
  std::vector<luint32> positions = Positions(records);
  std::sort(positions.begin(), positions.end());
  positions.erase(std::unique(positions.begin(), positions.end()), positions.end());
  for (auto it = positions.rbegin(); it != positions.rend(); ++it)
    if (*it >= 1 && *it <= mRows.size()) DeleteRecord(*it);
}

void Cursor_Imp::DropRecord() {
  if (mPos < 1 || mPos > mRows.size()) return;
  mRows.erase(mRows.begin() + (mPos - 1));
  if (mPos > mRows.size()) mPos = luint32(mRows.size());
  if (mPos) LoadRow();
}

smart_ptr<Set> Cursor_Imp::SelectAllRecords() {
  smart_ptr<BitSet> s(new BitSet(luint32(mRows.size())));
  for (luint32 p = 1; p <= mRows.size(); ++p) s->Append(p);
  return smart_ptr<Set>(s.get());
}

smart_ptr<Set> Cursor_Imp::InvertSelection(smart_ptr<BitSet> selection) {
  smart_ptr<Set> all = SelectAllRecords();
  if (selection)
    for (luint32 p : selection->get_Items()) all->Remove(p);
  return all;
}

smart_ptr<ArraySet> Cursor_Imp::ToArraySet() {
  smart_ptr<ArraySet> s(new ArraySet(luint32(mRows.size())));
  if (mBase)
    for (const Row& r : mRows) s->Append(luint32(r.recID));
  return s;
}

smart_ptr<I_Table> Cursor_Imp::get_Table() const { return mBase ? smart_ptr<I_Table>(mBase) : nullptr; }

luint64 Cursor_Imp::get_Size() {
  luint64 n = 0;
  for (const Row& r : mRows)
    for (const Cell& c : r.cells) n += 8 + c.s.size();
  return n;
}

void Cursor_Imp::Flush() {
  if (mDb) mDb->Flush();
}

}  // namespace kernel
}  // namespace drel
