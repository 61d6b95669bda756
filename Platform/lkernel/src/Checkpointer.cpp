// The kernel's checkpointer: one thread that folds the WAL of database files, plain or
// encrypted, into them on SQLite connections of its own, so that the syncs of a checkpoint never run under
// the kernel lock (where every other client would wait for them). A commit of a kernel
// connection is durable when it returns (WAL, synchronous=NORMAL: it survives a crash of the
// process); what the checkpointer adds is the sync that makes it survive a power loss, and a
// WAL kept short. A session's Flush has its checkpoint run here and waits for it with the
// locks let go (SyncForFlush); the kernel's own Flush (a close, a compaction, a copy of the
// file) still checkpoints on the kernel's connection.
//
// Its connections (of the file's VFS: an encrypted file's takes the keys of the file open)
// only checkpoint, and empty a log of kLogFoldPages or
// more that they folded in whole (EmptyFoldedLog), which the kernel's connections never
// begin afresh: they read the file's header and schema (which tells them
// the file is in WAL mode) and nothing else, and keep the WAL file when they close (SQLITE_FCNTL_PERSIST_WAL), so that a checkpointer's connection that happens to be the
// last on a file never removes a log another connection is about to take up. A file that
// was rewritten or removed meanwhile costs nothing: the checkpoint reaches only what its
// connection opened, as long as the file is not replaced while that connection is open: a
// file that takes another's place (a rewrite's rename, a new file where one was removed) may
// find the old one's -shm and, being the first of its inode in this process, truncate it while
// the checkpointer's connection still has it mapped (a SIGBUS on its next read). The kernel
// therefore replaces and removes database files inside a FileReplacement, during which no
// checkpoint runs.
#include <fcntl.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "Internal.h"
#include "PlainVfs.h"
#include "VfsForward.h"

namespace drel {
namespace kernel {

namespace {

class Checkpointer {
 public:
  void Request(const std::string& path) {
    std::lock_guard<std::mutex> lock(mLock);
    Enqueue(path);
  }
  // Queues path and waits until a checkpoint of it that began after the call has run (or
  // the checkpointer stopped).
  void RequestAndWait(const std::string& path) {
    std::unique_lock<std::mutex> lock(mLock);
    Enqueue(path);
    mIdle.wait(lock, [&] { return mStopping || (!IsQueued(path) && mRunning != path); });
  }
  // Ends the thread after the checkpoint that runs; what is queued is dropped (the kernel's
  // own close folds each log in).
  void Stop() {
    std::thread ending;
    {
      std::lock_guard<std::mutex> lock(mLock);
      mStopping = true;
      mQueue.clear();
      mWake.notify_one();
      ending.swap(mThread);
    }
    if (ending.joinable()) ending.join();
  }
  // Waits for the checkpoint that runs now, if any, and keeps others from beginning until
  // EndReplacement. Replacements may overlap (a count).
  void BeginReplacement() {
    std::unique_lock<std::mutex> lock(mLock);
    ++mReplacements;
    mIdle.wait(lock, [this] { return !mBusy; });
  }
  void EndReplacement() {
    std::lock_guard<std::mutex> lock(mLock);
    if (--mReplacements == 0) mWake.notify_one();
  }
  // Waits until nothing is queued or running (for tests and Flush's order).
  void Drain() {
    std::unique_lock<std::mutex> lock(mLock);
    mIdle.wait(lock, [this] { return mQueue.empty() && !mBusy; });
  }

 private:
  // Requires mLock. A file queued already is not queued twice; one whose checkpoint runs
  // now is, since what was committed meanwhile may not be in that one.
  void Enqueue(const std::string& path) {
    if (IsQueued(path)) return;
    mQueue.push_back(path);
    if (!mThread.joinable()) {
      mStopping = false;
      mThread = std::thread([this] { Run(); });
    }
    mWake.notify_one();
  }
  bool IsQueued(const std::string& path) const {
    for (const std::string& queued : mQueue)
      if (queued == path) return true;
    return false;
  }
  void Run() {
    std::unique_lock<std::mutex> lock(mLock);
    for (;;) {
      mWake.wait(lock, [this] { return mStopping || (!mQueue.empty() && mReplacements == 0); });
      if (mStopping) break;
      mRunning = mQueue.front();
      mQueue.pop_front();
      mBusy = true;
      lock.unlock();
      CheckpointFile(mRunning);
      lock.lock();
      mBusy = false;
      mRunning.clear();
      mIdle.notify_all();
    }
    mBusy = false;
    mRunning.clear();
    mIdle.notify_all();
  }
  static void CheckpointFile(const std::string& path) {
    // The kernel's connection keeps its read locks between transactions: they go while this
    // checkpoint runs, so that it can take the slots it needs.
    const ReadLocksLetGo letGo(path);
    // An encrypted file's connection takes the keys of the file open on the kernel's.
    const int log = ::open((path + "-wal").c_str(), O_RDONLY | O_CLOEXEC);
    if (log < 0) return;
    const bool encrypted = IsEncryptedFile(log);
    ::close(log);
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX,
                        encrypted ? CryptVfsName() : PlainVfsName()) == SQLITE_OK) {
      int persist = 1;
      sqlite3_file_control(db, "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
      sqlite3_busy_timeout(db, 1000);
      // A connection knows its file is in WAL mode only once it has read the file: until
      // then a checkpoint does nothing.
      sqlite3_exec(db, "PRAGMA journal_mode", nullptr, nullptr, nullptr);
      int frames = 0, folded = 0;
      const int rc = sqlite3_wal_checkpoint_v2(db, "main", SQLITE_CHECKPOINT_PASSIVE, &frames, &folded);
      // A long log folded in whole is emptied here rather than begun afresh by the next
      // commit, which would sync its new header under the kernel lock.
      if (rc == SQLITE_OK && frames >= kLogFoldPages && folded == frames) EmptyFoldedLog(db);
    }
    sqlite3_close_v2(db);
  }

  std::mutex mLock;
  std::condition_variable mWake, mIdle;
  std::deque<std::string> mQueue;
  std::string mRunning;  // the file whose checkpoint runs now
  std::thread mThread;
  bool mStopping = false;
  bool mBusy = false;
  int mReplacements = 0;  // FileReplacements under way: no checkpoint begins
};

Checkpointer& TheCheckpointer() {
  static Checkpointer* checkpointer = new Checkpointer;  // never destroyed: stopped by the shutdown
  return *checkpointer;
}

}  // namespace

void CheckpointInBackground(const std::string& path) { TheCheckpointer().Request(path); }
void CheckpointAndWait(const std::string& path) { TheCheckpointer().RequestAndWait(path); }
void StopCheckpointer() { TheCheckpointer().Stop(); }
void DrainCheckpointer() { TheCheckpointer().Drain(); }

FileReplacement::FileReplacement() { TheCheckpointer().BeginReplacement(); }
FileReplacement::~FileReplacement() { TheCheckpointer().EndReplacement(); }

}  // namespace kernel
}  // namespace drel
