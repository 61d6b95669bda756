// The kernel's view of a cursor's rows in SQL, so that a cursor's searches and sorts are the
// same SQL as a table's, with SQLite's own comparisons, collations and functions.
//
// "_lk_cursor_rows" is an eponymous virtual table of every kernel connection with the columns
// pos (the row's position, from 1), value (the row's cell of one column, as SQLite gave it)
// and recid (the row's record in the cursor's base table, NULL for none), and the hidden
// columns cursor and col, which a statement must constrain to a cursor bound with
// BindCursorRows and to a column index (0 for the cursor's first field; -1 for none, whose
// value is NULL):
//
//   SELECT pos FROM _lk_cursor_rows WHERE value = ? AND cursor = ? AND col = ?
//
// Without both constraints it answers no row. A constraint on pos (pos = x) reads that row
// alone, so that instances over other columns join on pos at the cost of one lookup a row.
// Rows come in ascending position. Client statements cannot name it (the confinement refuses
// every "_lk_" name), no trigger or view may use it, and SQL has no way to make the pointer
// it needs. Requires the kernel lock: it reads the cursor's cells while the statement steps.
#pragma once
#include <sqlite3.h>

namespace drel {
namespace kernel {

class Cursor_Imp;

// Makes "_lk_cursor_rows" known to the connection; SQLITE_OK or SQLite's error.
int RegisterCursorRows(sqlite3* db);
// Binds cursor to parameter index of a statement over "_lk_cursor_rows" (the cursor = ?).
int BindCursorRows(sqlite3_stmt* stmt, int index, const Cursor_Imp* cursor);

}  // namespace kernel
}  // namespace drel
