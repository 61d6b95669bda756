// The kernel's call-back statements on the real server's system database, in-process: the
// server started in a private folder, its LSQL_Server installed in the kernel as the
// request loop does for an administrator, and the statements run through the kernel's SQL
// under the server lock and the kernel lock. Then a session's answers to the kernel's
// questions about its client that no statement of the kernel asks.
#include <gtest/gtest.h>

#include <ace/Guard_T.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "LNETW_Packet.h"
#include "LShared/Exceptions.h"
#include "LShared/MD5.h"
#include "LShared/ZipCompressor.h"
#include "MemoryStream.h"
#include "ProxyObjects/LSRV_Protocol_Factory.h"
#include "ProxyObjects/Database/LSRV_Database.h"
#include "ProxyObjects/Report/LSRV_LProject.h"
#include "Server/ClientHandlers/LSRV_Client_Handler.h"
#include "ServerObjects/LSRV_Server.h"
#include "TempFolder.h"
#include "lkernel/Kernel.h"

namespace {

const char kIni[] =
    "[GENERAL]\nPort=0\nThreads=1\nDefaultAdminName=admin\nDefaultAdminPassword=pw\nMaxTransferTimeout=20\n"
    "[HTTP]\nPort_HTTP=0\n[SSL]\nPort_SSL=0\n[SNMP]\nPort_SNMP=0\n[BONJOUR]\nBonjourEnable=0\n"
    "[SCHEDULE]\nScheduleEnable=0\n[LKERNEL]\nCacheSize=4\n"
    "[LOGGING]\nLogToConsole=0\nLogToFile=1\nLogFilesLocation=llogs\nVerboseLevel=4\n";

class CallBack : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    sFolder = new TempFolder("admin_callback");
    std::ofstream(*sFolder / "lserver.ini") << kIni;
    static std::string host = *sFolder / "lserver";
    const char* argv[] = {host.c_str(), nullptr};
    ASSERT_EQ(LorandelServerInitialize(1, argv), 1);
    sServer = static_cast<LSRV_Server*>(GetLorandelServerInstance());
    sServer->SetName("lserver");
    ASSERT_EQ(sServer->Start(), 0);
  }
  static void TearDownTestSuite() {
    if (sServer) sServer->Stop();
    LorandelServerUninitialize();
    delete sFolder;
  }

  // The locks of a request, then the call-back installed as for an administrator.
  void SetUp() override {
    ASSERT_NE(sServer, nullptr);
    mServerGuard.reset(new LSRV_Guard(sServer->get_ServerLock()));
    mKernelGuard.reset(new LSRV_Guard(GetKernelMutex()));
    drel::lsql::SetServer(sServer->get_SqlServer());
  }
  void TearDown() override {
    drel::lsql::SetServer(nullptr);
    mKernelGuard.reset();
    mServerGuard.reset();
  }

  // What a request's road does after its locked part: the locks let go, a setting the part
  // changed is written into the configuration file; then the locks are taken again for the
  // rest of the test. True when the part had changed a setting.
  bool AfterTheLockedPart() {
    const bool unwritten = sServer->TakeSettingsUnwritten();
    drel::lsql::SetServer(nullptr);
    mKernelGuard.reset();
    mServerGuard.reset();
    if (unwritten) sServer->WriteSettingsFile();
    SetUp();
    return unwritten;
  }

  static drel::lsql::I_SqlDatabase& Master() { return *sServer->get_SystemDatabase()->get_SqlDatabase(); }
  static void Exec(const std::string& statement) { Master().SqlExecute(drel::String::FromUTF8(statement)); }
  static drel::luint32 ErrorOf(const std::string& statement) {
    try {
      Exec(statement);
    } catch (const drel::xException& e) {
      return e.get_ErrorCode();
    }
    return 0;
  }
  // Every row of a selection, its fields as text joined by '|'.
  static std::vector<std::string> Rows(const std::string& statement, const std::string& bound = std::string()) {
    drel::smart_ptr<drel::ArrayOfValues> values(new drel::ArrayOfValues());
    if (!bound.empty()) {
      drel::smart_ptr<drel::I_Value> v = drel::internal::CreateValue(drel::kTypeString, 0);
      v->put_String(drel::String(bound));
      values->AddItem(v);
    }
    std::vector<std::string> rows;
    drel::smart_ptr<drel::lsql::I_Cursor> c = Master().SqlSelect(drel::String::FromUTF8(statement), 1, 2, 1, values);
    for (bool more = c->FirstRecord(); more; more = c->NextRecord()) {
      std::string row;
      for (drel::luint16 i = 1; i <= c->get_FieldCount(); ++i)
        row += (i > 1 ? "|" : "") + c->get_Field(i)->get_Value()->get_String().ToUTF8();
      rows.push_back(row);
    }
    return rows;
  }
  static std::string Log() {
    std::ifstream in(sServer->get_LogFilePath());
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  static TempFolder* sFolder;
  static LSRV_Server* sServer;
  std::unique_ptr<LSRV_Guard> mServerGuard;
  std::unique_ptr<LSRV_Guard> mKernelGuard;
};

TempFolder* CallBack::sFolder = nullptr;
LSRV_Server* CallBack::sServer = nullptr;

TEST_F(CallBack, UsersAreMadeWithTheirDigestAndDroppedAgain) {
  const std::string password = "it's a secret";
  Exec("CREATE USER Bob PASSWORD 'it''s a secret'");
  Exec("CREATE USER boss PASSWORD 'x' ADMIN");
  const std::string digest = drel::GetMD5(drel::String(password)).ToUTF8();
  EXPECT_EQ(Rows("SELECT password, is_admin FROM sysuser WHERE name = ?", "Bob"),
            std::vector<std::string>{digest + "|false"});
  // The server row the trigger makes: nothing for a user, everything for an administrator.
  EXPECT_EQ(Rows("SELECT p.privilege_flag FROM sysprivilege p JOIN sysuser u ON p.sysuser_ptr = u.RecID "
                 "WHERE u.name = ? AND p.object_type = 0",
                 "Bob"),
            std::vector<std::string>{"0"});
  EXPECT_EQ(Rows("SELECT p.privilege_flag FROM sysprivilege p JOIN sysuser u ON p.sysuser_ptr = u.RecID "
                 "WHERE u.name = ? AND p.object_type = 0",
                 "boss"),
            std::vector<std::string>{"4294967295"});
  EXPECT_EQ(ErrorOf("CREATE USER Bob PASSWORD 'again'"), 0x82511u);

  Exec("DROP USER Bob");
  EXPECT_TRUE(Rows("SELECT name FROM sysuser WHERE name = ?", "Bob").empty());
  EXPECT_EQ(ErrorOf("DROP USER Bob"), 0x82503u);
  Exec("DROP USER boss");

  // Neither the password nor its digest reached the log, whatever the verbosity.
  const std::string log = Log();
  EXPECT_EQ(log.find(password), std::string::npos);
  EXPECT_EQ(log.find(digest), std::string::npos);
}

TEST_F(CallBack, VariablesByNameInAnyLetterCase) {
  Exec("SET VARIABLE maxtransfertimeout = 33");
  EXPECT_EQ(sServer->get_MaxTransferTimeout(), 33u);
  EXPECT_EQ(Rows("SHOW VARIABLE MaxTransferTimeout"), std::vector<std::string>{"33"});
  Exec("SET VARIABLE MAXTRANSFERTIMEOUT = '34'");
  EXPECT_EQ(Rows("SHOW VARIABLE maxtransfertimeout"), std::vector<std::string>{"34"});
  // One key in the file, written under the upper-case name once the locks are let go.
  EXPECT_TRUE(AfterTheLockedPart());
  std::ifstream in(*sFolder / "lserver.ini");
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_NE(text.str().find("MAXTRANSFERTIMEOUT = 34"), std::string::npos) << text.str();
  EXPECT_EQ(text.str().find("MAXTRANSFERTIMEOUT = 33"), std::string::npos);

  EXPECT_EQ(ErrorOf("SET VARIABLE nosuch = 1"), 0x51505u);
  EXPECT_EQ(Rows("SHOW VARIABLE nosuch"), std::vector<std::string>{""});
  EXPECT_EQ(ErrorOf("SET VARIABLE hostingmode = 1"), 0x8250Fu);
  EXPECT_EQ(ErrorOf("SET VARIABLE bonjourservicename = 'a\nHOSTINGMODE = 1'"), 0x82520u);
}

TEST_F(CallBack, ProjectsAndDatabasesAreRegisteredAndUnregistered) {
  const std::vector<std::string> before = Rows("SHOW PROJECT COUNT");
  Exec("REGISTER PROJECT Reports");
  EXPECT_EQ(Rows("SELECT path, isProject FROM sysdatabase WHERE name = ?", "reports"),
            std::vector<std::string>{(*sFolder / "projects/Reports") + "|true"});
  EXPECT_EQ(Rows("SHOW PROJECT COUNT"),
            std::vector<std::string>{std::to_string(std::stoi(before.at(0)) + 1)});
  EXPECT_EQ(Rows("UNREGISTER PROJECT reports"), std::vector<std::string>{"1"});
  EXPECT_EQ(Rows("SHOW PROJECT COUNT"), before);
  EXPECT_EQ(ErrorOf("UNREGISTER DATABASE nosuch"), 0x82504u);
  EXPECT_EQ(ErrorOf("REGISTER DATABASE 'a/../b'"), 0x82520u);
}

TEST_F(CallBack, KillingAnUnknownConnectionFailsTheStatement) {
  EXPECT_EQ(ErrorOf("KILL CONNECTION 424242"), 0x99513u);
}

TEST_F(CallBack, ConstantSlotsAndTheOneInstance) {
  drel::lsql::I_Server* server = sServer->get_SqlServer();
  EXPECT_EQ(server, sServer->get_SqlServer());
  EXPECT_EQ(server->QueryInterface(drel::lsql::I_Server::kIID), static_cast<void*>(server));
  EXPECT_TRUE(server->get_Description().isEmpty());
  EXPECT_FALSE(server->IsDatabaseEncrypted(drel::String("master")));
  EXPECT_FALSE(server->IsProjectEncrypted(drel::String("anything")));
  EXPECT_EQ(server->get_VariableCount(), 0u);
  EXPECT_EQ(server->get_GroupCount(), 0u);
  EXPECT_FALSE(server->get_DatabaseInfo(1));
}

TEST_F(CallBack, WithoutTheCallBackNothingIsDone) {
  drel::lsql::SetServer(nullptr);
  EXPECT_EQ(ErrorOf("CREATE USER eve PASSWORD 'x' ADMIN"), 0x51505u);
  EXPECT_TRUE(Rows("SELECT name FROM sysuser WHERE name = ?", "eve").empty());
}

// A session without a connection: the reactor part answers nothing.
class DetachedSession : public LSRV_Client_Handler {
 public:
  explicit DetachedSession(LSRV_Server* server) : LSRV_Client_Handler(server) {}
  drel::luint64 get_LastActivityTime() override { return 0; }
  drel::luint64 get_LoginTime() override { return 0; }
  drel::luint32 get_UID() const override { return 4242; }
  void put_PeerAddr(const ACE_INET_Addr&) override {}
  const ACE_INET_Addr& get_PeerAddr() const override { return mPeer; }
  drel::I_IStream* get_IStream() override { return nullptr; }
  drel::I_OStream* get_OStream() override { return nullptr; }
  int OpenConnection(void*) override { return 0; }
  int BeginRequest(ACE_HANDLE) override { return 0; }
  void EndRequest(ACE_HANDLE) override {}
  int CloseConnection(ACE_HANDLE, ACE_Reactor_Mask) override { return 0; }
  bool InputReady(bool) override { return false; }
  L_TP_Reactor_ClientHandler_Ex* get_ReactorPart() override { return nullptr; }
  drel::luint32 ReadRequestBytes(void*, drel::luint32) override { return 0; }
  int PrepareConnection() override { return 0; }
  void put_TransferPending(bool) override {}
  void FlushQueued() override {}
  void UpdateWriteInterest() override {}
  bool HasQueuedOutput() override { return false; }
  bool IsIdle() override { return true; }
  bool IsTransferStalled() override { return false; }

 private:
  ACE_INET_Addr mPeer;
};

TEST_F(CallBack, TheSessionAnswersWhatTheKernelAsksAboutItsClient) {
  DetachedSession session(sServer);
  drel::I_ClientHandler& kernel = session.get_KernelCalls();
  // Open means held open by one of the session's own database objects: no "master" here.
  EXPECT_FALSE(kernel.IsDatabaseOpen(drel::String("MASTER.lrdb")));
  EXPECT_FALSE(kernel.IsDatabaseOpen(drel::String("slots")));
  EXPECT_TRUE(kernel.IsRegistered(drel::String("master")));
  EXPECT_FALSE(kernel.IsRegistered(drel::String("slots")));
  EXPECT_TRUE(kernel.CheckPrivilege(sServer->get_SystemDatabase()->get_BaseDatabase(), 8));

  // A database the session has no object for: a new object on a server-side SQL database.
  drel::smart_ptr<drel::lsql::I_SqlDatabase> fresh = kernel.get_SqlDatabase(drel::String("slots"));
  ASSERT_TRUE(fresh);
  LSRV_Database* object = session.get_CurrentDatabase();
  ASSERT_NE(object, nullptr);
  EXPECT_EQ(object->KernelObject()->get_SqlDatabase(), fresh);
  // Made through it as the kernel asks: registered, open, and found by name from now on.
  kernel.CreateKernelDatabase(fresh->get_BaseDatabase(), drel::String("slots"));
  EXPECT_TRUE(object->get_IsOpen());
  EXPECT_TRUE(kernel.IsDatabaseOpen(drel::String("Slots.lrdb")));
  EXPECT_TRUE(kernel.IsRegistered(drel::String("slots")));
  EXPECT_EQ(kernel.get_SqlDatabase(drel::String("slots")), fresh);
  EXPECT_EQ(kernel.get_RegisteredDatabaseCount(), sServer->get_RegisteredDatabaseCount());
  EXPECT_EQ(Rows("SHOW DATABASE COUNT"), std::vector<std::string>{std::to_string(kernel.get_RegisteredDatabaseCount())});
  bool named = false;
  for (drel::luint32 i = 1; i <= kernel.get_RegisteredDatabaseCount(); ++i)
    named = named || kernel.get_RegisteredDatabaseName(i) == drel::String("slots");
  EXPECT_TRUE(named);
  // Opening for a kernel database that is open already does nothing; a path never opens.
  kernel.OpenKernelDatabase(fresh->get_BaseDatabase(), drel::String("master"));
  EXPECT_EQ(object->get_Name(), drel::String("slots"));
  try {
    kernel.OpenKernelDatabase(fresh->get_BaseDatabase(), drel::String("../slots"));
    ADD_FAILURE() << "a path was taken";
  } catch (const drel::xException& e) {
    EXPECT_EQ(e.get_ErrorCode(), 0x82520u);
  }
  kernel.ValidateCurrentDatabase();
  EXPECT_EQ(session.get_CurrentDatabase(), object);

  kernel.put_Language(drel::String("de"));
  EXPECT_EQ(kernel.get_Language(), drel::String("de"));
  EXPECT_EQ(kernel.get_ClientValue(), 0u);
  kernel.put_ClientValue(7);
  EXPECT_EQ(kernel.get_ClientValue(), 7u);
  // A user's GRANT is refused before anything is written.
  drel::smart_ptr<drel::ArrayOfClasses<drel::String>> users(new drel::ArrayOfClasses<drel::String>());
  users->AddItem(drel::String("nosuch"));
  try {
    kernel.GrantPrivilege(1, drel::String("slots"), 1, users);
    ADD_FAILURE() << "a user's GRANT was taken";
  } catch (const drel::xException& e) {
    EXPECT_EQ(e.get_ErrorCode(), 0x82519u);
  }
  session.ReleaseObjects();
  Exec("UNREGISTER DATABASE slots");
}

// One request to a remote object of a session, in-process: written and received over
// memory; the reply the handler makes is not sent. False when the command raised.
bool Command(LSRV_Remote_Cmd_Target* object, drel::luint32 code, const char* text = nullptr) {
  lnetw_test::MemoryStream in, out;
  const drel::smart_ptr<drel::ZipCompressor> zip(new drel::ZipCompressor);
  drel::PacketSnd request(&in, nullptr, zip.get(), drel::kProtocolVersion);
  request.Init(object->get_ProxyID(), code, drel::kProtocolVersion);
  if (text) request.put_StringParam(drel::String(text));
  request.Send();
  in.LoopBack();
  drel::PacketRcv received(&in, nullptr, zip.get());
  received.Receive();
  drel::PacketSnd reply(&out, nullptr, zip.get(), drel::kProtocolVersion);
  try {
    return object->ExecuteCommand(&received, &reply);
  } catch (const drel::xException& e) {
    ADD_FAILURE() << std::hex << code << ": " << e.get_ErrorString().ToUTF8();
    return false;
  }
}

// The kernel asks for a project by the name it is registered under, with or without the
// project extension; a name with the database extension is another name.
TEST_F(CallBack, TheSessionAnswersWhetherAProjectIsOpenInIt) {
  ASSERT_TRUE(sServer->get_ProjectFacility());
  DetachedSession session(sServer);
  drel::I_ClientHandler& kernel = session.get_KernelCalls();
  LSRV_Remote_Cmd_Target* project = LSRV_Protocol_Factory_2_0::Instance().CreateProject(&session);
  ASSERT_TRUE(Command(project, 0x308A1248, "Slotted"));  // put_Location
  ASSERT_TRUE(Command(project, 0xA218B09D));             // Create
  EXPECT_FALSE(kernel.IsProjectOpen(drel::String("slotted")));
  ASSERT_TRUE(Command(project, 0xC79B9439));  // Open
  for (const char* name : {"slotted", "Slotted.lrpj", "SLOTTED.LRPJ"})
    EXPECT_TRUE(kernel.IsProjectOpen(drel::String(name))) << name;
  for (const char* name : {"Slotted.lrdb", "slotted.lrpj.lrpj", "other"})
    EXPECT_FALSE(kernel.IsProjectOpen(drel::String(name))) << name;
  ASSERT_TRUE(Command(project, 0x5FC78B48));  // Close
  EXPECT_FALSE(kernel.IsProjectOpen(drel::String("slotted.lrpj")));
  session.ReleaseObjects();
  Exec("UNREGISTER PROJECT slotted");
}

}  // namespace
