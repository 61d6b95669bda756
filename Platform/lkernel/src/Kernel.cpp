// Process-wide kernel state: start and shutdown, the acting client, the registry of live
// databases, the local SQL connection, statistics and the schema helpers.
#include "lkernel/Kernel.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <exception>

#include "Internal.h"

namespace drel {

I_ClientHandler* gpCurrentClientHandler = nullptr;
const char* const gKernelDatabaseExt = "lrdb";

namespace {
bool gStarted = false;
luint32 gClientId = 0;
smart_ptr<lsql::I_Server> gServer;
// Entries are raw pointers that hold no reference. RegisterDatabase and UnregisterDatabase keep
// the list in step with the objects, and a closed database can still be in it, so check get_IsOpen
// before using an entry.
std::vector<kernel::Database_Imp*> gDatabases;  // every live database object
// Not counted either; UnregisterDatabase clears it when this database leaves the registry, so it
// does not dangle.
kernel::Database_Imp* gActive = nullptr;       // the local connection's active database

// The local SQL connection: one object for the process.
class LocalConnection final : public Unknown_Imp<lsql::I_SqlConnection, lsql::I_SqlConnectionFlush> {
 public:
  void* QueryInterface(luint32 iid) override {
    static const InterfaceEntry kTable[] = {
        INTERFACE_ITEM(LocalConnection, lsql::I_SqlConnection, lsql::I_SqlConnection::kIID),
        INTERFACE_ITEM(LocalConnection, lsql::I_SqlConnectionFlush, lsql::I_SqlConnectionFlush::kIID),
        INTERFACE_END};
    return InterfaceTableQueryInterface(this, kTable, iid);
  }
  smart_ptr<lsql::I_SqlDatabase> get_ActiveDatabase() const override {
    return gActive ? smart_ptr<lsql::I_SqlDatabase>(gActive) : nullptr;
  }
  // The downcast is unchecked: any non-null database passed here must be a kernel::Database_Imp.
  // Null clears the active database.
  void put_ActiveDatabase(smart_ptr<lsql::I_SqlDatabase> db) override {
    gActive = db ? static_cast<kernel::Database_Imp*>(
                       static_cast<lsql::I_SqlDatabase*>(db->QueryInterface(lsql::I_SqlDatabase::kIID)))
                 : nullptr;
  }
  // Does nothing when no database is active or the active one is closed.
  void Flush() override {
    if (gActive && gActive->get_IsOpen()) gActive->Flush();
  }
};

// Expects a name already in lower case. The strict size test rejects a name that is only ".lrdb",
// so cutting the extension off a match never leaves an empty name.
bool EndsWithExt(const std::string& lowerName) {
  std::string ext = std::string(".") + gKernelDatabaseExt;
  return lowerName.size() > ext.size() && lowerName.compare(lowerName.size() - ext.size(), ext.size(), ext) == 0;
}

std::string LowerUTF8(const String& s) { return s.toLower().ToUTF8(); }
}  // namespace

int LorandelInit_imp(luint32 cacheBytes, const char*, const char*, const char*) {
  // The cache size applies to each database connection opened afterwards. Memory statistics cost a
  // global mutex on every allocation, and nothing reads them; the kernel counts SQLite's
  // memory itself (KernelHeap.cpp). Both are possible only before SQLite initialises, so the
  // first start decides.
  static const bool sConfigured = kernel::InstallKernelHeap() &&
                                  sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0) == SQLITE_OK &&
                                  (kernel::InstallEntryProbe() || true);
  (void)sConfigured;
  // Unlike the static above, this runs on every start, so a later call can change the cache size
  // for databases opened after it.
  kernel::gCacheBytes = cacheBytes;
  kernel::ResetStatementLimits();
  gStarted = true;
  return 1;
}

int LorandelInit2(int) { return 1; }

void LorandelShutDown() {
  // The checkpoint that runs ends first; each close below folds its own log in.
  kernel::StopCheckpointer();
  kernel::CloseAllDatabases();
  kernel::ReportEntryProbe();
  gServer.reset();
  // CloseAllDatabases does not clear this pointer itself, so it is dropped here.
  gActive = nullptr;
  gStarted = false;
}

bool IsKernelStarted() { return gStarted; }

void SetClientID(luint32 clientId) { gClientId = clientId; }
luint32 GetClientID() { return gClientId; }

// Clears the acting client only if it is the one going away; another client's id stays in place.
void OnClientDestroy(luint32 clientId) {
  if (gClientId == clientId) gClientId = 0;
}

// A commit failure in any database reaches the caller from here, after the others have had their
// turn.
void OnRequestEnd() { kernel::CommitAllDatabases(); }

// Finds an open database by name, ignoring case and with the extension optional: "Sales" finds
// "sales.lrdb", since 10 - 1 - 4 leaves the 5 characters "sales". It does not work the other way:
// "sales.lrdb" does not find a database named "sales". The first match in registration order wins;
// no match gives null.
smart_ptr<I_Database> get_Database(const String& name) {
  std::string want = LowerUTF8(name);
  for (kernel::Database_Imp* db : gDatabases) {
    if (!db->get_IsOpen()) continue;
    std::string have = LowerUTF8(db->get_Name());
    if (have == want || (EndsWithExt(have) && have.substr(0, have.size() - 1 - std::strlen(gKernelDatabaseExt)) == want))
      return smart_ptr<I_Database>(db);
  }
  return nullptr;
}

// Returns 0 when the path is empty or the file is missing, but raises kErrFileNotOpened when the
// file exists and no version can be read from it.
luint32 GetDatabaseVersionAt(const String& location) {
  const std::string path = kernel::KernelFilePath(location);
  struct stat st;
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return 0;
  // An encrypted file states its version in its plaintext header.
  kernel::CryptHeader header;
  if (kernel::ReadCryptHeader(path, &header)) return header.formatVersion;
  sqlite3* db = nullptr;
  // Read-only without the create flag, so asking for a version never creates a database file.
  int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  luint32 version = 0;
  bool ok = false;
  if (rc == SQLITE_OK) {
    // Lets the query wait for a lock held by another connection instead of failing at once.
    sqlite3_busy_timeout(db, kernel::kFileBusyMillis);
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT value FROM _lk_settings WHERE key = 'format'", -1, &s, nullptr) == SQLITE_OK &&
        sqlite3_step(s) == SQLITE_ROW) {
      version = luint32(sqlite3_column_int64(s, 0));
      ok = true;
    }
    // If the prepare failed, s is still null, and finalizing null is a harmless no-op.
    sqlite3_finalize(s);
  }
  // SQLite usually hands back a handle even when the open fails, so the close is needed on both
  // paths, and before the throw below.
  sqlite3_close(db);
  if (!ok) throw xDBError(kErrFileNotOpened, ExtractNameFromFullPath(location));
  return version;
}

namespace {
smart_ptr<I_Field> MakeField(const smart_ptr<I_Table>& table, const String& name, luint32 type,
                             luint16 flags, luint32 maxLength, const String& method) {
  if (!table) throw xTableError(kErrTableNotFound, String("(none)"));
  return table->CreateField(name, type, flags, maxLength, method);
}
}  // namespace

smart_ptr<I_Field> CreateStringField(const smart_ptr<I_Table>& table, const String& name, luint32 maxLength,
                                     luint16 flags, const String& methodText) {
  return MakeField(table, name, kTypeString, flags, maxLength, methodText);
}

smart_ptr<I_Field> CreateVarCharField(const smart_ptr<I_Table>& table, const String& name, luint32 maxLength,
                                      luint16 flags, const String& methodText) {
  return MakeField(table, name, kTypeVarChar, flags, maxLength, methodText);
}

smart_ptr<I_Field> CreateNumericField(const smart_ptr<I_Table>& table, const String& name, luint32 type,
                                      luint16 flags, const String& methodText) {
  return MakeField(table, name, type, flags, 0, methodText);
}

// Both tables must be kernel tables of the same database, as the field stores its target as a
// table id. Without a linkName, a pointer from Orders to Customers is named
// "Lnk_Orders_Customers"; a second pointer between the same two tables would get the same default.
smart_ptr<I_Field> CreateObjectPtr(const smart_ptr<I_Table>& table, const String& name,
                                   const smart_ptr<I_Table>& target, lint16 onDelete, luint16 flags,
                                   const String& linkName) {
  if (!table) throw xTableError(kErrTableNotFound, String("(none)"));
  if (!target) throw xTableError(kErrTableNotFound, String("(no target)"));
  auto* t = dynamic_cast<kernel::Table_Imp*>(table.get());
  auto* g = dynamic_cast<kernel::Table_Imp*>(target.get());
  if (!t || !g || t->Db() != g->Db())
    throw xTableError(kErrTableNotFound, String("object pointer tables"));
  kernel::FieldDef def;
  def.name = name;
  def.type = kTypeObjectPtr;
  def.flags = flags;
  def.targetTableId = g->Id();
  def.onDelete = onDelete;
  def.linkName = linkName.isEmpty() ? String("Lnk_") + t->get_Name() + String("_") + g->get_Name() : linkName;
  return smart_ptr<I_Field>(t->MakeField(def));
}

// Fields are numbered from 1. A blob or missing field adds a null item instead of being skipped,
// so values keep their field positions: text, blob, number gives value, null, value. A null table
// gives an empty array.
smart_ptr<ArrayOfValues> GetNotBLOBValues(const smart_ptr<I_Table>& table) {
  smart_ptr<ArrayOfValues> out(new ArrayOfValues());
  if (!table) return out;
  luint16 n = table->get_FieldCount();
  for (luint16 i = 1; i <= n; ++i) {
    smart_ptr<I_Field> f = table->get_Field(i);
    if (!f || IsBlobType(f->get_Type())) out->AddItem(nullptr);
    else out->AddItem(f->get_Value());
  }
  return out;
}

namespace lsql {
void SetServer(I_Server* server) { gServer = server; }
// The pointer is borrowed: gServer keeps the reference, and LorandelShutDown drops it.
I_Server* GetServer() { return gServer.get(); }

smart_ptr<I_SqlDatabase> CreateSqlDatabase(luint16 storageType) {
  return smart_ptr<I_SqlDatabase>(new kernel::Database_Imp(storageType));
}

// Created on first use and kept across LorandelShutDown. The object has no state of its own; the
// active database is in gActive.
smart_ptr<I_SqlConnection> GetLocalConnection() {
  static smart_ptr<I_SqlConnection> sConnection(new LocalConnection());
  return sConnection;
}
}  // namespace lsql

namespace kernel {
luint32 gCacheBytes = 0;

void RegisterDatabase(Database_Imp* db) { gDatabases.push_back(db); }
void UnregisterDatabase(Database_Imp* db) {
  gDatabases.erase(std::remove(gDatabases.begin(), gDatabases.end(), db), gDatabases.end());
  if (gActive == db) gActive = nullptr;
}
// Compares addresses without dereferencing db, so it can be asked about a pointer whose object may
// be gone.
bool IsLiveDatabase(const Database_Imp* db) {
  return std::find(gDatabases.begin(), gDatabases.end(), db) != gDatabases.end();
}
void SetActiveDatabase(Database_Imp* db) { gActive = db; }
void CommitAllDatabases() {
  // Every database is committed, also after one failed; the first failure is raised.
  std::exception_ptr failure;
  // Loops over a copy, so a change to the registry during a commit cannot invalidate the
  // iteration. Only xException is held back; any other exception ends the loop at once.
  for (Database_Imp* db : std::vector<Database_Imp*>(gDatabases)) {
    try {
      db->Commit();
    } catch (const xException&) {
      if (!failure) failure = std::current_exception();
    }
  }
  if (failure) std::rethrow_exception(failure);
}

void CloseAllDatabases() {
  // The open databases are collected first, so closing one may change gDatabases without
  // disturbing the loop.
  std::vector<Database_Imp*> open;
  for (Database_Imp* db : gDatabases)
    if (db->get_IsOpen()) open.push_back(db);
  for (Database_Imp* db : open) {
    smart_ptr<I_Database> hold(db);  // a close must not end the object under us
    try {
      db->Close();
    } catch (const xException&) {
      // Shutdown goes on with the other databases; the failed one keeps its last flush.
    }
  }
}
}  // namespace kernel

}  // namespace drel
