// The sync probe of a host that a test runs: the foundation and the kernel append a line to a
// file in the host's working folder once each sync has returned ("<what> <file name> locked
// <0|1>", 1 when the syncing thread held the server or the kernel lock; "send ..." for a file
// a reply carries, "receive ..." for one a request carries, "copy ..." for one the kernel
// copies byte by byte).
#pragma once
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "LClient.h"

namespace syncprobe {

// Switches the probe on for the hosts started from now on, until Off.
inline void On() { ::setenv("LKERNEL_SYNC_PROBE", "syncs.txt", 1); }
inline void Off() { ::unsetenv("LKERNEL_SYNC_PROBE"); }

// The probe's lines so far of the host that runs in folder.
inline std::vector<std::string> Lines(const std::string& folder) {
  std::vector<std::string> lines;
  std::ifstream in(folder + "/syncs.txt");
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The reply to request and the probe's lines written until it came.
inline lclient::Reply CallProbed(const std::string& folder, lclient::Connection& session, const lclient::Request& request,
                                 std::vector<std::string>* added) {
  const size_t before = Lines(folder).size();
  lclient::Reply reply = session.Call(request);
  const std::vector<std::string> lines = Lines(folder);
  added->assign(lines.begin() + std::min(before, lines.size()), lines.end());
  return reply;
}

// While held, the sync probe's file is a pipe nobody reads: the next sync noted waits in
// its note (on the thread that synced, with the locks it held) until Release, which puts a
// file back for the lines after it and lets the waiting ones go.
class Held {
 public:
  explicit Held(const std::string& folder) : mProbe(folder + "/syncs.txt"), mPipe(folder + "/syncs.pipe") {
    ::unlink(mPipe.c_str());
    EXPECT_EQ(::mkfifo(mPipe.c_str(), 0600), 0);
    const std::string link = mProbe + ".held";
    EXPECT_EQ(::link(mPipe.c_str(), link.c_str()), 0);
    EXPECT_EQ(::rename(link.c_str(), mProbe.c_str()), 0);
  }
  ~Held() {
    Release();
    ::close(mReader);
  }
  void Release() {
    if (mReader >= 0) return;
    const std::string file = mProbe + ".released";
    std::ofstream(file).close();
    EXPECT_EQ(::rename(file.c_str(), mProbe.c_str()), 0);
    // Read and written by this end alike, the pipe lets every note go without a wait.
    mReader = ::open(mPipe.c_str(), O_RDWR | O_NONBLOCK);
    EXPECT_GE(mReader, 0);
  }

 private:
  const std::string mProbe, mPipe;
  int mReader = -1;
};

}  // namespace syncprobe
