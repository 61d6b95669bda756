// What the Bonjour tests share: the captured log lines, the bookkeeping of the
// Bonjour threads (seen through the log set-up hook), and a stand-in for the
// server lock, which the withdrawal lets go while it waits for the threads.
#pragma once

#include <ace/Basic_Types.h>
#include <ace/Log_Msg_Callback.h>
#include <ace/Log_Priority.h>

#include <sys/types.h>

#include <chrono>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace bonjour_test {

// How long a test waits for an expected event before it fails (never reached
// when the code works; it only keeps a broken build from hanging).
constexpr std::chrono::seconds kBound{10};

// One captured line: its priority and the text after "%D (TID %t): ".
using Line = std::pair<ACE_UINT32, std::string>;

// Every line logged on a thread that called CaptureThisThread.
class LogCapture : public ACE_Log_Msg_Callback {
 public:
  void log(ACE_Log_Record& record) override;
  std::vector<Line> Lines();
  void Clear();
  // True once a line whose text contains `text` has been logged.
  bool WaitFor(const std::string& text);
};

LogCapture& Log();

// Sends the calling thread's log lines to Log() (and still to stderr).
void CaptureThisThread();

// Stands for the server lock: the test's log set-up hook takes it, so that a
// withdrawal that held it while it waits for the threads would never end.
std::recursive_mutex& ServerLock();

// The log set-up hook installed for the Bonjour threads: takes ServerLock(),
// captures the thread's log, and counts the thread as running until it ends.
void TestLogSetup();

// Forgets the threads seen so far.
void ResetThreads();
// Waits until exactly `n` Bonjour threads are running.
bool WaitRunning(int n);
int Running();
// Linux thread id and pthread of the index-th Bonjour thread seen.
pid_t ThreadId(size_t index);
pthread_t ThreadHandle(size_t index);

// Waits until the thread sits in poll(). True when seen, or when the kernel
// does not show it (then the caller cannot tell and goes on).
bool WaitUntilPolling(pid_t tid);

}  // namespace bonjour_test
