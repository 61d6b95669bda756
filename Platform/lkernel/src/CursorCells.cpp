// CursorCells: a cursor's cells in one flat array and their text and BLOB bytes in one store.
#include <algorithm>
#include <cstring>

#include "Internal.h"

namespace drel {
namespace kernel {

namespace {

// The first rows of a cursor take 512 bytes of cells (32 cells, a block the allocator keeps
// at hand): a one-row selection allocates little, a long one grows geometrically from there.
const size_t kFirstCellBytes = 512;
// The store is compacted only once this many of its bytes are unused (and more than half).
const size_t kUnusedBeforeCompacting = 4096;

}  // namespace

void CursorCells::Reset(size_t width) {
  mWidth = width;
  mCells.clear();
  mBytes.clear();
  mUnused = 0;
  mCells.reserve(std::max<size_t>(width, kFirstCellBytes / sizeof(Cell)));
}

const Cell& CursorCells::Append(sqlite3_value* value) {
  Cell& cell = mCells.emplace_back();
  cell.kind = sqlite3_value_type(value);
  switch (cell.kind) {
    case SQLITE_INTEGER: cell.i = sqlite3_value_int64(value); break;
    case SQLITE_FLOAT: cell.d = sqlite3_value_double(value); break;
    case SQLITE_TEXT:
    case SQLITE_BLOB: {
      // The bytes are asked for after the pointer, as SQLite wants it.
      const void* data = cell.kind == SQLITE_TEXT ? static_cast<const void*>(sqlite3_value_text(value))
                                                  : sqlite3_value_blob(value);
      const size_t n = data ? size_t(sqlite3_value_bytes(value)) : 0;
      cell.at = n ? mBytes.size() : 0;
      cell.size = luint32(n);
      if (n) mBytes.append(static_cast<const char*>(data), n);
      break;
    }
    default: break;
  }
  return cell;
}

void CursorCells::EraseRows(size_t first, size_t count) {
  const auto from = mCells.begin() + std::ptrdiff_t(first * mWidth);
  const auto to = from + std::ptrdiff_t(count * mWidth);
  for (auto c = from; c != to; ++c) Drop(*c);
  mCells.erase(from, to);
  if (mCells.empty()) {
    mBytes.clear();
    mUnused = 0;
  }
  CompactWhenWasteful();
}

void CursorCells::Release() {
  std::vector<Cell>().swap(mCells);
  std::string().swap(mBytes);
  mUnused = 0;
}

void CursorCells::Load(const Cell& cell, EValueKind valueKind, I_Value* v) const {
  switch (cell.kind) {
    case SQLITE_NULL: v->put_IsNull(true); break;
    case SQLITE_INTEGER:
      if (valueKind == EValueKind::kUnsigned) v->put_ULLong(luint64(cell.i));
      else v->put_LLong(cell.i);
      break;
    case SQLITE_FLOAT:
      if (valueKind == EValueKind::kText) {
        // A number in a text column reads as SQLite writes it as text.
        char buffer[40];
        sqlite3_snprintf(int(sizeof buffer), buffer, "%!.15g", cell.d);
        v->put_String(String(buffer));
      } else {
        v->put_Double(cell.d);
      }
      break;
    case SQLITE_TEXT: {
      const std::string_view bytes = Bytes(cell);
      if (valueKind == EValueKind::kBytes) v->put_Bytes(bytes.data(), luint32(bytes.size()));
      else v->put_String(TextOf(reinterpret_cast<const unsigned char*>(bytes.data()), int(bytes.size())));
      break;
    }
    default: {
      const std::string_view bytes = Bytes(cell);
      v->put_Bytes(bytes.data(), luint32(bytes.size()));
      break;
    }
  }
}

void CursorCells::Store(const I_Value* v, Cell& cell) {
  const ValueTypeInfo* info = v && !v->get_IsNull() ? FindValueType(v->get_Type()) : nullptr;
  const EValueKind kind = info ? info->kind : EValueKind::kEmpty;
  if (kind == EValueKind::kText || kind == EValueKind::kBytes) {
    const std::string bytes = kind == EValueKind::kText ? v->get_String().ToUTF8() : v->get_Bytes();
    PutBytes(cell, kind == EValueKind::kText ? SQLITE_TEXT : SQLITE_BLOB, bytes.data(), bytes.size());
    return;
  }
  Drop(cell);
  cell.size = 0;
  switch (kind) {
    case EValueKind::kReal: cell.kind = SQLITE_FLOAT; cell.d = v->get_Double(); break;
    case EValueKind::kEmpty: cell.kind = SQLITE_NULL; cell.i = 0; break;
    case EValueKind::kUnsigned: cell.kind = SQLITE_INTEGER; cell.i = lint64(v->get_ULLong()); break;
    default: cell.kind = SQLITE_INTEGER; cell.i = v->get_LLong(); break;
  }
  CompactWhenWasteful();
}

void CursorCells::PutBytes(Cell& cell, int kind, const char* data, size_t n) {
  cell.kind = kind;
  if (n && n <= cell.size) {
    // No longer than the cell's own bytes: written over them.
    std::memcpy(&mBytes[cell.at], data, n);
    mUnused += cell.size - n;
    cell.size = luint32(n);
  } else {
    Drop(cell);
    cell.at = n ? mBytes.size() : 0;
    cell.size = luint32(n);
    if (n) mBytes.append(data, n);
  }
  CompactWhenWasteful();
}

void CursorCells::CompactWhenWasteful() {
  if (mUnused < kUnusedBeforeCompacting || mUnused <= mBytes.size() / 2) return;
  std::string kept;
  kept.reserve(mBytes.size() - mUnused);
  for (Cell& c : mCells) {
    if (!c.size) continue;
    const size_t at = kept.size();
    kept.append(mBytes, size_t(c.at), c.size);
    c.at = at;
  }
  mBytes.swap(kept);
  mUnused = 0;
}

}  // namespace kernel
}  // namespace drel
