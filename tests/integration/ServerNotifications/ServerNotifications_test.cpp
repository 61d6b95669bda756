// The server's own start, restart and stop against a GNTP listener of the test's own:
// one registration per process; "lServer error" and the clean-up's "lServer stopped" for a
// start whose plain port is taken; "lServer started" once; "lServer stopped" at the restart
// and at the stop.
#include <gtest/gtest.h>

#include <poll.h>
#include <stdlib.h>

#include <fstream>
#include <string>

#include "LoopbackListener.h"
#include "LoopbackTools.h"
#include "Server/LSRV_I_Server.h"
#include "Utilities/Notifications.h"

namespace {

std::string Notification(const std::string& kind) {
  return "GNTP/1.0 NOTIFY NONE \r\nApplication-Name: lServer\r\nNotification-Name: " + kind +
         "\r\nNotification-Title: lServer\r\nNotification-Text: " + kind + "\r\n\r\n";
}

}  // namespace

TEST(ServerNotifications, FailedStartStartRestartStop) {
  char folder[] = "/tmp/lserver_notify_XXXXXX";
  ASSERT_NE(::mkdtemp(folder), nullptr);
  const int port = loopback::FreePort();

  // The plain port is taken at first, so the first start fails.
  int busy = 0;
  const int taken = LoopbackListener::BindLoopback(SOCK_STREAM, &busy);
  ::listen(taken, 1);
  auto writeIni = [&](int plainPort) {
    std::ofstream ini(std::string(folder) + "/notify.ini");
    ini << "[GENERAL]\nPort=" << plainPort << "\nThreads=2\n[HTTP]\nPort_HTTP=0\n[SSL]\nPort_SSL=0\n"
        << "[SNMP]\nPort_SNMP=0\n[BONJOUR]\nBonjourEnable=0\n[SCHEDULE]\nScheduleEnable=0\n"
        << "[LOGGING]\nLogToConsole=0\nLogToFile=0\nLogToSysLog=0\n";
  };
  writeIni(busy);

  LoopbackListener listener(true, LoopbackListener::Reply::kSuccess, 6);
  SetNotificationHost(listener.host().c_str());
  const std::string program = std::string(folder) + "/lserver";
  const char* argv[] = {program.c_str(), nullptr};
  ASSERT_EQ(LorandelServerInitialize(1, argv), 1);
  LSRV_I_Server* server = GetLorandelServerInstance();
  ASSERT_NE(server, nullptr);
  server->SetName("notify");
  ASSERT_EQ(server->Start(), -1);
  ::close(taken);
  writeIni(port);
  ASSERT_EQ(server->Start(), 0);
  ASSERT_EQ(server->Restart(), 0);
  ASSERT_EQ(server->Stop(), 0);
  server->Wait(0);

  listener.Join();
  const auto got = listener.messages();
  ASSERT_EQ(got.size(), 6u);
  EXPECT_EQ(got[0].compare(0, 24, "GNTP/1.0 REGISTER NONE \r"), 0) << got[0];
  EXPECT_EQ(got[1], Notification("lServer error"));
  EXPECT_EQ(got[2], Notification("lServer stopped"));
  EXPECT_EQ(got[3], Notification("lServer started"));
  EXPECT_EQ(got[4], Notification("lServer stopped"));
  EXPECT_EQ(got[5], Notification("lServer stopped"));
  // Every notification is sent before the call that causes it returns: a fifth one would
  // already wait in the listen queue.
  pollfd p{listener.fd(), POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 0), 0);

  LorandelServerUninitialize();
  std::system((std::string("rm -rf ") + folder).c_str());
}
