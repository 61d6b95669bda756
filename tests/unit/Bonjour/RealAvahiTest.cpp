// One real registration through Debian's avahi compatibility library, against a
// private D-Bus and avahi daemon of the test's own on the loopback interface,
// seen with avahi-browse. Skipped when those programs are missing or the daemon
// cannot start here (for example when another avahi daemon already runs).
#include "BonjourTestSupport.h"
#include "Utilities/LSRV_Bonjour.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

using namespace bonjour_test;

namespace {

std::string FindProgram(const std::string& name) {
  std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  // Daemons are often installed in sbin folders that an ordinary user's PATH leaves out, so these
  // are searched last. The first executable match wins, and an empty result means not found.
  path += ":/usr/sbin:/sbin:/usr/bin:/bin";
  std::istringstream folders(path);
  std::string folder;
  while (std::getline(folders, folder, ':')) {
    const std::string candidate = folder + "/" + name;
    if (!folder.empty() && access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A daemon started by the test, ended (and waited for) when this goes.
class Daemon {
 public:
  Daemon(const std::vector<std::string>& argv, const std::string& logPath) {
    pid_ = fork();
    if (pid_ == 0) {
      // From here to _exit only the child runs. Its output and errors go to the log file, which
      // the test reads to see the daemon start and to explain a skip.
      const int log = open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (log >= 0) {
        dup2(log, 1);
        dup2(log, 2);
      }
      std::vector<char*> args;
      for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      // execv needs a null pointer after the last argument. The pointers refer to the strings in
      // argv, which stay alive until the new program replaces this one.
      args.push_back(nullptr);
      execv(args[0], args.data());
      // Reached only when execv fails. _exit skips the exit handlers and the stdio buffers copied
      // from the parent, which would otherwise run or be written twice.
      _exit(127);
    }
  }
  ~Daemon() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    // Grants up to 1000 x 10 ms, about 10 seconds, for an orderly end. The loop stops when waitpid
    // collects the child, or when it answers -1 because Running() had already collected it.
    for (int i = 0; i < 1000 && waitpid(pid_, nullptr, WNOHANG) == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Succeeds only while the process still exists, so SIGKILL is kept for a daemon that outlasted
    // the grace period. The blocking waitpid then leaves no zombie.
    if (kill(pid_, 0) == 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  // waitpid gives 0 while the child lives. The first call after its end collects it, and later
  // calls get -1, so the answer stays false from then on.
  bool Running() const { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }

 private:
  pid_t pid_ = -1;
};

// Waits until `ready` holds or the daemon has gone.
template <typename Ready>
bool WaitReady(const Daemon& daemon, Ready ready) {
  const auto deadline = std::chrono::steady_clock::now() + kBound;
  while (std::chrono::steady_clock::now() < deadline) {
    if (ready()) return true;
    // Ends the wait early when the daemon has quit, for example over its configuration, instead of
    // using up all of kBound.
    if (!daemon.Running()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

std::string Browse(const std::string& browser, const std::string& type) {
  // -t ends the browser once it has listed what is known, -r resolves each service to host,
  // address and port, and -p prints fields separated by semicolons. The timeout keeps a browser
  // that hangs from blocking the test.
  const std::string command = "timeout 10 " + browser + " -t -r -p " + type + " 2>/dev/null";
  std::string output;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[512];
    while (fgets(buffer, sizeof buffer, pipe)) output += buffer;
    pclose(pipe);
  }
  return output;
}

TEST(BonjourAvahi, RealRegistrationIsSeenByAvahiBrowseAndWithdrawn) {
  const std::string bus = FindProgram("dbus-daemon"), avahi = FindProgram("avahi-daemon"),
                    browser = FindProgram("avahi-browse");
  if (bus.empty() || avahi.empty() || browser.empty() || FindProgram("timeout").empty())
    GTEST_SKIP() << "dbus-daemon, avahi-daemon, avahi-browse or timeout is not installed";

  char folderTemplate[] = "/tmp/lsrv_bonjour_XXXXXX";
  ASSERT_NE(mkdtemp(folderTemplate), nullptr);
  const std::string folder = folderTemplate;
  // Declared before the two daemons and so destroyed after them: avahi ends first, then the bus it
  // talks to, and the folder with their socket and logs goes last. This holds for skips and failed
  // assertions too.
  struct Cleanup {
    std::string folder;
    ~Cleanup() { std::filesystem::remove_all(folder); }
  } cleanup{folder};

  const std::string socket = folder + "/bus";
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // daemon reads it.
  std::ofstream(folder + "/bus.conf")
      << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
         " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
         "<busconfig><type>system</type><listen>unix:path="
      << socket
      << "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow user=\"*\"/>"
         "<allow own=\"*\"/><allow send_destination=\"*\"/><allow receive_sender=\"*\"/>"
         "</policy></busconfig>\n";
  // Loopback only: the test announces nothing on the network.
  std::ofstream(folder + "/avahi.conf")
      << "[server]\nuse-ipv4=yes\nuse-ipv6=no\nallow-interfaces=lo\nenable-dbus=yes\n"
         "[wide-area]\nenable-wide-area=no\n"
         "[publish]\npublish-hinfo=no\npublish-workstation=no\n";
  // Must be set before avahi starts. The daemon, the browser and the client library in this
  // process all find the private bus through this variable, not the machine's system bus.
  setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + socket).c_str(), 1);
  setenv("AVAHI_COMPAT_NOWARN", "1", 1);

  Daemon busDaemon({bus, "--config-file=" + folder + "/bus.conf", "--nofork", "--nopidfile"},
                   folder + "/bus.log");
  if (!WaitReady(busDaemon, [&] { return access(socket.c_str(), F_OK) == 0; }))
    GTEST_SKIP() << "no private D-Bus here: " << ReadFile(folder + "/bus.log");
  Daemon avahiDaemon({avahi, "-f", folder + "/avahi.conf", "--no-chroot", "--no-drop-root",
                      "--no-rlimits"},
                     folder + "/avahi.log");
  const std::string avahiLog = folder + "/avahi.log";
  // The log text is the sign of readiness here, as the daemon creates no file of its own in the
  // folder that could be awaited.
  if (!WaitReady(avahiDaemon, [&] {
        return ReadFile(avahiLog).find("Server startup complete") != std::string::npos;
      }))
    GTEST_SKIP() << "no avahi daemon here: " << ReadFile(avahiLog);

  SetBonjourLibraryName(nullptr);
  unsetenv(kBonjourLibraryEnv);
  if (!BonjourLibraryAvailable()) GTEST_SKIP() << kBonjourLibraryName << " is not installed";
  SetBonjourLogSetup(&TestLogSetup);
  CaptureThisThread();

  // The default (empty) service name, which the daemon replaces by the
  // computer's name, and a name of the test's own.
  const std::string ownName = "LServerTest" + std::to_string(getpid());
  for (const std::string& serviceName : {std::string(), ownName}) {
    SCOPED_TRACE("service name '" + serviceName + "'");
    // Without this, the second round's WaitFor could be satisfied by the first round's lines,
    // since both register the same types.
    Log().Clear();
    ResetThreads();
    const struct {
      std::string type;
      uint16_t port;
    } expected[] = {{"_lsrvtest._tcp", 15432}, {"_lsrvtest-http._tcp", 8080}};
    LSRV_Bonjour_Registrations registrations;
    // Of the three ports the middle one is 0 and gives no registration. 15432 goes with
    // _lsrvtest._tcp and 8080 with _lsrvtest-http._tcp, hence the count of 2.
    registrations.RegisterPorts(serviceName, "lsrvtest", 15432, 0, 8080);
    ASSERT_EQ(registrations.Registrations(), 2u);

    for (const auto& e : expected) {
      // "Bonjour service registered as <name>.<type>.local."
      const std::string logged = "Bonjour service registered as ";
      // The leading dot and the ending keep the two types apart: "._lsrvtest._tcp.local." does not
      // occur in a line about _lsrvtest-http._tcp.
      const std::string suffix = "." + e.type + ".local.\n";
      ASSERT_TRUE(Log().WaitFor(suffix)) << ReadFile(avahiLog);
      std::string name;
      // Cuts the name out from between the fixed start and the suffix: "Bonjour service registered
      // as Foo._lsrvtest._tcp.local." gives "Foo". The size check comes before the subtraction,
      // which would wrap around on a line shorter than the suffix.
      for (const Line& line : Log().Lines())
        if (line.second.compare(0, logged.size(), logged) == 0 && line.second.size() > suffix.size() &&
            line.second.compare(line.second.size() - suffix.size(), suffix.size(), suffix) == 0)
          name = line.second.substr(logged.size(), line.second.size() - logged.size() - suffix.size());
      if (!serviceName.empty()) {
        EXPECT_EQ(name, serviceName);
      }
      ASSERT_FALSE(name.empty());

      // A resolved line: =;interface;protocol;name;type;domain;host;address;port;txt
      const std::string resolved = Browse(browser, e.type);
      EXPECT_NE(resolved.find(";" + name + ";" + e.type + ";local;"), std::string::npos) << resolved;
      EXPECT_NE(resolved.find(";" + std::to_string(e.port) + ";"), std::string::npos) << resolved;
    }

    registrations.Withdraw();
    // Checked without waiting, so Withdraw must not return before its threads have ended.
    EXPECT_EQ(Running(), 0);
    bool gone = false;
    // The announcement may linger for a moment after the withdrawal, so up to ten fresh listings
    // are taken until one no longer shows the type.
    for (int i = 0; i < 10 && !gone; ++i)
      gone = Browse(browser, expected[0].type).find(";_lsrvtest._tcp;") == std::string::npos;
    EXPECT_TRUE(gone);
    for (const Line& line : Log().Lines())
      EXPECT_NE(line.first, static_cast<ACE_UINT32>(LM_ERROR)) << line.second;
  }
}

}  // namespace
