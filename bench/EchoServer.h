// The anchor of the benchmarks that measure round trips: a plain TCP echo server on
// loopback, one thread per connection, every byte read written back.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <thread>

namespace bench {

class EchoServer {
 public:
  EchoServer() {
    mListener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(mListener, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(mListener, reinterpret_cast<sockaddr*>(&addr), &len);
    mPort = ntohs(addr.sin_port);
    listen(mListener, 128);
    mAcceptor = std::thread([this] {
      for (;;) {
        const int fd = accept(mListener, nullptr, nullptr);
        if (fd < 0) return;
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::thread([fd] {
          char buffer[4096];
          for (ssize_t n; (n = recv(fd, buffer, sizeof buffer, 0)) > 0;)
            if (send(fd, buffer, size_t(n), MSG_NOSIGNAL) != n) break;
          close(fd);
        }).detach();
      }
    });
  }
  ~EchoServer() {
    shutdown(mListener, SHUT_RDWR);
    close(mListener);
    mAcceptor.join();
  }
  uint16_t port() const { return mPort; }

 private:
  int mListener = -1;
  uint16_t mPort = 0;
  std::thread mAcceptor;
};

}  // namespace bench
