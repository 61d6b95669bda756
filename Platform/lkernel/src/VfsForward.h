// A VFS of the kernel's over SQLite's own: everything but the opening of a file goes to the
// VFS below as it is.
#pragma once
#include <sqlite3.h>

namespace drel {
namespace kernel {

// Fills vfs as a VFS named name over real whose files are real's behind `offset` bytes of
// the VFS's own, opened by open. real is kept in vfs.pAppData.
void ForwardingVfs(sqlite3_vfs& vfs, sqlite3_vfs* real, const char* name, int offset,
                   int (*open)(sqlite3_vfs*, const char*, sqlite3_file*, int, int*));

// The rules both kernel VFSs lay on the locks of a database's WAL index (index: its first
// region once mapped, else null), for a connection that is emptying the log or not (the file
// control kEmptyingLog, EmptyFoldedLog). A writer that finds the whole log folded in begins
// it afresh, taking every reader's slot but slot 0 at once: the new header it writes over
// the old one is synced within the commit, under the kernel lock. RestartRefused: the VFS
// answers that a reader holds one, as another connection's reader would, and the writer
// adds its frames after the folded ones, with no header to write; the checkpointer empties
// the log instead, with the kernel's locks let go (docs/DESIGN.md, "What an OK reply
// promises").
bool RestartRefused(bool emptying, int offset, int n, int flags);
// The WAL index's locks: write, checkpoint, recover, then the readers' slots from here.
const int kFirstReadSlot = 3;
// Asks real for the WAL index lock (offset, n, flags), as a file of the VFS does, with the
// emptying's rules for the log's write lock: taken only while nothing is left to fold in
// (else its checkpoint would fold the new frames in, with their syncs, holding the lock that
// the kernel's writer waits for; answered busy, it folds them in as a passive checkpoint
// does, and empties nothing) and no reader has a transaction open, the readers' slot 0 included,
// which it keeps exclusively until it gives the write lock back: a reader whose snapshot
// came before the log was emptied could not write after it (SQLite answers such a writer
// "database is locked" at once). Else SQLITE_BUSY, nothing held.
int LockIndex(sqlite3_file* real, bool emptying, const volatile void* index, int offset, int n, int flags);
// A writer refused the log's write lock (rc, SQLITE_BUSY) while the checkpointer empties a
// log, which holds that lock for the truncation alone: SQLite does not retry a write lock
// asked inside a read transaction (the kernel's connection answers "database is locked"), so
// the writer's VFS waits for the emptying's end and asks again, up to kFileBusyMillis from
// its first refusal (since, taken before the first ask; its clock is read at the first
// refusal, not on every lock). False for everyone else, and past that bound.
struct EmptyingWatch {
  long long ended;        // emptyings ended before the first ask
  long long millis = -1;  // the steady clock's, at the first refusal
};
EmptyingWatch WatchEmptyings();
bool WriterWaitsForEmptying(bool emptying, int offset, int n, int flags, int rc, EmptyingWatch& since);
// The file control (an int, 1 or 0) that tells a kernel VFS's database file that its
// connection empties the log, or no longer.
const int kEmptyingLog = 0x4C4B0001;

// For the checkpointer's connection db (of a kernel VFS), once its checkpoint folded the whole
// log in and synced the file: empties the log (SQLite's truncating checkpoint) and syncs it,
// so that the next commit writes its header into an empty log, whose sync the VFS leaves to
// the flush or checkpoint that follows. Nothing is emptied while a commit is under way,
// frames are left to fold in or a reader holds a slot: the log is left to the next
// checkpoint. Whether the log was emptied and synced. Takes db's busy handler off; holds no
// lock of the kernel's.
bool EmptyFoldedLog(sqlite3* db);

}  // namespace kernel
}  // namespace drel
