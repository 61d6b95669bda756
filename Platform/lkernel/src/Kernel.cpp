#include "lkernel/Kernel.h"

namespace drel {

I_ClientHandler* gpCurrentClientHandler = nullptr;

namespace {
bool gStarted = false;
luint32 gCacheBytes = 0;
luint32 gClientId = 0;
smart_ptr<lsql::I_Server> gServer;
}  // namespace

int LorandelInit_imp(luint32 cacheBytes, const char*, const char*, const char*) {
  gCacheBytes = cacheBytes;
  gStarted = true;
  return 1;
}

int LorandelInit2(int) { return 1; }

void LorandelShutDown() {
  gServer.reset();
  gStarted = false;
}

bool IsKernelStarted() { return gStarted; }

void SetClientID(luint32 clientId) { gClientId = clientId; }
luint32 GetClientID() { return gClientId; }

void OnClientDestroy(luint32 clientId) {
  if (gClientId == clientId) gClientId = 0;
}

namespace lsql {
void SetServer(I_Server* server) { gServer = server; }
I_Server* GetServer() { return gServer.get(); }
}  // namespace lsql

}  // namespace drel
