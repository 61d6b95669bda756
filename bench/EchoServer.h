// The anchor of the benchmarks that measure round trips: a plain TCP echo server on
// loopback, one thread per connection, every byte read written back.
//
// It runs in a process of its own, as the server does: a round trip between two processes
// costs a switch of address space at each end, which one between two threads of the same
// process does not (on the benches' virtual machine an echo inside the client's own process
// answered about a third more round trips per second at 8 connections). Made before the
// program starts threads of its own, it forks at once; without the fork it serves from a
// thread of this process (and says so with inProcess()).
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <thread>

namespace bench {

class EchoServer {
 public:
  explicit EchoServer(bool ownProcess = true) {
    mListener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(mListener, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(mListener, reinterpret_cast<sockaddr*>(&addr), &len);
    mPort = ntohs(addr.sin_port);
    listen(mListener, 128);
    if (ownProcess) {
      mChild = fork();
      if (mChild == 0) {
        // The child ends with its parent: SIGKILL from the destructor, or the parent's death.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        Serve(mListener);
        _exit(0);
      }
      if (mChild > 0) {
        close(mListener);
        mListener = -1;
        return;
      }
    }
    mAcceptor = std::thread([this] { Serve(mListener); });
  }
  ~EchoServer() {
    if (mChild > 0) {
      kill(mChild, SIGKILL);
      waitpid(mChild, nullptr, 0);
      return;
    }
    shutdown(mListener, SHUT_RDWR);
    close(mListener);
    mAcceptor.join();
  }
  uint16_t port() const { return mPort; }
  bool inProcess() const { return mChild <= 0; }

 private:
  static void Serve(int listener) {
    for (;;) {
      const int fd = accept(listener, nullptr, nullptr);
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
  }

  int mListener = -1;
  uint16_t mPort = 0;
  pid_t mChild = -1;
  std::thread mAcceptor;
};

}  // namespace bench
