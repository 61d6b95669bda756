// LSRV_CatalogLocations: the folders the settings name for the databases, the projects, the
// backups and the log files.
//
// The databases, projects and backup folders are computed on first use and kept for the
// process (a later change of the setting does not move them); the logs folder at each use.
// A setting equal to its built-in text ("databases", "projects", "", "llogs", any case) is
// the folder of that name beside the application, created when missing; any other text is
// a path of its own and nothing is created.
//
// Locks: any thread may ask; the kept folders have a mutex of their own, innermost. A
// folder's setting is read without the server lock (the databases and projects folders
// are first asked for by the start, which holds it).
#pragma once
#include "LShared/Location.h"
#include "ServerObjects/LSRV_ServerSettings.h"

class LSRV_CatalogLocations {
 public:
  explicit LSRV_CatalogLocations(const LSRV_ServerSettings& settings) : mSettings(settings) {}

  // Each a new reference.
  drel::smart_ptr<drel::I_Location> get_Databases();
  drel::smart_ptr<drel::I_Location> get_Projects();
  drel::smart_ptr<drel::I_Location> get_Backup();
  drel::smart_ptr<drel::I_Location> get_Logs();
  // Forgets the kept databases folder (LorandelServerUninitialize).
  static void ForgetDatabases();

 private:
  const LSRV_ServerSettings& mSettings;
};
