// LSRV_WorkPool: a bounded set of threads of its own that runs work handed to it, one piece
// at a time per thread, in the order it was handed.
//
// The reactor's pool threads serve the sockets: one that waits (for the kernel lock, for a
// key's derivation) leaves fewer of them to read the others' requests, and with all of them
// waiting nobody reads a ping, a login or an administrator's shutdown. A request that would
// wait is therefore handed to a work pool (LSRV_Client_Handler::HandOff) and its pool thread
// goes back to the reactor; the work pool's thread may wait for the locks, runs the request
// and finishes its reply. The threads are plain threads, not ACE's thread manager's: the
// pool's join at a stop (ACE_Thread_Manager::wait) does not wait for them, the stop drains
// them (Stop) once the reactor's threads have ended.
//
// Thread safe. The queue is bounded by its users: a connection hands at most one request at
// a time.
#pragma once
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

class LSRV_WorkPool {
 public:
  LSRV_WorkPool() = default;
  ~LSRV_WorkPool();
  LSRV_WorkPool(const LSRV_WorkPool&) = delete;
  LSRV_WorkPool& operator=(const LSRV_WorkPool&) = delete;

  // Starts threads threads (at least 1), each of which runs onStart first (the log settings
  // of the thread); nothing when it runs already. False when no thread could be started
  // (work is then run by Post's caller).
  bool Start(int threads, std::function<void()> onStart);
  // Queues work for one of the threads; it must not raise (what it raises is logged and
  // dropped). False when the pool does not run or the work could not be queued (nothing is
  // queued: the caller runs it itself).
  bool Post(std::function<void()> work);
  // Runs what is queued to its end, then ends and joins the threads. Call it with no lock
  // that the queued work takes, from a thread that is not one of the pool's.
  void Stop();
  // Whether the calling thread is a thread of any work pool.
  static bool OnWorkPoolThread();

 private:
  void Serve();

  std::mutex mLock;
  std::condition_variable mWake;
  std::deque<std::function<void()>> mQueue;
  std::vector<std::thread> mThreads;
  std::function<void()> mOnStart;
  bool mRunning = false;
};
