#include "Server/LSRV_ConditionWatch.h"

#include <algorithm>
#include <exception>
#include <new>

#include "LNETW_Trace.h"

namespace {

// Runs one piece; what it raises is logged and dropped.
void RunPiece(const std::function<void(bool)>& then, bool held) {
  try {
    then(held);
  } catch (...) {
    drel::wire::LogCaughtException("a waiting reply");
  }
}

}  // namespace

LSRV_ConditionWatch::~LSRV_ConditionWatch() { Stop(); }

bool LSRV_ConditionWatch::Start(std::function<void()> onStart) {
  std::lock_guard<std::mutex> guard(mLock);
  if (mRunning) return true;
  try {
    mThread = std::thread([this, onStart] {
      if (onStart) onStart();
      Serve();
    });
  } catch (const std::exception&) {
    drel::wire::LogCaughtException("the start of the condition watch's thread");
    return false;
  }
  mRunning = true;
  return true;
}

bool LSRV_ConditionWatch::Add(std::function<bool()> holds, Clock::time_point deadline, std::function<void(bool)> then) {
  try {
    std::lock_guard<std::mutex> guard(mLock);
    if (!mRunning) return false;
    mPieces.push_back(Piece{std::move(holds), deadline, std::move(then)});
    mWoken = true;
  } catch (const std::bad_alloc&) {
    return false;
  }
  mWake.notify_one();
  return true;
}

void LSRV_ConditionWatch::Wake() {
  {
    // Also while nothing waits here: the pieces under test are out of the list meanwhile.
    std::lock_guard<std::mutex> guard(mLock);
    mWoken = true;
  }
  mWake.notify_one();
}

void LSRV_ConditionWatch::Stop() {
  std::list<Piece> left;
  std::thread thread;
  {
    std::lock_guard<std::mutex> guard(mLock);
    mRunning = false;
    thread.swap(mThread);
  }
  mWake.notify_all();
  if (thread.joinable()) thread.join();
  {
    std::lock_guard<std::mutex> guard(mLock);
    left.swap(mPieces);
  }
  for (Piece& piece : left) RunPiece(piece.then, piece.holds());
}

void LSRV_ConditionWatch::Serve() {
  std::unique_lock<std::mutex> guard(mLock);
  while (mRunning) {
    Clock::time_point next = Clock::time_point::max();
    for (const Piece& piece : mPieces) next = std::min(next, piece.deadline);
    if (!mWoken) {
      if (next == Clock::time_point::max())
        mWake.wait(guard);
      else
        mWake.wait_until(guard, next);
    }
    mWoken = false;
    if (!mRunning) return;
    // The conditions are tested, and the pieces run, with the watch's lock let go: a Wake
    // may come from a thread that holds locks the conditions take. The pieces move between
    // the lists without an allocation.
    std::list<Piece> pieces;
    pieces.splice(pieces.end(), mPieces);
    guard.unlock();
    const Clock::time_point now = Clock::now();
    for (auto it = pieces.begin(); it != pieces.end();) {
      const bool held = it->holds();
      if (held || now >= it->deadline) {
        RunPiece(it->then, held);
        it = pieces.erase(it);
      } else {
        ++it;
      }
    }
    guard.lock();
    mPieces.splice(mPieces.end(), pieces);
  }
}
