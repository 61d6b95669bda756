// Client sessions of the running server: the login cases, what a session serves before a
// login, keep-alive, pipelined requests, the idle time-out, vanished clients, malformed
// packets, many connections at once, a stop with clients connected, and the SSL port.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "MethodCodes.h"
#include "SessionServer.h"

using lclient::Bytes;
using lclient::Reply;
using lclient::Request;
using namespace sessions;

namespace {

using namespace methods;

void ExpectNoticeThenClose(lclient::Connection& c, uint32_t code, uint16_t version, const std::string& what) {
  Reply r = c.Receive();
  EXPECT_TRUE(r.IsNotice()) << what << ": method 0x" << std::hex << r.methodCode;
  EXPECT_EQ(r.version, version) << what;
  EXPECT_EQ(r.objectId, 0u) << what;
  EXPECT_EQ(r.Error().code, code) << what;
  EXPECT_TRUE(c.WaitForClose()) << what;
}

void ExpectPingOK(lclient::Connection& c, const std::string& what) {
  Reply r = c.Call(Request(c.ConnectionId(), SessionCommands::kPing));
  EXPECT_TRUE(r.IsOK()) << what << ": method 0x" << std::hex << r.methodCode;
  EXPECT_EQ(r.objectId, 0u) << what;
}

Bytes U32(uint32_t v) { return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}; }

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

}  // namespace

// ---- login

struct LoginCase {
  const char* name;
  bool useOldPasswords;
  uint16_t version;
  const char* encoding;
  int16_t byteOrder;
  const char* password;
  uint32_t notice;  // 0: the login succeeds
  const char* logLine;
};

const LoginCase kLoginCases[] = {
    {"Right", false, 0x362, "utf-16", 1, kPassword, 0, "User: tester. Connection encoding: utf-16 - LittleEndian."},
    {"CapitalsNoConverter", false, 0x362, "UTF16", 1, kPassword, 0, "Connection encoding: UTF16 - LittleEndian."},
    {"BigEndianConverter", false, 0x362, "utf-16", 0, kPassword, 0, "Connection encoding: utf-16be - BigEndian."},
    {"Version352RawDigest", false, 0x352, "utf-16", 1, kPassword, 0, "User: tester."},
    {"WrongPassword", false, 0x362, "utf-16", 1, "not-it", 0x82503, "ERROR 0x82503"},
    {"UnknownEncoding", false, 0x362, "no-such-encoding-x", 1, kPassword, 0x2C000, "ERROR 0x2C000"},
    {"OldProtocolRefused", false, 0x300, "utf-16", 1, kPassword, 0x82514, "ERROR 0x82514"},
    {"OldProtocolAllowed", true, 0x300, "utf-16", 1, kPassword, 0, "User: tester."},
    {"OldProtocolWrongPassword", true, 0x300, "utf-16", 1, "not-it", 0x82503, "ERROR 0x82503"},
};

void PrintTo(const LoginCase& c, std::ostream* out) { *out << c.name; }

class Login : public ::testing::TestWithParam<LoginCase> {};

TEST_P(Login, AnswersAndLogs) {
  const LoginCase& c = GetParam();
  ServerOptions options;
  options.useOldPasswords = c.useOldPasswords;
  SessionServer server(options);
  auto conn = Open(server.port());
  Request login = LoginRequest(conn->ConnectionId(), c.password, c.version, c.encoding, c.byteOrder);
  if (c.byteOrder == 0) {
    // Big-endian UTF-16: the name's code units travel high byte first through the converter.
    login = Request(conn->ConnectionId(), 1, c.version);
    std::u16string swapped;
    for (char16_t u : lclient::Utf16(kAdmin)) swapped += char16_t((u >> 8) | (u << 8));
    const std::string digest = Md5Hex(c.password);
    login.Str(c.encoding).I16(0).Str16(swapped).Data(digest.data(), digest.size());
  }
  Reply r = conn->Call(login);
  if (c.notice == 0) {
    ASSERT_TRUE(r.IsOK()) << std::hex << r.methodCode;
    EXPECT_EQ(r.version, c.version);
    EXPECT_EQ(r.objectId, 0u);
    EXPECT_EQ(r.paramCount, 0u);
    ExpectPingOK(*conn, "after the login");
  } else {
    ASSERT_TRUE(r.IsNotice()) << std::hex << r.methodCode;
    EXPECT_EQ(r.version, c.version);
    // The notice of an unknown encoding is its code alone; the others carry their text.
    EXPECT_EQ(r.paramCount, c.notice == 0x2C000 ? 1u : 2u);
    if (c.notice == 0x2C000) {
      EXPECT_EQ(uint32_t(r.I32()), c.notice);
    } else {
      const Reply::ErrorInfo e = r.Error();
      EXPECT_EQ(e.code, c.notice);
      EXPECT_FALSE(e.text.empty());
    }
    EXPECT_TRUE(conn->WaitForClose());
  }
  conn.reset();
  const int exitCode = server.Stop();
  EXPECT_EQ(exitCode, 0);
  const std::string logs = server.Logs();
  EXPECT_NE(logs.find(c.logLine), std::string::npos) << logs;
  // Neither the password nor its digest reaches the log.
  EXPECT_EQ(logs.find(kPassword), std::string::npos);
  EXPECT_EQ(logs.find(Md5Hex(kPassword)), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Cases, Login, ::testing::ValuesIn(kLoginCases),
                         [](const ::testing::TestParamInfo<LoginCase>& info) { return std::string(info.param.name); });

// A second login on the same connection starts from "not logged in": a refused one ends it.
TEST(Sessions, RepeatedLoginAndLastError) {
  SessionServer server;
  auto c = Open(server.port());
  // Before a login, code 4 is refused with an error reply of version 0; the session stays.
  Reply refused = c->Call(Request(c->ConnectionId(), 4));
  ASSERT_TRUE(refused.IsError());
  EXPECT_EQ(refused.version, 0u);
  const Reply::ErrorInfo notAllowed = refused.Error();
  EXPECT_EQ(notAllowed.code, 0x8250Fu);
  // A login whose parameters end early gets the packet reader's error reply and stays.
  Reply cut = c->Call(Request(c->ConnectionId(), 1).Str("utf-16"));
  ASSERT_TRUE(cut.IsError());
  const Reply::ErrorInfo cutError = cut.Error();
  EXPECT_EQ(cutError.code, 0x82515u);
  ASSERT_TRUE(c->Call(LoginRequest(c->ConnectionId(), kPassword)).IsOK());
  // The last error is the reader's error, with the same text as its reply.
  Reply last = c->Call(Request(c->ConnectionId(), 4));
  ASSERT_TRUE(last.IsOK());
  EXPECT_EQ(last.objectId, 0u);
  EXPECT_EQ(last.Str(), cutError.text);
  ASSERT_TRUE(c->Call(LoginRequest(c->ConnectionId(), kPassword)).IsOK());
  ExpectPingOK(*c, "second login");
  Reply wrong = c->Call(LoginRequest(c->ConnectionId(), "other"));
  ASSERT_TRUE(wrong.IsNotice());
  EXPECT_EQ(wrong.Error().code, 0x82503u);
  EXPECT_TRUE(c->WaitForClose());
}

TEST(Sessions, LastErrorIsEmptyBeforeAnyError) {
  SessionServer server;
  auto c = OpenLoggedIn(server.port());
  Reply last = c->Call(Request(c->ConnectionId(), 4));
  ASSERT_TRUE(last.IsOK());
  EXPECT_EQ(last.Str(), "");
}

// ---- before a login

struct PreLoginCase {
  const char* name;
  uint32_t method;
  uint16_t version;
  uint32_t replyKind;
  uint16_t replyVersion;
  uint32_t errorCode;
};

const PreLoginCase kPreLoginCases[] = {
    {"Ping", 3, 0x362, lclient::kOK, 0x362, 0},
    {"HighestProtocol", 16, 0x300, lclient::kOK, 0x360, 0},
    {"LastError", 4, 0x362, lclient::kError, 0, 0x8250F},
    {"NewSqlDatabase", 6, 0x362, lclient::kError, 0, 0x8250F},
    {"UnknownCode", 5, 0x362, lclient::kError, 0, 0x8250F},
};

// Each refused request leaves the session open and a following login succeeds.
TEST(Sessions, PreLoginTable) {
  SessionServer server;
  auto c = Open(server.port());
  for (const PreLoginCase& p : kPreLoginCases) {
    Reply r = c->Call(Request(c->ConnectionId(), p.method, p.version));
    EXPECT_EQ(r.methodCode, p.replyKind) << p.name;
    EXPECT_EQ(r.version, p.replyVersion) << p.name;
    EXPECT_EQ(r.objectId, 0u) << p.name;
    if (p.method == 16) {
      EXPECT_EQ(r.U16(), 0x362u) << p.name;
    }
    if (p.errorCode) {
      EXPECT_EQ(r.Error().code, p.errorCode) << p.name;
    }
  }
  ASSERT_TRUE(c->Call(LoginRequest(c->ConnectionId(), kPassword)).IsOK());
  ExpectPingOK(*c, "after the refusals");
}

// Object ids other than the connection id end the session with 0x82513 and the id in hex.
TEST(Sessions, UnknownObjectIdsEndTheSession) {
  SessionServer server;
  for (uint32_t id : {0u, 0xABCDu}) {
    auto c = Open(server.port());
    c->Send(Request(id, 3));
    Reply r = c->Receive();
    ASSERT_TRUE(r.IsNotice());
    const Reply::ErrorInfo e = r.Error();
    EXPECT_EQ(e.code, 0x82513u);
    EXPECT_EQ(r.version, 0u);
    EXPECT_TRUE(c->WaitForClose());
  }
  // After a login the notice carries the client's version.
  auto c = OpenLoggedIn(server.port());
  c->Send(Request(c->ConnectionId() + 1000, 3));
  ExpectNoticeThenClose(*c, 0x82513, 0x362, "logged in");
  EXPECT_NE(server.Logs().find("ERROR 0x82513"), std::string::npos);
}

// After a login an unknown session code closes the connection without a reply.
TEST(Sessions, WrongRequestClosesSilently) {
  SessionServer server;
  auto c = OpenLoggedIn(server.port());
  c->Send(Request(c->ConnectionId(), 5));
  EXPECT_TRUE(c->WaitForClose());
  auto d = OpenLoggedIn(server.port());
  d->Send(Request(d->ConnectionId(), 2));  // disconnect: no reply either
  EXPECT_TRUE(d->WaitForClose());
  server.Stop();
  const std::string logs = server.Logs();
  EXPECT_NE(logs.find("ERROR: Wrong request\n"), std::string::npos);
  EXPECT_NE(logs.find("Closing connection.\n"), std::string::npos);
}

// ---- keep-alive and pipelining

TEST(Sessions, KeepAliveIsNeverAnswered) {
  SessionServer server;
  auto c = Open(server.port());
  // Before and after the login: the ping's reply is the first packet that comes back.
  c->Send(Request(c->ConnectionId(), lclient::kKeepAlive));
  ExpectPingOK(*c, "before login");
  ASSERT_TRUE(c->Call(LoginRequest(c->ConnectionId(), kPassword)).IsOK());
  c->Send(Request(c->ConnectionId(), lclient::kKeepAlive));
  c->Send(Request(0x12345, lclient::kKeepAlive));  // whatever its object id
  ExpectPingOK(*c, "after login");
}

TEST(Sessions, PipelinedRequestsAnsweredInOrder) {
  SessionServer server;
  {
    auto c = Open(server.port());
    const uint32_t id = c->ConnectionId();
    Bytes all = Concat({LoginRequest(id, kPassword).Encode(), Request(id, SessionCommands::kPing).Encode(),
                        Request(id, lclient::kKeepAlive).Encode(), Request(id, 16, 0x352).Encode(),
                        Request(id, 4).Encode(), Request(id, SessionCommands::kPing).Encode()});
    c->SendBytes(all);
    EXPECT_TRUE(c->Receive().IsOK());  // login
    EXPECT_TRUE(c->Receive().IsOK());  // ping
    Reply highest = c->Receive();
    EXPECT_EQ(highest.version, 0x360u);
    EXPECT_EQ(highest.U16(), 0x362u);
    Reply last = c->Receive();
    EXPECT_TRUE(last.IsOK());
    EXPECT_EQ(last.paramCount, 1u);
    EXPECT_TRUE(c->Receive().IsOK());  // ping
  }
  // A refused request in the middle: the requests behind it, already read ahead, are served.
  {
    auto c = Open(server.port());
    const uint32_t id = c->ConnectionId();
    c->SendBytes(Concat({Request(id, 4).Encode(), LoginRequest(id, kPassword).Encode(), Request(id, SessionCommands::kPing).Encode()}));
    EXPECT_EQ(c->Receive().Error().code, 0x8250Fu);
    EXPECT_TRUE(c->Receive().IsOK());
    EXPECT_TRUE(c->Receive().IsOK());
  }
}

// A request in the compression envelope is served like a plain one.
TEST(Sessions, EnvelopedRequest) {
  SessionServer server;
  auto c = Open(server.port());
  Request login = LoginRequest(c->ConnectionId(), kPassword);
  Bytes padding(3000, 'x');
  login.Data(padding);  // parameters after the four of a login are not read
  ASSERT_GT(login.EncodePlain().size(), lclient::kCompressAbove);
  ASSERT_TRUE(c->Call(login).IsOK());
  ExpectPingOK(*c, "after the enveloped login");
}

// ---- malformed packets

struct MalformedCase {
  const char* name;
  Bytes bytes;     // sent right after the greeting; the server consumes all of them
  uint32_t code;   // the notice
};

Bytes PlainHeader(uint32_t total, uint16_t version) {
  return Concat({U32(0xF2F2F2F2), U32(total), {uint8_t(version >> 8), uint8_t(version)}});
}

std::vector<MalformedCase> MalformedCases(uint32_t id) {
  Bytes ping = Request(id, SessionCommands::kPing).EncodePlain();
  Bytes badTrailer = ping;
  badTrailer[badTrailer.size() - 1] = 0;
  Bytes enveloped = lclient::Envelop(ping);
  Bytes wrongLength = enveloped;
  wrongLength[11] = uint8_t(wrongLength[11] + 5);  // uncompressed length 5 more than inflated
  Bytes corrupt = Concat({U32(0xF5F5F5F5), U32(28), U32(uint32_t(ping.size())), U32(8),
                          {0x78, 0xDA, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, U32(0xF6F6F6F6)});
  return {
      {"BadMagic", U32(0x41424344), 0x82515},
      {"VersionNotAccepted", PlainHeader(30, 0x2FF), 0x82514},
      {"LengthBelowHeader", PlainHeader(29, 0x362), 0x82515},
      {"LengthBeyond64MiB", PlainHeader(64u * 1024 * 1024 + 1, 0x362), 0x82515},
      {"LengthFFFFFFFF", PlainHeader(0xFFFFFFFF, 0x362), 0x82515},
      {"BadTrailer", badTrailer, 0x82515},
      {"EnvelopeTooSmall", Concat({U32(0xF5F5F5F5), U32(28), U32(10), U32(8)}), 0x82515},
      {"EnvelopeLengthMismatch", wrongLength, 0x82515},
      {"EnvelopeCorrupt", corrupt, 0x82515},
  };
}

// Each malformed packet gets its notice and closes only its own connection; a connection
// beside it keeps being served.
TEST(Sessions, MalformedPacketsGetTheirNotice) {
  SessionServer server;
  auto bystander = OpenLoggedIn(server.port());
  for (const MalformedCase& m : MalformedCases(0)) {
    auto c = Open(server.port());
    // The id of this connection goes into the packets that need one.
    std::vector<MalformedCase> own = MalformedCases(c->ConnectionId());
    const MalformedCase* mine = nullptr;
    for (const MalformedCase& o : own)
      if (std::string(o.name) == m.name) mine = &o;
    c->SendBytes(mine->bytes);
    ExpectNoticeThenClose(*c, m.code, 0, m.name);
    ExpectPingOK(*bystander, std::string("beside ") + m.name);
  }
}

// Malformed parameters are error replies: the session stays and is served after them.
TEST(Sessions, MalformedParametersGetErrorReplies) {
  SessionServer server;
  auto c = Open(server.port());
  const uint32_t id = c->ConnectionId();
  const Request cases[] = {
      Request(id, 1),                                            // no parameter at all
      Request(id, 1).Str("utf-16").I16(1).I32(0x7FFFFFFF),       // a name longer than the packet
      Request(id, 1).Str("utf-16").I16(1).I32(-5),               // a negative length
      Request(id, 1).Str("utf-16").I16(1).Str16(u"tester"),      // no digest
  };
  for (const Request& bad : cases) {
    Reply r = c->Call(bad);
    ASSERT_TRUE(r.IsError()) << std::hex << r.methodCode;
    EXPECT_EQ(r.Error().code, 0x82515u);
  }
  ASSERT_TRUE(c->Call(LoginRequest(id, kPassword)).IsOK());
  ExpectPingOK(*c, "after the refused logins");
}

// ---- vanished clients

TEST(Sessions, ClientKilledMidPacket) {
  SessionServer server;
  auto bystander = OpenLoggedIn(server.port());
  for (int round = 0; round < 2; ++round) {
    auto c = OpenLoggedIn(server.port());
    Bytes ping = Request(c->ConnectionId(), SessionCommands::kPing).EncodePlain();
    // Half a header, or a header whose body never comes.
    ping.resize(round == 0 ? 7 : 20);
    c->SendBytes(ping);
    c.reset();  // the socket closes mid-packet
  }
  ExpectPingOK(*bystander, "after the vanished clients");
  // The server noticed both ends without a reply to anyone.
  for (int i = 0; i < 50 && server.Logs().find("Client has been suddenly disconnected") == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_NE(server.Logs().find("Client has been suddenly disconnected \n"), std::string::npos);
  ExpectPingOK(*bystander, "at the end");
}

// ---- many connections

TEST(Sessions, TwoHundredConnectionsAtOnce) {
  ServerOptions options;
  options.threads = 5;
  SessionServer server(options);
  std::vector<std::unique_ptr<lclient::Connection>> connections(200);
  std::atomic<int> failures{0};
  std::vector<std::thread> openers;
  for (int t = 0; t < 8; ++t) {
    openers.emplace_back([&, t] {
      for (size_t i = size_t(t); i < connections.size(); i += 8) {
        try {
          connections[i] = Open(server.port());
        } catch (const lclient::ClientError&) {
          ++failures;
        }
      }
    });
  }
  for (auto& t : openers) t.join();
  ASSERT_EQ(failures.load(), 0);
  // All are open at once; each logs in and pings from a thread of its own group.
  std::vector<std::thread> clients;
  for (int t = 0; t < 8; ++t) {
    clients.emplace_back([&, t] {
      for (size_t i = size_t(t); i < connections.size(); i += 8) {
        try {
          auto& c = *connections[i];
          if (!c.Call(LoginRequest(c.ConnectionId(), kPassword)).IsOK()) ++failures;
          if (!c.Call(Request(c.ConnectionId(), SessionCommands::kPing)).IsOK()) ++failures;
        } catch (const lclient::ClientError&) {
          ++failures;
        }
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(failures.load(), 0);
  // Connection ids are the distinct socket handles.
  std::set<uint32_t> ids;
  for (auto& c : connections) ids.insert(c->ConnectionId());
  EXPECT_EQ(ids.size(), connections.size());
}

// ---- the end of the server

// The scheduler thread runs beside the sessions and ends with the stop.
TEST(Sessions, StopSendsForcedCloseToEveryClient) {
  ServerOptions options;
  options.schedule = true;
  SessionServer server(options);
  std::vector<std::unique_ptr<lclient::Connection>> loggedIn;
  for (int i = 0; i < 3; ++i) loggedIn.push_back(OpenLoggedIn(server.port()));
  auto anonymous = Open(server.port());
  ExpectPingOK(*anonymous, "not logged in");
  EXPECT_EQ(server.Stop(), 0);
  for (auto& c : loggedIn) ExpectNoticeThenClose(*c, 0x8250B, 0x362, "logged in");
  ExpectNoticeThenClose(*anonymous, 0x8250B, 0, "not logged in");
  const std::string logs = server.Logs();
  size_t forced = 0;
  for (size_t at = logs.find("Connection forcedly closed.\n"); at != std::string::npos;
       at = logs.find("Connection forcedly closed.\n", at + 1))
    ++forced;
  EXPECT_EQ(forced, 4u);
  EXPECT_NE(logs.find("): Scheduler started\n"), std::string::npos);
  EXPECT_NE(logs.find("): Scheduler terminated\n"), std::string::npos);
}

// The shortest idle time-out (one minute): the idle client gets 0x82509 and is closed; a
// client whose last request was a ping is spared until another request ends.
TEST(Sessions, IdleTimeout) {
  ServerOptions options;
  options.idleMinutes = 1;
  SessionServer server(options);
  auto idle = OpenLoggedIn(server.port());
  auto pinged = OpenLoggedIn(server.port());
  ExpectPingOK(*pinged, "before the wait");
  // The check runs every minute: the notice comes within about two; each Receive waits ten
  // seconds at most.
  Reply r = [&] {
    for (int i = 0; i < 20; ++i) {
      try {
        return idle->Receive();
      } catch (const lclient::ClientError&) {
      }
    }
    return Reply();
  }();
  ASSERT_TRUE(r.IsNotice());
  EXPECT_EQ(r.Error().code, 0x82509u);
  EXPECT_EQ(r.version, 0x362u);
  EXPECT_TRUE(idle->WaitForClose());
  // The pinged session is still served.
  ExpectPingOK(*pinged, "after the idle check");
  const std::string logs = server.Logs();
  EXPECT_NE(logs.find("Connection idle timeout reached\n"), std::string::npos);
  EXPECT_NE(logs.find("Closing connection.\n"), std::string::npos);
}

// ---- the SSL port

TEST(Sessions, SslPort) {
  ServerOptions options;
  options.ssl = true;
  SessionServer server(options);
  auto c = Open(server.sslPort(), true);
  const uint32_t id = c->ConnectionId();
  // Several requests in one write: the later ones wait inside TLS, not on the socket.
  c->SendBytes(Concat({LoginRequest(id, kPassword).Encode(), Request(id, SessionCommands::kPing).Encode(), Request(id, 16).Encode()}));
  EXPECT_TRUE(c->Receive().IsOK());
  EXPECT_TRUE(c->Receive().IsOK());
  EXPECT_EQ(c->Receive().U16(), 0x362u);
  c->Send(Request(0x777, SessionCommands::kPing));
  ExpectNoticeThenClose(*c, 0x82513, 0x362, "ssl unknown id");
  auto plain = OpenLoggedIn(server.port());
  ExpectPingOK(*plain, "plain beside ssl");
  EXPECT_NE(server.Logs().find("SSL connection established with '127.0.0.1:"), std::string::npos);
}
