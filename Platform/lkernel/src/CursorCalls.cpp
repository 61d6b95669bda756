// The cursor calls beyond its rows: Prepare and Execute of a new statement, ReduceSelection,
// the base table and what the cursor owns.
#include <strings.h>

#include <algorithm>
#include <cctype>

#include "Internal.h"

namespace drel {
namespace kernel {

namespace {

[[noreturn]] void Refuse(const char* why) { throw xSqlError(kErrSql, String(why)); }

}  // namespace

// The one place a cursor's statement text is checked before Execute runs it as a client's
// select: one statement, beginning with SELECT, WITH or VALUES, that gives rows, changes
// nothing and has no parameters. It is prepared as every client statement is (under the
// confinement, RecID as the rowid of a table made by SQL); preparing runs nothing.
void Database_Imp::CheckClientSelect(const String& text) {
  const std::string sql = text.ToUTF8();
  size_t i = 0;
  while (i < sql.size() && (std::isspace(static_cast<unsigned char>(sql[i])) || sql[i] == '(')) ++i;
  size_t end = i;
  while (end < sql.size() && std::isalpha(static_cast<unsigned char>(sql[end]))) ++end;
  const std::string word = sql.substr(i, end - i);
  if (strcasecmp(word.c_str(), "SELECT") != 0 && strcasecmp(word.c_str(), "WITH") != 0 &&
      strcasecmp(word.c_str(), "VALUES") != 0)
    Refuse("a cursor's statement is one SELECT");
  const char* at = sql.c_str();
  const char* stop = at + sql.size();
  const char* tail = nullptr;
  std::string one;
  Lease first = PrepareClientStatement(at, stop, &tail, one);
  if (!first) Refuse("a cursor's statement is one SELECT");
  // Whatever follows must be blanks, comments or semicolons.
  while (tail && tail < stop) {
    const char* next = nullptr;
    std::string more;
    if (PrepareClientStatement(tail, stop, &next, more)) Refuse("a cursor's statement is one statement only");
    if (next == tail) break;
    tail = next;
  }
  if (sqlite3_column_count(first.get()) == 0 || !sqlite3_stmt_readonly(first.get()) ||
      sqlite3_stmt_isexplain(first.get()) != 0)
    Refuse("a cursor's statement is one SELECT");
  if (sqlite3_bind_parameter_count(first.get()) > 0) Refuse("a cursor's statement takes no parameters");
}

lint32 Cursor_Imp::Prepare(const String& text) {
  if (!mDb || !mDb->get_IsOpen()) ThrowNotOpen(get_Name());
  mDb->CheckClientSelect(text);
  mPrepared = text;
  return 0;
}

lint32 Cursor_Imp::Execute() {
  if (!mDb || !mDb->get_IsOpen()) ThrowNotOpen(get_Name());
  const String statement = mPrepared.isEmpty() ? mQuery : mPrepared;
  smart_ptr<lsql::I_Cursor> made = mDb->SqlSelect(statement, 1, lint16(mChangeable ? 3 : 2), 1, nullptr);
  Cursor_Imp* fresh = dynamic_cast<Cursor_Imp*>(made.get());
  if (!fresh) Refuse("the statement made no cursor");
  if (mChangeable && fresh->mBase != mBase) Refuse("a changeable cursor keeps its base table");
  // The old fields end here (their holders keep detached objects); the new ones are this
  // cursor's from now on, and the made cursor ends with the old ones.
  for (auto& f : mFields) f->Detach();
  mFields.swap(fresh->mFields);
  for (auto& f : mFields) f->put_Owner(this);
  mColumns.swap(fresh->mColumns);
  std::swap(mCells, fresh->mCells);
  // The bytes go with the cells: the made cursor's end lets the old ones go.
  std::swap(mClient, fresh->mClient);
  std::swap(mCharged, fresh->mCharged);
  mRecIDs.swap(fresh->mRecIDs);
  mBase = fresh->mBase;
  mQuery = statement;
  mPrepared = String();
  mPos = 0;
  if (!mRecIDs.empty()) put_Position(1);
  return lint32(mRecIDs.size());
}

void Cursor_Imp::ReduceSelection(luint32 first, luint32 second) {
  const luint64 n = mRecIDs.size();
  const luint64 lo = std::max<luint32>(first, 1), hi = std::min<luint64>(second, n);
  if (lo > hi) {
    mCells.EraseRows(0, size_t(n));
    mRecIDs.clear();
  } else {
    mCells.EraseRows(size_t(hi), size_t(n - hi));
    mCells.EraseRows(0, size_t(lo - 1));
    mRecIDs.erase(mRecIDs.begin() + std::ptrdiff_t(hi), mRecIDs.end());
    mRecIDs.erase(mRecIDs.begin(), mRecIDs.begin() + std::ptrdiff_t(lo - 1));
  }
  mPos = 0;
  if (!mRecIDs.empty()) put_Position(1);
}

void Cursor_Imp::put_Table(smart_ptr<I_Table> table) {
  Table_Imp* t = table ? dynamic_cast<Table_Imp*>(table.get()) : nullptr;
  if (table && (!t || !mDb || t->Db() != mDb)) Refuse("a cursor's table is a table of its database");
  // The base of a changeable cursor receives its changes: it stays what the select made.
  if (mChangeable && t != mBase) Refuse("a changeable cursor keeps its base table");
  mBase = t;
}

bool Cursor_Imp::Reaches(const I_Unknown* target) const {
  if (target == static_cast<const lsql::I_Cursor*>(this)) return true;
  for (const I_Unknown* owned : {static_cast<const I_Unknown*>(mOwnedTable.get()),
                                 static_cast<const I_Unknown*>(mOwnedCursor.get())}) {
    const Cursor_Imp* c = dynamic_cast<const Cursor_Imp*>(owned);
    if (c && c->Reaches(target)) return true;
  }
  return false;
}

void Cursor_Imp::put_OwnsTable(smart_ptr<I_Table> table) {
  const Cursor_Imp* c = table ? dynamic_cast<const Cursor_Imp*>(table.get()) : nullptr;
  if (c && c->Reaches(static_cast<lsql::I_Cursor*>(this))) Refuse("a cursor cannot own itself");
  mOwnedTable = table;
}

void Cursor_Imp::put_OwnsCursor(smart_ptr<lsql::I_Cursor> cursor) {
  const Cursor_Imp* c = cursor ? dynamic_cast<const Cursor_Imp*>(cursor.get()) : nullptr;
  if (c && c->Reaches(static_cast<lsql::I_Cursor*>(this))) Refuse("a cursor cannot own itself");
  mOwnedCursor = cursor;
}

}  // namespace kernel
}  // namespace drel
