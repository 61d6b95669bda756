// A TCP or UDP listener of the test's own on a free loopback port, served by one thread
// that ends by itself: it takes the connections one after the other, reads each message
// up to the empty line that ends it, and answers as the test tells it.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class LoopbackListener {
 public:
  enum class Reply { kSuccess, kError, kCloseAtOnce, kNever };

  // expected: the number of connections (TCP) or datagrams (UDP) to take before ending.
  LoopbackListener(bool tcp, Reply reply, int expected) : mTcp(tcp), mReply(reply) {
    mFd = BindLoopback(tcp ? SOCK_STREAM : SOCK_DGRAM, &mPort);
    if (tcp) ::listen(mFd, 8);
    mThread = std::thread([this, expected] { Serve(expected); });
  }
  ~LoopbackListener() {
    Join();
    ::close(mFd);
  }

  // A socket bound to a free loopback port, and the port.
  static int BindLoopback(int type, int* port) {
    const int fd = ::socket(AF_INET, type, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t n = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    *port = ntohs(a.sin_port);
    return fd;
  }

  int port() const { return mPort; }
  int fd() const { return mFd; }
  std::string host() const { return "localhost:" + std::to_string(mPort); }
  // Waits until the thread has taken what it expected or given up (after 10 s of nothing).
  void Join() {
    if (mThread.joinable()) mThread.join();
  }
  // Ends the thread when it next waits for a connection, whatever it still expected.
  void Stop() {
    mStop = true;
    Join();
  }
  // What each connection or datagram brought, in order.
  std::vector<std::string> messages() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mMessages;
  }
  // Connections whose client closed its end while the listener still waited.
  int closedByClient() const { return mClosedByClient; }

 private:
  static bool Readable(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, ms) > 0;
  }

  // Up to 10 s for the next connection or datagram, unless Stop comes first.
  bool WaitForClient() {
    for (int waited = 0; waited < 10000 && !mStop; waited += 100)
      if (Readable(mFd, 100)) return true;
    return false;
  }

  void Serve(int expected) {
    for (int i = 0; i < expected; ++i) {
      if (!WaitForClient()) return;
      if (!mTcp) {
        char buffer[65536];
        const ssize_t n = ::recv(mFd, buffer, sizeof buffer, 0);
        Store(std::string(buffer, n > 0 ? size_t(n) : 0));
        continue;
      }
      const int c = ::accept(mFd, nullptr, nullptr);
      if (c < 0) return;
      std::string got;
      char ch;
      while (Readable(c, 10000) && ::recv(c, &ch, 1, 0) == 1) {
        got.push_back(ch);
        if (IsComplete(got)) break;
      }
      Store(got);
      static const char kOk[] = "GNTP/1.0 -OK NONE\r\nResponse-Action: NOTIFY\r\n\r\n";
      static const char kError[] =
          "GNTP/1.0 -ERROR NONE\r\nError-Code: 300\r\nError-Description: nope\r\n\r\n";
      if (mReply == Reply::kSuccess) ::send(c, kOk, sizeof kOk - 1, MSG_NOSIGNAL);
      if (mReply == Reply::kError) ::send(c, kError, sizeof kError - 1, MSG_NOSIGNAL);
      // Silent (kNever) or after the answer: wait until the client closes its end (a reset
      // when it left part of the answer unread).
      if (mReply != Reply::kCloseAtOnce && Readable(c, 10000) && ::recv(c, &ch, 1, 0) <= 0)
        ++mClosedByClient;
      ::close(c);
    }
  }

  // A registration ends with the empty line after its last kind, a notification with its
  // first empty line.
  static bool IsComplete(const std::string& m) {
    if (m.size() < 4 || m.compare(m.size() - 4, 4, "\r\n\r\n") != 0) return false;
    if (m.compare(0, 17, "GNTP/1.0 REGISTER") != 0) return true;
    const size_t count = m.find("Notifications-Count: ");
    if (count == std::string::npos) return true;
    const int kinds = std::atoi(m.c_str() + count + 21);
    size_t blocks = 0;
    for (size_t at = m.find("\r\n\r\n"); at != std::string::npos; at = m.find("\r\n\r\n", at + 4))
      ++blocks;
    return int(blocks) >= kinds + 1;
  }

  void Store(std::string m) {
    std::lock_guard<std::mutex> lock(mMutex);
    mMessages.push_back(std::move(m));
  }

  bool mTcp;
  Reply mReply;
  int mFd = -1;
  int mPort = 0;
  std::atomic<int> mClosedByClient{0};
  std::atomic<bool> mStop{false};
  std::mutex mMutex;
  std::vector<std::string> mMessages;
  std::thread mThread;
};
