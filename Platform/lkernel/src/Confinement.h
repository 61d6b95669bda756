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
//   - TEMP tables, views, indexes and triggers are refused, and no client text reaches the
//     temp schema: one connection serves every session of a database, so an object there
//     would take part in the statements of every other session (shadow a table, rewrite
//     their inserts) and outlive its maker. The refusal goes by the actions SQLite reports,
//     whatever the statement's spelling: every action on the schema "temp" but SQLite's own
//     reads and updates of its schema table there (a schema change of main rewrites the
//     references in it), so also the row any new object there would be (CREATE TRIGGER
//     temp.x ON t reports a trigger of main, then that row). After each client statement
//     that may write, the temp schema is checked empty (Database_Imp::DropTempObjects).
//
// The authorizer also tells what a client statement will do (StatementNeeds): while it is
// prepared, every action SQLite reports for it, the triggers and views it runs included, is
// noted with the record right it needs (RightOfAction); the kernel asks the acting client for
// those rights before the statement runs. While a checked statement steps, a statement SQLite
// prepares for it (the statement itself again after a schema change, a module's own) may do
// no more than what was checked: an action needing another right is refused and noted
// (StepRights::late), so that the caller can ask for it and run the statement again.
//
// The kernel's own statements (its catalogue, triggers, dumps, CloneDB's VACUUM INTO) run
// outside the scope and are not confined; those that change records for a client run in a
// Firing scope, so that the triggers they fire ask that client's rights. A refusal is SQLite's "not authorized" error (or
// the reason given here), raised as xSqlError 0x51505; nothing has changed.
#pragma once
#include <sqlite3.h>

#include <string>
#include <vector>

namespace drel {
namespace kernel {

// What one client statement does, as the authorizer reported it while it was prepared.
struct StatementNeeds {
  unsigned rights = 0;  // record rights (the kPriv bits of Internal.h)
  bool schema = false;  // it creates, drops or alters a table, view, index or trigger
  // The tables it writes (inserts into or updates) and the triggers that write for it:
  // their definitions may turn a write into a replacement of other records.
  std::vector<std::string> written;
  // The names read without a column (SELECT count(*) FROM x, SELECT 1 FROM x): a READ when
  // x is a table or view of the database, or dbstat (whose rows are the database's pages);
  // nothing for a CTE or another table-valued function (whose rows come of its arguments).
  std::vector<std::string> counted;
  // A kernel record statement's own changes (Firing): the rights its command asks for.
  unsigned own = 0;
};

// The record rights (kPriv bits) the action SQLite reports needs (arg1: the table or the
// object made or dropped; inner: the trigger or view it comes from), 0 for none: READ for
// every read of a table or view, or of a table-valued function's columns (a RETURNING clause,
// a subquery, a view's or trigger's body included); INSERT, UPDATE, DELETE for the records'
// changes; creating a table, view or index needs INSERT, creating a trigger every record
// right (its body acts later for whoever fires it); dropping or altering one needs DELETE;
// ANALYZE and REINDEX read (so does CREATE INDEX, whose index is built from the column's
// values). The kernel's own tables and triggers and SQLite's own tables need nothing (a
// client text never names them). *schema is set for a structure change. (Rights.cpp)
unsigned RightOfAction(int action, const char* arg1, const char* inner, bool* schema);

// The confinement state of one connection, owned by its database object.
struct Confinement {
  int clientDepth = 0;  // > 0 while a ClientText scope is active
  int attachLimit = 0;  // the connection's own attached-database limit, restored at scope end
  int lengthLimit = 0;  // the connection's own value length limit, restored at scope end
  StatementNeeds* recording = nullptr;  // set while a client statement is prepared
  bool stepping = false;                // a checked client statement steps ...
  unsigned allowed = 0;                 // ... with these rights checked
  unsigned late = 0;                    // rights refused meanwhile (see above)
  unsigned seen = 0;                    // rights of every action reported meanwhile
  bool firing = false;                  // a kernel record statement is prepared or steps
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

// The scope in which a checked client statement steps with the rights allowed (within a
// ClientText scope); late() tells the rights refused meanwhile, seen() those of every action
// SQLite reported (a statement prepared anew keeps doing them: its user adds them to what the
// statement needs). Nested scopes restore the outer one's state.
class StepRights {
 public:
  StepRights(Confinement& state, unsigned allowed);
  ~StepRights();
  StepRights(const StepRights&) = delete;
  StepRights& operator=(const StepRights&) = delete;
  unsigned late() const { return mState.late; }
  unsigned seen() const { return mState.seen; }

 private:
  Confinement& mState;
  bool mWasStepping;
  unsigned mWasAllowed, mWasLate, mWasSeen;
};

// The scope in which a client statement is prepared: the actions reported meanwhile are
// noted in needs.
class RecordNeeds {
 public:
  RecordNeeds(Confinement& state, StatementNeeds& needs) : mState(state), mWas(state.recording) {
    mState.recording = &needs;
  }
  ~RecordNeeds() { mState.recording = mWas; }
  RecordNeeds(const RecordNeeds&) = delete;
  RecordNeeds& operator=(const RecordNeeds&) = delete;

 private:
  Confinement& mState;
  StatementNeeds* mWas;
};

// The scope of a kernel statement that changes records for the acting client (outside a
// ClientText scope): what the triggers it fires do is noted (RecordNeeds) or checked
// (StepRights) as it is for a client statement, with the same rights; the statement's own
// change is left to its command, noted in StatementNeeds::own and written.
class Firing {
 public:
  explicit Firing(Confinement& state) : mState(state), mWas(state.firing) { mState.firing = true; }
  ~Firing() { mState.firing = mWas; }
  Firing(const Firing&) = delete;
  Firing& operator=(const Firing&) = delete;

 private:
  Confinement& mState;
  bool mWas;
};

// Raises xSqlError 0x51505 when client text names one of SQLite's own tables or a kernel
// object (a name beginning with _lk_) as a word, a quoted identifier, or a string (one in
// the place of a table name, or one that is a name alone, as a module's argument): the
// authorizer cannot tell a client's read of sqlite_master from SQLite's own reads while it
// changes the schema, so such a name never reaches SQLite.
void RefuseReservedNames(const std::string& utf8);

}  // namespace kernel
}  // namespace drel
