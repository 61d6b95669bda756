// The server at the end of its memory: with the host's address space limited (prlimit), a
// request whose work, reply or packet finds no memory is answered with an error that says
// so, never 0x8250D, and the session and the server go on; replies that nobody reads stay
// within the bound of all outgoing queues, and their memory goes back when they go; one
// session holds a bounded number of objects and lets them go in steps at its end; the
// cursors' bound counts the memory they take.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "DatabaseClient.h"
#include "MethodCodes.h"
#include "OtherClients.h"
#include "SessionServer.h"

using dbclient::Client;
using lclient::Bytes;
using lclient::Reply;
using lclient::Request;
using namespace sessions;

namespace {

using namespace methods;
const uint32_t kOutOfMemory = 0x82523;
const uint32_t kUnknownError = 0x8250D;
const uint32_t kSqlError = 0x51505;

// A size of the host's /proc status ("VmSize:", "VmRSS:", "VmHWM:"), in bytes; -1 when absent.
long long StatusBytes(pid_t pid, const std::string& name) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    std::istringstream fields(line);
    std::string key;
    long long kib = 0;
    fields >> key >> kib;
    if (key == name) return kib * 1024;
  }
  return -1;
}

// The host's address space now.
long long AddressSpaceOf(pid_t pid) { return StatusBytes(pid, "VmSize:"); }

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
    EXPECT_TRUE(hog.Call(hog.Id(), SessionCommands::kPing).IsOK());
    EXPECT_TRUE(SelectOneAnswers(other, otherDb));
  }
  EXPECT_GT(refused, 0);

  // A packet whose bytes, or whose parameters as they are read, find no room is read to its
  // end and refused; the next one is served. (A statement text that long is refused unread:
  // the long text is a bound value.)
  LimitAddressSpace(server.pid(), 16ll << 20);
  Request huge(db, dbclient::kSqlSelect);
  huge.Str("SELECT length(?)").I16(1).I16(2).I16(1).U32(1);
  huge.BeginValue(19, 0, true, false).Str(std::string(60u << 20, 'a')).EndCompound();
  hog.c->SendBytes(huge.EncodePlain());
  Reply dropped = hog.c->Receive();
  ASSERT_TRUE(dropped.IsError());
  const Reply::ErrorInfo e = dropped.Error();
  EXPECT_EQ(e.code, kOutOfMemory) << e.text;
  EXPECT_NE(e.text.find("The server's memory ran out for this request"), std::string::npos) << e.text;
  EXPECT_TRUE(hog.Call(hog.Id(), SessionCommands::kPing).IsOK());
  EXPECT_TRUE(SelectOneAnswers(hog, db));
  EXPECT_TRUE(SelectOneAnswers(other, otherDb));

  LimitAddressSpace(server.pid(), 0);
  EXPECT_TRUE(SelectOneAnswers(hog, db));
  EXPECT_EQ(Count(server.Logs(), "0x8250D"), 0u);
  EXPECT_EQ(server.Stop(), 0);
}

namespace {

// The host's resident memory now and at its peak (VmRSS, VmHWM), in bytes.
struct Resident {
  long long now = -1, peak = -1;
};
Resident ResidentOf(pid_t pid) {
  Resident r;
  r.now = StatusBytes(pid, "VmRSS:");
  r.peak = StatusBytes(pid, "VmHWM:");
  return r;
}

// A logged-in connection whose receive buffer is small from the start, so that the replies
// it leaves unread wait in the server's queue rather than in the sockets' buffers.
std::unique_ptr<lclient::Connection> LoggedInWithSmallWindow(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  const int small = 4096;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  std::unique_ptr<lclient::Connection> c = lclient::Connection::Adopt(fd);
  c->ReadGreeting();
  EXPECT_TRUE(c->Call(LoginRequest(c->ConnectionId(), kPassword)).IsOK());
  return c;
}

// Resets the host's peak resident memory to what it holds now.
void ResetPeak(pid_t pid) {
  std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5";
}

}  // namespace

// Two hundred connections ask for replies of 8 MB each and never read them, with the host
// limited to 2 GiB of address space: the replies waiting in all queues stay within their
// bound of 512 MiB (the largest queues' connections are closed past it), an administrator
// is served, and the memory goes back when the connections go.
TEST(Memory, RepliesThatNobodyReadsAreBoundedOverAllConnections) {
  ServerOptions options;
  options.threads = 5;
  options.verboseLevel = 2;
  // Long enough that the transfer check closes none of them first.
  options.transferSeconds = 300;
  SessionServer server(options);
  // Its requests wait for the kernel behind all of the others' selects.
  lclient::Options patient;
  patient.timeoutSeconds = 120;
  std::unique_ptr<lclient::Connection> adminConnection = lclient::Connection::Connect(server.port(), patient);
  adminConnection->ReadGreeting();
  ASSERT_TRUE(adminConnection->Call(LoginRequest(adminConnection->ConnectionId(), kPassword)).IsOK());
  Client admin(std::move(adminConnection));
  const uint32_t db = admin.CreateDatabase("q");
  std::vector<std::unique_ptr<Client>> hogs;
  std::vector<uint32_t> hogDbs;
  for (int i = 0; i < 200; ++i) {
    hogs.emplace_back(new Client(LoggedInWithSmallWindow(server.port())));
    hogDbs.push_back(hogs.back()->NewDatabase("q"));
    ASSERT_TRUE(hogs.back()->Call(hogDbs.back(), dbclient::kOpen).IsOK());
  }
  ASSERT_TRUE(SelectOneAnswers(admin, db));
  // 32 others ping throughout: their worst wait against their quiet baseline.
  OtherClients pingers(server.port(), 32);
  const double quietPing = pingers.Quiet(1.0);
  ASSERT_LT(AddressSpaceOf(server.pid()), 2ll << 30);
  rlimit limit{};
  ASSERT_EQ(prlimit(server.pid(), RLIMIT_AS, nullptr, &limit), 0);
  limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, rlim_t(2) << 30);
  ASSERT_EQ(prlimit(server.pid(), RLIMIT_AS, &limit, nullptr), 0);
  const Resident before = ResidentOf(server.pid());
  ResetPeak(server.pid());

  for (size_t i = 0; i < hogs.size(); ++i) hogs[i]->c->Send(BigSelect(hogDbs[i], 8u << 20));
  // closes have stopped for three seconds; the pool threads are the selects' meanwhile.
  const std::string evicted = "were the most when those of all connections passed 536870912 bytes";
  const auto start = std::chrono::steady_clock::now();
  size_t closed = 0;
  auto lastClose = start;
  const auto since = [](std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
  };
  while (since(start) < 180 && (closed == 0 || since(lastClose) < 3)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    const size_t now = Count(server.Logs(), evicted);
    if (now != closed) {
      closed = now;
      lastClose = std::chrono::steady_clock::now();
    }
  }
  EXPECT_GT(closed, 0u);
  const Resident during = ResidentOf(server.pid());
  // envelope) with room to spare; 200 queues of 8 MB would take 1.6 GB (less what the sockets hold).
  EXPECT_LT(during.peak - before.now, (512ll << 20) + (300ll << 20)) << "peak " << during.peak << ", before " << before.now;
  EXPECT_TRUE(admin.Call(admin.Id(), SessionCommands::kPing).IsOK());
  EXPECT_TRUE(SelectOneAnswers(admin, db));
  const double pingWait = pingers.Take();
  EXPECT_LE(pingWait, 10 * quietPing + 1.0) << "their quiet baseline was " << quietPing << " s";

  hogs.clear();
  // What the queues held goes back once their connections have gone.
  Resident after = ResidentOf(server.pid());
  for (int i = 0; i < 100 && after.now - before.now > (100ll << 20); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    after = ResidentOf(server.pid());
  }
  EXPECT_LT(after.now - before.now, 100ll << 20) << "after " << after.now << ", before " << before.now;
  EXPECT_TRUE(SelectOneAnswers(admin, db));
  EXPECT_EQ(Count(server.Logs(), "0x8250D"), 0u);
  EXPECT_EQ(server.Stop(), 0);
}

namespace {

const uint32_t kTooManyObjects = 0x82525;

// Sends the requests back to back, a few hundred at a time, and reads their replies; the
// replies in order.
std::vector<Reply> Pipelined(lclient::Connection& c, const std::vector<Request>& requests) {
  std::vector<Reply> replies;
  for (size_t at = 0; at < requests.size(); at += 256) {
    const size_t end = std::min(requests.size(), at + 256);
    Bytes bytes;
    for (size_t i = at; i < end; ++i) {
      const Bytes one = requests[i].Encode();
      bytes.insert(bytes.end(), one.begin(), one.end());
    }
    c.SendBytes(bytes);
    for (size_t i = at; i < end; ++i) replies.push_back(c.Receive());
  }
  return replies;
}

size_t CountOk(const std::vector<Reply>& replies) {
  return size_t(std::count_if(replies.begin(), replies.end(), [](const Reply& r) { return r.IsOK(); }));
}

// CreateField of a long field without properties.
Request NewField(uint32_t table, const std::string& name) {
  Request r(table, dbclient::kCreateField);
  r.Str16(lclient::Utf16(name)).U32(8).U16(0).BeginCompound().U32(0).EndCompound();
  return r;
}

Request NewDatabaseObject(uint32_t connectionId) {
  Request r(connectionId, dbclient::kNewSqlDatabase);
  r.BeginCompound().UChar(u'.').UChar(u':').I16(1).U16(0).U16(20).I32(32).U32(1900).U32(2000).EndCompound();
  return r;
}

// The longest round trip of `client`'s SELECT 1 while `more` says go on (at least once).
template <class More>
double WorstSelectSeconds(Client& client, uint32_t db, More more) {
  double worst = 0;
  do {
    const auto sent = std::chrono::steady_clock::now();
    EXPECT_TRUE(SelectOneAnswers(client, db));
    worst = std::max(worst, std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count());
  } while (more());
  return worst;
}

}  // namespace

// MaxSessionObjects bounds the remote objects of every kind one session holds: the request
// that would make one more is refused with 0x82525, which names the bound, and the session
// goes on; an object released makes room again.
TEST(Memory, TheObjectsOfOneSessionAreBounded) {
  ServerOptions options;
  options.verboseLevel = 2;
  SessionServer server(options);
  Client admin(server);
  const uint32_t db = admin.CreateDatabase("o");
  Reply set = admin.Execute(db, "SET VARIABLE MaxSessionObjects = 100");
  ASSERT_TRUE(set.IsOK()) << (set.IsError() ? set.Error().text : "");

  Client holder(server);
  const uint32_t own = holder.NewDatabase("o");
  ASSERT_TRUE(holder.Call(own, dbclient::kOpen).IsOK());
  const uint32_t table = holder.CreateTable(own, "t");
  // 32 others, each with its database object (counted in its own session), run SELECT 1
  // throughout: their worst wait against their quiet baseline.
  OtherClients others(server.port(), 32, dbclient::SelectOneOn("o"));
  const double quiet = others.Quiet(1.0);
  std::vector<Request> requests;
  for (int i = 0; i < 40; ++i) requests.push_back(Request(holder.Id(), SessionCommands::kNewSqlConnection));
  for (int i = 0; i < 80; ++i) requests.push_back(NewDatabaseObject(holder.Id()));
  const std::vector<Reply> replies = Pipelined(*holder.c, requests);
  // The database object and its table, 40 SQL connections and the rest database objects.
  EXPECT_EQ(CountOk(replies), 98u);
  uint32_t last = 0;
  for (const Reply& r : replies) {
    if (r.IsOK()) {
      last = r.objectId;
      continue;
    }
    Reply e = r;
    const Reply::ErrorInfo error = e.Error();
    EXPECT_EQ(error.code, kTooManyObjects) << error.text;
    EXPECT_NE(error.text.find("100"), std::string::npos) << error.text;
  }
  // Fields count too; the session goes on, and a released object makes room for one more.
  Reply field = holder.Call(NewField(table, "f"));
  EXPECT_EQ(dbclient::ErrorCode(field), kTooManyObjects);
  EXPECT_TRUE(holder.Call(holder.Id(), SessionCommands::kPing).IsOK());
  EXPECT_TRUE(SelectOneAnswers(holder, own));
  ASSERT_NE(last, 0u);
  EXPECT_TRUE(holder.Call(last, Object::kRelease).IsOK());
  EXPECT_TRUE(holder.c->Call(NewDatabaseObject(holder.Id())).IsOK());
  EXPECT_EQ(dbclient::ErrorCode(holder.c->Call(NewDatabaseObject(holder.Id()))), kTooManyObjects);
  const double othersWait = others.Take();
  EXPECT_LE(othersWait, 10 * quiet + 1.0) << "their quiet baseline was " << quiet << " s";
  EXPECT_EQ(Count(server.Logs(), "0x8250D"), 0u);
}

// A session that ends holding 40,000 objects of several kinds lets them go in steps: another
// client's SELECT 1 waits meanwhile about as long as it does without it (it waited seconds
// when the end released them in one go).
TEST(Memory, ASessionThatEndsHoldingManyObjectsHoldsUpNobody) {
  ServerOptions options;
  options.verboseLevel = 2;
  options.threads = 5;
  SessionServer server(options);
  Client other(server);
  const uint32_t db = other.CreateDatabase("p");
  {
    Client holder(server);
    const uint32_t own = holder.NewDatabase("p");
    ASSERT_TRUE(holder.Call(own, dbclient::kOpen).IsOK());
    std::vector<Request> requests;
    for (int t = 0; t < 20; ++t) {
      const uint32_t table = holder.CreateTable(own, "t" + std::to_string(t));
      for (int f = 0; f < 50; ++f)
        requests.push_back(NewField(table, "f" + std::to_string(f)));
    }
    for (int i = 0; i < 15000; ++i) requests.push_back(Request(holder.Id(), SessionCommands::kNewSqlConnection));
    for (int i = 0; i < 24000; ++i) requests.push_back(NewDatabaseObject(holder.Id()));
    ASSERT_EQ(CountOk(Pipelined(*holder.c, requests)), requests.size());

    // 32 others besides, each with SELECT 1 on a database object of its own.
    OtherClients others(server.port(), 32, dbclient::SelectOneOn("p"));
    const double othersBaseline = others.Quiet(1.0);
    const auto quiet = std::chrono::steady_clock::now();
    const double baseline = WorstSelectSeconds(other, db, [&] {
      return std::chrono::duration<double>(std::chrono::steady_clock::now() - quiet).count() < 1.0;
    });
    others.Take();
    holder.c->Close();
    const std::string ended = "(UID " + std::to_string(holder.Id()) + ") Closing connection.";
    const auto closing = std::chrono::steady_clock::now();
    const double worst = WorstSelectSeconds(other, db, [&] {
      return Count(server.Logs(), ended) == 0 &&
             std::chrono::duration<double>(std::chrono::steady_clock::now() - closing).count() < 120;
    });
    EXPECT_GT(Count(server.Logs(), ended), 0u);
    EXPECT_LT(worst, std::max(1.0, 10 * baseline)) << "baseline " << baseline << " s";
    const double othersWorst = others.Take();
    EXPECT_LT(othersWorst, std::max(1.0, 10 * othersBaseline)) << "their baseline " << othersBaseline << " s";
  }
  EXPECT_TRUE(SelectOneAnswers(other, db));
}

// The bytes the cursors' bound counts are the memory they take: sixteen cursors kept on the
// server, of 100,000 rows each, grow the host's resident memory by their count within 10%.
TEST(Memory, TheCursorBoundCountsWhatCursorsTake) {
  ServerOptions options;
  options.verboseLevel = 2;
  SessionServer server(options);
  Client client(server);
  const uint32_t db = client.CreateDatabase("c");
  ASSERT_TRUE(client.Execute(db, "CREATE TABLE t(a TEXT)").IsOK());
  const int rows = 100000;
  Reply filled = client.Execute(db, "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < " +
                                        std::to_string(rows) + ") INSERT INTO t(a) SELECT printf('%.200c%d', 'x', x) FROM n");
  ASSERT_TRUE(filled.IsOK()) << (filled.IsError() ? filled.Error().text : "");
  // What the kernel counts for one cursor of the table: its base, and per row its record
  // number, its cell and its text.
  long long textBytes = 0;
  for (int x = 1; x <= rows; ++x) textBytes += 200 + static_cast<long long>(std::to_string(x).size());
  const long long counted = 8192 + rows * (8 + 16) + textBytes;
  const Request select = Request(db, dbclient::kSqlSelect).Str16(lclient::Utf16("SELECT a FROM t")).I16(2).I16(2).I16(1).U32(0);
  // One cursor first, so that what the first one alone brings (the table's pages) is not
  // counted as the cursors'.
  ASSERT_TRUE(client.Call(select).IsOK());
  const long long before = StatusBytes(server.pid(), "VmRSS:");
  const int cursors = 16;
  for (int i = 0; i < cursors; ++i) {
    Reply r = client.Call(select);
    ASSERT_TRUE(r.IsOK()) << (r.IsError() ? r.Error().text : "");
  }
  const long long grown = StatusBytes(server.pid(), "VmRSS:") - before;
  const double ratio = double(grown) / double(cursors * counted);
  EXPECT_GT(ratio, 0.9) << grown << " bytes for " << cursors * counted << " counted";
  EXPECT_LT(ratio, 1.1) << grown << " bytes for " << cursors * counted << " counted";
}

namespace {

// The budget of the statement parameters decoded ahead of the locks, all requests together,
// with its reserve for small forms.
const long long kDecodedBudget = (1536ll + 64) << 20;
const std::string kEndless = "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c";

// The host's resident memory once it has changed by less than 8 MB over two seconds (at most
// a minute on).
long long SettledResident(pid_t pid) {
  long long last = ResidentOf(pid).now;
  int still = 0;
  for (int i = 0; i < 240 && still < 8; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    const long long now = ResidentOf(pid).now;
    still = std::llabs(now - last) < (8ll << 20) ? still + 1 : 0;
    last = now;
  }
  return last;
}

}  // namespace

// Statement requests of millions of NULL values, sent by many connections while a statement
// holds the locks, are decoded ahead only as far as the budget of decoded forms goes: the
// host's resident memory grows by no more than that budget, their packets and a margin (the
// four threads that decode long requests would hold 2.5 GB of them); every request is
// answered once the statement ends (those the budget left undecoded are decoded in their
// turn), and 32 other clients' SELECT 1 answers throughout and after as before.
TEST(Memory, ValuesDecodedAheadOfTheLocksStayWithinTheirBudget) {
  ServerOptions options;
  options.verboseLevel = 2;
  options.threads = 5;
  SessionServer server(options);
  lclient::Options patient;
  patient.timeoutSeconds = 180;
  const auto open = [&] {
    std::unique_ptr<lclient::Connection> c = lclient::Connection::Connect(server.port(), patient);
    c->ReadGreeting();
    EXPECT_TRUE(c->Call(LoginRequest(c->ConnectionId(), kPassword)).IsOK());
    return std::unique_ptr<Client>(new Client(std::move(c)));
  };
  std::unique_ptr<Client> admin = open();
  ASSERT_NE(admin->CreateDatabase("decoded"), 0u);
  std::unique_ptr<Client> runner = open();
  const uint32_t runnerDb = runner->NewDatabase("decoded");
  ASSERT_TRUE(runner->Call(runnerDb, dbclient::kOpen).IsOK());

  // Each request: about 27.5 MB of packet, some 620 MB decoded.
  const int kSenders = 8;
  const uint32_t kNulls = 2500000;
  std::vector<std::unique_ptr<Client>> senders;
  std::vector<Request> requests;
  for (int i = 0; i < kSenders; ++i) {
    senders.push_back(open());
    const uint32_t db = senders.back()->NewDatabase("decoded");
    ASSERT_TRUE(senders.back()->Call(db, dbclient::kOpen).IsOK());
    requests.push_back(Request(db, dbclient::kSqlExecute).Str("SELECT ?").U32(kNulls));
    for (uint32_t v = 0; v < kNulls; ++v) requests.back().BeginValue(19, 0, true, true);
  }
  OtherClients others(server.port(), 32, dbclient::SelectOneOn("decoded"));
  const double quiet = others.Quiet(1.0);

  runner->c->Send(Request(runnerDb, dbclient::kSqlSelect).Str16(lclient::Utf16(kEndless)).I16(1).I16(2).I16(1).U32(0));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const long long before = ResidentOf(server.pid()).now;
  for (int i = 0; i < kSenders; ++i) senders[size_t(i)]->c->Send(requests[size_t(i)]);
  // The packets as the server holds them, inflated: 11 bytes a NULL value.
  const long long packets = kSenders * (11ll * kNulls + 64);
  const long long held = SettledResident(server.pid()) - before;
  EXPECT_LT(held, kDecodedBudget + packets + (256ll << 20)) << "packets of " << packets << " bytes";

  Reply cancelled = admin->Call(Request(admin->Id(), Admin::kCancelConnection).U32(runner->Id()));
  EXPECT_TRUE(cancelled.IsOK());
  for (int i = 0; i < kSenders; ++i) {
    SCOPED_TRACE(i);
    Reply r = senders[size_t(i)]->c->Receive();
    EXPECT_TRUE(r.IsOK()) << (r.IsError() ? r.Error().text : "");
  }
  // A failed call counts an hour.
  EXPECT_LT(others.Take(), 600.0);
  // Calls sent before the last reply have ended by the time one sent after that has.
  others.TakeAfter(0.5);
  const double after = others.TakeAfter(1.0);
  EXPECT_LE(after, 10 * quiet + 1.0) << "their quiet baseline was " << quiet << " s";
  EXPECT_EQ(Count(server.Logs(), "0x8250D"), 0u);
}
