#include "ServerObjects/LSRV_CatalogLocations.h"

#include <mutex>

#include "LShared/Exceptions.h"

namespace {

typedef drel::smart_ptr<drel::I_Location> LocationRef;

// The databases, projects and backup folders, computed on first use and kept
// for the process. Their own mutex: they are asked for from several threads.
std::mutex gCatalogMutex;
LocationRef gDatabasesCatalog;
LocationRef gProjectsCatalog;
LocationRef gBackupCatalog;

LocationRef CatalogLocation(const drel::String& setting, const char* builtIn) {
  if (!setting.EqualsNoCase(drel::String(builtIn))) return drel::CreateDiskLocation(setting);
  LocationRef folder = drel::I_Disk_Location::GetAppLocation()->get_ChildLocation(drel::String(builtIn));
  if (!folder->get_IsFolder()) {
    try {
      drel::CreateFolder(folder.get());
    } catch (const drel::xException&) {
      // Not reported here: whoever uses the folder meets the failure (a log
      // file that cannot be opened, a database that cannot be created).
    }
  }
  return folder;
}

LocationRef CachedCatalogLocation(LocationRef& cache, const drel::String& setting, const char* builtIn) {
  std::lock_guard<std::mutex> lock(gCatalogMutex);
  if (!cache) cache = CatalogLocation(setting, builtIn);
  return cache;
}

}  // namespace

LocationRef LSRV_CatalogLocations::get_Databases() {
  return CachedCatalogLocation(gDatabasesCatalog, mSettings.get_SystemCatalog(), "databases");
}

LocationRef LSRV_CatalogLocations::get_Projects() {
  return CachedCatalogLocation(gProjectsCatalog, mSettings.get_SystemProjectCatalog(), "projects");
}

LocationRef LSRV_CatalogLocations::get_Backup() {
  return CachedCatalogLocation(gBackupCatalog, mSettings.get_SystemBackupCatalog(), "");
}

LocationRef LSRV_CatalogLocations::get_Logs() { return CatalogLocation(mSettings.get_LogFilesLocation(), "llogs"); }

void LSRV_CatalogLocations::ForgetDatabases() {
  std::lock_guard<std::mutex> lock(gCatalogMutex);
  gDatabasesCatalog.reset();
}
