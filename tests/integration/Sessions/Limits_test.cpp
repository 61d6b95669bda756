// What one connection can make the server hold. Before a login a packet may announce at
// most 64 KiB: a longer header ends the connection with its notice before anything is
// taken for the body. At any time the server holds what actually arrived of a packet, not
// what its header announces.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "DatabaseClient.h"
#include "SessionServer.h"

using lclient::Bytes;
using lclient::Reply;
using lclient::Request;
using namespace sessions;

namespace {

// The host's resident and data (heap and anonymous mappings) sizes in KiB.
struct Memory {
  long residentKiB = -1, dataKiB = -1;
};

Memory MemoryOf(pid_t pid) {
  Memory m;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    std::istringstream fields(line);
    std::string key;
    long value = 0;
    fields >> key >> value;
    if (key == "VmRSS:") m.residentKiB = value;
    if (key == "VmData:") m.dataKiB = value;
  }
  return m;
}

// The first 10 bytes of a plain packet that announces `total` bytes.
Bytes Header(uint32_t total) {
  return {0xF2, 0xF2, 0xF2, 0xF2, uint8_t(total >> 24), uint8_t(total >> 16), uint8_t(total >> 8), uint8_t(total),
          0x03, 0x62};
}

const uint32_t kSixtyMiB = 60u * 1024 * 1024;
const long kAllowedGrowthKiB = 32 * 1024;

}  // namespace

TEST(Limits, LargePreLoginHeadersEndTheirConnectionAndCostNothing) {
  SessionServer server;
  const Memory before = MemoryOf(server.pid());
  ASSERT_GT(before.residentKiB, 0);
  for (int i = 0; i < 100; ++i) {
    auto c = Open(server.port());
    c->SendBytes(Header(kSixtyMiB));
    lclient::Reply r = c->Receive();
    ASSERT_TRUE(r.IsNotice()) << "connection " << i;
    EXPECT_EQ(r.Error().code, 0x82515u);
    EXPECT_TRUE(c->WaitForClose());
  }
  const Memory after = MemoryOf(server.pid());
  EXPECT_LT(after.residentKiB - before.residentKiB, kAllowedGrowthKiB);
  EXPECT_LT(after.dataKiB - before.dataKiB, kAllowedGrowthKiB);
  // A login is far below the bound and goes through as before.
  auto c = OpenLoggedIn(server.port());
  EXPECT_TRUE(c->Call(Request(c->ConnectionId(), 3)).IsOK());
}

// After a login a header may announce up to 64 MiB: twenty connections that announce 60 MiB
// and send 10 bytes make the server hold about what arrived, while another client is served.
TEST(Limits, AnnouncedLengthIsNotHeldBeforeItArrives) {
  SessionServer server;
  const Memory before = MemoryOf(server.pid());
  std::vector<std::unique_ptr<lclient::Connection>> waiting;
  for (int i = 0; i < 20; ++i) {
    waiting.push_back(OpenLoggedIn(server.port()));
    waiting.back()->SendBytes(Header(kSixtyMiB));
  }
  auto bystander = OpenLoggedIn(server.port());
  EXPECT_TRUE(bystander->Call(Request(bystander->ConnectionId(), 3)).IsOK());
  const Memory after = MemoryOf(server.pid());
  EXPECT_LT(after.residentKiB - before.residentKiB, kAllowedGrowthKiB);
  EXPECT_LT(after.dataKiB - before.dataKiB, kAllowedGrowthKiB);
}

// Each cursor kept on the server once held up to ~1.7 GB and nothing bounded how many one
// session kept: 200 cursors of 6 MB each reach the session's bound (1 GiB) before the last
// of them, the refusal names the bound, and the session goes on; a cursor let go makes room.
TEST(Limits, TheCursorsOneSessionKeepsAreBounded) {
  SessionServer server;
  dbclient::Client c(server);
  const uint32_t db = c.CreateDatabase("kept");
  std::vector<uint32_t> cursors;
  std::string refusal;
  for (int i = 0; i < 200 && refusal.empty(); ++i) {
    Reply r = c.Call(Request(db, dbclient::kSqlSelect).Str16(lclient::Utf16("SELECT zeroblob(6000000)")).I16(2).I16(2).I16(1).U32(0));
    if (r.IsError()) {
      const auto error = r.Error();
      EXPECT_EQ(error.code, 0x51505u);
      refusal = error.text;
    } else if (r.Bool()) {
      cursors.push_back(r.Proxy());
    }
  }
  EXPECT_NE(refusal.find("the session's cursors take more than 1073741824 bytes"), std::string::npos) << refusal;
  EXPECT_GT(cursors.size(), 150u);
  EXPECT_LT(cursors.size(), 200u);
  EXPECT_TRUE(c.Call(c.Id(), 3).IsOK());
  EXPECT_EQ(c.Texts(db, "SELECT 'still served'"), std::vector<std::string>{"still served"});
  ASSERT_TRUE(c.Call(cursors.back(), 0xC).IsOK());  // Release

  Reply again = c.Call(Request(db, dbclient::kSqlSelect).Str16(lclient::Utf16("SELECT zeroblob(6000000)")).I16(2).I16(2).I16(1).U32(0));
  EXPECT_TRUE(again.IsOK()) << (again.IsError() ? again.Error().text : "");
}
