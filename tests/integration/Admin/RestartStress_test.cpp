// Restarts while clients come and go: twenty restarts asked by an administrator while other
// clients connect, log in, make and query databases and disconnect. Every restart ends with
// the asking session served again, no client ever waits out its time-out (a frozen server),
// and the server stops cleanly afterwards.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "MethodCodes.h"
#include "SessionServer.h"

using lclient::Reply;
using lclient::Request;
using namespace sessions;

namespace {

using namespace methods;

// One visit of a client: login, server information, a database of its own with a table and
// a row, then a disconnect or a dropped socket. Raises lclient::ClientError when the server
// closed the connection meanwhile (a restart does) or a wait ran out.
void Visit(uint16_t port, const std::string& name, bool disconnect) {
  auto c = OpenLoggedIn(port);
  const uint32_t id = c->ConnectionId();
  auto ok = [](const Reply& r) {
    if (!r.IsOK()) throw lclient::ClientError("not answered OK");
  };
  ok(c->Call(Request(id, Admin::kGetConnectionCount)));
  Request code6(id, SessionCommands::kNewSqlDatabase);
  code6.BeginCompound().UChar(u'.').UChar(u':').I16(1).U16(0).U16(20).I32(32).U32(1900).U32(2000).EndCompound();
  const Reply made = c->Call(code6);
  ok(made);
  const uint32_t db = made.objectId;
  ok(c->Call(Request(db, Database::kPutLocation).Str16(lclient::Utf16(name))));
  ok(c->Call(Request(db, Database::kCreate)));
  ok(c->Call(Request(db, SqlDatabase::kSqlExecute).Str16(lclient::Utf16("CREATE TABLE T (a INTEGER)")).U32(0)));
  ok(c->Call(Request(db, SqlDatabase::kSqlExecute).Str16(lclient::Utf16("INSERT INTO T (a) VALUES (1)")).U32(0)));
  if (disconnect) c->Send(Request(id, SessionCommands::kDisconnect));
}

}  // namespace

TEST(RestartStress, TwentyRestartsWhileClientsComeAndGo) {
  ServerOptions options;
  options.threads = 3;
  SessionServer server(options);
  auto admin = OpenLoggedIn(server.port());
  std::atomic<bool> done{false};
  std::atomic<int> visits{0}, timeouts{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < 6; ++t) {
    clients.emplace_back([&, t] {
      for (int k = 0; !done.load(); ++k) {
        try {
          Visit(server.port(), "stress_" + std::to_string(t) + "_" + std::to_string(k), k % 2 == 0);
          ++visits;
        } catch (const lclient::ClientError& e) {
          // A restart ends every connection but the asking one; only a wait that ran out
          // is a fault.
          if (std::string(e.what()).find("timed out") != std::string::npos) ++timeouts;
        }
      }
    });
  }
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE("restart " + std::to_string(round + 1));
    auto sentinel = OpenLoggedIn(server.port());
    admin->Send(Request(admin->ConnectionId(), Admin::kRestartServer).I16(0).U32(0));
    // The restart has closed the others once the sentinel has its notice.
    Reply notice = sentinel->Receive();
    EXPECT_TRUE(notice.IsNotice());
    EXPECT_TRUE(sentinel->WaitForClose());
    ASSERT_TRUE(admin->Call(Request(admin->ConnectionId(), SessionCommands::kPing)).IsOK());
  }
  done = true;
  for (auto& t : clients) t.join();
  EXPECT_EQ(timeouts.load(), 0);
  EXPECT_GT(visits.load(), 0);
  EXPECT_EQ(server.Stop(), 0);
  EXPECT_EQ(Count(server.Logs(), "Server successfully restarted\n"), 20u);
}
