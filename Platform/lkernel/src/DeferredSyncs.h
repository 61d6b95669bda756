// The working files whose SQLite syncs the kernel makes itself. A copy written by SQLite under
// the kernel lock (VACUUM INTO gives its output the sync level of the database it copies, and
// syncs it within the statement; the emptying of a copy commits and vacuums it) would sync
// there with the host's locks held. While a DeferredSyncs scope of such a file lives, the
// kernel's VFSs (PlainVfs.h, CryptVfs.h) make no sync of the files SQLite opens for it
// meanwhile (the file itself, its journal or log), nor sync the folder when one of them is
// deleted: the file is synced once, whole, by its owner before it takes its name
// (SyncBeforeRename, WorkingFiles.cpp), with the host's locks let go. Until then nobody reads
// the file, and one that a kill or a power loss leaves, whatever of it reached the disk, is
// deleted at the next open of its database or start of the server.
#pragma once
#include <sys/types.h>

#include <string>
#include <utility>

namespace drel {
namespace kernel {

class DeferredSyncs {
 public:
  // path: a working file that exists (NewWorkingFile), told by its device and inode, so that
  // SQLite's own spelling of its name does not matter. Requires the kernel lock.
  explicit DeferredSyncs(const std::string& path);
  ~DeferredSyncs();
  DeferredSyncs(const DeferredSyncs&) = delete;
  DeferredSyncs& operator=(const DeferredSyncs&) = delete;

 private:
  bool mHeld = false;
  std::pair<dev_t, ino_t> mFile{};
};

// Whether the file SQLite names name (a database file, or its "-journal" or "-wal") belongs
// to a working file of a live DeferredSyncs scope. A VFS asks as it opens a file (and keeps
// the answer for the file's life) and as it deletes one. Any thread.
bool SyncsDeferredFor(const char* name);

}  // namespace kernel
}  // namespace drel
