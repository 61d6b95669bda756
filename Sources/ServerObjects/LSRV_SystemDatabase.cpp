/*
 * Opens the system database, or creates it when its file is missing, and brings it up to the
 * current schema before anything else uses it. The stored schema version drives the upgrade: 1
 * becomes 2 when passwords are digested, and three further steps lead to 5, each committed before
 * the next. The event table and the project flag are added by looking for them instead. Afterwards
 * statements run under the kernel lock, while Flush leaves a request's file syncs to a per-thread
 * collector that makes them with the locks released.
 */
#include "ServerObjects/LSRV_SystemDatabase.h"

#include <ace/Guard_T.h>
#include <ace/Log_Msg.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "LNETW_Trace.h"
#include "LShared/Exceptions.h"
#include "LShared/MD5.h"
#include "lkernel/Privileges.h"
#include "Server/LSRV_Locks.h"
#include "ServerObjects/LSRV_AfterChange.h"

using drel::lint16;
using drel::luint16;
using drel::luint32;
using drel::smart_ptr;
using drel::String;

// The file's name in the databases catalog. With another name here, an existing system database
// would count as missing, and the next start would create a new one beside it.
const char* const LSRV_SystemDatabase::kFileName = "master.lrdb";

namespace {

// How one field of the schema is made.
enum class Maker { kField, kString, kVarChar, kNumeric, kObjectPtr };

// The maker decides which columns count: kString and kVarChar ignore the type, kNumeric ignores
// the length, and kObjectPtr ignores both but needs target and link. Columns that a maker ignores
// hold 0 or null.
struct FieldRow {
  const char* name;
  Maker maker;
  luint32 type;        // kernel field-type code (kField, kNumeric)
  luint32 length;      // maximum length of the string kinds
  luint16 flags;       // 1 optional, 2 object pointer, 4 name
  const char* target;  // object pointers: the target table, on-deletion mode 2, the link
  const char* link;
};

// The field isProject is not listed: AddProjectFlag adds it to new and old databases alike, so
// both end with the same fields in the same order.
const FieldRow kSysDatabaseFields[] = {
    {"name", Maker::kField, drel::kTypeString, 64, 4, nullptr, nullptr},
    {"path", Maker::kField, drel::kTypeString, 512, 0, nullptr, nullptr},
};

// The triggers and the privilege rows rely on is_admin and on the record ids of this table, so it
// has to exist before UpgradeSystemDatabase runs.
const FieldRow kSysUserFields[] = {
    {"name", Maker::kField, drel::kTypeString, 64, 4, nullptr, nullptr},
    {"password", Maker::kField, drel::kTypeString, 64, 0, nullptr, nullptr},
    {"is_admin", Maker::kField, drel::kTypeBoolean, 0, 0, nullptr, nullptr},
};

// In this order: the trigger sysOnNewUser inserts rows by position.
const FieldRow kSysPrivilegeFields[] = {
    {"sysuser_ptr", Maker::kObjectPtr, 0, 0, 2, "sysuser", "Lnk_sysprivilege_sysuser"},
    {"privilege_flag", Maker::kNumeric, drel::kTypeULong, 0, 1, nullptr, nullptr},
    {"privilege_option", Maker::kNumeric, drel::kTypeBoolean, 0, 1, nullptr, nullptr},
    {"object_type", Maker::kNumeric, drel::kTypeUShort, 0, 1, nullptr, nullptr},
    {"object_name", Maker::kVarChar, 0, 500, 1, nullptr, nullptr},
    {"parentobject_ptr", Maker::kObjectPtr, 0, 0, 2, "sysprivilege", "Lnk_sysprivilege_sysprivilege"},
};

// The fields with flag 1 may stay without a value, so an event can leave out its times or its
// interval. The table sysdatabase must exist before this one is made, as the first field points to
// it.
const FieldRow kSysEventFields[] = {
    {"sysdatabase_ptr", Maker::kObjectPtr, 0, 0, 2, "sysdatabase", "Lnk_sysevent_sysdatabase"},
    {"name", Maker::kString, 0, 64, 4, nullptr, nullptr},
    {"enabled", Maker::kNumeric, drel::kTypeBoolean, 0, 0, nullptr, nullptr},
    {"preserve_on_completion", Maker::kNumeric, drel::kTypeBoolean, 0, 0, nullptr, nullptr},
    {"action", Maker::kVarChar, 0, 1024, 0, nullptr, nullptr},
    {"comment", Maker::kString, 0, 64, 1, nullptr, nullptr},
    {"created", Maker::kNumeric, drel::kTypeDateTime, 0, 1, nullptr, nullptr},
    {"modified", Maker::kNumeric, drel::kTypeDateTime, 0, 1, nullptr, nullptr},
    {"last_executed", Maker::kNumeric, drel::kTypeDateTime, 0, 1, nullptr, nullptr},
    {"execute_at", Maker::kNumeric, drel::kTypeDateTime, 0, 1, nullptr, nullptr},
    {"interval_value", Maker::kNumeric, drel::kTypeUShort, 0, 1, nullptr, nullptr},
    {"interval_unit", Maker::kNumeric, drel::kTypeUShort, 0, 1, nullptr, nullptr},
    {"starts", Maker::kNumeric, drel::kTypeDateTime, 0, 1, nullptr, nullptr},
    {"ends", Maker::kNumeric, drel::kTypeDateTime, 0, 1, nullptr, nullptr},
};

// The array is taken by reference so that its length comes with it. Fields are created in row
// order, which fixes their positions for statements that insert without naming fields. The table
// must already be in db, because pointer targets are looked up there by name.
template <size_t N>
void CreateFields(const smart_ptr<drel::I_Database>& db, const smart_ptr<drel::I_Table>& table,
                  const FieldRow (&rows)[N]) {
  for (const FieldRow& row : rows) {
    const String name(row.name);
    switch (row.maker) {
      case Maker::kField:
        table->CreateField(name, row.type, row.flags, row.length);
        break;
      case Maker::kString:
        drel::CreateStringField(table, name, row.length, row.flags, String());
        break;
      case Maker::kVarChar:
        drel::CreateVarCharField(table, name, row.length, row.flags);
        break;
      case Maker::kNumeric:
        drel::CreateNumericField(table, name, row.type, row.flags);
        break;
      case Maker::kObjectPtr:
        // The target is looked up at this moment, so it must have been created earlier. That also
        // lets parentobject_ptr point to sysprivilege itself, since the table exists before its
        // fields do.
        drel::CreateObjectPtr(table, name, db->get_Table(String(row.target)), drel::kCascade, row.flags,
                              String(row.link));
        break;
    }
  }
}

// The kernel's trigger statements, as the kernel's SQL takes them.
const char* const kUserTriggers[] = {
    "CREATE OR REPLACE TRIGGER sysOnNewUser AFTER INSERT ON sysuser FOR EACH ROW BEGIN \tCASE "
    "NEW.is_admin \t\tWHEN true THEN \t\t\tINSERT INTO sysprivilege VALUES( \t\t\t\tNEW.RecID, "
    "'0xffffffff', true, 0, NULL, NULL ); \t\tELSE\t\t\tINSERT INTO sysprivilege VALUES( "
    "\t\t\t\tNEW.RecID, 0, false, 0, NULL, NULL ); \tEND CASE END ",
    "CREATE OR REPLACE TRIGGER sysOnEditUser AFTER UPDATE ON sysuser FOR EACH ROW BEGIN \tDECLARE "
    "newRecID ULong; \tSET newRecID = NEW.RecID; \tCASE NEW.is_admin \t\tWHEN true THEN \t\t\tUPDATE "
    "sysprivilege \t\t\t\tSET privilege_flag = '0xffffffff', \t\t\t\t\tprivilege_option = true "
    "\t\t\t\tWHERE sysuser_ptr = newRecID AND object_type = 0; \t\tELSE\t\t\tUPDATE sysprivilege "
    "\t\t\t\tSET privilege_flag = 0, \t\t\t\t\tprivilege_option = false \t\t\t\tWHERE sysuser_ptr = "
    "newRecID AND object_type = 0; \tEND CASE END ",
};

// Opens one field of the table's current record for writing. The callers first blank the record,
// then set its fields through this function, and store it with AddRecord; without that last call
// nothing is stored. The field must exist, as the result of the lookup is used untested.
smart_ptr<drel::I_Value> ChangeOf(const smart_ptr<drel::I_Table>& table, const char* field) {
  return table->get_Field(String(field))->get_Value(drel::kForChange);
}

}  // namespace

// The array is made at once, so the methods that add to it need no test.
LSRV_SqlValues::LSRV_SqlValues() : mValues(new drel::ArrayOfValues) {}

// Appends a fresh value and returns the object itself, so calls can be chained:
// Str(name).Bool(true) gives two values in just that order.
LSRV_SqlValues& LSRV_SqlValues::Str(const String& v) {
  smart_ptr<drel::I_Value> value = drel::internal::CreateValue(drel::kTypeString, 0);
  value->put_String(v);
  mValues->AddItem(value);
  return *this;
}

LSRV_SqlValues& LSRV_SqlValues::Bool(bool v) {
  smart_ptr<drel::I_Value> value = drel::internal::CreateValue(drel::kTypeBoolean, 0);
  value->put_Boolean(v);
  mValues->AddItem(value);
  return *this;
}

LSRV_SqlValues& LSRV_SqlValues::ULong(luint32 v) {
  smart_ptr<drel::I_Value> value = drel::internal::CreateValue(drel::kTypeULong, 0);
  value->put_ULong(v);
  mValues->AddItem(value);
  return *this;
}

// Nothing is opened yet. Until OpenSystemDatabase runs, the two database getters answer null, and
// the settings with the catalogs have to be in place before that call.
LSRV_SystemDatabase::LSRV_SystemDatabase(LSRV_Lock& kernelLock) : mKernelLock(kernelLock) {}

// No close is made here: folding in the log and giving back the use count are left to
// CloseSystemDatabase, which has to be called first with the kernel lock held.
LSRV_SystemDatabase::~LSRV_SystemDatabase() = default;

smart_ptr<drel::lsql::I_SqlDatabase> LSRV_SystemDatabase::get_SqlDatabase() const {
  return mHolder ? mHolder->get_SqlDatabase() : nullptr;
}

smart_ptr<drel::I_Database> LSRV_SystemDatabase::get_BaseDatabase() const {
  return mHolder ? mHolder->get_BaseDatabase() : nullptr;
}

// A holder alone does not mean an open database: OpenSystemDatabase sets it before it tries the
// file, and it stays set when that attempt fails with an error.
bool LSRV_SystemDatabase::get_IsOpen() const {
  const smart_ptr<drel::I_Database> db = get_BaseDatabase();
  return db && db->get_IsOpen();
}

// For tables the caller cannot do without: a missing one raises an error instead of giving null.
// It needs a holder, so it works only once the database has been opened or created.
smart_ptr<drel::I_Table> LSRV_SystemDatabase::RequireTable(const char* name) const {
  smart_ptr<drel::I_Table> table = get_BaseDatabase()->get_Table(String(name));
  if (!table) throw drel::xTableError(drel::kErrTableNotFound, String(name));
  return table;
}

// The order matters: leftovers are removed before any file is opened, the file is opened or
// created, and only then do the upgrade steps run. A new database starts at version 2 and takes
// the same steps as an old one, so there is one way to the current schema.
void LSRV_SystemDatabase::OpenSystemDatabase() {
  LSRV_RequireHeld(mKernelLock, "the system database opens without the kernel lock");
  if (!mSettings.databasesCatalog) drel::ThrowInternalError(__FILE__, __func__, "no databases catalog");
  const smart_ptr<drel::I_Location> location = mSettings.databasesCatalog->get_ChildLocation(String(kFileName));
  // What a rewrite, load or clone of a process killed meanwhile left half-made goes before
  // any database of the catalogs opens.
  drel::RemoveWorkingFiles(mSettings.databasesCatalog->get_Path());
  // The projects catalog may be absent, unlike the databases catalog, whose absence ends the open
  // above.
  if (mSettings.projectsCatalog) drel::RemoveWorkingFiles(mSettings.projectsCatalog->get_Path());

  mHolder = new LSRV_Database_wrap(drel::lsql::CreateSqlDatabase(0), false);
  const smart_ptr<drel::I_Database> db = mHolder->get_BaseDatabase();
  db->put_LocationPath(location->get_Path());
  try {
    db->Open();
  } catch (const drel::xException& e) {
    // Only a missing file leads on to the creation. For every other error the open stops here, so
    // a file that exists but cannot be read is not replaced by an empty database.
    if (e.get_ErrorCode() != drel::kErrFileMissing) {
      drel::wire::LogLine(LM_ERROR, "ERROR 0x%X: Cannot open 'master' database", unsigned(e.get_ErrorCode()));
      throw;
    }
  }
  if (!db->get_IsOpen())
    CreateSystemDatabase(location.get());
  else
    HashStoredPasswords();
  UpgradeSystemDatabase();
  AddEventTable();
  AddProjectFlag();
}

// Makes the file, its two first tables and the administrator, and marks the result as version 2.
// The later tables are left to the upgrade steps. An error is logged and raised again, which ends
// the open.
void LSRV_SystemDatabase::CreateSystemDatabase(const drel::I_Location* location) {
  LSRV_RequireHeld(mKernelLock, "a step of the system database's open runs without the kernel lock");
  try {
    // Lets go of the database object whose open has just failed before another is made for the
    // same path.
    mHolder.reset();
    const smart_ptr<drel::lsql::I_SqlDatabase> sql = drel::lsql::CreateSqlDatabase(0);
    const smart_ptr<drel::I_Database> db = sql->get_BaseDatabase();
    db->put_LocationPath(location ? location->get_Path() : String());
    db->put_Mode(1);
    db->put_SegmentSize(0x8000);
    db->Create();
    // Set before the tables are made, because CreateSystemTables and AddDefaultAdmin reach the new
    // database through the holder.
    mHolder = new LSRV_Database_wrap(sql, false);
    CreateSystemTables();
    AddDefaultAdmin();
    // Version 2 says that the passwords are digests already, as AddDefaultAdmin stores them. With
    // version 1 the next open would digest the digest, and the administrator could no longer log
    // in.
    db->put_SchemaVersion(2);
    db->Flush();
  } catch (const drel::xException& e) {
    drel::wire::LogLine(
        LM_ERROR,
        "ERROR #%d: Cannot create 'master' database.Make sure [SystemCatalog] variable points to an existing path",
        int(e.get_ErrorCode()));
    throw;
  }
}

void LSRV_SystemDatabase::CreateSystemTables() {
  const smart_ptr<drel::I_Database> db = get_BaseDatabase();
  CreateFields(db, db->CreateTable(String("sysdatabase"), 0, 0, 1), kSysDatabaseFields);
  CreateFields(db, db->CreateTable(String("sysuser"), 0, 0, 1), kSysUserFields);
}

// The administrator gets no privilege rows here, as neither their table nor the triggers exist
// yet; AddPrivilegeRows makes them when the upgrade leaves version 2.
void LSRV_SystemDatabase::AddDefaultAdmin() {
  const String& name = mSettings.defaultAdminName;
  try {
    const smart_ptr<drel::I_Table> users = RequireTable("sysuser");
    users->SetBlank(drel::kForChange);
    ChangeOf(users, "name")->put_String(name);
    ChangeOf(users, "password")->put_String(drel::GetMD5(mSettings.defaultAdminPassword));
    ChangeOf(users, "is_admin")->put_Boolean(true);
    // Record id 0 means that no record was added. It is handled like an exception: a warning, and
    // the start goes on.
    if (users->AddRecord() == 0)
      drel::wire::LogLine(LM_WARNING, "WARNING: Cannot create default user entry '%s'",
                          drel::wire::LogText(name).c_str());
    else
      get_BaseDatabase()->Flush();
  } catch (const drel::xException& e) {
    // Logged and not raised: the system database is usable without its administrator.
    drel::wire::LogLine(LM_WARNING, "WARNING: Cannot create default user entry '%s' (error code #%d)",
                        drel::wire::LogText(name).c_str(), int(e.get_ErrorCode()));
  }
}

void LSRV_SystemDatabase::HashStoredPasswords() {
  const smart_ptr<drel::I_Database> db = get_BaseDatabase();
  // Passwords are in clear at version 1 only. Without this test every open would digest the stored
  // digests once more.
  if (db->get_SchemaVersion() != 1) return;
  const smart_ptr<drel::I_Table> users = RequireTable("sysuser");
  const smart_ptr<drel::I_Field> password = users->get_Field(String("password"));
  for (bool more = users->FirstRecord(); more; more = users->NextRecord()) {
    const String text = password->get_Value(drel::kForRead)->get_String();
    password->get_Value(drel::kForChange)->put_String(drel::GetMD5(text));
    users->UpdateRecord();
  }
  // One commit for the digests and the version: no crash can leave digests at version 1.
  db->put_SchemaVersion(2);
  db->Flush();
}

// Gives each existing user a privilege row for one object type; users added later get theirs from
// the trigger. With withServerRow a server row comes first and the other row points to it. For
// three users the call at version 2 adds six rows, and the one at version 3 adds three without a
// parent.
void LSRV_SystemDatabase::AddPrivilegeRows(luint16 objectType, bool withServerRow) {
  const smart_ptr<drel::I_Table> users = RequireTable("sysuser");
  const smart_ptr<drel::I_Table> privileges = RequireTable("sysprivilege");
  const smart_ptr<drel::I_Field> isAdminField = users->get_Field(String("is_admin"));
  for (bool more = users->FirstRecord(); more; more = users->NextRecord()) {
    const luint32 user = users->get_RecID();
    const bool isAdmin = isAdminField->get_Value(drel::kForRead)->get_Boolean();
    // 0 stands for no parent, both when no server row is wanted and when AddRecord could not add
    // one.
    luint32 parent = 0;
    if (withServerRow) {
      privileges->SetBlank(drel::kForChange);
      ChangeOf(privileges, "sysuser_ptr")->put_ULong(user);
      ChangeOf(privileges, "privilege_flag")->put_ULong(drel::kPrivAll);
      ChangeOf(privileges, "privilege_option")->put_Boolean(isAdmin);
      ChangeOf(privileges, "object_type")->put_ULong(drel::kPrivilegeOnServer);
      parent = privileges->AddRecord();
    }
    // Blanked again, so that the second row takes over nothing from the server row set just
    // before.
    privileges->SetBlank(drel::kForChange);
    ChangeOf(privileges, "sysuser_ptr")->put_ULong(user);
    ChangeOf(privileges, "privilege_flag")->put_ULong(isAdmin ? drel::kPrivAll : 0);
    ChangeOf(privileges, "privilege_option")->put_Boolean(isAdmin);
    ChangeOf(privileges, "object_type")->put_ULong(objectType);
    if (parent != 0) ChangeOf(privileges, "parentobject_ptr")->put_ULong(parent);  // else none: NULL
    privileges->AddRecord();
  }
}

// The three tests follow one another without an else, and the version is read afresh for each, so
// one call carries a database from 2 to 5. Each step stores its version together with its changes
// by one flush, and the next open goes on from the last version stored. A database at 5 passes
// through untouched.
void LSRV_SystemDatabase::UpgradeSystemDatabase() {
  LSRV_RequireHeld(mKernelLock, "a step of the system database's open runs without the kernel lock");
  const smart_ptr<drel::I_Database> db = get_BaseDatabase();
  if (db->get_SchemaVersion() == 2) {
    CreateFields(db, db->CreateTable(String("sysprivilege"), 0, 0, 1), kSysPrivilegeFields);
    // The triggers come after the table they insert into, and before the rows of the users already
    // there, which they do not cover.
    CreateUserTriggers();
    AddPrivilegeRows(drel::kPrivilegeOnDatabase, true);
    db->put_SchemaVersion(3);
    db->Flush();
  }
  if (db->get_SchemaVersion() == 3) {
    AddPrivilegeRows(drel::kPrivilegeOnProject, false);
    db->put_SchemaVersion(4);
    db->Flush();
  }
  if (db->get_SchemaVersion() == 4) {
    const smart_ptr<drel::I_Field> parent = RequireTable("sysprivilege")->get_Field(String("parentobject_ptr"));
    const smart_ptr<drel::I_FldObjectPtr> pointer = drel::QueryInterfaceCast<drel::I_FldObjectPtr>(parent);
    // Raised before the version is changed, so a field that is no object pointer does not pass for
    // an upgraded one.
    if (!pointer) throw drel::xFieldError(drel::kErrFieldExists, String("parentobject_ptr"));
    // The field was created with cascading deletion. From version 5 on, deleting a parent row
    // leaves its child rows in place with an empty pointer.
    pointer->put_OnDelete(drel::kSetNull);
    db->put_SchemaVersion(5);
    db->Flush();
  }
}

// Goes through the SQL database, since the statements are text. OR REPLACE lets them run where
// triggers of these names already exist.
void LSRV_SystemDatabase::CreateUserTriggers() {
  for (const char* statement : kUserTriggers) get_SqlDatabase()->SqlExecute(String(statement));
}

void LSRV_SystemDatabase::AddEventTable() {
  LSRV_RequireHeld(mKernelLock, "a step of the system database's open runs without the kernel lock");
  const smart_ptr<drel::I_Database> db = get_BaseDatabase();
  // The table's presence decides here, not the schema version, so this step is independent of the
  // numbered ones and does nothing on later opens.
  if (db->get_Table(String("sysevent"))) return;
  CreateFields(db, db->CreateTable(String("sysevent"), 0, 0, 1), kSysEventFields);
}

void LSRV_SystemDatabase::AddProjectFlag() {
  LSRV_RequireHeld(mKernelLock, "a step of the system database's open runs without the kernel lock");
  const smart_ptr<drel::I_Table> databases = RequireTable("sysdatabase");
  if (databases->get_Field(String("isProject"))) return;
  const smart_ptr<drel::I_Field> flag = databases->CreateField(String("isProject"), drel::kTypeBoolean, 0);
  flag->get_Value(drel::kForChange)->put_Boolean(false);
  // Puts false into the rows that were there before the field, so that databases registered
  // earlier count as no projects.
  databases->UpdateAllRecords(nullptr);
}

void LSRV_SystemDatabase::CloseSystemDatabase() {
  LSRV_RequireHeld(mKernelLock, "the system database closes without the kernel lock");
  if (!mHolder) return;
  // The local pointer keeps the object alive while the member is already empty: from here on the
  // getters answer null, and a second close returns at once.
  const smart_ptr<LSRV_Database_wrap> holder = mHolder;
  mHolder.reset();
  // Its last user lets it go (the stop's): the log is folded in through the kernel's sync
  // runner (drel::CloseWithLogFolded).
  if (holder->get_BaseDatabase() && holder->get_BaseDatabase()->get_IsOpen())
    drel::CloseWithLogFolded(holder->get_BaseDatabase());
  holder->DecUseCount();
}

// Needs an open system database as well as the lock, as the SQL database is used without a test
// for null. The same holds for Execute.
smart_ptr<drel::lsql::I_Cursor> LSRV_SystemDatabase::Select(const char* statement, const LSRV_SqlValues& values,
                                                            lint16 cursorLocation, lint16 lockType,
                                                            lint16 direction) {
  LSRV_RequireHeld(mKernelLock, "a statement on the system database runs without the kernel lock");
  return get_SqlDatabase()->SqlSelect(String(statement), cursorLocation, lockType, direction, values.get());
}

luint32 LSRV_SystemDatabase::Execute(const char* statement, const LSRV_SqlValues& values) {
  LSRV_RequireHeld(mKernelLock, "a statement on the system database runs without the kernel lock");
  return get_SqlDatabase()->SqlExecute(String(statement), values.get());
}

void LSRV_SystemDatabase::Flush() {
  // A request's sync waits for the end of its command (LSRV_SystemSyncsAfterStatement); the
  // start's goes through the kernel's sync runner (drel::SetSyncRunner), which makes it at
  // once: nothing is served yet.
  LSRV_FlushWithoutLocks(get_BaseDatabase(), [](const std::function<void()>& sync) { drel::RunThroughSyncRunner(sync); },
                         &LSRV_SystemSyncsAfterStatement::Take);
}

namespace {
// The innermost collector of the running thread, or null when there is none. Each thread has its
// own, so no lock is needed to reach it.
thread_local LSRV_SystemSyncsAfterStatement* tSyncsAfterStatement = nullptr;
}  // namespace

// Remembers the collector that was active before, so that scopes can nest. They must end in
// reverse order and on the thread that began them.
LSRV_SystemSyncsAfterStatement::LSRV_SystemSyncsAfterStatement(const LSRV_WithoutLocks& withoutLocks)
    : mWithoutLocks(withoutLocks), mOuter(tSyncsAfterStatement) {
  tSyncsAfterStatement = this;
}

LSRV_SystemSyncsAfterStatement::~LSRV_SystemSyncsAfterStatement() {
  // Restored first, so the thread no longer points to this object whatever happens below. After a
  // Run the list is normally empty and nothing more is done; the sync here serves a request that
  // left before its Run.
  tSyncsAfterStatement = mOuter;
  if (mFiles.empty()) return;
  try {
    RunTaken();
  } catch (...) {
    // The request has failed already and is answered with its own error.
    drel::wire::LogCaughtException("the sync of the system database after a failed request");
  }
}

// Notes a file for the sync at the end of the command and answers true, or answers false when the
// thread has no collector and the caller has to see to the sync itself. A file is noted once, so
// three flushes of it in one command cost one sync.
bool LSRV_SystemSyncsAfterStatement::Take(const std::string& file) {
  if (!tSyncsAfterStatement) return false;
  std::vector<std::string>& files = tSyncsAfterStatement->mFiles;
  if (std::find(files.begin(), files.end(), file) == files.end()) files.push_back(file);
  return true;
}

// Demands the kernel lock because the syncs run inside a call that releases the locks for their
// duration. The destructor goes to RunTaken directly, without this check.
void LSRV_SystemSyncsAfterStatement::Run() {
  LSRV_RequireKernelLock();
  RunTaken();
}

void LSRV_SystemSyncsAfterStatement::RunTaken() {
  std::vector<std::string> files;
  // Emptied before the syncs, so that after one that throws, the destructor finds nothing and does
  // not repeat it. With no file noted, the locks are not released at all.
  files.swap(mFiles);
  if (!files.empty())
    mWithoutLocks([&files] {
      for (const std::string& file : files) drel::SyncForFlush(file);
    });
}
