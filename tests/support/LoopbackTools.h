// Small helpers of the programs that drive a server over loopback (tests and benches):
// a free TCP port, a bare connection to one, a stopwatch, and the MD5 digest form that
// clients send.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>

namespace loopback {

// The TCP port of the notification listener the server sends to by default.
constexpr uint16_t kNotificationPort = 23053;

// A TCP port on 127.0.0.1 that nothing listens on at the moment. It is taken below the range
// the system hands out to outgoing connections (and to binds to port 0): a port of that
// range may go to a client socket of any test running beside this one between this call and
// the server's bind, which then fails. The pick is random, so that tests started together
// seldom try the same port, and checked by a bind as the server makes it (address reuse on,
// so that connections of an earlier server in TIME_WAIT do not count).
inline uint16_t FreePort() {
  unsigned ephemeralStart = 32768;
  if (FILE* range = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
    if (std::fscanf(range, "%u", &ephemeralStart) != 1) ephemeralStart = 32768;
    std::fclose(range);
  }
  const unsigned first = 10000;
  std::random_device random;
  for (int attempt = 0; ephemeralStart > first + 1000 && attempt < 1000; ++attempt) {
    const uint16_t port = uint16_t(first + random() % (ephemeralStart - first));
    // The notification listener's port, which every server of the tests sends its start
    // and stop notices to: a test server there would get the other tests' notices.
    if (port == kNotificationPort) continue;
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    const bool free = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    if (free) return port;
  }
  // No room below the range: one of the range.
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

// A bare TCP connection to port on 127.0.0.1 (no greeting read, nothing sent); -1 when it
// could not be made, or, with a positive timeoutSeconds, not within that time (a listening
// socket whose queue nobody takes from keeps a connect waiting for minutes otherwise).
inline int ConnectRaw(uint16_t port, double timeoutSeconds = 0) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  if (timeoutSeconds > 0) {
    timeval limit{};
    limit.tv_sec = time_t(timeoutSeconds);
    limit.tv_usec = suseconds_t((timeoutSeconds - double(limit.tv_sec)) * 1e6);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Seconds on the steady clock since start.
inline double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The MD5 digest of text as 32 lower-case hexadecimal characters.
inline std::string Md5Hex(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(text.data(), text.size(), digest, &n, EVP_md5(), nullptr);
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < n; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

}  // namespace loopback
