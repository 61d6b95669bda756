// "_lk_cursor_rows": a cursor's cells of one column as an eponymous virtual table (CursorRows.h).
#include "CursorRows.h"

#include <new>

#include "Internal.h"

namespace drel {
namespace kernel {

namespace {

const char kPointerType[] = "lk_cursor_rows";
enum ColumnIndex { kPos = 0, kValue = 1, kRecID = 2, kCursor = 3, kCol = 4 };
// xBestIndex's idxNum: which constraints xFilter receives, in this order.
enum Constrained { kHasCursor = 1, kHasCol = 2, kHasPos = 4 };

struct RowsTable {
  sqlite3_vtab base;
};

struct RowsScan {
  sqlite3_vtab_cursor base;
  const Cursor_Imp* cursor = nullptr;
  lint64 col = -1;  // -1: no column
  luint32 pos = 0;   // the row the scan stands on
  luint32 last = 0;  // the last row it reads
};

int Connect(sqlite3* db, void*, int, const char* const*, sqlite3_vtab** out, char**) {
  int rc = sqlite3_declare_vtab(db, "CREATE TABLE x(pos INTEGER, value, recid INTEGER, cursor HIDDEN, col HIDDEN)");
  if (rc != SQLITE_OK) return rc;
  // Only the kernel's own statements reach it: none through a trigger or a view.
  sqlite3_vtab_config(db, SQLITE_VTAB_DIRECTONLY);
  RowsTable* t = new (std::nothrow) RowsTable();
  if (!t) return SQLITE_NOMEM;
  *out = &t->base;
  return SQLITE_OK;
}

int Disconnect(sqlite3_vtab* vtab) {
  delete reinterpret_cast<RowsTable*>(vtab);
  return SQLITE_OK;
}

int BestIndex(sqlite3_vtab*, sqlite3_index_info* info) {
  int at[3] = {-1, -1, -1};  // the constraints on cursor, col and pos
  for (int i = 0; i < info->nConstraint; ++i) {
    const auto& c = info->aConstraint[i];
    if (c.op != SQLITE_INDEX_CONSTRAINT_EQ) continue;
    const int slot = c.iColumn == kCursor ? 0 : c.iColumn == kCol ? 1 : c.iColumn == kPos ? 2 : -1;
    if (slot < 0) continue;
    // A plan without the cursor or the column is no plan: it would read nothing.
    if (!c.usable) {
      if (slot < 2) return SQLITE_CONSTRAINT;
      continue;
    }
    at[slot] = i;
  }
  if (at[0] < 0 || at[1] < 0) {
    // Asked without them at all: an empty answer, cheaply.
    info->idxNum = 0;
    info->estimatedCost = 1;
    info->estimatedRows = 0;
    return SQLITE_OK;
  }
  int argument = 0;
  info->idxNum = 0;
  const int flags[3] = {kHasCursor, kHasCol, kHasPos};
  for (int slot = 0; slot < 3; ++slot) {
    if (at[slot] < 0) continue;
    info->aConstraintUsage[at[slot]].argvIndex = ++argument;
    info->aConstraintUsage[at[slot]].omit = 1;
    info->idxNum |= flags[slot];
  }
  if (info->idxNum & kHasPos) {
    info->estimatedCost = 1;
    info->estimatedRows = 1;
    info->idxFlags = SQLITE_INDEX_SCAN_UNIQUE;
  } else {
    info->estimatedCost = 1000000;
    info->estimatedRows = 1000000;
  }
  // Rows come in ascending position.
  if (info->nOrderBy == 1 && info->aOrderBy[0].iColumn == kPos && !info->aOrderBy[0].desc) info->orderByConsumed = 1;
  return SQLITE_OK;
}

int Open(sqlite3_vtab*, sqlite3_vtab_cursor** out) {
  RowsScan* s = new (std::nothrow) RowsScan();
  if (!s) return SQLITE_NOMEM;
  *out = &s->base;
  return SQLITE_OK;
}

int Close(sqlite3_vtab_cursor* scan) {
  delete reinterpret_cast<RowsScan*>(scan);
  return SQLITE_OK;
}

int Filter(sqlite3_vtab_cursor* scan, int idxNum, const char*, int argc, sqlite3_value** argv) {
  RowsScan* s = reinterpret_cast<RowsScan*>(scan);
  s->cursor = nullptr;
  s->pos = 1;
  s->last = 0;
  if ((idxNum & (kHasCursor | kHasCol)) != (kHasCursor | kHasCol) || argc < 2) return SQLITE_OK;
  const Cursor_Imp* cursor = static_cast<const Cursor_Imp*>(sqlite3_value_pointer(argv[0], kPointerType));
  const sqlite3_int64 col = sqlite3_value_int64(argv[1]);
  if (!cursor || col < -1 || col >= lint64(cursor->ColumnCount())) return SQLITE_OK;
  s->cursor = cursor;
  s->col = col;
  s->last = cursor->RowCount();
  if ((idxNum & kHasPos) && argc >= 3) {
    const sqlite3_int64 pos = sqlite3_value_int64(argv[2]);
    if (sqlite3_value_numeric_type(argv[2]) != SQLITE_INTEGER || pos < 1 || pos > sqlite3_int64(s->last)) {
      s->last = 0;
    } else {
      s->pos = s->last = luint32(pos);
    }
  }
  return SQLITE_OK;
}

int Next(sqlite3_vtab_cursor* scan) {
  ++reinterpret_cast<RowsScan*>(scan)->pos;
  return SQLITE_OK;
}

int Eof(sqlite3_vtab_cursor* scan) {
  const RowsScan* s = reinterpret_cast<RowsScan*>(scan);
  return !s->cursor || s->pos > s->last;
}

int Column(sqlite3_vtab_cursor* scan, sqlite3_context* ctx, int column) {
  const RowsScan* s = reinterpret_cast<RowsScan*>(scan);
  switch (column) {
    case kPos: sqlite3_result_int64(ctx, s->pos); break;
    case kRecID:
      if (const luint32 recID = s->cursor->RecIDAt(s->pos)) sqlite3_result_int64(ctx, recID);
      else sqlite3_result_null(ctx);
      break;
    case kValue: {
      if (s->col < 0) {
        sqlite3_result_null(ctx);
        break;
      }
      const Cell& cell = s->cursor->CellAt(s->pos, size_t(s->col));
      switch (cell.kind) {
        case SQLITE_INTEGER: sqlite3_result_int64(ctx, cell.i); break;
        case SQLITE_FLOAT: sqlite3_result_double(ctx, cell.d); break;
        case SQLITE_TEXT: {
          const std::string_view bytes = s->cursor->CellBytes(cell);
          sqlite3_result_text(ctx, bytes.data(), int(bytes.size()), SQLITE_TRANSIENT);
          break;
        }
        case SQLITE_BLOB: {
          const std::string_view bytes = s->cursor->CellBytes(cell);
          sqlite3_result_blob(ctx, bytes.data(), int(bytes.size()), SQLITE_TRANSIENT);
          break;
        }
        default: sqlite3_result_null(ctx); break;
      }
      break;
    }
    default: sqlite3_result_null(ctx); break;  // the hidden columns read as nothing
  }
  return SQLITE_OK;
}

int Rowid(sqlite3_vtab_cursor* scan, sqlite3_int64* rowid) {
  *rowid = reinterpret_cast<RowsScan*>(scan)->pos;
  return SQLITE_OK;
}

// Eponymous only (no xCreate), read only.
const sqlite3_module kModule = {
    /* iVersion */ 0, /* xCreate */ nullptr, Connect, BestIndex, Disconnect, /* xDestroy */ nullptr, Open, Close,
    Filter, Next, Eof, Column, Rowid,
    /* xUpdate, xBegin, xSync, xCommit, xRollback, xFindFunction, xRename */
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    /* xSavepoint, xRelease, xRollbackTo, xShadowName */ nullptr, nullptr, nullptr, nullptr};

}  // namespace

int RegisterCursorRows(sqlite3* db) { return sqlite3_create_module_v2(db, "_lk_cursor_rows", &kModule, nullptr, nullptr); }

int BindCursorRows(sqlite3_stmt* stmt, int index, const Cursor_Imp* cursor) {
  return sqlite3_bind_pointer(stmt, index, const_cast<Cursor_Imp*>(cursor), kPointerType, nullptr);
}

}  // namespace kernel
}  // namespace drel
