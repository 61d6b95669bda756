// The configuration keys with their clamps, the generated default file, the
// verbose levels, and the log settings' lock.
#include <ace/Log_Msg.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <thread>

#include "LShared/Startup.h"
#include "ServerObjects/LSRV_Server.h"
#include "Server/Strategies/LSRV_Strategies.h"

namespace {

// One server object for the whole program: its constructor installs the
// process reactor.
LSRV_Server& TestServer() {
  // Created on the first call and never deleted, so no destructor runs at exit. Whatever a test
  // leaves in this object is what the next test finds. That is why several tests end by putting
  // Threads, Backlog or VerboseLevel back.
  static LSRV_Server* server = new LSRV_Server;
  return *server;
}

// The generated file as its lines, independent of the server's own literal.
const char* const kDefaultLines[] = {
    "; Automatically generated Lorandel Server configuration file",
    "; You can find the description of all possible parameters in this INI file here",
    "",
    "[LOGGING]",
    "",
    "; Enables logging to the console.",
    "LogToConsole=1",
    "",
    "; Enables logging to the file.",
    "LogToFile=1",
    "",
    "; Specifies file-log location.",
    "LogFilesLocation=llogs",
    "",
    "; Enables logging to the syslog.",
    "LogToSysLog=0",
    "",
    "; Specifies how many information produce into logs:",
    ";   0 - display error messages only.",
    ";   1 - display errors and warnings.",
    ";   2 - display errors, warnings and debugging messages.",
    ";   3 - display errors, warnings, debugging messages and command level tracing.",
    "VerboseLevel=2",
    "",
    "[LKERNEL]",
    "; The size of database cache in MB.",
    "CacheSize=10",
    "",
    "[GENERAL]",
    "; If 1 then disables DNS resolving. 0 - Enabled.",
    "DisableDNS=1",
    "",
    "; If 0 then lServer properties are changeable.",
    "HostingMode=0",
    "",
    "; Specifies the IDLE timeout in minutes for a client.",
    "; On timeout LServer will disconnect that client.",
    "; 0 - means infinite timeout.",
    "MaxIdleClientTimeout=20",
    "",
    "; Specifies the TRANSFER timeout in seconds for a client.",
    "; 0 - means no timeout.",
    "MaxTransferTimeout=20",
    "",
    "; Non-secure port to listen. 0 - not listen.",
    "Port=15432",
    "",
    "; How many threads to have in pool. Range 1-N.",
    "Threads=5",
    "",
    "; The path, where projects are stored.",
    "SystemProjectCatalog=projects",
    "",
    "; The path, where sysdatabase are stored.",
    "SystemCatalog=databases",
    "",
    "; The full path, where backups are stored. (Folder must exist)",
    "; param absence - means - clients may choose any folder on the server.",
    "; SystemBackupCatalog=",
    "",
    "; 1 - Allow to receive not-encrypted passwords.",
    "; 0 - Reject connection with not-encrypted passwords.",
    "UseOldPasswords=0",
    "",
    "; 1 - Flush after any data modification.",
    "; 0 - Default value - no flushing.",
    "FlushEachDataChanges=0",
    "",
    "; 1 - Check privileges.",
    "; 0 - Default value - no privileges checks.",
    "PrivilegesEnable=0",
    "",
    "[HTTP]",
    "; Port to listen HTTP protocol.",
    "; 0 - do not use HTTP port.",
    "Port_HTTP=0",
    "",
    "[SSL]",
    "; Secure port to listen by LServer.",
    "; 0 - do not use a secure port.",
    "Port_SSL=15434",
    "",
    "; The path, where a certificate is stored.",
    "SSL_Certificate=dummy.pem",
    "",
    "; The path, where a private key is stored.",
    "SSL_PrivateKey=key.pem",
    "",
    "[SNMP]",
    "; SNMP port to listen by LServer.",
    "; 0 - do not use a SNMP port.",
    "Port_SNMP=15161",
    "",
    "[BONJOUR]",
    "; 1 - Try to register in bonjour service.",
    "; 0 - Do not try register.",
    "BonjourEnable=1",
    "",
    "; The protocol name of the LServer.",
    "BonjourProtocolName=lorandel",
    "",
    "; The service name of the LServer.",
    ";BonjourServiceName=",
    "",
    "[SCHEDULE]",
    "; 1 - Run scheduler.",
    "; 0 - No scheduler.",
    "ScheduleEnable=0",
    "",
};

// The process id in the name keeps test processes running at the same time out of each other's
// folders. A folder that already exists is accepted, and the caller removes it when done.
std::string TempFolder(const char* name) {
  const std::string dir = ::testing::TempDir() + name + std::to_string(::getpid());
  std::filesystem::create_directories(dir);
  return dir;
}

TEST(DefaultConfig, WrittenFileIsTheTextByteForByte) {
  std::string expected;
  // Every entry gets a newline, the empty ones too. The last entry is empty, so the expected text
  // ends in "ScheduleEnable=0" followed by one blank line.
  for (const char* line : kDefaultLines) expected += std::string(line) + "\n";
  const std::string dir = TempFolder("default_cfg_");
  const std::string file = dir + "/lserver.ini";
  // The unnamed stream is closed at the end of this statement, so the old text is on disk before
  // the server writes. A writer that appended, or that left an existing file alone, would fail the
  // comparison below.
  std::ofstream(file) << "old content that the default file replaces";
  TestServer().WriteDefaultConfig(file);
  std::stringstream content;
  // Binary mode keeps the bytes as they are. If the file could not be opened, nothing is copied
  // and the comparison fails against an empty string.
  content << std::ifstream(file, std::ios::binary).rdbuf();
  EXPECT_EQ(content.str(), expected);
  std::filesystem::remove_all(dir);
}

TEST(DefaultConfig, LoadConfigWritesTheMissingFileAndAppliesIt) {
  const std::string dir = TempFolder("load_cfg_");
  LSRV_Server& server = TestServer();
  // 9 differs from the 5 in the default text. Reading 5 afterwards therefore proves that the new
  // file was applied as well as written.
  server.put_Threads(9);
  // The name is a path without an extension. LoadConfig adds ".ini", which is why the file is read
  // back as named.ini.
  server.SetName((dir + "/named").c_str());
  LSRV_Guard serverLock(server.get_ServerLock());  // the start holds it for the configuration
  EXPECT_EQ(server.LoadConfig(), 0);
  std::stringstream content;
  content << std::ifstream(dir + "/named.ini", std::ios::binary).rdbuf();
  // This compares with the server's own text. The test above ties the text that is written to an
  // independent copy, so together they cover both the content and the place it is written to.
  EXPECT_EQ(content.str(), LSRV_Server::DefaultConfigText());
  EXPECT_EQ(server.get_Threads(), 5u);
  std::filesystem::remove_all(dir);
}

TEST(DefaultConfig, NeitherReadableNorWritableKeepsTheBuiltInValues) {
  LSRV_Server& server = TestServer();
  // 7 is neither the built-in value nor the one in the default text. If LoadConfig applied the
  // default text from memory after failing to write it, Threads would become 5 and the check below
  // would fail.
  server.put_Threads(7);
  server.SetName("/nonexistent/folder/named");
  LSRV_Guard serverLock(server.get_ServerLock());
  // A configuration that can be neither read nor created still counts as success: the result is 0
  // and the start can go on.
  EXPECT_EQ(server.LoadConfig(), 0);
  EXPECT_EQ(server.get_Threads(), 7u);
  // The server is shared, and 5 is the value that the default configuration gives.
  server.put_Threads(5);
}

TEST(DefaultConfig, AnUnwritableFolderWritesNothingAndReportsNothing) {
  // The folder does not exist, so the file cannot be created. The result is 0 all the same, so a
  // caller cannot learn of the failure from it.
  EXPECT_EQ(TestServer().WriteDefaultConfig("/nonexistent/folder/lserver.ini"), 0);
}

// Reads `ini` into a fresh configuration and applies it to a server whose
// settings are the built-in ones.
struct KeyCase {
  const char* name;
  // Holds just the keys the case is about. Everything else keeps the value from the defaults
  // applied before it.
  const char* ini;
  // Each getter's result is widened to long, and flags go through B, so numbers, flags and bit
  // masks fit in one table.
  std::function<long(LSRV_Server&)> read;
  // The value after conversion, cut and clamp, not the number written in the file: Threads=500 is
  // expected as 100.
  long expected;
};

long B(bool v) { return v ? 1 : 0; }

// Rows whose result depends on the order of steps: CacheSize=-1 is huge as an unsigned number and
// so gives the upper limit 1024, not 1. Backlog=65546 is 65536 + 10, so cutting to 16 bits first
// leaves 10, while clamping first would give 100. A key without a value reads as 0, which Threads
// then raises to 1. In the log flags the default is 0x05: console off leaves 0x04, and syslog on
// adds 0x80 to make 0x85. The MaxClientTimeout rows put the idle key first in the text, so it wins
// by rule and not by coming last.
const KeyCase kKeyCases[] = {
    {"CacheSize above 1024 gives 1024", "[LKERNEL]\nCacheSize=5000\n", [](LSRV_Server& s) { return long(s.get_Settings().get_CacheSize()); }, 1024},
    {"CacheSize -1 compares unsigned", "[LKERNEL]\nCacheSize=-1\n", [](LSRV_Server& s) { return long(s.get_Settings().get_CacheSize()); }, 1024},
    {"CacheSize 0 gives 1", "[LKERNEL]\nCacheSize=0\n", [](LSRV_Server& s) { return long(s.get_Settings().get_CacheSize()); }, 1},
    {"CacheSize not a number gives 1", "[LKERNEL]\nCacheSize=abc\n", [](LSRV_Server& s) { return long(s.get_Settings().get_CacheSize()); }, 1},
    {"CacheSize in range", "[LKERNEL]\nCacheSize=64\n", [](LSRV_Server& s) { return long(s.get_Settings().get_CacheSize()); }, 64},
    {"Threads 0 gives 1", "[GENERAL]\nThreads=0\n", [](LSRV_Server& s) { return long(s.get_Threads()); }, 1},
    {"Threads 500 gives 100", "[GENERAL]\nThreads=500\n", [](LSRV_Server& s) { return long(s.get_Threads()); }, 100},
    {"Threads in range", "[GENERAL]\nThreads=8\n", [](LSRV_Server& s) { return long(s.get_Threads()); }, 8},
    {"Backlog below 5 gives 5", "[GENERAL]\nBacklog=1\n", [](LSRV_Server& s) { return long(s.get_Backlog()); }, 5},
    {"Backlog above 100 gives 100", "[GENERAL]\nBacklog=1000\n", [](LSRV_Server& s) { return long(s.get_Backlog()); }, 100},
    {"Backlog cut to 16 bits first", "[GENERAL]\nBacklog=65546\n", [](LSRV_Server& s) { return long(s.get_Backlog()); }, 10},
    {"Port takes the low 16 bits", "[GENERAL]\nPort=65537\n", [](LSRV_Server& s) { return long(s.get_Port()); }, 1},
    {"Port with a comment tail", "[GENERAL]\nPort = 2000 ; x\n", [](LSRV_Server& s) { return long(s.get_Port()); }, 2000},
    {"Port_SSL in its section", "[SSL]\nPort_SSL=0\n", [](LSRV_Server& s) { return long(s.get_PortSSL()); }, 0},
    {"Port_SSL outside its section is not seen", "[GENERAL]\nPort_SSL=1\n", [](LSRV_Server& s) { return long(s.get_PortSSL()); }, 15434},
    {"Port_HTTP", "[HTTP]\nPort_HTTP=8080\n", [](LSRV_Server& s) { return long(s.get_PortHTTP()); }, 8080},
    {"Port_SNMP", "[SNMP]\nPort_SNMP=0\n", [](LSRV_Server& s) { return long(s.get_PortSNMP()); }, 0},
    {"VerboseLevel 9 gives 4", "[LOGGING]\nVerboseLevel=9\n", [](LSRV_Server& s) { return long(s.get_VerboseLevel()); }, 4},
    {"VerboseLevel 0", "[LOGGING]\nVerboseLevel=0\n", [](LSRV_Server& s) { return long(s.get_VerboseLevel()); }, 0},
    {"MaxClientTimeout sets both, the idle key wins (idle)",
     "[GENERAL]\nMaxIdleClientTimeout=30\nMaxClientTimeout=5\n", [](LSRV_Server& s) { return long(s.get_MaxIdleClientTimeout()); }, 30},
    {"MaxClientTimeout sets both, the idle key wins (execution)",
     "[GENERAL]\nMaxIdleClientTimeout=30\nMaxClientTimeout=5\n", [](LSRV_Server& s) { return long(s.get_MaxExecutionClientTimeout()); }, 5},
    {"MaxExecutionClientTimeout", "[GENERAL]\nMaxExecutionClientTimeout=3\n", [](LSRV_Server& s) { return long(s.get_MaxExecutionClientTimeout()); }, 3},
    {"MaxTransferTimeout", "[GENERAL]\nMaxTransferTimeout=0\n", [](LSRV_Server& s) { return long(s.get_MaxTransferTimeout()); }, 0},
    {"DisableDNS=0 turns DNS use on", "[GENERAL]\nDisableDNS=0\n", [](LSRV_Server& s) { return B(s.get_UseDNS()); }, 1},
    {"DisableDNS=1 turns DNS use off", "[GENERAL]\nDisableDNS=1\n", [](LSRV_Server& s) { return B(s.get_UseDNS()); }, 0},
    {"HostingMode", "[GENERAL]\nHostingMode=1\n", [](LSRV_Server& s) { return B(s.get_Settings().get_HostingMode()); }, 1},
    {"UseOldPasswords", "[GENERAL]\nUseOldPasswords=2\n", [](LSRV_Server& s) { return B(s.get_Settings().get_UseOldPasswords()); }, 1},
    {"FlushEachDataChanges", "[GENERAL]\nFlushEachDataChanges=1\n", [](LSRV_Server& s) { return B(s.get_Settings().get_FlushEachDataChanges()); }, 1},
    {"PrivilegesEnable", "[GENERAL]\nPrivilegesEnable=1\n", [](LSRV_Server& s) { return B(s.get_Settings().get_PrivilegesEnable()); }, 1},
    {"BonjourEnable", "[BONJOUR]\nBonjourEnable=0\n", [](LSRV_Server& s) { return B(s.get_Settings().get_BonjourEnable()); }, 0},
    {"ScheduleEnable", "[SCHEDULE]\nScheduleEnable=1\n", [](LSRV_Server& s) { return B(s.get_Settings().get_ScheduleEnable()); }, 1},
    {"LogToConsole off", "[LOGGING]\nLogToConsole=0\n", [](LSRV_Server& s) { return long(s.get_LogFlags()); }, 0x04},
    {"LogToSysLog on", "[LOGGING]\nLogToSysLog=1\n", [](LSRV_Server& s) { return long(s.get_LogFlags()); }, 0x85},
    {"LogConnectionTraffic kept", "[LOGGING]\nLogConnectionTraffic=1\n", [](LSRV_Server& s) { return B(s.get_LogConnectionTraffic()); }, 1},
    {"a missing value reads as 0", "[GENERAL]\nThreads\n", [](LSRV_Server& s) { return long(s.get_Threads()); }, 1},
    {"unknown keys and sections change nothing", "[NOPE]\nThreads=50\n[GENERAL]\nWhatever=1\n", [](LSRV_Server& s) { return long(s.get_Threads()); }, 5},
};

// Adds nothing to the base class. It exists to hand one KeyCase to each run of the test below.
class KeyTableTest : public ::testing::TestWithParam<KeyCase> {};

// Each row runs in two passes on the shared server: every key at its default, then the row's text.
// Without the first pass a row would see its predecessors' values. Threads=500 leaves 100 behind,
// for example, and the row about unknown keys expects 5.
TEST_P(KeyTableTest, AppliesWithItsClamp) {
  const KeyCase& c = GetParam();
  LSRV_Server& server = TestServer();
  LSRV_Guard serverLock(server.get_ServerLock());
  // Built-in values first, from a configuration of every key at its default.
  Util::L_Config defaults('\n', "");
  // The generated default text would not do here, because it has no Backlog,
  // MaxExecutionClientTimeout or LogConnectionTraffic, and a value set by an earlier row would
  // survive. A key newly added to the table above belongs in this text too.
  defaults.LoadFromText(
      "[GENERAL]\nHostingMode=0\nUseOldPasswords=0\nFlushEachDataChanges=0\nPrivilegesEnable=0\nPort=15432\n"
      "DisableDNS=1\nBacklog=20\nThreads=5\nMaxIdleClientTimeout=20\nMaxExecutionClientTimeout=0\n"
      "MaxTransferTimeout=20\n[SSL]\nPort_SSL=15434\n[HTTP]\nPort_HTTP=0\n[SNMP]\nPort_SNMP=15161\n"
      "[BONJOUR]\nBonjourEnable=1\n[SCHEDULE]\nScheduleEnable=0\n[LKERNEL]\nCacheSize=10\n"
      "[LOGGING]\nLogToConsole=1\nLogToFile=1\nLogToSysLog=0\nLogConnectionTraffic=0\nVerboseLevel=2\n");
  server.ApplyConfig(defaults);
  // A second, empty configuration, so that the row's keys are the only ones in it. Keys it lacks
  // leave the server's values alone, as the row with Port_SSL outside its section shows by still
  // reading 15434.
  Util::L_Config config('\n', "");
  config.LoadFromText(c.ini);
  server.ApplyConfig(config);
  // The name is printed because the generated tests are told apart by their row index alone.
  EXPECT_EQ(c.read(server), c.expected) << c.name;
}

// Makes one test per row, numbered from 0, so a new row in the table needs no other change.
INSTANTIATE_TEST_SUITE_P(Keys, KeyTableTest, ::testing::ValuesIn(kKeyCases));

// These texts stay in the shared server when the test ends. A test that checks built-in texts
// needs a server of its own, as the one for the default file has.
TEST(KeyTable, TextsKeepCaseAndTheBackupCatalogDropsASemicolonValue) {
  LSRV_Server& server = TestServer();
  LSRV_Guard serverLock(server.get_ServerLock());
  Util::L_Config config('\n', "");
  config.LoadFromText(
      "[GENERAL]\nSystemCatalog = My DBs\nSystemProjectCatalog=Proj\nDefaultAdminName=Boss\n"
      "DefaultAdminPassword=s3cret\n[SSL]\nSSL_Certificate=c.pem\nSSL_PrivateKey=k.pem\n"
      "[BONJOUR]\nBonjourProtocolName=Lor\nBonjourServiceName=Svc\n[LOGGING]\nLogFilesLocation=/var/x\n");
  server.ApplyConfig(config);
  // The key is written with blanks around the equals sign. Those are dropped, while the blank and
  // the capitals inside the value are kept.
  EXPECT_EQ(server.get_Settings().get_SystemCatalog().ToUTF8(), "My DBs");
  EXPECT_EQ(server.get_Settings().get_SystemProjectCatalog().ToUTF8(), "Proj");
  EXPECT_EQ(server.get_Settings().get_DefaultAdminName().ToUTF8(), "Boss");
  EXPECT_EQ(server.get_Settings().get_DefaultAdminPassword().ToUTF8(), "s3cret");
  EXPECT_EQ(server.get_SSLCertificate().ToUTF8(), "c.pem");
  EXPECT_EQ(server.get_SSLPrivateKey().ToUTF8(), "k.pem");
  EXPECT_EQ(server.get_Settings().get_BonjourProtocolName().ToUTF8(), "Lor");
  EXPECT_EQ(server.get_Settings().get_BonjourServiceName().ToUTF8(), "Svc");
  EXPECT_EQ(server.get_Settings().get_LogFilesLocation().ToUTF8(), "/var/x");
  // Set directly and not through the text, where a semicolon after a value starts a comment. A
  // value that begins with a semicolon is taken as no catalog at all, and the ordinary path set
  // next shows that the setting still accepts one.
  server.get_Settings().put_SystemBackupCatalog(drel::String(";none"));
  EXPECT_TRUE(server.get_Settings().get_SystemBackupCatalog().isEmpty());
  server.get_Settings().put_SystemBackupCatalog(drel::String("/backups"));
  EXPECT_EQ(server.get_Settings().get_SystemBackupCatalog().ToUTF8(), "/backups");
}

TEST(KeyTable, MissingSectionsAreAddedInMemoryInTheirOrder) {
  Util::L_Config config('\n', "");
  config.LoadFromText("[LOGGING]\nVerboseLevel=2\n");
  LSRV_Guard serverLock(TestServer().get_ServerLock());
  TestServer().ApplyConfig(config);
  // ApplyConfig changes the configuration it is given. LOGGING comes first because the text
  // already had it, and the missing sections are appended behind it. LKERNEL therefore ends up
  // last, although the default file has it second.
  const std::list<std::string> expected = {"LOGGING", "GENERAL", "HTTP", "SSL", "SNMP", "BONJOUR", "SCHEDULE", "LKERNEL"};
  EXPECT_EQ(config.get_SectionOrder(), expected);
}

TEST(KeyTable, TheDefaultFileGivesTheBuiltInValues) {
  LSRV_Server fresh;
  // Locks the new server, not the shared one. It is declared after the server, so it lets go of
  // the lock before the server is destroyed.
  LSRV_Guard serverLock(fresh.get_ServerLock());
  Util::L_Config config('\n', "");
  config.LoadFromText(LSRV_Server::DefaultConfigText());
  fresh.ApplyConfig(config);
  EXPECT_EQ(fresh.get_Port(), 15432);
  EXPECT_EQ(fresh.get_PortSSL(), 15434);
  EXPECT_EQ(fresh.get_PortHTTP(), 0);
  EXPECT_EQ(fresh.get_PortSNMP(), 15161);
  EXPECT_EQ(fresh.get_Threads(), 5u);
  EXPECT_EQ(fresh.get_Settings().get_CacheSize(), 10u);
  EXPECT_EQ(fresh.get_VerboseLevel(), 2);
  EXPECT_EQ(fresh.get_MaxIdleClientTimeout(), 20u);
  EXPECT_EQ(fresh.get_MaxTransferTimeout(), 20u);
  EXPECT_FALSE(fresh.get_UseDNS());
  EXPECT_TRUE(fresh.get_Settings().get_BonjourEnable());
  EXPECT_EQ(fresh.get_LogFlags(), 0x05u);
  EXPECT_EQ(fresh.get_SSLCertificate().ToUTF8(), "dummy.pem");
  EXPECT_EQ(fresh.get_Settings().get_SystemCatalog().ToUTF8(), "databases");
  // The default text holds this key only in a comment line, so the setting stays empty.
  EXPECT_TRUE(fresh.get_Settings().get_SystemBackupCatalog().isEmpty());
  // The default text does not name this key or the next one, so both values come from the server's
  // construction.
  EXPECT_EQ(fresh.get_Settings().get_DefaultAdminName().ToUTF8(), "zx");
  EXPECT_EQ(fresh.get_Settings().get_DefaultAdminPassword().ToUTF8(), "zx");
}

// The queue length a listening socket was opened with (Linux reports it in the
// listener's TCP_INFO).
unsigned ListenQueueLength(ACE_HANDLE listener) {
  tcp_info info{};
  // Goes in as the size of the buffer and comes back as the number of bytes the kernel filled.
  socklen_t length = sizeof info;
  // 0 stands for failure. It matches none of the lengths tested, so a failed call shows up as a
  // mismatch.
  if (getsockopt(listener, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return 0;
  // For a listening socket Linux reuses this field for the longest queue allowed. The kernel cuts
  // the requested length to its somaxconn limit, so a machine with a limit below 100 would fail
  // the largest case.
  return info.tcpi_sacked;
}

// The Backlog setting is the listen queue of the plain, the SSL and the HTTP
// listener; a burst of connections larger than ACE's own queue of 5 waits there
// instead of having its handshakes dropped and retried seconds later.
TEST(KeyTable, BacklogIsTheListenQueueOfEveryPort) {
  LSRV_Server& server = TestServer();
  // Port 0 lets the system choose a free port for each listener, so the three do not collide with
  // one another or with a running server.
  const ACE_INET_Addr loopback(u_short(0), "127.0.0.1");
  // The two ends of the range the configuration allows, and the default between them.
  for (drel::luint16 backlog : {5, 20, 100}) {
    // Has to come before the opens, because a socket gets its queue length when it starts to
    // listen. The strategies are built anew in each round for the same reason.
    server.put_Backlog(backlog);
    LSRV_Accept_Strategy plain(&server, ACE_Reactor::instance());
    LSRV_HTTP_Accept_Strategy http(&server, ACE_Reactor::instance());
    LSRV_Accept_SSL_Strategy ssl(&server, ACE_Reactor::instance());
    // A failed open ends the test here, as there would be no listening socket to ask for its queue
    // length.
    ASSERT_EQ(plain.open(loopback, true), 0);
    ASSERT_EQ(http.open(loopback, true), 0);
    ASSERT_EQ(ssl.open(loopback, true), 0);
    EXPECT_EQ(ListenQueueLength(plain.get_handle()), backlog);
    EXPECT_EQ(ListenQueueLength(http.get_handle()), backlog);
    EXPECT_EQ(ListenQueueLength(ssl.get_handle()), backlog);
  }
  // Back to the default for the tests that share this server.
  server.put_Backlog(20);
}

// One level as it is passed in, with the three things it must lead to: the log's priority mask,
// the level the server then reports, and whether warnings are switched on.
struct LevelCase {
  drel::luint16 level;
  drel::luint32 mask;
  drel::luint16 stored;
  bool warnings;
};

// Each step up adds one bit to the mask and removes none: 0x20 for level 1, 0x04 for 2, 0x10 for 3
// and 0x08 for 4. Level 9 has the same mask and stored level as 4, which shows the clamp.
const LevelCase kLevels[] = {
    {0, 0x482, 0, false}, {1, 0x4A2, 1, false}, {2, 0x4A6, 2, false},
    {3, 0x4B6, 3, true},  {4, 0x4BE, 4, true},  {9, 0x4BE, 4, true},
};

TEST(VerboseLevel, MaskStoredLevelAndWarningsBit) {
  LSRV_Server& server = TestServer();
  for (const LevelCase& c : kLevels) {
    server.put_VerboseLevel(c.level);
    // Setting the level and putting it into effect are separate calls. The process-wide mask and
    // the warnings bit are checked after this one.
    server.ApplyVerboseLevel();
    EXPECT_EQ(server.get_VerboseLevel(), c.stored) << c.level;
    // Called with the level as given, so for 9 the function has to clamp by itself and cannot rely
    // on the setter.
    EXPECT_EQ(PriorityMaskForVerboseLevel(c.level), c.mask) << c.level;
    EXPECT_EQ(ACE_LOG_MSG->priority_mask(ACE_Log_Msg::PROCESS), c.mask) << c.level;
    // Only the lowest bit is compared, so other bits in this shared variable do not matter. It is
    // set from level 3 upwards.
    EXPECT_EQ((drel::gWarningsMode.load() & 1u) != 0, c.warnings) << c.level;
  }
  server.put_VerboseLevel(2);
}

// Every thread the server starts applies the log settings first, the threads that a long
// statement holding the server lock must not hold up among them (a cancel, a restart, the
// scheduler's runs): the log's state, read and changed, takes no server lock. Another
// thread holds the server lock throughout; the ceiling tells a wait for it from a slow run.
TEST(LogSettings, TakeNoServerLock) {
  LSRV_Server& server = TestServer();
  // The first promise reports that the lock is taken, the second tells the holder to let it go.
  std::promise<void> held, done;
  std::thread holder([&] {
    LSRV_Guard serverLock(server.get_ServerLock());
    held.set_value();
    done.get_future().wait();
  });
  // Without this wait the settings could run before the lock is taken, and the test would pass
  // without proving anything.
  held.get_future().wait();
  // The launch policy forces a separate thread. A deferred task would not start during the timed
  // wait below, which would then never report it as ready.
  auto settings = std::async(std::launch::async, [&server] {
    server.ApplyLogSettings();
    server.put_VerboseLevel(3);
    server.put_LogFlag(kLogToSysLog, false);
    server.ApplyLogOutputs();
    server.ApplyVerboseLevel();
    // The sum has no meaning. It makes the three getters run while the other thread holds the
    // server lock.
    return server.get_VerboseLevel() + server.get_LogFlags() + server.get_LogFilePath().size();
  });
  const bool ended = settings.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  // The holder is released before the result is asserted. If the assertion left the test first,
  // the holder would still be waiting, and destroying a thread that was not joined ends the
  // program. Letting go of the lock also frees a settings task that is stuck on it.
  done.set_value();
  holder.join();
  ASSERT_TRUE(ended) << "the log settings waited for the server lock";
  EXPECT_EQ(server.get_VerboseLevel(), 3);
  // Restores the level and then the mask made from it, so later tests log as before.
  server.put_VerboseLevel(2);
  server.ApplyVerboseLevel();
}

}  // namespace
