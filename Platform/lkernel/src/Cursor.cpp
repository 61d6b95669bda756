// Cursor_Imp: the rows of one SELECT, held in memory; changeable cursors write through to
// their base table.
#include <algorithm>
#include <cctype>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "Internal.h"
#include "SqlDialect.h"

namespace drel {

namespace {
// Set under the kernel lock, read by the cursor filled under it.
luint64 gRowBytesLimit = kCursorRowBytesLimit;
luint64 gSessionBytesLimit = kSessionCursorBytesLimit;
luint64 gAllBytesLimit = kAllCursorsBytesLimit;

// The bytes the live cursors keep, by client and in all. A cursor ends wherever its last
// holder lets it go, so this has a lock of its own.
std::mutex gChargesLock;
std::unordered_map<luint32, luint64> gClientBytes;
luint64 gAllBytes = 0;
}  // namespace

void SetCursorRowBytesLimit(luint64 bytes) { gRowBytesLimit = bytes ? bytes : kCursorRowBytesLimit; }

void SetCursorBytesLimits(luint64 sessionBytes, luint64 allBytes) {
  gSessionBytesLimit = sessionBytes ? sessionBytes : kSessionCursorBytesLimit;
  gAllBytesLimit = allBytes ? allBytes : kAllCursorsBytesLimit;
}

luint64 GetCursorBytes(luint32 client) {
  std::lock_guard<std::mutex> lock(gChargesLock);
  if (client == 0) return gAllBytes;
  auto it = gClientBytes.find(client);
  return it == gClientBytes.end() ? 0 : it->second;
}

namespace kernel {

namespace {

// The kernel type that SQLite's declared type of a column stands for ("" when none).
luint32 TypeOfDeclared(const char* declared) {
  std::string d = declared ? declared : "";
  for (char& c : d) c = char(std::toupper(static_cast<unsigned char>(c)));
  if (d.find("INT") != std::string::npos) return kTypeLLong;
  if (d.find("REAL") != std::string::npos || d.find("FLOA") != std::string::npos || d.find("DOUB") != std::string::npos)
    return kTypeDouble;
  if (d.find("BLOB") != std::string::npos) return kTypeBLOB;
  return kTypeString;
}

// The kernel's text numbers ('0xffffffff'), which its numeric fields read as numbers.
bool IsTextNumber(std::string_view s) {
  if (s.size() < 3 || s.size() > 18 || s[0] != '0' || (s[1] != 'x' && s[1] != 'X')) return false;
  for (size_t i = 2; i < s.size(); ++i)
    if (!std::isxdigit(static_cast<unsigned char>(s[i]))) return false;
  return true;
}

// Whether a field of type holds the value of cell as SQLite gave it: an integer in an
// integer kind of its range, a number in a real kind, text (no longer than maxLength) in a
// text kind, text or bytes in a bytes kind; a text number in a numeric kind only where
// textNumbers (a field of a table the kernel made: a table made by SQL holds text as SQLite
// has it).
// (A column of a compound select is described by its first select's column, whatever the
// other selects give.)
bool Fits(const Cell& cell, std::string_view bytes, const ValueTypeInfo* info, luint32 maxLength,
          bool textNumbers) {
  if (!info || cell.kind == SQLITE_NULL) return true;
  if (cell.kind == SQLITE_TEXT && info->kind != EValueKind::kText && info->kind != EValueKind::kBytes &&
      info->kind != EValueKind::kEmpty)
    return textNumbers && IsTextNumber(bytes);
  switch (info->kind) {
    case EValueKind::kBool: return cell.kind == SQLITE_INTEGER && (cell.i == 0 || cell.i == 1);
    case EValueKind::kSigned:
      return cell.kind == SQLITE_INTEGER && (info->bits >= 64 || (cell.i >= -(lint64(1) << (info->bits - 1)) &&
                                                                  cell.i < (lint64(1) << (info->bits - 1))));
    case EValueKind::kUnsigned:
      return cell.kind == SQLITE_INTEGER && cell.i >= 0 && (info->bits >= 64 || cell.i < (lint64(1) << info->bits));
    case EValueKind::kReal: return cell.kind == SQLITE_INTEGER || cell.kind == SQLITE_FLOAT;
    case EValueKind::kText:
      // A text longer than the field's maximum length would be cut.
      return cell.kind == SQLITE_TEXT &&
             (maxLength == 0 || bytes.size() <= maxLength || String::FromUTF8(bytes).length() <= maxLength);
    case EValueKind::kBytes: return cell.kind == SQLITE_BLOB || cell.kind == SQLITE_TEXT;
    default: return false;
  }
}

// The SQLite value kinds (bits 1 << kind) that Fits accepts in a field of type info whatever
// the value; all of them for a column typed by its values, which Fits no longer decides.
unsigned SureKinds(const ValueTypeInfo* info, luint32 maxLength, bool computed) {
  if (computed || !info) return ~0u;
  unsigned sure = 1u << SQLITE_NULL;
  switch (info->kind) {
    case EValueKind::kSigned:
      if (info->bits >= 64) sure |= 1u << SQLITE_INTEGER;
      break;
    case EValueKind::kReal: sure |= (1u << SQLITE_INTEGER) | (1u << SQLITE_FLOAT); break;
    case EValueKind::kText:
      if (maxLength == 0) sure |= 1u << SQLITE_TEXT;
      break;
    case EValueKind::kBytes: sure |= (1u << SQLITE_BLOB) | (1u << SQLITE_TEXT); break;
    default: break;
  }
  return sure;
}

// The kernel type of a computed column: the one that holds every value it gave as SQLite
// gave it (integers, reals with or without integers, text with or without numbers, BLOBs);
// the declared type when it gave no value.
luint32 TypeOfValues(int kinds, const char* declared) {
  if (kinds & (1 << SQLITE_BLOB)) return kTypeBLOB;
  if (kinds & (1 << SQLITE_TEXT)) return kTypeString;
  if (kinds & (1 << SQLITE_FLOAT)) return kTypeDouble;
  if (kinds & (1 << SQLITE_INTEGER)) return kTypeLLong;
  return TypeOfDeclared(declared);
}

}  // namespace

Cursor_Imp::Cursor_Imp(Database_Imp* db, const String& query, bool changeable)
    : mDb(db), mQuery(query), mChangeable(changeable) {
  mDb->CursorBorn(this);
}

void Cursor_Imp::Charge(luint64 bytes) {
  std::lock_guard<std::mutex> lock(gChargesLock);
  gAllBytes = gAllBytes - mCharged + bytes;
  if (mClient != 0) {
    // An entry stays, at 0, once its client's cursors are gone: client ids are connection
    // handles, few and used again, and a node made and freed for every cursor cost each
    // selection an allocation under the kernel lock.
    luint64& client = gClientBytes[mClient];
    client = client - mCharged + bytes;
  }
  mCharged = bytes;
}

Cursor_Imp::~Cursor_Imp() {
  Charge(0);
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
  int recIdListed = -1;  // whether the query names RecID in its select list, read when needed
  const int n = sqlite3_column_count(stmt);
  std::vector<int> cols;       // statement column of each cursor field
  std::vector<bool> computed;  // typed by its values
  std::vector<bool> textNumbers;  // a field of a table the kernel made
  mColumns.reserve(size_t(n));
  cols.reserve(size_t(n));
  for (int c = 0; c < n; ++c) {
    if (c == rowidCol) continue;
    const char* origin = sqlite3_column_origin_name(stmt, c);
    const char* table = sqlite3_column_table_name(stmt, c);
    const char* name = sqlite3_column_name(stmt, c);
    Column col;
    Table_Imp* from = (table && mDb) ? mDb->FindTable(String::FromUTF8(table)) : nullptr;
    const bool kernelMade = from && from->RecIDColumn() == "\"RecID\"";
    // "SELECT *" brings the RecID column of a table the kernel made; it is no field of it.
    if (kernelMade && origin && strcasecmp(origin, "RecID") == 0) {
      if (recIdListed < 0) recIdListed = dialect::SelectListNamesRecID(mQuery.ToUTF8());
      if (!recIdListed) continue;
    }
    col.def.name = String::FromUTF8(name ? name : "");
    Field_Imp* f = (from && origin) ? from->FindField(String::FromUTF8(origin)) : nullptr;
    bool byValues = false;
    if (f) {
      col.def.type = f->Def().type;
      col.def.flags = f->Def().flags;
      col.def.maxLength = f->Def().maxLength;
      col.def.targetTableId = f->Def().targetTableId;
      col.originTable = from->Id();
      col.originField = f->Def().id;
      if (from == base) col.baseField = int(f->get_ID()) - 1;
    } else if (from && origin && (strcasecmp(origin, "RecID") == 0 || strcasecmp(origin, "rowid") == 0)) {
      col.def.type = kTypeRecID;  // a table's record number (SQLite names every rowid alias "rowid")
    } else {
      col.def.flags = kFieldNullable;
      byValues = true;
    }
    mColumns.push_back(col);
    cols.push_back(c);
    computed.push_back(byValues);
    textNumbers.push_back(kernelMade);
  }
  const size_t width = cols.size();
  std::vector<int> kinds(width, 0);  // SQLite value kinds each column gave
  std::vector<const ValueTypeInfo*> infos(width);
  std::vector<unsigned> sure(width);  // the kinds each column's field holds without a look
  for (size_t i = 0; i < width; ++i) {
    infos[i] = FindValueType(mColumns[i].def.type);
    sure[i] = SureKinds(infos[i], mColumns[i].def.maxLength, computed[i]);
  }
  mCells.Reset(width);
  // What the rows take in the cursor: per row its cell slots and its record number, and the
  // bytes of their texts and BLOBs; what the client's other cursors and all others keep
  // (no other cursor is filled meanwhile: the kernel lock is held).
  const luint64 rowBytes = sizeof(lint64) + width * sizeof(Cell);
  Charge(0);
  mClient = GetClientID();
  const luint64 clientOthers = mClient ? GetCursorBytes(mClient) : 0, allOthers = GetCursorBytes(0);
  auto refuse = [&](const std::string& why) {
    sqlite3_reset(stmt);
    mCells.Release();
    std::vector<lint64>().swap(mRecIDs);
    throw xSqlError(kErrSql, String::FromUTF8("interrupted: " + why));
  };
  luint64 used = kCursorBaseBytes;
  int step;
  while ((step = sqlite3_step(stmt)) == SQLITE_ROW) {
    mRecIDs.push_back(rowidCol >= 0 ? sqlite3_value_int64(sqlite3_column_value(stmt, rowidCol)) : 0);
    for (size_t i = 0; i < width; ++i) {
      const Cell& cell = mCells.Append(sqlite3_column_value(stmt, cols[i]));
      const unsigned kind = 1u << cell.kind;
      kinds[i] |= int(kind);
      if (!(sure[i] & kind) &&
          !Fits(cell, mCells.Bytes(cell), infos[i], mColumns[i].def.maxLength, textNumbers[i])) {
        // A value the column's field cannot hold as it is: the values decide the type.
        computed[i] = true;
        sure[i] = ~0u;
        mColumns[i].def.flags = kFieldNullable;
        mColumns[i].baseField = -1;
      }
    }
    const luint64 rows = luint64(mRecIDs.size()) * rowBytes + mCells.StoredBytes();
    used = kCursorBaseBytes + rows;
    // The statement's own bound first: a client's first cursor meets it, not the client's.
    if (rows > gRowBytesLimit) refuse("the statement's rows take more than " + std::to_string(gRowBytesLimit) + " bytes");
    if (mClient && clientOthers + rows > gSessionBytesLimit)
      refuse("the session's cursors take more than " + std::to_string(gSessionBytesLimit) + " bytes");
    if (allOthers + rows > gAllBytesLimit)
      refuse("the cursors of all sessions take more than " + std::to_string(gAllBytesLimit) + " bytes");
  }
  if (step != SQLITE_DONE) ThrowSqlite(mDb ? mDb->Handle() : nullptr, step);
  Charge(used);
  // A row the base table numbers outside 1..0xFFFFFFFF (a table made by SQL may) is no
  // record of it: such a cursor has no base records.
  if (mBase && std::any_of(mRecIDs.begin(), mRecIDs.end(), [](lint64 id) { return RecIDOf(id) == 0; })) {
    mBase = nullptr;
    std::fill(mRecIDs.begin(), mRecIDs.end(), 0);
    for (Column& c : mColumns) c.baseField = -1;
  }
  mFields.reserve(mColumns.size());
  for (size_t i = 0; i < mColumns.size(); ++i) {
    if (computed[i]) {
      mColumns[i].def.type = TypeOfValues(kinds[i], sqlite3_column_decltype(stmt, cols[i]));
      mColumns[i].def.maxLength = 0;
      mColumns[i].def.targetTableId = 0;
    }
    const ValueTypeInfo* info = FindValueType(mColumns[i].def.type);
    mColumns[i].valueKind = info ? info->kind : EValueKind::kEmpty;
    mFields.push_back(smart_ptr<Field_Imp>(new Field_Imp(this, mColumns[i].def, luint16(i + 1))));
  }
  if (!mRecIDs.empty()) put_Position(1);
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
  if (position < 1 || position > mRecIDs.size()) return false;
  mPos = position;
  LoadRow();
  return true;
}

void Cursor_Imp::LoadRow() {
  const Cell* cells = CellsOf(mPos);
  for (size_t i = 0; i < mFields.size(); ++i) {
    mCells.Load(cells[i], mColumns[i].valueKind, mFields[i]->Value());
    mFields[i]->put_IsDirty(false);
  }
}

void Cursor_Imp::StoreRow(luint32 position) {
  Cell* cells = CellsOf(position);
  for (size_t i = 0; i < mFields.size(); ++i) mCells.Store(mFields[i]->Value(), cells[i]);
}

void Cursor_Imp::EraseRow(luint32 position) {
  mCells.EraseRows(position - 1, 1);
  mRecIDs.erase(mRecIDs.begin() + (position - 1));
  if (mPos > mRecIDs.size()) mPos = luint32(mRecIDs.size());
  if (mPos) LoadRow();
}

Database_Imp* Cursor_Imp::RequireDb() const {
  if (!mDb || !mDb->get_IsOpen()) ThrowNotOpen(get_Name());
  return mDb;
}

int Cursor_Imp::ColumnOf(const I_Field* field) const {
  for (size_t i = 0; i < mFields.size(); ++i)
    if (static_cast<const I_Field*>(mFields[i].get()) == field) return int(i);
  return -1;
}

std::string Cursor_Imp::ColumnCollateClause(size_t column) const {
  const Column& c = mColumns.at(column);
  Table_Imp* table = (c.originTable && mDb) ? mDb->FindTableById(c.originTable) : nullptr;
  if (!table) return std::string();
  for (const auto& f : table->Fields())
    if (f->Def().id == c.originField) return f->CollateClause();
  return std::string();
}

void Cursor_Imp::RequireChangeable() const {
  RequireDb();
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
  mRecIDs.push_back(mBase->AddRecord());
  mCells.AppendRow();
  mPos = luint32(mRecIDs.size());
  StoreRow(mPos);
  for (auto& f : mFields) f->put_IsDirty(false);
  return mPos;
}

void Cursor_Imp::UpdateRecord(luint32 pos) {
  RequireChangeable();
  if (pos == 0) pos = mPos;
  if (pos < 1 || pos > mRecIDs.size()) throw xTableError(kErrTableNotFound, get_Name(), String("no current record"));
  const luint32 recID = luint32(mRecIDs[pos - 1]);
  if (!mBase->put_RecID(recID)) throw xTableError(kErrTableNotFound, get_Name(), String("record gone"));
  for (size_t i = 0; i < mColumns.size(); ++i) {
    int bf = mColumns[i].baseField;
    if (bf >= 0 && mFields[i]->get_IsDirty()) mBase->Fields()[bf]->get_Value(kForChange)->Assign(*mFields[i]->Value());
    else if (bf >= 0) mBase->Fields()[bf]->Value()->Assign(*mFields[i]->Value());
  }
  mBase->UpdateRecord(recID);
  StoreRow(pos);
  for (auto& f : mFields) f->put_IsDirty(false);
}

std::vector<luint32> Cursor_Imp::Positions(const smart_ptr<Set>& records) const {
  if (records) return records->get_Items();
  std::vector<luint32> all;
  for (luint32 p = 1; p <= mRecIDs.size(); ++p) all.push_back(p);
  return all;
}

void Cursor_Imp::UpdateAllRecords(smart_ptr<Set> records) {
  RequireChangeable();
  std::vector<luint32> positions = Positions(records);
  std::vector<size_t> dirty;
  for (size_t i = 0; i < mFields.size(); ++i)
    if (mFields[i]->get_IsDirty() && mColumns[i].baseField >= 0) dirty.push_back(i);
  for (luint32 p : positions) {
    if (p < 1 || p > mRecIDs.size()) continue;
    const luint32 recID = luint32(mRecIDs[p - 1]);
    if (!mBase->put_RecID(recID)) continue;
    for (size_t i : dirty) {
      mBase->Fields()[mColumns[i].baseField]->get_Value(kForChange)->Assign(*mFields[i]->Value());
      mCells.Store(mFields[i]->Value(), CellsOf(p)[i]);
    }
    mBase->UpdateRecord(recID);
  }
  for (auto& f : mFields) f->put_IsDirty(false);
}

void Cursor_Imp::DeleteRecord(luint32 pos) {
  RequireChangeable();
  if (pos == 0) pos = mPos;
  if (pos < 1 || pos > mRecIDs.size()) throw xTableError(kErrTableNotFound, get_Name(), String("no current record"));
  mBase->DeleteRecord(luint32(mRecIDs[pos - 1]));
  EraseRow(pos);
}

void Cursor_Imp::DeleteAllRecords(smart_ptr<Set> records) {
  RequireChangeable();
  std::vector<luint32> positions = Positions(records);
  std::sort(positions.begin(), positions.end());
  positions.erase(std::unique(positions.begin(), positions.end()), positions.end());
  for (auto it = positions.rbegin(); it != positions.rend(); ++it)
    if (*it >= 1 && *it <= mRecIDs.size()) DeleteRecord(*it);
}

void Cursor_Imp::DropRecord() {
  if (mPos < 1 || mPos > mRecIDs.size()) return;
  EraseRow(mPos);
}

smart_ptr<Set> Cursor_Imp::SelectAllRecords() {
  smart_ptr<BitSet> s(new BitSet(luint32(mRecIDs.size())));
  for (luint32 p = 1; p <= mRecIDs.size(); ++p) s->Append(p);
  return smart_ptr<Set>(s.get());
}

smart_ptr<Set> Cursor_Imp::InvertSelection(smart_ptr<BitSet> selection) {
  smart_ptr<Set> all = SelectAllRecords();
  if (selection)
    for (luint32 p : selection->get_Items()) all->Remove(p);
  return all;
}

smart_ptr<ArraySet> Cursor_Imp::ToArraySet() {
  smart_ptr<ArraySet> s(new ArraySet(luint32(mRecIDs.size())));
  if (mBase)
    for (lint64 recID : mRecIDs) s->Append(luint32(recID));
  return s;
}

smart_ptr<I_Table> Cursor_Imp::get_Table() const { return mBase ? smart_ptr<I_Table>(mBase) : nullptr; }

luint64 Cursor_Imp::get_Size() {
  return 8 * luint64(mCells.CellCount()) + mCells.CellBytes();
}

void Cursor_Imp::Flush() {
  if (mDb) mDb->Flush();
}

}  // namespace kernel
}  // namespace drel
