// The three exported entry points of the library.
#include <ace/Init_ACE.h>
#include <ace/OS_NS_unistd.h>

#include <string>

#include "Server/LSRV_Server.h"
#include "LShared/Location.h"
#include "LShared/Startup.h"

extern "C" {

int LorandelServerInitialize(int argc, const char** argv) {
  // The server allocates from many threads.
  gDrelMallocUseMutex = 1;
  // The configuration file and the default catalogs are found relative to the
  // folder of the host executable. A failure to change the folder is not reported.
  char folder[260];
  if (argc > 0 && argv && argv[0] && drel::ExtractDirectoryFromPath(argv[0], folder, sizeof folder) && folder[0])
    ACE_OS::chdir(folder);
  drel::Init_LorandelDlls(false);
  return ACE::init() == -1 ? 0 : 1;
}

LSRV_I_Server* GetLorandelServerInstance() { return LSRV_Server_Singleton::instance(); }

int LorandelServerUninitialize() {
  // An administration task that is still running (a shutdown waiting out its second)
  // uses the server object, which ACE::fini destroys.
  LSRV_Server::get_TaskThreads().wait();
  LSRV_Server::ForgetDatabasesCatalogLocation();
  return ACE::fini();
}

}  // extern "C"
