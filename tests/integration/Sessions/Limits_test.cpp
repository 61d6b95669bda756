// What one connection can make the server hold. Before a login a packet may announce at
// most 64 KiB: a longer header ends the connection with its notice before anything is
// taken for the body. At any time the server holds what actually arrived of a packet, not
// what its header announces.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>
#include <sstream>
#include <string>
#include <vector>

#include "DatabaseClient.h"
#include "OtherClients.h"
#include "SessionServer.h"

using lclient::Bytes;
using lclient::Reply;
using lclient::Request;
using namespace sessions;

namespace {

// The host's resident and data (heap and anonymous mappings) sizes in KiB.
struct Memory {
  long residentKiB = -1, dataKiB = -1;
};

Memory MemoryOf(pid_t pid) {
  Memory m;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    std::istringstream fields(line);
    std::string key;
    long value = 0;
    fields >> key >> value;
    if (key == "VmRSS:") m.residentKiB = value;
    if (key == "VmData:") m.dataKiB = value;
  }
  return m;
}

// The first 10 bytes of a plain packet that announces `total` bytes.
Bytes Header(uint32_t total) {
  return {0xF2, 0xF2, 0xF2, 0xF2, uint8_t(total >> 24), uint8_t(total >> 16), uint8_t(total >> 8), uint8_t(total),
          0x03, 0x62};
}

// What the system holds for one loopback TCP socket (its sock_diag memory figures).
struct SocketMemory {
  bool found = false;
  uint32_t sendBuffer = 0, receiveBuffer = 0, sendQueued = 0;
};

// The socket of this machine whose local port is `local` and whose peer's is `peer`.
SocketMemory SocketMemoryOf(uint16_t local, uint16_t peer) {
  SocketMemory out;
  const int fd = ::socket(AF_NETLINK, SOCK_DGRAM, NETLINK_SOCK_DIAG);
  if (fd < 0) return out;
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } ask{};
  ask.header.nlmsg_len = sizeof ask;
  ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  ask.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  ask.request.sdiag_family = AF_INET;
  ask.request.sdiag_protocol = IPPROTO_TCP;
  ask.request.idiag_states = 1u << TCP_ESTABLISHED;
  ask.request.idiag_ext = 1u << (INET_DIAG_SKMEMINFO - 1);
  if (::send(fd, &ask, sizeof ask, 0) != ssize_t(sizeof ask)) {
    ::close(fd);
    return out;
  }
  std::vector<char> buffer(1 << 16);
  for (bool done = false; !done;) {
    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n <= 0) break;
    int left = int(n);
    for (nlmsghdr* h = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_type == NLMSG_DONE || h->nlmsg_type == NLMSG_ERROR) {
        done = true;
        break;
      }
      const inet_diag_msg* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      if (ntohs(m->id.idiag_sport) != local || ntohs(m->id.idiag_dport) != peer) continue;
      int attributes = int(h->nlmsg_len - NLMSG_LENGTH(sizeof *m));
      for (rtattr* a = reinterpret_cast<rtattr*>(const_cast<inet_diag_msg*>(m + 1)); RTA_OK(a, attributes);
           a = RTA_NEXT(a, attributes)) {
        if (a->rta_type != INET_DIAG_SKMEMINFO) continue;
        const uint32_t* figures = static_cast<const uint32_t*>(RTA_DATA(a));
        out.found = true;
        out.sendBuffer = figures[SK_MEMINFO_SNDBUF];
        out.receiveBuffer = figures[SK_MEMINFO_RCVBUF];
        out.sendQueued = figures[SK_MEMINFO_WMEM_QUEUED];
      }
    }
  }
  ::close(fd);
  return out;
}

uint16_t LocalPort(int fd) {
  sockaddr_in addr{};
  socklen_t length = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length);
  return ntohs(addr.sin_port);
}

const uint32_t kSixtyMiB = 60u * 1024 * 1024;
const long kAllowedGrowthKiB = 32 * 1024;

}  // namespace

TEST(Limits, LargePreLoginHeadersEndTheirConnectionAndCostNothing) {
  SessionServer server;
  const Memory before = MemoryOf(server.pid());
  ASSERT_GT(before.residentKiB, 0);
  for (int i = 0; i < 100; ++i) {
    auto c = Open(server.port());
    c->SendBytes(Header(kSixtyMiB));
    lclient::Reply r = c->Receive();
    ASSERT_TRUE(r.IsNotice()) << "connection " << i;
    EXPECT_EQ(r.Error().code, 0x82515u);
    EXPECT_TRUE(c->WaitForClose());
  }
  const Memory after = MemoryOf(server.pid());
  EXPECT_LT(after.residentKiB - before.residentKiB, kAllowedGrowthKiB);
  EXPECT_LT(after.dataKiB - before.dataKiB, kAllowedGrowthKiB);
  // A login is far below the bound and goes through as before.
  auto c = OpenLoggedIn(server.port());
  EXPECT_TRUE(c->Call(Request(c->ConnectionId(), 3)).IsOK());
}

// After a login a header may announce up to 64 MiB: twenty connections that announce 60 MiB
// and send 10 bytes make the server hold about what arrived, while another client is served
// and 32 others' pings wait about as long as before.
TEST(Limits, AnnouncedLengthIsNotHeldBeforeItArrives) {
  SessionServer server;
  OtherClients pingers(server.port(), 32);
  const double quietPing = pingers.Quiet(1.0);
  const Memory before = MemoryOf(server.pid());
  std::vector<std::unique_ptr<lclient::Connection>> waiting;
  for (int i = 0; i < 20; ++i) {
    waiting.push_back(OpenLoggedIn(server.port()));
    waiting.back()->SendBytes(Header(kSixtyMiB));
  }
  auto bystander = OpenLoggedIn(server.port());
  EXPECT_TRUE(bystander->Call(Request(bystander->ConnectionId(), 3)).IsOK());
  const Memory after = MemoryOf(server.pid());
  EXPECT_LT(after.residentKiB - before.residentKiB, kAllowedGrowthKiB);
  EXPECT_LT(after.dataKiB - before.dataKiB, kAllowedGrowthKiB);
  const double pingWait = pingers.Take();
  EXPECT_LE(pingWait, 10 * quietPing + 1.0) << "their quiet baseline was " << quietPing << " s";
}

// Each cursor kept on the server once held up to ~1.7 GB and nothing bounded how many one
// session kept: 200 cursors of 6 MB each reach the session's bound (1 GiB) before the last
// of them, the refusal names the bound, and the session goes on; a cursor let go makes room.
// 32 others' SELECT 1 meanwhile waits about as long as before.
TEST(Limits, TheCursorsOneSessionKeepsAreBounded) {
  SessionServer server;
  dbclient::Client c(server);
  const uint32_t db = c.CreateDatabase("kept");
  OtherClients others(server.port(), 32, dbclient::SelectOneOn("kept"));
  const double quiet = others.Quiet(1.0);
  std::vector<uint32_t> cursors;
  std::string refusal;
  const auto filling = std::chrono::steady_clock::now();
  for (int i = 0; i < 200 && refusal.empty(); ++i) {
    Reply r = c.Call(Request(db, dbclient::kSqlSelect).Str16(lclient::Utf16("SELECT zeroblob(6000000)")).I16(2).I16(2).I16(1).U32(0));
    if (r.IsError()) {
      const auto error = r.Error();
      EXPECT_EQ(error.code, 0x51505u);
      refusal = error.text;
    } else if (r.Bool()) {
      cursors.push_back(r.Proxy());
    }
  }
  EXPECT_NE(refusal.find("the session's cursors take more than 1073741824 bytes"), std::string::npos) << refusal;
  EXPECT_GT(cursors.size(), 150u);
  EXPECT_LT(cursors.size(), 200u);
  EXPECT_TRUE(c.Call(c.Id(), 3).IsOK());
  EXPECT_EQ(c.Texts(db, "SELECT 'still served'"), std::vector<std::string>{"still served"});
  const double filled = loopback::SecondsSince(filling);
  const double othersWait = others.Take();
  // Others that waited behind the cursors' statements until the last one ended would have
  // waited about as long as all of them took: half of that tells such a wait from a loaded
  // machine, which may hold a request for seconds now and then.
  EXPECT_LE(othersWait, std::max(10 * quiet + 1.0, filled / 2))
      << "their quiet baseline was " << quiet << " s; the cursors took " << filled << " s";
  ASSERT_TRUE(c.Call(cursors.back(), 0xC).IsOK());  // Release

  Reply again = c.Call(Request(db, dbclient::kSqlSelect).Str16(lclient::Utf16("SELECT zeroblob(6000000)")).I16(2).I16(2).I16(1).U32(0));
  EXPECT_TRUE(again.IsOK()) << (again.IsError() ? again.Error().text : "");
}

// What the system holds for a connection is a fixed figure, which the outgoing queues' bound
// counts: the server's socket buffers stay at 64 KiB each way (the system shows them doubled)
// whether the client leaves a reply of 8 MB unread or sends 32 MiB as fast as it can, on the
// plain and the TLS port alike.
TEST(Limits, TheSystemsBuffersOfAConnectionStayFixed) {
  const uint32_t kCounted = 128 * 1024;
  for (bool ssl : {false, true}) {
    SCOPED_TRACE(ssl ? "TLS port" : "plain port");
    ServerOptions options;
    options.ssl = ssl;
    options.verboseLevel = 2;
    SessionServer server(options);
    const uint16_t port = ssl ? server.sslPort() : server.port();
    dbclient::Client client(OpenLoggedIn(port, ssl));
    const uint32_t db = client.CreateDatabase("buffers");
    ASSERT_NE(db, 0u);
    const uint16_t peer = LocalPort(client.c->Fd());
    SocketMemory m = SocketMemoryOf(port, peer);
    ASSERT_TRUE(m.found);
    EXPECT_EQ(m.sendBuffer, kCounted);
    EXPECT_EQ(m.receiveBuffer, kCounted);

    // Sent as fast as the server reads: the statement is refused for its length.
    Reply refused = client.Call(Request(db, dbclient::kSqlExecute).Str(std::string(32u << 20, ' ')).U32(0));
    EXPECT_TRUE(refused.IsError());
    m = SocketMemoryOf(port, peer);
    EXPECT_EQ(m.receiveBuffer, kCounted);

    // A reply left unread: what waits in the server's socket is within its buffer (and the
    // one packet the system lets pass it).
    client.c->Send(Request(db, dbclient::kSqlSelect)
                       .Str16(lclient::Utf16("SELECT randomblob(8000000)"))
                       .I16(1)
                       .I16(2)
                       .I16(1)
                       .U32(0));
    std::this_thread::sleep_for(std::chrono::seconds(2));
    m = SocketMemoryOf(port, peer);
    EXPECT_EQ(m.sendBuffer, kCounted);
    EXPECT_GT(m.sendQueued, 0u);
    EXPECT_LE(m.sendQueued, 2 * kCounted);
  }
}
