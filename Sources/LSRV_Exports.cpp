// The three exported entry points of the library, which put the layers together.
#include <ace/Init_ACE.h>
#include <ace/OS_NS_unistd.h>
#include <malloc.h>

#include <mutex>
#include <string>

#include "LShared/Location.h"
#include "LShared/Startup.h"
#include "Server/Strategies/LSRV_Strategies.h"
#include "ServerObjects/LSRV_Server.h"

namespace {

// The server object whose ports got their handlers; a new object (after
// LorandelServerUninitialize) gets them on its first GetLorandelServerInstance.
std::mutex gAssemblyMutex;
LSRV_Server* gAssembled = nullptr;

}  // namespace

extern "C" {

int LorandelServerInitialize(int argc, const char** argv) {
  // The server allocates from many threads.
  gDrelMallocUseMutex = 1;
  // Blocks of 256 KiB and more (replies waiting to be sent, packets, cursors' rows, large
  // values) are mapped by themselves, so that their memory goes back to the system when
  // they are freed, and the bounds that count them count what the process holds.
  // The allocator's own threshold grows with every such block freed, and the blocks after
  // it came from its heaps, which kept the memory of a thousand closed connections' queues.
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  // The configuration file and the default catalogs are found relative to the
  // folder of the host executable. A failure to change the folder is not reported.
  char folder[260];
  if (argc > 0 && argv && argv[0] && drel::ExtractDirectoryFromPath(argv[0], folder, sizeof folder) && folder[0])
    ACE_OS::chdir(folder);
  drel::Init_LorandelDlls(false);
  return ACE::init() == -1 ? 0 : 1;
}

LSRV_I_Server* GetLorandelServerInstance() {
  LSRV_Server* server = LSRV_Server_Singleton::instance();
  std::lock_guard<std::mutex> lock(gAssemblyMutex);
  if (server && server != gAssembled) {
    LSRV_InstallPortHandlers(*server);
    gAssembled = server;
  }
  return server;
}

int LorandelServerUninitialize() {
  // An administration task that is still running (a shutdown waiting out its second)
  // uses the server object, which ACE::fini destroys.
  LSRV_Server::get_TaskThreads().wait();
  LSRV_CatalogLocations::ForgetDatabases();
  {
    std::lock_guard<std::mutex> lock(gAssemblyMutex);
    gAssembled = nullptr;
  }
  return ACE::fini();
}

}  // extern "C"
