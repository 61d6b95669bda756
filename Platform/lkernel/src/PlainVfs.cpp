// The VFS "lkplain": SQLite's own VFS with the WAL's read locks kept (PlainVfs.h).
#include "PlainVfs.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include "DeferredSyncs.h"
#include "LShared/File.h"
#include "LShared/Types.h"
#include "VfsForward.h"

namespace drel {
namespace kernel {

struct PlainFile;

// The connections of this VFS to one file (its device and inode).
struct PlainNode {
  dev_t dev = 0;
  ino_t ino = 0;
  std::vector<PlainFile*> files;
  int holds = 0;  // ReadLocksLetGo alive: no lock is kept
};

// A database file (with its node and kept locks) or one of SQLite's other files (its log, its
// journal, a temporary file: no node), wrapped alike so that the probe sees each file's syncs.
struct PlainFile {
  sqlite3_file base;
  PlainNode* node;
  unsigned kept;     // the read slots whose shared lock is kept, one bit each
  const char* name;  // SQLite's, valid until the close; null for a nameless file
  const volatile void* index;  // the WAL index's first region once mapped
  bool log;           // a database's log (a file other than a database)
  bool headerOnEmpty;  // the last write was a log's header, into a file that was empty
  bool deferred;       // a working file's, or its journal's: its syncs are its owner's (DeferredSyncs.h)
  bool emptying;       // EmptyFoldedLog runs on this connection
};

namespace {

const size_t kRealOffset = (sizeof(PlainFile) + 15) / 16 * 16;

sqlite3_file* RealOf(sqlite3_file* f) { return reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(f) + kRealOffset); }
PlainFile* PlainOf(sqlite3_file* f) { return reinterpret_cast<PlainFile*>(f); }

sqlite3_vfs* gReal = nullptr;
// Guards every node and every file's kept locks. Each file is used by one thread at a time
// (the kernel's, under the kernel lock) and the checkpointer asks now and then: uncontended.
std::mutex gLock;
std::vector<PlainNode*> gNodes;

PlainNode* FindNode(dev_t dev, ino_t ino, bool make) {
  for (PlainNode* n : gNodes)
    if (n->dev == dev && n->ino == ino) return n;
  if (!make) return nullptr;
  PlainNode* n = new PlainNode;
  n->dev = dev;
  n->ino = ino;
  gNodes.push_back(n);
  return n;
}

void ForgetIfUnused(PlainNode* n) {
  if (!n->files.empty() || n->holds > 0) return;
  gNodes.erase(std::find(gNodes.begin(), gNodes.end(), n));
  delete n;
}

void LetKeptGo(PlainFile* f) {
  sqlite3_file* real = RealOf(&f->base);
  for (int slot = kFirstReadSlot; f->kept != 0 && slot < SQLITE_SHM_NLOCK; ++slot) {
    const unsigned bit = 1u << slot;
    if (!(f->kept & bit)) continue;
    f->kept &= ~bit;
    real->pMethods->xShmLock(real, slot, 1, SQLITE_SHM_UNLOCK | SQLITE_SHM_SHARED);
  }
}

void LetKeptGo(PlainNode* n) {
  for (PlainFile* f : n->files) LetKeptGo(f);
}

int ShmLock(sqlite3_file* file, int offset, int n, int flags) {
  PlainFile* f = PlainOf(file);
  sqlite3_file* real = RealOf(file);
  if (RestartRefused(f->emptying, offset, n, flags)) return SQLITE_BUSY;
  const bool readSlot = n == 1 && offset >= kFirstReadSlot && offset < SQLITE_SHM_NLOCK;
  const unsigned bit = readSlot ? 1u << offset : 0;
  EmptyingWatch since = WatchEmptyings();
  for (;;) {
    int rc;
    {
      std::lock_guard<std::mutex> guard(gLock);
      if (readSlot && flags == (SQLITE_SHM_LOCK | SQLITE_SHM_SHARED) && (f->kept & bit)) {
        f->kept &= ~bit;
        return SQLITE_OK;
      }
      if (readSlot && flags == (SQLITE_SHM_UNLOCK | SQLITE_SHM_SHARED) && f->node->holds == 0 && f->kept == 0) {
        f->kept = bit;
        return SQLITE_OK;
      }
      LetKeptGo(f->node);
      rc = LockIndex(real, f->emptying, f->index, offset, n, flags);
    }
    // The emptying needs gLock for its own locks: the writer waits without it.
    if (!WriterWaitsForEmptying(f->emptying, offset, n, flags, rc, since)) return rc;
  }
}

int ShmUnmap(sqlite3_file* file, int deleteFlag) {
  {
    std::lock_guard<std::mutex> guard(gLock);
    LetKeptGo(PlainOf(file));
  }
  PlainOf(file)->index = nullptr;
  sqlite3_file* real = RealOf(file);
  return real->pMethods->xShmUnmap(real, deleteFlag);
}

int Close(sqlite3_file* file) {
  PlainFile* f = PlainOf(file);
  {
    std::lock_guard<std::mutex> guard(gLock);
    LetKeptGo(f);
    std::vector<PlainFile*>& files = f->node->files;
    files.erase(std::find(files.begin(), files.end(), f));
    ForgetIfUnused(f->node);
  }
  sqlite3_file* real = RealOf(file);
  return real->pMethods->xClose(real);
}

// The rest goes to SQLite's own file as it is.
int Read(sqlite3_file* f, void* out, int n, sqlite3_int64 at) {
  return RealOf(f)->pMethods->xRead(RealOf(f), out, n, at);
}
int Write(sqlite3_file* f, const void* in, int n, sqlite3_int64 at) {
  return RealOf(f)->pMethods->xWrite(RealOf(f), in, n, at);
}
int Truncate(sqlite3_file* f, sqlite3_int64 size) { return RealOf(f)->pMethods->xTruncate(RealOf(f), size); }
int Sync(sqlite3_file* f, int flags) {
  if (PlainOf(f)->deferred) return SQLITE_OK;
  const int rc = RealOf(f)->pMethods->xSync(RealOf(f), flags);
  const char* name = PlainOf(f)->name;
  NoteSync("sqlite", name ? name : "");
  return rc;
}
int FileSize(sqlite3_file* f, sqlite3_int64* size) { return RealOf(f)->pMethods->xFileSize(RealOf(f), size); }
int Lock(sqlite3_file* f, int level) { return RealOf(f)->pMethods->xLock(RealOf(f), level); }
int Unlock(sqlite3_file* f, int level) { return RealOf(f)->pMethods->xUnlock(RealOf(f), level); }
int CheckReservedLock(sqlite3_file* f, int* out) { return RealOf(f)->pMethods->xCheckReservedLock(RealOf(f), out); }
int FileControl(sqlite3_file* f, int op, void* arg) { return RealOf(f)->pMethods->xFileControl(RealOf(f), op, arg); }
int DatabaseFileControl(sqlite3_file* f, int op, void* arg) {
  if (op != kEmptyingLog) return FileControl(f, op, arg);
  PlainOf(f)->emptying = *static_cast<int*>(arg) != 0;
  return SQLITE_OK;
}
int SectorSize(sqlite3_file* f) { return RealOf(f)->pMethods->xSectorSize(RealOf(f)); }
int DeviceCharacteristics(sqlite3_file* f) { return RealOf(f)->pMethods->xDeviceCharacteristics(RealOf(f)); }
int ForwardShmMap(sqlite3_file* f, int region, int size, int extend, void volatile** out) {
  return RealOf(f)->pMethods->xShmMap(RealOf(f), region, size, extend, out);
}
int ShmMap(sqlite3_file* f, int region, int size, int extend, void volatile** out) {
  const int rc = ForwardShmMap(f, region, size, extend, out);
  if (rc == SQLITE_OK && region == 0 && *out) PlainOf(f)->index = *out;
  return rc;
}
void ShmBarrier(sqlite3_file* f) { RealOf(f)->pMethods->xShmBarrier(RealOf(f)); }
int ForwardShmLock(sqlite3_file* f, int offset, int n, int flags) {
  return RealOf(f)->pMethods->xShmLock(RealOf(f), offset, n, flags);
}
int ForwardShmUnmap(sqlite3_file* f, int deleteFlag) { return RealOf(f)->pMethods->xShmUnmap(RealOf(f), deleteFlag); }
int CloseOther(sqlite3_file* f) { return RealOf(f)->pMethods->xClose(RealOf(f)); }
// A log's first commit writes the log's header (32 bytes at 0) and syncs it at once, so that
// frames of a log begun afresh can never follow, after a power loss, the old header whose
// folded frames they overwrote. A file that was empty before its header has no old frames:
// that sync is left to the flush or checkpoint that follows. Only the checkpointer empties a
// log that held frames (EmptyFoldedLog), once they were all folded in and the file synced,
// and it syncs the emptied log at once: a power loss that took the truncation back would
// bring back the whole folded log, whose frames are the file's pages as the file holds them.
const int kLogHeaderSize = 32;
int WriteOther(sqlite3_file* f, const void* in, int n, sqlite3_int64 at) {
  PlainFile* p = PlainOf(f);
  sqlite3_int64 size = -1;
  p->headerOnEmpty = p->log && at == 0 && n == kLogHeaderSize &&
                     RealOf(f)->pMethods->xFileSize(RealOf(f), &size) == SQLITE_OK && size == 0;
  return Write(f, in, n, at);
}
int SyncOther(sqlite3_file* f, int flags) {
  PlainFile* p = PlainOf(f);
  if (p->headerOnEmpty) {
    p->headerOnEmpty = false;
    return SQLITE_OK;
  }
  return Sync(f, flags);
}
int Fetch(sqlite3_file* f, sqlite3_int64 at, int n, void** out) {
  sqlite3_file* real = RealOf(f);
  if (real->pMethods->iVersion < 3 || !real->pMethods->xFetch) {
    *out = nullptr;
    return SQLITE_OK;
  }
  return real->pMethods->xFetch(real, at, n, out);
}
int Unfetch(sqlite3_file* f, sqlite3_int64 at, void* p) {
  sqlite3_file* real = RealOf(f);
  if (real->pMethods->iVersion < 3 || !real->pMethods->xUnfetch) return SQLITE_OK;
  return real->pMethods->xUnfetch(real, at, p);
}

const sqlite3_io_methods kMethods = {3,         &Close,        &Read,      &Write,      &Truncate, &Sync,
                                     &FileSize, &Lock,         &Unlock,    &CheckReservedLock, &DatabaseFileControl,
                                     &SectorSize, &DeviceCharacteristics, &ShmMap, &ShmLock, &ShmBarrier,
                                     &ShmUnmap, &Fetch,        &Unfetch};
// A file other than a database: SQLite's own in all but the probe's note of its syncs.
const sqlite3_io_methods kOtherMethods = {3,         &CloseOther,   &Read,      &WriteOther, &Truncate, &SyncOther,
                                          &FileSize, &Lock,         &Unlock,    &CheckReservedLock, &FileControl,
                                          &SectorSize, &DeviceCharacteristics, &ForwardShmMap, &ForwardShmLock, &ShmBarrier,
                                          &ForwardShmUnmap, &Fetch,   &Unfetch};

int Open(sqlite3_vfs*, const char* name, sqlite3_file* file, int flags, int* outFlags) {
  PlainFile* f = PlainOf(file);
  f->base.pMethods = nullptr;
  f->node = nullptr;
  f->kept = 0;
  f->name = name;
  f->index = nullptr;
  f->log = (flags & SQLITE_OPEN_WAL) != 0;
  f->headerOnEmpty = false;
  f->deferred = SyncsDeferredFor(name);
  f->emptying = false;
  sqlite3_file* real = RealOf(file);
  const int rc = gReal->xOpen(gReal, name, real, flags, outFlags);
  if (rc != SQLITE_OK) return rc;
  // Only a database file has a WAL index and a node.
  if (!(flags & SQLITE_OPEN_MAIN_DB)) {
    f->base.pMethods = &kOtherMethods;
    return SQLITE_OK;
  }
  struct stat st {};
  const bool known = name && ::stat(name, &st) == 0;
  std::lock_guard<std::mutex> guard(gLock);
  f->node = FindNode(known ? st.st_dev : 0, known ? st.st_ino : 0, true);
  f->node->files.push_back(f);
  f->base.pMethods = &kMethods;
  return SQLITE_OK;
}

sqlite3_vfs gVfs;

}  // namespace

const char* PlainVfsName() {
  static const char* const name = [] {
    gReal = sqlite3_vfs_find(nullptr);
    ForwardingVfs(gVfs, gReal, "lkplain", int(kRealOffset), &Open);
    sqlite3_vfs_register(&gVfs, 0);
    return gVfs.zName;
  }();
  return name;
}

ReadLocksLetGo::ReadLocksLetGo(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return;
  std::lock_guard<std::mutex> guard(gLock);
  mNode = FindNode(st.st_dev, st.st_ino, true);
  ++mNode->holds;
  LetKeptGo(mNode);
}

ReadLocksLetGo::~ReadLocksLetGo() {
  if (!mNode) return;
  std::lock_guard<std::mutex> guard(gLock);
  --mNode->holds;
  ForgetIfUnused(mNode);
}

}  // namespace kernel
}  // namespace drel
