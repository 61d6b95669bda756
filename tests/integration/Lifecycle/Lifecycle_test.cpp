// The server's life cycle driven through the exported interface, and the host
// program. The server object is one per process, so every scenario runs in a
// fresh child process of its own (gtest's "threadsafe" death-test style
// re-runs this program for it) and ends it with its own exit code.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include "LShared/Exceptions.h"
#include "LShared/Statistics.h"
#include "LifecycleSupport.h"
#include "Server/LSRV_I_Server.h"

using namespace lifecycle;

namespace {

// Ends the scenario's process with a message when the condition does not hold.
#define CHECK(cond)                                                                    \
  do {                                                                                 \
    if (!(cond)) {                                                                     \
      std::fprintf(stderr, "SCENARIO CHECK FAILED (line %d): %s\n", __LINE__, #cond); \
      std::fflush(stderr);                                                             \
      std::_Exit(1);                                                                   \
    }                                                                                  \
  } while (0)

const std::string kBanner = "/" + std::string(85, '*') + "/";

// Writes the configuration and initialises the library with the folder as the
// host executable's folder; returns the named server.
LSRV_I_Server* PrepareServer(ServerSetup& setup, const char* name) {
  setup.logs = setup.folder + "/logs";
  // A log folder named in the configuration is not created by the server.
  std::filesystem::create_directories(setup.logs);
  WriteFile(setup.folder + "/" + name + ".ini", ConfigText(setup));
  const std::string exe = setup.folder + "/lserver";
  const char* argv[] = {exe.c_str(), nullptr};
  CHECK(LorandelServerInitialize(1, argv) == 1);
  CHECK(std::filesystem::current_path() == std::filesystem::path(setup.folder));
  LSRV_I_Server* server = GetLorandelServerInstance();
  CHECK(server != nullptr);
  CHECK(GetLorandelServerInstance() == server);
  server->SetName(name);
  return server;
}

void Finish() {
  CHECK(LorandelServerUninitialize() != -1);
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(0);
}

bool GreetedOn(uint16_t port) {
  const int fd = Connect(port);
  if (fd < 0) return false;
  const long id = ReadGreeting(fd);
  close(fd);
  return id > 0;
}

// Ends the scenario's process with a message when it is still running after its deadline:
// a scenario that waits for ever fails with this line instead of holding the test up.
void OnScenarioDeadline(int) {
  static const char kLine[] = "SCENARIO TIMED OUT: still running at its deadline\n";
  (void)!write(STDERR_FILENO, kLine, sizeof kLine - 1);
  std::_Exit(1);
}

void WithDeadline(void (*scenario)(), unsigned seconds) {
  std::signal(SIGALRM, OnScenarioDeadline);
  alarm(seconds);
  scenario();
}

// Runs the scenario in a child process of its own, which is ended after deadlineSeconds.
void RunInChild(void (*scenario)(), unsigned deadlineSeconds = 90) {
  // LIFECYCLE_IN_PROCESS=1 runs the scenario in this process (for a debugger).
  if (const char* direct = std::getenv("LIFECYCLE_IN_PROCESS"); direct && direct[0] == '1') scenario();
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(WithDeadline(scenario, deadlineSeconds), ::testing::ExitedWithCode(0), "");
}

// ---- scenarios

void StartRestartStopScenario() {
  ServerSetup setup;
  setup.folder = MakeTempFolder("cycle");
  setup.port = FreePort();
  setup.httpPort = FreePort();
  LSRV_I_Server* server = PrepareServer(setup, "cycle");

  CHECK(server->Wait(0) == 0);  // never started: no threads, stopped
  CHECK(server->Stop() == -1);  // nothing to stop
  CHECK(server->Start() == 0);
  CHECK(GreetedOn(setup.port));
  // The HTTP port takes connections without a greeting.
  {
    const int fd = Connect(setup.httpPort);
    CHECK(fd >= 0);
    unsigned char b[1];
    CHECK(!ReadExactly(fd, b, 1, 300));
    close(fd);
  }
  // CancelConnection: an unknown id is refused and changes nothing; a known
  // one is closed.
  {
    const int fd = Connect(setup.port);
    CHECK(fd >= 0);
    const long id = ReadGreeting(fd);
    CHECK(id > 0);
    drel::luint32 refused = 0;
    try {
      server->CancelConnection(unsigned(id) + 100000);
    } catch (const drel::xException& e) {
      refused = e.get_ErrorCode();
    }
    CHECK(refused == 0x99513);
    // The greeting goes out before the connection is registered with the
    // reactor; until then the removal is refused with 0x82512.
    int cancelled = -1;
    for (int attempt = 0; attempt < 100 && cancelled != 0; ++attempt) {
      try {
        cancelled = server->CancelConnection(unsigned(id));
      } catch (const drel::xException& e) {
        CHECK(e.get_ErrorCode() == 0x82512);
        usleep(20000);
      }
    }
    CHECK(cancelled == 0);
    CHECK(WaitForEof(fd, 10000));
    close(fd);
  }
  CHECK(server->Restart() == 0);
  CHECK(GreetedOn(setup.port));
  CHECK(server->Wait(1) == 121);
  CHECK(server->Stop() == 0);
  CHECK(server->Stop() == -1);
  CHECK(server->Wait(0) == 0);
  CHECK(Connect(setup.port) == -1);
  CHECK(Connect(setup.httpPort) == -1);

  const std::string logs = ReadLogs(setup.logs);
  CHECK(Count(logs, kBanner) == 1);  // the first start only
  CHECK(Count(logs, "): Server started\n") == 2);
  CHECK(Count(logs, "Restart request received...\n") == 1);
  CHECK(Count(logs, "Server successfully restarted\n") == 1);
  CHECK(Count(logs, "Shutting down server...\n") == 1);
  CHECK(Count(logs, "Server terminated\n") == 1);
  CHECK(Count(logs, "Database engine inited\n") == 2);
  CHECK(Count(logs, "Database kernel terminated\n") == 2);
  CHECK(Count(logs, "Connection established with '127.0.0.1:") == 3);
  CHECK(Count(logs, "Unable to locate connection ") == 1);
  CHECK(Count(logs, "Terminating connection: OK\n") == 1);
  CHECK(Count(logs, "HTTP connection established with '127.0.0.1:") == 1);
  CHECK(Count(logs, "Non-secure port: " + std::to_string(setup.port) + "\n") == 2);
  CHECK(Count(logs, "HTTP port: " + std::to_string(setup.httpPort) + "\n") == 2);
  CHECK(Count(logs, "SSL port:") == 0);
  CHECK(Count(logs, "SNMP port:") == 0);
  // The default administrator's password never reaches the log.
  CHECK(Count(logs, "zx") == 0);
  // One log file per process, kept across the restart.
  size_t files = 0;
  for (const auto& e : std::filesystem::directory_iterator(setup.logs)) files += e.path().extension() == ".log";
  CHECK(files == 1);
  Finish();
}

// Which port is taken away from the server, and the log line its failure gives.
struct FailedStartCase {
  const char* name;
  int blocked;  // 0 plain, 1 HTTP, 2 SSL files missing
  const char* line;
};

const FailedStartCase kFailedStarts[] = {
    {"PlainPortTaken", 0, "): ERROR: "},
    {"HttpPortTaken", 1, "): HTTP ERROR: "},
    {"SslFilesMissing", 2, "): SSL PRIVATE KEY OR CERTIFICATE ERROR\n"},
};

int gFailedStartCase = 0;

void FailedStartScenario() {
  const FailedStartCase& c = kFailedStarts[gFailedStartCase];
  ServerSetup setup;
  setup.folder = MakeTempFolder("failed");
  setup.port = FreePort();
  setup.httpPort = FreePort();
  if (c.blocked == 2) setup.sslPort = FreePort();
  int blocker = -1;
  if (c.blocked == 0) blocker = Listen(setup.port);
  if (c.blocked == 1) blocker = Listen(setup.httpPort);
  CHECK(c.blocked == 2 || blocker >= 0);
  LSRV_I_Server* server = PrepareServer(setup, "failed");

  CHECK(server->Start() == -1);
  CHECK(server->Wait(0) == 0);
  CHECK(server->Stop() == -1);
  // Stopped in order: the listeners that had opened are closed again.
  if (c.blocked != 0) CHECK(Connect(setup.port) == -1);
  const std::string logs = ReadLogs(setup.logs);
  CHECK(Count(logs, c.line) == 1);
  CHECK(Count(logs, "Server terminated\n") == 1);
  CHECK(Count(logs, "Server started\n") == 0);
  // The kernel never started, so it is not shut down.
  CHECK(Count(logs, "Database kernel terminated\n") == 0);

  // Once the port is free (or the files exist) the same server starts.
  if (blocker >= 0) close(blocker);
  if (c.blocked == 2) CHECK(MakeCertificate(setup.folder + "/dummy.pem", setup.folder + "/key.pem"));
  CHECK(server->Start() == 0);
  CHECK(GreetedOn(setup.port));
  CHECK(server->Stop() == 0);
  Finish();
}

void WaitFollowsRestartUntilStopScenario() {
  ServerSetup setup;
  setup.folder = MakeTempFolder("wait");
  setup.port = FreePort();
  LSRV_I_Server* server = PrepareServer(setup, "wait");
  CHECK(server->Start() == 0);
  std::atomic<bool> stopping{false};
  std::atomic<int> restartResult{-2};
  std::atomic<int> stopResult{-2};
  std::thread admin([&] {
    restartResult = server->Restart();
    stopping = true;
    stopResult = server->Stop();
  });
  // Wait goes on through the restart and returns only after the stop.
  CHECK(server->Wait(0) == 0);
  CHECK(stopping.load());
  admin.join();
  CHECK(restartResult.load() == 0);
  CHECK(stopResult.load() == 0);
  CHECK(server->Stop() == -1);
  Finish();
}

void ConnectionDuringStartScenario() {
  ServerSetup setup;
  setup.folder = MakeTempFolder("early");
  setup.port = FreePort();
  setup.bonjour = true;
  setenv("LSRV_DNSSD_LIBRARY", EARLY_DNSSD_PATH, 1);
  LSRV_I_Server* server = PrepareServer(setup, "early");
  CHECK(server->Start() == 0);
  const char* fdText = std::getenv("LIFECYCLE_EARLY_FD");
  CHECK(fdText != nullptr);
  const int fd = std::atoi(fdText);
  CHECK(fd >= 0);
  CHECK(std::string(std::getenv("LIFECYCLE_EARLY_GREETED")) == "0");
  CHECK(ReadGreeting(fd) > 0);
  close(fd);
  CHECK(server->Stop() == 0);
  Finish();
}

void SslGreetingScenario() {
  ServerSetup setup;
  setup.folder = MakeTempFolder("ssl");
  setup.port = 0;  // the SSL port alone
  setup.sslPort = FreePort();
  setup.certificate = setup.folder + "/cert.pem";
  setup.key = setup.folder + "/key.pem";
  CHECK(MakeCertificate(setup.certificate, setup.key));
  LSRV_I_Server* server = PrepareServer(setup, "ssl");
  CHECK(server->Start() == 0);
  // -quiet ignores the end of its input: the client runs until the server closes the
  // connection, or until its own time limit.
  const std::string command = "timeout -s KILL 30 openssl s_client -connect 127.0.0.1:" +
                              std::to_string(setup.sslPort) + " -quiet </dev/null 2>/dev/null";
  FILE* client = popen(command.c_str(), "r");
  CHECK(client != nullptr);
  unsigned char greeting[4] = {0, 0, 0, 0};
  CHECK(std::fread(greeting, 1, 4, client) == 4);
  const long id = (long(greeting[0]) << 24) | (long(greeting[1]) << 16) | (long(greeting[2]) << 8) | greeting[3];
  CHECK(id > 0);
  // The stop closes the connection, which ends the client.
  CHECK(server->Stop() == 0);
  pclose(client);
  CHECK(Count(ReadLogs(setup.logs), "(UID " + std::to_string(id) + ") SSL connection established with '127.0.0.1:") == 1);
  Finish();
}

void IdleTimeoutScenario() {
  ServerSetup setup;
  setup.folder = MakeTempFolder("idle");
  setup.port = FreePort();
  setup.idleMinutes = 1;
  LSRV_I_Server* server = PrepareServer(setup, "idle");
  CHECK(server->Start() == 0);
  const int fd = Connect(setup.port);
  CHECK(fd >= 0);
  const long id = ReadGreeting(fd);
  CHECK(id > 0);
  // The first check runs one minute after the connection opened; an idle
  // connection is dropped there (at the latest at the check a minute later),
  // after the session's idle notice (a packet of method code 0x46 with 0x82509).
  unsigned char notice[36];
  CHECK(ReadExactly(fd, notice, sizeof notice, 150000));
  CHECK(notice[17] == 0x46);
  CHECK(notice[26] == 0x00 && notice[27] == 0x08 && notice[28] == 0x25 && notice[29] == 0x09);
  const size_t total = (size_t(notice[4]) << 24) | (size_t(notice[5]) << 16) | (size_t(notice[6]) << 8) | notice[7];
  CHECK(total >= sizeof notice && total < 4096);
  std::vector<unsigned char> rest(total - sizeof notice);
  CHECK(rest.empty() || ReadExactly(fd, rest.data(), rest.size(), 10000));
  CHECK(WaitForEof(fd, 10000));
  close(fd);
  CHECK(Count(ReadLogs(setup.logs), "(UID " + std::to_string(id) + ") Connection idle timeout reached\n") == 1);
  CHECK(server->Stop() == 0);
  Finish();
}

// Each end of a session is counted once (counter 1 of the server's statistics), also an end
// after a network error: a client that vanishes in the middle of a packet, and one that
// vanishes between packets.
void SessionEndsCountedOnceScenario() {
  ServerSetup setup;
  setup.folder = MakeTempFolder("ends");
  setup.port = FreePort();
  LSRV_I_Server* server = PrepareServer(setup, "ends");
  CHECK(server->Start() == 0);
  const drel::luint64 before = drel::gServerStatistics.get_Value(1);
  for (bool midPacket : {true, false}) {
    const int fd = Connect(setup.port);
    CHECK(fd >= 0);
    CHECK(ReadGreeting(fd) > 0);
    if (midPacket) CHECK(write(fd, "\xF2\xF2\xF2\xF2\x00\x00", 6) == 6);
    close(fd);
  }
  for (int i = 0; i < 100 && drel::gServerStatistics.get_Value(1) < before + 2; ++i) usleep(50000);
  // A second count would come right after the first.
  usleep(300000);
  CHECK(drel::gServerStatistics.get_Value(1) == before + 2);
  CHECK(Count(ReadLogs(setup.logs), "Client has been suddenly disconnected \n") == 2);
  CHECK(server->Stop() == 0);
  Finish();
}

}  // namespace

TEST(Lifecycle, StartRestartStopWaitAndSecondStop) { RunInChild(StartRestartStopScenario); }

class FailedStartTest : public ::testing::TestWithParam<int> {};
TEST_P(FailedStartTest, StopsInOrderAndCanStartLater) {
  gFailedStartCase = GetParam();
  RunInChild(FailedStartScenario);
}
INSTANTIATE_TEST_SUITE_P(Lifecycle, FailedStartTest, ::testing::Values(0, 1, 2),
                         [](const ::testing::TestParamInfo<int>& info) { return kFailedStarts[info.param].name; });

TEST(Lifecycle, WaitFollowsARestartAndReturnsAfterTheStop) { RunInChild(WaitFollowsRestartUntilStopScenario); }
TEST(Lifecycle, ConnectionMadeDuringStartIsGreetedOnceRunning) { RunInChild(ConnectionDuringStartScenario); }
TEST(Lifecycle, SslGreetingThroughOpensslClient) { RunInChild(SslGreetingScenario); }
TEST(Lifecycle, IdleConnectionIsDroppedAfterTheShortestTimeout) { RunInChild(IdleTimeoutScenario, 200); }
TEST(Lifecycle, SessionEndsAreCountedOnce) { RunInChild(SessionEndsCountedOnceScenario); }

// ---- the host program as a child process

namespace {

// Copies the host and the libraries beside it into folder (the host runs in
// its own folder), starts it with the name and returns its pid.
pid_t LaunchHost(const std::string& folder, const char* name) {
  const std::filesystem::path host(LSERVER_HOST);
  for (const auto& e : std::filesystem::directory_iterator(host.parent_path())) {
    const std::string file = e.path().filename().string();
    if (file == host.filename().string() || file.find(".so") != std::string::npos)
      std::filesystem::copy_file(e.path(), folder + "/" + file, std::filesystem::copy_options::overwrite_existing);
  }
  const std::string exe = folder + "/lserver";
  const pid_t pid = fork();
  if (pid == 0) {
    execl(exe.c_str(), exe.c_str(), name, static_cast<char*>(nullptr));
    std::_Exit(127);
  }
  return pid;
}

// The exit code of the child within the time limit, or -1.
int WaitForExit(pid_t pid, int seconds) {
  for (int i = 0; i < seconds * 10; ++i) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    usleep(100000);
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return -1;
}

}  // namespace

TEST(Host, RunsUntilSigtermAndExitsZero) {
  ServerSetup setup;
  setup.folder = MakeTempFolder("host");
  setup.logs = setup.folder + "/logs";
  std::filesystem::create_directories(setup.logs);
  setup.port = FreePort();
  WriteFile(setup.folder + "/hosted.ini", ConfigText(setup));
  const pid_t pid = LaunchHost(setup.folder, "hosted");
  ASSERT_GT(pid, 0);
  long id = -1;
  for (int i = 0; i < 100 && id < 0; ++i) {
    const int fd = Connect(setup.port);
    if (fd >= 0) {
      id = ReadGreeting(fd);
      close(fd);
    } else {
      usleep(100000);
    }
  }
  EXPECT_GT(id, 0);
  kill(pid, SIGTERM);
  EXPECT_EQ(WaitForExit(pid, 30), 0);
  const std::string logs = ReadLogs(setup.logs);
  EXPECT_EQ(Count(logs, "Server terminated\n"), 1u);
  EXPECT_EQ(Count(logs, "hosted (3.6.2"), 1u);
}

TEST(Host, ExitsNonZeroWhenTheStartFails) {
  ServerSetup setup;
  setup.folder = MakeTempFolder("hostfail");
  setup.logs = setup.folder + "/logs";
  setup.port = FreePort();
  const int blocker = Listen(setup.port);
  ASSERT_GE(blocker, 0);
  WriteFile(setup.folder + "/lserver.ini", ConfigText(setup));
  const pid_t pid = LaunchHost(setup.folder, "lserver");
  EXPECT_EQ(WaitForExit(pid, 30), 1);
  close(blocker);
}

namespace {

// A host's own class over the exported interface: it derives from it, copies and assigns.
class HostSideServer : public LSRV_I_Server {
 public:
  int Start() override { return 0; }
  int Wait(unsigned int) override { return 0; }
  int Stop() override { return 0; }
  int Restart() override { return 0; }
  int CancelConnection(unsigned int) override { return 0; }
  void SetName(const char*) override {}
};

}  // namespace

// The interface's default constructor, copy constructor, copy assignment and destructor are
// the library's exported symbols, not copies made in the host.
TEST(Exports, TheServerInterfaceSpecialMembersLeaveTheLibrary) {
  for (const char* symbol : {"_ZN13LSRV_I_ServerC2Ev", "_ZN13LSRV_I_ServerC1Ev", "_ZN13LSRV_I_ServerC2ERKS_",
                             "_ZN13LSRV_I_ServerC1ERKS_", "_ZN13LSRV_I_ServeraSERKS_", "_ZN13LSRV_I_ServerD2Ev",
                             "_ZN13LSRV_I_ServerD1Ev", "_ZN13LSRV_I_ServerD0Ev"})
    EXPECT_NE(dlsym(RTLD_DEFAULT, symbol), nullptr) << symbol;
  HostSideServer a;
  HostSideServer b(a);
  b = a;
  LSRV_I_Server* held = new HostSideServer(b);
  EXPECT_EQ(held->Start(), 0);
  delete held;
}
