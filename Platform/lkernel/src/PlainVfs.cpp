// The VFS "lkplain": SQLite's own VFS with the WAL's read locks kept (PlainVfs.h).
#include "PlainVfs.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include "LShared/File.h"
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

struct PlainFile {
  sqlite3_file base;
  PlainNode* node;
  unsigned kept;  // the read slots whose shared lock is kept, one bit each
};

namespace {

// The WAL index's locks: write, checkpoint, recover, then the read-mark slots.
const int kFirstReadSlot = 3;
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
  const bool readSlot = n == 1 && offset >= kFirstReadSlot && offset < SQLITE_SHM_NLOCK;
  const unsigned bit = readSlot ? 1u << offset : 0;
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
  return real->pMethods->xShmLock(real, offset, n, flags);
}

int ShmUnmap(sqlite3_file* file, int deleteFlag) {
  {
    std::lock_guard<std::mutex> guard(gLock);
    LetKeptGo(PlainOf(file));
  }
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
  const int rc = RealOf(f)->pMethods->xSync(RealOf(f), flags);
  NoteSync("sqlite", std::string());
  return rc;
}
int FileSize(sqlite3_file* f, sqlite3_int64* size) { return RealOf(f)->pMethods->xFileSize(RealOf(f), size); }
int Lock(sqlite3_file* f, int level) { return RealOf(f)->pMethods->xLock(RealOf(f), level); }
int Unlock(sqlite3_file* f, int level) { return RealOf(f)->pMethods->xUnlock(RealOf(f), level); }
int CheckReservedLock(sqlite3_file* f, int* out) { return RealOf(f)->pMethods->xCheckReservedLock(RealOf(f), out); }
int FileControl(sqlite3_file* f, int op, void* arg) { return RealOf(f)->pMethods->xFileControl(RealOf(f), op, arg); }
int SectorSize(sqlite3_file* f) { return RealOf(f)->pMethods->xSectorSize(RealOf(f)); }
int DeviceCharacteristics(sqlite3_file* f) { return RealOf(f)->pMethods->xDeviceCharacteristics(RealOf(f)); }
int ShmMap(sqlite3_file* f, int region, int size, int extend, void volatile** out) {
  return RealOf(f)->pMethods->xShmMap(RealOf(f), region, size, extend, out);
}
void ShmBarrier(sqlite3_file* f) { RealOf(f)->pMethods->xShmBarrier(RealOf(f)); }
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
                                     &FileSize, &Lock,         &Unlock,    &CheckReservedLock, &FileControl,
                                     &SectorSize, &DeviceCharacteristics, &ShmMap, &ShmLock, &ShmBarrier,
                                     &ShmUnmap, &Fetch,        &Unfetch};

int Open(sqlite3_vfs*, const char* name, sqlite3_file* file, int flags, int* outFlags) {
  // Only a database file has a WAL index: every other file is SQLite's own, in place.
  if (!(flags & SQLITE_OPEN_MAIN_DB)) return gReal->xOpen(gReal, name, file, flags, outFlags);
  PlainFile* f = PlainOf(file);
  f->base.pMethods = nullptr;
  sqlite3_file* real = RealOf(file);
  const int rc = gReal->xOpen(gReal, name, real, flags, outFlags);
  if (rc != SQLITE_OK) return rc;
  struct stat st {};
  const bool known = name && ::stat(name, &st) == 0;
  std::lock_guard<std::mutex> guard(gLock);
  f->node = FindNode(known ? st.st_dev : 0, known ? st.st_ino : 0, true);
  f->node->files.push_back(f);
  f->kept = 0;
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
