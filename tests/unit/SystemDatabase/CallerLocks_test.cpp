// The users', the registrations' and the system database's operations run only under the
// locks their callers hold (a request's locked part, the start, the stop): called without
// one, the process ends with the broken rule named, before anything is read or written. The
// same for the server's log file and settings, and for the settings file's write, which
// must run with the server lock let go.
#include "SystemDatabaseFixture.h"
#include "ServerObjects/LSRV_Server.h"

#include <ostream>
#include <string>

using drel::String;

namespace {

struct Parts {
  LSRV_UserRegistry& users;
  LSRV_DatabaseRegistry& registry;
  LSRV_SystemDatabase& system;
};

struct Case {
  const char* name;
  bool needsServerLock;  // besides the kernel lock, which every one needs
  const char* rule;      // what the broken rule's line says is done without the lock
  void (*call)(Parts&);
};

const String kDigest("0123456789abcdef0123456789abcdef");

const Case kCases[] = {
    {"CheckLogin", true, "a login is checked", [](Parts& p) { p.users.CheckLogin(String("root"), kDigest); }},
    {"GetPrivilegeFlags", true, "privileges are looked up",
     [](Parts& p) { p.users.GetPrivilegeFlags(1, String("root"), String("db1")); }},
    {"GetUserRecID", false, "a user is looked up", [](Parts& p) { p.users.GetUserRecID(String("root")); }},
    {"GetPrivilegeRowID", false, "a privilege row is looked up", [](Parts& p) { p.users.GetPrivilegeRowID(1, 0); }},
    {"AddUser", false, "a user is added", [](Parts& p) { p.users.AddUser(String("eve"), kDigest, false); }},
    {"DropUser", false, "a user is dropped", [](Parts& p) { p.users.DropUser(String("root"), String()); }},
    {"ChangePassword", false, "a password is changed",
     [](Parts& p) { p.users.ChangePassword(String("root"), kDigest); }},
    {"SetPrivilege", false, "a privilege is set",
     [](Parts& p) { p.users.SetPrivilege(1, String("root"), String("db1"), 1, true); }},
    {"RegisterDatabase", true, "a database is registered",
     [](Parts& p) { p.registry.RegisterDatabase(String("sales"), String(), false); }},
    {"UnregisterDatabase", true, "a registration is deleted",
     [](Parts& p) { p.registry.UnregisterDatabase(String("sales"), false); }},
    {"RemoveDatabaseEntry", true, "a registration is deleted",
     [](Parts& p) { p.registry.RemoveDatabaseEntry(p.system.get_Holder().get(), false); }},
    {"OpenRegisteredDatabase", false, "a registered database is opened",
     [](Parts& p) { p.registry.OpenRegisteredDatabase(String("sales"), nullptr, nullptr, nullptr); }},
    {"ReleaseDatabase", false, "a database is given back",
     [](Parts& p) { p.registry.ReleaseDatabase(p.system.get_Holder().get()); }},
    {"CloseDatabases", false, "the open databases are closed", [](Parts& p) { p.registry.CloseDatabases(); }},
    {"ResolveNewDatabaseMarks", false, "new databases' marks are resolved",
     [](Parts& p) { p.registry.ResolveNewDatabaseMarks(); }},
    {"CloseSystemDatabase", false, "the system database closes", [](Parts& p) { p.system.CloseSystemDatabase(); }},
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class CallerLocks : public SystemDatabaseTest, public ::testing::WithParamInterface<Case> {
 protected:
  static void SetUpTestSuite() { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
  void SetUp() override {
    SystemDatabaseTest::SetUp();
    Open();
  }
  static std::string Broken(const char* lock) {
    return std::string("Lock rule broken: ") + GetParam().rule + " without the " + lock;
  }
};

TEST_P(CallerLocks, WithoutALockItsCallerMustHoldTheProcessEndsNamingTheRule) {
  const Case& c = GetParam();
  Parts parts{mUsers, mRegistry, mSystem};
  // The fixture holds both, as a request's locked part does; each death gives one back first.
  EXPECT_DEATH(
      {
        mKernelLock.release();
        c.call(parts);
      },
      Broken("kernel lock"));
  if (c.needsServerLock) {
    EXPECT_DEATH(
        {
          mServerLock.release();
          c.call(parts);
        },
        Broken("server lock"));
  }
}

// The server's operations: each called with the server lock as its rule forbids (held or
// not), which ends the process with its line.
TEST(ServerCallerLocks, AnOperationCalledAgainstItsLockRuleEndsTheProcessNamingIt) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const struct {
    const char* name;
    bool holdServerLock;
    const char* line;
    void (*call)(LSRV_Server&);
  } cases[] = {
      {"OpenLogFile", false, "the log file is opened without the server lock",
       [](LSRV_Server& s) LSRV_NO_THREAD_SAFETY_ANALYSIS { s.OpenLogFile(); }},
      {"TakeSettingsUnwritten", false, "a change of the settings is taken without the server lock",
       [](LSRV_Server& s) LSRV_NO_THREAD_SAFETY_ANALYSIS { s.TakeSettingsUnwritten(); }},
      {"SetVariable", false, "a variable is applied without the server lock",
       [](LSRV_Server& s) LSRV_NO_THREAD_SAFETY_ANALYSIS { s.SetVariable(String("PORT"), String("1")); }},
      {"WriteSettingsFile", true, "the configuration file is written under the server lock",
       [](LSRV_Server& s) { s.WriteSettingsFile(); }},
  };
  for (const auto& c : cases) {
    EXPECT_DEATH(
        {
          LSRV_Server& server = *LSRV_Server_Singleton::instance();
          if (c.holdServerLock) server.get_ServerLock().acquire();
          c.call(server);
        },
        std::string("Lock rule broken: ") + c.line)
        << c.name;
  }
}

INSTANTIATE_TEST_SUITE_P(Operations, CallerLocks, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
