// The administration and server-information commands of a session over the real host
// program: every administration command as administrator and as plain user, restart with
// three clients, shutdown, cancel of a live and of an unknown connection, a variable
// changed and read back across a restart, variables changed at once by many connections.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "DatabaseClient.h"
#include "SessionServer.h"
#include "SyncProbe.h"

using lclient::Reply;
using lclient::Request;
using namespace sessions;

namespace {

const char* const kPlain = "plain";
const char* const kPlainPassword = "plain-pw";

// Request builders: the string form and the UTF-16 form of a text parameter.
Request& Text(Request& r, bool utf16, const std::string& s) { return utf16 ? r.Str16(lclient::Utf16(s)) : r.Str(s); }
Request& Digest(Request& r, const std::string& password) {
  const std::string d = Md5Hex(password);
  return r.Data(d.data(), d.size());
}

class Admin : public ::testing::Test {
 protected:
  void SetUp() override {
    admin = OpenLoggedIn(server.port());
    id = admin->ConnectionId();
    Request add(id, 0x51D95FF8);
    add.Str(kPlain);
    Digest(add, kPlainPassword).Bool(false);
    ASSERT_TRUE(admin->Call(add).IsOK());
    plain = Open(server.port());
    ASSERT_TRUE(plain->Call(LoginRequest(plain->ConnectionId(), kPlainPassword, lclient::kVersion, "utf-16", 1, kPlain)).IsOK());
  }
  static uint32_t ErrorCode(Reply r) { return r.IsOK() ? 0 : r.Error().code; }

  SessionServer server;
  std::unique_ptr<lclient::Connection> admin, plain;
  uint32_t id = 0;
};

// One request of the table: code, how to fill it, and what the administrator gets.
struct Command {
  const char* what;
  uint32_t code;
  bool utf16;
  void (*params)(Request& r, bool utf16);
  uint32_t adminError;  // 0: OK
};

void Name(Request& r, bool u) { Text(r, u, "sales"); }
void NamePath(Request& r, bool u) { Text(Text(r, u, "Sales"), u, ""); }
void Variable(Request& r, bool u) { Text(Text(r, u, "maxtransfertimeout"), u, "33"); }
void NewUser(Request& r, bool u) { Digest(Text(r, u, "bob"), "bob-pw").Bool(false); }
void Password(Request& r, bool u) { Digest(Text(r, u, "bob"), "other-pw"); }
void Bob(Request& r, bool u) { Text(r, u, "bob"); }
void Own(Request& r, bool u) { Text(r, u, "TESTER"); }
void Unknown(Request& r, bool) { r.U32(0x7FFFFFF0); }

// In order: each row of the administrator's run relies on the rows before it.
const Command kCommands[] = {
    {"register database", 0xE7348DEE, false, NamePath, 0},
    {"register database again", 0x8F0BD4C2, true, NamePath, 0},
    {"unregister database", 0x7390B019, true, Name, 0},
    {"unregister database unknown", 0x0D6FF79A, false, Name, 0x82504},
    {"register project", 0x467FFB24, true, NamePath, 0},
    {"unregister project", 0x178E9A9E, false, Name, 0},
    {"unregister project unknown", 0xB84AD4FB, true, Name, 0x82504},
    {"update variable", 0xB2AE86D4, false, Variable, 0},
    {"update variable UTF-16", 0xBA693C24, true, Variable, 0},
    {"add user", 0x51D95FF8, false, NewUser, 0},
    {"add user that exists", 0xC1BC438D, true, NewUser, 0x82511},
    {"change password", 0xEA1702AA, false, Password, 0},
    {"change password UTF-16", 0x787F9B0C, true, Password, 0},
    {"remove user", 0xDD09E4AC, true, Bob, 0},
    {"remove unknown user", 0xEAD2A9BD, false, Bob, 0x82503},
    {"change password of an unknown user", 0xEA1702AA, false, Password, 0x82503},
    {"remove own login", 0xEAD2A9BD, false, Own, 0x82518},
    {"remove own login UTF-16", 0xDD09E4AC, true, Own, 0x82518},
    {"cancel", 0x05ADEC9B, false, Unknown, 0},
};

TEST_F(Admin, EveryCommandAsAdministratorAndAsPlainUser) {
  // The plain user first: refused, nothing done (restart and shutdown included).
  for (const Command& c : kCommands) {
    Request r(plain->ConnectionId(), c.code);
    c.params(r, c.utf16);
    EXPECT_EQ(ErrorCode(plain->Call(r)), 0x8250Fu) << c.what;
  }
  for (uint32_t code : {0x73E9BE07u, 0x342C265Fu}) {
    Request r(plain->ConnectionId(), code);
    r.I16(0).U32(0);
    EXPECT_EQ(ErrorCode(plain->Call(r)), 0x8250Fu) << std::hex << code;
  }
  for (const Command& c : kCommands) {
    Request r(id, c.code);
    c.params(r, c.utf16);
    Reply reply = admin->Call(r);
    EXPECT_EQ(ErrorCode(reply), c.adminError) << c.what;
    EXPECT_EQ(reply.objectId, 0u) << c.what;
  }
  // The unknown connection's notice follows the cancel's OK.
  Reply notice = admin->Receive();
  EXPECT_TRUE(notice.IsNotice());
  EXPECT_EQ(notice.Error().code, 0x99513u);

  const std::string logs = server.Logs();
  for (const char* line : {"Registering database 'sales': OK", "Unregistering database 'sales': OK",
                           "Registering project 'sales': OK", "Unregistering project 'sales': FAILED",
                           "Variable 'MAXTRANSFERTIMEOUT' scheduled for update: [33]: OK", "Adding user 'bob': OK",
                           "Adding user 'bob': FAILED", "Changing password for user 'bob': OK",
                           "Removing user 'bob': OK", "Removing user 'TESTER': FAILED", "terminated : OK"})
    EXPECT_NE(logs.find(line), std::string::npos) << line;
  // No password and no digest in the log.
  for (const char* secret : {"bob-pw", "other-pw", kPlainPassword})
    EXPECT_EQ(logs.find(Md5Hex(secret)), std::string::npos) << secret;
  // The plain user can still work.
  EXPECT_TRUE(plain->Call(Request(plain->ConnectionId(), 3)).IsOK());
}

TEST_F(Admin, ReplyFormsOfTheUpdateAndUnregisterCommands) {
  const struct {
    const char* name;
    const char* value;
    int32_t result;
  } cases[] = {{"VerboseLevel", "4", 0}, {"maxtransfertimeout", "33", 1}, {"nosuch", "1", -1}, {"KERNEL", "x", -1}};
  for (const auto& c : cases) {
    Request r(id, 0xB2AE86D4);
    r.Str(c.name).Str(c.value);
    Reply reply = admin->Call(r);
    ASSERT_TRUE(reply.IsOK()) << c.name;
    EXPECT_EQ(reply.I32(), c.result) << c.name;
  }
  Request bad(id, 0xBA693C24);
  bad.Str16(lclient::Utf16("BonjourServiceName")).Str16(lclient::Utf16("x\nHOSTINGMODE=1"));
  EXPECT_EQ(ErrorCode(admin->Call(bad)), 0x82520u);
  EXPECT_EQ(server.Logs().find("Update 'NOSUCH'"), std::string::npos);

  Request reg(id, 0xE7348DEE);
  reg.Str("Sales").Str("");
  ASSERT_TRUE(admin->Call(reg).IsOK());
  Request unreg(id, 0x0D6FF79A);
  unreg.Str("SALES");
  Reply reply = admin->Call(unreg);
  ASSERT_TRUE(reply.IsOK());
  EXPECT_TRUE(reply.Bool());
}

TEST_F(Admin, ServerInformation) {
  // Open to every logged-in session; asked here by the plain user.
  lclient::Connection& c = *plain;
  const uint32_t me = c.ConnectionId();
  Reply version = c.Call(Request(me, 0xA7A66153));
  ASSERT_TRUE(version.IsOK());
  EXPECT_EQ(version.Str(), "3.6.2");
  Reply count = c.Call(Request(me, 0x680991C5));
  ASSERT_TRUE(count.IsOK());
  EXPECT_EQ(count.U32(), 2u);
  Reply users = c.Call(Request(me, 0xE7705B11));
  ASSERT_TRUE(users.IsOK());
  EXPECT_EQ(users.U32(), 2u);
  Request first(me, 0x46FCA8F4);
  first.U32(1);
  Reply entry = c.Call(first);
  ASSERT_TRUE(entry.IsOK());
  ASSERT_TRUE(entry.Bool());
  EXPECT_EQ(entry.Str(), kAdmin);
  EXPECT_TRUE(entry.Bool());
  Request none(me, 0x46FCA8F4);
  none.U32(99);
  Reply missing = c.Call(none);
  ASSERT_TRUE(missing.IsOK());
  EXPECT_FALSE(missing.Bool());

  Reply before = c.Call(Request(me, 0x8083F904));
  ASSERT_TRUE(before.IsOK());
  const uint16_t databases = before.U16();
  Request reg(id, 0xE7348DEE);
  reg.Str("Sales").Str("");
  ASSERT_TRUE(admin->Call(reg).IsOK());
  Reply dbCount = c.Call(Request(me, 0x8083F904));
  ASSERT_TRUE(dbCount.IsOK());
  EXPECT_EQ(dbCount.U16(), databases + 1);
  Request byName(me, 0x11CF1A97);
  byName.Str("SALES.lrdb");
  Reply found = c.Call(byName);
  ASSERT_TRUE(found.IsOK());
  ASSERT_TRUE(found.Bool());
  EXPECT_EQ(found.Str(), "sales");

  for (bool utf16 : {false, true}) {
    Request var(me, utf16 ? 0x16A75557 : 0xD2F69EDA);
    Text(var, utf16, "MaxClientTimeout");
    Reply value = c.Call(var);
    ASSERT_TRUE(value.IsOK());
    EXPECT_EQ(value.Str(), "20");
    Request unknown(me, utf16 ? 0x16A75557 : 0xD2F69EDA);
    Text(unknown, utf16, "MaxIdleClientTimeout");
    EXPECT_EQ(ErrorCode(c.Call(unknown)), 0x8250Eu);
  }

  // Another connection's login; an unknown id.
  Request login(me, 0x1BAB95C7);
  login.Proxy(id);
  Reply other = c.Call(login);
  ASSERT_TRUE(other.IsOK());
  EXPECT_EQ(other.Str(), kAdmin);
  Request gone(me, 0x1BAB95C7);
  gone.Proxy(0x7FFFFFF0);
  EXPECT_EQ(ErrorCode(c.Call(gone)), 0x99513u);
  Request address(me, 0xBC2F1827);
  address.Proxy(id);
  Reply addr = c.Call(address);
  ASSERT_TRUE(addr.IsOK());
  EXPECT_EQ(addr.Str(), "127.0.0.1");
  // The master database is open in the sessions whose database objects hold it open: none
  // yet, then this one.
  Request clientInfo(me, 0x5AF551E3);
  clientInfo.Str("master").U16(1);
  Reply unheld = c.Call(clientInfo);
  ASSERT_TRUE(unheld.IsOK());
  EXPECT_EQ(unheld.Proxy(), 0u);
  const uint32_t master = admin->Call(sessions::NewDatabaseRequest(id)).objectId;
  ASSERT_TRUE(admin->Call(Request(master, 0xB91014B9).Str16(lclient::Utf16("master"))).IsOK());
  ASSERT_TRUE(admin->Call(Request(master, 0xBD796F13)).IsOK());
  Reply lowest = c.Call(clientInfo);
  ASSERT_TRUE(lowest.IsOK());
  EXPECT_EQ(lowest.Proxy(), id);
  Request zero(me, 0x5AF551E3);
  zero.Str("master").U16(0);
  Reply nobody = c.Call(zero);
  ASSERT_TRUE(nobody.IsOK());
  EXPECT_EQ(nobody.Proxy(), 0u);
  Request notOpen(me, 0x1491D445);
  notOpen.Str("sales");
  Reply clients = c.Call(notOpen);
  ASSERT_TRUE(clients.IsOK());
  EXPECT_EQ(clients.U16(), 0u);
}

TEST_F(Admin, CancelOfALiveConnection) {
  Request cancel(id, 0x05ADEC9B);
  cancel.U32(plain->ConnectionId());
  ASSERT_TRUE(admin->Call(cancel).IsOK());
  // The cancelled connection is closed by the server (as an input close: no notice).
  EXPECT_TRUE(plain->WaitForClose());
  // The administrator's session goes on; the client map no longer has the other one.
  Reply count = admin->Call(Request(id, 0x680991C5));
  ASSERT_TRUE(count.IsOK());
  EXPECT_EQ(count.U32(), 1u);
}

TEST_F(Admin, RestartKeepsTheAskingSessionAndClosesTheOthers) {
  auto third = OpenLoggedIn(server.port());
  Request set(id, 0xB2AE86D4);
  set.Str("MaxTransferTimeout").Str("33");
  ASSERT_TRUE(admin->Call(set).IsOK());

  Request restart(id, 0x73E9BE07);
  restart.I16(0).U32(0);
  admin->Send(restart);
  for (lclient::Connection* other : {plain.get(), third.get()}) {
    Reply notice = other->Receive();
    EXPECT_TRUE(notice.IsNotice());
    EXPECT_EQ(notice.Error().code, 0x8250Bu);
    EXPECT_TRUE(other->WaitForClose());
  }
  // The restart had no reply: the next reply is the ping's, after the restart.
  Reply ping = admin->Call(Request(id, 3));
  EXPECT_TRUE(ping.IsOK());
  Request var(id, 0xD2F69EDA);
  var.Str("MAXTRANSFERTIMEOUT");
  Reply value = admin->Call(var);
  ASSERT_TRUE(value.IsOK());
  EXPECT_EQ(value.Str(), "33");
  // New connections are served again.
  auto again = OpenLoggedIn(server.port());
  EXPECT_TRUE(again->Call(Request(again->ConnectionId(), 3)).IsOK());
}

// The value of each "KEY = value" line of the configuration file, by "SECTION.KEY".
std::map<std::string, std::string> IniValues(const std::string& path) {
  std::map<std::string, std::string> values;
  std::ifstream in(path);
  std::string section;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line[0] == '[') {
      section = line.substr(1, line.find(']') - 1);
      continue;
    }
    const size_t equals = line.find(" = ");
    if (equals != std::string::npos) values[section + "." + line.substr(0, equals)] = line.substr(equals + 3);
  }
  return values;
}

TEST_F(Admin, VariablesChangedAtOnceByManyConnectionsAllReachTheFile) {
  // Each connection changes its own variable again and again; the replies of all of them
  // interleave with the file's writes. The last value of each is the one its reply answered
  // last, which the file holds as soon as that reply came: the host killed then, a new one
  // reads every one of them.
  const struct {
    const char* name;
    const char* section;
    std::string (*value)(int round);
  } variables[] = {
      {"MAXTRANSFERTIMEOUT", "GENERAL", [](int round) { return std::to_string(30 + round); }},
      {"CACHESIZE", "LKERNEL", [](int round) { return std::to_string(4 + round); }},
      {"BACKLOG", "GENERAL", [](int round) { return std::to_string(40 + round); }},
      {"THREADS", "GENERAL", [](int round) { return std::to_string(2 + round % 3); }},
      {"BONJOURSERVICENAME", "BONJOUR", [](int round) { return "name" + std::to_string(round); }},
      {"VERBOSELEVEL", "LOGGING", [](int round) { return std::string(round % 2 ? "3" : "4"); }},
  };
  const int kRounds = 25;
  std::vector<std::unique_ptr<lclient::Connection>> connections;
  for (size_t i = 0; i < std::size(variables); ++i) connections.push_back(OpenLoggedIn(server.port()));
  std::vector<std::thread> threads;
  std::vector<int> failures(std::size(variables), 0);
  for (size_t i = 0; i < std::size(variables); ++i)
    threads.emplace_back([&, i] {
      lclient::Connection& c = *connections[i];
      for (int round = 0; round < kRounds; ++round) {
        Request set(c.ConnectionId(), 0xB2AE86D4);
        set.Str(variables[i].name).Str(variables[i].value(round));
        Reply reply = c.Call(set);
        if (!reply.IsOK()) ++failures[i];
      }
    });
  for (std::thread& t : threads) t.join();
  for (size_t i = 0; i < std::size(variables); ++i) EXPECT_EQ(failures[i], 0) << variables[i].name;

  const std::map<std::string, std::string> file = IniValues(server.folder() + "/sessions.ini");
  for (const auto& v : variables) {
    const auto found = file.find(std::string(v.section) + "." + v.name);
    ASSERT_NE(found, file.end()) << v.name;
    EXPECT_EQ(found->second, v.value(kRounds - 1)) << v.name;
  }
  connections.clear();
  admin.reset();
  plain.reset();
  server.Kill();
  server.Relaunch();
  auto again = OpenLoggedIn(server.port());
  for (const auto& v : variables) {
    Request get(again->ConnectionId(), 0xD2F69EDA);
    get.Str(v.name);
    Reply value = again->Call(get);
    ASSERT_TRUE(value.IsOK()) << v.name;
    EXPECT_EQ(value.Str(), v.value(kRounds - 1)) << v.name;
  }
}

// With the sync probe on: a variable's change is written into the configuration file with
// neither the server nor the kernel lock held, before its reply: the syncs of the file and of
// its folder are noted by the time the reply comes, both without a lock. The administration
// command and the SQL statement alike; a change refused writes nothing.
class SettingsSyncs : public ::testing::Test {
 protected:
  // threads: the reactor's pool threads.
  explicit SettingsSyncs(unsigned threads = ServerOptions().threads) : server(Probed(threads)) { syncprobe::Off(); }
  static ServerOptions Probed(unsigned threads) {
    syncprobe::On();
    ServerOptions options;
    options.threads = threads;
    return options;
  }
  SessionServer server;
};

TEST_F(SettingsSyncs, AChangedVariableIsSyncedWithoutTheLocksBeforeItsReply) {
  dbclient::Client admin(server);
  const uint32_t master = admin.NewDatabase("master");
  ASSERT_TRUE(admin.Call(master, dbclient::kOpen).IsOK());
  const struct {
    const char* what;
    Request request;
    uint32_t error;  // 0: OK, and the file written
  } cases[] = {
      {"the command", Request(admin.Id(), 0xB2AE86D4).Str("MaxTransferTimeout").Str("41"), 0},
      {"the UTF-16 command", Request(admin.Id(), 0xBA693C24).Str16(lclient::Utf16("CacheSize")).Str16(lclient::Utf16("6")),
       0},
      {"the statement", Request(master, dbclient::kSqlExecute).Str16(lclient::Utf16("SET VARIABLE backlog = 30")).U32(0), 0},
      {"a value with a line break", Request(admin.Id(), 0xB2AE86D4).Str("BonjourServiceName").Str("a\nPORT=1"), 0x82520},
      {"an unknown name in a statement",
       Request(master, dbclient::kSqlExecute).Str16(lclient::Utf16("SET VARIABLE nosuch = 1")).U32(0), 0x51505},
  };
  for (const auto& c : cases) {
    std::vector<std::string> lines;
    const Reply reply = syncprobe::CallProbed(server.folder(), *admin.c, c.request, &lines);
    EXPECT_EQ(dbclient::ErrorCode(reply), c.error) << c.what;
    const bool written = c.error == 0;
    const auto noted = [&lines](const std::string& line) {
      return std::count(lines.begin(), lines.end(), line);
    };
    EXPECT_EQ(noted("file sessions.ini locked 0"), written ? 1 : 0) << c.what;
    EXPECT_EQ(noted("folder sessions.ini locked 0"), written ? 1 : 0) << c.what;
    EXPECT_EQ(noted("file sessions.ini locked 1") + noted("folder sessions.ini locked 1"), 0) << c.what;
  }
  const std::map<std::string, std::string> file = IniValues(server.folder() + "/sessions.ini");
  EXPECT_EQ(file.at("GENERAL.MAXTRANSFERTIMEOUT"), "41");
  EXPECT_EQ(file.at("LKERNEL.CACHESIZE"), "6");
  EXPECT_EQ(file.at("GENERAL.BACKLOG"), "30");
}

// A changed variable's file is written after the locked part on a thread of the work pools,
// never on the reactor's: with one pool thread in the reactor, another connection's ping is
// answered while the write waits in its sync's note (its temporary file synced), and the
// change is answered only after it. The administration command in both forms and the
// statement alike.
class SettingsSyncsOnOneThread : public SettingsSyncs {
 protected:
  SettingsSyncsOnOneThread() : SettingsSyncs(1) {}
};

TEST_F(SettingsSyncsOnOneThread, AChangedVariablesFileIsWrittenOffTheReactorsThread) {
  dbclient::Client admin(server), other(server);
  const uint32_t master = admin.NewDatabase("master");
  ASSERT_TRUE(admin.Call(master, dbclient::kOpen).IsOK());
  const struct {
    const char* what;
    Request request;
  } cases[] = {
      {"the command", Request(admin.Id(), methods::Admin::kUpdateVariable).Str("MaxTransferTimeout").Str("42")},
      {"the UTF-16 command",
       Request(admin.Id(), methods::Admin::kUpdateVariable16).Str16(lclient::Utf16("Backlog")).Str16(lclient::Utf16("31"))},
      {"the statement", Request(master, dbclient::kSqlExecute).Str16(lclient::Utf16("SET VARIABLE backlog = 32")).U32(0)},
  };
  const std::string temporary = server.folder() + "/sessions.ini.tmp" + std::to_string(server.pid());
  // The answer to request over client: empty for an OK, else what went wrong (the client's
  // read time-out included: a frozen server's).
  const auto answer = [](dbclient::Client& client, const Request& request) -> std::string {
    try {
      Reply reply = client.Call(request);
      return reply.IsOK() ? "" : reply.IsError() ? reply.Error().text : "no OK";
    } catch (const std::exception& failed) {
      return failed.what();
    }
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    syncprobe::Held held(server.folder());
    std::future<std::string> changed = std::async(std::launch::async, [&] { return answer(admin, c.request); });
    // A ceiling a frozen server never meets; a served one is far within it.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!std::ifstream(temporary) && changed.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready &&
           std::chrono::steady_clock::now() < end) {
    }
    ASSERT_TRUE(std::ifstream(temporary).good()) << "the file's write did not reach its sync";
    EXPECT_EQ(answer(other, Request(other.Id(), methods::SessionCommands::kPing)), "")
        << "the reactor's thread waited for the file";
    EXPECT_NE(changed.wait_for(std::chrono::seconds(0)), std::future_status::ready) << "answered before its file";
    held.Release();
    EXPECT_EQ(changed.get(), "");
  }
  const std::map<std::string, std::string> file = IniValues(server.folder() + "/sessions.ini");
  EXPECT_EQ(file.at("GENERAL.MAXTRANSFERTIMEOUT"), "42");
  EXPECT_EQ(file.at("GENERAL.BACKLOG"), "32");
}

TEST_F(Admin, ShutdownClosesTheConnectionAndStopsTheServer) {
  Request shutdown(id, 0x342C265F);
  shutdown.I16(0).U32(0);
  admin->Send(shutdown);
  EXPECT_TRUE(admin->WaitForClose());
  // The server stops by itself about a second later: the port stops listening (bounded
  // wait), and the host has ended on its own, with exit code 0.
  bool listening = true;
  for (int i = 0; i < 100 && listening; ++i) {
    try {
      lclient::Connection::Connect(server.port());
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    } catch (const lclient::ClientError&) {
      listening = false;
    }
  }
  EXPECT_FALSE(listening);
  EXPECT_EQ(server.Stop(), 0);
}

}  // namespace

// A refusal raised by a handler of each kind of the session's tables is answered once, by
// the request loop: one error reply and one log line (the session goes on), or, for an
// error that ends the session, one notice and one log line before the connection closes.
// The lines are pinned whole, their ends included.
struct Refusal {
  const char* what;
  enum { kPlain, kAdmin, kNotLoggedIn } who;
  uint32_t code;  // 0: an object id that names nothing
  void (*params)(Request& r);
  bool endsSession;
  uint32_t error;
  const char* line;       // after "(UID <connection id>) "
  const char* lineBefore;  // the command's own line just before it, or null
};

const Refusal kRefusals[] = {
    {"administration command of a plain user", Refusal::kPlain, 0xE7348DEE, [](Request& r) { NamePath(r, false); },
     false, 0x8250F, "ERROR 0x8250F: Not allowed. \n", nullptr},
    {"administration command that fails", Refusal::kAdmin, 0x0D6FF79A, [](Request& r) { Text(r, false, "nosuch"); },
     false, 0x82504, "ERROR 0x82504: Database 'nosuch' is not registered. \n",
     "Unregistering database 'nosuch': FAILED\n"},
    {"client information on an unknown connection", Refusal::kPlain, 0xBC2F1827, [](Request& r) { r.U32(0x7FFFFFF0); },
     false, 0x99513, "ERROR 0x99513: Connection 2147483632 not found. \n", nullptr},
    {"session command before the login", Refusal::kNotLoggedIn, 4, [](Request&) {}, false, 0x8250F,
     "ERROR 0x8250F: Not allowed. \n", nullptr},
    {"unknown object", Refusal::kPlain, 0, [](Request&) {}, true, 0x82513, "ERROR 0x82513: Unknown object.\n", nullptr},
};

TEST_F(Admin, ARefusalOfEachKindIsAnsweredAndLoggedOnce) {
  // A connection of its own for each case, all kept open: a connection id (its socket's
  // handle) names one session only in the log. The case that closes its session comes last.
  std::vector<std::unique_ptr<lclient::Connection>> connections;
  for (const Refusal& c : kRefusals) {
    connections.push_back(c.who == Refusal::kNotLoggedIn ? Open(server.port())
                          : c.who == Refusal::kAdmin     ? OpenLoggedIn(server.port())
                                                         : OpenLoggedInAs(server.port(), kPlain, kPlainPassword));
    lclient::Connection* conn = connections.back().get();
    const uint32_t uid = conn->ConnectionId();
    Request r(c.code == 0 ? uid + 1000 : uid, c.code == 0 ? 3 : c.code);
    c.params(r);
    Reply reply = conn->Call(r);
    if (c.endsSession) {
      EXPECT_TRUE(reply.IsNotice()) << c.what;
      EXPECT_TRUE(conn->WaitForClose()) << c.what;
    } else {
      EXPECT_TRUE(reply.IsError()) << c.what;
      EXPECT_TRUE(conn->Call(Request(uid, 3)).IsOK()) << c.what << ": the session goes on";
    }
    EXPECT_EQ(reply.Error().code, c.error) << c.what;
    const std::string logs = server.Logs();
    const std::string line = "(UID " + std::to_string(uid) + ") " + c.line;
    EXPECT_EQ(Count(logs, line), 1u) << c.what << "\n" << logs;
    EXPECT_EQ(Count(logs, "(UID " + std::to_string(uid) + ") ERROR 0x"), 1u) << c.what;
    if (c.lineBefore) {
      const size_t before = logs.find(std::string("(UID ") + std::to_string(uid) + ") " + c.lineBefore);
      EXPECT_NE(before, std::string::npos) << c.what;
      EXPECT_LT(before, logs.find(line)) << c.what;
    }
  }
}
