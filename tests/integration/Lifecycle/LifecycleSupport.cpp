/*
 * Gives the life-cycle tests their plain POSIX socket, file and configuration helpers. The socket
 * calls hand back raw descriptors, which the caller must close, and report failure as -1 or false
 * instead of ending the test. A typical test makes a folder, picks ports, writes the configuration
 * text there, then connects, reads the greeting and finally counts lines in the collected logs.
 */
#include "LifecycleSupport.h"

#include "LoopbackTools.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace lifecycle {

std::string MakeTempFolder(const std::string& tag) {
  static std::atomic<int> counter{0};
  // The counter separates folders within one process. A re-run child starts again at 0, so the
  // process id keeps its folders apart from its parent's.
  const std::string dir = ::testing::TempDir() + "lifecycle_" + tag + "_" + std::to_string(::getpid()) + "_" +
                          std::to_string(counter++);
  // A process id can come round again, so leftovers under the same name are cleared first.
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

namespace {
sockaddr_in Loopback(uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}
}  // namespace

uint16_t FreePort() { return loopback::FreePort(); }

int Connect(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr = Loopback(port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// A stream may deliver the bytes in pieces, so the loop goes on until n have arrived. timeoutMs
// bounds each wait and starts afresh after every piece.
bool ReadExactly(int fd, unsigned char* out, size_t n, int timeoutMs) {
  size_t got = 0;
  while (got < n) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) <= 0) return false;
    const ssize_t r = recv(fd, out + got, n - got, 0);
    if (r <= 0) return false;
    got += size_t(r);
  }
  return true;
}

long ReadGreeting(int fd, int timeoutMs) {
  unsigned char b[4];
  if (!ReadExactly(fd, b, 4, timeoutMs)) return -1;
  // Most significant byte first: 00 00 01 02 gives 256 + 2 = 258.
  return (long(b[0]) << 24) | (long(b[1]) << 16) | (long(b[2]) << 8) | long(b[3]);
}

bool WaitForEof(int fd, int timeoutMs) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, timeoutMs) <= 0) return false;
  char c;
  // A reset counts as closed too. Pending data gives false, and one byte of it is consumed.
  return recv(fd, &c, 1, 0) <= 0;
}

int Listen(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  // Lets the bind succeed while old connections on this port linger in TIME_WAIT.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 1) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

void WriteFile(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

std::string ReadFile(const std::string& path) {
  std::stringstream s;
  s << std::ifstream(path, std::ios::binary).rdbuf();
  return s.str();
}

std::string ReadLogs(const std::string& folder) {
  std::string all;
  std::error_code ec;
  // With the error code, a missing folder yields an empty text instead of an exception. Files come
  // in no fixed order.
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) all += ReadFile(entry.path().string());
  return all;
}

size_t Count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  // Matches don't overlap: "aa" occurs once in "aaa". The needle must not be empty, or the search
  // would never advance.
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

bool MakeCertificate(const std::string& certificate, const std::string& key) {
  // The paths stand in single quotes for the shell, so they must not contain one themselves.
  const std::string command = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout '" +
                              key + "' -out '" + certificate + "' -days 2 -subj /CN=localhost >/dev/null 2>&1";
  return std::system(command.c_str()) == 0;
}

std::string ConfigText(const ServerSetup& s) {
  // Catalogs named in the file are used as they are, so they must exist.
  std::filesystem::create_directories(s.folder + "/databases");
  std::filesystem::create_directories(s.folder + "/projects");
  std::ostringstream t;
  t << "[LOGGING]\nLogToConsole=1\nLogToFile=1\nLogFilesLocation=" << s.logs << "\nVerboseLevel=2\n"
    << "[LKERNEL]\nCacheSize=4\n"
    << "[GENERAL]\nDisableDNS=1\nMaxIdleClientTimeout=" << s.idleMinutes << "\nMaxTransferTimeout=20\nPort=" << s.port
    << "\nThreads=3\nSystemCatalog=" << s.folder << "/databases\nSystemProjectCatalog=" << s.folder << "/projects\n"
    << "[HTTP]\nPort_HTTP=" << s.httpPort << "\n"
    << "[SSL]\nPort_SSL=" << s.sslPort << "\nSSL_Certificate=" << s.certificate << "\nSSL_PrivateKey=" << s.key
    << "\n"
    << "[SNMP]\nPort_SNMP=0\n"
    << "[BONJOUR]\nBonjourEnable=" << (s.bonjour ? 1 : 0) << "\n"
    << "[SCHEDULE]\nScheduleEnable=0\n";
  return t.str();
}

}  // namespace lifecycle
