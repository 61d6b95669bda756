// The SNMP agent of the running server, started in a folder of its own with only its UDP
// port open and communities of the test's own: net-snmp's tools against it (GET of both
// objects in v1 and v2c, GET-NEXT, walks, silence for a wrong community and for SET, the
// error index of a mixed GET), the uptime across a restart, and datagrams of the test's
// own, malformed or not served, after each of which the agent still answers.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "LoopbackListener.h"
#include "Server/LSRV_Locks.h"
#include "ServerObjects/LSRV_Server.h"
#include "SnmpTestHelpers.h"
#include "Utilities/Snmp/SnmpSystemGroup.h"

namespace {

const char kRead[] = "r34d-c0mm";
const char kWrite[] = "wr1t3-c0mm";
const char kWrong[] = "n0t-th3-c0mm";
const char kName[] = "snmpit";
const char* const D = kSysDescrOid;
const char* const U = kSysUpTimeOid;
const char kUnknown[] = "1.3.6.1.2.1.1.5.0";

std::string Descr() {
  return std::string(kName) + " (" + LSRV_Server::VersionText() + " Kernel: " + LSRV_Server::KernelVersionText() +
         ")";
}

// A UDP socket of the test's own, connected to the agent.
class Manager {
 public:
  explicit Manager(int port) {
    int ignored;
    mFd = LoopbackListener::BindLoopback(SOCK_DGRAM, &ignored);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(port));
    ::connect(mFd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  ~Manager() { ::close(mFd); }

  void Send(const std::string& datagram) {
    EXPECT_EQ(::send(mFd, datagram.data(), datagram.size(), 0), ssize_t(datagram.size()));
  }
  // The next datagram within the time limit, if any.
  std::optional<std::string> Receive(int milliseconds = 3000) {
    pollfd p{mFd, POLLIN, 0};
    if (::poll(&p, 1, milliseconds) != 1) return std::nullopt;
    std::string d(65536, '\0');
    const ssize_t n = ::recv(mFd, &d[0], d.size(), 0);
    if (n < 0) return std::nullopt;
    d.resize(size_t(n));
    return d;
  }
  // Sends a request and decodes the answer: false when none came or it did not decode.
  bool Exchange(const std::string& request, Pdu* pdu, UdpTarget* target) {
    Send(request);
    const auto answer = Receive();
    return answer && snmp::DecodeMessage(answer->data(), answer->size(), pdu, target);
  }

 private:
  int mFd = -1;
};

LSRV_Server* Server() { return LSRV_Server_Singleton::instance(); }

class SnmpServer : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    char folder[] = "/tmp/lserver_snmp_XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    sFolder = folder;
    ::close(LoopbackListener::BindLoopback(SOCK_DGRAM, &sPort));
    {
      std::ofstream ini(sFolder + "/" + kName + ".ini");
      ini << "[GENERAL]\nPort=0\nThreads=3\n[HTTP]\nPort_HTTP=0\n[SSL]\nPort_SSL=0\n"
          << "[SNMP]\nPort_SNMP=" << sPort << "\nSNMP_ReadCommunity=" << kRead << "\nSNMP_WriteCommunity=" << kWrite
          << "\n[BONJOUR]\nBonjourEnable=0\n[SCHEDULE]\nScheduleEnable=0\n"
          << "[LOGGING]\nLogToConsole=0\nLogToFile=1\nLogToSysLog=0\nVerboseLevel=4\n";
    }
    const std::string program = sFolder + "/lserver";
    const char* argv[] = {program.c_str(), nullptr};
    ASSERT_EQ(LorandelServerInitialize(1, argv), 1);
    LSRV_I_Server* server = GetLorandelServerInstance();
    ASSERT_NE(server, nullptr);
    server->SetName(kName);
    ASSERT_EQ(server->Start(), 0);
    sStarted = true;
  }

  static void TearDownTestSuite() {
    if (sStarted) {
      GetLorandelServerInstance()->Stop();
      GetLorandelServerInstance()->Wait(0);
    }
    LorandelServerUninitialize();
    std::system(("rm -rf " + sFolder).c_str());
  }

  void SetUp() override { ASSERT_TRUE(sStarted); }

  // One net-snmp tool ("snmpget -v1 -c x -t 3") against the agent, numeric output, no MIBs.
  static std::string Tool(const std::string& command, const std::string& arguments, int* status) {
    return RunTool(command + " -r 0 -On -m '' 127.0.0.1:" + std::to_string(sPort) + " " + arguments, status);
  }

  static std::string Log() {
    std::ifstream in(Server()->get_LogFilePath());
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
  }

  static std::string sFolder;
  static int sPort;
  static bool sStarted;
};

std::string SnmpServer::sFolder;
int SnmpServer::sPort = 0;
bool SnmpServer::sStarted = false;

// The bindings of an answer as text.
std::vector<std::string> Bindings(const Pdu& pdu) {
  std::vector<std::string> out;
  for (const Vb& vb : pdu.vbs()) out.push_back(Show(vb));
  return out;
}

// The lines of a tool's output that show a binding.
std::vector<std::string> BindingLines(const std::string& out) {
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);)
    if (line.compare(0, 4, ".1.3") == 0) lines.push_back(line);
  return lines;
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

}  // namespace

TEST_F(SnmpServer, GetOfBothObjectsInBothVersions) {
  const std::string descr = ".1.3.6.1.2.1.1.1.0 = STRING: \"" + Descr() + "\"";
  for (const char* version : {"1", "2c"}) {
    int status;
    const std::string out =
        Tool(std::string("snmpget -t 3 -v") + version + " -c " + kRead, std::string(D) + " " + U, &status);
    EXPECT_EQ(status, 0) << out;
    const auto lines = BindingLines(out);
    ASSERT_EQ(lines.size(), 2u) << out;
    EXPECT_EQ(lines[0], descr);
    EXPECT_EQ(lines[1].compare(0, 32, ".1.3.6.1.2.1.1.3.0 = Timeticks: "), 0) << lines[1];
  }

  // The answer carries the request's version, community and request id.
  Manager manager(sPort);
  for (int version : {version1, version2c}) {
    Pdu pdu;
    UdpTarget target;
    ASSERT_TRUE(manager.Exchange(Request(version, kRead, sNMP_PDU_GET, {U, D}, 4000 + version), &pdu, &target));
    EXPECT_EQ(target.get_version(), version);
    EXPECT_EQ(target.get_read_community().bytes(), kRead);
    EXPECT_EQ(pdu.get_type(), sNMP_PDU_RESPONSE);
    EXPECT_EQ(pdu.get_request_id(), 4000 + version);
    EXPECT_EQ(pdu.get_error_status(), 0);
    ASSERT_EQ(pdu.get_vb_count(), 2);
    EXPECT_EQ(pdu.vbs()[0].get_oid().to_string(), U);
    EXPECT_EQ(pdu.vbs()[0].get_syntax(), SmiSyntax::TimeTicks);
    EXPECT_EQ(Show(pdu.vbs()[1]), std::string(D) + "=\"" + Descr() + "\"");
  }
}

// A request's locked part holds the server lock, a long statement's for its whole run: the
// agent answers meanwhile.
TEST_F(SnmpServer, AnswersWhileTheServerLockIsHeld) {
  Manager manager(sPort);
  Pdu pdu;
  UdpTarget target;
  // The agent is serving (the suite's first test may come before it is).
  for (int i = 0; i < 20 && !manager.Exchange(Request(version2c, kRead, sNMP_PDU_GET, {D}, 4099), &pdu, &target); ++i) {
  }
  std::atomic<bool> held{false}, release{false};
  std::thread holder([&] {
    LSRV_Guard guard(Server()->get_ServerLock());
    held = true;
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  });
  while (!held) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const bool answered = manager.Exchange(Request(version2c, kRead, sNMP_PDU_GET, {D}, 4100), &pdu, &target);
  release = true;
  holder.join();
  ASSERT_TRUE(answered);
  ASSERT_EQ(pdu.get_vb_count(), 1);
  EXPECT_EQ(Show(pdu.vbs()[0]), std::string(D) + "=\"" + Descr() + "\"");
}

TEST_F(SnmpServer, GetNextAndWalks) {
  const std::string descr = ".1.3.6.1.2.1.1.1.0 = STRING: \"" + Descr() + "\"";
  const std::string up = ".1.3.6.1.2.1.1.3.0 = Timeticks: ";
  const std::string end = ".1.3.6.1.2.1.1.3.0 = No more variables left in this MIB View";
  struct Case {
    const char* command;
    const char* oid;
    bool ok;
    std::vector<std::string> lines;  // each binding line begins with its text
    const char* also;                // and the output holds this
  };
  const std::string community = std::string(" -c ") + kRead;
  const Case cases[] = {
      {"snmpgetnext -v1", D, true, {up}, ""},
      {"snmpgetnext -v2c", D, true, {up}, ""},
      {"snmpgetnext -v1", "1.3.6.1.2.1.1", true, {descr}, ""},
      {"snmpgetnext -v2c", "1.3.6.1.2.1.1.2", true, {up}, ""},
      {"snmpgetnext -v1", U, false, {}, "Reason: (noSuchName)"},
      {"snmpgetnext -v2c", U, true, {end}, ""},
      // A walk in v1 ends at noSuchName; in v2c net-snmp shows the endOfMibView that ends it.
      {"snmpwalk -v1", "1.3.6.1.2.1.1", true, {descr, up}, ""},
      {"snmpwalk -v2c", "1.3.6.1.2.1.1", true, {descr, up, end}, ""},
      {"snmpwalk -v1", "1.3.6.1.2.1", true, {descr, up}, ""},
      // Nothing below the object itself: the tool asks for the object.
      {"snmpwalk -v2c", D, true, {descr}, ""},
  };
  for (const Case& c : cases) {
    int status;
    const std::string out = Tool(std::string(c.command) + " -t 3" + community, c.oid, &status);
    const std::string what = std::string(c.command) + " " + c.oid + "\n" + out;
    EXPECT_EQ(status == 0, c.ok) << what;
    const auto lines = BindingLines(out);
    ASSERT_EQ(lines.size(), c.lines.size()) << what;
    for (size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i].compare(0, c.lines[i].size(), c.lines[i]), 0) << what;
    EXPECT_NE(out.find(c.also), std::string::npos) << what;
  }
}

TEST_F(SnmpServer, NoAnswerToAWrongCommunityOrToSet) {
  const std::string before = Log();
  struct Case {
    const char* command;
    const char* arguments;
  };
  const Case cases[] = {
      {"snmpget -v1 -c n0t-th3-c0mm", D},
      {"snmpget -v2c -c n0t-th3-c0mm", U},
      {"snmpset -v2c -c wr1t3-c0mm", "1.3.6.1.2.1.1.5.0 s renamed"},
  };
  for (const Case& c : cases) {
    int status;
    const std::string out = Tool(std::string(c.command) + " -t 1", c.arguments, &status);
    EXPECT_NE(status, 0) << c.command << "\n" << out;
    EXPECT_NE(out.find("Timeout: No Response from"), std::string::npos) << c.command << "\n" << out;
  }
  int status;
  const std::string out = Tool(std::string("snmpget -v2c -t 3 -c ") + kRead, D, &status);
  EXPECT_EQ(status, 0) << out;

  // One debug line per refused GET, and no community in the log at all.
  const std::string log = Log();
  EXPECT_EQ(Count(log, "LSRV_Client_Handler_SNMP::handle_get: invalid read community recvd\n") -
                Count(before, "LSRV_Client_Handler_SNMP::handle_get: invalid read community recvd\n"),
            2u)
      << log;
  for (const char* secret : {kRead, kWrite, kWrong}) EXPECT_EQ(log.find(secret), std::string::npos) << secret;
}

TEST_F(SnmpServer, MixedGetWithAnUnknownObject) {
  int status;
  const std::string out =
      Tool(std::string("snmpget -v1 -t 3 -c ") + kRead, std::string(D) + " " + kUnknown + " " + U, &status);
  EXPECT_NE(out.find("Reason: (noSuchName)"), std::string::npos) << out;
  EXPECT_NE(out.find("Failed object: .1.3.6.1.2.1.1.5.0"), std::string::npos) << out;

  // The first binding answered, the failing one and those after it as they came.
  Manager manager(sPort);
  for (int version : {version1, version2c}) {
    Pdu pdu;
    UdpTarget target;
    ASSERT_TRUE(manager.Exchange(Request(version, kRead, sNMP_PDU_GET, {D, kUnknown, U}), &pdu, &target));
    EXPECT_EQ(pdu.get_error_status(), SNMP_ERROR_NO_SUCH_NAME) << version;
    EXPECT_EQ(pdu.get_error_index(), 2) << version;
    EXPECT_EQ(Bindings(pdu), (std::vector<std::string>{std::string(D) + "=\"" + Descr() + "\"",
                                                       std::string(kUnknown) + "=null", std::string(U) + "=null"}))
        << version;
  }
}

namespace {

// One GET of sysUpTime: its ticks, with the moments just before the request went and just
// after the answer came.
struct UpTimeSample {
  uint32_t ticks = 0;
  std::chrono::steady_clock::time_point sent, received;
};

bool SampleUpTime(Manager& manager, UpTimeSample* s) {
  Pdu pdu;
  UdpTarget target;
  s->sent = std::chrono::steady_clock::now();
  const bool ok = manager.Exchange(Request(version2c, kRead, sNMP_PDU_GET, {U}), &pdu, &target);
  s->received = std::chrono::steady_clock::now();
  if (!ok || pdu.get_vb_count() != 1 || pdu.vbs()[0].get_syntax() != SmiSyntax::TimeTicks) return false;
  s->ticks = pdu.vbs()[0].ticks();
  return true;
}

double Hundredths(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count() * 100.0;
}

// The bytes waiting in the receive queue of the UDP socket bound to port, from the
// kernel's socket table; -1 when there is no such socket.
long ReceiveQueue(int port) {
  std::ifstream table("/proc/net/udp");
  std::string line;
  std::getline(table, line);  // the header
  while (std::getline(table, line)) {
    std::istringstream in(line);
    std::string slot, local, remote, state, queues;
    in >> slot >> local >> remote >> state >> queues;
    if (std::stoi(local.substr(local.find(':') + 1), nullptr, 16) != port) continue;
    return std::stol(queues.substr(queues.find(':') + 1), nullptr, 16);
  }
  return -1;
}

}  // namespace

TEST_F(SnmpServer, UpTimeAdvancesAndRestartsWithTheAgent) {
  Manager manager(sPort);
  UpTimeSample first, second;
  ASSERT_TRUE(SampleUpTime(manager, &first));
  std::this_thread::sleep_for(std::chrono::seconds(2));
  ASSERT_TRUE(SampleUpTime(manager, &second));
  // Hundredths of a second: the advance lies between the shortest and the longest time
  // that can have passed between the two readings (one tick for truncation).
  const double advance = double(second.ticks) - double(first.ticks);
  EXPECT_GE(advance, Hundredths(second.sent - first.received) - 1) << first.ticks << " " << second.ticks;
  EXPECT_LE(advance, Hundredths(second.received - first.sent) + 1) << first.ticks << " " << second.ticks;

  // A restart while a request waits for the server lock (held here, so the pool thread
  // that took the datagram waits for it to read the server's name): the old agent still
  // answers once the restart has released the lock to join the pool, and the new agent's
  // uptime starts again from 0.
  LSRV_Lock& lock = Server()->get_ServerLock();
  lock.acquire();
  manager.Send(Request(version1, kRead, sNMP_PDU_GET, {D}, 9001));
  for (int i = 0; i < 500 && ReceiveQueue(sPort) != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(ReceiveQueue(sPort), 0);
  const auto restartBegan = std::chrono::steady_clock::now();
  const int restarted = Server()->Restart();
  lock.release();
  ASSERT_EQ(restarted, 0);
  const auto waited = manager.Receive();
  ASSERT_TRUE(waited.has_value());
  Pdu pdu;
  UdpTarget target;
  ASSERT_TRUE(snmp::DecodeMessage(waited->data(), waited->size(), &pdu, &target));
  EXPECT_EQ(pdu.get_request_id(), 9001);
  EXPECT_EQ(Bindings(pdu), std::vector<std::string>{std::string(D) + "=\"" + Descr() + "\""});

  UpTimeSample third;
  ASSERT_TRUE(SampleUpTime(manager, &third));
  EXPECT_LE(double(third.ticks), Hundredths(third.received - restartBegan) + 1) << third.ticks;
}

TEST_F(SnmpServer, MalformedAndUnservedDatagramsGetNoAnswer) {
  Parts good;
  good.community = Tlv(0x04, kRead);
  auto with = [&](auto change) {
    Parts p = good;
    change(p);
    return p.Build();
  };
  const std::string g = good.Build();
  struct Case {
    const char* what;
    std::string datagram;
  };
  const Case cases[] = {
      {"empty datagram", ""},
      {"truncated to its first byte", g.substr(0, 1)},
      {"truncated inside the community", g.substr(0, 10)},
      {"truncated by one byte", g.substr(0, g.size() - 1)},
      {"length beyond the end", Bytes("30") + char(g[1] + 5) + g.substr(2)},
      {"huge declared length", Bytes("3084ffffffff") + g.substr(2)},
      {"unknown outer tag", Bytes("31") + g.substr(1)},
      {"unknown value tag", with([](Parts& p) { p.value = Bytes("470100"); })},
      {"arc of 2^32", with([](Parts& p) { p.name = Tlv(0x06, Bytes("2b9080808000")); })},
      {"version 3", with([](Parts& p) { p.version = Bytes("020103"); })},
      {"bytes after the message", with([](Parts& p) { p.trailer = Bytes("00"); })},
      {"default read community", with([](Parts& p) { p.community = Tlv(0x04, "tarnel"); })},
      {"write community", with([&](Parts& p) { p.community = Tlv(0x04, kWrite); })},
      {"community with a zero byte after the read community",
       with([&](Parts& p) { p.community = Tlv(0x04, std::string(kRead) + '\0'); })},
      {"SET with the read community", with([](Parts& p) { p.pduTag = 0xA3; })},
      {"SET with the write community", with([&](Parts& p) {
         p.pduTag = 0xA3;
         p.community = Tlv(0x04, kWrite);
       })},
      {"RESPONSE", with([](Parts& p) { p.pduTag = 0xA2; })},
      {"GetBulk", with([](Parts& p) {
         p.version = Bytes("020101");
         p.pduTag = 0xA5;
       })},
      {"largest datagram of junk", Bytes("3083") + std::string(65505, '\x30')},
  };
  Manager manager(sPort);
  int32_t id = 100;
  for (const Case& c : cases) {
    manager.Send(c.datagram);
    // UDP on loopback keeps the order: an answer to the case would come before this one's.
    ++id;
    const int version = id % 2 ? version1 : version2c;
    Pdu pdu;
    UdpTarget target;
    ASSERT_TRUE(manager.Exchange(Request(version, kRead, sNMP_PDU_GET, {D}, id), &pdu, &target)) << c.what;
    EXPECT_EQ(pdu.get_request_id(), id) << c.what;
    EXPECT_EQ(target.get_version(), version) << c.what;
  }

  // A request far beyond a small buffer is read whole and answered.
  Pdu big;
  big.set_type(sNMP_PDU_GET);
  big.set_request_id(7);
  for (int i = 0; i < 2000; ++i) big.add_vb(Vb(Oid(U)));
  UdpTarget request;
  request.set_read_community(OctetStr(kRead));
  std::string datagram;
  ASSERT_TRUE(snmp::EncodeMessage(big, request, &datagram));
  ASSERT_GT(datagram.size(), 20000u);
  Pdu pdu;
  UdpTarget target;
  ASSERT_TRUE(manager.Exchange(datagram, &pdu, &target));
  EXPECT_EQ(pdu.get_request_id(), 7);
  EXPECT_EQ(pdu.get_error_status(), 0);
  ASSERT_EQ(pdu.get_vb_count(), 2000);
  EXPECT_EQ(pdu.vbs()[1999].get_syntax(), SmiSyntax::TimeTicks);
}
