// Starts the host program as a child process in its own folder for a benchmark run.
#pragma once
#include <fcntl.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "LoopbackTools.h"

namespace bench {

// Writes folder/bench.ini (only the plain port open, no log output, `threads` pool threads,
// a listen queue of 100, the administrator "bench" with the given password, and the lines of
// general, "Name=value\n" each, in its [GENERAL] section), creates the catalogs and starts
// the host there with its output dropped. Returns the child's pid.
inline pid_t StartBenchHost(const std::string& folder, std::uint16_t port, const std::string& password,
                            int threads = 8, const std::string& general = "") {
  std::system(("mkdir -p '" + folder + "/databases' '" + folder + "/projects'").c_str());
  std::ofstream(folder + "/bench.ini") << "[LOGGING]\nLogToConsole=0\nLogToFile=0\nVerboseLevel=0\n"
                                       << "[GENERAL]\nPort=" << port << "\nBacklog=100\nThreads=" << threads << "\nSystemCatalog="
                                       << folder << "/databases\nSystemProjectCatalog=" << folder
                                       << "/projects\nDefaultAdminName=bench\nDefaultAdminPassword=" << password
                                       << "\n" << general << "[HTTP]\nPort_HTTP=0\n[SSL]\nPort_SSL=0\n[SNMP]\nPort_SNMP=0\n"
                                       << "[BONJOUR]\nBonjourEnable=0\n[SCHEDULE]\nScheduleEnable=0\n";
  const std::string argv0 = folder + "/lserver";
  const pid_t host = fork();
  if (host == 0) {
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    execl(LSERVER_HOST, argv0.c_str(), "bench", static_cast<char*>(nullptr));
    _exit(127);
  }
  return host;
}

// The host program for one benchmark run: started by the constructor in a fresh folder
// /tmp/bench_<name>_XXXXXX on a free port, the administrator's password kPassword; stopped
// (SIGTERM, waited for) and its folder removed by the destructor. Waiting until it answers
// is the caller's (WaitForServer).
class HostedServer {
 public:
  static constexpr const char* kPassword = "bench-pw";

  explicit HostedServer(const std::string& name, int threads = 8, const std::string& general = "") {
    std::string folderTemplate = "/tmp/bench_" + name + "_XXXXXX";
    mFolder = mkdtemp(&folderTemplate[0]);
    mPort = loopback::FreePort();
    mHost = StartBenchHost(mFolder, mPort, kPassword, threads, general);
  }
  HostedServer(const HostedServer&) = delete;
  HostedServer& operator=(const HostedServer&) = delete;
  ~HostedServer() {
    kill(mHost, SIGTERM);
    waitpid(mHost, nullptr, 0);
    std::system(("rm -rf '" + mFolder + "'").c_str());
  }

  std::uint16_t port() const { return mPort; }
  const std::string& folder() const { return mFolder; }
  // The password's digest, as a login sends it.
  std::string digest() const { return loopback::Md5Hex(kPassword); }

 private:
  std::string mFolder;
  std::uint16_t mPort = 0;
  pid_t mHost = -1;
};

}  // namespace bench
