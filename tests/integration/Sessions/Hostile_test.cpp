// Clients that misbehave on purpose hold up nobody and cannot keep the server from stopping:
// connections that never read their replies, read them slowly or upload a file slowly
// (while 32 others ping, whose worst wait stays small), a statement that never ends,
// connections that never log in, and a host at its descriptor limit. The administrator's
// cancel of a connection ends it at once, and SIGTERM ends the host within 10 seconds.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <dirent.h>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>
#include <vector>

#include "DatabaseClient.h"
#include "LoopbackTools.h"
#include "MethodCodes.h"
#include "OtherClients.h"
#include "SessionServer.h"
#include "SyncProbe.h"

using dbclient::Client;
using loopback::ConnectRaw;
using loopback::SecondsSince;
using lclient::Reply;
using lclient::Request;
using namespace sessions;

namespace {

typedef std::chrono::steady_clock Clock;

using namespace methods;
const uint32_t kTooManyConnections = 0x82521;
const int kPingers = 32;

// A select whose reply is `bytes` of random data (which compression does not shrink).
Request BigSelect(uint32_t db, size_t bytes) {
  const std::string sql = "SELECT randomblob(" + std::to_string(bytes) + ")";
  return Request(db, dbclient::kSqlSelect).Str16(lclient::Utf16(sql)).I16(1).I16(2).I16(1).U32(0);
}

// kPingers logged-in clients ping for `seconds`; the longest round trip any of them saw
// (a failed ping counts as an hour).
double WorstPingSeconds(uint16_t port, double seconds) {
  std::vector<std::unique_ptr<lclient::Connection>> pingers;
  for (int i = 0; i < kPingers; ++i) pingers.push_back(OpenLoggedIn(port));
  std::atomic<long> worstMicros{0};
  std::vector<std::thread> threads;
  for (auto& p : pingers) {
    threads.emplace_back([&worstMicros, &p, seconds] {
      const Clock::time_point start = Clock::now();
      while (SecondsSince(start) < seconds) {
        const Clock::time_point sent = Clock::now();
        long micros = 3600L * 1000000;
        try {
          if (p->Call(Request(p->ConnectionId(), SessionCommands::kPing)).IsOK())
            micros = long(std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - sent).count());
        } catch (const lclient::ClientError&) {
        }
        long seen = worstMicros.load();
        while (micros > seen && !worstMicros.compare_exchange_weak(seen, micros)) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
  }
  for (auto& t : threads) t.join();
  return double(worstMicros.load()) / 1e6;
}

// A client's own socket, to read its replies slowly, or not at all.
int SocketOf(lclient::Connection& c) { return c.Fd(); }

enum class Misbehaviour { kNeverReads, kReadsSlowly, kUploadsSlowly };

const char* NameOf(Misbehaviour m) {
  switch (m) {
    case Misbehaviour::kNeverReads:
      return "never reads";
    case Misbehaviour::kReadsSlowly:
      return "reads slowly";
    case Misbehaviour::kUploadsSlowly:
      return "uploads slowly";
  }
  return "";
}

// One misbehaving connection, logged in, with a database object on the shared database.
struct Attacker {
  std::unique_ptr<Client> client;
  uint32_t db = 0;
};

// Begins the misbehaviour: a reply of 1 MB asked for and left unread (the client's receive
// buffer kept small, so that the server's socket soon takes no more), or a load whose chunk
// has begun and whose bytes follow slowly (Step).
void Begin(Attacker& a, Misbehaviour m, int index) {
  if (m == Misbehaviour::kUploadsSlowly) {
    const uint32_t target = a.client->NewDatabase("up" + std::to_string(index));
    a.client->c->Send(Request(target, Database::kLoadDump).Str16(lclient::Utf16("up" + std::to_string(index))).U8(2).Str(""));
    lclient::Bytes chunk = Request(0, 15, 0x300).U32(900).U64(0).Data(lclient::Bytes(900, 'x')).EncodePlain();
    chunk.resize(40);
    a.client->c->SendBytes(chunk);
    return;
  }
  const int small = 131072;
  setsockopt(SocketOf(*a.client->c), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  a.client->c->Send(BigSelect(a.db, 1000000));
}

// One step of the slow part: a byte more of the upload, or a few bytes of the replies read.
void Step(Attacker& a, Misbehaviour m) {
  const int fd = SocketOf(*a.client->c);
  if (m == Misbehaviour::kUploadsSlowly) {
    (void)send(fd, "x", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
  } else if (m == Misbehaviour::kReadsSlowly) {
    char buffer[512];
    (void)recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
  }
}

// Whether every attacker's socket has bytes of its reply waiting (the server has made the
// reply and is sending it) within the time.
bool RepliesArriving(const std::vector<Attacker>& attackers, double seconds) {
  const Clock::time_point start = Clock::now();
  for (;;) {
    size_t arriving = 0;
    for (const Attacker& a : attackers) {
      int waiting = 0;
      if (ioctl(SocketOf(*a.client->c), FIONREAD, &waiting) == 0 && waiting > 0) ++arriving;
    }
    if (arriving == attackers.size()) return true;
    if (SecondsSince(start) >= seconds) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Whether the socket sees the server's close within the time (what arrives first is dropped).
bool ClosedWithin(int fd, double seconds) {
  const Clock::time_point start = Clock::now();
  std::vector<char> buffer(1 << 16);
  while (SecondsSince(start) < seconds) {
    pollfd wait = {fd, POLLIN, 0};
    if (poll(&wait, 1, 100) != 1) continue;
    const ssize_t n = recv(fd, buffer.data(), buffer.size(), 0);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return true;
  }
  return false;
}

// Up to n bytes that arrive within the time.
std::vector<uint8_t> ReadWithin(int fd, size_t n, double seconds) {
  std::vector<uint8_t> bytes;
  const Clock::time_point start = Clock::now();
  while (bytes.size() < n && SecondsSince(start) < seconds) {
    pollfd wait = {fd, POLLIN, 0};
    if (poll(&wait, 1, 50) != 1) continue;
    uint8_t buffer[256];
    const ssize_t got = recv(fd, buffer, std::min(sizeof buffer, n - bytes.size()), 0);
    if (got <= 0) break;
    bytes.insert(bytes.end(), buffer, buffer + got);
  }
  return bytes;
}

// The descriptor limit of this process raised to its hard limit (the tests below open more
// than a thousand sockets).
void RaiseDescriptorLimit() {
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
}

// The host's CPU time so far, in seconds (user and system, from /proc).
double CpuSeconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i)
    if (i == 14 || i == 15) ticks += std::stod(field);
  return ticks / double(sysconf(_SC_CLK_TCK));
}

// Whether the process has ended (a zombie not reaped yet counts; the server object reaps it).
// A statement that never ends (no time limit is set).
const std::string kEndless = "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c";

// The runner's endless statement, sent, with time to take the locks.
void StartEndless(Client& runner, uint32_t db) {
  runner.c->Send(Request(db, dbclient::kSqlSelect).Str16(lclient::Utf16(kEndless)).I16(1).I16(2).I16(1).U32(0));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
}

// Up to n raw connections to the port, those that connected.
std::vector<int> ConnectRawMany(uint16_t port, int n) {
  std::vector<int> fds;
  for (int i = 0; i < n; ++i) {
    const int fd = ConnectRaw(port);
    if (fd != -1) fds.push_back(fd);
  }
  return fds;
}

bool HasExited(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const size_t end = text.rfind(')');
  return end == std::string::npos || end + 2 >= text.size() || text[end + 2] == 'Z';
}

int OpenDescriptors(pid_t pid) {
  int n = 0;
  if (DIR* dir = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
    while (readdir(dir)) ++n;
    closedir(dir);
  }
  return n - 2;
}

// Runs the misbehaviour with `count` connections while kPingers others ping; then the
// administrator cancels one of them, and SIGTERM stops the host.
void RunAttack(Misbehaviour m, int count) {
  SCOPED_TRACE(std::string(NameOf(m)) + ", " + std::to_string(count) + " connections");
  ServerOptions options;
  options.threads = 5;
  options.verboseLevel = 2;
  options.transferSeconds = 20;
  SessionServer server(options);
  Client admin(server);
  const uint32_t shared = admin.CreateDatabase("shared");
  ASSERT_NE(shared, 0u);
  // The same pings before the attack: on a machine busy with other work its scheduling
  // alone can hold a ping past the bound, and the bound then allows for what it did. A
  // pool thread held by an attacker holds the pings for as long as its transfer may last
  // (20 s here), far past either. A quarter of that tells it from a machine at load 25,
  // whose scheduling alone has held the worst of these pings past a second.
  const double quiet = WorstPingSeconds(server.port(), 1.0);
  const double bound = std::max(options.transferSeconds / 4.0, 4 * quiet);
  std::vector<Attacker> attackers(count);
  for (int i = 0; i < count; ++i) {
    attackers[i].client.reset(new Client(server));
    attackers[i].db = attackers[i].client->NewDatabase("shared");
    ASSERT_TRUE(attackers[i].client->Call(attackers[i].db, Database::kOpen).IsOK());
  }
  for (int i = 0; i < count; ++i) Begin(attackers[i], m, i);
  std::atomic<bool> stop{false};
  std::thread slow([&] {
    while (!stop) {
      for (Attacker& a : attackers) Step(a, m);
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  });
  // The attack has taken hold: the replies have been made and fill what the sockets take,
  // the uploads wait for their bytes.
  std::this_thread::sleep_for(std::chrono::milliseconds(500 + 30 * count));
  if (m != Misbehaviour::kUploadsSlowly) {
    EXPECT_TRUE(RepliesArriving(attackers, 60.0)) << "not every reply was sent";
  }
  EXPECT_LE(WorstPingSeconds(server.port(), 2.0), bound) << "the same pings took at most " << quiet << " s before";

  // The administrator's cancel ends one of them at once, whatever it is doing.
  Attacker& victim = attackers[0];
  Reply killed = admin.Execute(shared, "KILL CONNECTION " + std::to_string(victim.client->Id()));
  EXPECT_TRUE(killed.IsOK()) << (killed.IsError() ? killed.Error().text : "");
  const bool closed = ClosedWithin(SocketOf(*victim.client->c), 10.0);
  EXPECT_TRUE(closed);
  if (!closed && getenv("HOSTILE_DEBUG")) {
    std::istringstream lines(server.Logs());
    for (std::string line; std::getline(lines, line);)
      if (line.find("(UID " + std::to_string(victim.client->Id()) + ")") != std::string::npos ||
          line.find("erminat") != std::string::npos)
        std::cerr << line << "\n";
  }
  EXPECT_TRUE(admin.Call(admin.Id(), SessionCommands::kPing).IsOK());

  const Clock::time_point stopping = Clock::now();
  EXPECT_EQ(server.Stop(), 0);
  EXPECT_LE(SecondsSince(stopping), 10.0);
  stop = true;
  slow.join();
}

// Whether a new client logs in and is answered a ping within seconds of start (after a
// restart: the server greets again).
bool ServedAgainBefore(const SessionServer& server, Clock::time_point start, double seconds) {
  while (SecondsSince(start) < seconds) {
    try {
      auto fresh = OpenLoggedIn(server.port());
      if (fresh->Call(Request(fresh->ConnectionId(), SessionCommands::kPing)).IsOK()) return true;
    } catch (const lclient::ClientError&) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  return false;
}

// Whether the host has ended within seconds of start (after a shutdown).
bool ExitedBefore(const SessionServer& server, Clock::time_point start, double seconds) {
  for (;;) {
    if (HasExited(server.pid())) return true;
    if (SecondsSince(start) >= seconds) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace

TEST(Hostile, ConnectionsThatNeverReadHoldUpNobody) {
  for (int count : {5, 20, 100}) RunAttack(Misbehaviour::kNeverReads, count);
}

TEST(Hostile, ConnectionsThatReadSlowlyHoldUpNobody) {
  for (int count : {5, 20, 100}) RunAttack(Misbehaviour::kReadsSlowly, count);
}

TEST(Hostile, SlowUploadsHoldUpNobody) {
  for (int count : {5, 20, 100}) RunAttack(Misbehaviour::kUploadsSlowly, count);
}

// Replies left unread past the connection's bound (64 MiB) end that connection; the others
// go on.
TEST(Hostile, AQueuePastItsBoundEndsItsConnection) {
  ServerOptions options;
  options.verboseLevel = 2;
  SessionServer server(options);
  Client hog(server);
  const uint32_t db = hog.CreateDatabase("hog");
  // 32 others ping meanwhile: their worst wait against their quiet baseline.
  OtherClients pingers(server.port(), 32);
  const double quietPing = pingers.Quiet(1.0);
  for (int i = 0; i < 5; ++i) hog.c->Send(BigSelect(db, 20000000));
  // Nothing is read until the server has given up on the connection.
  const Clock::time_point start = Clock::now();
  while (Count(server.Logs(), "its replies waiting to be sent passed") == 0 && SecondsSince(start) < 60)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(ClosedWithin(SocketOf(*hog.c), 10.0));
  const double pingWait = pingers.Take();
  EXPECT_LE(pingWait, 10 * quietPing + 1.0) << "their quiet baseline was " << quietPing << " s";
  Client other(server);
  EXPECT_TRUE(other.Call(other.Id(), SessionCommands::kPing).IsOK());
  EXPECT_NE(server.Logs().find("its replies waiting to be sent passed 67108864 bytes"), std::string::npos);
}

// A statement that never ends (no time limit) is ended by the administrator's cancel of its
// connection, by a restart and by a shutdown, each served while the statement holds the
// kernel; the endless statement's client gets its answer or its close.
TEST(Hostile, CancelRestartAndShutdownReachAnEndlessStatement) {
  ServerOptions options;
  options.verboseLevel = 2;
  SessionServer server(options);
  Client admin(server);
  const uint32_t db = admin.CreateDatabase("endless");

  struct Case {
    const char* what;
    uint32_t code;
  };
  for (const Case& c : {Case{"cancel", Admin::kCancelConnection}, Case{"restart", Admin::kRestartServer}, Case{"shutdown", Admin::kShutdownServer}}) {
    SCOPED_TRACE(c.what);
    Client runner(server);
    const uint32_t runnerDb = runner.NewDatabase("endless");
    ASSERT_TRUE(runner.Call(runnerDb, Database::kOpen).IsOK());
    // Logged in before the statement holds the kernel, as a login needs it.
    auto asking = OpenLoggedIn(server.port());
    runner.c->Send(Request(runnerDb, dbclient::kSqlSelect).Str16(lclient::Utf16(kEndless)).I16(1).I16(2).I16(1).U32(0));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const Clock::time_point start = Clock::now();
    if (c.code == Admin::kCancelConnection) {
      EXPECT_TRUE(asking->Call(Request(asking->ConnectionId(), c.code).U32(runner.Id())).IsOK());
      EXPECT_TRUE(ClosedWithin(SocketOf(*runner.c), 10.0));
      EXPECT_TRUE(admin.Call(admin.Id(), SessionCommands::kPing).IsOK());
      EXPECT_TRUE(admin.Execute(db, "CREATE TABLE AfterCancel (a INTEGER)").IsOK());
    } else if (c.code == Admin::kRestartServer) {
      asking->Send(Request(asking->ConnectionId(), c.code).I16(0).U32(0));
      // The restart closes every other connection, the statement's too; then the server
      // greets again.
      EXPECT_TRUE(ClosedWithin(SocketOf(*runner.c), 10.0));
      EXPECT_TRUE(ServedAgainBefore(server, start, 10.0));
      admin = Client(server);
    } else {
      asking->Send(Request(asking->ConnectionId(), c.code).I16(0).U32(0));
      EXPECT_TRUE(ExitedBefore(server, start, 10.0));
    }
    EXPECT_LE(SecondsSince(start), 10.0);
  }
}

// One endless statement and fifty clients whose requests wait behind it for the kernel: no
// pool thread waits with them (they wait on the lock-wait pool), so the administrator's
// pings are answered as before (the ceiling tells a frozen server from a slow one: a frozen
// one answers no ping until the statement ends), and the cancel of the statement's
// connection, a restart and a shutdown are each carried out within 10 seconds. After the
// cancel the fifty are answered, each once and in its turn.
TEST(Hostile, AnEndlessStatementWithFiftyRequestsQueuedBehindItLeavesTheAdministratorServed) {
  ServerOptions options;
  options.threads = 5;
  options.verboseLevel = 2;
  SessionServer server(options);
  for (const uint32_t code : {Admin::kCancelConnection, Admin::kRestartServer, Admin::kShutdownServer}) {
    SCOPED_TRACE(code);
    // Every client logs in before the statement holds the kernel, as a login needs it.
    auto admin = OpenLoggedIn(server.port());
    Client runner(server);
    const uint32_t runnerDb = runner.CreateDatabase("endless" + std::to_string(code));
    std::vector<std::unique_ptr<Client>> queued;
    for (int i = 0; i < 50; ++i) queued.emplace_back(new Client(server));
    double quiet = 0;
    for (int i = 0; i < 20; ++i) {
      const Clock::time_point sent = Clock::now();
      ASSERT_TRUE(admin->Call(Request(admin->ConnectionId(), SessionCommands::kPing)).IsOK());
      quiet = std::max(quiet, SecondsSince(sent));
    }
    runner.c->Send(Request(runnerDb, dbclient::kSqlSelect).Str16(lclient::Utf16(kEndless)).I16(1).I16(2).I16(1).U32(0));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // The session's last error: a command that runs under the locks.
    for (auto& q : queued) q->c->Send(Request(q->Id(), SessionCommands::kLastError));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    double busy = 0;
    for (int i = 0; i < 20; ++i) {
      const Clock::time_point sent = Clock::now();
      ASSERT_TRUE(admin->Call(Request(admin->ConnectionId(), SessionCommands::kPing)).IsOK());
      busy = std::max(busy, SecondsSince(sent));
    }
    EXPECT_LT(busy, std::max(1.0, 20 * quiet)) << "the same pings took at most " << quiet << " s before";

    const Clock::time_point start = Clock::now();
    if (code == Admin::kCancelConnection) {
      EXPECT_TRUE(admin->Call(Request(admin->ConnectionId(), code).U32(runner.Id())).IsOK());
      EXPECT_TRUE(ClosedWithin(SocketOf(*runner.c), 10.0));
      int answered = 0;
      for (auto& q : queued) answered += q->c->Receive().IsOK() ? 1 : 0;
      EXPECT_EQ(answered, 50);
      for (auto& q : queued) EXPECT_TRUE(q->Call(q->Id(), SessionCommands::kPing).IsOK());
    } else if (code == Admin::kRestartServer) {
      admin->Send(Request(admin->ConnectionId(), code).I16(0).U32(0));
      EXPECT_TRUE(ClosedWithin(SocketOf(*runner.c), 10.0));
      EXPECT_TRUE(ServedAgainBefore(server, start, 10.0));
    } else {
      admin->Send(Request(admin->ConnectionId(), code).I16(0).U32(0));
      EXPECT_TRUE(ExitedBefore(server, start, 10.0));
    }
    EXPECT_LE(SecondsSince(start), 10.0);
  }
}

// A shutdown asked while many connections are closing: logged-in clients with database
// objects to release and peers that never logged in go away just before and just after it,
// with an endless statement holding the locks (their ends wait on the lock-wait pool) and
// without. The ends that wait are drained by the stop, the rest closed by the reactor's own
// close, and the host exits by itself within the ceiling with code 0: no handler is used
// after its close, nothing crashes.
TEST(Hostile, AShutdownWhileConnectionsAreClosingEndsTheHostCleanly) {
  struct Case {
    const char* what;
    bool endless;
  };
  for (const Case& c : {Case{"behind an endless statement", true}, Case{"with the locks free", false}}) {
    SCOPED_TRACE(c.what);
    ServerOptions options;
    options.verboseLevel = 2;
    SessionServer server(options);
    auto admin = OpenLoggedIn(server.port());
    Client runner(server);
    const uint32_t runnerDb = runner.CreateDatabase("closing");
    std::vector<std::unique_ptr<Client>> sessions;
    std::vector<std::unique_ptr<lclient::Connection>> strangers;
    for (int i = 0; i < 60; ++i) {
      sessions.emplace_back(new Client(server));
      const uint32_t db = sessions.back()->NewDatabase("closing");
      ASSERT_TRUE(sessions.back()->Call(db, dbclient::kOpen).IsOK());
    }
    for (int i = 0; i < 40; ++i) strangers.push_back(Open(server.port()));
    if (c.endless) StartEndless(runner, runnerDb);
    // Half of each go before the shutdown is asked, the rest right after it.
    for (size_t i = 0; i < sessions.size() / 2; ++i) sessions[i].reset();
    for (size_t i = 0; i < strangers.size() / 2; ++i) strangers[i].reset();
    const Clock::time_point start = Clock::now();
    admin->Send(Request(admin->ConnectionId(), Admin::kShutdownServer).I16(0).U32(0));
    for (auto& s : sessions) s.reset();
    for (auto& s : strangers) s.reset();
    EXPECT_TRUE(ExitedBefore(server, start, 20.0));
    // The host has ended by itself: its exit code is its own.
    EXPECT_EQ(server.Stop(), 0) << server.Logs();
  }
}

// 1,100 connections that read the greeting (or their refusal) and never log in are closed
// after the login time, which is MaxTransferTimeout; the administrator is served then.
TEST(Hostile, ConnectionsThatNeverLogInAreClosedAfterTheLoginTime) {
  RaiseDescriptorLimit();
  ServerOptions options;
  options.verboseLevel = 2;
  options.transferSeconds = 3;
  SessionServer server(options);
  const std::vector<int> idle = ConnectRawMany(server.port(), 1100);
  EXPECT_EQ(idle.size(), 1100u);
  // Every one is closed: the served ones after the login time, those beyond the reactor's
  // handles at once after their refusal.
  const Clock::time_point start = Clock::now();
  size_t closed = 0;
  for (int fd : idle) closed += ClosedWithin(fd, std::max(0.1, 20.0 - SecondsSince(start))) ? 1 : 0;
  EXPECT_EQ(closed, idle.size());
  for (int fd : idle) close(fd);
  auto admin = OpenLoggedIn(server.port());
  EXPECT_TRUE(admin->Call(Request(admin->ConnectionId(), SessionCommands::kPing)).IsOK());
}

// 1,100 connections arrive while an endless statement holds the server and kernel locks:
// each is greeted, or refused past the reactor's handles with the notice 0x82521, while the
// statement runs (neither the accept nor the refusal's close waits for the locks), and the
// administrator's pings are answered meanwhile.
TEST(Hostile, ConnectionsArrivingWhileAStatementHoldsTheLocksAreGreetedOrRefusedAtOnce) {
  RaiseDescriptorLimit();
  ServerOptions options;
  options.verboseLevel = 2;
  options.transferSeconds = 60;
  SessionServer server(options);
  auto admin = OpenLoggedIn(server.port());
  Client runner(server);
  StartEndless(runner, runner.CreateDatabase("held"));
  const std::vector<int> arrived = ConnectRawMany(server.port(), 1100);
  EXPECT_EQ(arrived.size(), 1100u);
  const Clock::time_point start = Clock::now();
  size_t greeted = 0, refused = 0;
  for (int fd : arrived) {
    const std::vector<uint8_t> first = ReadWithin(fd, 4, std::max(0.1, 20.0 - SecondsSince(start)));
    if (first.size() < 4) continue;
    ++(first[0] == 0xF2 ? refused : greeted);
  }
  EXPECT_EQ(greeted + refused, arrived.size()) << "connections got neither greeting nor refusal";
  EXPECT_GT(refused, 0u);
  EXPECT_TRUE(admin->Call(Request(admin->ConnectionId(), SessionCommands::kPing)).IsOK());
  EXPECT_TRUE(admin->Call(Request(admin->ConnectionId(), Admin::kCancelConnection).U32(runner.Id())).IsOK());
  for (int fd : arrived) close(fd);
}

// At the descriptor limit the host refuses the connections it cannot take with the notice
// 0x82521, logs it once, does not spin, and serves again once descriptors are free.
TEST(Hostile, AtTheDescriptorLimitConnectionsAreRefusedWithTheNotice) {
  ServerOptions options;
  options.verboseLevel = 2;
  SessionServer server(options);
  const int used = OpenDescriptors(server.pid());
  ASSERT_GT(used, 0);
  const rlimit low = {rlim_t(used + 8), rlim_t(used + 8)};
  ASSERT_EQ(prlimit(server.pid(), RLIMIT_NOFILE, &low, nullptr), 0);

  std::vector<int> held;
  int refused = 0;
  for (int i = 0; i < 40; ++i) {
    const int fd = ConnectRaw(server.port());
    ASSERT_NE(fd, -1);
    const std::vector<uint8_t> first = ReadWithin(fd, 4, 5.0);
    ASSERT_EQ(first.size(), 4u) << "connection " << i << " got neither greeting nor refusal";
    if (first[0] == 0xF2) {
      std::vector<uint8_t> rest = ReadWithin(fd, 256, 1.0);
      std::vector<uint8_t> notice(first);
      notice.insert(notice.end(), rest.begin(), rest.end());
      Reply r = Reply::Parse(notice);
      ASSERT_TRUE(r.IsNotice());
      EXPECT_EQ(r.Error().code, kTooManyConnections);
      ++refused;
      close(fd);
    } else {
      held.push_back(fd);
    }
  }
  EXPECT_GT(refused, 0);
  EXPECT_FALSE(held.empty());
  // Held at the limit by nothing now but a waiting refusal: no spinning.
  const double cpu = CpuSeconds(server.pid());
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_LT(CpuSeconds(server.pid()) - cpu, 0.5);
  EXPECT_EQ(Count(server.Logs(), "No file descriptor is left for new connections"), 1u);
  // Descriptors free again: a new client is served.
  for (int fd : held) close(fd);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  auto admin = OpenLoggedIn(server.port());
  EXPECT_TRUE(admin->Call(Request(admin->ConnectionId(), SessionCommands::kPing)).IsOK());
}

// A load into an existing database needs its INSERT and DELETE rights, and is refused for
// want of them before any byte of its file is kept: its chunks are acknowledged and dropped
// (the client sends them whatever the answer), the refusal answers the last, and no
// temporary file is made.
TEST(Hostile, AnUploadIsRefusedBeforeItsBytesWithoutItsRight) {
  ServerOptions options;
  options.privilegesEnable = true;
  options.verboseLevel = 3;  // the load's own line
  SessionServer server(options);
  Client admin(server);
  const uint32_t db = admin.CreateDatabase("guarded");
  ASSERT_TRUE(admin.Execute(db, "CREATE USER reader PASSWORD 'pw'").IsOK());
  ASSERT_TRUE(admin.Execute(db, "GRANT 1 ON DATABASE guarded TO reader").IsOK());
  Client reader(server, "reader", "pw");
  const uint32_t object = reader.NewDatabase("guarded");
  ASSERT_TRUE(reader.Call(object, Database::kOpen).IsOK());
  const size_t before = Count(server.Logs(), "LoadDump");
  reader.c->Send(Request(object, Database::kLoadDump).Str16(lclient::Utf16("guarded")).U8(1).Str(""));
  EXPECT_TRUE(reader.Call(Request(0, 15, 0x300).U32(4).U64(4).Data(lclient::Bytes(4, 'z'))).IsOK());
  EXPECT_TRUE(reader.Call(Request(0, 15, 0x300).U32(4).U64(0).Data(lclient::Bytes(4, 'z'))).IsOK());
  Reply refused = reader.c->Receive();
  ASSERT_TRUE(refused.IsError());
  // The load itself never ran.
  EXPECT_EQ(Count(server.Logs(), "LoadDump"), before);
  EXPECT_EQ(refused.Error().code, 0x82519u);
  EXPECT_TRUE(reader.Call(reader.Id(), SessionCommands::kPing).IsOK());
}

// Below the protocol of chunked files a load's file comes inside its request: without its
// rights the load is refused as a chunked one is, before the file is written to its temporary
// file (the sync probe notes each such write, "receive <file>") and before the load runs;
// with them the file is written and the load runs (and fails, the file being no dump).
TEST(Hostile, AFileInsideARequestIsRefusedBeforeItIsWrittenWithoutItsRight) {
  ServerOptions options;
  options.privilegesEnable = true;
  options.verboseLevel = 3;  // the load's own line
  syncprobe::On();
  SessionServer server(options);
  syncprobe::Off();
  Client admin(server);
  const uint32_t db = admin.CreateDatabase("guarded");
  for (const char* grant : {"CREATE USER reader PASSWORD 'pw'", "GRANT 1 ON DATABASE guarded TO reader",
                            "CREATE USER writer PASSWORD 'pw'", "GRANT 15 ON DATABASE guarded TO writer"})
    ASSERT_TRUE(admin.Execute(db, grant).IsOK()) << grant;
  ASSERT_TRUE(admin.Call(db, Database::kClose).IsOK());
  const uint16_t kOldProtocol = 0x310;
  const struct {
    const char* user;
    bool allowed;
  } cases[] = {{"reader", false}, {"writer", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user);
    Client client(Open(server.port()));
    ASSERT_TRUE(client.Call(LoginRequest(client.Id(), "pw", kOldProtocol, "utf-16", 1, c.user)).IsOK());
    const uint32_t object = client.NewDatabase("guarded");
    ASSERT_TRUE(client.Call(object, Database::kOpen).IsOK());
    const size_t loads = Count(server.Logs(), "LoadDump");
    const std::string file = "no dump at all";
    Request load(object, Database::kLoadDump, kOldProtocol);
    load.U64(file.size()).Data(file.data(), file.size()).Str16(lclient::Utf16("guarded")).U8(1).Str("");
    std::vector<std::string> lines;
    Reply reply = syncprobe::CallProbed(server.folder(), *client.c, load, &lines);
    ASSERT_TRUE(reply.IsError());
    const Reply::ErrorInfo error = reply.Error();
    const size_t received =
        std::count_if(lines.begin(), lines.end(), [](const std::string& line) { return line.rfind("receive ", 0) == 0; });
    EXPECT_EQ(received, c.allowed ? 1u : 0u) << "whether the file was written";
    EXPECT_EQ(Count(server.Logs(), "LoadDump"), loads + (c.allowed ? 1 : 0)) << "whether the load ran";
    EXPECT_EQ(error.code == 0x82519u, !c.allowed) << error.text;
    EXPECT_TRUE(client.Call(client.Id(), SessionCommands::kPing).IsOK());
  }
}
