// The run-time configuration variables on a server object that is configured but not
// started: reading by name, applying with the clamps, and the write-back into the file.
#include <gtest/gtest.h>

#include <ace/Log_Msg.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "LShared/Exceptions.h"
#include "ServerObjects/LSRV_Server.h"

namespace {

// Every key the tests change is in the file: the server's configuration object keeps the
// sections it has read for the whole process, so TearDown puts these values back into it.
const char kIni[] =
    "; kept comment\n"
    "[GENERAL]\nPort=15432\nMaxClientTimeout=20\nMaxIdleClientTimeout=20\nMaxExecutionClientTimeout=0\n"
    "Threads=5\nBacklog=20\nDisableDNS=1\nHostingMode=0\nSystemBackupCatalog=\n"
    "[HTTP]\nPort_HTTP=0\n[SSL]\nPort_SSL=0\n[SNMP]\nPort_SNMP=0\n"
    "[BONJOUR]\nBonjourEnable=0\nBonjourServiceName=\n[SCHEDULE]\nScheduleEnable=0\n[LKERNEL]\nCacheSize=10\n"
    "[LOGGING]\nLogToConsole=0\nLogToFile=0\nLogToSysLog=0\nVerboseLevel=2\nLogConnectionTraffic=0\n";

class Variables : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char folder[] = "/tmp/lserver_vars_XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    sFolder = folder;
    sProgram = sFolder + "/vars";
    const char* argv[] = {sProgram.c_str(), nullptr};
    ASSERT_EQ(LorandelServerInitialize(1, argv), 1);
    sServer = dynamic_cast<LSRV_Server*>(GetLorandelServerInstance());
    ASSERT_NE(sServer, nullptr);
    sServer->SetName("vars");
  }
  static void TearDownTestSuite() {
    LorandelServerUninitialize();
    std::system(("rm -rf " + sFolder).c_str());
  }
  // A fresh file and configuration for each test.
  void SetUp() override {
    std::ofstream(IniPath()) << kIni;
    ASSERT_EQ(LoadConfig(), 0);
  }
  void TearDown() override {
    sServer->get_Settings().put_HostingMode(false);
    Util::L_Config base('\n', std::string());
    base.LoadFromText(kIni);
    for (const std::string& name : base.get_SectionOrder())
      for (const auto& entry : base.FindSection(name)->get_Entries())
        if (auto* pair = dynamic_cast<const Util::L_Config::Pair*>(entry.get()))
          sServer->get_Config().GetOrAddSection(name).GetOrAddPair(pair->get_Key()).SetValue(pair->get_Value());
  }

  static std::string IniPath() { return sFolder + "/vars.ini"; }
  static std::string IniText() {
    std::ifstream in(IniPath());
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // The value text of a key in a section of the file as it is now on disk.
  static std::string FileValue(const std::string& section, const std::string& key) {
    Util::L_Config config('\n', IniPath());
    const Util::L_Config::Section* s = config.FindSection(section);
    const Util::L_Config::Pair* p = s ? s->FindPair(key) : nullptr;
    return p ? p->get_Value() : std::string("<none>");
  }
  // The configuration and the variables require the server lock, which the start and a
  // request's locked part hold: each call here takes it, as those entries do; a change is
  // written into the file once the lock is let go, as a request's is.
  static int LoadConfig() {
    LSRV_Guard serverLock(sServer->get_ServerLock());
    return sServer->LoadConfig();
  }
  static std::string Get(const char* name) {
    LSRV_Guard serverLock(sServer->get_ServerLock());
    drel::String value("<untouched>");
    return sServer->GetVariable(drel::String(name), value) ? value.ToUTF8() : "<unknown>";
  }
  static int Set(const char* name, const std::string& value) {
    int result = -1;
    {
      LSRV_Guard serverLock(sServer->get_ServerLock());
      result = sServer->SetVariable(drel::String(name), drel::String(value));
    }
    sServer->WriteSettingsFile();
    return result;
  }
  static drel::luint32 SetError(const char* name, const std::string& value) {
    try {
      Set(name, value);
    } catch (const drel::xException& e) {
      return e.get_ErrorCode();
    }
    return 0;
  }

  static std::string sFolder;
  static std::string sProgram;
  static LSRV_Server* sServer;
};

std::string Variables::sFolder;
std::string Variables::sProgram;
LSRV_Server* Variables::sServer = nullptr;

TEST_F(Variables, ReadByNameInAnyLetterCase) {
  const struct {
    const char* name;
    std::string value;
  } cases[] = {
      {"maxclienttimeout", "20"},
      {"MaxClientTimeout", "20"},
      {"PORT", "15432"},
      {"threads", "5"},
      {"DISABLEDNS", "1"},  // the built-in DNS use is off
      {"HOSTINGMODE", "0"},
      {"VERBOSELEVEL", "2"},
      {"VERSION", LSRV_Server::VersionText()},
      {"KERNEL", LSRV_Server::KernelVersionText()},
      // Settable but never answered, and names that are none.
      {"MAXIDLECLIENTTIMEOUT", "<unknown>"},
      {"MAXEXECUTIONCLIENTTIMEOUT", "<unknown>"},
      {"LOGCONNECTIONTRAFFIC", "<unknown>"},
      {"DEFAULTADMINPASSWORD", "<unknown>"},
      {"SNMP_READCOMMUNITY", "<unknown>"},
      {"NOSUCHNAME", "<unknown>"},
      {"", "<unknown>"},
  };
  for (const auto& c : cases) EXPECT_EQ(Get(c.name), c.value) << c.name;
  // The kernel's version text ends in a blank.
  const std::string kernel = LSRV_Server::KernelVersionText();
  ASSERT_FALSE(kernel.empty());
  EXPECT_EQ(kernel.back(), ' ');
}

TEST_F(Variables, ChangeIsAppliedAndWrittenAsGiven) {
  const struct {
    const char* name;
    std::string value;
    int result;
    const char* readName;  // null: not read back
    std::string readBack;
    const char* section;
  } cases[] = {
      {"PORT", "65537", 1, "PORT", "1", "GENERAL"},
      {"THREADS", "500", 1, "THREADS", "100", "GENERAL"},
      {"THREADS", "0", 1, "THREADS", "1", "GENERAL"},
      {"BACKLOG", "1", 1, "BACKLOG", "5", "GENERAL"},
      {"CACHESIZE", "5000", 1, "CACHESIZE", "1024", "LKERNEL"},
      {"CACHESIZE", "0", 1, "CACHESIZE", "1", "LKERNEL"},
      {"VERBOSELEVEL", "9", 0, "VERBOSELEVEL", "4", "LOGGING"},
      {"DISABLEDNS", "0", 1, "DISABLEDNS", "0", "GENERAL"},
      {"MAXCLIENTTIMEOUT", "7", 1, "MAXCLIENTTIMEOUT", "7", "GENERAL"},
      {"MAXIDLECLIENTTIMEOUT", "30", 1, "MAXCLIENTTIMEOUT", "30", "GENERAL"},
      {"MAXEXECUTIONCLIENTTIMEOUT", "3", 1, nullptr, "", "GENERAL"},
      {"SYSTEMBACKUPCATALOG", ";not a folder", 1, "SYSTEMBACKUPCATALOG", "", "GENERAL"},
      {"BONJOURSERVICENAME", "Sales Server", 1, "BONJOURSERVICENAME", "Sales Server", "BONJOUR"},
      {"PORT_SSL", "15999", 1, "PORT_SSL", "15999", "SSL"},
      {"PORT_HTTP", "8080", 1, "PORT_HTTP", "8080", "HTTP"},
      {"SCHEDULEENABLE", "2", 1, "SCHEDULEENABLE", "1", "SCHEDULE"},
      {"LOGCONNECTIONTRAFFIC", "1", 1, nullptr, "", "LOGGING"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Set(c.name, c.value), c.result);
    if (c.readName) {
      EXPECT_EQ(Get(c.readName), c.readBack);
    }
    // A value that begins with ';' is written as given and reads back as empty.
    EXPECT_EQ(FileValue(c.section, c.name), c.value[0] == ';' ? std::string() : c.value);
  }
  EXPECT_NE(IniText().find("SYSTEMBACKUPCATALOG = ;not a folder"), std::string::npos);
  // The comment of the file survives the rewrite; the keys come out in the engine's form.
  EXPECT_NE(IniText().find("; kept comment"), std::string::npos);
  EXPECT_NE(IniText().find("PORT = 65537"), std::string::npos);
}

TEST_F(Variables, VerboseLevelAppliesThePriorityMaskAtOnce) {
  const unsigned long before = ACE_LOG_MSG->priority_mask(ACE_Log_Msg::PROCESS);
  EXPECT_EQ(Set("VERBOSELEVEL", "4"), 0);
  EXPECT_EQ(ACE_LOG_MSG->priority_mask(ACE_Log_Msg::PROCESS), PriorityMaskForVerboseLevel(4));
  EXPECT_EQ(Set("VERBOSELEVEL", "0"), 0);
  EXPECT_EQ(ACE_LOG_MSG->priority_mask(ACE_Log_Msg::PROCESS), PriorityMaskForVerboseLevel(0));
  ACE_LOG_MSG->priority_mask(before, ACE_Log_Msg::PROCESS);
}

TEST_F(Variables, LogOutputsAreOnForTheExactTextOneOnly) {
  const struct {
    std::string value;
    bool on;
  } cases[] = {{"1", true}, {"0", false}, {"true", false}, {" 1", false}, {"1 ", false}, {"11", false}};
  for (const auto& c : cases) {
    EXPECT_EQ(Set("LOGTOCONSOLE", c.value), 1);
    EXPECT_EQ(Get("LOGTOCONSOLE"), c.on ? "1" : "0") << "'" << c.value << "'";
    EXPECT_EQ(ACE_LOG_MSG->flags() & ACE_Log_Msg::STDERR ? 1 : 0, c.on ? 1 : 0) << "'" << c.value << "'";
  }
  Set("LOGTOCONSOLE", "0");
}

TEST_F(Variables, UnknownAndFixedNamesChangeNothing) {
  const std::string before = IniText();
  for (const char* name : {"NOSUCHNAME", "VERSION", "KERNEL", "DEFAULTADMINPASSWORD", "SNMP_READCOMMUNITY"})
    EXPECT_EQ(Set(name, "1"), -1) << name;
  // The name is matched exactly: callers upper-case it first.
  EXPECT_EQ(Set("port", "1"), -1);
  EXPECT_EQ(Get("PORT"), "15432");
  EXPECT_EQ(IniText(), before);
}

TEST_F(Variables, ValueWithALineBreakOrNulIsRefused) {
  const std::string before = IniText();
  const std::string nul("x\0[GENERAL]", 11);
  for (const std::string& value : {std::string("1\nHOSTINGMODE=1"), std::string("1\r[SSL]"), nul}) {
    EXPECT_EQ(SetError("BONJOURSERVICENAME", value), 0x82520u);
    EXPECT_EQ(Get("BONJOURSERVICENAME"), "");
  }
  EXPECT_EQ(IniText(), before);
}

TEST_F(Variables, HostingModeRefusesEveryChange) {
  EXPECT_EQ(SetError("HOSTINGMODE", "0"), 0x8250Fu);  // refused also while off
  sServer->get_Settings().put_HostingMode(true);
  const std::string before = IniText();
  for (const char* name : {"PORT", "HOSTINGMODE", "VERBOSELEVEL", "LOGCONNECTIONTRAFFIC", "NOSUCHNAME"})
    EXPECT_EQ(SetError(name, "1"), 0x8250Fu) << name;
  EXPECT_EQ(Get("PORT"), "15432");
  EXPECT_EQ(Get("HOSTINGMODE"), "1");  // reading still answers
  EXPECT_EQ(IniText(), before);
  sServer->get_Settings().put_HostingMode(false);
}

TEST_F(Variables, ChangesSurviveTheNextReadOfTheFile) {
  ASSERT_EQ(Set("PORT", "65537"), 1);
  ASSERT_EQ(Set("VERBOSELEVEL", "9"), 0);
  ASSERT_EQ(Set("THREADS", "500"), 1);
  // What a restart does: the file is read and its keys applied again.
  sServer->put_Port(15432);
  sServer->put_Threads(5);
  ASSERT_EQ(LoadConfig(), 0);
  EXPECT_EQ(Get("PORT"), "1");
  EXPECT_EQ(Get("THREADS"), "100");
  EXPECT_EQ(Get("VERBOSELEVEL"), "4");
  // And a fresh process reads the same from the file.
  EXPECT_EQ(FileValue("GENERAL", "PORT"), "65537");
  EXPECT_EQ(FileValue("LOGGING", "VERBOSELEVEL"), "9");
}

TEST_F(Variables, SectionsOfTheTable) {
  const struct {
    const char* name;
    const char* section;
  } cases[] = {{"maxidleclienttimeout", "GENERAL"}, {"LOGCONNECTIONTRAFFIC", "LOGGING"}, {"CACHESIZE", "LKERNEL"},
               {"PORT_SNMP", "SNMP"},           {"HOSTINGMODE", ""},            {"VERSION", ""},
               {"NOSUCHNAME", ""}};
  for (const auto& c : cases) EXPECT_EQ(LSRV_Server::get_VariableSection(drel::String(c.name)).ToUTF8(), c.section);
}

}  // namespace
