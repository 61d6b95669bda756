#include "ServerObjects/LSRV_DatabaseRegistry.h"

#include <ace/Guard_T.h>
#include <ace/Log_Msg.h>

#include "LNETW_Trace.h"
#include "LShared/Exceptions.h"
#include "Server/LSRV_Locks.h"
#include "LShared/Exceptions.h"

using drel::luint16;
using drel::luint32;
using drel::smart_ptr;
using drel::String;

namespace {

const String kMasterName("master");

// The extension the file of a registration carries: a project's file the project
// extension (its project object creates it so), a database's the kernel's own.
String FileExtensionOf(bool isProject) { return isProject ? String(kProjectExtension) : drel::gDescriptionExt; }

}  // namespace

LSRV_DatabaseRegistry::LSRV_DatabaseRegistry(LSRV_SystemDatabase& system, LSRV_Lock& serverLock)
    : mSystem(system), mServerLock(serverLock) {}

luint16 LSRV_DatabaseRegistry::get_RegistrationState(const String& name) {
  const String n = NormalizeDatabaseName(name);
  const smart_ptr<drel::lsql::I_Cursor> rows =
      mSystem.Select("SELECT path, isProject FROM sysdatabase WHERE name = ?", LSRV_SqlValues().Str(n));
  if (!rows || rows->get_RecordCount() == 0 || !rows->FirstRecord()) return kNotRegistered;
  if (mOpen.count(n)) return kRegisteredOpenable;
  const String path = rows->get_Field(1)->get_Value()->get_String();
  const bool isProject = rows->get_Field(2)->get_Value()->get_Boolean();
  // The probe opens the database only to see that it can; it closes it again so that no
  // kernel database stays open without a holder in the map.
  const smart_ptr<LSRV_Database_wrap> probe(new LSRV_Database_wrap);
  try {
    const LSRV_ExtensionScope extension(FileExtensionOf(isProject));
    probe->OpenAt(drel::CreateDiskLocation(path).get());
  } catch (const drel::xException&) {
    return kRegisteredNotOpenable;
  }
  probe->get_BaseDatabase()->Close();
  return kRegisteredOpenable;
}

void LSRV_DatabaseRegistry::RegisterDatabase(const String& name, const String& path, bool isProject) {
  LSRV_RequireHeld(mServerLock, "a database is registered without the server lock");
  LSRV_RequireHeld(mSystem.get_KernelLock(), "a database is registered without the kernel lock");
  if (!IsPlainName(name)) throw drel::xConnectionError(drel::kErrWrongParameter, name);
  {
    // Another database's log or journal is never registered as a database of its own.
    const LSRV_ExtensionScope extension(FileExtensionOf(isProject));
    drel::RefuseCompanionFile(name);
  }
  if (get_RegistrationState(name) == kRegisteredOpenable) throw drel::xConnectionError(drel::kErrRegistered, name);

  smart_ptr<LSRV_Database_wrap> holder = get_OpenDatabase(name);
  if (holder) {
    // Unregistered while in use: registering again cancels the pending close.
    holder->put_CloseOnLastRelease(false);
  } else {
    // The location keeps the name as the caller gave it (letter case, extension).
    const LSRV_SystemSettings& settings = mSystem.get_Settings();
    smart_ptr<drel::I_Location> location;
    if (path.isEmpty()) {
      const smart_ptr<drel::I_Location>& catalog = isProject ? settings.projectsCatalog : settings.databasesCatalog;
      if (!catalog) drel::ThrowInternalError(__FILE__, __func__, "no catalog");
      location = catalog->get_ChildLocation(name);
    } else {
      String fileName = name;
      if (!isProject && drel::ExtRequired() && !drel::HasExtension(name))
        fileName = name + String(".") + drel::gDescriptionExt;
      location = drel::CreateDiskLocation(path)->get_ChildLocation(fileName);
    }
    holder = new LSRV_Database_wrap;
    holder->SetLocation(location.get());
    // Only its error matters: a file there that is no kernel database ends the
    // registration before anything is written. A project is no kernel database.
    if (!isProject) drel::GetDatabaseVersion(location);
    holder->DecUseCount();
  }
  AddDatabaseEntry(holder.get(), name, false, isProject);
}

void LSRV_DatabaseRegistry::AddDatabaseEntry(LSRV_Database_wrap* holder, const String& name, bool addToMap,
                                             bool isProject) {
  LSRV_RequireHeld(mSystem.get_KernelLock(), "a registration is written without the kernel lock");
  const String n = name.isEmpty() ? holder->get_DatabaseName().AsUTF16().toLower() : NormalizeDatabaseName(name);
  if (addToMap) mOpen[n] = holder;
  if (get_RegistrationState(n) != kNotRegistered) return;
  const String path = holder->get_BaseDatabase() ? holder->get_BaseDatabase()->get_LocationPath() : String();
  const luint32 added = mSystem.Execute("INSERT INTO sysdatabase (name, path, isProject) VALUES (?, ?, ?)",
                                        LSRV_SqlValues().Str(n).Str(path).Bool(isProject));
  if (added != 1) throw drel::xConnectionError(drel::kErrNotCompleted);
  mSystem.Flush();
}

void LSRV_DatabaseRegistry::ResolveNewDatabaseMarks() {
  LSRV_RequireHeld(mSystem.get_KernelLock(), "new databases' marks are resolved without the kernel lock");
  const LSRV_SystemSettings& settings = mSystem.get_Settings();
  const auto registered = [this](const String& name) {
    const smart_ptr<drel::lsql::I_Cursor> rows = mSystem.Select(
        "SELECT 1 FROM sysdatabase WHERE name = ?", LSRV_SqlValues().Str(NormalizeDatabaseName(name)));
    return rows && rows->get_RecordCount() > 0;
  };
  for (const smart_ptr<drel::I_Location>& catalog : {settings.databasesCatalog, settings.projectsCatalog})
    if (catalog) drel::ResolveNewDatabaseMarks(catalog->get_Path(), registered);
}

bool LSRV_DatabaseRegistry::UnregisterDatabase(const String& name, bool dropFiles) {
  LSRV_RequireHeld(mServerLock, "a registration is deleted without the server lock");
  LSRV_RequireHeld(mSystem.get_KernelLock(), "a registration is deleted without the kernel lock");
  const String n = NormalizeDatabaseName(name);
  // The system database's own row: without it the next start could not find "master".
  if (n == kMasterName) throw drel::xConnectionError(drel::kErrNotAllowed, n);
  const bool isProject = IsRegisteredProject(n);
  if (mSystem.Execute("DELETE FROM sysdatabase WHERE name = ?", LSRV_SqlValues().Str(n)) != 1)
    throw drel::xConnectionError(drel::kErrNotRegistered, n);
  mSystem.Flush();

  const auto it = mOpen.find(n);
  if (it == mOpen.end()) return true;
  const smart_ptr<LSRV_Database_wrap> holder = it->second;
  holder->put_CloseOnLastRelease(true);
  if (holder->get_UseCount() > 0) return false;
  mOpen.erase(it);
  const smart_ptr<drel::I_Database> db = holder->get_BaseDatabase();
  if (db) {
    // Out of the map, with no user: nobody reaches the database while the close's syncs let
    // the locks go (drel::CloseWithLogFolded). Files that go need no fold nor sync.
    if (dropFiles) {
      const LSRV_ExtensionScope extension(FileExtensionOf(isProject));
      db->ThrowOut();
    } else {
      drel::CloseWithLogFolded(db);
    }
  }
  return true;
}

bool LSRV_DatabaseRegistry::RemoveDatabaseEntry(LSRV_Database_wrap* holder, bool dropFiles) {
  LSRV_RequireHeld(mServerLock, "a registration is deleted without the server lock");
  LSRV_RequireHeld(mSystem.get_KernelLock(), "a registration is deleted without the kernel lock");
  const bool closed = UnregisterDatabase(holder->get_DatabaseName(), dropFiles);
  mSystem.Flush();
  return closed;
}

String LSRV_DatabaseRegistry::get_DatabasePath(const String& name) {
  const String n = NormalizeDatabaseName(name);
  const smart_ptr<drel::lsql::I_Cursor> rows =
      mSystem.Select("SELECT path FROM sysdatabase WHERE name = ?", LSRV_SqlValues().Str(n));
  if (!rows) throw drel::xConnectionError(drel::kErrNotCompleted);
  if (rows->get_RecordCount() == 0) throw drel::xInternalError(drel::kErrNotRegistered, n);
  if (!rows->FirstRecord()) throw drel::xConnectionError(drel::kErrNotCompleted);
  return rows->get_Field(1)->get_Value()->get_String();
}

smart_ptr<LSRV_Database_wrap> LSRV_DatabaseRegistry::OpenRegisteredDatabase(const String& name,
                                                                            const drel::smart_ptr<drel::EncryptionKey>& key,
                                                                            const drel::smart_ptr<drel::EncryptionKey>& structureKey,
                                                                            LSRV_Database_wrap* callerHolder) {
  LSRV_RequireHeld(mSystem.get_KernelLock(), "a registered database is opened without the kernel lock");
  const String n = NormalizeDatabaseName(name);
  const smart_ptr<LSRV_Database_wrap> root = get_OpenDatabase(n);
  if (root) {
    if (root->get_BeingReplaced()) throw drel::xConnectionError(drel::kErrOpenElsewhere, n);
    const smart_ptr<drel::I_Encryptable> keys = drel::QueryInterfaceCast<drel::I_Encryptable>(root->get_BaseDatabase());
    if (keys) {
      keys->VerifyEncryptionKey(key);
      keys->VerifyStructureEncryptionKey(structureKey);
    }
    if (callerHolder && callerHolder != root.get()) callerHolder->AttachTo(root.get());
    root->IncUseCount();
    return callerHolder ? smart_ptr<LSRV_Database_wrap>(callerHolder) : root;
  }

  const String path = get_DatabasePath(n);
  smart_ptr<LSRV_Database_wrap> holder = callerHolder ? callerHolder : new LSRV_Database_wrap;
  // A holder still attached to a database that has since closed starts afresh as a root.
  if (holder->get_Parent()) holder->Detach();
  holder->EnsureSqlDatabase();
  const smart_ptr<drel::I_Encryptable> keys = drel::QueryInterfaceCast<drel::I_Encryptable>(holder->get_BaseDatabase());
  if (keys && key) keys->UseEncryptionKey(key);
  if (keys && structureKey) keys->UseStructureEncryptionKey(structureKey);
  holder->OpenAt(drel::CreateDiskLocation(path).get());
  mOpen[n] = holder;
  return holder;
}

void LSRV_DatabaseRegistry::ForgetRoot(LSRV_Database_wrap* root) {
  for (auto it = mOpen.begin(); it != mOpen.end();)
    it = it->second.get() == root ? mOpen.erase(it) : std::next(it);
}

luint32 LSRV_DatabaseRegistry::ReleaseDatabase(LSRV_Database_wrap* holder) {
  LSRV_RequireHeld(mSystem.get_KernelLock(), "a database is given back without the kernel lock");
  const smart_ptr<LSRV_Database_wrap> keep(holder);
  holder->DecUseCount();
  const smart_ptr<drel::I_Database> db = holder->get_BaseDatabase();
  // Committed now; the checkpoint's syncs run in the kernel's checkpointer, not under the
  // kernel lock that every other request waits for.
  if (db && db->get_IsOpen()) drel::FlushInBackground(db);
  LSRV_Database_wrap* root = holder->get_Root();
  if (root->get_CloseOnLastRelease() && root->get_UseCount() == 0) {
    const smart_ptr<LSRV_Database_wrap> keepRoot(root);
    ForgetRoot(root);
    // Out of the map, with no user left: nobody reaches it while the close's syncs let the
    // locks go (drel::CloseWithLogFolded).
    if (db && db->get_IsOpen()) drel::CloseWithLogFolded(db);
    holder->DecUseCount();
  }
  return holder->get_UseCount();
}

luint16 LSRV_DatabaseRegistry::CountRows(bool isProject) {
  const smart_ptr<drel::lsql::I_Cursor> rows =
      mSystem.Select("SELECT name FROM sysdatabase WHERE isProject = ?", LSRV_SqlValues().Bool(isProject));
  return rows ? luint16(rows->get_RecordCount()) : 0;
}

String LSRV_DatabaseRegistry::NameAt(bool isProject, luint16 index) {
  const smart_ptr<drel::lsql::I_Cursor> rows =
      mSystem.Select("SELECT name FROM sysdatabase WHERE isProject = ?", LSRV_SqlValues().Bool(isProject));
  if (!rows || !rows->put_RecID(index)) return String();
  const String name = rows->get_Field(1)->get_Value()->get_String();
  return isProject ? StripProjectExtension(name) : StripDatabaseExtension(name);
}

bool LSRV_DatabaseRegistry::IsRegisteredProject(const String& name) {
  const smart_ptr<drel::lsql::I_Cursor> rows = mSystem.Select("SELECT name FROM sysdatabase WHERE name = ? AND isProject = ?",
                                                              LSRV_SqlValues().Str(NormalizeDatabaseName(name)).Bool(true));
  return rows && rows->get_RecordCount() == 1;
}

luint16 LSRV_DatabaseRegistry::get_RegisteredDatabaseCount() { return CountRows(false); }
luint16 LSRV_DatabaseRegistry::get_RegisteredProjectCount() { return CountRows(true); }
String LSRV_DatabaseRegistry::get_RegisteredDatabaseName(luint16 index) { return NameAt(false, index); }
String LSRV_DatabaseRegistry::get_RegisteredProjectName(luint16 index) { return NameAt(true, index); }

void LSRV_DatabaseRegistry::CloseDatabases() {
  LSRV_RequireHeld(mSystem.get_KernelLock(), "the open databases are closed without the kernel lock");
  // Each leaves the map before its close, whose fold of the log (drel::CloseWithLogFolded)
  // may let the locks go (the stop's, once nobody is served).
  while (!mOpen.empty()) {
    const smart_ptr<LSRV_Database_wrap> holder = mOpen.begin()->second;
    mOpen.erase(mOpen.begin());
    const smart_ptr<drel::I_Database> db = holder->get_BaseDatabase();
    if (db && db->get_IsOpen()) drel::CloseWithLogFolded(db);
    drel::wire::LogLine(LM_DEBUG, "Database '%s' closed", drel::wire::LogText(holder->get_DatabaseName()).c_str());
  }
}

smart_ptr<LSRV_Database_wrap> LSRV_DatabaseRegistry::get_OpenDatabase(const String& name) const {
  LSRV_RequireHeld(mSystem.get_KernelLock(), "the open databases are looked at without the kernel lock");
  const auto it = mOpen.find(NormalizeDatabaseName(name));
  return it == mOpen.end() ? nullptr : it->second;
}
