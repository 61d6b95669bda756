#include "SessionServer.h"

#include "LoopbackTools.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace sessions {

const char* const kAdmin = "tester";
const char* const kPassword = "pw-Secret-42";

namespace {

// Whether a connection to the port is greeted; on success *localPort is the client's end of
// that connection, by which the server's log tells which server greeted.
bool Greets(uint16_t port, uint16_t* localPort) {
  const int fd = loopback::ConnectRaw(port);
  if (fd < 0) return false;
  sockaddr_in local{};
  socklen_t length = sizeof local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
    ::close(fd);
    return false;
  }
  *localPort = ntohs(local.sin_port);
  try {
    lclient::Options options;
    options.timeoutSeconds = 2;
    auto c = lclient::Connection::Adopt(fd, options);
    c->ReadGreeting();
    c->Send(lclient::Request(c->ConnectionId(), 2));
    // The server closes the socket once the session has ended and left the server's
    // connections: a test that counts them must not find this one among its own. A
    // loaded machine may take seconds for it; a close that never comes is the test's to see.
    for (int wait = 0; wait < 15 && !c->WaitForClose(); ++wait) {
    }
    return true;
  } catch (const lclient::ClientError&) {
    return false;
  }
}

}  // namespace

std::string Md5Hex(const std::string& text) { return loopback::Md5Hex(text); }

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

SessionServer::SessionServer(const ServerOptions& o) {
  static std::atomic<int> counter{0};
  mFolder = ::testing::TempDir() + "sessions_" + std::to_string(getpid()) + "_" + std::to_string(counter++);
  std::filesystem::remove_all(mFolder);
  std::filesystem::create_directories(mFolder + "/logs");
  std::filesystem::create_directories(mFolder + "/databases");
  std::filesystem::create_directories(mFolder + "/projects");
  if (o.ssl) {
    const std::string command = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout '" +
                                mFolder + "/key.pem' -out '" + mFolder +
                                "/cert.pem' -days 2 -subj /CN=localhost >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) ADD_FAILURE() << "openssl could not make a certificate";
  }
  mHost = o.host.empty() ? std::string(LSERVER_HOST) : o.host;
  // A port taken between its pick and the host's bind (by a test running beside this one)
  // makes the host fail: it starts again on other ports.
  for (int attempt = 0; attempt < 3; ++attempt) {
    mPort = loopback::FreePort();
    mSslPort = o.ssl ? loopback::FreePort() : 0;
    mHttpPort = o.http ? loopback::FreePort() : 0;
    WriteConfiguration(o);
    const LaunchResult result = Launch();
    if (result == LaunchResult::kGreeted) return;
    if (result == LaunchResult::kSilent) break;
  }
  ADD_FAILURE() << "the server did not start; its logs:\n" << Logs();
}

void SessionServer::WriteConfiguration(const ServerOptions& o) {
  std::ofstream ini(mFolder + "/sessions.ini");
  ini << "[LOGGING]\nLogToConsole=0\nLogToFile=1\nLogFilesLocation=" << mFolder << "/logs\nVerboseLevel=" << o.verboseLevel << "\n"
      << "[LKERNEL]\nCacheSize=4\n"
      << "[GENERAL]\nDisableDNS=1\nMaxIdleClientTimeout=" << o.idleMinutes << "\nMaxTransferTimeout=" << o.transferSeconds << "\nPort=" << mPort
      << "\nBacklog=100\nThreads=" << o.threads << "\nSystemCatalog=" << mFolder << "/databases\nSystemProjectCatalog="
      << mFolder << "/projects\nUseOldPasswords=" << (o.useOldPasswords ? 1 : 0) << "\nDefaultAdminName=" << kAdmin
      << "\nDefaultAdminPassword=" << kPassword << "\nPrivilegesEnable=" << (o.privilegesEnable ? 1 : 0)
      << "\nMaxExecutionClientTimeout=" << o.executionMinutes
      << "\nFlushEachDataChanges=" << (o.flushEachDataChanges ? 1 : 0) << "\n"
      << "[HTTP]\nPort_HTTP=" << mHttpPort << "\n"
      << "[SSL]\nPort_SSL=" << mSslPort << "\nSSL_Certificate=" << mFolder << "/cert.pem\nSSL_PrivateKey=" << mFolder
      << "/key.pem\n"
      << "[SNMP]\nPort_SNMP=0\n[BONJOUR]\nBonjourEnable=0\n[SCHEDULE]\nScheduleEnable=" << (o.schedule ? 1 : 0) << "\n";
}

void SessionServer::Relaunch() {
  if (Launch() != LaunchResult::kGreeted) ADD_FAILURE() << "the server did not start; its logs:\n" << Logs();
}

SessionServer::LaunchResult SessionServer::Launch() {
  // The host makes the folder of its first argument the working folder: it runs in ours.
  const std::string argv0 = mFolder + "/lserver";
  mPid = fork();
  if (mPid == 0) {
    execl(mHost.c_str(), argv0.c_str(), "sessions", static_cast<char*>(nullptr));
    _exit(127);
  }
  // A generous bound: a loaded machine may take seconds to start the host. The greeting
  // counts once this host's log shows the connection: on a port clash another test's server
  // may be the one that greets.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    uint16_t localPort = 0;
    if (Greets(mPort, &localPort)) {
      const std::string line = "Connection established with '127.0.0.1:" + std::to_string(localPort) + "'";
      for (int i = 0; i < 100; ++i) {
        if (Logs().find(line) != std::string::npos) return LaunchResult::kGreeted;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }
    int status = 0;
    if (waitpid(mPid, &status, WNOHANG) == mPid) {
      mPid = -1;
      return LaunchResult::kExited;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return LaunchResult::kSilent;
}

SessionServer::~SessionServer() {
  Stop();
  std::filesystem::remove_all(mFolder);
}

int SessionServer::Stop() {
  if (mPid <= 0) return -1;
  kill(mPid, SIGTERM);
  for (int i = 0; i < 600; ++i) {
    int status = 0;
    if (waitpid(mPid, &status, WNOHANG) == mPid) {
      mPid = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  Kill();
  return -1;
}

void SessionServer::Kill() {
  if (mPid <= 0) return;
  kill(mPid, SIGKILL);
  waitpid(mPid, nullptr, 0);
  mPid = -1;
}

std::string SessionServer::Logs() const {
  std::string all;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(mFolder + "/logs", ec)) {
    std::stringstream s;
    s << std::ifstream(entry.path()).rdbuf();
    all += s.str();
  }
  return all;
}

lclient::Request LoginRequest(uint32_t connectionId, const std::string& password, uint16_t version,
                              const std::string& encoding, int16_t byteOrder, const std::string& name) {
  lclient::Request r(connectionId, 1, version);
  r.Str(encoding).I16(byteOrder).Str16(lclient::Utf16(name));
  if (version >= 0x310) {
    const std::string digest = Md5Hex(password);
    r.Data(digest.data(), digest.size());
  } else {
    r.Str16(lclient::Utf16(password));
  }
  return r;
}

lclient::Request NewDatabaseRequest(uint32_t connectionId) {
  lclient::Request r(connectionId, 6);
  r.BeginCompound().UChar(u'.').UChar(u':').I16(1).U16(0).U16(20).I32(32).U32(1900).U32(2000).EndCompound();
  return r;
}

std::unique_ptr<lclient::Connection> Open(uint16_t port, bool ssl) {
  lclient::Options options;
  options.ssl = ssl;
  auto c = lclient::Connection::Connect(port, options);
  c->ReadGreeting();
  return c;
}

std::unique_ptr<lclient::Connection> OpenLoggedIn(uint16_t port, bool ssl) { return OpenLoggedInAs(port, kAdmin, kPassword, ssl); }

std::unique_ptr<lclient::Connection> OpenLoggedInPatiently(uint16_t port, int seconds) {
  lclient::Options options;
  options.timeoutSeconds = seconds;
  auto c = lclient::Connection::Connect(port, options);
  c->ReadGreeting();
  if (!c->Call(LoginRequest(c->ConnectionId(), kPassword)).IsOK()) throw lclient::ClientError("login refused");
  return c;
}

std::unique_ptr<lclient::Connection> OpenLoggedInAs(uint16_t port, const std::string& name, const std::string& password,
                                                    bool ssl) {
  auto c = Open(port, ssl);
  lclient::Reply r = c->Call(LoginRequest(c->ConnectionId(), password, lclient::kVersion, "utf-16", 1, name));
  if (!r.IsOK()) throw lclient::ClientError("login refused");
  return c;
}

}  // namespace sessions
