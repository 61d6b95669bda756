// The kernel's process-wide entry points: start and shutdown, and the acting client.
//
// Start and shutdown run on the thread that starts or stops the server, while no other
// thread calls the kernel. Every other call here requires the kernel lock.
#pragma once
#include "LShared/String.h"
#include "lkernel/ClientHandler.h"
#include "lkernel/SqlServer.h"

namespace drel {

// Starts the engine with a page cache of cacheBytes (0: the default). The three texts are
// reserved and may be null. Returns 1. Calling it again after LorandelShutDown restarts.
int LorandelInit_imp(luint32 cacheBytes, const char* reserved1, const char* reserved2,
                     const char* reserved3);
// Second start step (mode 0). Returns 1.
int LorandelInit2(int mode);
// Closes every open database (flushed first) and stops the engine. Harmless when the
// engine never started.
void LorandelShutDown();
// Whether the engine is started.
bool IsKernelStarted();

// The client on whose behalf the following kernel calls act (the connection id; 0 none).
// Requires the kernel lock.
void SetClientID(luint32 clientId);
luint32 GetClientID();
// The acting client's handler, or null for calls on nobody's behalf. Owned by the server;
// set under the kernel lock before each kernel call.
extern I_ClientHandler* gpCurrentClientHandler;
// The client with this id is gone; the kernel drops what it kept for it. Requires the
// kernel lock.
void OnClientDestroy(luint32 clientId);

namespace lsql {
// Installs the server call-back for the following SQL statements (null: none; statements
// that need it then fail). The kernel holds a reference while installed. Requires the
// kernel lock.
void SetServer(I_Server* server);
// The installed call-back, or null.
I_Server* GetServer();
}  // namespace lsql

}  // namespace drel
