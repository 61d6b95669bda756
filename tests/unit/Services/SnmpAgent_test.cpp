// Answers of the SNMP agent: the system group's two objects by GET and GET-NEXT, errors,
// silence; and one exchange with net-snmp's own tools through the reactor.
#include <gtest/gtest.h>

#include <ace/Reactor.h>
#include <ace/Select_Reactor.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>

#include "LoopbackListener.h"
#include "SnmpTestHelpers.h"
#include "Utilities/Snmp/SnmpBer.h"
#include "Utilities/Snmp/SnmpSystemGroup.h"
#include "Utilities/Snmp/sagent.h"

namespace {

const char kDescr[] = "lserver (3.6.2 Kernel: 1.0 )";

// Each call returns its own copy, so a test can change one without touching the others. The
// callbacks capture nothing and stay valid after the return. The 4242 ticks are hundredths of a
// second, shown by the net-snmp tools as 0:00:42.42.
SnmpSystemGroup Group() {
  SnmpSystemGroup g;
  g.readCommunity = OctetStr("tarnel");
  g.sysDescr = [] { return std::string(kDescr); };
  g.upTime = [] { return uint64_t(4242); };
  return g;
}

}  // namespace

TEST(SnmpAgent, AnswersTable) {
  const char* D = kSysDescrOid;
  const char* U = kSysUpTimeOid;
  const std::string descr = std::string(D) + "=\"" + kDescr + "\"";
  const std::string up = std::string(U) + "=ticks 4242";
  struct Case {
    const char* what;
    int version;
    uint8_t type;
    std::initializer_list<const char*> oids;
    // The index counts bindings from 1, so 2 names the second one; both fields are 0 when the
    // request succeeds.
    int status, index;
    std::vector<std::string> bindings;
  };
  // On an error the bindings before the failing one keep their answers, while it and those after
  // it are null: asking for D, 1.3.6.1.2.1.1.5.0 and U gives status 2, index 2 and descr, null,
  // null. GET-NEXT takes the first object strictly after the given identifier, so 1.3.6.1.2.1.1.2
  // leads to sysUpTime. Past the last object v1 reports status 2, but v2c keeps status 0, marks
  // that binding endOfMibView and goes on to the next.
  const Case cases[] = {
      {"GET of both, in request order", version1, sNMP_PDU_GET, {U, D}, 0, 0, {up, descr}},
      {"GET of both in v2c", version2c, sNMP_PDU_GET, {D, U}, 0, 0, {descr, up}},
      {"GET with an unknown object second", version1, sNMP_PDU_GET, {D, "1.3.6.1.2.1.1.5.0", U},
       2, 2, {descr, "1.3.6.1.2.1.1.5.0=null", std::string(U) + "=null"}},
      {"GET of an unknown object in v2c", version2c, sNMP_PDU_GET, {"1.3.6.1.2.1.1.1"}, 2, 1,
       {"1.3.6.1.2.1.1.1=null"}},
      {"GET-NEXT of sysDescr", version1, sNMP_PDU_GETNEXT, {D}, 0, 0, {up}},
      {"GET-NEXT of the system group", version1, sNMP_PDU_GETNEXT, {"1.3.6.1.2.1.1"}, 0, 0,
       {descr}},
      {"GET-NEXT of a short prefix", version2c, sNMP_PDU_GETNEXT, {"1.3"}, 0, 0, {descr}},
      {"GET-NEXT between the two", version1, sNMP_PDU_GETNEXT, {"1.3.6.1.2.1.1.2"}, 0, 0, {up}},
      {"GET-NEXT of sysDescr's instance prefix", version1, sNMP_PDU_GETNEXT, {"1.3.6.1.2.1.1.1"},
       0, 0, {descr}},
      {"GET-NEXT past sysUpTime in v1", version1, sNMP_PDU_GETNEXT, {U}, 2, 1,
       {std::string(U) + "=null"}},
      {"GET-NEXT past the group in v1", version1, sNMP_PDU_GETNEXT, {D, "1.3.6.1.2.1.2"}, 2, 2,
       {up, "1.3.6.1.2.1.2=null"}},
      {"GET-NEXT past sysUpTime in v2c", version2c, sNMP_PDU_GETNEXT, {U, D}, 0, 0,
       {std::string(U) + "=endOfMibView", up}},
  };
  for (const Case& c : cases) {
    const std::string request = Request(c.version, "tarnel", c.type, c.oids);
    const auto answer = AnswerSnmpRequest(Group(), request.data(), request.size());
    ASSERT_TRUE(answer.has_value()) << c.what;
    Pdu pdu;
    UdpTarget target;
    ASSERT_TRUE(snmp::DecodeMessage(answer->data(), answer->size(), &pdu, &target)) << c.what;
    EXPECT_EQ(target.get_version(), c.version) << c.what;
    EXPECT_EQ(target.get_read_community().bytes(), "tarnel") << c.what;
    EXPECT_EQ(pdu.get_type(), sNMP_PDU_RESPONSE) << c.what;
    EXPECT_EQ(pdu.get_request_id(), 77) << c.what;
    EXPECT_EQ(pdu.get_error_status(), c.status) << c.what;
    EXPECT_EQ(pdu.get_error_index(), c.index) << c.what;
    std::vector<std::string> got;
    for (const Vb& vb : pdu.vbs()) got.push_back(Show(vb));
    EXPECT_EQ(got, c.bindings) << c.what;
  }
}

TEST(SnmpAgent, ExactResponseBytes) {
  SnmpSystemGroup g = Group();
  g.readCommunity = OctetStr("public");
  g.sysDescr = [] { return std::string("d"); };
  static const char kRequest[] =
      "\x30\x26\x02\x01\x00\x04\x06public\xa0\x19\x02\x01\x01\x02\x01\x00\x02\x01\x00\x30\x0e"
      "\x30\x0c\x06\x08\x2b\x06\x01\x02\x01\x01\x01\x00\x05\x00";
  const std::string request(kRequest, sizeof kRequest - 1);
  const auto answer = AnswerSnmpRequest(g, request.data(), request.size());
  ASSERT_TRUE(answer.has_value());
  // The answer differs from the request by the tag a2 in place of a0 and by the value 04 01 64
  // ("d") in place of 05 00. That is one byte more, so the four enclosing lengths grow by one: 0c
  // to 0d, 0e to 0f, 19 to 1a and 26 to 27. The explicit 41 keeps the string from ending at its
  // first zero byte.
  EXPECT_EQ(*answer,
            std::string("\x30\x27\x02\x01\x00\x04\x06public\xa2\x1a\x02\x01\x01\x02\x01\x00\x02"
                        "\x01\x00\x30\x0f\x30\x0d\x06\x08\x2b\x06\x01\x02\x01\x01\x01\x00\x04"
                        "\x01\x64",
                        41));
}

TEST(SnmpAgent, SilentCases) {
  int descrCalls = 0;
  SnmpSystemGroup g = Group();
  // Counts its calls, so the last check can show that none of the refused requests reached the
  // callback. The counter is captured by reference and has to outlive g.
  g.sysDescr = [&] {
    ++descrCalls;
    return std::string(kDescr);
  };
  const std::string wrong = Request(version2c, "public", sNMP_PDU_GET, {kSysDescrOid});
  testing::internal::CaptureStderr();
  EXPECT_FALSE(AnswerSnmpRequest(g, wrong.data(), wrong.size()).has_value());
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("LSRV_Client_Handler_SNMP::handle_get: invalid read community recvd\n"),
            std::string::npos);
  EXPECT_EQ(log.find("public"), std::string::npos);
  EXPECT_EQ(log.find("tarnel"), std::string::npos);

  for (uint8_t type : {sNMP_PDU_SET, sNMP_PDU_RESPONSE}) {
    const std::string d = Request(version1, "tarnel", type, {kSysDescrOid});
    EXPECT_FALSE(AnswerSnmpRequest(g, d.data(), d.size()).has_value()) << int(type);
  }
  const std::string good = Request(version1, "tarnel", sNMP_PDU_GET, {kSysDescrOid});
  // Without its last byte the message is shorter than its outer length says, so it does not
  // decode.
  EXPECT_FALSE(AnswerSnmpRequest(g, good.data(), good.size() - 1).has_value());
  EXPECT_EQ(descrCalls, 0);
}

namespace {

// The agent on a reactor of the test's own, as the server will run it.
class TestAgent : public sagent {
 public:
  explicit TestAgent(unsigned short port) : sagent(port), mGroup(Group()) {}
  int handle_get(Pdu& pdu, UdpTarget& target) override { return Answer(pdu, target, false); }
  int handle_get_next(Pdu& pdu, UdpTarget& target) override { return Answer(pdu, target, true); }
  int handle_set(Pdu&, UdpTarget&) override { return 0; }

 private:
  // HandleSystemGroupGet works on the PDU in place and tells whether it is to be sent; on false
  // respond is not called and the result is 0.
  int Answer(Pdu& pdu, UdpTarget& target, bool next) {
    return HandleSystemGroupGet(mGroup, pdu, target, next) ? respond(pdu, target) : 0;
  }
  SnmpSystemGroup mGroup;
};

}  // namespace

TEST(SnmpAgent, NetSnmpToolsThroughTheReactor) {
  if (std::system("command -v snmpget > /dev/null 2>&1") != 0) GTEST_SKIP() << "no snmpget";
  // A free UDP port: bind one, note it, let it go for the agent.
  int port = 0;
  ::close(LoopbackListener::BindLoopback(SOCK_DGRAM, &port));
  // The reactor does not own the implementation passed to it, so impl is declared first and is
  // destroyed after it.
  ACE_Select_Reactor impl;
  ACE_Reactor reactor(&impl);
  TestAgent agent(static_cast<unsigned short>(port));
  ASSERT_TRUE(agent.valid());
  ASSERT_EQ(reactor.register_handler(&agent, ACE_Event_Handler::READ_MASK), 0);
  std::atomic<bool> stop{false};
  // Until loop.join() the checks are EXPECT only: an ASSERT would return while the thread is still
  // joinable, and the std::thread destructor would then end the process.
  std::thread loop([&] {
    // A select reactor handles events only in its owner's thread, and until this call the owner is
    // the thread that constructed it.
    reactor.owner(ACE_Thread::self());
    while (!stop) {
      // handle_events reduces the time it is given by the time spent waiting, so tick is made anew
      // in each round. An idle loop notices stop after about 100 ms.
      ACE_Time_Value tick(0, 100000);
      reactor.handle_events(tick);
    }
  });

  const std::string at = " -r 0 -On -m '' 127.0.0.1:" + std::to_string(port) + " ";
  struct {
    const char* command;
    bool ok;
    std::vector<std::string> expected;
  } const cases[] = {
      {"snmpget -v1 -c tarnel -t 3", true,
       {".1.3.6.1.2.1.1.1.0 = STRING: \"lserver (3.6.2 Kernel: 1.0 )\"",
        ".1.3.6.1.2.1.1.3.0 = Timeticks: (4242) 0:00:42.42"}},
      {"snmpget -v2c -c tarnel -t 3", true,
       {".1.3.6.1.2.1.1.1.0 = STRING: \"lserver (3.6.2 Kernel: 1.0 )\"",
        ".1.3.6.1.2.1.1.3.0 = Timeticks: (4242) 0:00:42.42"}},
      // No answer at all: the tool gives up after its one try of a second.
      {"snmpget -v2c -t 1 -c wrong", false, {"Timeout: No Response from"}},
  };
  for (const auto& c : cases) {
    int status;
    const std::string out =
        RunTool(std::string(c.command) + at + "1.3.6.1.2.1.1.1.0 1.3.6.1.2.1.1.3.0", &status);
    EXPECT_EQ(status == 0, c.ok) << c.command << "\n" << out;
    for (const std::string& line : c.expected)
      EXPECT_NE(out.find(line), std::string::npos) << c.command << "\n" << out;
  }
  int status;
  std::string out = RunTool("snmpgetnext -v1 -c tarnel -t 3" + at + "1.3.6.1.2.1.1.1.0", &status);
  EXPECT_NE(out.find(".1.3.6.1.2.1.1.3.0 = Timeticks: (4242)"), std::string::npos) << out;
  // The walk goes on past sysUpTime, where v1 ends it by an error status and v2c by endOfMibView;
  // the tool must exit with 0 for both.
  for (const char* version : {"1", "2c"}) {
    out = RunTool(std::string("snmpwalk -v") + version + " -c tarnel -t 3" + at + "1.3.6.1.2.1.1", &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find(".1.3.6.1.2.1.1.1.0 = STRING:"), std::string::npos) << out;
    EXPECT_NE(out.find(".1.3.6.1.2.1.1.3.0 = Timeticks: (4242)"), std::string::npos) << out;
  }
  out = RunTool("snmpget -v1 -c tarnel -t 3" + at + "1.3.6.1.2.1.1.1.0 1.3.6.1.2.1.1.5.0", &status);
  EXPECT_NE(out.find("noSuchName"), std::string::npos) << out;
  EXPECT_NE(out.find("Failed object: .1.3.6.1.2.1.1.5.0"), std::string::npos) << out;

  stop = true;
  loop.join();
  // The loop has been joined, so it cannot dispatch to the agent during the removal. DONT_CALL
  // keeps ACE from calling handle_close on the agent, which lives on this stack.
  reactor.remove_handler(&agent, ACE_Event_Handler::READ_MASK | ACE_Event_Handler::DONT_CALL);
}
