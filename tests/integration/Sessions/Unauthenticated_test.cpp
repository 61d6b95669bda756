// Peers that do not log in hold nothing for long: a connection not logged in within the login
// time is closed whatever it sends meanwhile (a login trickled a byte at a time, a TLS
// handshake that never completes, an HTTP request that never ends), on every port; and
// while plain peers hold the connection slots an administrator still gets in.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "LoopbackTools.h"
#include "MethodCodes.h"
#include "SessionServer.h"

using lclient::Bytes;
using lclient::Request;
using loopback::ConnectRaw;
using loopback::SecondsSince;
using namespace sessions;

namespace {

typedef std::chrono::steady_clock Clock;

using namespace methods;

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

// Reads the 4 bytes where the greeting stands: false when they begin a packet instead (the
// refusal 0x82521 of a connection past the reactor's handles), or when nothing came; else
// *id is the connection id they carry.
bool ReadsGreeting(int fd, uint32_t* id = nullptr) {
  unsigned char head[4];
  size_t got = 0;
  while (got < sizeof head) {
    const ssize_t n = ::recv(fd, head + got, sizeof head - got, 0);
    if (n <= 0) return false;
    got += size_t(n);
  }
  if (id) *id = uint32_t(head[0]) << 24 | uint32_t(head[1]) << 16 | uint32_t(head[2]) << 8 | head[3];
  return !(head[0] == 0xF2 && head[1] == 0xF2 && head[2] == 0xF2 && head[3] == 0xF2);
}

// Whether the server has closed the connection (what it sent before is dropped).
bool ClosedByServer(int fd) {
  char sink[4096];
  for (;;) {
    pollfd p = {fd, POLLIN, 0};
    if (::poll(&p, 1, 0) != 1) return false;
    const ssize_t n = ::recv(fd, sink, sizeof sink, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return true;
    if (n < 0) return false;
  }
}

// A new administrator's connection, logged in and pinged; it tries again on the refusal past
// the reactor's handles, as the refusal's text asks, up to `attempts` times. The attempts
// it took, 0 when it never got in.
int AdministratorGetsIn(uint16_t port, int attempts) {
  for (int attempt = 1; attempt <= attempts; ++attempt) {
    const int fd = ConnectRaw(port);
    uint32_t id = 0;
    if (fd >= 0 && ReadsGreeting(fd, &id)) {
      auto admin = lclient::Connection::Adopt(fd);
      try {
        if (!admin->Call(LoginRequest(id, kPassword)).IsOK()) return 0;
        return admin->Call(Request(id, SessionCommands::kPing)).IsOK() ? attempt : 0;
      } catch (const lclient::ClientError&) {
        return 0;
      }
    }
    if (fd >= 0) ::close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return 0;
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
  EXPECT_TRUE(admin->Call(Request(admin->ConnectionId(), SessionCommands::kPing)).IsOK());
}

// What holds the connection slots while an administrator wants in.
struct SlotHolders {
  const char* name;
  bool logIn;  // plain users logged in, or peers that never log in
};

void PrintTo(const SlotHolders& holders, std::ostream* out) { *out << holders.name; }

class FilledSlots : public ::testing::TestWithParam<SlotHolders> {};

TEST_P(FilledSlots, AnAdministratorStillLogsInAndPings) {
  RaiseOwnDescriptorLimit();
  const SlotHolders& holders = GetParam();
  ServerOptions options;
  options.verboseLevel = 2;
  options.transferSeconds = 20;  // the login time; the peers are held well within it
  SessionServer server(options);
  auto first = OpenLoggedIn(server.port());
  const char* const plainName = "plain";
  const char* const plainPassword = "plain-pw";
  if (holders.logIn) {
    Request add(first->ConnectionId(), 0x51D95FF8);
    const std::string digest = Md5Hex(plainPassword);
    add.Str(plainName).Data(digest.data(), digest.size()).Bool(false);
    ASSERT_TRUE(first->Call(add).IsOK());
  }

  // Up to the first peer the server turns away: at the greeting past the reactor's handles,
  // or, for a plain user, at a login in a slot kept back for administrators.
  std::vector<int> peers;
  uint32_t refusedCode = 0;
  const Clock::time_point filled = Clock::now();
  for (int i = 0; i < 1100 && refusedCode == 0; ++i) {
    const int fd = ConnectRaw(server.port());
    ASSERT_GE(fd, 0);
    uint32_t id = 0;
    if (!ReadsGreeting(fd, &id)) {
      refusedCode = 0x82521;
      ::close(fd);
      break;
    }
    if (holders.logIn) {
      auto plain = lclient::Connection::Adopt(::dup(fd));
      lclient::Reply login = plain->Call(LoginRequest(id, plainPassword, lclient::kVersion, "utf-16", 1, plainName));
      if (!login.IsOK()) {
        refusedCode = login.Error().code;
        EXPECT_TRUE(login.IsNotice());
        EXPECT_TRUE(plain->WaitForClose());
        ::close(fd);
        break;
      }
    }
    peers.push_back(fd);
  }
  EXPECT_EQ(refusedCode, 0x82521u) << peers.size() << " peers held";
  EXPECT_GT(peers.size(), 900u);
  EXPECT_LT(peers.size(), 1024u);

  if (!holders.logIn) {
    // Peers that have waited half the login time give their slots to newcomers first.
    const double half = options.transferSeconds / 2.0 + 0.5;
    if (SecondsSince(filled) < half)
      std::this_thread::sleep_for(std::chrono::milliseconds(long((half - SecondsSince(filled)) * 1000)));
  }
  const int attempts = AdministratorGetsIn(server.port(), 50);
  EXPECT_GT(attempts, 0) << "the administrator never got in";
  // A slot kept back takes the administrator at once; peers that never log in make room
  // for each newcomer the slots turn away.
  if (holders.logIn) {
    EXPECT_EQ(attempts, 1);
  }
  // Meanwhile the peers hold their slots: all but those that made room, one for each of the
  // administrator's attempts at most.
  size_t held = 0;
  for (int fd : peers) held += ClosedByServer(fd) ? 0 : 1;
  EXPECT_GE(held + size_t(attempts) + 1, peers.size());
  EXPECT_GT(held, 900u);
  EXPECT_TRUE(first->Call(Request(first->ConnectionId(), SessionCommands::kPing)).IsOK());
  for (int fd : peers) ::close(fd);
}

const SlotHolders kSlotHolders[] = {
    {"PeersThatNeverLogIn", false},
    {"LoggedInPlainUsers", true},
};

INSTANTIATE_TEST_SUITE_P(Unauthenticated, FilledSlots, ::testing::ValuesIn(kSlotHolders),
                         [](const ::testing::TestParamInfo<SlotHolders>& info) { return info.param.name; });

// Whether the host has ended (a zombie counts: the test has not reaped it yet).
bool HostHasExited(pid_t pid) {
  char state = 'Z';
  if (FILE* stat = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r")) {
    if (std::fscanf(stat, "%*d (%*[^)]) %c", &state) != 1) state = 'Z';
    std::fclose(stat);
  }
  return state == 'Z' || state == 'X';
}

// A connection to the port on 127.0.0.1 whose connect goes on without this thread: -1 when
// it failed at once. Its first bytes, or its failure, are seen as input.
int ConnectWithoutWaiting(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno != EINPROGRESS) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The seconds of the stress run: LSRV_STRESS_SECONDS when set (the long run, in a build
// with the sanitizers), else a short run for the ordinary suite.
double StressSeconds() {
  const char* set = std::getenv("LSRV_STRESS_SECONDS");
  const double seconds = set ? std::atof(set) : 0;
  return seconds > 0 ? seconds : 8;
}

// About a thousand connections that never log in, each opened again as soon as the server
// closes it (the login time, the room made for newcomers, the refusal past the reactor's
// handles), some closing themselves at once or after a byte: the accept, the refusal, the
// deadline and the peers' closes race each other all along. The host stays up and the
// administrator's pings are answered throughout.
TEST(Unauthenticated, ConnectionsReopenedAsTheyCloseLeaveTheHostUp) {
  RaiseOwnDescriptorLimit();
  ServerOptions options;
  options.verboseLevel = 2;
  options.transferSeconds = 1;  // the login time: the server closes them all the time
  SessionServer server(options);
  auto admin = OpenLoggedIn(server.port());
  const double seconds = StressSeconds();

  std::atomic<bool> stop{false};
  std::atomic<long> pings{0}, failedPings{0};
  std::thread pinger([&] {
    while (!stop) {
      try {
        (admin->Call(Request(admin->ConnectionId(), SessionCommands::kPing)).IsOK() ? pings : failedPings)++;
      } catch (const lclient::ClientError&) {
        ++failedPings;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });

  // Each peer's socket (-1: to be opened again) and whether its first bytes came.
  struct Peer {
    int fd = -1;
    bool greeted = false;
  };
  const size_t kPeers = 1050;
  std::vector<Peer> peers(kPeers);
  std::mt19937 random(7);
  long reopened = 0;
  char sink[4096];
  const Clock::time_point start = Clock::now();
  while (SecondsSince(start) < seconds && !HostHasExited(server.pid())) {
    // A few at a time, so that the closes keep being answered at once.
    int opening = 64;
    std::vector<pollfd> watched;
    std::vector<Peer*> owners;
    for (Peer& p : peers) {
      if (p.fd < 0 && opening-- > 0) {
        p.fd = ConnectWithoutWaiting(server.port());
        p.greeted = false;
        ++reopened;
        // One in eight sends a byte and goes at once: its close races the accept.
        if (p.fd >= 0 && random() % 8 == 0) {
          (void)::send(p.fd, "\xF2", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
          ::close(p.fd);
          p.fd = -1;
        }
      }
      if (p.fd >= 0) {
        watched.push_back(pollfd{p.fd, POLLIN, 0});
        owners.push_back(&p);
      }
    }
    if (::poll(watched.data(), watched.size(), 20) <= 0) continue;
    for (size_t i = 0; i < watched.size(); ++i) {
      if (watched[i].revents == 0) continue;
      Peer& p = *owners[i];
      const ssize_t n = ::recv(p.fd, sink, sizeof sink, MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      // The greeting (or the refusal) is kept but for one in eight, which goes at once; the
      // idle notice before the server's close, and the close, end the peer at once, so that
      // its close races the server's.
      if (n > 0 && !p.greeted) {
        p.greeted = true;
        if (random() % 8 != 0) continue;
      }
      ::close(p.fd);
      p.fd = -1;
    }
  }
  stop = true;
  pinger.join();
  for (const Peer& p : peers)
    if (p.fd >= 0) ::close(p.fd);

  ASSERT_FALSE(HostHasExited(server.pid())) << "the host ended; its logs:\n" << server.Logs();
  EXPECT_GT(reopened, long(kPeers));
  EXPECT_GT(pings.load(), 0);
  EXPECT_EQ(failedPings.load(), 0);
  EXPECT_TRUE(admin->Call(Request(admin->ConnectionId(), SessionCommands::kPing)).IsOK());
  EXPECT_GT(AdministratorGetsIn(server.port(), 100), 0);
}

}  // namespace
