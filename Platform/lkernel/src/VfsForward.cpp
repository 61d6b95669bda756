#include "VfsForward.h"

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "DeferredSyncs.h"
#include "Internal.h"
#include "LShared/Types.h"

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

// The frames the log holds and those folded into the file: mxFrame of the WAL index's
// header and nBackfill of its checkpoint information (SQLite's documented layout: u32s at
// bytes 16 and 96, in the machine's byte order). Read by a connection that holds the index's
// write lock, so no writer changes them meanwhile.
luint32 IndexWord(const volatile void* index, int at) {
  return *reinterpret_cast<const volatile luint32*>(static_cast<const volatile char*>(index) + at);
}

}  // namespace

bool RestartRefused(bool emptying, int offset, int n, int flags) {
  return !emptying && offset == kFirstReadSlot + 1 && n == SQLITE_SHM_NLOCK - kFirstReadSlot - 1 &&
         flags == (SQLITE_SHM_LOCK | SQLITE_SHM_EXCLUSIVE);
}

int LockIndex(sqlite3_file* real, bool emptying, const volatile void* index, int offset, int n, int flags) {
  const int rc = real->pMethods->xShmLock(real, offset, n, flags);
  if (!emptying || offset != 0 || n != 1 || rc != SQLITE_OK) return rc;
  const int lock = SQLITE_SHM_LOCK | SQLITE_SHM_EXCLUSIVE, unlock = SQLITE_SHM_UNLOCK | SQLITE_SHM_EXCLUSIVE;
  if (flags == unlock) {
    real->pMethods->xShmLock(real, kFirstReadSlot, 1, unlock);
    return rc;
  }
  if (flags != lock) return rc;
  const bool foldedWhole = index && IndexWord(index, 16) == IndexWord(index, 96);
  if (!foldedWhole || real->pMethods->xShmLock(real, kFirstReadSlot, 1, lock) != SQLITE_OK) {
    real->pMethods->xShmLock(real, offset, n, unlock);
    return SQLITE_BUSY;
  }
  return rc;
}

namespace {
// Emptyings under way, of any file, and those ended: few and short, so a writer refused the
// write lock meanwhile waits without telling the files apart.
std::atomic<int> gEmptyings{0};
std::atomic<long long> gEmptyingsEnded{0};

long long NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
}  // namespace

EmptyingWatch WatchEmptyings() { return EmptyingWatch{gEmptyingsEnded.load()}; }

bool WriterWaitsForEmptying(bool emptying, int offset, int n, int flags, int rc, EmptyingWatch& since) {
  if (emptying || rc != SQLITE_BUSY || offset != 0 || n != 1 || flags != (SQLITE_SHM_LOCK | SQLITE_SHM_EXCLUSIVE))
    return false;
  // An emptying under way, or one that ended after the first ask (its lock may have been
  // what refused it).
  if (gEmptyings.load() == 0 && gEmptyingsEnded.load() == since.ended) return false;
  const long long now = NowMillis();
  if (since.millis < 0) since.millis = now;
  if (now - since.millis > kFileBusyMillis) return false;
  std::this_thread::sleep_for(std::chrono::microseconds(20));
  return true;
}

bool EmptyFoldedLog(sqlite3* db) {
  // No wait for a lock: a busy write lock (a commit under way, or frames left to fold in)
  // or a reader's slot leaves the log to the next checkpoint.
  sqlite3_busy_handler(db, nullptr, nullptr);
  int on = 1, off = 0, frames = -1;
  if (sqlite3_file_control(db, "main", kEmptyingLog, &on) != SQLITE_OK) return false;
  ++gEmptyings;
  const int rc = sqlite3_wal_checkpoint_v2(db, "main", SQLITE_CHECKPOINT_TRUNCATE, &frames, nullptr);
  ++gEmptyingsEnded;
  --gEmptyings;
  sqlite3_file_control(db, "main", kEmptyingLog, &off);
  if (rc != SQLITE_OK || frames != 0) return false;
  const char* name = sqlite3_db_filename(db, "main");
  return name && SyncFileAt(std::string(name) + "-wal");
}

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
