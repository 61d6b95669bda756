/*
 * Runs handed-over work on threads that each loop in Serve, taking the oldest piece from the queue
 * that Post fills and running it with mLock let go. mLock guards the queue, the thread list and
 * mRunning. Stop clears mRunning, and a thread leaves once it then finds the queue empty.
 */
#include "Server/LSRV_WorkPool.h"

#include <exception>

#include "LNETW_Trace.h"

namespace {

thread_local bool tOnWorkPool = false;

}  // namespace

LSRV_WorkPool::~LSRV_WorkPool() { Stop(); }

bool LSRV_WorkPool::OnWorkPoolThread() { return tOnWorkPool; }

bool LSRV_WorkPool::Start(int threads, std::function<void()> onStart) {
  std::lock_guard<std::mutex> guard(mLock);
  if (mRunning) return true;
  // Set before the first thread starts, because Serve reads it without the lock.
  mOnStart = std::move(onStart);
  mRunning = true;
  try {
    for (int i = 0; i < (threads < 1 ? 1 : threads); ++i) mThreads.emplace_back([this] { Serve(); });
  } catch (const std::exception&) {
    // Fewer threads than asked, or none: the caller serves what finds no thread.
    drel::wire::LogCaughtException("the start of a work pool's thread");
  }
  mRunning = !mThreads.empty();
  return mRunning;
}

bool LSRV_WorkPool::Post(std::function<void()> work) {
  try {
    std::lock_guard<std::mutex> guard(mLock);
    if (!mRunning) return false;
    mQueue.push_back(std::move(work));
  } catch (const std::exception&) {
    return false;
  }
  mWake.notify_one();
  return true;
}

void LSRV_WorkPool::Stop() {
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> guard(mLock);
    mRunning = false;
    // Joined from a local list with mLock let go, since the ending threads still need that lock.
    threads.swap(mThreads);
  }
  mWake.notify_all();
  for (std::thread& thread : threads) thread.join();
}

void LSRV_WorkPool::Serve() {
  tOnWorkPool = true;
  if (mOnStart) mOnStart();
  std::unique_lock<std::mutex> guard(mLock);
  for (;;) {
    // What was queued before the stop still runs: each piece finishes a request whose
    // connection waits for it.
    mWake.wait(guard, [this] { return !mQueue.empty() || !mRunning; });
    if (mQueue.empty()) return;
    std::function<void()> work = std::move(mQueue.front());
    mQueue.pop_front();
    guard.unlock();
    try {
      work();
    } catch (...) {
      drel::wire::LogCaughtException("a work pool's work");
    }
    // Destroys what the work captured while the lock is still free.
    work = nullptr;
    guard.lock();
  }
}
