// LSRV_ConditionWatch: work that waits for a condition (another connection's end, say)
// without a thread of its own: one thread watches every waiting piece, and runs it once its
// condition holds or its deadline has passed.
//
// A reply that must wait for something another thread brings about (the cancel of a
// connection answers once that connection has ended) would otherwise keep a pool thread
// asleep for as long: with as many such waits as pool threads nobody would read a ping. The
// waiting reply is put here instead, its connection paused meanwhile.
//
// Thread safe. The conditions are tested on the watch's thread, after each Wake and at each
// deadline; they must be quick and must not take a lock that a Wake's caller holds. What
// runs (then) runs on the watch's thread (or on Stop's caller), one piece after another:
// it must not wait for the server or kernel lock, nor for anything else without a bound.
#pragma once
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

class LSRV_ConditionWatch {
 public:
  typedef std::chrono::steady_clock Clock;

  LSRV_ConditionWatch() = default;
  ~LSRV_ConditionWatch();
  LSRV_ConditionWatch(const LSRV_ConditionWatch&) = delete;
  LSRV_ConditionWatch& operator=(const LSRV_ConditionWatch&) = delete;

  // Starts the watch's thread, which runs onStart first (the log settings of the thread);
  // nothing when it runs already. False when the thread could not be started.
  bool Start(std::function<void()> onStart);
  // Runs then(true) once holds() is true, or then(false) at the deadline. False when the
  // watch does not run or the piece could not be kept (nothing waits: the caller goes on
  // without it).
  bool Add(std::function<bool()> holds, Clock::time_point deadline, std::function<void(bool)> then);
  // A condition may hold now: the watch tests them again. Takes the watch's lock briefly.
  void Wake();
  // Ends the watch: every waiting piece runs at once, on the caller's thread, told whether
  // its condition holds now; then the thread is joined. Call it with no lock held.
  void Stop();

 private:
  struct Piece {
    std::function<bool()> holds;
    Clock::time_point deadline;
    std::function<void(bool)> then;
  };
  void Serve();

  std::mutex mLock;
  std::condition_variable mWake;
  std::list<Piece> mPieces;
  std::thread mThread;
  bool mRunning = false;
  bool mWoken = false;
};
