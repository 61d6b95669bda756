// The scheduled events of the real server: the server run in this process in a private
// folder with ScheduleEnable on, its notifications sent to a GNTP listener of the test's own,
// and the events written by an administrator over loopback through the test client, as
// INSERTs on the system database with bound date-times a few seconds ahead. What the events
// did is read back over the wire and from the server's log.
#include <gtest/gtest.h>

#include <time.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <ace/Guard_T.h>

#include "LShared/DateTime.h"
#include "LoopbackListener.h"
#include "LoopbackTools.h"
#include "ServerObjects/LSRV_Server.h"
#include "SessionServer.h"
#include "TempFolder.h"
#include "Utilities/Notifications.h"

namespace {

using lclient::Reply;
using lclient::Request;
using Clock = std::chrono::steady_clock;

// Method codes of the database object.
const uint32_t kNewSqlDatabase = 6;
const uint32_t kPutLocation = 0xB91014B9;
const uint32_t kCreate = 0xC6C0925B;
const uint32_t kOpen = 0xBD796F13;
const uint32_t kClose = 0x583E9091;
const uint32_t kSqlExecute = 0x2F539B1A;
const uint32_t kSqlSelect = 0x6C668FAF;

// Interval units of sysevent.
const uint16_t kSeconds = 7;

// Bound values of one statement, in the order of its '?' parameters, in the full value form.
class Bound {
 public:
  Bound& Str(const std::string& v) {
    return Add([v](Request& r) { r.BeginValue(19, 1024, true, false).Str16(lclient::Utf16(v)).EndCompound(); });
  }
  Bound& Flag(bool v) {
    return Add([v](Request& r) { r.BeginValue(2, 0, false, false).Bool(v).EndCompound(); });
  }
  Bound& UShort(uint16_t v) {
    return Add([v](Request& r) { r.BeginValue(5, 0, true, false).U16(v).EndCompound(); });
  }
  Bound& ULong(uint32_t v) {
    return Add([v](Request& r) { r.BeginValue(9, 0, true, false).U32(v).EndCompound(); });
  }
  Bound& DateTime(drel::DateTimeEncoded v) {
    return Add([v](Request& r) { r.BeginValue(18, 0, true, false).U64(uint64_t(v)).EndCompound(); });
  }
  // A NULL value of the type code.
  Bound& Null(uint32_t type) {
    return Add([type](Request& r) { r.BeginValue(type, 0, true, true); });
  }
  void WriteTo(Request& r) const {
    r.U32(uint32_t(mItems.size()));
    for (const auto& item : mItems) item(r);
  }

 private:
  Bound& Add(std::function<void(Request&)> item) {
    mItems.push_back(std::move(item));
    return *this;
  }
  std::vector<std::function<void(Request&)>> mItems;
};

// The administrator's connection and its database objects.
class Admin {
 public:
  explicit Admin(uint16_t port) : c(sessions::OpenLoggedIn(port)) {}

  // A new database object at name: created when create, else opened.
  uint32_t Database(const std::string& name, bool create) {
    Reply made = c->Call(Request(c->ConnectionId(), kNewSqlDatabase)
                             .BeginCompound()
                             .UChar(u'-')
                             .UChar(u':')
                             .I16(0)
                             .U16(0)
                             .U16(20)
                             .I32(32)
                             .U32(1900)
                             .U32(2000)
                             .EndCompound());
    EXPECT_TRUE(made.IsOK());
    const uint32_t db = made.objectId;
    EXPECT_TRUE(c->Call(Request(db, kPutLocation).Str16(lclient::Utf16(name))).IsOK());
    Reply opened = c->Call(Request(db, create ? kCreate : kOpen));
    EXPECT_TRUE(opened.IsOK()) << name << ": " << (opened.IsError() ? opened.Error().text : "");
    return db;
  }
  void Close(uint32_t db) { EXPECT_TRUE(c->Call(Request(db, kClose)).IsOK()); }

  // The statement's affected count; a failure of the statement fails the test.
  uint32_t Execute(uint32_t db, const std::string& sql, const Bound& values = Bound()) {
    Request r(db, kSqlExecute);
    r.Str16(lclient::Utf16(sql));
    values.WriteTo(r);
    Reply reply = c->Call(r);
    EXPECT_TRUE(reply.IsOK()) << sql << ": " << (reply.IsError() ? reply.Error().text : "");
    return reply.IsOK() ? reply.U32() : 0;
  }

  // The one column of every row of a selection, as numbers (NULL as -1).
  std::vector<int64_t> Column(uint32_t db, const std::string& sql, const Bound& values = Bound()) {
    Request r(db, kSqlSelect);
    r.Str16(lclient::Utf16(sql)).I16(1).I16(2).I16(1);
    values.WriteTo(r);
    Reply reply = c->Call(r);
    EXPECT_TRUE(reply.IsOK()) << sql << ": " << (reply.IsError() ? reply.Error().text : "");
    std::vector<int64_t> out;
    if (!reply.IsOK() || !reply.Bool()) return out;
    EXPECT_EQ(reply.U16(), 1) << sql;
    const uint32_t records = reply.U32();
    reply.Str();  // the field's name
    const uint32_t type = reply.U32();
    reply.Bool(), reply.U32(), reply.Bool(), reply.Bool(), reply.Bool(), reply.U16(), reply.U64(), reply.Bool();
    const Reply::ValueHead def = reply.ReadValueHead();
    if (def.present && !def.isNull) ReadNumber(reply, type);
    for (uint32_t i = 0; i < records; ++i) {
      const bool present = reply.Bool();
      const bool isNull = reply.Bool();
      out.push_back(present && !isNull ? ReadNumber(reply, type) : -1);
    }
    return out;
  }
  int64_t Count(uint32_t db, const std::string& sql, const Bound& values = Bound()) {
    const std::vector<int64_t> column = Column(db, sql, values);
    return column.size() == 1 ? column[0] : -1;
  }

  std::unique_ptr<lclient::Connection> c;

 private:
  static int64_t ReadNumber(Reply& r, uint32_t type) {
    switch (type) {
      case 2: return r.Bool() ? 1 : 0;
      case 1: case 3: return r.U8();
      case 4: case 5: return r.U16();
      case 10: case 11: case 18: case 29: return int64_t(r.U64());
      default: return r.U32();
    }
  }
};

// The local date-time seconds from now, to the second.
drel::DateTimeEncoded LocalIn(int seconds) {
  const time_t at = time(nullptr) + seconds;
  struct tm local;
  localtime_r(&at, &local);
  return drel::PackDateTime(local.tm_year + 1900, uint16_t(local.tm_mon + 1), uint16_t(local.tm_mday),
                            uint16_t(local.tm_hour), uint16_t(local.tm_min), uint16_t(local.tm_sec));
}

drel::DateTimeEncoded AddSeconds(drel::DateTimeEncoded dt, int seconds) {
  drel::DateTimeFields f = drel::UnpackDateTime(dt);
  struct tm local = {};
  local.tm_year = f.year - 1900;
  local.tm_mon = f.month - 1;
  local.tm_mday = f.day;
  local.tm_hour = f.hour;
  local.tm_min = f.minute;
  local.tm_sec = f.second + seconds;
  local.tm_isdst = -1;
  const time_t at = mktime(&local);
  localtime_r(&at, &local);
  return drel::PackDateTime(local.tm_year + 1900, uint16_t(local.tm_mon + 1), uint16_t(local.tm_mday),
                            uint16_t(local.tm_hour), uint16_t(local.tm_min), uint16_t(local.tm_sec));
}

std::string Text(drel::DateTimeEncoded dt) {
  char text[25];
  return drel::Convert_datetime_str_fast(dt, drel::kDateYMD, '-', ':', text);
}

// One sysevent row: a one-time event (starts and ends NULL) or a repeating one (at NULL).
struct Event {
  std::string name;
  int64_t database;  // the sysdatabase RecID the event points at
  std::string action;
  bool preserve = false;
  drel::DateTimeEncoded at = 0;
  uint16_t every = 0;
  drel::DateTimeEncoded starts = 0, ends = 0;
};

const char kInsertEvent[] =
    "INSERT INTO sysevent (sysdatabase_ptr, name, enabled, preserve_on_completion, action, execute_at, "
    "interval_value, interval_unit, starts, ends) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

void Write(Admin& admin, uint32_t master, const Event& e) {
  Bound v;
  v.ULong(uint32_t(e.database)).Str(e.name).Flag(true).Flag(e.preserve).Str(e.action);
  if (e.at) v.DateTime(e.at); else v.Null(18);
  if (e.every) v.UShort(e.every).UShort(kSeconds); else v.Null(5).Null(5);
  if (e.starts) v.DateTime(e.starts).DateTime(e.ends); else v.Null(18).Null(18);
  EXPECT_EQ(admin.Execute(master, kInsertEvent, v), 1u) << e.name;
}

// Polls until done() holds or seconds pass; whether it held.
bool WaitFor(const std::function<bool()>& done, int seconds) {
  const Clock::time_point end = Clock::now() + std::chrono::seconds(seconds);
  while (Clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  return done();
}

size_t CountOf(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

class Scheduler : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    sFolder = new TempFolder("scheduler");
    sPort = loopback::FreePort();
    std::ofstream(*sFolder / "lserver.ini")
        << "[GENERAL]\nPort=" << sPort << "\nThreads=2\nDefaultAdminName=" << sessions::kAdmin
        << "\nDefaultAdminPassword=" << sessions::kPassword << "\nMaxTransferTimeout=20\nMaxExecutionClientTimeout=1\n"
        << "[HTTP]\nPort_HTTP=0\n[SSL]\nPort_SSL=0\n[SNMP]\nPort_SNMP=0\n[BONJOUR]\nBonjourEnable=0\n"
        << "[SCHEDULE]\nScheduleEnable=1\n[LKERNEL]\nCacheSize=4\n"
        << "[LOGGING]\nLogToConsole=0\nLogToFile=1\nLogFilesLocation=llogs\nVerboseLevel=4\n";
    sListener = new LoopbackListener(true, LoopbackListener::Reply::kSuccess, 1000);
    SetNotificationHost(sListener->host().c_str());
    static std::string host = *sFolder / "lserver";
    const char* argv[] = {host.c_str(), nullptr};
    ASSERT_EQ(LorandelServerInitialize(1, argv), 1);
    sServer = static_cast<LSRV_Server*>(GetLorandelServerInstance());
    sServer->SetName("lserver");
  }
  static void TearDownTestSuite() {
    if (sServer) sServer->Stop();
    LorandelServerUninitialize();
    sListener->Stop();
    delete sListener;
    delete sFolder;
  }

  static std::string Log() {
    std::ifstream in(sServer->get_LogFilePath());
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  static size_t Notifications(const std::string& kind) {
    size_t n = 0;
    for (const std::string& m : sListener->messages())
      if (m.find("Notification-Name: " + kind + "\r\n") != std::string::npos) ++n;
    return n;
  }
  // The sysdatabase RecID of a registered name.
  static int64_t Registration(Admin& admin, uint32_t master, const std::string& name) {
    return admin.Count(master, "SELECT RecID FROM sysdatabase WHERE name = ?", Bound().Str(name));
  }

  static TempFolder* sFolder;
  static uint16_t sPort;
  static LoopbackListener* sListener;
  static LSRV_Server* sServer;
};

TempFolder* Scheduler::sFolder = nullptr;
uint16_t Scheduler::sPort = 0;
LoopbackListener* Scheduler::sListener = nullptr;
LSRV_Server* Scheduler::sServer = nullptr;

TEST_F(Scheduler, EventsRunAtTheirTimesAsNoClient) {
  ASSERT_EQ(sServer->Start(), 0);
  Admin admin(sPort);
  const uint32_t work = admin.Database("work", true);
  admin.Execute(work, "CREATE TABLE runs (what TEXT)");
  const uint32_t master = admin.Database("master", false);
  const int64_t workRow = Registration(admin, master, "work");
  const int64_t masterRow = Registration(admin, master, "master");
  ASSERT_GT(workRow, 0);
  // A registration whose file is missing, written as a row of its own.
  admin.Execute(master, "INSERT INTO sysdatabase (name, path, isProject) VALUES (?, ?, ?)",
                Bound().Str("ghost").Str(*sFolder / "databases/ghost.lrdb").Flag(false));
  const int64_t ghostRow = Registration(admin, master, "ghost");
  // The administrator's requests installed the server call-back, each for itself only (it is
  // withdrawn once the reply is out).
  EXPECT_TRUE(WaitFor(
      [] {
        LSRV_Guard kernel(GetKernelMutex());
        return drel::lsql::GetServer() == nullptr;
      },
      5));
  const size_t startedBefore = Notifications("Schedule started");
  const size_t finishedBefore = Notifications("Schedule finished");

  const drel::DateTimeEncoded t0 = LocalIn(4);
  const drel::DateTimeEncoded far = drel::PackDateTime(drel::UnpackDateTime(t0).year + 136, 1, 1, 12, 0, 0);
  const auto insert = [](const std::string& what) { return "INSERT INTO runs (what) VALUES ('" + what + "')"; };
  const std::vector<Event> events = {
      {"once", workRow, insert("once"), false, t0},
      {"kept", workRow, insert("kept"), true, t0},
      {"every2", workRow, insert("every2"), false, 0, 2, t0, AddSeconds(t0, 8)},
      {"ghost", ghostRow, insert("ghost"), false, t0},
      {"nowhere", 999999, insert("nowhere"), false, t0},
      {"fails", workRow, "INSERT INTO nosuchtable VALUES (1)", false, t0},
      {"evil", masterRow, "CREATE USER evil PASSWORD 'secret-of-evil' ADMIN", false, t0},
      {"far", workRow, insert("far"), false, far},
  };
  for (const Event& e : events) Write(admin, master, e);

  const auto left = [&](const std::string& name) {
    return admin.Count(master, "SELECT count(*) FROM sysevent WHERE name = ?", Bound().Str(name));
  };
  const auto runs = [&](const std::string& what) {
    return admin.Count(work, "SELECT count(*) FROM runs WHERE what = ?", Bound().Str(what));
  };
  // The repeating event's last start is 8 s after the others. A run may end after the
  // scheduler has handled its row: then wait for what the last runs write.
  ASSERT_TRUE(WaitFor([&] { return left("every2") == 0; }, 60)) << Log();
  EXPECT_TRUE(WaitFor(
      [&] {
        const std::string log = Log();
        return runs("once") == 1 && runs("kept") == 1 && CountOf(log, "Event 'ghost' (") &&
               CountOf(log, "Event 'fails' for database") && CountOf(log, "Event 'evil' for database");
      },
      30))
      << Log();

  // A one-time event ran once and its row is gone; a preserved one keeps its row with the
  // planned time of its run.
  EXPECT_EQ(runs("once"), 1);
  EXPECT_EQ(runs("kept"), 1);
  EXPECT_EQ(admin.Column(master, "SELECT last_executed FROM sysevent WHERE name = ?", Bound().Str("kept")),
            std::vector<int64_t>{t0});
  // Every 2 seconds from t0 until t0 + 8: starts at +2, +4, +6 and +8 (a start the scheduler
  // reaches only after the next one's time is skipped); the last one completes the event.
  EXPECT_GE(runs("every2"), 2);
  EXPECT_LE(runs("every2"), 4);
  // Events whose database cannot be opened, or that name none, are logged and deleted at
  // their time; the failing actions were deleted as well.
  for (const char* gone : {"ghost", "nowhere", "fails", "evil"}) EXPECT_EQ(left(gone), 0) << gone;
  EXPECT_EQ(runs("ghost") + runs("nowhere"), 0);
  // The server statement found no server call-back: the user was not made.
  EXPECT_EQ(admin.Count(master, "SELECT count(*) FROM sysuser WHERE name = ?", Bound().Str("evil")), 0);
  // An event 136 years ahead is awaited, not run.
  EXPECT_EQ(left("far"), 1);
  EXPECT_EQ(runs("far"), 0);

  // "Schedule started" for every run that opened its database, "Schedule finished" for those
  // whose statement succeeded (not for "fails" and "evil"); the last ones may still be on
  // their way.
  int64_t repeats = 0;
  size_t started = 0, finished = 0;
  EXPECT_TRUE(WaitFor(
      [&] {
        repeats = runs("every2");
        started = Notifications("Schedule started") - startedBefore;
        finished = Notifications("Schedule finished") - finishedBefore;
        return started == size_t(4 + repeats) && finished == size_t(2 + repeats);
      },
      20))
      << "runs " << repeats << ", started " << started << ", finished " << finished;

  const std::string log = Log();
  const std::string planned = Text(t0);
  EXPECT_EQ(CountOf(log, "Event 'once' started. Planned on '" + planned + "' for database 'work\n"), 1u) << log;
  EXPECT_EQ(CountOf(log, "Event 'once' finished. Planned on '" + planned + "' for database 'work'\n"), 1u);
  EXPECT_EQ(CountOf(log, "Event 'ghost' ('INSERT INTO runs (what) VALUES ('***')') is broken: "), 1u) << log;
  EXPECT_EQ(CountOf(log, "Event 'nowhere' ('INSERT INTO runs (what) VALUES ('***')') is broken: 533764, "
                         "('Database '' is not registered.')\n"),
            1u);
  EXPECT_EQ(CountOf(log, "Event 'fails' for database 'work' ('INSERT INTO nosuchtable VALUES (1)') error: "), 1u);
  EXPECT_NE(log.find("Event 'evil' for database 'master.lrdb' ('CREATE USER evil PASSWORD '***' ADMIN') error: "),
            std::string::npos);
  EXPECT_NE(log.find("for administrators only"), std::string::npos);
  EXPECT_EQ(log.find("secret-of-evil"), std::string::npos);
  EXPECT_NE(log.find("Scheduler sleeps waiting for 'far' until '" + std::to_string(drel::UnpackDateTime(far).year) +
                     "-01-01 12:00:00:000'"),
            std::string::npos);
  EXPECT_EQ(log.find("missed its planned time"), std::string::npos);

  admin.c->Close();
  ASSERT_EQ(sServer->Stop(), 0);
}

TEST_F(Scheduler, AStopEndsTheWaitAtOnceAndAMissedEventRunsOnceAfterTheStart) {
  ASSERT_EQ(sServer->Start(), 0);
  drel::DateTimeEncoded missedAt = 0;
  {
    Admin admin(sPort);
    const uint32_t later = admin.Database("later", true);
    admin.Execute(later, "CREATE TABLE runs (what TEXT)");
    admin.Close(later);
    const uint32_t idle = admin.Database("idle", true);
    admin.Close(idle);
    const uint32_t master = admin.Database("master", false);
    missedAt = LocalIn(8);
    // The first event is the one awaited; its database is not held open meanwhile, so an
    // unregistration closes it at once (and takes the event with it).
    Write(admin, master, {"soon", Registration(admin, master, "idle"), "SELECT 1", false, LocalIn(6)});
    Write(admin, master, {"missed", Registration(admin, master, "later"), "INSERT INTO runs (what) VALUES ('missed')",
                          false, missedAt});
    std::this_thread::sleep_for(std::chrono::milliseconds(2000));
    EXPECT_EQ(admin.Column(master, "UNREGISTER DATABASE idle"), std::vector<int64_t>{1});
    EXPECT_EQ(admin.Count(master, "SELECT count(*) FROM sysevent WHERE name = ?", Bound().Str("soon")), 0);
    admin.c->Close();
  }
  // The stop finds the scheduler waiting for "missed" and ends its wait at once.
  const Clock::time_point stopping = Clock::now();
  ASSERT_EQ(sServer->Stop(), 0);
  EXPECT_LT(Clock::now() - stopping, std::chrono::seconds(5));

  // While the server is down the planned time passes; the next start runs the event once.
  ASSERT_TRUE(WaitFor([&] { return LocalIn(0) > missedAt; }, 20));
  ASSERT_EQ(sServer->Start(), 0);
  Admin admin(sPort);
  const uint32_t master = admin.Database("master", false);
  const uint32_t later = admin.Database("later", false);
  const auto runs = [&] { return admin.Count(later, "SELECT count(*) FROM runs WHERE what = 'missed'"); };
  ASSERT_TRUE(WaitFor([&] { return runs() > 0; }, 30)) << Log();
  EXPECT_EQ(admin.Count(master, "SELECT count(*) FROM sysevent WHERE name = ?", Bound().Str("missed")), 0);
  // Once, also after a further scan.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(runs(), 1);
  const std::string log = Log();
  EXPECT_EQ(CountOf(log, "Event 'missed' missed its planned time '" + Text(missedAt) + "' and runs now.\n"), 1u) << log;
  EXPECT_EQ(CountOf(log, "Event 'missed' started. "), 1u);
  EXPECT_EQ(CountOf(log, "Event 'soon' started. "), 0u);
  admin.c->Close();
  ASSERT_EQ(sServer->Stop(), 0);
}

// An action that would run for ever: it is confined as a client's statement, ended at the
// statement time limit (one minute here) with the others served after it, and a stop ends
// one that runs at once.
TEST_F(Scheduler, AnActionIsConfinedAndEndsAtTheTimeLimitOrAtAStop) {
  ASSERT_EQ(sServer->Start(), 0);
  Admin admin(sPort);
  const uint32_t slow = admin.Database("slow", true);
  admin.Execute(slow, "CREATE TABLE runs (what TEXT)");
  admin.Close(slow);
  const uint32_t master = admin.Database("master", false);
  const int64_t row = Registration(admin, master, "slow");
  const std::string endless =
      "INSERT INTO runs (what) SELECT count(*) FROM (WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n) "
      "SELECT x FROM n)";
  Write(admin, master, {"attach", row, "ATTACH DATABASE 'elsewhere.db' AS elsewhere", false, LocalIn(2)});
  Write(admin, master, {"schema", row, "SELECT count(*) FROM sqlite_master", false, LocalIn(2)});
  Write(admin, master, {"endless", row, endless, false, LocalIn(3)});
  admin.c->Close();
  // Past the limit the statement is ended and undone, and the clients waiting are served.
  const Clock::time_point began = Clock::now();
  ASSERT_TRUE(WaitFor([] { return CountOf(Log(), "Event 'endless' for database 'slow'") > 0; }, 150)) << Log();
  EXPECT_GT(Clock::now() - began, std::chrono::seconds(30));
  std::string log = Log();
  EXPECT_NE(log.find("ran longer than its time limit"), std::string::npos) << log;
  for (const char* refused : {"Event 'attach' for database 'slow'", "Event 'schema' for database 'slow'"})
    EXPECT_EQ(CountOf(log, refused), 1u) << refused << log;
  EXPECT_GE(CountOf(log, "not authorized"), 2u) << log;
  Admin after(sPort);
  const uint32_t again = after.Database("slow", false);
  EXPECT_EQ(after.Count(again, "SELECT count(*) FROM runs"), 0);
  after.Close(again);

  // A stop while an action runs ends it at once.
  const uint32_t system = after.Database("master", false);
  Write(after, system, {"stopped", row, endless, false, LocalIn(2)});
  after.c->Close();
  ASSERT_TRUE(WaitFor([] { return CountOf(Log(), "Event 'stopped' started.") > 0; }, 30)) << Log();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const Clock::time_point stopping = Clock::now();
  ASSERT_EQ(sServer->Stop(), 0);
  EXPECT_LT(Clock::now() - stopping, std::chrono::seconds(10));
  EXPECT_NE(Log().find("interrupted: the kernel is stopping"), std::string::npos) << Log();
}

}  // namespace
