// The three exported entry points of the library.
#include <ace/Init_ACE.h>
#include <ace/OS_NS_unistd.h>

#include <string>

#include "Server/LSRV_Server.h"
#include "Server/PlatformShim.h"

extern "C" {

int LorandelServerInitialize(int argc, const char** argv) {
  // The configuration file and the default catalogs are found relative to the
  // folder of the host executable. A failure to change the folder is not reported.
  if (argc > 0 && argv && argv[0]) {
    const std::string folder = lsrv_shim::ExtractDirectoryFromPath(argv[0]);
    if (!folder.empty() && folder.size() < 260) ACE_OS::chdir(folder.c_str());
  }
  return ACE::init() == -1 ? 0 : 1;
}

LSRV_I_Server* GetLorandelServerInstance() { return LSRV_Server_Singleton::instance(); }

int LorandelServerUninitialize() {
  LSRV_Server::ForgetDatabasesCatalogLocation();
  return ACE::fini();
}

}  // extern "C"
