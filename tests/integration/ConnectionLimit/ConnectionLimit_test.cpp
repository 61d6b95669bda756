// The connection limit: the thread-pool reactor watches only socket handles below 1024, so a
// connection beyond those is refused before its greeting, with the notice 0x82521 where the
// greeting would be and a log line, and the sessions already open go on as before.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "MethodCodes.h"
#include "SessionServer.h"

namespace {

using lclient::Bytes;
using lclient::Reply;
using lclient::Request;

using namespace methods;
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
  EXPECT_TRUE(first->Call(Request(first->ConnectionId(), SessionCommands::kPing)).IsOK());
  lclient::Connection& last = *greeted.back();
  EXPECT_EQ(lastId, 1023u);
  EXPECT_TRUE(last.Call(sessions::LoginRequest(lastId, sessions::kPassword)).IsOK());
  EXPECT_TRUE(last.Call(Request(lastId, SessionCommands::kPing)).IsOK());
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

// Many connections at once past the limit, while every pool thread serves requests that
// hold the kernel for a while: each one gets its refusal notice and the close promptly, not
// one per round of the reactor among the busy connections, and the busy sessions go on.
TEST(ConnectionLimit, ABurstPastTheLimitIsRefusedPromptlyWhileTheSessionsAreBusy) {
  if (!EnoughDescriptors(4096)) GTEST_SKIP() << "this process may not open 4096 descriptors";
  // Three pool threads; a login time longer than the test, so that no greeted connection
  // gives its handle back meanwhile.
  sessions::ServerOptions options;
  options.transferSeconds = 300;
  sessions::SessionServer server(options);
  // Each busy session repeats a statement that keeps the kernel for tens of milliseconds.
  const int kBusy = 6;
  std::vector<std::unique_ptr<lclient::Connection>> busy;
  std::vector<uint32_t> busyDb;
  for (int k = 0; k < kBusy; ++k) {
    busy.push_back(sessions::OpenLoggedIn(server.port()));
    const Reply made = busy.back()->Call(sessions::NewDatabaseRequest(busy.back()->ConnectionId()));
    ASSERT_TRUE(made.IsOK());
    busyDb.push_back(made.objectId);
    ASSERT_TRUE(busy.back()->Call(Request(made.objectId, Database::kPutLocation).Str16(lclient::Utf16("busy" + std::to_string(k)))).IsOK());
    ASSERT_TRUE(busy.back()->Call(Request(made.objectId, Database::kCreate)).IsOK());
  }
  // Up to the limit: the first refused connection shows where it is.
  std::vector<std::unique_ptr<lclient::Connection>> greeted;
  uint32_t lastId = 0;
  bool atLimit = false;
  for (int i = 0; i < 1100 && !atLimit; ++i) {
    std::unique_ptr<lclient::Connection> c = lclient::Connection::Connect(server.port());
    Reply notice;
    atLimit = ReadsPacketForGreeting(*c, &notice, &lastId);
    if (!atLimit) greeted.push_back(std::move(c));
  }
  ASSERT_TRUE(atLimit) << greeted.size() << " connections greeted, none refused";

  std::atomic<bool> stop{false};
  std::atomic<int> answered{0}, wrong{0};
  std::vector<std::thread> workers;
  for (int k = 0; k < kBusy; ++k)
    workers.emplace_back([&, k] {
      const std::string sql = "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 300000) "
                              "SELECT count(*) FROM c";
      try {
        while (!stop) {
          if (busy[size_t(k)]->Call(Request(busyDb[size_t(k)], SqlDatabase::kSqlExecute).Str16(lclient::Utf16(sql)).U32(0)).IsOK())
            ++answered;
          else
            ++wrong;
        }
      } catch (const lclient::ClientError&) {
        ++wrong;
      }
    });
  while (answered < kBusy) std::this_thread::sleep_for(std::chrono::milliseconds(5));

  // The burst: every connection is made before any greeting is read (within the backlog).
  const int kBurst = 60;
  std::vector<std::unique_ptr<lclient::Connection>> burst;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kBurst; ++i) burst.push_back(lclient::Connection::Connect(server.port()));
  int refused = 0;
  for (auto& c : burst) {
    Reply notice;
    try {
      if (ReadsPacketForGreeting(*c, &notice) && notice.IsNotice() && notice.Error().code == kTooManyConnections &&
          c->WaitForClose())
        ++refused;
    } catch (const lclient::ClientError& e) {
      ADD_FAILURE() << "a connection of the burst: " << e.what();
    }
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  stop = true;
  for (auto& t : workers) t.join();
  EXPECT_EQ(refused, kBurst);
  EXPECT_LT(seconds, 10.0) << "the burst's refusals took " << seconds << " s";
  EXPECT_EQ(wrong.load(), 0);
  // The busy sessions and the greeted ones are served as before.
  for (auto& c : busy) EXPECT_TRUE(c->Call(Request(c->ConnectionId(), SessionCommands::kPing)).IsOK());
  EXPECT_TRUE(greeted.back()->Call(Request(lastId, SessionCommands::kPing)).IsOK());
}

}  // namespace
