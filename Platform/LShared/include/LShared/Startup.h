// Start-up of the foundation and the process-wide switches it keeps.
#pragma once
#include <atomic>

#include "LShared/String.h"

// Set to 1 before anything else when the process allocates from many threads. The
// stand-in allocates with the system allocator, which is thread safe whatever the value;
// the flag is kept so that callers can follow the start-up order unchanged.
extern int gDrelMallocUseMutex;

namespace drel {

// Initialises the foundation (the default file extensions). Call once on the host thread
// before any other thread uses the foundation; a later call does it again. The flag tells an interactive application from a server; the stand-in treats
// both alike.
void Init_LorandelDlls(bool interactive);

// True once the kernel runs inside the server (set at the kernel's start, never cleared).
extern std::atomic<bool> gKernelInServerMode;

// Bit 0 set: the kernel and the foundation report warnings. Thread safe.
extern std::atomic<luint32> gWarningsMode;

// The current time as text. fileNameForm = true gives UTC "YYYYMMDD_HHMMSS_mmm"
// (milliseconds last), which sorts by time and is valid in file names; false gives UTC
// "YYYY-MM-DD HH:MM:SS". Thread safe.
String GetLogTimeStamp(bool fileNameForm);

// Loads the report library (libLReport.so: first beside this library, then by the
// system's search) with its symbols global. Returns true when it is loaded (also when an
// earlier call loaded it), false when it is absent or cannot be loaded; the reason is then
// GetLProjectDllError(). The library stays loaded for the life of the process. Thread safe.
bool LoadLProjectDll();
// The system's text for the last failed LoadLProjectDll, or "" when there is none.
String GetLProjectDllError();
// The address of the report library's exported symbol name, or null when the library is
// not loaded or has no such symbol. The library's own header turns its entry points into
// calls through this, so that nothing links the library. Thread safe.
void* GetLProjectSymbol(const char* name);

}  // namespace drel
