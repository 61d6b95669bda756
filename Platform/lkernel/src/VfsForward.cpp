#include "VfsForward.h"

#include "DeferredSyncs.h"

namespace drel {
namespace kernel {

namespace {

sqlite3_vfs* Below(sqlite3_vfs* vfs) { return static_cast<sqlite3_vfs*>(vfs->pAppData); }

// A working file's journal goes without a sync of its folder while its syncs are deferred.
int Delete(sqlite3_vfs* v, const char* name, int syncDir) {
  return Below(v)->xDelete(Below(v), name, syncDir && !SyncsDeferredFor(name) ? syncDir : 0);
}
int Access(sqlite3_vfs* v, const char* name, int flags, int* out) {
  return Below(v)->xAccess(Below(v), name, flags, out);
}
int FullPathname(sqlite3_vfs* v, const char* name, int n, char* out) {
  return Below(v)->xFullPathname(Below(v), name, n, out);
}
void* DlOpen(sqlite3_vfs* v, const char* name) { return Below(v)->xDlOpen(Below(v), name); }
void DlError(sqlite3_vfs* v, int n, char* out) { Below(v)->xDlError(Below(v), n, out); }
void (*DlSym(sqlite3_vfs* v, void* handle, const char* symbol))(void) {
  return Below(v)->xDlSym(Below(v), handle, symbol);
}
void DlClose(sqlite3_vfs* v, void* handle) { Below(v)->xDlClose(Below(v), handle); }
int Randomness(sqlite3_vfs* v, int n, char* out) { return Below(v)->xRandomness(Below(v), n, out); }
int Sleep(sqlite3_vfs* v, int micro) { return Below(v)->xSleep(Below(v), micro); }
int CurrentTime(sqlite3_vfs* v, double* out) { return Below(v)->xCurrentTime(Below(v), out); }
int GetLastError(sqlite3_vfs* v, int n, char* out) {
  return Below(v)->xGetLastError ? Below(v)->xGetLastError(Below(v), n, out) : 0;
}
int CurrentTimeInt64(sqlite3_vfs* v, sqlite3_int64* out) { return Below(v)->xCurrentTimeInt64(Below(v), out); }

}  // namespace

void ForwardingVfs(sqlite3_vfs& vfs, sqlite3_vfs* real, const char* name, int offset,
                   int (*open)(sqlite3_vfs*, const char*, sqlite3_file*, int, int*)) {
  vfs = sqlite3_vfs{};
  vfs.iVersion = 2;
  vfs.szOsFile = offset + real->szOsFile;
  vfs.mxPathname = real->mxPathname;
  vfs.zName = name;
  vfs.pAppData = real;
  vfs.xOpen = open;
  vfs.xDelete = &Delete;
  vfs.xAccess = &Access;
  vfs.xFullPathname = &FullPathname;
  vfs.xDlOpen = &DlOpen;
  vfs.xDlError = &DlError;
  vfs.xDlSym = &DlSym;
  vfs.xDlClose = &DlClose;
  vfs.xRandomness = &Randomness;
  vfs.xSleep = &Sleep;
  vfs.xCurrentTime = &CurrentTime;
  vfs.xGetLastError = &GetLastError;
  vfs.xCurrentTimeInt64 = &CurrentTimeInt64;
}

}  // namespace kernel
}  // namespace drel
