// The real server started in a private folder: its system database across starts,
// restarts and a databases catalog that is missing. Each server run is a child process
// of its own (the server object is one per process), which reports through its exit
// code; the parent reads the server's log file afterwards.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "LShared/MD5.h"
#include "LShared/String.h"
#include "ServerObjects/LSRV_Server.h"
#include "TempFolder.h"

namespace {

class ServerFolder : public TempFolder {
 public:
  ServerFolder() : TempFolder("sysdb_server") {}

  // A configuration without listeners, services or console output.
  void WriteConfig(const std::string& systemCatalog) const {
    std::ofstream(*this / "lserver.ini")
        << "[GENERAL]\nPort=0\nThreads=1\nSystemCatalog=" << systemCatalog
        << "\nSystemProjectCatalog=projects\nDefaultAdminName=admin\nDefaultAdminPassword=pw\n"
        << "[HTTP]\nPort_HTTP=0\n[SSL]\nPort_SSL=0\n[SNMP]\nPort_SNMP=0\n[BONJOUR]\nBonjourEnable=0\n"
        << "[SCHEDULE]\nScheduleEnable=0\n[LKERNEL]\nCacheSize=4\n"
        << "[LOGGING]\nLogToConsole=0\nLogToFile=1\nLogFilesLocation=llogs\nVerboseLevel=3\n";
  }

  // Every log file the runs so far have written, in name order.
  std::string Logs() const {
    std::string text;
    std::vector<std::filesystem::path> files;
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(*this / "llogs", ignored))
      files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    for (const auto& f : files) {
      std::ifstream in(f);
      std::stringstream s;
      s << in.rdbuf();
      text += s.str();
    }
    return text;
  }
};

// The registration getters require the kernel lock: the host thread takes it around each
// (and holds it across no start, stop or restart, which take the server lock first).
drel::luint16 RegistrationState(LSRV_Server& server, const char* name) {
  LSRV_Guard kernel(GetKernelMutex());
  return server.get_RegistrationState(drel::String(name));
}

drel::luint16 RegisteredDatabaseCount(LSRV_Server& server) {
  LSRV_Guard kernel(GetKernelMutex());
  return server.get_RegisteredDatabaseCount();
}

std::string DatabasePath(LSRV_Server& server, const char* name) {
  LSRV_Guard kernel(GetKernelMutex());
  return server.get_DatabasePath(drel::String(name)).ToUTF8();
}

// Runs the server in a child process: initialise in folder, start, body (which answers 0
// when all its checks held, else the number of the failed one), stop. The exit code:
// 0 all well, 100 the start failed, 101 the stop failed, else body's answer.
int RunServer(const std::string& folder, const std::function<int(LSRV_Server&)>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    const std::string host = folder + "/lserver";
    const char* argv[] = {host.c_str(), nullptr};
    int code = 0;
    if (LorandelServerInitialize(1, argv) != 1) ::_exit(102);
    LSRV_Server& server = *static_cast<LSRV_Server*>(GetLorandelServerInstance());
    server.SetName("lserver");
    if (server.Start() != 0) {
      code = 100;
    } else {
      try {
        code = body(server);
      } catch (...) {
        code = 103;
      }
      if (server.Stop() != 0 && code == 0) code = 101;
    }
    LorandelServerUninitialize();
    ::_exit(code);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 200;
}

}  // namespace

TEST(SystemDatabaseServer, RegistrationsSurviveRestartsAndStopsCloseInOrder) {
  ServerFolder folder;
  folder.WriteConfig("databases");

  EXPECT_EQ(RunServer(folder.path(),
                      [](LSRV_Server& server) {
                        if (!server.get_SystemDatabase()) return 1;
                        {
                          // The locks a request's locked part holds for these calls.
                          LSRV_Guard serverLock(server.get_ServerLock());
                          LSRV_Guard kernel(GetKernelMutex());
                          if (!server.CheckLogin(drel::String("admin"), drel::GetMD5(drel::String("pw")))) return 2;
                          server.RegisterDatabase(drel::String("Sales"), drel::String(), false);
                        }
                        if (RegistrationState(server, "sales") == 0) return 3;
                        // A restart closes and reopens the system database.
                        if (server.Restart() != 0) return 4;
                        if (RegistrationState(server, "sales") == 0) return 5;
                        return RegisteredDatabaseCount(server) == 2 ? 0 : 6;
                      }),
            0)
      << folder.Logs();
  EXPECT_TRUE(std::filesystem::exists(folder.path() + "/databases/master.lrdb"));

  // A new process: the registration is still there, and no second "master" row.
  EXPECT_EQ(RunServer(folder.path(),
                      [](LSRV_Server& server) {
                        if (RegistrationState(server, "SALES") == 0) return 1;
                        if (RegisteredDatabaseCount(server) != 2) return 2;
                        const std::string path = DatabasePath(server, "sales");
                        if (path.size() < 6 || path.compare(path.size() - 6, 6, "/Sales") != 0) return 3;
                        return 0;
                      }),
            0)
      << folder.Logs();

  // Every stop closes the open databases before the kernel's line.
  const std::string logs = folder.Logs();
  size_t from = 0;
  int stops = 0;
  for (size_t kernel; (kernel = logs.find("Database kernel terminated\n", from)) != std::string::npos; ++stops) {
    const size_t master = logs.find("Database 'master' closed\n", from);
    EXPECT_LT(master, kernel) << logs;
    from = kernel + 1;
  }
  EXPECT_EQ(stops, 3) << logs;  // the restart and two stops
}

TEST(SystemDatabaseServer, MissingSystemCatalogFailsTheStartWithItsLine) {
  ServerFolder folder;
  folder.WriteConfig(folder.path() + "/no-such-folder");
  EXPECT_EQ(RunServer(folder.path(), [](LSRV_Server&) { return 0; }), 100);
  const std::string logs = folder.Logs();
  EXPECT_NE(logs.find("Cannot create 'master' database.Make sure [SystemCatalog] variable points to an existing path\n"),
            std::string::npos)
      << logs;
  EXPECT_FALSE(std::filesystem::exists(folder.path() + "/no-such-folder"));
}
