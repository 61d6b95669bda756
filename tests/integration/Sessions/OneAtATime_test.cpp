// The requests of all sessions run one at a time in the kernel, each as its own client,
// however many pool threads serve them at once; a restart and a stop while they are busy
// end every one of them and the server goes on (or ends) as asked.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <cstdio>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "DatabaseClient.h"
#include "LoopbackTools.h"
#include "MethodCodes.h"
#include "SessionServer.h"

namespace {

using dbclient::Client;
using dbclient::ErrorCode;
using lclient::Reply;
using loopback::SecondsSince;
using lclient::Request;
using sessions::ServerOptions;
using sessions::SessionServer;
typedef std::chrono::steady_clock Clock;

using namespace methods;
const uint32_t kServerStatementRefused = 0x51505;

// The first column of a selection, as integers or as texts; the error code instead when
// it failed.
struct Selected {
  uint32_t error = 0;
  std::vector<int64_t> values;
  std::vector<std::string> texts;
};
Selected Select(Client& c, uint32_t db, const std::string& sql, bool texts = false) {
  Reply r = c.Call(Request(db, dbclient::kSqlSelect).Str16(lclient::Utf16(sql)).I16(1).I16(2).I16(1).U32(0));
  Selected s;
  s.error = ErrorCode(r);
  if (r.IsOK() && texts) s.texts = cursorreply::ReadTextColumn(r, lclient::kVersion);
  if (r.IsOK() && !texts) s.values = cursorreply::ReadIntegerColumn(r, lclient::kVersion);
  return s;
}

// What the kernel's entry probe counted in the last run of a server started with
// LKERNEL_ENTRY_PROBE=kernel-entries.txt: one line per shutdown of the kernel (a start shuts
// it down first), the last is the run's.
struct Probe {
  bool written = false;
  unsigned long long entries = 0, concurrent = 0;
};
Probe ReadProbe(const SessionServer& server) {
  std::ifstream file(server.folder() + "/kernel-entries.txt");
  std::string line, last;
  while (std::getline(file, line)) last = line;
  Probe probe;
  probe.written = std::sscanf(last.c_str(), "entries %llu concurrent %llu", &probe.entries, &probe.concurrent) == 2;
  return probe;
}

// A session of its own on the registered database name, open.
uint32_t OpenShared(Client& c, const std::string& name) {
  const uint32_t db = c.NewDatabase(name);
  EXPECT_TRUE(c.Call(db, dbclient::kOpen).IsOK());
  return db;
}

// Administrators and a plain user at once, eight pool threads: each request must meet the
// kernel alone (the kernel's probe counts an entry into a connection that another thread is
// inside), and must run as its own client: a server statement answers an administrator
// and is refused to the user (the server call-back is the acting session's), and each
// session's own rows are counted as it wrote them.
TEST(OneAtATime, ManySessionsMeetTheKernelOneAtATimeEachAsItsOwnClient) {
  ::setenv("LKERNEL_ENTRY_PROBE", "kernel-entries.txt", 1);
  ServerOptions options;
  options.threads = 8;
  options.verboseLevel = 2;
  SessionServer server(options);
  ::unsetenv("LKERNEL_ENTRY_PROBE");
  {
    Client admin(server);
    const uint32_t db = admin.CreateDatabase("shared");
    ASSERT_TRUE(admin.Execute(db, "CREATE TABLE T (k INTEGER, v INTEGER)").IsOK());
    Reply made = admin.Execute(db, "CREATE USER bob PASSWORD 'bobs-pw'");
    ASSERT_TRUE(made.IsOK()) << made.Error().text;
  }
  const int kClients = 12, kRounds = 120;
  std::atomic<int> wrongCounts{0}, wrongRights{0};
  auto run = [&](int me) {
    const bool administrator = me % 2 == 0;
    std::unique_ptr<Client> c(administrator ? new Client(server) : new Client(server, "bob", "bobs-pw"));
    const uint32_t db = OpenShared(*c, "shared");
    for (int i = 0; i < kRounds; ++i) {
      const std::string row = std::to_string(me) + ", " + std::to_string(i);
      EXPECT_TRUE(c->Execute(db, "INSERT INTO T (k, v) VALUES (" + row + ")").IsOK());
      const Selected count = Select(*c, db, "SELECT count(*) FROM T WHERE k = " + std::to_string(me));
      if (count.values != std::vector<int64_t>{i + 1}) ++wrongCounts;
      const Selected threads = Select(*c, db, "SHOW VARIABLE Threads", true);
      const bool asItself = administrator ? threads.texts == std::vector<std::string>{"8"}
                                          : threads.error == kServerStatementRefused;
      if (!asItself) ++wrongRights;
    }
  };
  std::vector<std::thread> clients;
  for (int me = 0; me < kClients; ++me) clients.emplace_back(run, me);
  for (std::thread& t : clients) t.join();
  EXPECT_EQ(wrongCounts.load(), 0);
  EXPECT_EQ(wrongRights.load(), 0);

  ASSERT_EQ(server.Stop(), 0);
  const Probe probe = ReadProbe(server);
  ASSERT_TRUE(probe.written) << "the kernel wrote no probe";
  EXPECT_GT(probe.entries, static_cast<unsigned long long>(kClients * kRounds * 3));
  EXPECT_EQ(probe.concurrent, 0u) << "of " << probe.entries << " entries into the kernel's connections";
}

// The database "busy" with its table T (k INTEGER), which BusyClients use.
void MakeBusyDatabase(const SessionServer& server) {
  Client admin(server);
  const uint32_t db = admin.CreateDatabase("busy");
  ASSERT_TRUE(admin.Execute(db, "CREATE TABLE T (k INTEGER)").IsOK());
}

// Sessions that keep every pool thread busy with requests; each ends when its connection
// does, and counts its answers.
class BusyClients {
 public:
  BusyClients(const SessionServer& server, int count) {
    for (int i = 0; i < count; ++i)
      mThreads.emplace_back([this, &server, i] {
        try {
          Client c(server);
          const uint32_t db = OpenShared(c, "busy");
          ++mReady;
          for (int n = 0; !mStop; ++n) {
            const Selected s = Select(c, db, "SELECT count(*) FROM T WHERE k <= " + std::to_string(n % 500));
            if (s.error == 0) ++mAnswered;
            if (c.Execute(db, "INSERT INTO T (k) VALUES (" + std::to_string(i) + ")").IsOK()) ++mAnswered;
          }
        } catch (const lclient::ClientError&) {
          // The server closed the connection: this client's part is over.
        }
      });
  }
  ~BusyClients() { Join(); }
  // Waits until every client has its database open and some answers came.
  bool Running(double seconds) {
    const Clock::time_point start = Clock::now();
    while (SecondsSince(start) < seconds) {
      if (mReady == int(mThreads.size()) && mAnswered > 100) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  void Join() {
    mStop = true;
    for (std::thread& t : mThreads)
      if (t.joinable()) t.join();
  }

 private:
  std::vector<std::thread> mThreads;
  std::atomic<int> mReady{0}, mAnswered{0};
  std::atomic<bool> mStop{false};
};

TEST(OneAtATime, ARestartAndAStopWhileEveryPoolThreadIsBusyEndAndTheServerGoesOnAsAsked) {
  ServerOptions options;
  options.threads = 8;
  options.verboseLevel = 2;
  SessionServer server(options);
  auto asking = sessions::OpenLoggedIn(server.port());
  MakeBusyDatabase(server);
  {
    BusyClients busy(server, 16);
    ASSERT_TRUE(busy.Running(30.0));
    const Clock::time_point start = Clock::now();
    // No reply: the restart closes every other connection and starts again.
    asking->Send(Request(asking->ConnectionId(), Admin::kRestartServer).I16(0).U32(0));
    busy.Join();
    EXPECT_LT(SecondsSince(start), 20.0);
  }
  // The connection that asked outlives the restart, and the server serves new ones.
  Clock::time_point start = Clock::now();
  bool served = false;
  while (!served && SecondsSince(start) < 20.0) {
    try {
      Client fresh(server);
      const uint32_t db = OpenShared(fresh, "busy");
      served = Select(fresh, db, "SELECT count(*) FROM T").error == 0;
    } catch (const lclient::ClientError&) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  EXPECT_TRUE(served);
  EXPECT_TRUE(asking->Call(Request(asking->ConnectionId(), SessionCommands::kPing)).IsOK());

  BusyClients busy(server, 16);
  ASSERT_TRUE(busy.Running(30.0));
  start = Clock::now();
  EXPECT_EQ(server.Stop(), 0);
  EXPECT_LT(SecondsSince(start), 20.0);
}

// Sessions that end (half by the disconnect command, half by dropping the connection) while
// busy sessions keep every pool thread and the kernel at work: each end releases what its
// session held and is logged once as a close, what it committed stays, the next session of
// the same client finds it, and the busy sessions are answered throughout.
TEST(OneAtATime, SessionsThatEndWhileOthersAreServedReleaseWhatTheyHeld) {
  ServerOptions options;
  options.threads = 4;
  SessionServer server(options);
  MakeBusyDatabase(server);
  const std::string before = server.Logs();
  const int kClosers = 4, kRounds = 12;
  std::atomic<int> wrong{0};
  {
    BusyClients busy(server, 8);
    ASSERT_TRUE(busy.Running(30.0));
    std::vector<std::thread> closers;
    for (int me = 0; me < kClosers; ++me)
      closers.emplace_back([&, me] {
        const std::string mine = "k = " + std::to_string(1000 + me);
        for (int round = 0; round < kRounds; ++round) {
          const Clock::time_point start = Clock::now();
          Client c(server);
          const uint32_t db = OpenShared(c, "busy");
          // What the previous sessions of this client committed is there.
          if (Select(c, db, "SELECT count(*) FROM T WHERE " + mine).values != std::vector<int64_t>{round}) ++wrong;
          if (!c.Execute(db, "INSERT INTO T (k) VALUES (" + std::to_string(1000 + me) + ")").IsOK()) ++wrong;
          // A second database object and a kept cursor for the end to release.
          OpenShared(c, "busy");
          if (Select(c, db, "SELECT k FROM T WHERE " + mine).error != 0) ++wrong;
          if (round % 2 == 0) c.c->Send(Request(c.Id(), 2));
          c.c.reset();
          if (SecondsSince(start) > 10.0) ++wrong;
        }
      });
    for (std::thread& t : closers) t.join();
  }
  EXPECT_EQ(wrong.load(), 0);
  Client admin(server);
  const uint32_t db = OpenShared(admin, "busy");
  EXPECT_EQ(Select(admin, db, "SELECT count(*) FROM T WHERE k >= 1000").values,
            std::vector<int64_t>{kClosers * kRounds});
  // Every session that ended was logged once as a close, none as a forced one (the busy
  // sessions, the closers and the first administrator's, which all ended by themselves).
  // A dropped connection's end is the server's to notice: its line may come a little after
  // the client has gone (a frozen server never writes it).
  const size_t closes = kClosers * kRounds + 8, closedBefore = sessions::Count(before, "Closing connection.");
  std::string logs = server.Logs();
  for (const Clock::time_point start = Clock::now();
       sessions::Count(logs, "Closing connection.") - closedBefore < closes && SecondsSince(start) < 60.0;
       logs = server.Logs())
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_GE(sessions::Count(logs, "Closing connection.") - closedBefore, closes);
  EXPECT_EQ(sessions::Count(logs, "Connection forcedly closed"), 0u);
}


// The records of a streamed selection are written after the server and kernel locks are let
// go, from the cursor the request alone holds: while many sessions stream their own rows of
// one table and a writer inserts and deletes rows of another key in it, every reply holds
// exactly its session's rows, in order, and the kernel still meets one request at a time.
TEST(OneAtATime, StreamedRowsAreEachSessionsOwnWhileOthersChangeTheTable) {
  ::setenv("LKERNEL_ENTRY_PROBE", "kernel-entries.txt", 1);
  ServerOptions options;
  options.threads = 8;
  SessionServer server(options);
  ::unsetenv("LKERNEL_ENTRY_PROBE");
  const int kReaders = 8, kRows = 2000, kRounds = 40;
  {
    Client admin(server);
    const uint32_t db = admin.CreateDatabase("streamed");
    ASSERT_TRUE(admin.Execute(db, "CREATE TABLE T (k INTEGER, v INTEGER)").IsOK());
    for (int me = 0; me < kReaders; ++me)
      ASSERT_TRUE(admin.Execute(db, "INSERT INTO T (k, v) WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 "
                                    "FROM c WHERE x < " + std::to_string(kRows) + ") SELECT " + std::to_string(me) +
                                    ", x * 10 + " + std::to_string(me) + " FROM c")
                      .IsOK());
  }
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    Client c(server);
    const uint32_t db = OpenShared(c, "streamed");
    for (int i = 0; !stop; ++i) {
      EXPECT_TRUE(c.Execute(db, "INSERT INTO T (k, v) VALUES (-1, " + std::to_string(i) + ")").IsOK());
      if (i % 3 == 0) {
        EXPECT_TRUE(c.Execute(db, "DELETE FROM T WHERE k = -1 AND v < " + std::to_string(i - 5)).IsOK());
      }
    }
  });
  std::atomic<int> wrong{0};
  std::vector<std::thread> readers;
  for (int me = 0; me < kReaders; ++me)
    readers.emplace_back([&, me] {
      Client c(server);
      const uint32_t db = OpenShared(c, "streamed");
      std::vector<int64_t> expected;
      for (int x = 1; x <= kRows; ++x) expected.push_back(int64_t(x) * 10 + me);
      for (int i = 0; i < kRounds; ++i) {
        const Selected s = Select(c, db, "SELECT v FROM T WHERE k = " + std::to_string(me) + " ORDER BY v");
        if (s.error != 0 || s.values != expected) ++wrong;
      }
    });
  for (std::thread& t : readers) t.join();
  stop = true;
  writer.join();
  EXPECT_EQ(wrong.load(), 0);

  ASSERT_EQ(server.Stop(), 0);
  const Probe probe = ReadProbe(server);
  ASSERT_TRUE(probe.written) << "the kernel wrote no probe";
  EXPECT_EQ(probe.concurrent, 0u) << "of " << probe.entries << " entries into the kernel's connections";
}

}  // namespace
