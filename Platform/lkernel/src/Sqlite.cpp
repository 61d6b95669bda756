// SQLite helpers shared by the kernel's classes: errors, identifiers, binding and reading.
#include <sys/stat.h>

#include <cstring>

#include "Internal.h"

namespace drel {
namespace kernel {

// True for whatever stat can reach, a directory included. Every failure of stat counts as absent,
// also one on a path that may not be searched.
bool FileExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// Does not return: ThrowIfDamaged sees the code first, and what it lets through becomes an
// xSqlError. The text is the interrupt reason if there is one, else the connection's last error,
// so call this before anything else uses db; without a db it is SQLite's general text for rc.
void ThrowSqlite(sqlite3* db, int rc, const std::string& context) {
  ThrowIfDamaged(db, rc);
  // The low byte of a result code is its primary code, so extended codes match too:
  // SQLITE_ERROR_RETRY, 513, gives 1, which is SQLITE_ERROR.
  const char* interrupt = (rc & 0xFF) == SQLITE_INTERRUPT ? TakeInterruptReason() : nullptr;
  std::string msg = interrupt ? interrupt : db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  if ((rc & 0xFF) == SQLITE_NOMEM && TakeHeapRefusal())
    msg = "out of memory: the kernel's statements may take " + std::to_string(HeapBound()) +
          " bytes besides the page caches";
  if (!context.empty()) msg = context + ": " + msg;
  bool syntax = (rc & 0xFF) == SQLITE_ERROR && msg.find("syntax error") != std::string::npos;
  throw xSqlError(syntax ? kErrSqlSyntax : kErrSql, String::FromUTF8(msg));
}

// Doubling the inner quotes keeps the name a single SQL identifier: a"b becomes "a""b".
std::string QuoteId(const std::string& utf8) {
  std::string q;
  q.reserve(utf8.size() + 2);
  q += '"';
  for (char c : utf8) {
    if (c == '"') q += '"';
    q += c;
  }
  q += '"';
  return q;
}

std::string QuoteId(const String& name) { return QuoteId(name.ToUTF8()); }

// An unknown type and kEmpty both give "", which is no declared type; kinds without a case here,
// kUnsigned among them, are INTEGER.
const char* SqlTypeOf(luint32 type) {
  const ValueTypeInfo* info = FindValueType(type);
  if (!info) return "";
  switch (info->kind) {
    case EValueKind::kReal: return "REAL";
    case EValueKind::kText: return "TEXT";
    case EValueKind::kBytes: return "BLOB";
    case EValueKind::kEmpty: return "";
    default: return "INTEGER";
  }
}

void BindValue(sqlite3_stmt* stmt, int index, const I_Value* v) {
  if (!v || v->get_IsNull()) {
    sqlite3_bind_null(stmt, index);
    return;
  }
  const ValueTypeInfo* info = FindValueType(v->get_Type());
  switch (info ? info->kind : EValueKind::kEmpty) {
    case EValueKind::kReal: sqlite3_bind_double(stmt, index, v->get_Double()); break;
    case EValueKind::kText: {
      // The value outlives the statement's step, so SQLite may read the text in place.
      const String& s = v->get_Text();
      if (s.get_IsSingleByte())
        sqlite3_bind_text(stmt, index, s.c_str(), int(s.length()), SQLITE_STATIC);
      else
        sqlite3_bind_text16(stmt, index, s.u_str(), int(s.length() * 2), SQLITE_STATIC);
      break;
    }
    case EValueKind::kBytes: {
      std::string b = v->get_Bytes();
      // b ends with this block, before the statement is stepped, so SQLite has to copy the bytes.
      sqlite3_bind_blob(stmt, index, b.data(), int(b.size()), SQLITE_TRANSIENT);
      break;
    }
    case EValueKind::kEmpty: sqlite3_bind_null(stmt, index); break;
    // SQLite's integers are signed 64-bit: 18446744073709551615 is stored as -1, and ReadColumn
    // casts it back for an unsigned value.
    case EValueKind::kUnsigned: sqlite3_bind_int64(stmt, index, lint64(v->get_ULLong())); break;
    default: sqlite3_bind_int64(stmt, index, v->get_LLong()); break;
  }
}

// One byte of 0x80 or above sends the whole text through FromUTF8: for C3 A9 the loop already
// returns at C3.
String TextOf(const unsigned char* utf8, int n) {
  // ASCII text is the same in both forms and stays single-byte (no conversion); other text
  // becomes UTF-16, so that no later step takes its bytes for another encoding.
  for (int i = 0; i < n; ++i)
    if (utf8[i] & 0x80) return String::FromUTF8(std::string_view(reinterpret_cast<const char*>(utf8), size_t(n)));
  return String(reinterpret_cast<const char*>(utf8), n);
}

// SQLite copies the text here, unlike in BindValue, so the caller may pass a temporary.
void BindText(sqlite3_stmt* stmt, int index, const String& text) {
  if (text.get_IsSingleByte())
    sqlite3_bind_text(stmt, index, text.c_str(), int(text.length()), SQLITE_TRANSIENT);
  else
    sqlite3_bind_text16(stmt, index, text.u_str(), int(text.length() * 2), SQLITE_TRANSIENT);
}

// The type SQLite stored picks the case; the type v already has only decides between signed and
// unsigned, and between bytes and text.
void ReadColumn(sqlite3_stmt* stmt, int col, I_Value* v) {
  int t = sqlite3_column_type(stmt, col);
  switch (t) {
    case SQLITE_NULL: v->put_IsNull(true); return;
    case SQLITE_INTEGER: {
      lint64 i = sqlite3_column_int64(stmt, col);
      const ValueTypeInfo* info = FindValueType(v->get_Type());
      if (info && info->kind == EValueKind::kUnsigned) v->put_ULLong(luint64(i));
      else v->put_LLong(i);
      return;
    }
    case SQLITE_FLOAT: v->put_Double(sqlite3_column_double(stmt, col)); return;
    case SQLITE_TEXT: {
      const ValueTypeInfo* info = FindValueType(v->get_Type());
      if (info && info->kind == EValueKind::kBytes) {
        v->put_Bytes(sqlite3_column_text(stmt, col), luint32(sqlite3_column_bytes(stmt, col)));
      } else {
        v->put_String(TextOf(sqlite3_column_text(stmt, col), sqlite3_column_bytes(stmt, col)));
      }
      return;
    }
    default: {
      const void* b = sqlite3_column_blob(stmt, col);
      v->put_Bytes(b, luint32(sqlite3_column_bytes(stmt, col)));
      return;
    }
  }
}

}  // namespace kernel
}  // namespace drel
