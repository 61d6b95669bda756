/*
 * Gathers log lines and Bonjour thread arrivals in mutex-guarded globals and lets a test wait for
 * them through condition variables. TestLogSetup, run on a Bonjour thread, points that thread's
 * ACE log at the single LogCapture and creates a thread-local mark that counts the thread in at
 * once and out when it ends. Log data and thread data have separate locks, so logging does not
 * hold up the counting. A test clears both stores before a round, starts its threads, then waits
 * with a bound of kBound.
 */
#include "BonjourTestSupport.h"

#include <ace/Log_Msg.h>
#include <ace/Log_Record.h>

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <thread>

namespace bonjour_test {

namespace {

std::mutex gLogLock;
std::condition_variable gLogChanged;
std::vector<Line> gLines;

std::mutex gThreadLock;
std::condition_variable gThreadChanged;
int gRunning = 0;
std::vector<pid_t> gTids;
std::vector<pthread_t> gHandles;

// Lives in each Bonjour thread's thread-local storage; its destructor runs when
// the thread has left its body, so a joined thread has always counted itself out.
struct ThreadMark {
  ThreadMark() {
    std::lock_guard<std::mutex> guard(gThreadLock);
    ++gRunning;
    gTids.push_back(static_cast<pid_t>(syscall(SYS_gettid)));
    gHandles.push_back(pthread_self());
    gThreadChanged.notify_all();
  }
  ~ThreadMark() {
    std::lock_guard<std::mutex> guard(gThreadLock);
    --gRunning;
    gThreadChanged.notify_all();
  }
};

}  // namespace

void LogCapture::log(ACE_Log_Record& record) {
  std::string text = record.msg_data();
  const size_t prefixEnd = text.find("): ");
  // "10:15 (TID 7): ready" becomes "ready". The "(TID " must come before the first "): ", so a
  // message that merely contains "): " is not cut; it gets a visible marker instead, and a test
  // that compares the start of the line then fails.
  if (prefixEnd != std::string::npos && text.find("(TID ") < prefixEnd)
    text.erase(0, prefixEnd + 3);
  else
    text.insert(0, "<no \"%D (TID %t): \" prefix> ");
  std::lock_guard<std::mutex> guard(gLogLock);
  gLines.emplace_back(record.type(), text);
  gLogChanged.notify_all();
}

std::vector<Line> LogCapture::Lines() {
  std::lock_guard<std::mutex> guard(gLogLock);
  return gLines;
}

void LogCapture::Clear() {
  std::lock_guard<std::mutex> guard(gLogLock);
  gLines.clear();
}

bool LogCapture::WaitFor(const std::string& text) {
  std::unique_lock<std::mutex> guard(gLogLock);
  // The condition is tested before the first sleep, so a line logged since the last Clear counts
  // too. The wait gives up gLogLock while it sleeps, which lets log() add lines.
  return gLogChanged.wait_for(guard, kBound, [&] {
    for (const Line& line : gLines)
      if (line.second.find(text) != std::string::npos) return true;
    return false;
  });
}

LogCapture& Log() {
  static LogCapture capture;
  return capture;
}

void CaptureThisThread() {
  ACE_LOG_MSG->msg_callback(&Log());
  ACE_LOG_MSG->set_flags(ACE_Log_Msg::MSG_CALLBACK);
}

std::recursive_mutex& ServerLock() {
  static std::recursive_mutex lock;
  return lock;
}

void TestLogSetup() {
  std::lock_guard<std::recursive_mutex> server(ServerLock());
  CaptureThisThread();
  // Built once per thread, on its first pass, so a second call on the same thread does not count
  // it twice.
  static thread_local ThreadMark mark;
  (void)mark;
}

void ResetThreads() {
  std::lock_guard<std::mutex> guard(gThreadLock);
  // Call this only when no marked thread is left: one that ends after the reset would take the
  // count to -1.
  gRunning = 0;
  gTids.clear();
  gHandles.clear();
}

bool WaitRunning(int n) {
  std::unique_lock<std::mutex> guard(gThreadLock);
  return gThreadChanged.wait_for(guard, kBound, [&] { return gRunning == n; });
}

int Running() {
  std::lock_guard<std::mutex> guard(gThreadLock);
  return gRunning;
}

pid_t ThreadId(size_t index) {
  std::lock_guard<std::mutex> guard(gThreadLock);
  return index < gTids.size() ? gTids[index] : 0;
}

pthread_t ThreadHandle(size_t index) {
  std::lock_guard<std::mutex> guard(gThreadLock);
  return index < gHandles.size() ? gHandles[index] : pthread_t();
}

bool WaitUntilPolling(pid_t tid) {
  const std::string path = "/proc/self/task/" + std::to_string(tid) + "/syscall";
  const auto deadline = std::chrono::steady_clock::now() + kBound;
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream in(path);
    std::string first;
    if (!(in >> first)) return true;  // not shown here
    // "running", or the number of the system call the thread is blocked in.
    if (first != "running") {
      // The kernel writes -1 for a thread blocked outside a system call; that matches neither
      // number, and the loop looks again.
      const long number = std::strtol(first.c_str(), nullptr, 10);
      if (number == SYS_poll || number == SYS_ppoll) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

}  // namespace bonjour_test
