#include "Utilities/GntpNotifier.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/rand.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "LShared/MD5.h"

namespace {

using Clock = std::chrono::steady_clock;

// Closes a socket however the exchange ends.
class SocketHolder {
 public:
  explicit SocketHolder(int fd) : mFd(fd) {}
  ~SocketHolder() {
    if (mFd >= 0) ::close(mFd);
  }
  SocketHolder(const SocketHolder&) = delete;
  SocketHolder& operator=(const SocketHolder&) = delete;
  int get() const { return mFd; }

 private:
  int mFd;
};

// The 16 raw bytes of an MD5 digest, through the foundation's digest.
std::string RawMD5(const std::string& bytes) {
  const std::string hex = drel::GetMD5(bytes.data(), bytes.size()).c_str();
  std::string raw;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    raw.push_back(char(std::strtoul(hex.substr(i, 2).c_str(), nullptr, 16)));
  return raw;
}

std::string UpperHex(const unsigned char* bytes, size_t n) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 0xF]);
  }
  return out;
}

// Resolves "name[:port]" to an IPv4 address. getaddrinfo rather than gethostbyname: several
// threads notify at once, and gethostbyname's result is shared. Failure: the perror line.
bool Resolve(const std::string& host, int defaultPort, sockaddr_in* address) {
  const size_t colon = host.find(':');
  const std::string name = host.substr(0, colon);
  const int port = colon == std::string::npos ? defaultPort : std::atoi(host.c_str() + colon + 1);
  addrinfo hints{};
  hints.ai_family = AF_INET;
  addrinfo* found = nullptr;
  if (getaddrinfo(name.c_str(), nullptr, &hints, &found) != 0 || !found) {
    std::perror("gethostbyname");
    return false;
  }
  *address = *reinterpret_cast<const sockaddr_in*>(found->ai_addr);
  address->sin_port = htons(uint16_t(port));
  freeaddrinfo(found);
  return true;
}

int RemainingMs(Clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : int(left);
}

// Waits until fd is ready for events or the deadline passes; an interrupted wait goes on.
bool WaitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, RemainingMs(deadline));
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) return false;
  }
}

// Non-blocking connect limited to kGntpWaitMs. Failure: the perror line for "connect".
bool Connect(int fd, const sockaddr_in& address) {
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return true;
  if (errno != EINPROGRESS && errno != EINTR) {
    std::perror("connect");
    return false;
  }
  const auto deadline = Clock::now() + std::chrono::milliseconds(kGntpWaitMs);
  if (!WaitFor(fd, POLLOUT, deadline)) {
    errno = ETIMEDOUT;
    std::perror("connect");
    return false;
  }
  int error = 0;
  socklen_t length = sizeof error;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
    if (error != 0) errno = error;
    std::perror("connect");
    return false;
  }
  return true;
}

// Sends all of data within the time limit; a failure ends sending quietly (the reply read
// then ends at once). MSG_NOSIGNAL: a listener that has gone must not raise SIGPIPE.
void SendAll(int fd, const std::string& data) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(kGntpWaitMs);
  size_t sent = 0;
  while (sent < data.size()) {
    const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += size_t(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!WaitFor(fd, POLLOUT, deadline)) return;
    } else {
      return;
    }
  }
}

// Reads reply lines one byte at a time. A line ends at a line feed (carriage returns are
// dropped), at the end of the stream, at a receive failure, or when it is not complete
// within kGntpWaitMs; after the end of the stream or a timeout every further line is empty.
class ReplyReader {
 public:
  explicit ReplyReader(int fd) : mFd(fd) {}
  std::string NextLine() {
    std::string line;
    const auto deadline = Clock::now() + std::chrono::milliseconds(kGntpWaitMs);
    while (!mEnded) {
      if (!WaitFor(mFd, POLLIN, deadline)) {
        mEnded = true;
        break;
      }
      char c;
      const ssize_t n = ::recv(mFd, &c, 1, 0);
      if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
      if (n <= 0) {
        mEnded = true;
        break;
      }
      if (c == '\n') break;
      if (c != '\r') line.push_back(c);
    }
    return line;
  }

 private:
  int mFd;
  bool mEnded = false;
};

}  // namespace

GntpNotifier::GntpNotifier(int transport, const char* password, const char* application,
                           const char* const* notifications, int count, const char* host)
    : mHost(host ? host : "localhost"),
      mHasPassword(password != nullptr),
      mPassword(password ? password : ""),
      mApplication(application ? application : ""),
      mTransport(transport) {
  if (mTransport == kGntpTransportTcp) {
    std::string auth;
    if (!MakeAuthField(&auth)) return;
    TcpExchange(RegisterMessage(auth, mApplication, notifications, count),
                "failed to register notification\n");
    return;
  }
  // Legacy registration: version 1, type 0, then the names and the default indices.
  std::string d;
  d.push_back(char(1));
  d.push_back(char(0));
  d.push_back(char((mApplication.size() >> 8) & 0xFF));
  d.push_back(char(mApplication.size() & 0xFF));
  d.push_back(char(count));
  d.push_back(char(count));
  d += mApplication;
  for (int i = 0; i < count; ++i) {
    const size_t n = std::strlen(notifications[i]);
    d.push_back(char((n >> 8) & 0xFF));
    d.push_back(char(n & 0xFF));
    d.append(notifications[i], n);
  }
  for (int i = 0; i < count; ++i) d.push_back(char(i));
  UdpSend(std::move(d));
}

void GntpNotifier::Notify(const char* name, const char* title, const char* text) const {
  if (mTransport == kGntpTransportTcp) {
    std::string auth;
    if (!MakeAuthField(&auth)) return;
    TcpExchange(NotifyMessage(auth, mApplication, name, title, text),
                "failed to post notification\n");
    return;
  }
  // Legacy notification: version 1, type 1, flags 0, four lengths, four texts.
  const std::string texts[] = {name, title, text, mApplication};
  std::string d;
  d.push_back(char(1));
  d.push_back(char(1));
  d.push_back(char(0));
  d.push_back(char(0));
  for (const std::string& t : texts) {
    d.push_back(char((t.size() >> 8) & 0xFF));
    d.push_back(char(t.size() & 0xFF));
  }
  for (const std::string& t : texts) d += t;
  UdpSend(std::move(d));
}

std::string GntpNotifier::RegisterMessage(const std::string& authField,
                                          const std::string& application,
                                          const char* const* notifications, int count) {
  // The first two lines end in a blank, as the listeners have always received them.
  std::string m = "GNTP/1.0 REGISTER NONE " + authField + "\r\n";
  m += "Application-Name: " + application + " \r\n";
  m += "Notifications-Count: " + std::to_string(count) + "\r\n";
  m += "\r\n";
  for (int i = 0; i < count; ++i) {
    m += std::string("Notification-Name: ") + notifications[i] + "\r\n";
    m += std::string("Notification-Display-Name: ") + notifications[i] + "\r\n";
    m += "Notification-Enabled: True\r\n";
    m += "\r\n";
  }
  return m;
}

std::string GntpNotifier::NotifyMessage(const std::string& authField,
                                        const std::string& application, const char* name,
                                        const char* title, const char* text) {
  std::string m = "GNTP/1.0 NOTIFY NONE " + authField + "\r\n";
  m += "Application-Name: " + application + "\r\n";
  m += std::string("Notification-Name: ") + name + "\r\n";
  m += std::string("Notification-Title: ") + title + "\r\n";
  m += std::string("Notification-Text: ") + text + "\r\n";
  m += "\r\n";
  return m;
}

std::string GntpNotifier::AuthField(const std::string& password, const unsigned char salt[8]) {
  const std::string key = RawMD5(password + std::string(reinterpret_cast<const char*>(salt), 8));
  const std::string hash = RawMD5(key);
  return "MD5:" + UpperHex(reinterpret_cast<const unsigned char*>(hash.data()), hash.size()) +
         "." + UpperHex(salt, 8);
}

bool GntpNotifier::MakeAuthField(std::string* field) const {
  field->clear();
  if (!mHasPassword) return true;
  // Salt bytes 1..255 from OpenSSL's generator; nothing of the process is seeded.
  unsigned char salt[8];
  for (unsigned char& b : salt) {
    do {
      if (RAND_bytes(&b, 1) != 1) {
        std::fputs("failed to generate the GNTP salt\n", stderr);
        return false;
      }
    } while (b == 0);
  }
  *field = AuthField(mPassword, salt);
  return true;
}

void GntpNotifier::TcpExchange(const std::string& message, const char* failureText) const {
  sockaddr_in address;
  if (!Resolve(mHost, kGntpDefaultTcpPort, &address)) return;
  SocketHolder socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (socket.get() < 0) {
    std::perror("create socket");
    return;
  }
  if (!Connect(socket.get(), address)) return;
  SendAll(socket.get(), message);
  ReplyReader reader(socket.get());
  for (;;) {
    const std::string line = reader.NextLine();
    if (line.compare(0, 15, "GNTP/1.0 -ERROR") == 0) {
      std::fputs(failureText, stderr);
      return;
    }
    if (line.empty()) return;
  }
}

void GntpNotifier::UdpSend(std::string datagram) const {
  // The digest covers the message and then the password; the password itself is not sent.
  datagram += RawMD5(datagram + (mHasPassword ? mPassword : std::string()));
  sockaddr_in address;
  if (!Resolve(mHost, kGntpDefaultUdpPort, &address)) return;
  SocketHolder socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (socket.get() < 0) {
    std::perror("create socket");
    return;
  }
  if (::sendto(socket.get(), datagram.data(), datagram.size(), MSG_DONTWAIT,
               reinterpret_cast<const sockaddr*>(&address), sizeof address) < 0)
    std::perror("sendto");
}
