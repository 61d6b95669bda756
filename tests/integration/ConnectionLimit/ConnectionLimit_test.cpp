// The connection limit: the thread-pool reactor watches only socket handles below 1024, so a
// connection beyond those is refused before its greeting, with the notice 0x82521 where the
// greeting would be and a log line, and the sessions already open go on as before.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "SessionServer.h"

namespace {

using lclient::Bytes;
using lclient::Reply;
using lclient::Request;

const uint32_t kPing = 3;
const uint32_t kTooManyConnections = 0x82521;

// Raises this process's descriptor limit to what the test needs; false when it cannot.
bool EnoughDescriptors(rlim_t wanted) {
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) != 0) return false;
  if (files.rlim_cur >= wanted) return true;
  if (files.rlim_max < wanted) return false;
  files.rlim_cur = wanted;
  return setrlimit(RLIMIT_NOFILE, &files) == 0;
}

uint32_t U32(const Bytes& b) { return uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3]; }

// The packet a connection gets where its greeting would be, when it is one; else false with
// the greeting's connection id.
bool ReadsPacketForGreeting(lclient::Connection& c, Reply* out, uint32_t* id = nullptr) {
  Bytes head = c.ReadBytes(4);
  if (head != Bytes{0xF2, 0xF2, 0xF2, 0xF2}) {
    if (id) *id = U32(head);
    return false;
  }
  const Bytes length = c.ReadBytes(4);
  const uint32_t total = U32(length);
  head.insert(head.end(), length.begin(), length.end());
  const Bytes rest = c.ReadBytes(total - 8);
  head.insert(head.end(), rest.begin(), rest.end());
  *out = Reply::Parse(head);
  return true;
}

TEST(ConnectionLimit, ConnectionsBeyondTheReactorsHandlesAreRefusedBeforeTheGreeting) {
  if (!EnoughDescriptors(4096)) GTEST_SKIP() << "this process may not open 4096 descriptors";
  sessions::SessionServer server;
  std::unique_ptr<lclient::Connection> first = sessions::OpenLoggedIn(server.port());

  std::vector<std::unique_ptr<lclient::Connection>> greeted;
  uint32_t lastId = 0;
  int refused = 0;
  for (int i = 0; i < 1100 && refused < 3; ++i) {
    std::unique_ptr<lclient::Connection> c = lclient::Connection::Connect(server.port());
    Reply notice;
    bool packet = false;
    try {
      packet = ReadsPacketForGreeting(*c, &notice, &lastId);
    } catch (const lclient::ClientError& e) {
      FAIL() << "connection " << i << " (" << greeted.size() << " greeted, " << refused << " refused): " << e.what()
             << "\nthe server's log:\n" << server.Logs();
    }
    if (!packet) {
      greeted.push_back(std::move(c));
      continue;
    }
    ++refused;
    ASSERT_TRUE(notice.IsNotice());
    const Reply::ErrorInfo info = notice.Error();
    EXPECT_EQ(info.code, kTooManyConnections);
    EXPECT_NE(info.text.find("as many connections as it can"), std::string::npos) << info.text;
    // The notice alone, then the close: a refused connection was never a session, so it
    // gets no forced-close notice.
    try {
      const Reply more = c->Receive();
      ADD_FAILURE() << "a packet after the refusal, method 0x" << std::hex << more.methodCode;
    } catch (const lclient::ClientError& e) {
      EXPECT_EQ(std::string(e.what()), "connection closed by the server");
    }
  }
  EXPECT_EQ(refused, 3) << greeted.size() << " connections were greeted";
  EXPECT_LT(greeted.size(), 1024u);
  EXPECT_GT(greeted.size(), 900u);

  // The sessions already open are served as before, the last one greeted too.
  EXPECT_TRUE(first->Call(Request(first->ConnectionId(), kPing)).IsOK());
  lclient::Connection& last = *greeted.back();
  EXPECT_EQ(lastId, 1023u);
  EXPECT_TRUE(last.Call(sessions::LoginRequest(lastId, sessions::kPassword)).IsOK());
  EXPECT_TRUE(last.Call(Request(lastId, kPing)).IsOK());
  EXPECT_NE(server.Logs().find("refused: its handle"), std::string::npos);
  // Nor does its close count or log as the end of a session.
  EXPECT_EQ(server.Logs().find("Connection forcedly closed"), std::string::npos);

  // Once connections close, new ones are greeted again.
  greeted.resize(greeted.size() - 10);
  for (int i = 0; i < 200; ++i) {
    std::unique_ptr<lclient::Connection> again = lclient::Connection::Connect(server.port());
    Reply notice;
    if (!ReadsPacketForGreeting(*again, &notice)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ADD_FAILURE() << "no connection was greeted again after ten closed";
}

}  // namespace
