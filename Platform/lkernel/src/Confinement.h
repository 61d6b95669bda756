// What statement text that comes from a client may reach: nothing but the tables of the one
// database it was sent to.
//
// A kernel connection carries the confinement for its whole life (ConfineConnection at
// open); it applies while a ClientText scope is active, which Database_Imp holds around the
// preparing and stepping of client statements and around nothing else. Inside the scope
// (for the statement and for what SQLite and its modules prepare for it: a VACUUM's ATTACH,
// a pragma function's PRAGMA, FTS5's own statements):
//   - ATTACH and DETACH are refused (and the attached-database limit is 0), so neither
//     another database file nor a new file anywhere is reachable; VACUUM and VACUUM INTO,
//     which attach their target, are refused with them;
//   - transaction control is refused (BEGIN, COMMIT, END, ROLLBACK, SAVEPOINT, RELEASE): one
//     connection serves every session of a database, so no session may end or undo another
//     one's answered work;
//   - PRAGMA is refused except the read-only list kAllowedPragmas in Confinement.cpp;
//   - the statement reaches neither the kernel's tables (named _lk_...: its catalogue and
//     word indexes) nor SQLite's own (sqlite_...): a client text that names one is refused
//     before SQLite sees it (RefuseReservedNames), a view or trigger of a client never
//     reaches one (below), and SQLite's tables other than those of its own schema work are
//     refused by the authorizer too. (The authorizer cannot refuse every access to those
//     tables: SQLite's nested statements of a schema change reach sqlite_master, and FTS5
//     reaches the kernel's word index while it runs a kernel trigger, with no view or
//     trigger named, just as the client's own statement would.)
//   - load_extension and the two-argument fts3_tokenizer, which would run code of the
//     client's choice, are refused;
//   - no text or BLOB is longer than kClientValueBytesLimit (SQLITE_LIMIT_LENGTH), which
//     bounds what one call of printf, zeroblob, randomblob, replace, group_concat, ... makes.
// Always, in and out of the scope: SQLITE_DBCONFIG_DEFENSIVE is on, extension loading is off,
// and a view or trigger never reads or writes the kernel's tables or SQLite's, unless it is
// one of the kernel's own triggers (named _lk_..., a name no client statement can give).
//
// The kernel's own statements (its catalogue, triggers, dumps, CloneDB's VACUUM INTO) run
// outside the scope and are not confined. A refusal is SQLite's "not authorized" error (or
// the reason given here), raised as xSqlError 0x51505; nothing has changed.
#pragma once
#include <sqlite3.h>

#include <string>

namespace drel {
namespace kernel {

// The confinement state of one connection, owned by its database object.
struct Confinement {
  int clientDepth = 0;  // > 0 while a ClientText scope is active
  int attachLimit = 0;  // the connection's own attached-database limit, restored at scope end
  int lengthLimit = 0;  // the connection's own value length limit, restored at scope end
};

// Installs the authorizer and the settings above on a connection just opened (once per
// connection). state must outlive the connection.
void ConfineConnection(sqlite3* db, Confinement* state);

// The scope of client text on one connection (nested scopes are one scope).
class ClientText {
 public:
  ClientText(sqlite3* db, Confinement& state);
  ~ClientText();
  ClientText(const ClientText&) = delete;
  ClientText& operator=(const ClientText&) = delete;

 private:
  sqlite3* mDb;
  Confinement& mState;
};

// Raises xSqlError 0x51505 when client text names one of SQLite's own tables or a kernel
// object (a name beginning with _lk_) as a word, a quoted identifier, or a string (one in
// the place of a table name, or one that is a name alone, as a module's argument): the
// authorizer cannot tell a client's read of sqlite_master from SQLite's own reads while it
// changes the schema, so such a name never reaches SQLite.
void RefuseReservedNames(const std::string& utf8);

}  // namespace kernel
}  // namespace drel
