// The kernel's checkpointer: one thread that folds the WAL of plain database files into
// them on SQLite connections of its own, so that the syncs of a checkpoint never run under
// the kernel lock (where every other client would wait for them). A commit of a kernel
// connection is durable when it returns (WAL, synchronous=NORMAL: it survives a crash of the
// process); what the checkpointer adds is the sync that makes it survive a power loss, and a
// WAL kept short. Flush still checkpoints on the kernel's connection: it promises the sync
// before it returns.
//
// Its connections only checkpoint: they read no schema, and keep the WAL file when they
// close (SQLITE_FCNTL_PERSIST_WAL), so that a checkpointer's connection that happens to be the
// last on a file never removes a log another connection is about to take up. A file that
// was rewritten or removed meanwhile costs nothing: the checkpoint reaches only what its
// connection opened.
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "Internal.h"

namespace drel {
namespace kernel {

namespace {

class Checkpointer {
 public:
  void Request(const std::string& path) {
    std::lock_guard<std::mutex> lock(mLock);
    for (const std::string& queued : mQueue)
      if (queued == path) return;
    mQueue.push_back(path);
    if (!mThread.joinable()) {
      mStopping = false;
      mThread = std::thread([this] { Run(); });
    }
    mWake.notify_one();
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
  // Waits until nothing is queued or running (for tests and Flush's order).
  void Drain() {
    std::unique_lock<std::mutex> lock(mLock);
    mIdle.wait(lock, [this] { return mQueue.empty() && !mBusy; });
  }

 private:
  void Run() {
    std::unique_lock<std::mutex> lock(mLock);
    for (;;) {
      mWake.wait(lock, [this] { return mStopping || !mQueue.empty(); });
      if (mStopping) break;
      const std::string path = mQueue.front();
      mQueue.pop_front();
      mBusy = true;
      lock.unlock();
      CheckpointFile(path);
      lock.lock();
      mBusy = false;
      if (mQueue.empty()) mIdle.notify_all();
    }
    mBusy = false;
    mIdle.notify_all();
  }
  static void CheckpointFile(const std::string& path) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) == SQLITE_OK) {
      int persist = 1;
      sqlite3_file_control(db, "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
      sqlite3_busy_timeout(db, 1000);
      sqlite3_wal_checkpoint_v2(db, "main", SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    }
    sqlite3_close_v2(db);
  }

  std::mutex mLock;
  std::condition_variable mWake, mIdle;
  std::deque<std::string> mQueue;
  std::thread mThread;
  bool mStopping = false;
  bool mBusy = false;
};

Checkpointer& TheCheckpointer() {
  static Checkpointer* checkpointer = new Checkpointer;  // never destroyed: stopped by the shutdown
  return *checkpointer;
}

}  // namespace

void CheckpointInBackground(const std::string& path) { TheCheckpointer().Request(path); }
void StopCheckpointer() { TheCheckpointer().Stop(); }
void DrainCheckpointer() { TheCheckpointer().Drain(); }

}  // namespace kernel
}  // namespace drel
