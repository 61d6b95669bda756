// Peers that do not log in hold nothing for long: a connection not logged in within the login
// time is closed whatever it sends meanwhile (a login trickled a byte at a time, a TLS
// handshake that never completes, an HTTP request that never ends), on every port.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "LoopbackTools.h"
#include "SessionServer.h"

using lclient::Bytes;
using lclient::Request;
using loopback::ConnectRaw;
using loopback::SecondsSince;
using namespace sessions;

namespace {

typedef std::chrono::steady_clock Clock;

const uint32_t kPing = 3;

// Raises this process's descriptor limit to its hard limit.
void RaiseOwnDescriptorLimit() {
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  setrlimit(RLIMIT_NOFILE, &files);
}

// A peer that sends `bytes` one at a time and never more: when the server closes it, the
// seconds it had been open.
struct Trickler {
  int fd = -1;
  Clock::time_point opened;
  Bytes bytes;
  size_t sent = 0;
  double closedAfter = -1;
};

// Sends every open trickler its next byte each `period` seconds and watches for the server's
// close, until every one is closed or `seconds` have passed.
void TrickleUntilClosed(std::vector<Trickler>& peers, double period, double seconds) {
  const Clock::time_point start = Clock::now();
  Clock::time_point nextByte = start;
  std::vector<char> sink(1 << 16);
  for (;;) {
    std::vector<pollfd> open;
    std::vector<Trickler*> owners;
    for (Trickler& p : peers)
      if (p.closedAfter < 0) {
        open.push_back(pollfd{p.fd, POLLIN, 0});
        owners.push_back(&p);
      }
    if (open.empty() || SecondsSince(start) > seconds) return;
    if (Clock::now() >= nextByte) {
      for (Trickler* p : owners)
        if (p->sent < p->bytes.size() &&
            ::send(p->fd, &p->bytes[p->sent], 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1)
          ++p->sent;
      nextByte += std::chrono::microseconds(long(period * 1e6));
    }
    if (::poll(open.data(), open.size(), 50) <= 0) continue;
    for (size_t i = 0; i < open.size(); ++i) {
      if (open[i].revents == 0) continue;
      // What the server says before its close (the idle notice) is read and dropped.
      const ssize_t n = ::recv(open[i].fd, sink.data(), sink.size(), MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR))
        owners[i]->closedAfter = SecondsSince(owners[i]->opened);
    }
  }
}

Trickler OpenTrickler(uint16_t port, Bytes bytes, bool readGreeting) {
  Trickler peer;
  peer.fd = ConnectRaw(port);
  peer.opened = Clock::now();
  peer.bytes = std::move(bytes);
  if (peer.fd >= 0 && readGreeting) {
    unsigned char greeting[4];
    size_t got = 0;
    while (got < sizeof greeting) {
      const ssize_t n = ::recv(peer.fd, greeting + got, sizeof greeting - got, 0);
      if (n <= 0) break;
      got += size_t(n);
    }
  }
  return peer;
}

Bytes TextBytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

// A TLS record header that announces a 512-byte handshake message, then its body: the
// handshake waits for the whole record.
Bytes EndlessTlsHello() {
  Bytes bytes = {0x16, 0x03, 0x01, 0x02, 0x00, 0x01, 0x00, 0x01, 0xFC};
  bytes.resize(5 + 512, 0);
  return bytes;
}

TEST(Unauthenticated, ConnectionsThatTrickleOrIdleAreClosedAtTheLoginTimeOnEveryPort) {
  RaiseOwnDescriptorLimit();
  ServerOptions options;
  options.verboseLevel = 2;
  options.transferSeconds = 4;  // the login time
  options.ssl = true;
  options.http = true;
  SessionServer server(options);
  const double loginSeconds = options.transferSeconds;
  auto admin = OpenLoggedIn(server.port());

  std::vector<Trickler> peers;
  // A login sent a byte every half second: its packet never stalls long enough for the
  // transfer time-out, and it never completes within the login time.
  const Bytes login = LoginRequest(0, kPassword).Encode();
  for (int i = 0; i < 200; ++i) peers.push_back(OpenTrickler(server.port(), login, true));
  for (int i = 0; i < 30; ++i) peers.push_back(OpenTrickler(server.sslPort(), EndlessTlsHello(), false));
  const Bytes request = TextBytes("GET / HTTP/1.1\r\nHost: localhost\r\nX-Filler: " + std::string(200, 'a'));
  for (int i = 0; i < 50; ++i) peers.push_back(OpenTrickler(server.httpPort(), request, false));
  for (int i = 0; i < 50; ++i) peers.push_back(OpenTrickler(server.httpPort(), Bytes(), false));
  for (const Trickler& p : peers) ASSERT_GE(p.fd, 0);

  // Frozen and slow differ by far more than this margin: without the deadline they stay.
  const double margin = 20.0;
  TrickleUntilClosed(peers, 0.5, loginSeconds + margin);
  size_t closed = 0;
  double earliest = 1e9, latest = 0;
  for (const Trickler& p : peers) {
    if (p.closedAfter < 0) continue;
    ++closed;
    earliest = std::min(earliest, p.closedAfter);
    latest = std::max(latest, p.closedAfter);
  }
  EXPECT_EQ(closed, peers.size()) << "of " << peers.size() << " peers";
  // Not before the login time (the client's clock starts before the server's accept).
  EXPECT_GE(earliest, loginSeconds - 0.25);
  EXPECT_LE(latest, loginSeconds + margin);
  for (const Trickler& p : peers) ::close(p.fd);

  // The logged-in session has been kept and is served.
  EXPECT_TRUE(admin->Call(Request(admin->ConnectionId(), kPing)).IsOK());
}

}  // namespace
