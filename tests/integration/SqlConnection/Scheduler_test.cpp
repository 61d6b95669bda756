// Changes of the system database through an SQL connection's statements and through the
// statement with rows of values wake the scheduler: an event written that way runs in
// seconds, where the scheduler's own rescan would take up to a minute.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "LShared/DateTime.h"
#include "SqlTestClient.h"
#include "SyncProbe.h"

namespace {

using sessions::ServerOptions;
using sessions::SessionServer;
using namespace sqltest;

const char kInsertEvent[] =
    "INSERT INTO sysevent (sysdatabase_ptr, name, enabled, preserve_on_completion, action, execute_at, "
    "interval_value, interval_unit, starts, ends) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

// The values of a one-time event on the database of registration row, due in two seconds
// of local time, that records its name in the table runs.
std::vector<Bound> EventIn2Seconds(int64_t registration, const std::string& name) {
  const time_t at = time(nullptr) + 2;
  struct tm local;
  localtime_r(&at, &local);
  const int64_t due = drel::PackDateTime(local.tm_year + 1900, uint16_t(local.tm_mon + 1), uint16_t(local.tm_mday),
                                         uint16_t(local.tm_hour), uint16_t(local.tm_min), uint16_t(local.tm_sec));
  return {Bound::Int(registration), Bound::Text(name), Bound::Flag(true), Bound::Flag(false),
          Bound::Text("INSERT INTO runs (what) VALUES ('" + name + "')"), Bound::DateTime(due), Bound::Null(5),
          Bound::Null(5), Bound::Null(18), Bound::Null(18)};
}

TEST(SqlConnection, ChangesOfTheSystemDatabaseWakeTheScheduler) {
  ServerOptions options;
  options.schedule = true;
  SessionServer server(options);
  Client admin(server);
  const uint32_t work = admin.CreateDatabase("work");
  ASSERT_TRUE(admin.Execute(work, kDbSqlExecute, "CREATE TABLE runs (what TEXT)").IsOK());
  const uint32_t master = admin.OpenDatabase("master");
  const uint32_t connection = admin.NewConnection();
  ASSERT_TRUE(admin.PutActive(connection, 0).IsOK());
  const std::vector<int64_t> row = admin.Integers(connection, kSqlSelect, "SELECT RecID FROM sysdatabase WHERE name = 'work'");
  ASSERT_EQ(row.size(), 1u);

  // Each event is written while the scheduler waits with nothing planned (after the first,
  // it has just run one): only the wake-up makes it look again before a minute has passed.
  const auto ranWithin = [&](const std::string& name, int seconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    do {
      if (admin.Integers(work, kDbSqlSelect, "SELECT count(*) FROM runs WHERE what = '" + name + "'").at(0) != 0)
        return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    } while (std::chrono::steady_clock::now() < end);
    return false;
  };
  const std::vector<std::pair<std::string, std::function<lclient::Reply(const std::vector<Bound>&)>>> paths = {
      {"first", [&](const std::vector<Bound>& v) { return admin.Execute(connection, kSqlExecute, kInsertEvent, v); }},
      {"rows", [&](const std::vector<Bound>& v) { return admin.ExecuteRows(master, kInsertEvent, {v}); }},
      {"connection", [&](const std::vector<Bound>& v) { return admin.Execute(connection, kSqlExecute, kInsertEvent, v); }},
  };
  for (const auto& path : paths) {
    SCOPED_TRACE(path.first);
    lclient::Reply written = path.second(EventIn2Seconds(row[0], path.first));
    ASSERT_TRUE(written.IsOK()) << written.Error().text;
    EXPECT_EQ(written.U32(), 1u);
    EXPECT_TRUE(ranWithin(path.first, 25)) << server.Logs();
  }
}

// An event's bookkeeping (its record, deleted once a one-time event has run) is committed
// with the kernel lock held and synced with it let go, the sessions served meanwhile: the
// sync probe notes the scheduler's flush of the system database without a lock.
TEST(SqlConnection, AnEventsBookkeepingIsSyncedWithoutTheLocks) {
  syncprobe::On();
  ServerOptions options;
  options.schedule = true;
  SessionServer server(options);
  syncprobe::Off();
  Client admin(server);
  const uint32_t work = admin.CreateDatabase("work");
  ASSERT_TRUE(admin.Execute(work, kDbSqlExecute, "CREATE TABLE runs (what TEXT)").IsOK());
  const uint32_t master = admin.OpenDatabase("master");
  const std::vector<int64_t> row = admin.Integers(master, kDbSqlSelect, "SELECT RecID FROM sysdatabase WHERE name = 'work'");
  ASSERT_EQ(row.size(), 1u);
  const size_t before = syncprobe::Lines(server.folder()).size();
  lclient::Reply written = admin.Execute(master, kDbSqlExecute, kInsertEvent, EventIn2Seconds(row[0], "noted"));
  ASSERT_TRUE(written.IsOK()) << written.Error().text;
  // The run, then its bookkeeping; a frozen scheduler never gets there.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::vector<std::string> lines;
  bool flushed = false;
  while (!flushed && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const std::vector<std::string> all = syncprobe::Lines(server.folder());
    lines.assign(all.begin() + std::min(before, all.size()), all.end());
    for (const std::string& line : lines) flushed = flushed || line == "flush master.lrdb locked 0";
  }
  EXPECT_TRUE(flushed) << "the event's record was not synced without the locks";
  EXPECT_EQ(admin.Integers(work, kDbSqlSelect, "SELECT count(*) FROM runs WHERE what = 'noted'").at(0), 1);
  EXPECT_EQ(admin.Integers(master, kDbSqlSelect, "SELECT count(*) FROM sysevent WHERE name = 'noted'").at(0), 0);
  for (const std::string& line : lines)
    EXPECT_NE(line, "flush master.lrdb locked 1") << "the system database was synced with the locks held";
}

// A scheduled run whose release is the last use of a database unregistered while it ran
// closes that database as a client's last Close does: the log, which holds the run's change,
// is folded into the file with the kernel lock let go. The run's sync after its change
// (FlushEachDataChanges) waits in the held probe, without the locks, while the database is
// unregistered and the client that had it open lets it go; the run has not finished then,
// so its release is the last one. The closed database keeps the change.
TEST(SqlConnection, ARunsReleaseThatClosesItsDatabaseFoldsTheLogWithoutTheLocks) {
  syncprobe::On();
  ServerOptions options;
  options.schedule = true;
  options.flushEachDataChanges = true;
  SessionServer server(options);
  syncprobe::Off();
  Client holder(server), admin(server);
  const uint32_t work = holder.CreateDatabase("work");
  ASSERT_TRUE(holder.Execute(work, kDbSqlExecute, "CREATE TABLE runs (what TEXT)").IsOK());
  const uint32_t seen = holder.OpenDatabase("master");
  const uint32_t master = admin.OpenDatabase("master");
  const std::vector<int64_t> row = admin.Integers(master, kDbSqlSelect, "SELECT RecID FROM sysdatabase WHERE name = 'work'");
  ASSERT_EQ(row.size(), 1u);
  lclient::Reply written = admin.Execute(master, kDbSqlExecute, kInsertEvent, EventIn2Seconds(row[0], "last"));
  ASSERT_TRUE(written.IsOK()) << written.Error().text;

  std::vector<std::string> lines;
  {
    syncprobe::Held held(server.folder());
    // Polled within a generous while: a frozen scheduler never gets there.
    const auto until = [](const std::function<bool()>& done) {
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (!done() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      return done();
    };
    ASSERT_TRUE(until([&] { return holder.Integers(work, kDbSqlSelect, "SELECT count(*) FROM runs").at(0) == 1; }))
        << "the run's change was not committed";
    admin.c->Send(lclient::Request(master, kDbSqlExecute).Str16(lclient::Utf16("UNREGISTER DATABASE work")).U32(0));
    ASSERT_TRUE(until([&] {
      return holder.Integers(seen, kDbSqlSelect, "SELECT count(*) FROM sysdatabase WHERE name = 'work'").at(0) == 0;
    })) << "the database was not unregistered";
    ASSERT_EQ(server.Logs().find("Event 'last' finished"), std::string::npos) << "the run let its database go first";
    ASSERT_TRUE(holder.Call(work, kRelease).IsOK());
    // The probe's file begins anew: its lines are those noted after the hold.
    held.Release();
    lclient::Reply unregistered = admin.c->Receive();
    ASSERT_TRUE(unregistered.IsOK()) << unregistered.Error().text;
    const auto folded = [&] {
      lines = syncprobe::Lines(server.folder());
      return std::any_of(lines.begin(), lines.end(), [](const std::string& l) { return l.rfind("flush work", 0) == 0; });
    };
    EXPECT_TRUE(until(folded)) << "the closed database's log was not folded in";
  }
  EXPECT_NE(server.Logs().find("Event 'last' finished"), std::string::npos);
  for (const std::string& line : lines) EXPECT_EQ(line.find(" locked 1"), std::string::npos) << line;
  ASSERT_TRUE(admin.Execute(master, kDbSqlExecute, "REGISTER DATABASE work").IsOK());
  EXPECT_EQ(admin.Integers(admin.OpenDatabase("work"), kDbSqlSelect, "SELECT count(*) FROM runs").at(0), 1);
}

}  // namespace
