// The acting client's privileges on a kernel database: every read and change of records that
// the kernel makes for a client, and every change of a field or index style, asks the
// client first.
#include <strings.h>

#include <cctype>
#include <cstring>

#include "Internal.h"

namespace drel {
namespace kernel {

namespace {

// True while the acting client works out an answer: the system database lookups that it
// makes for it are its own work, not the client's access to records, and asking about them
// again would never end.
bool gAnswering = false;

const char* NameOfRight(luint32 mask) {
  switch (mask) {
    case kPrivInsert:
      return "INSERT";
    case kPrivUpdate:
      return "UPDATE";
    case kPrivDelete:
      return "DELETE";
    default:
      return "READ";
  }
}

// Skips blanks and comments from i; answers the position of the next token.
size_t SkipBlanks(const char* sql, size_t i, size_t n) {
  for (;;) {
    while (i < n && std::isspace(static_cast<unsigned char>(sql[i]))) ++i;
    if (i + 1 < n && sql[i] == '-' && sql[i + 1] == '-') {
      while (i < n && sql[i] != '\n') ++i;
    } else if (i + 1 < n && sql[i] == '/' && sql[i + 1] == '*') {
      const char* end = std::strstr(sql + i + 2, "*/");
      i = end ? size_t(end - sql) + 2 : n;
    } else {
      return i;
    }
  }
}

// The word that says what a statement does with records: its first word, or after a WITH
// clause the first word outside parentheses that begins a statement.
std::string LeadingVerb(const char* sql) {
  const size_t n = std::strlen(sql);
  int depth = 0;
  bool first = true;
  for (size_t i = SkipBlanks(sql, 0, n); i < n; i = SkipBlanks(sql, i, n)) {
    const char c = sql[i];
    if (c == '\'' || c == '"' || c == '`' || c == '[') {
      const char close = c == '[' ? ']' : c;
      for (++i; i < n && sql[i] != close; ++i) {
      }
      ++i;
      continue;
    }
    if (c == '(' || c == ')') {
      depth += c == '(' ? 1 : -1;
      ++i;
      continue;
    }
    if (!std::isalpha(static_cast<unsigned char>(c)) && c != '_') {
      ++i;
      continue;
    }
    std::string word;
    while (i < n && (std::isalnum(static_cast<unsigned char>(sql[i])) || sql[i] == '_'))
      word += char(std::toupper(static_cast<unsigned char>(sql[i++])));
    if (depth > 0) continue;
    if (first && word != "WITH") return word;
    first = false;
    for (const char* verb : {"SELECT", "VALUES", "INSERT", "REPLACE", "UPDATE", "DELETE"})
      if (word == verb) return word;
  }
  return std::string();
}

}  // namespace

void RequireClientPrivilege(Database_Imp* db, luint32 mask, const char* what) {
  I_ClientHandler* client = gpCurrentClientHandler;
  if (mask == 0 || client == nullptr || db == nullptr || gAnswering) return;
  gAnswering = true;
  bool allowed = false;
  try {
    allowed = client->CheckPrivilege(smart_ptr<I_Database>(db), mask);
  } catch (...) {
    gAnswering = false;
    throw;
  }
  gAnswering = false;
  if (!allowed) throw xConnectionError(kErrNoRight, String(what));
}

void RequireRight(Database_Imp* database, luint32 mask) { RequireClientPrivilege(database, mask, NameOfRight(mask)); }

luint32 RightOfStatement(sqlite3_stmt* statement) {
  if (sqlite3_stmt_readonly(statement)) return kPrivRead;
  const std::string verb = LeadingVerb(sqlite3_sql(statement));
  if (verb == "INSERT" || verb == "REPLACE") return kPrivInsert;
  if (verb == "UPDATE") return kPrivUpdate;
  if (verb == "DELETE") return kPrivDelete;
  // Schema statements (CREATE, ALTER, DROP) and the like are not record access.
  return 0;
}

}  // namespace kernel
}  // namespace drel
