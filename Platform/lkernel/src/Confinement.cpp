#include "Confinement.h"

#include <strings.h>

#include <cstring>

#include "LShared/Exceptions.h"
#include "SqlDialect.h"
#include "lkernel/Kernel.h"

namespace drel {
namespace kernel {

namespace {

// The PRAGMAs client text may run: read-only ones. "object" pragmas take the name of a
// table or index (never one of the reserved names); the others take no value at all, since
// with a value most of them change the connection that every session of the database shares.
// Their table-valued forms (SELECT * FROM pragma_table_info('t')) pass the same check.
struct AllowedPragma {
  const char* name;
  bool object;
};
const AllowedPragma kAllowedPragmas[] = {
    {"table_info", true},  {"table_xinfo", true},     {"index_list", true},      {"index_info", true},
    {"index_xinfo", true}, {"foreign_key_list", true}, {"collation_list", false}, {"encoding", false},
    {"page_size", false},  {"user_version", false},    {"data_version", false},
};

// SQL functions that run code of the caller's choice.
const char* const kRefusedFunctions[] = {"load_extension", "fts3_tokenizer"};

// SQLite's tables that its own schema work reads and writes through the authorizer (the
// nested statements of CREATE, ALTER, DROP and ANALYZE carry no trigger or view name). A
// client never names them (RefuseReservedNames); every other sqlite_ table is refused.
const char* const kSchemaTables[] = {"sqlite_master",   "sqlite_schema",   "sqlite_temp_master", "sqlite_temp_schema",
                                     "sqlite_sequence", "sqlite_stat1",    "sqlite_stat4"};

bool StartsWithNoCase(const char* s, const char* prefix) {
  return s && strncasecmp(s, prefix, std::strlen(prefix)) == 0;
}

bool IsKernelName(const char* name) { return StartsWithNoCase(name, "_lk_"); }

bool IsSqliteName(const char* name) { return StartsWithNoCase(name, "sqlite_"); }

bool IsSchemaTable(const char* name) {
  for (const char* t : kSchemaTables)
    if (name && strcasecmp(name, t) == 0) return true;
  return false;
}

bool PragmaAllowed(const char* name, const char* value) {
  for (const AllowedPragma& p : kAllowedPragmas) {
    if (!name || strcasecmp(name, p.name) != 0) continue;
    if (!value) return true;
    return p.object && !IsKernelName(value) && !IsSqliteName(value);
  }
  return false;
}

bool IsTableAccess(int action) {
  return action == SQLITE_READ || action == SQLITE_INSERT || action == SQLITE_UPDATE || action == SQLITE_DELETE;
}

bool IsTemp(const char* schema) { return schema && strcasecmp(schema, "temp") == 0; }

// What the confinement says of an action of client text (clientDepth > 0).
int Confine(int action, const char* arg1, const char* arg2, const char* schema) {
  // The temp schema holds no client object, however the statement names it: CREATE TABLE
  // temp.x is no CREATE TEMP TABLE for SQLite, and CREATE TRIGGER temp.x ON t reports a
  // trigger of main; but every object made there is a row SQLite's own work inserts into
  // the temp schema's table. That work on a schema change of main (ALTER TABLE's rewrite of
  // the references) reads and updates the table there.
  if (IsTemp(schema) && (action == SQLITE_INSERT || !(IsTableAccess(action) && IsSchemaTable(arg1))))
    return SQLITE_DENY;
  switch (action) {
    case SQLITE_ATTACH:
    case SQLITE_DETACH:
    case SQLITE_TRANSACTION:
    case SQLITE_SAVEPOINT:
    case SQLITE_CREATE_TEMP_TABLE:
    case SQLITE_CREATE_TEMP_VIEW:
    case SQLITE_CREATE_TEMP_INDEX:
    case SQLITE_CREATE_TEMP_TRIGGER:
    case SQLITE_DROP_TEMP_TABLE:
    case SQLITE_DROP_TEMP_VIEW:
    case SQLITE_DROP_TEMP_INDEX:
    case SQLITE_DROP_TEMP_TRIGGER:
      return SQLITE_DENY;
    case SQLITE_PRAGMA:
      return PragmaAllowed(arg1, arg2) ? SQLITE_OK : SQLITE_DENY;
    case SQLITE_FUNCTION:
      for (const char* f : kRefusedFunctions)
        if (arg2 && strcasecmp(arg2, f) == 0) return SQLITE_DENY;
      return SQLITE_OK;
    case SQLITE_READ:
    case SQLITE_INSERT:
    case SQLITE_UPDATE:
    case SQLITE_DELETE:
      // The kernel's tables: see RefuseReservedNames (FTS5 reaches a word index for a kernel
      // trigger with no trigger named).
      return IsSqliteName(arg1) && !IsSchemaTable(arg1) ? SQLITE_DENY : SQLITE_OK;
    case SQLITE_CREATE_TABLE:
    case SQLITE_CREATE_VIEW:
    case SQLITE_DROP_TABLE:
      return IsKernelName(arg1) ? SQLITE_DENY : SQLITE_OK;
    case SQLITE_CREATE_INDEX:
    case SQLITE_CREATE_TRIGGER:
    case SQLITE_CREATE_VTABLE:
      // arg2: the table (the module of a virtual table)
      return IsKernelName(arg1) || IsKernelName(arg2) || (action != SQLITE_CREATE_VTABLE && IsSqliteName(arg2))
                 ? SQLITE_DENY
                 : SQLITE_OK;
    case SQLITE_ALTER_TABLE:
      // arg1: the schema, arg2: the table
      return IsKernelName(arg2) || IsSqliteName(arg2) || IsTemp(arg1) ? SQLITE_DENY : SQLITE_OK;
    default:
      return SQLITE_OK;
  }
}

void Note(std::vector<std::string>& names, const char* name) {
  if (!name) return;
  for (const std::string& n : names)
    if (n == name) return;
  names.push_back(name);
}

// arg1/arg2 as SQLite documents them per action; schema is the database of the object;
// inner is the trigger or view the access comes from (null for the statement itself and for
// SQLite's nested schema statements).
int Authorize(void* data, int action, const char* arg1, const char* arg2, const char* schema, const char* inner) {
  Confinement* state = static_cast<Confinement*>(data);
  // A view or a trigger never reaches the kernel's tables or SQLite's, whoever runs it (a
  // client may have written it), except the kernel's own triggers, which keep its tables.
  if (inner && IsTableAccess(action) && (IsKernelName(arg1) || IsSqliteName(arg1)))
    return IsKernelName(inner) && IsKernelName(arg1) ? SQLITE_OK : SQLITE_DENY;
  if (state->clientDepth == 0) {
    // A kernel statement that changes records for a client: the triggers it fires act for
    // that client, as they do for its own statement; its own change is its command's (which
    // asked for it), noted for the replacement it may be.
    if (!state->firing) return SQLITE_OK;
    if (!inner) {
      StatementNeeds* needs = state->recording;
      if (needs && (action == SQLITE_INSERT || action == SQLITE_UPDATE || action == SQLITE_DELETE)) {
        bool ignored = false;
        needs->own |= RightOfAction(action, arg1, inner, &ignored);
        if (action != SQLITE_DELETE) Note(needs->written, arg1);
      }
      return SQLITE_OK;
    }
  } else {
    const int verdict = Confine(action, arg1, arg2, schema);
    if (verdict != SQLITE_OK) return verdict;
  }
  bool structure = false;
  const unsigned need = RightOfAction(action, arg1, inner, &structure);
  if (StatementNeeds* needs = state->recording) {
    if (need && action == SQLITE_READ && arg2 && !*arg2) {
      Note(needs->counted, arg1);
      return SQLITE_OK;
    }
    needs->rights |= need;
    needs->schema = needs->schema || structure;
    if (need && (action == SQLITE_INSERT || action == SQLITE_UPDATE)) {
      Note(needs->written, arg1);
      Note(needs->written, inner);
    }
  } else if (state->stepping) {
    state->seen |= need;
    if ((need & ~state->allowed) != 0) {
      state->late |= need & ~state->allowed;
      return SQLITE_DENY;
    }
  }
  return SQLITE_OK;
}

}  // namespace

void ConfineConnection(sqlite3* db, Confinement* state) {
  int ignored = 0;
  sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, &ignored);
  sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, &ignored);
  sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_FTS3_TOKENIZER, 0, &ignored);
  state->clientDepth = 0;
  state->attachLimit = sqlite3_limit(db, SQLITE_LIMIT_ATTACHED, -1);
  state->lengthLimit = sqlite3_limit(db, SQLITE_LIMIT_LENGTH, -1);
  sqlite3_set_authorizer(db, &Authorize, state);
}

ClientText::ClientText(sqlite3* db, Confinement& state) : mDb(db), mState(state) {
  if (mState.clientDepth++ > 0) return;
  sqlite3_limit(mDb, SQLITE_LIMIT_ATTACHED, 0);
  sqlite3_limit(mDb, SQLITE_LIMIT_LENGTH, int(kClientValueBytesLimit));
}

ClientText::~ClientText() {
  if (--mState.clientDepth > 0) return;
  sqlite3_limit(mDb, SQLITE_LIMIT_ATTACHED, mState.attachLimit);
  sqlite3_limit(mDb, SQLITE_LIMIT_LENGTH, mState.lengthLimit);
}

StepRights::StepRights(Confinement& state, unsigned allowed)
    : mState(state),
      mWasStepping(state.stepping),
      mWasAllowed(state.allowed),
      mWasLate(state.late),
      mWasSeen(state.seen) {
  mState.stepping = true;
  mState.allowed = allowed;
  mState.late = 0;
  mState.seen = 0;
}

StepRights::~StepRights() {
  mState.stepping = mWasStepping;
  mState.allowed = mWasAllowed;
  mState.late = mWasLate;
  mState.seen = mWasSeen;
}

void RefuseReservedNames(const std::string& utf8) {
  for (const std::string& name : dialect::IdentifiersIn(utf8)) {
    if (IsKernelName(name.c_str()) || IsSchemaTable(name.c_str()))
      throw xSqlError(kErrSql, String::FromUTF8("not authorized: " + name + " is reserved for the kernel"));
  }
}

}  // namespace kernel
}  // namespace drel
