// The GNTP client against listeners of the test's own on free loopback ports.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "HexBytes.h"
#include "LoopbackListener.h"
#include "Utilities/GntpNotifier.h"
#include "Utilities/Notifications.h"

using Reply = LoopbackListener::Reply;

namespace {

const char* const kKinds[] = {"lServer started", "lServer stopped", "lServer error",
                              "Schedule started", "Schedule finished"};

// The registration of the server's five kinds, byte for byte (note the two trailing blanks).
const char kRegistration[] =
    "GNTP/1.0 REGISTER NONE \r\n"
    "Application-Name: lServer \r\n"
    "Notifications-Count: 5\r\n"
    "\r\n"
    "Notification-Name: lServer started\r\n"
    "Notification-Display-Name: lServer started\r\n"
    "Notification-Enabled: True\r\n"
    "\r\n"
    "Notification-Name: lServer stopped\r\n"
    "Notification-Display-Name: lServer stopped\r\n"
    "Notification-Enabled: True\r\n"
    "\r\n"
    "Notification-Name: lServer error\r\n"
    "Notification-Display-Name: lServer error\r\n"
    "Notification-Enabled: True\r\n"
    "\r\n"
    "Notification-Name: Schedule started\r\n"
    "Notification-Display-Name: Schedule started\r\n"
    "Notification-Enabled: True\r\n"
    "\r\n"
    "Notification-Name: Schedule finished\r\n"
    "Notification-Display-Name: Schedule finished\r\n"
    "Notification-Enabled: True\r\n"
    "\r\n";

std::string Notification(const std::string& kind) {
  return "GNTP/1.0 NOTIFY NONE \r\n"
         "Application-Name: lServer\r\n"
         "Notification-Name: " + kind + "\r\n"
         "Notification-Title: lServer\r\n"
         "Notification-Text: " + kind + "\r\n"
         "\r\n";
}

// A loopback port on which nobody listens.
int ClosedPort() {
  int port = 0;
  ::close(LoopbackListener::BindLoopback(SOCK_STREAM, &port));
  return port;
}

}  // namespace

// Success, error and silent listeners: what goes on the wire, what reaches stderr, and that
// the client always ends the exchange and closes its socket.
TEST(GntpNotifier, TcpExchangesByListenerReply) {
  struct {
    Reply reply;
    const char* stderrText;
  } const cases[] = {
      {Reply::kSuccess, ""},
      {Reply::kError, "failed to register notification\nfailed to post notification\n"},
      {Reply::kCloseAtOnce, ""},
  };
  for (const auto& c : cases) {
    LoopbackListener listener(true, c.reply, 2);
    testing::internal::CaptureStderr();
    GntpNotifier notifier(kGntpTransportTcp, nullptr, "lServer", kKinds, 5,
                          listener.host().c_str());
    notifier.Notify("lServer started", "lServer", "lServer started");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.stderrText);
    listener.Join();
    const auto got = listener.messages();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], kRegistration);
    EXPECT_EQ(got[1], Notification("lServer started"));
    if (c.reply != Reply::kCloseAtOnce) {
      EXPECT_EQ(listener.closedByClient(), 2);
    }
  }
}

// A listener that takes the message and never answers: the reply wait gives up by itself
// and the client closes the connection.
TEST(GntpNotifier, SilentListenerDoesNotHoldTheCaller) {
  LoopbackListener listener(true, Reply::kNever, 1);
  testing::internal::CaptureStderr();
  GntpNotifier notifier(kGntpTransportTcp, nullptr, "lServer", kKinds, 5,
                        listener.host().c_str());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  listener.Join();
  ASSERT_EQ(listener.messages().size(), 1u);
  EXPECT_EQ(listener.messages()[0], kRegistration);
  EXPECT_EQ(listener.closedByClient(), 1);
}

TEST(GntpNotifier, NoListenerPrintsConnectErrors) {
  const std::string host = "localhost:" + std::to_string(ClosedPort());
  testing::internal::CaptureStderr();
  GntpNotifier notifier(kGntpTransportTcp, nullptr, "lServer", kKinds, 5, host.c_str());
  notifier.Notify("lServer stopped", "lServer", "lServer stopped");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "connect: Connection refused\nconnect: Connection refused\n");

  testing::internal::CaptureStderr();
  GntpNotifier unresolvable(kGntpTransportTcp, nullptr, "lServer", kKinds, 5, "no-such-host.invalid:1");
  EXPECT_EQ(testing::internal::GetCapturedStderr().compare(0, 15, "gethostbyname: "), 0);
}

TEST(GntpNotifier, PasswordFormOfTheAuthenticationField) {
  const unsigned char salt[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(GntpNotifier::AuthField("secret", salt),
            "MD5:DE9F0B8438D679E4B4B42BCF36B317B4.0102030405060708");

  // On the wire: a fresh salt of bytes 1..255 per message, the hash made from it.
  LoopbackListener listener(true, Reply::kSuccess, 2);
  const char* kinds[] = {"A"};
  GntpNotifier notifier(kGntpTransportTcp, "secret", "App", kinds, 1, listener.host().c_str());
  notifier.Notify("A", "T", "X");
  listener.Join();
  const auto got = listener.messages();
  ASSERT_EQ(got.size(), 2u);
  const std::regex first("GNTP/1.0 (REGISTER|NOTIFY) NONE MD5:([0-9A-F]{32})\\.([0-9A-F]{16})\r\n");
  std::string salts[2];
  for (int i = 0; i < 2; ++i) {
    std::smatch m;
    const std::string line = got[i].substr(0, got[i].find("\r\n") + 2);
    ASSERT_TRUE(std::regex_match(line, m, first)) << line;
    unsigned char s[8];
    for (int b = 0; b < 8; ++b) {
      s[b] = (unsigned char)std::stoul(m[3].str().substr(2 * b, 2), nullptr, 16);
      EXPECT_NE(s[b], 0);
    }
    EXPECT_EQ("MD5:" + m[2].str() + "." + m[3].str(), GntpNotifier::AuthField("secret", s));
    salts[i] = m[3].str();
  }
  EXPECT_NE(salts[0], salts[1]);
  EXPECT_EQ(got[1].substr(got[1].find("\r\n") + 2),
            "Application-Name: App\r\nNotification-Name: A\r\nNotification-Title: T\r\n"
            "Notification-Text: X\r\n\r\n");
}

// Legacy datagrams: the registration and the notification byte for byte, each closed by
// the MD5 of the message followed by the password.
TEST(GntpNotifier, LegacyUdpDatagrams) {
  LoopbackListener listener(false, Reply::kSuccess, 2);
  const char* kinds[] = {"A", "BC"};
  GntpNotifier notifier(kGntpTransportUdp, "pw", "lServer", kinds, 2, listener.host().c_str());
  notifier.Notify("A", "Title", "Text");
  listener.Join();
  const auto got = listener.messages();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(Hex(got[0]),
            "0100000702026c536572766572000141000242430001"
            "5763156f82bf24429ef013adef004730");
  EXPECT_EQ(Hex(got[1]),
            "010100000001000500040007415469746c65546578746c536572766572"
            "2863107730a54ca9b50a8d17a4570d62");
}

// The server's entry points: one registration per process whatever the number of opens,
// then each kind as it is posted. (Only this test makes the process's notifier.)
TEST(Notifications, RegisterOnceThenEachKind) {
  NotifyServerStarted();  // before InitNotifications: nothing, no connection
  LoopbackListener listener(true, Reply::kSuccess, 6);
  SetNotificationHost(listener.host().c_str());
  InitNotifications();
  InitNotifications();  // a restart: no second registration
  NotifyServerStarted();
  NotifyServerStopped();
  NotifyServerError();
  NotifyScheduleStarted();
  NotifyScheduleFinished();
  listener.Join();
  const auto got = listener.messages();
  ASSERT_EQ(got.size(), 6u);
  EXPECT_EQ(got[0], kRegistration);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(got[1 + i], Notification(kKinds[i]));
}
