// Database_Imp: one kernel database over one SQLite file and connection.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "Confinement.h"
#include "CursorRows.h"
#include "DeferredSyncs.h"
#include "Internal.h"
#include "LShared/File.h"
#include "ServerDialect.h"
#include "SqlDialect.h"

namespace drel {
namespace kernel {

namespace {

const char* const kMagic = "lkernel";
// The record number's column of the tables the kernel makes: their INTEGER PRIMARY KEY.
const char* const kKernelRecID = "\"RecID\"";
const lint64 kFormatVersion = 1;

// The catalogue tables the kernel keeps in every database file.
const char* const kCatalogue[] = {
    "CREATE TABLE _lk_settings(key TEXT PRIMARY KEY, value)",
    "CREATE TABLE _lk_tables(id INTEGER PRIMARY KEY, name TEXT NOT NULL, storage INTEGER NOT NULL, "
    "kind INTEGER NOT NULL)",
    "CREATE TABLE _lk_fields(id INTEGER PRIMARY KEY, table_id INTEGER NOT NULL, position INTEGER NOT NULL, "
    "name TEXT NOT NULL, type INTEGER NOT NULL, flags INTEGER NOT NULL, max_length INTEGER NOT NULL, "
    "method TEXT NOT NULL, target_id INTEGER NOT NULL, on_delete INTEGER NOT NULL, link_name TEXT NOT NULL)",
    "CREATE TABLE _lk_triggers(name TEXT PRIMARY KEY COLLATE NOCASE, statement TEXT NOT NULL)",
};

// The settings every database has, with the values of a new database.
struct SettingDefault {
  const char* key;
  lint64 value;
};
const SettingDefault kSettingDefaults[] = {
    {"format", kFormatVersion}, {"storage", 1},     {"mode", 0},          {"segment_size", 0},
    {"big_endian", 0},          {"schema_version", 0}, {"date_format", kDateMDY}, {"date_sep", u'/'},
    {"time_sep", u':'},         {"century_bound", 20}, {"century1", 1900}, {"century2", 2000},
    {"mac_type_1", 0},          {"mac_type_2", 0},     {"mac_type_3", 0},  {"mac_type_4", 0},
};

String ColumnText(sqlite3_stmt* s, int col) {
  const void* u = sqlite3_column_text16(s, col);
  return u ? String(static_cast<const UChar*>(u), sqlite3_column_bytes16(s, col) / 2) : String();
}

bool IsReservedName(const String& name) {
  String l = name.toLower();
  std::string u = l.ToUTF8();
  return u.rfind("_lk_", 0) == 0 || u.rfind("sqlite_", 0) == 0;
}

}  // namespace

// Positional values for the parameters of a statement text, taken in order across its
// statements.
struct Database_Imp::Binder {
  const ArrayOfValues* values = nullptr;
  luint32 next = 0;

  void Bind(sqlite3_stmt* s) {
    int n = sqlite3_bind_parameter_count(s);
    for (int i = 1; i <= n; ++i) {
      if (!values || next >= values->get_Count())
        throw xSqlError(kErrSql, String("not enough bound values for the statement's parameters"));
      BindValue(s, i, values->get_ItemAt(next++).get());
    }
  }
};

Database_Imp::Database_Imp(luint16 storageType) : mStorageType(storageType) {
  for (const SettingDefault& d : kSettingDefaults) mSettings[d.key] = d.value;
  mSettings["storage"] = storageType;
  FormatFromSettings();
  RegisterDatabase(this);
}

void Database_Imp::FormatFromSettings() {
  mFormat.mDateFormat = lint32(Setting("date_format"));
  mFormat.mDateSep = UChar(Setting("date_sep"));
  mFormat.mTimeSep = UChar(Setting("time_sep"));
  mFormat.mCenturyBound = luint16(Setting("century_bound"));
  mFormat.mCentury1 = luint32(Setting("century1"));
  mFormat.mCentury2 = luint32(Setting("century2"));
}

Database_Imp::~Database_Imp() {
  try {
    Close();
  } catch (const xException&) {
    // A destructor cannot report; the file keeps what the last successful flush wrote.
  }
  for (Cursor_Imp* c : mCursors) c->Detach();
  UnregisterDatabase(this);
}

void* Database_Imp::QueryInterface(luint32 iid) {
  static const InterfaceEntry kTable[] = {
      INTERFACE_ITEM(Database_Imp, I_Database, I_Database::kIID),
      INTERFACE_ITEM(Database_Imp, lsql::I_SqlDatabase, lsql::I_SqlDatabase::kIID),
      INTERFACE_ITEM(Database_Imp, I_Encryptable, I_Encryptable::kIID),
      INTERFACE_ITEM(Database_Imp, I_DatabaseStorage, I_DatabaseStorage::kIID),
      INTERFACE_END};
  if (iid == I_Localizable::kIID) return static_cast<I_Localizable*>(&mLocale);
  if (iid == I_Encryptable::kKeyTargetIID) return static_cast<I_Encryptable*>(this);
  return InterfaceTableQueryInterface(this, kTable, iid);
}

sqlite3* Database_Imp::Handle() const {
  if (!mDb) ThrowNotOpen(get_Name());
  return mDb;
}

void Database_Imp::RequireClosed() const {
  if (mDb) throw xDBError(kErrFileNotWritten, get_Name());
}

void Database_Imp::put_LocationPath(const String& path) {
  RequireClosed();
  mPath = path;
}

std::string KernelFilePath(const String& path) {
  std::string p = path.ToUTF8();
  if (p.empty() || !ExtRequired()) return p;
  const size_t slash = p.find_last_of("/\\");
  const String name(slash == std::string::npos ? p : p.substr(slash + 1));
  if (HasExtension(name)) return p;
  return p + "." + gDescriptionExt.ToUTF8();
}

String Database_Imp::get_Name() const {
  std::u16string p = mPath.ToUTF16();
  size_t slash = p.find_last_of(u"/\\");
  return String(slash == std::u16string::npos ? p : p.substr(slash + 1));
}

std::string Database_Imp::FilePath() const {
  // An open database answers for the file it has open: the extension the location would get
  // now may be another (a report project's file is opened with the projects' extension).
  const char* open = mDb ? sqlite3_db_filename(mDb, "main") : nullptr;
  return open && *open ? std::string(open) : KernelFilePath(mPath);
}

bool Database_Imp::get_Exists() const { return !mPath.isEmpty() && FileExists(FilePath()); }

luint64 Database_Imp::get_Size() {
  struct stat st;
  return ::stat(FilePath().c_str(), &st) == 0 ? luint64(st.st_size) : 0;
}

Stmt Database_Imp::Prepare(const std::string& sql) const {
  sqlite3_stmt* s = nullptr;
  int rc = sqlite3_prepare_v2(Handle(), sql.c_str(), int(sql.size()), &s, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(s);
    ThrowSqlite(mDb, rc);
  }
  return Stmt(s);
}

Lease Database_Imp::Statement(const std::string& sql) {
  Lease lease;
  size_t used = 0;
  const int rc = mKernelStatements.Get(Handle(), sql.data(), sql.size(), lease, &used);
  if (rc != SQLITE_OK) ThrowSqlite(mDb, rc);
  return lease;
}

Lease Database_Imp::PrepareClientText(const char* at, const char* end, const char** tail) {
  Lease lease;
  size_t used = 0;
  StatementNeeds needs;
  bool prepared = false;
  int rc;
  // The cancel of the client's connection came before the preparation: SQLite forgets an
  // interrupt that reaches an idle connection.
  if (const char* reason = PendingCancel()) throw xSqlError(kErrSql, String::FromUTF8(reason));
  {
    ClientText scope = ClientScope();
    RecordNeeds record(mConfinement, needs);
    rc = mClientStatements.Get(mDb, at, size_t(end - at), lease, &used, &prepared);
  }
  if (rc != SQLITE_OK) ThrowSqlite(mDb, rc);
  if (lease && prepared) lease.put_Tag(TagOf(lease.get(), needs));
  *tail = at + used;
  return lease;
}

unsigned Database_Imp::TagOf(sqlite3_stmt* statement, const StatementNeeds& needs) {
  unsigned rights = NeededRights(sqlite3_sql(statement), needs, needs.rights & kPrivRecords);
  return rights | (needs.schema ? kChangesSchema : 0u);
}

unsigned Database_Imp::NeededRights(const char* sql, const StatementNeeds& needs, unsigned writes) {
  unsigned rights = needs.rights & kPrivRecords;
  for (const std::string& name : needs.counted) {
    if (rights & kPrivRead) break;
    // dbstat's rows are the database's pages: counting them reads the database.
    Lease s = Statement(
        "SELECT 1 FROM sqlite_master WHERE name = ?1 COLLATE NOCASE AND type IN ('table', 'view') "
        "UNION ALL SELECT 1 WHERE ?1 = 'dbstat' COLLATE NOCASE");
    sqlite3_bind_text(s.get(), 1, name.c_str(), int(name.size()), SQLITE_TRANSIENT);
    if (sqlite3_step(s.get()) == SQLITE_ROW) rights |= kPrivRead;
  }
  // An insert or update that may replace records on a conflict deletes them (REPLACE, OR
  // REPLACE, a table's ON CONFLICT REPLACE, a trigger's); a write to a virtual table does
  // what its module makes of it (FTS5 deletes through an INSERT of its commands).
  if (writes & (kPrivInsert | kPrivUpdate)) {
    bool replaces = dialect::MayReplace(sql);
    for (const std::string& name : needs.written) {
      if (replaces) break;
      Lease s = Statement("SELECT sql FROM sqlite_master WHERE name = ?");
      sqlite3_bind_text(s.get(), 1, name.c_str(), int(name.size()), SQLITE_TRANSIENT);
      while (!replaces && sqlite3_step(s.get()) == SQLITE_ROW) {
        const char* definition = reinterpret_cast<const char*>(sqlite3_column_text(s.get(), 0));
        if (!definition) continue;
        if (std::strncmp(definition, "CREATE VIRTUAL TABLE", 20) == 0) rights |= kPrivInsert | kPrivUpdate | kPrivDelete;
        replaces = dialect::MayReplace(definition);
      }
    }
    if (replaces) rights |= kPrivDelete;
  }
  return rights;
}

unsigned Database_Imp::FiredRights(sqlite3_stmt* statement) {
  const char* sql = sqlite3_sql(statement);
  auto known = mFiredRights.find(sql);
  if (known != mFiredRights.end()) return known->second;
  // SQLite reports what the triggers do while it codes them into the statement: a copy of
  // the statement, prepared for that alone.
  StatementNeeds needs;
  sqlite3_stmt* copy = nullptr;
  int rc;
  {
    Firing firing(mConfinement);
    RecordNeeds record(mConfinement, needs);
    rc = sqlite3_prepare_v2(mDb, sql, -1, &copy, nullptr);
  }
  Stmt owned(copy);
  if (rc != SQLITE_OK) ThrowSqlite(mDb, rc);
  const unsigned rights = NeededRights(sql, needs, needs.rights | needs.own);
  if (mFiredRights.size() >= kClientTextsKept) mFiredRights.clear();
  mFiredRights.emplace(sql, rights);
  return rights;
}

int Database_Imp::StepRecordStatement(sqlite3_stmt* statement) {
  if (!AsksClient(this)) return sqlite3_step(statement);
  luint32 allowed = RequireStatementRights(this, FiredRights(statement));
  for (;;) {
    int rc;
    unsigned late;
    {
      Firing firing(mConfinement);
      StepRights rights(mConfinement, allowed);
      rc = sqlite3_step(statement);
      late = rights.late();
    }
    if (rc == SQLITE_ROW || rc == SQLITE_DONE || late == 0) return rc;
    // SQLite prepared the statement anew and a trigger now needs more: as for a client's.
    sqlite3_reset(statement);
    allowed |= RequireStatementRights(this, late);
  }
}

void Database_Imp::RunRecordStatement(sqlite3_stmt* statement) {
  const int rc = StepRecordStatement(statement);
  if (rc != SQLITE_DONE && rc != SQLITE_ROW) ThrowSqlite(mDb, rc);
}

int Database_Imp::StepClientStatement(Lease& statement, luint32 allowed) {
  for (;;) {
    int rc;
    unsigned late;
    {
      ClientText scope = ClientScope();
      StepRights rights(mConfinement, allowed);
      while ((rc = sqlite3_step(statement.get())) == SQLITE_ROW) {
      }
      late = rights.late();
      KeepSeenRights(statement, rights.seen());
    }
    if (rc == SQLITE_DONE || late == 0) {
      // A statement that failed made nothing (SQLite undid it), and its error text must
      // reach the caller as SQLite left it: only a finished one is looked after.
      if (rc == SQLITE_DONE && !sqlite3_stmt_readonly(statement.get())) DropTempObjects();
      return rc;
    }
    // What SQLite prepared meanwhile needs more than was asked: ask for that (a refusal
    // raises 0x82519) and run the statement again (the refused attempt changed nothing).
    sqlite3_reset(statement.get());
    allowed |= RequireStatementRights(this, late);
  }
}

void Database_Imp::DropTempObjects() {
  std::vector<std::pair<std::string, std::string>> found;
  {
    // Triggers first: dropping a table drops its own, and its indexes with it.
    Lease s = Statement(
        "SELECT type, name FROM sqlite_temp_master WHERE type IN ('trigger', 'view', 'table') "
        "ORDER BY type = 'table', type = 'view'");
    while (sqlite3_step(s.get()) == SQLITE_ROW)
      found.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(s.get(), 0)),
                         reinterpret_cast<const char*>(sqlite3_column_text(s.get(), 1)));
  }
  if (found.empty()) return;
  for (const auto& [type, name] : found) Exec("DROP " + type + " IF EXISTS temp." + QuoteId(name));
  SchemaChanged();
  throw xSqlError(kErrSql, String("not authorized: client SQL makes no TEMP object"));
}

void Database_Imp::KeepSeenRights(Lease& statement, unsigned seen) {
  if (seen & ~statement.tag()) statement.put_Tag(statement.tag() | (seen & kPrivRecords));
}

void Database_Imp::Exec(const std::string& sql) {
  char* err = nullptr;
  int rc = sqlite3_exec(Handle(), sql.c_str(), nullptr, nullptr, &err);
  if (err) sqlite3_free(err);
  if (rc != SQLITE_OK) ThrowSqlite(mDb, rc);
}

void Database_Imp::BeginWrite() {
  if (sqlite3_get_autocommit(Handle())) Exec("BEGIN");
}

void Database_Imp::SchemaChanged() {
  ++mSchemaStamp;
  for (auto& t : mTables) t->ResetStatements();
  mClientStatements.Clear();
  mKernelStatements.Clear();
  mFiredRights.clear();
  mRecIDTexts.clear();
  mClientSql.clear();
  mRecIDVariants.clear();
}

lint64 Database_Imp::Setting(const char* key) const {
  auto it = mSettings.find(key);
  return it == mSettings.end() ? 0 : it->second;
}

void Database_Imp::PutSetting(const char* key, lint64 value) {
  auto it = mSettings.find(key);
  if (it != mSettings.end() && it->second == value) return;
  if (!mDb) {
    if (get_Exists()) {
      static const char* const kFormatKeys[] = {"date_format", "date_sep", "time_sep",
                                                "century_bound", "century1", "century2"};
      const bool format = std::any_of(std::begin(kFormatKeys), std::end(kFormatKeys),
                                      [key](const char* k) { return std::strcmp(k, key) == 0; });
      if (!format) throw xDBError(kErrDatabaseNotOpen, get_Name());
      mPendingSettings[key] = value;
    }
    mSettings[key] = value;
    return;
  }
  StructureChange change(this);
  Lease s = Statement("INSERT OR REPLACE INTO _lk_settings(key, value) VALUES(?, ?)");
  sqlite3_bind_text(s.get(), 1, key, -1, SQLITE_STATIC);
  sqlite3_bind_int64(s.get(), 2, value);
  if (sqlite3_step(s.get()) != SQLITE_DONE) ThrowSqlite(mDb, sqlite3_errcode(mDb));
  mSettings[key] = value;
  change.Done();
}

std::string Database_Imp::FieldListOf(const std::string& table) const {
  Table_Imp* t = FindTable(String::FromUTF8(table));
  std::string cols;
  if (t && t->RecIDColumn() == kKernelRecID)
    for (auto& f : t->Fields())
      if (!f->get_IsMethod()) cols += (cols.empty() ? "" : ", ") + QuoteId(f->get_Name());
  return cols;
}

std::string Database_Imp::RecIDColumnOf(const std::string& table, bool* declaresRecID) const {
  struct Column {
    std::string name, type;
    int pk;
  };
  std::vector<Column> cols;
  Stmt s = Prepare("SELECT name, upper(type), pk FROM pragma_table_info(?)");
  sqlite3_bind_text(s.get(), 1, table.c_str(), int(table.size()), SQLITE_TRANSIENT);
  while (sqlite3_step(s.get()) == SQLITE_ROW)
    cols.push_back({reinterpret_cast<const char*>(sqlite3_column_text(s.get(), 0)),
                    reinterpret_cast<const char*>(sqlite3_column_text(s.get(), 1)), sqlite3_column_int(s.get(), 2)});
  int keys = 0;
  for (const Column& c : cols) keys += c.pk > 0;
  // A RecID INTEGER PRIMARY KEY is the kernel's own column (no field) only in the form the
  // kernel makes; one that a client's statement declared is a field like its other columns,
  // and the table is numbered by its rowid, which that column names too.
  bool declared = false;
  for (const Column& c : cols)
    declared = declared || (strcasecmp(c.name.c_str(), "RecID") == 0 && c.pk == 1 && keys == 1 && c.type == "INTEGER");
  if (declaresRecID) *declaresRecID = declared;
  if (declared) {
    Stmt s = Prepare("SELECT instr(sql, ?) > 0 FROM sqlite_master WHERE type = 'table' AND name = ?");
    sqlite3_bind_text(s.get(), 1, dialect::kRecIDColumn, -1, SQLITE_STATIC);
    sqlite3_bind_text(s.get(), 2, table.c_str(), int(table.size()), SQLITE_TRANSIENT);
    if (sqlite3_step(s.get()) == SQLITE_ROW && sqlite3_column_int(s.get(), 0)) return kKernelRecID;
  }
  for (const char* alias : {"rowid", "_rowid_", "oid"}) {
    bool taken = false;
    for (const Column& c : cols) taken = taken || strcasecmp(c.name.c_str(), alias) == 0;
    if (!taken) return alias;
  }
  return std::string();
}

// ---- open, create, close ----

void Database_Imp::OpenFile(bool create) {
  RequireClosed();
  const std::string path = KernelFilePath(mPath);
  if (path.empty()) throw xDBError(kErrFileMissing, String("(no location)"));
  if (!mInWorkingFile) {
    // Another database's log or journal is never opened or made as a database: SQLite would
    // read it as that database's, or write over it.
    RefuseCompanionFile(mPath);
    if (create) RequireNewDatabaseFile(mPath);
    else if (!FileExists(path)) throw xDBError(kErrFileMissing, get_Name());
    // A rewrite, load or clone that a killed process left half-made goes before the file opens.
    RemoveWorkingFilesOf(path);
  }

  sqlite3* db = nullptr;
  int flags = SQLITE_OPEN_READWRITE | (create ? SQLITE_OPEN_CREATE : 0);
  int rc = OpenConnection(path, &db, flags, create);
  if (rc != SQLITE_OK) {
    sqlite3_close_v2(db);
    throw xDBError(kErrFileNotOpened, get_Name());
  }
  sqlite3_extended_result_codes(db, 1);
  ConfineConnection(db, &mConfinement);
  InstallStatementLimits(db, &mStatementClock);
  if (RegisterCursorRows(db) != SQLITE_OK) {
    sqlite3_close_v2(db);
    throw xDBError(kErrFileNotOpened, get_Name());
  }
  mDb = db;
  // The heap bound leaves room for the connection's page cache (SQLite's default of 2000
  // KiB when none is set) with its pages' headers, and for its schema, lookaside and kept
  // statements.
  mHeapAllowance = lint64(gCacheBytes ? gCacheBytes : 2000 * 1024) * 5 / 4 + (lint64(16) << 20);
  AllowPageCache(mHeapAllowance);
  try {
    if (!create) {
      // Read the magic before anything writes: a file that is not ours stays untouched.
      Stmt s = Prepare("SELECT value FROM _lk_settings WHERE key = 'magic'");
      const int rc = sqlite3_step(s.get());
      // A file that cannot be read says why (a damaged encrypted block, say).
      if (rc != SQLITE_ROW && rc != SQLITE_DONE) ThrowSqlite(mDb, rc);
      if (rc != SQLITE_ROW || ColumnText(s.get(), 0) != String(kMagic)) throw xDBError(kErrFileNotOpened, get_Name());
    }
    // WAL with normal sync: a commit is in the file system when it returns, so it survives
    // a crash of the process, and a crash at any point leaves the file at its last commit;
    // Flush's checkpoint syncs log and file, so what it covers survives a power loss too.
    // A working file (a Create's, a load's) is built without syncs and synced once, whole,
    // before it takes its place: what a crash leaves of it is deleted anyway.
    if (mInWorkingFile) Exec("PRAGMA synchronous=OFF");
    Exec("PRAGMA journal_mode=WAL");
    if (!mInWorkingFile) Exec("PRAGMA synchronous=NORMAL");
    // The log is folded in by the checkpointer, not by the commit that finds it long (which
    // holds the kernel lock).
    sqlite3_wal_hook(db, &OnWalCommit, nullptr);
    Exec("PRAGMA recursive_triggers=ON");
    Exec("PRAGMA foreign_keys=OFF");
    if (gCacheBytes) Exec("PRAGMA cache_size=-" + std::to_string(std::max<luint32>(gCacheBytes / 1024, 64)));
    if (create) PrepareEncoding(this);
    LoadIndexStyles();
    if (create) CreateCatalogue();
    else LoadCatalogue();
    const std::map<std::string, lint64> pending = std::move(mPendingSettings);
    mPendingSettings.clear();
    if (!create) {
      for (const auto& kv : pending) PutSetting(kv.first.c_str(), kv.second);
      FormatFromSettings();
    }
    LoadLinks();
    LoadLocales(this, create);
  } catch (const xException& e) {
    CloseHandle();
    if (create) {
      ::unlink(path.c_str());
      throw;
    }
    if (e.get_ErrorCode() == kErrFileNotOpened) throw;
    throw xDBError(kErrFileNotOpened, get_Name(), e.get_ErrorString());
  }
}

void Database_Imp::CreateCatalogue() {
  Exec("BEGIN");
  for (const char* sql : kCatalogue) Exec(sql);
  Stmt s = Prepare("INSERT INTO _lk_settings(key, value) VALUES('magic', ?)");
  sqlite3_bind_text(s.get(), 1, kMagic, -1, SQLITE_STATIC);
  if (sqlite3_step(s.get()) != SQLITE_DONE) ThrowSqlite(mDb, sqlite3_errcode(mDb));
  s = Prepare("INSERT INTO _lk_settings(key, value) VALUES(?, ?)");
  for (auto& kv : mSettings) {
    sqlite3_reset(s.get());
    sqlite3_bind_text(s.get(), 1, kv.first.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(s.get(), 2, kv.second);
    if (sqlite3_step(s.get()) != SQLITE_DONE) ThrowSqlite(mDb, sqlite3_errcode(mDb));
  }
  s.reset();
  Exec("COMMIT");
}

void Database_Imp::LoadCatalogue() {
  {
    Stmt s = Prepare("SELECT key, value FROM _lk_settings");
    while (sqlite3_step(s.get()) == SQLITE_ROW) {
      std::string key = reinterpret_cast<const char*>(sqlite3_column_text(s.get(), 0));
      lint64 v = sqlite3_column_int64(s.get(), 1);
      if (key == "format" && v > kFormatVersion) throw xDBError(kErrFileNotOpened, get_Name());
      if (key != "magic") mSettings[key] = v;
    }
  }
  FormatFromSettings();
  {
    Stmt s = Prepare("SELECT id, name FROM _lk_tables ORDER BY id");
    while (sqlite3_step(s.get()) == SQLITE_ROW) {
      const String name = ColumnText(s.get(), 1);
      std::string recID = RecIDColumnOf(name.ToUTF8());
      if (recID.empty()) throw xDBError(kErrFileNotOpened, get_Name(), String("catalogue: table without record numbers"));
      mTables.push_back(smart_ptr<Table_Imp>(new Table_Imp(this, sqlite3_column_int64(s.get(), 0), name, recID)));
    }
  }
  {
    Stmt s = Prepare(
        "SELECT id, table_id, name, type, flags, max_length, method, target_id, on_delete, link_name "
        "FROM _lk_fields ORDER BY table_id, position");
    int rc;
    while ((rc = sqlite3_step(s.get())) == SQLITE_ROW) {
      FieldDef d;
      d.id = sqlite3_column_int64(s.get(), 0);
      Table_Imp* t = FindTableById(sqlite3_column_int64(s.get(), 1));
      if (!t) throw xDBError(kErrFileNotOpened, get_Name(), String("catalogue: field of no table"));
      d.name = ColumnText(s.get(), 2);
      d.type = luint32(sqlite3_column_int64(s.get(), 3));
      if (!FindValueType(d.type)) throw xDBError(kErrFileNotOpened, get_Name(), String("catalogue: field type"));
      d.flags = luint16(sqlite3_column_int64(s.get(), 4));
      d.maxLength = luint32(sqlite3_column_int64(s.get(), 5));
      d.method = ColumnText(s.get(), 6);
      d.targetTableId = sqlite3_column_int64(s.get(), 7);
      d.onDelete = lint16(sqlite3_column_int64(s.get(), 8));
      d.linkName = ColumnText(s.get(), 9);
      t->AttachField(d);
    }
    if (rc != SQLITE_DONE) ThrowSqlite(mDb, rc);
  }
  for (auto& t : mTables) {
    // Every user table must be there with its columns; a short read means a damaged file.
    Stmt s = Prepare("SELECT " + t->RecIDColumn() + [&] {
      std::string cols;
      for (auto& f : t->Fields()) cols += ", " + QuoteId(f->get_Name());
      return cols;
    }() + " FROM " + QuoteId(t->get_Name()) + " LIMIT 0");
    (void)s;
  }
}

void Database_Imp::CloseHandle() {
  ForgetCursorBases(nullptr);
  DetachIndexStyles();
  DetachLinks();
  for (auto& t : mTables) t->Detach();
  mTables.clear();
  mClientStatements.Clear();
  mKernelStatements.Clear();
  mFiredRights.clear();
  mRecIDTexts.clear();
  mClientSql.clear();
  mRecIDVariants.clear();
  if (mDb) sqlite3_close_v2(mDb);
  mDb = nullptr;
  AllowPageCache(-mHeapAllowance);
  mHeapAllowance = 0;
  ++mSchemaStamp;
}

void Database_Imp::Create() {
  RequireClosed();
  const String location = mPath;
  const std::string target = KernelFilePath(location);
  if (target.empty()) throw xDBError(kErrFileMissing, String("(no location)"));
  RefuseCompanionFile(location);
  RequireNewDatabaseFile(location);
  // Made whole in a working file of its own and put in place with one rename: a Create that
  // fails (a full disk) leaves nothing under the name; a kill leaves the working file, which
  // the next open or start deletes. What a killed one left goes first.
  RemoveWorkingFilesOf(target);
  const std::string aside = NewWorkingFile(target, "create");
  Keys keys;
  try {
    CreateInWorkingFile(aside);
    keys = CurrentKeys();
    Close();  // committed, the log folded in
  } catch (...) {
    if (mDb) CloseHandle();
    RemoveWorkingFile(aside);
    mPath = location;
    throw;
  }
  mPath = location;
  int error = 0;
  bool synced = false;
  RunSync([&] {
    synced = SyncFileAt(aside);
    error = errno;
  });
  if (!synced || !TakePlaceOf(aside, target)) {
    if (synced) error = errno;
    RemoveWorkingFile(aside);
    throw xOSFileError(kErrFileNotCreated, location, String::FromUTF8(std::strerror(error)));
  }
  mOpenKeys = keys;
  Open();
  RunSync([&] { SyncFolderOf(target); });
}

void Database_Imp::CreateInWorkingFile(const std::string& path) {
  put_LocationPath(String::FromUTF8(path));
  OpenWorkingFile(true);
}

void Database_Imp::OpenInWorkingFile() { OpenWorkingFile(false); }

void Database_Imp::OpenWorkingFile(bool create) {
  mInWorkingFile = true;
  try {
    OpenFile(create);
  } catch (...) {
    mInWorkingFile = false;
    throw;
  }
  mInWorkingFile = false;
}

void Database_Imp::Open() { OpenFile(false); }

void Database_Imp::Commit() {
  if (!mDb || sqlite3_get_autocommit(mDb)) return;
  char* err = nullptr;
  int rc = sqlite3_exec(mDb, "COMMIT", nullptr, nullptr, &err);
  if (err) sqlite3_free(err);
  if (rc == SQLITE_BUSY) {
    // A statement of ours still steps: done with, the commit goes through.
    for (auto& t : mTables) t->ResetStatements();
    rc = sqlite3_exec(mDb, "COMMIT", nullptr, nullptr, nullptr);
  }
  if (rc == SQLITE_OK) return;
  const std::string message = sqlite3_errmsg(mDb);
  // What could not be committed is not kept for a later commit to write after all.
  RollBack();
  throw xSqlError(kErrSql, String::FromUTF8("commit: " + message));
}

void Database_Imp::EndStatementsAndCommit() {
  for (auto& t : mTables) t->ResetStatements();
  Commit();
}

void Database_Imp::RollBack() {
  if (!sqlite3_get_autocommit(mDb)) sqlite3_exec(mDb, "ROLLBACK", nullptr, nullptr, nullptr);
  Touched();
}

void Database_Imp::Flush() {
  if (!mDb) return;
  EndStatementsAndCommit();
  // The checkpoint syncs the log, copies it into the database file and syncs that. It waits
  // for nobody: only a reader of another connection (none while the server runs) could
  // hold part of the log back. The checkpointer's connection may be checkpointing the file
  // at this moment (a busy answer): once it is done, this one runs.
  int rc = sqlite3_wal_checkpoint_v2(mDb, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  if (rc == SQLITE_BUSY) {
    DrainCheckpointer();
    rc = sqlite3_wal_checkpoint_v2(mDb, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  }
  if (rc != SQLITE_OK) ThrowSqlite(mDb, rc, "flush");
}

void Database_Imp::FoldLogBeforeClose() {
  if (!mDb) return;
  if (!CurrentKeys()) {
    const char* file = sqlite3_db_filename(mDb, "main");
    if (file && *file) drel::SyncForFlush(file);
    return;
  }
  const int rc = sqlite3_wal_checkpoint_v2(mDb, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  if (rc != SQLITE_OK) ThrowSqlite(mDb, rc, "flush");
}

void Database_Imp::Close() {
  if (!mDb) return;
  Flush();
  CloseHandle();
}

void Database_Imp::CloseWithLogFolded() {
  if (!mDb) return;
  EndStatementsAndCommit();
  RunSync([this] { FoldLogBeforeClose(); });
  Close();
}

int Database_Imp::OnWalCommit(void*, sqlite3* db, const char* schema, int pages) {
  if (pages >= kCheckpointPages) {
    const char* file = sqlite3_db_filename(db, schema);
    if (file && *file) CheckpointInBackground(file);
  }
  return SQLITE_OK;
}

void Database_Imp::FlushInBackground() {
  if (!mDb) return;
  EndStatementsAndCommit();
  const char* file = sqlite3_db_filename(mDb, "main");
  if (file && *file) CheckpointInBackground(file);
}

std::string Database_Imp::CommitForFlush() {
  if (!mDb) return std::string();
  EndStatementsAndCommit();
  const char* file = sqlite3_db_filename(mDb, "main");
  return file ? std::string(file) : std::string();
}

}  // namespace kernel

void FlushInBackground(const smart_ptr<I_Database>& db) {
  if (auto* d = db ? dynamic_cast<kernel::Database_Imp*>(db.get()) : nullptr) d->FlushInBackground();
}

std::string CommitForFlush(const smart_ptr<I_Database>& db) {
  auto* d = db ? dynamic_cast<kernel::Database_Imp*>(db.get()) : nullptr;
  return d ? d->CommitForFlush() : std::string();
}

std::string CommitForFlush(const smart_ptr<lsql::I_SqlDatabase>& db) {
  auto* d = db ? dynamic_cast<kernel::Database_Imp*>(db.get()) : nullptr;
  return d ? d->CommitForFlush() : std::string();
}

namespace {

// Whether the log open at fd is a file this process has not synced the folder of: SQLite
// syncs a new log's folder with the log's first sync, its header's, which the VFSs leave to
// the flush that follows when the log was empty (PlainVfs.cpp, WriteOther). One entry for
// each database file flushed. Thread safe.
bool LogFolderUnsynced(const std::string& log, const struct stat& st) {
  static std::mutex lock;
  static std::map<std::string, std::pair<dev_t, ino_t>> synced;
  std::lock_guard<std::mutex> guard(lock);
  const std::pair<dev_t, ino_t> id(st.st_dev, st.st_ino);
  auto at = synced.find(log);
  if (at != synced.end() && at->second == id) return false;
  synced[log] = id;
  return true;
}

}  // namespace

void SyncForFlush(const std::string& file) {
  if (file.empty()) return;
  // Only the log is opened here: closing a descriptor of the database file itself would drop
  // the locks SQLite holds on it for this process. No log means no connection has the file
  // open (the last close folded the log in, with its syncs); one that a close removes while
  // this runs was folded in by that close.
  const std::string log = file + "-wal";
  const int fd = ::open(log.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return;
    throw xOSFileError(kErrFileNotOpened, String::FromUTF8(kernel::FileNameOf(log)), String::FromUTF8(std::strerror(errno)));
  }
  // The log is folded in first: the checkpoint on the checkpointer's connection (of the
  // file's VFS, plain or encrypted) syncs the log, folds it in and syncs the file, as far as
  // the readers of the moment let it. The log's own sync then covers what is not in the
  // synced file: every commit not there is in the log, which is emptied only after a
  // checkpoint synced the file with all it folded in.
  kernel::CheckpointAndWait(file);
  const bool synced = ::fdatasync(fd) == 0;
  const int error = errno;
  struct stat st {};
  const bool known = ::fstat(fd, &st) == 0;
  ::close(fd);
  if (!synced) throw xOSFileError(kErrFileNotWritten, String::FromUTF8(log), String::FromUTF8(std::strerror(error)));
  if (!known || LogFolderUnsynced(log, st)) SyncFolderOf(log);
  NoteSync("flush", file);
}

void FlushThroughSyncRunner(const smart_ptr<I_Database>& db) {
  const std::string file = CommitForFlush(db);
  RunThroughSyncRunner([&] { SyncForFlush(file); });
}

void CloseWithLogFolded(const smart_ptr<I_Database>& db) {
  if (auto* d = db ? dynamic_cast<kernel::Database_Imp*>(db.get()) : nullptr)
    d->CloseWithLogFolded();
  else if (db && db->get_IsOpen())
    db->Close();
}

namespace kernel {

void Database_Imp::ThrowOut() {
  // The files go: nothing of the log is folded in, nothing synced (SQLite's close would
  // checkpoint the last connection's log, with its syncs).
  if (mDb) {
    sqlite3_db_config(mDb, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    CloseHandle();
  }
  RemoveDatabaseFiles(KernelFilePath(mPath));
}

void RemoveDatabaseFiles(const std::string& file) {
  FileReplacement replacement;
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) ::unlink((file + suffix).c_str());
  RemoveWorkingFilesOf(file);
}

void Database_Imp::FormatChanged() {
  if (gpCurrentClientHandler) gpCurrentClientHandler->SyncDateTimeFormat(smart_ptr<I_Database>(this));
}

void Database_Imp::CursorGone(Cursor_Imp* c) {
  mCursors.erase(std::remove(mCursors.begin(), mCursors.end(), c), mCursors.end());
}

// ---- tables and links ----

Table_Imp* Database_Imp::FindTable(const String& name) const {
  for (auto& t : mTables)
    if (t->get_Name().EqualsNoCase(name)) return t.get();
  return nullptr;
}

Table_Imp* Database_Imp::FindTableById(lint64 id) const {
  for (auto& t : mTables)
    if (t->Id() == id) return t.get();
  return nullptr;
}

smart_ptr<I_Table> Database_Imp::get_Table(luint32 index) const {
  if (index < 1 || index > mTables.size()) return nullptr;
  return smart_ptr<I_Table>(mTables[index - 1].get());
}

smart_ptr<I_Table> Database_Imp::get_Table(const String& name) const {
  return smart_ptr<I_Table>(FindTable(name));
}

smart_ptr<I_Table> Database_Imp::GetTableByID(lint32 id) const { return smart_ptr<I_Table>(FindTableById(id)); }

void Database_Imp::CheckTableName(const String& name) const {
  if (name.isEmpty() || IsReservedName(name)) throw xTableError(kErrTableExists, name);
  if (FindTable(name)) throw xTableError(kErrTableExists, name);
}

smart_ptr<I_Table> Database_Imp::CreateTable(const String& name, lint16 storage, lint16 kind, luint32) {
  Handle();
  // Structure changes need the rights of their effect, as their SQL statements do.
  RequireRight(this, kPrivInsert);
  CheckTableName(name);
  StructureChange change(this);
  Exec("CREATE TABLE " + QuoteId(name) + " (" + dialect::kRecIDColumn + ")");
  Stmt s = Prepare("INSERT INTO _lk_tables(name, storage, kind) VALUES(?, ?, ?)");
  std::string n = name.ToUTF8();
  sqlite3_bind_text(s.get(), 1, n.c_str(), int(n.size()), SQLITE_TRANSIENT);
  sqlite3_bind_int(s.get(), 2, storage);
  sqlite3_bind_int(s.get(), 3, kind);
  if (sqlite3_step(s.get()) != SQLITE_DONE) ThrowSqlite(mDb, sqlite3_errcode(mDb));
  smart_ptr<Table_Imp> t(new Table_Imp(this, sqlite3_last_insert_rowid(mDb), name, kKernelRecID));
  mTables.push_back(t);
  SchemaChanged();
  change.Done();
  return smart_ptr<I_Table>(t.get());
}

void Database_Imp::DropTable(smart_ptr<I_Table> table) {
  Handle();
  RequireRight(this, kPrivDelete);
  Table_Imp* t = table ? dynamic_cast<Table_Imp*>(table.get()) : nullptr;
  if (!t || t->Db() != this) throw xTableError(kErrTableNotFound, table ? table->get_Name() : String("(none)"));
  StructureChange change(this);
  SchemaChanged();
  // Its links of other kinds go with it, and the pointers of other tables into it.
  DropLinksOf(t, nullptr);
  for (auto& other : mTables) {
    if (other.get() == t) continue;
    std::vector<Field_Imp*> doomed;
    for (auto& f : other->Fields())
      if (f->Def().type == kTypeObjectPtr && f->Def().targetTableId == t->Id()) doomed.push_back(f.get());
    for (Field_Imp* f : doomed) other->DropField(smart_ptr<I_Field>(f));
  }
  for (auto& f : t->Fields()) {
    f->DropExtras();
    Exec("DROP TRIGGER IF EXISTS " + QuoteId("_lk_ptr_" + std::to_string(f->Def().id)));
  }
  Exec("DROP TABLE " + QuoteId(t->get_Name()));
  ForgetLocales(this, 1, t->Id());
  Stmt s = Prepare("DELETE FROM _lk_fields WHERE table_id = ?");
  sqlite3_bind_int64(s.get(), 1, t->Id());
  sqlite3_step(s.get());
  Stmt s2 = Prepare("DELETE FROM _lk_tables WHERE id = ?");
  sqlite3_bind_int64(s2.get(), 1, t->Id());
  if (sqlite3_step(s2.get()) != SQLITE_DONE) ThrowSqlite(mDb, sqlite3_errcode(mDb));
  ForgetCursorBases(t);
  smart_ptr<Table_Imp> hold(t);
  mTables.erase(std::find(mTables.begin(), mTables.end(), hold));
  t->Detach();
  SchemaChanged();
  change.Done();
}

luint32 Database_Imp::get_IndexCount() const {
  luint32 n = 0;
  for (auto& t : mTables)
    for (auto& f : t->Fields())
      if (f->Def().flags & (kFieldIndexed | kFieldUnique)) ++n;
  return n;
}

void Database_Imp::Compact() {
  // VACUUM runs outside a transaction: what the request changed is committed first. It reads
  // the log too, so nothing need be folded in (nor synced, under the kernel lock) before it;
  // its own commit goes to the log, as any change does.
  EndStatementsAndCommit();
  Exec("VACUUM");
}

void Database_Imp::Reindex() {
  BeginWrite();
  Exec("REINDEX");
}

namespace {

// Whether path and the folder of to are on one file system (a rename can move path there).
bool OnOneFileSystem(const std::string& path, const std::string& to) {
  const size_t slash = to.find_last_of('/');
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : to.substr(0, slash);
  struct stat a, b;
  return ::stat(path.c_str(), &a) == 0 && ::stat(folder.c_str(), &b) == 0 && a.st_dev == b.st_dev;
}

// Copies the bytes of the file at from into the (empty) file at to; raises xOSFileError
// 0x59505 with name and the system's reason when it cannot. Noted by the sync probe as
// "copy <to's name>" once done.
void CopyBytes(const std::string& from, const std::string& to, const String& name) {
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  const int out = ::open(to.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
  bool copied = in >= 0 && out >= 0;
  char buffer[1 << 16];
  for (ssize_t n; copied && (n = ::read(in, buffer, sizeof buffer)) != 0;) {
    copied = n > 0;
    for (ssize_t done = 0; copied && done < n;) {
      const ssize_t written = ::write(out, buffer + done, size_t(n - done));
      copied = written > 0;
      done += written;
    }
  }
  const int error = errno;
  if (in >= 0) ::close(in);
  if (out >= 0 && ::close(out) != 0) copied = false;
  if (!copied) throw xOSFileError(kErrFileNotOpened, name, String::FromUTF8(std::strerror(error)));
  NoteSync("copy", to);
}

// Moves the finished file at from to the file at to (made by the caller, or new with mode
// 0600) with one rename: where both are on one file system, from itself; else a copy of its
// bytes made whole in a working file beside to first. The file renamed is synced before the
// rename and the folder of to after it, so that to is as it was or whole after a kill and
// after a power loss too.
void MoveFile(const std::string& from, const std::string& to) {
  if (OnOneFileSystem(from, to)) {
    SyncBeforeRename(from, String::FromUTF8(FileNameOf(to)));
    bool renamed = false;
    {
      FileReplacement replacement;
      renamed = ::rename(from.c_str(), to.c_str()) == 0;
    }
    if (renamed) {
      RunSync([&] { SyncFolderOf(to); });
      return;
    }
    if (errno != EXDEV) throw xOSFileError(kErrFileNotOpened, String::FromUTF8(FileNameOf(to)), String::FromUTF8(std::strerror(errno)));
  }
  const std::string copy = NewWorkingFile(to, "clone");
  const String name = String::FromUTF8(FileNameOf(to));
  // The finished file is this call's alone: its bytes are copied with the sync that follows,
  // where the host lets its locks go.
  SyncWorkingFile(copy, name, [&] { CopyBytes(from, copy, name); });
  int error = 0;
  {
    FileReplacement replacement;
    if (::rename(copy.c_str(), to.c_str()) != 0) error = errno;
  }
  if (error != 0) {
    RemoveWorkingFile(copy);
    throw xOSFileError(kErrFileNotOpened, name, String::FromUTF8(std::strerror(error)));
  }
  ::unlink(from.c_str());
  RunSync([&] { SyncFolderOf(to); });
}

// VACUUM INTO leaves its copy in rollback-journal mode, which the copy's first open as a
// database would switch to the log with a commit that syncs a journal and the file, under
// the locks. The working copy (nobody else's) is switched here, without a journal or syncs:
// it is synced once, whole, before it takes its name.
void SwitchCopyToLog(const std::string& path, const Keys& keys) {
  sqlite3* copy = nullptr;
  int rc = ConnectFile(path, keys, SQLITE_OPEN_READWRITE, &copy);
  if (rc == SQLITE_OK)
    rc = sqlite3_exec(copy, "PRAGMA synchronous=OFF; PRAGMA journal_mode=OFF; PRAGMA journal_mode=WAL", nullptr, nullptr,
                      nullptr);
  const std::string why = copy ? sqlite3_errmsg(copy) : sqlite3_errstr(rc);
  if (sqlite3_close_v2(copy) != SQLITE_OK && rc == SQLITE_OK) rc = SQLITE_ERROR;
  if (rc != SQLITE_OK) throw xDBError(kErrFileNotOpened, String::FromUTF8(FileNameOf(path)), String::FromUTF8(why));
}

}  // namespace

void Database_Imp::CloneDBToPath(const String& path, bool withData) {
  Handle();
  // A copy of the file carries every record, as a dump does.
  RequireRight(this, kPrivRead);
  // VACUUM runs outside a transaction: what the request changed is committed first. The copy
  // reads the log too, so nothing need be folded in (nor synced) before it.
  EndStatementsAndCommit();
  const std::string p = path.ToUTF8();
  if (p.empty()) throw xDBError(kErrFileMissing, String("(no location)"));
  // The copy is made in a working file beside this database (VACUUM INTO writes into an
  // empty file as it finds it: made 0600) and goes to path only when it is whole, so that a
  // kill leaves nothing but the working file, which the next open or start deletes.
  const std::string working = NewWorkingFile(KernelFilePath(mPath), "clone");
  try {
    // The copy of an encrypted database is encrypted with its keys.
    const Keys keys = CurrentKeys();
    {
      // SQLite syncs neither the copy nor its emptying: the working file is synced once,
      // whole, before it takes its name (MoveFile), where the host lets its locks go.
      DeferredSyncs deferred(working);
      Stmt s = Prepare("VACUUM INTO ?");
      sqlite3_bind_text(s.get(), 1, working.c_str(), int(working.size()), SQLITE_TRANSIENT);
      SetOpeningKeys(keys);
      const int copied = sqlite3_step(s.get());
      SetOpeningKeys(nullptr);
      if (copied != SQLITE_DONE) ThrowSqlite(mDb, sqlite3_errcode(mDb));
      if (!withData) EmptyCopy(working, keys);
      SwitchCopyToLog(working, keys);
    }
    // Done with this database: its syncs may let the host's locks go (the copy is whole and
    // no statement of it steps).
    MoveFile(working, p);
  } catch (...) {
    RemoveWorkingFile(working);
    throw;
  }
}

void Database_Imp::EmptyCopy(const std::string& p, const Keys& keys) {
  // The copy without the records: its tables emptied in place, then rewritten small.
  sqlite3* copy = nullptr;
  if (ConnectFile(p, keys, SQLITE_OPEN_READWRITE, &copy) != SQLITE_OK) throw xDBError(kErrFileNotOpened, get_Name());
  // Its indexes order text by the collations of this database's fields and styles.
  try {
    RegisterCollationsOn(this, copy);
  } catch (const xException&) {
    sqlite3_close_v2(copy);
    throw;
  }
  // A working file whose syncs are deferred (CloneDBToPath).
  std::string empty = "BEGIN;";
  for (auto& t : mTables) empty += "DELETE FROM " + QuoteId(t->get_Name()) + ";";
  empty += "COMMIT; VACUUM";
  char* err = nullptr;
  const int rc = sqlite3_exec(copy, empty.c_str(), nullptr, nullptr, &err);
  const std::string why = err ? err : "";
  sqlite3_free(err);
  sqlite3_close_v2(copy);
  if (rc != SQLITE_OK) throw xDBError(kErrFileNotOpened, get_Name(), String::FromUTF8(why));
}

// ---- SQL ----

void Database_Imp::RunKernelTrigger(const String& statement) {
  const std::string text = statement.ToUTF8();
  RefuseReservedNames(text);
  auto fieldsOf = [this](const std::string& table) { return FieldListOf(table); };
  auto recIdOf = [this](const std::string& table) {
    Table_Imp* t = FindTable(String::FromUTF8(table));
    return t ? t->RecIDColumn() : std::string();
  };
  dialect::TriggerPlan plan = dialect::TranslateTrigger(text, fieldsOf, recIdOf);
  // A trigger acts later for whoever fires it: making one (and dropping the one it
  // replaces) needs every record right.
  const luint32 allowed = RequireStatementRights(this, kPrivRecords);
  StructureChange change(this);
  // Drop the earlier parts of a trigger of this name (OR REPLACE, or a re-creation).
  std::vector<std::string> old;
  {
    Stmt s = Prepare("SELECT name FROM sqlite_master WHERE type = 'trigger' AND (name = ?1 OR name GLOB ?1 || '__[0-9]*')");
    sqlite3_bind_text(s.get(), 1, plan.name.c_str(), int(plan.name.size()), SQLITE_TRANSIENT);
    while (sqlite3_step(s.get()) == SQLITE_ROW) old.push_back(reinterpret_cast<const char*>(sqlite3_column_text(s.get(), 0)));
  }
  if (!old.empty() && !plan.replace) throw xSqlError(kErrSql, String::FromUTF8("trigger " + plan.name + " already exists"));
  for (const std::string& n : old) Exec("DROP TRIGGER " + QuoteId(n));
  for (const std::string& sql : plan.triggers) {
    const char* tail = nullptr;
    Lease made = PrepareClientText(sql.data(), sql.data() + sql.size(), &tail);
    const int rc = made ? StepClientStatement(made, allowed) : SQLITE_DONE;
    if (rc != SQLITE_DONE) ThrowSqlite(mDb, rc);
  }
  Stmt s = Prepare("INSERT OR REPLACE INTO _lk_triggers(name, statement) VALUES(?, ?)");
  sqlite3_bind_text(s.get(), 1, plan.name.c_str(), int(plan.name.size()), SQLITE_TRANSIENT);
  sqlite3_bind_text(s.get(), 2, text.c_str(), int(text.size()), SQLITE_TRANSIENT);
  if (sqlite3_step(s.get()) != SQLITE_DONE) ThrowSqlite(mDb, sqlite3_errcode(mDb));
  SchemaChanged();
  change.Done();
}

namespace {

// The kernel type of a column that SQL declared: the kernel's type names and SQLite's usual
// ones; the number in parentheses is a string's maximum length.
struct DeclaredType {
  const char* name;
  luint32 type;
};
const DeclaredType kDeclaredTypes[] = {
    {"BOOLEAN", kTypeBoolean},  {"BOOL", kTypeBoolean},     {"BYTE", kTypeByte},        {"TINYINT", kTypeByte},
    {"SHORT", kTypeShort},      {"SMALLINT", kTypeShort},   {"USHORT", kTypeUShort},    {"MEDIUM", kTypeMedium},
    {"UMEDIUM", kTypeUMedium},  {"LONG", kTypeLong},        {"INT", kTypeLong},         {"ULONG", kTypeULong},
    {"INTEGER", kTypeLLong},    {"LLONG", kTypeLLong},      {"BIGINT", kTypeLLong},     {"ULLONG", kTypeULLong},
    {"FLOAT", kTypeFloat},      {"DOUBLE", kTypeDouble},    {"REAL", kTypeDouble},      {"NUMERIC", kTypeDouble},
    {"DECIMAL", kTypeDecimal},  {"DATE", kTypeDate},        {"TIME", kTypeTime},        {"DATETIME", kTypeDateTime},
    {"TIMESTAMP", kTypeDateTime}, {"STRING", kTypeString},  {"CHAR", kTypeString},      {"VARCHAR", kTypeVarChar},
    {"TEXT", kTypeText},        {"BLOB", kTypeBLOB},        {"PICTURE", kTypePicture},  {"OBJECTPTR", kTypeObjectPtr},
};

FieldDef DefOfColumn(const std::string& name, const std::string& declared, bool notNull) {
  FieldDef d;
  d.name = String::FromUTF8(name);
  d.type = kTypeText;
  std::string up;
  for (char c : declared) up += char(std::toupper(static_cast<unsigned char>(c)));
  std::string word = up.substr(0, up.find_first_of(" (\t"));
  for (const DeclaredType& t : kDeclaredTypes)
    if (word == t.name) d.type = t.type == kTypeObjectPtr ? kTypeULong : t.type;
  size_t open = up.find('(');
  if (open != std::string::npos && FindValueType(d.type)->kind == EValueKind::kText)
    d.maxLength = luint32(std::strtoul(up.c_str() + open + 1, nullptr, 10));
  d.flags = notNull ? 0 : kFieldNullable;
  return d;
}

}  // namespace

void Database_Imp::SyncCatalogue() {
  struct Column {
    std::string name, declared;
    bool notNull;
    bool generated;  // a generated column: a method field's, or none of the kernel's
  };
  auto columnsOf = [this](const std::string& table) {
    std::vector<Column> cols;
    Stmt s = Prepare("SELECT name, type, \"notnull\", hidden FROM pragma_table_xinfo(?) WHERE hidden IN (0, 2, 3)");
    sqlite3_bind_text(s.get(), 1, table.c_str(), int(table.size()), SQLITE_TRANSIENT);
    while (sqlite3_step(s.get()) == SQLITE_ROW)
      cols.push_back({reinterpret_cast<const char*>(sqlite3_column_text(s.get(), 0)),
                      reinterpret_cast<const char*>(sqlite3_column_text(s.get(), 1)), sqlite3_column_int(s.get(), 2) != 0,
                      sqlite3_column_int(s.get(), 3) != 0});
    return cols;
  };
  // Every ordinary table of the file is a kernel table: not the catalogue's and SQLite's own,
  // nor the shadow tables of a virtual table, nor a WITHOUT ROWID table, whose records have
  // no numbers (SQL still reaches those as SQLite has them).
  std::vector<std::string> names;
  {
    Stmt s = Prepare(
        "SELECT l.name FROM pragma_table_list AS l JOIN sqlite_master AS m ON m.name = l.name "
        "WHERE l.schema = 'main' AND l.type = 'table' AND l.wr = 0 AND m.type = 'table' "
        "AND l.name NOT LIKE '\\_lk\\_%' ESCAPE '\\' AND l.name NOT LIKE 'sqlite\\_%' ESCAPE '\\' "
        "ORDER BY m.rowid");
    while (sqlite3_step(s.get()) == SQLITE_ROW) names.push_back(reinterpret_cast<const char*>(sqlite3_column_text(s.get(), 0)));
  }
  BeginWrite();
  // Tables SQL dropped.
  for (size_t i = mTables.size(); i-- > 0;) {
    Table_Imp* t = mTables[i].get();
    std::string n = t->get_Name().ToUTF8();
    if (std::find(names.begin(), names.end(), n) != names.end()) continue;
    ForgetLocales(this, 1, t->Id());
    DropLinksOf(t, nullptr);
    Stmt f = Prepare("DELETE FROM _lk_fields WHERE table_id = ?");
    sqlite3_bind_int64(f.get(), 1, t->Id());
    sqlite3_step(f.get());
    Stmt d = Prepare("DELETE FROM _lk_tables WHERE id = ?");
    sqlite3_bind_int64(d.get(), 1, t->Id());
    sqlite3_step(d.get());
    ForgetCursorBases(t);
    smart_ptr<Table_Imp> hold(t);
    mTables.erase(mTables.begin() + lint64(i));
    t->Detach();
  }
  for (const std::string& n : names) {
    std::vector<Column> cols = columnsOf(n);
    Table_Imp* t = FindTable(String::FromUTF8(n));
    if (!t) {
      bool declaresRecID = false;
      const std::string recID = RecIDColumnOf(n, &declaresRecID);
      if (recID.empty()) continue;  // every name of the rowid taken by a column: no record numbers
      Stmt s = Prepare("INSERT INTO _lk_tables(name, storage, kind) VALUES(?, 0, 0)");
      sqlite3_bind_text(s.get(), 1, n.c_str(), int(n.size()), SQLITE_TRANSIENT);
      if (sqlite3_step(s.get()) != SQLITE_DONE) ThrowSqlite(mDb, sqlite3_errcode(mDb));
      mTables.push_back(
          smart_ptr<Table_Imp>(new Table_Imp(this, sqlite3_last_insert_rowid(mDb), String::FromUTF8(n), recID)));
      t = mTables.back().get();
      if (declaresRecID && recID != kKernelRecID) GuardRecIDs(t);
    }
    // The kernel's RecID column is no field; a column of that name in a table made by SQL is.
    const bool kernelRecID = t->RecIDColumn() == kKernelRecID;
    // Fields whose columns went, then columns that are new.
    std::vector<Field_Imp*> gone;
    for (auto& f : t->Fields()) {
      bool there = false;
      for (const Column& c : cols) there = there || f->get_Name().EqualsNoCase(String::FromUTF8(c.name));
      if (!there) gone.push_back(f.get());
    }
    for (Field_Imp* f : gone) t->RemoveFieldRow(f);
    for (const Column& c : cols) {
      if (c.generated || (kernelRecID && strcasecmp(c.name.c_str(), "RecID") == 0) ||
          t->FindField(String::FromUTF8(c.name)))
        continue;
      FieldDef d = DefOfColumn(c.name, c.declared, c.notNull);
      t->InsertFieldRow(d);
      t->AttachField(d);
    }
  }
}

void Database_Imp::GuardRecIDs(Table_Imp* t) {
  // A RecID column the statement declared itself: the bounds that kRecIDColumn gives the
  // kernel's tables, kept by triggers.
  const std::string name = t->get_Name().ToUTF8();
  const std::string table = QuoteId(name), id = std::to_string(t->Id());
  const std::string refuse =
      " WHEN NOT (typeof(NEW.\"RecID\") = 'integer' AND NEW.\"RecID\" BETWEEN 1 AND 4294967295) "
      "BEGIN SELECT RAISE(ABORT, 'RecID out of range (1 to 4294967295)'); END";
  Exec("CREATE TRIGGER " + QuoteId("_lk_recid_insert_" + id) + " AFTER INSERT ON " + table + refuse);
  Exec("CREATE TRIGGER " + QuoteId("_lk_recid_update_" + id) + " AFTER UPDATE OF \"RecID\" ON " + table + refuse);
}

namespace {

// Whether SQLite's error message says that a column named RecID (perhaps qualified) is not
// there.
bool MissesRecID(const char* message) {
  if (!message) return false;
  const char* const kColumn = "no such column: ";
  if (std::strncmp(message, kColumn, std::strlen(kColumn)) == 0) {
    const char* name = message + std::strlen(kColumn);
    const char* dot = std::strrchr(name, '.');
    return strcasecmp(dot ? dot + 1 : name, "RecID") == 0;
  }
  // "table t has no column named RecID" (an INSERT's column list)
  const char* const kNamed = " has no column named ";
  const char* named = std::strstr(message, kNamed);
  return std::strncmp(message, "table ", 6) == 0 && named && strcasecmp(named + std::strlen(kNamed), "RecID") == 0;
}

// Whether [at, end) holds no statement (blanks, comments and ';' only).
bool IsBlank(sqlite3* db, const char* at, const char* end) {
  while (at < end) {
    sqlite3_stmt* s = nullptr;
    const char* tail = nullptr;
    const int rc = sqlite3_prepare_v2(db, at, int(end - at), &s, &tail);
    const bool statement = s != nullptr;
    sqlite3_finalize(s);
    if (rc != SQLITE_OK || statement || tail == at) return false;
    at = tail;
  }
  return true;
}

}  // namespace

Lease Database_Imp::PrepareClientStatement(const char* at, const char* end, const char** tail, std::string& text) {
  const std::string rest(at, end);
  RecIDText unkept;  // the translation of a text too long to keep
  const RecIDText* use = nullptr;
  auto known = mRecIDTexts.find(rest);
  if (known != mRecIDTexts.end()) use = &known->second;
  else {
    try {
      Lease s = PrepareClientText(at, end, tail);
      text.assign(at, *tail);
      return s;
    } catch (const xSqlError&) {
      if (!MissesRecID(sqlite3_errmsg(mDb))) throw;
      // RecID of a table made by SQL: its rowid. The client's own error stands when that
      // does not help either.
      const size_t length = dialect::FirstStatementLength(rest);
      std::string translated = dialect::RecIDAsRowid(rest.substr(0, length));
      bool whole = false;
      {
        ClientText scope = ClientScope();
        sqlite3_stmt* s = nullptr;
        const char* translatedTail = nullptr;
        whole = sqlite3_prepare_v2(mDb, translated.data(), int(translated.size()), &s, &translatedTail) == SQLITE_OK &&
                IsBlank(mDb, translatedTail, translated.data() + translated.size());
        sqlite3_finalize(s);
      }
      if (!whole) throw;
      if (KeepsText(rest, translated)) {
        if (mRecIDTexts.size() >= kRecIDTextsKept) mRecIDTexts.clear();
        use = &mRecIDTexts.emplace(rest, RecIDText{length, std::move(translated)}).first->second;
      } else {
        unkept = RecIDText{length, std::move(translated)};
        use = &unkept;
      }
    }
  }
  const RecIDText& t = *use;
  const char* translatedTail = nullptr;
  Lease s = PrepareClientText(t.text.data(), t.text.data() + t.text.size(), &translatedTail);
  *tail = at + t.length;
  text = t.text;
  return s;
}

// The table every column of the statement comes from (ignoring computed ones), when that is
// one kernel table.
Table_Imp* Database_Imp::SourceTable(sqlite3_stmt* stmt, int columns) const {
  Table_Imp* base = nullptr;
  const char* baseName = nullptr;  // the name SQLite gave base's columns
  for (int c = 0; c < columns; ++c) {
    const char* table = sqlite3_column_table_name(stmt, c);
    if (!table) continue;
    const char* schema = sqlite3_column_database_name(stmt, c);
    if (!schema || std::strcmp(schema, "main") != 0) return nullptr;
    if (baseName && std::strcmp(baseName, table) == 0) continue;
    Table_Imp* t = FindTable(String::FromUTF8(table));
    if (!t || (base && base != t)) return nullptr;
    base = t;
    baseName = table;
  }
  return base;
}

smart_ptr<Cursor_Imp> Database_Imp::MakeCursor(Lease plain, const std::string& sql, const String& query,
                                               Binder& binder, bool changeable, luint32 allowed) {
  const int columns = sqlite3_column_count(plain.get());
  if (columns == 0) throw xSqlError(kErrSql, String("the statement gives no rows"));
  // The cursor's records are those of the base table when the statement gives one row per
  // record of one kernel table: then the same statement with the record number added as its
  // last column (the client's columns keep their positions) gives the RecIDs, for the
  // cursor's record set and its changes. Any other statement is used as it is.
  Lease withRecID;
  Table_Imp* base = SourceTable(plain.get(), columns);
  if (base) {
    std::string key = sql + '\n' + base->RecIDColumn();
    auto known = mRecIDVariants.find(key);
    std::string variant;
    if (known != mRecIDVariants.end()) variant = known->second;
    else {
      variant = dialect::WithRecIDColumn(sql, base->RecIDColumn());
      if (KeepsText(key, variant)) {
        if (mRecIDVariants.size() >= kClientTextsKept) mRecIDVariants.clear();
        mRecIDVariants.emplace(std::move(key), variant);
      }
    }
    if (!variant.empty()) {
      const char* tail = nullptr;
      try {
        withRecID = PrepareClientText(variant.data(), variant.data() + variant.size(), &tail);
      } catch (const xSqlError&) {
        withRecID = Lease();
      }
    }
    // The variant reads what the statement reads and nothing else.
    if (withRecID && !(sqlite3_column_count(withRecID.get()) == columns + 1 &&
                       SourceTable(withRecID.get(), columns + 1) == base &&
                       (withRecID.tag() & ~plain.tag()) == 0))
      withRecID = Lease();
    if (!withRecID) base = nullptr;
  }
  Lease& use = withRecID ? withRecID : plain;
  binder.Bind(use.get());
  smart_ptr<Cursor_Imp> cursor(new Cursor_Imp(this, query, changeable));
  ClientText scope = ClientScope();
  StepRights rights(mConfinement, allowed);
  try {
    cursor->Fill(use.get(), withRecID ? columns : -1, base);
  } catch (const xException&) {
    KeepSeenRights(use, rights.seen());
    // Refused for a right that was not asked for: the refusal names the right.
    if (rights.late()) RequireStatementRights(this, rights.late());
    throw;
  }
  KeepSeenRights(use, rights.seen());
  return cursor;
}

namespace {

// What SQLite reads of a client's statement text, as UTF-8: the text up to its first NUL, as
// SQLite's own exec reads it (what follows is not SQL, nor a statement of the server's or a
// kernel trigger). False, and nothing converted, for a text past the bound.
bool ClientTextUtf8(const String& text, std::string& utf8) {
  // Every UTF-16 unit becomes a UTF-8 byte at least: a text with more units than the bound
  // before its first NUL is refused before its conversion.
  if (!text.get_IsSingleByte() && text.length() > kStatementTextBytesLimit) {
    const UChar* units = text.u_str();
    const UChar* past = units + kStatementTextBytesLimit + 1;
    if (std::find(units, past, UChar(0)) == past) return false;
  }
  utf8 = text.ToUTF8();
  utf8.erase(std::min(utf8.find('\0'), utf8.size()));
  return utf8.size() <= kStatementTextBytesLimit;
}

// Whether read (of the UTF-8 text) says yes to statement as the SQL layer would run it; false
// for a text past the bound, and when there is no memory for its conversion.
template <class Read>
bool PeekClientText(const String& statement, Read read) {
  try {
    std::string utf8;
    return ClientTextUtf8(statement, utf8) && read(utf8);
  } catch (const std::bad_alloc&) {
    return false;
  }
}

}  // namespace

}  // namespace kernel

bool lsql::IsKillConnection(const String& statement, luint32* connectionId) {
  return kernel::PeekClientText(
      statement, [connectionId](const std::string& text) { return kernel::dialect::ParseKillConnection(text, connectionId); });
}

bool lsql::IsCreateDatabase(const String& statement) {
  return kernel::PeekClientText(statement, [](const std::string& text) { return kernel::dialect::IsCreateDatabase(text); });
}

bool lsql::IsServerStatement(const String& statement) {
  return kernel::PeekClientText(statement, [](const std::string& text) { return kernel::dialect::IsServerStatement(text); });
}

namespace kernel {

Database_Imp::RunResult Database_Imp::Run(const String& text, Binder& binder, bool selectOnly, bool wantCursor,
                                          bool changeable, KeptStatement* keep) {
  // This database stays the local connection's active one after the statement, also when
  // the statement made the server run statements of its own on other databases.
  struct ActiveAfterwards {
    Database_Imp* db;
    ~ActiveAfterwards() {
      if (IsLiveDatabase(db)) SetActiveDatabase(db);
    }
  } activeAfterwards{this};
  SetActiveDatabase(this);
  RunResult result;
  std::string utf8;
  if (!ClientTextUtf8(text, utf8)) RefuseStatementTextLength();
  dialect::ServerAnswer answer;
  // The statements that call back run before the file is needed: the acting client may open
  // or create this very database with one of them.
  if (dialect::RunServerStatement(utf8, selectOnly, *this, answer)) {
    // The answer is bound as a value: nothing the statement said becomes SQL text.
    if (!answer.value || !(selectOnly || wantCursor)) return result;
    Binder values;
    values.values = answer.value.get();
    const std::string sql = "SELECT ? AS " + answer.column;
    const char* tail = nullptr;
    Lease answerRow = PrepareClientText(sql.data(), sql.data() + sql.size(), &tail);
    const luint32 allowed = RequireStatementRights(this, answerRow.tag() & kPrivRecords);
    result.cursor = MakeCursor(std::move(answerRow), sql, text, values, false, allowed);
    result.gaveRows = true;
    return result;
  }
  // A text seen before (since the last schema change) is SQLite's SQL that passed the
  // names check, with its translation known.
  std::string sql;
  auto known = mClientSql.find(utf8);
  if (known != mClientSql.end()) sql = known->second;
  else {
    RefuseReservedNames(utf8);
    if (dialect::Recognize(utf8) == dialect::Kind::kKernelTrigger) {
      if (selectOnly) throw xSqlError(kErrSql, String("the statement gives no rows"));
      RunKernelTrigger(String::FromUTF8(utf8));
      return result;
    }
    auto fieldsOf = [this](const std::string& table) { return FieldListOf(table); };
    sql = dialect::AddInsertColumns(utf8, fieldsOf);
    if (KeepsText(utf8, sql)) {
      if (mClientSql.size() >= kClientTextsKept) mClientSql.clear();
      mClientSql.emplace(utf8, sql);
    }
  }
  const char* at = sql.c_str();
  const char* end = at + sql.size();
  int statements = 0;
  while (at < end) {
    const char* tail = nullptr;
    std::string one;
    Lease s = PrepareClientStatement(at, end, &tail, one);
    at = tail;
    if (!s) continue;  // blanks or a comment
    // Every right the statement needs is asked for before anything of it runs.
    const luint32 allowed = RequireStatementRights(this, s.tag() & kPrivRecords);
    result.ranAny = true;
    ++statements;
    bool rows = sqlite3_column_count(s.get()) > 0;
    if (rows && (selectOnly || wantCursor)) {
      result.cursor = MakeCursor(std::move(s), one, text, binder, changeable, allowed);
      result.gaveRows = true;
      if (selectOnly) return result;
      continue;
    }
    if (selectOnly) throw xSqlError(kErrSql, String("the statement gives no rows"));
    // A statement that changes the schema is a structure change with the catalogue's sync.
    std::unique_ptr<StructureChange> structure;
    if (!sqlite3_stmt_readonly(s.get())) {
      if (s.tag() & kChangesSchema) structure.reset(new StructureChange(this));
      else BeginWrite();
      for (auto& t : mTables) t->ResetStatements();
    }
    binder.Bind(s.get());
    result.changes += StepClientChange(s, allowed);
    if (!sqlite3_stmt_readonly(s.get())) {
      result.cursor.reset();
      result.gaveRows = false;
      if (structure) {
        SchemaChanged();
        SyncCatalogue();
        structure->Done();
      } else if (keep && statements == 1) {
        keep->statement = std::move(s);
        keep->allowed = allowed;
      }
    }
  }
  // A second statement, or blanks alone, leave nothing to run again.
  if (keep && statements != 1) keep->statement = Lease();
  return result;
}

luint32 Database_Imp::StepClientChange(Lease& s, luint32 allowed) {
  const sqlite3_int64 before = sqlite3_total_changes64(mDb);
  const int rc = StepClientStatement(s, allowed);
  if (rc != SQLITE_DONE) ThrowSqlite(mDb, rc);
  if (sqlite3_stmt_readonly(s.get())) return 0;
  mLastInserted = RecIDOf(sqlite3_last_insert_rowid(mDb));
  // sqlite3_changes keeps the count of the last INSERT, UPDATE or DELETE: a statement that
  // changed no record (CREATE TABLE, an UPDATE that matched nothing) adds nothing.
  return sqlite3_total_changes64(mDb) != before ? luint32(sqlite3_changes(mDb)) : 0;
}

smart_ptr<lsql::I_Cursor> Database_Imp::SqlSelect(const String& statement, lint16, lint16 lockType, lint16,
                                                  smart_ptr<ArrayOfValues> values) {
  Binder b;
  b.values = values.get();
  RunResult r = Run(statement, b, true, true, lockType >= 3);
  if (!r.cursor) throw xSqlError(kErrSql, String("the statement gives no rows"));
  return smart_ptr<lsql::I_Cursor>(r.cursor.get());
}

luint32 Database_Imp::SqlExecute(const String& statement, smart_ptr<ArrayOfValues> values) {
  Binder b;
  b.values = values.get();
  return Run(statement, b, false, false, false).changes;
}

luint32 Database_Imp::SqlExecute(const String& statement, smart_ptr<ArrayOfValueArrays> rows) {
  if (!rows || rows->get_Count() == 0) return SqlExecute(statement, smart_ptr<ArrayOfValues>());
  RequestTime request;
  // The first row runs as a one-row execute does; its statement, when the text is one that
  // changes records, runs again for every other row, bound anew. Nothing else runs between
  // two rows: the write transaction, the tables' statements and the active database stay as
  // the first row left them.
  KeptStatement kept;
  Binder first;
  first.values = rows->get_ItemAt(0).get();
  luint32 total = Run(statement, first, false, false, false, &kept).changes;
  for (luint32 i = 1; i < rows->get_Count(); ++i) {
    try {
      request.Check();
    } catch (const xSqlError&) {
      // As SQLite undoes the transaction of a change it interrupts: the request ended by its
      // time limit or an interrupt is undone whether that came within a row or between two.
      RollBack();
      throw;
    }
    Binder b;
    b.values = rows->get_ItemAt(i).get();
    if (!kept.statement) {
      total += Run(statement, b, false, false, false).changes;
      continue;
    }
    sqlite3_reset(kept.statement.get());
    sqlite3_clear_bindings(kept.statement.get());
    BeginWrite();
    b.Bind(kept.statement.get());
    total += StepClientChange(kept.statement, kept.allowed);
  }
  return total;
}

smart_ptr<lsql::QueryResult> Database_Imp::Query(const String& statement, luint16 options, lint16 lockType,
                                                 smart_ptr<ArrayOfValues> values) {
  Binder b;
  b.values = values.get();
  mLastInserted = 0;
  RunResult r = Run(statement, b, false, true, lockType >= 3);
  smart_ptr<lsql::QueryResult> q(new lsql::QueryResult());
  q->put_Flags(options);
  if (r.gaveRows && r.cursor) q->put_Cursor(smart_ptr<I_Unknown>(static_cast<lsql::I_Cursor*>(r.cursor.get())));
  else if (r.ranAny) q->put_ULong(r.changes);
  q->put_LastRecID(mLastInserted);
  return q;
}

smart_ptr<lsql::QueryResult> Database_Imp::SqlQuery(const String& statement, lint16, lint16 lockType, lint16,
                                                    smart_ptr<ArrayOfValues> values) {
  return Query(statement, 0, lockType, values);
}

smart_ptr<lsql::QueryResult> Database_Imp::SqlQueryEx(const String& statement, luint16 options, lint16,
                                                      lint16 lockType, lint16, smart_ptr<ArrayOfValues> values) {
  return Query(statement, options, lockType, values);
}

}  // namespace kernel
}  // namespace drel
