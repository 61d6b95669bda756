// The server at the end of its memory: with the host's address space limited (prlimit), a
// request whose work, reply or packet finds no memory is answered with an error that says
// so, never 0x8250D, and the session and the server go on.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "DatabaseClient.h"
#include "SessionServer.h"

using dbclient::Client;
using lclient::Bytes;
using lclient::Reply;
using lclient::Request;
using namespace sessions;

namespace {

const uint32_t kPing = 3;
const uint32_t kOutOfMemory = 0x82523;
const uint32_t kUnknownError = 0x8250D;
const uint32_t kSqlError = 0x51505;

// The host's address space now (VmSize), in bytes.
long long AddressSpaceOf(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    std::istringstream fields(line);
    std::string key;
    long long kib = 0;
    fields >> key >> kib;
    if (key == "VmSize:") return kib * 1024;
  }
  return -1;
}

// Limits the host's address space to what it takes now and `room` bytes more (0: no limit).
void LimitAddressSpace(pid_t pid, long long room) {
  const long long now = AddressSpaceOf(pid);
  ASSERT_GT(now, 0);
  rlimit limit{};
  ASSERT_EQ(prlimit(pid, RLIMIT_AS, nullptr, &limit), 0);
  // The soft limit only, so that it can be raised again.
  limit.rlim_cur = room == 0 ? limit.rlim_max : std::min<rlim_t>(limit.rlim_max, rlim_t(now + room));
  ASSERT_EQ(prlimit(pid, RLIMIT_AS, &limit, nullptr), 0);
}

// A select whose reply is `bytes` of random data (which compression does not shrink).
Request BigSelect(uint32_t db, size_t bytes) {
  const std::string sql = "SELECT randomblob(" + std::to_string(bytes) + ")";
  return Request(db, dbclient::kSqlSelect).Str16(lclient::Utf16(sql)).I16(1).I16(2).I16(1).U32(0);
}

// The answer to a request that may find no memory: OK, or an error that names memory.
void ExpectOkOrOutOfMemory(const Reply& reply, const std::string& what) {
  SCOPED_TRACE(what);
  Reply r = reply;
  if (!r.IsError()) {
    EXPECT_TRUE(r.IsOK());
    return;
  }
  const Reply::ErrorInfo e = r.Error();
  EXPECT_NE(e.code, kUnknownError) << e.text;
  if (e.code == kOutOfMemory)
    EXPECT_NE(e.text.find("memory ran out"), std::string::npos) << e.text;
  else
    EXPECT_TRUE(e.code == kSqlError && e.text.find("out of memory") != std::string::npos) << e.code << ": " << e.text;
}

bool SelectOneAnswers(Client& c, uint32_t db) {
  Reply r = c.Call(BigSelect(db, 1));
  return r.IsOK();
}

}  // namespace

// Replies and packets that find no memory are refused with 0x82523; the session that sent
// them, and everyone else, go on.
TEST(Memory, AllocationFailuresAreRefusedAndEveryoneGoesOn) {
  ServerOptions options;
  options.threads = 5;
  options.verboseLevel = 2;
  SessionServer server(options);
  Client hog(server);
  Client other(server);
  const uint32_t db = hog.CreateDatabase("m");
  const uint32_t otherDb = other.NewDatabase("m");
  ASSERT_TRUE(other.Call(otherDb, dbclient::kOpen).IsOK());
  ASSERT_TRUE(SelectOneAnswers(other, otherDb));

  int refused = 0;
  // Replies: the blob, its row in the cursor, the reply and its envelope cannot all fit.
  LimitAddressSpace(server.pid(), 150ll << 20);
  for (size_t bytes : {20u << 20, 40u << 20, 60u << 20}) {
    Reply r = hog.Call(BigSelect(db, bytes));
    if (r.IsError()) ++refused;
    ExpectOkOrOutOfMemory(r, "a select of " + std::to_string(bytes) + " bytes");
    EXPECT_TRUE(hog.Call(hog.Id(), kPing).IsOK());
    EXPECT_TRUE(SelectOneAnswers(other, otherDb));
  }
  EXPECT_GT(refused, 0);

  // A packet whose bytes find no room is read to its end and refused; the next one is served.
  LimitAddressSpace(server.pid(), 16ll << 20);
  const std::string text = "SELECT '" + std::string(60u << 20, 'a') + "'";
  Request huge(db, dbclient::kSqlSelect);
  huge.Str(text).I16(1).I16(2).I16(1).U32(0);
  hog.c->SendBytes(huge.EncodePlain());
  Reply dropped = hog.c->Receive();
  ASSERT_TRUE(dropped.IsError());
  const Reply::ErrorInfo e = dropped.Error();
  EXPECT_EQ(e.code, kOutOfMemory) << e.text;
  EXPECT_NE(e.text.find("The server's memory ran out for this request"), std::string::npos) << e.text;
  EXPECT_TRUE(hog.Call(hog.Id(), kPing).IsOK());
  EXPECT_TRUE(SelectOneAnswers(hog, db));
  EXPECT_TRUE(SelectOneAnswers(other, otherDb));

  LimitAddressSpace(server.pid(), 0);
  EXPECT_TRUE(SelectOneAnswers(hog, db));
  EXPECT_EQ(Count(server.Logs(), "0x8250D"), 0u);
  EXPECT_EQ(server.Stop(), 0);
}
