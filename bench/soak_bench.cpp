// Soak: many clients for a set time with a mixed workload, every reply checked against
// what the client expects, then the connection limit: connections past it are refused
// before the greeting while the sessions already open go on.
//
// Each client owns the rows of one key in a shared table and keeps their count itself:
// inserts, updates, deletes and selects (a count, and all its rows streamed: the bulk
// read) are checked against that count; now and then a client pings, dumps the database
// (a chunked transfer), closes and opens its connection again (a new login), or sends a
// malformed packet on a connection of its own, which the server must close. Prints the
// requests, the errors by kind, the latencies (p50, p99, p99.9 and the slowest, of all and
// of each kind of request) with the median's ratio to a round trip of the same bytes through
// a plain TCP echo server, and the server's resident memory at the start, after the warm-up
// (a tenth of the time), half-way (before the connections past the limit) and at the end.
// Then the kernel's own speed on the same work: the same number of client steps, drawn as
// the clients draw them, their statements run one at a time by SQLite in-process, and the
// time a step would take a client on average at that speed (the server runs the statements
// of all sessions one at a time too, so its clients can wait no less).
//
// The server is the host program in a fresh temporary folder (8 pool threads); the machine
// is shared, so the figures are noisy. Usage:
//   bench_soak [seconds, default 60] [clients, default 200] [connections past the limit, default 50]
//              [1: the table has an index on the key each client's statements select by; default 0,
//               every statement but the inserts reads the whole table]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "BenchHost.h"
#include "EchoServer.h"
#include "LClient.h"
#include "LoopbackTools.h"

namespace {

typedef std::chrono::steady_clock Clock;
using lclient::Reply;
using lclient::Request;

const uint32_t kLogin = 1;
const uint32_t kPing = 3;
const uint32_t kNewDatabase = 6;
const uint32_t kPutLocation = 0xB91014B9;
const uint32_t kCreate = 0xC6C0925B;
const uint32_t kOpen = 0xBD796F13;
const uint32_t kSqlExecute = 0x2F539B1A;
const uint32_t kSqlSelect = 0x6C668FAF;
const uint32_t kDump = 0xF7009DF9;
const uint32_t kChunkMethod = 15;
const uint16_t kChunkVersion = 0x300;
// The connections the thread-pool reactor can watch (FD_SETSIZE).
const int kReactorHandles = 1024;

const char* const kPassword = "soak-pw";

// Set while connections past the limit are being opened: errors then are told apart.
std::atomic<bool> gPastTheLimit{false};

std::string During(const std::string& kind) { return gPastTheLimit ? kind + " (while past the limit)" : kind; }

double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

long ResidentKilobytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

// What every client counts; merged at the end.
struct Tally {
  std::map<std::string, long> requests;
  std::map<std::string, long> errors;
  std::map<std::string, std::vector<double>> micros;  // by kind of request
  void Merge(const Tally& other) {
    for (const auto& e : other.requests) requests[e.first] += e.second;
    for (const auto& e : other.errors) errors[e.first] += e.second;
    for (const auto& e : other.micros) micros[e.first].insert(micros[e.first].end(), e.second.begin(), e.second.end());
  }
};

class Failure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The server refused the connection with its notice where the greeting would be: it serves
// as many connections as it can (the connections past the limit hold the rest).
class Refused : public lclient::ClientError {
 public:
  Refused() : lclient::ClientError("refused at the connection limit") {}
};

// The first bytes of a refusal's notice, where the 4-byte greeting would be.
const uint32_t kNoticeMagic = 0xF2F2F2F2;

std::string Hex(uint32_t v) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%X", v);
  return text;
}

// One client's connection: logged in, with a database object on the soak database.
class Client {
 public:
  Client(uint16_t port, Tally& tally) : mPort(port), mTally(tally) {}

  void Connect() {
    mConnection = lclient::Connection::Connect(mPort);
    mId = mConnection->ReadGreeting();
    if (mId == kNoticeMagic) {
      mConnection.reset();
      throw Refused();
    }
    const std::string digest = loopback::Md5Hex(kPassword);
    Request login(mId, kLogin);
    login.Str("utf-16").I16(1).Str16(lclient::Utf16("bench")).Data(digest.data(), digest.size());
    Expect(Call("login", login));
    Reply made = Call("open database", NewDatabase());
    Expect(made);
    mDb = made.objectId;
    Expect(Call("open database", Request(mDb, kPutLocation).Str16(u"soak")));
    Expect(Call("open database", Request(mDb, kOpen)));
  }
  // Says goodbye when the connection still stands; one the server has closed just goes.
  void Close() {
    try {
      if (mConnection) mConnection->Send(Request(mId, 2));
    } catch (const lclient::ClientError&) {
    }
    mConnection.reset();
  }
  // Connect, where a refusal at the connection limit while the connections past it are
  // open is the server's right answer: counted, and tried again after a pause.
  void ConnectAgain() {
    for (;;) {
      try {
        Connect();
        return;
      } catch (const Refused&) {
        if (!gPastTheLimit) throw;
        ++mTally.requests["refused while past the limit"];
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    }
  }

  Request NewDatabase() const {
    Request r(mId, kNewDatabase);
    r.BeginCompound().UChar(u'.').UChar(u':').I16(1).U16(0).U16(20).I32(32).U32(1900).U32(2000).EndCompound();
    return r;
  }
  Request Execute(const std::string& sql) const {
    return Request(mDb, kSqlExecute).Str16(lclient::Utf16(sql)).U32(0);
  }
  Request Select(const std::string& sql) const {
    return Request(mDb, kSqlSelect).Str16(lclient::Utf16(sql)).I16(1).I16(2).I16(1).U32(0);
  }
  uint32_t db() const { return mDb; }
  uint32_t id() const { return mId; }

  // One request and its reply (the chunks of a file acknowledged on the way), timed.
  Reply Call(const char* kind, const Request& request) {
    const auto start = Clock::now();
    mConnection->Send(request);
    Reply reply = mConnection->Receive();
    while (reply.methodCode == kChunkMethod && reply.version == kChunkVersion) {
      const uint32_t size = reply.U32();
      reply.U64();
      if (reply.Left() != size) throw Failure("a file chunk of the wrong size");
      mConnection->Send(Request(0, lclient::kOK, kChunkVersion));
      reply = mConnection->Receive();
    }
    mTally.micros[kind].push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    ++mTally.requests[kind];
    return reply;
  }
  static void Expect(Reply reply) {
    if (reply.IsError() || reply.IsNotice()) throw Failure("error " + Hex(reply.Error().code));
    if (!reply.IsOK()) throw Failure("a reply of method " + Hex(reply.methodCode));
  }

 private:
  uint16_t mPort;
  Tally& mTally;
  std::unique_ptr<lclient::Connection> mConnection;
  uint32_t mId = 0;
  uint32_t mDb = 0;
};

// The value of a one-row, one-integer-column streamed cursor.
int64_t ReadCount(Reply& r) {
  if (!r.Bool() || r.U16() != 1 || r.U32() != 1) throw Failure("not a one-row cursor");
  r.Str();
  const uint32_t type = r.U32();
  r.Bool(); r.U32(); r.Bool(); r.Bool(); r.Bool(); r.U16(); r.U64(); r.Bool();
  const Reply::ValueHead def = r.ReadValueHead();
  if (def.present && !def.isNull) throw Failure("a default value in the cursor");
  if (!r.Bool() || r.Bool()) throw Failure("a NULL count");
  return type == 10 || type == 29 || type == 11 ? r.I64() : r.I32();
}

// The record count of a streamed cursor.
uint32_t ReadRecordCount(Reply& r) {
  if (!r.Bool()) throw Failure("no cursor");
  r.U16();
  return r.U32();
}

// A connection of its own that sends a packet with a broken frame: the server must close it.
void Malformed(uint16_t port, Tally& tally, std::mt19937& random) {
  lclient::Options options;
  options.timeoutSeconds = 2;
  auto c = lclient::Connection::Connect(port, options);
  c->ReadGreeting();
  lclient::Bytes bytes = Request(c->ConnectionId(), kPing).Encode();
  bytes[random() % bytes.size()] ^= uint8_t(1 + random() % 255);
  if (random() % 2) bytes[0] = 0x12;  // the magic, certainly broken
  c->SendBytes(bytes);
  ++tally.requests["malformed"];
  // A packet whose flipped byte still frames is served; else the server ends the session.
  try {
    for (int i = 0; i < 3; ++i) c->Receive();
  } catch (const lclient::ClientError&) {
    return;
  }
}

// What a client does next, by a throw of 0 to 999.
enum class Step { kCount, kInsert, kUpdate, kBulkRead, kDelete, kPing, kDump, kReconnect, kMalformed };

Step StepOf(int dice) {
  if (dice < 300) return Step::kCount;
  if (dice < 500) return Step::kInsert;
  if (dice < 600) return Step::kUpdate;
  if (dice < 700) return Step::kBulkRead;
  if (dice < 750) return Step::kDelete;
  if (dice < 960) return Step::kPing;
  if (dice < 965) return Step::kDump;
  if (dice < 990) return Step::kReconnect;
  return Step::kMalformed;
}

// The statement of a step (empty for the steps that send none) for the client of `key`;
// an insert draws its row count (into *inserted) and values from random.
std::string StatementOf(Step step, int key, std::mt19937& random, int* inserted) {
  const std::string mine = "w = " + std::to_string(key);
  switch (step) {
    case Step::kCount:
      return "SELECT count(*) FROM soak WHERE " + mine;
    case Step::kInsert: {
      const int n = 1 + int(random() % 5);
      std::string sql = "INSERT INTO soak (w, v) VALUES ";
      for (int i = 0; i < n; ++i)
        sql += (i ? ", (" : "(") + std::to_string(key) + ", " + std::to_string(random() % 1000) + ")";
      *inserted = n;
      return sql;
    }
    case Step::kUpdate:
      return "UPDATE soak SET v = v + 1 WHERE " + mine;
    case Step::kBulkRead:
      return "SELECT w, v FROM soak WHERE " + mine;
    case Step::kDelete:
      return "DELETE FROM soak WHERE rowid IN (SELECT rowid FROM soak WHERE " + mine + " LIMIT 3)";
    default:
      return std::string();
  }
}

// One client's loop until the deadline.
void Work(uint16_t port, int key, int clients, Clock::time_point deadline, Tally& tally, std::atomic<int>& open) {
  std::mt19937 random(unsigned(key) * 7919u + 1);
  Client client(port, tally);
  int64_t rows = 0;
  auto check = [&](bool ok, const char* kind) {
    if (!ok) ++tally.errors[During(std::string("wrong answer to ") + kind)];
  };
  // After a connection failed in the middle of a request its effect is unknown: the count
  // is read again.
  auto resync = [&] {
    Reply r = client.Call("select count", client.Select(StatementOf(Step::kCount, key, random, nullptr)));
    Client::Expect(r);
    rows = ReadCount(r);
  };
  // The clients arrive over two seconds, not in one burst past the listen queue.
  std::this_thread::sleep_for(std::chrono::milliseconds(key * 2000 / std::max(1, clients)));
  try {
    client.Connect();
  } catch (const std::exception& e) {
    ++tally.errors[std::string("could not start: ") + e.what()];
    return;
  }
  ++open;
  while (Clock::now() < deadline) {
    const Step step = StepOf(int(random() % 1000));
    int n = 0;
    const std::string sql = StatementOf(step, key, random, &n);
    try {
      if (step == Step::kCount) {
        Reply r = client.Call("select count", client.Select(sql));
        Client::Expect(r);
        check(ReadCount(r) == rows, "select count");
      } else if (step == Step::kInsert) {
        Reply r = client.Call("insert", client.Execute(sql));
        Client::Expect(r);
        check(r.U32() == uint32_t(n), "insert");
        rows += n;
      } else if (step == Step::kUpdate) {
        Reply r = client.Call("update", client.Execute(sql));
        Client::Expect(r);
        check(r.U32() == uint32_t(rows), "update");
      } else if (step == Step::kBulkRead) {
        Reply r = client.Call("bulk read", client.Select(sql));
        Client::Expect(r);
        check(ReadRecordCount(r) == uint32_t(rows), "bulk read");
      } else if (step == Step::kDelete) {
        Reply r = client.Call("delete", client.Execute(sql));
        Client::Expect(r);
        const int64_t gone = std::min<int64_t>(3, rows);
        check(r.U32() == uint32_t(gone), "delete");
        rows -= gone;
      } else if (step == Step::kPing) {
        Reply r = client.Call("ping", Request(client.id(), kPing));
        Client::Expect(r);
      } else if (step == Step::kDump) {
        Reply r = client.Call("dump", Request(client.db(), kDump).U8(1).I16(0).Bool(false).I16(0).Str(""));
        Client::Expect(r);
      } else if (step == Step::kReconnect) {
        client.Close();
        client.ConnectAgain();
        ++tally.requests["reconnect"];
      } else {
        Malformed(port, tally, random);
      }
    } catch (const Failure& e) {
      ++tally.errors[During(e.what())];
    } catch (const lclient::ClientError& e) {
      ++tally.errors[During(std::string("connection: ") + e.what())];
      try {
        client.Close();
        client.ConnectAgain();
        resync();
      } catch (const std::exception&) {
        ++tally.errors["could not reconnect"];
        break;
      }
    }
  }
  client.Close();
  --open;
}

// Opens connections until the server's handles are used up and `past` more, while the
// clients work. Returns how many were refused before their greeting with a notice, and
// prints what the others got. The clients still working when the phase ends are printed
// too: those that reached the deadline meanwhile gave their handles to the extra connections.
int OverTheLimit(uint16_t port, const std::atomic<int>& open, int past, Tally& tally) {
  const int already = open.load() + 1;
  std::vector<std::pair<uint32_t, std::unique_ptr<lclient::Connection>>> extra;
  int greeted = 0, refused = 0, other = 0;
  uint32_t highest = 0;  // the highest connection id greeted (the server's socket handle)
  std::string notice;
  // Enough to pass the limit whatever else the server holds, until `past` were refused.
  const int attempts = kReactorHandles - already + 2 * past + 100;
  for (int i = 0; i < attempts && refused < past; ++i) {
    try {
      lclient::Options options;
      options.timeoutSeconds = 5;
      auto c = lclient::Connection::Connect(port, options);
      const lclient::Bytes head = c->ReadBytes(4);
      if (head == lclient::Bytes{0xF2, 0xF2, 0xF2, 0xF2}) {
        // A packet where the greeting would be: the refusal's notice.
        lclient::Bytes rest = c->ReadBytes(4);
        const uint32_t total = uint32_t(rest[0]) << 24 | uint32_t(rest[1]) << 16 | uint32_t(rest[2]) << 8 | rest[3];
        lclient::Bytes all = head;
        all.insert(all.end(), rest.begin(), rest.end());
        const lclient::Bytes body = c->ReadBytes(total - 8);
        all.insert(all.end(), body.begin(), body.end());
        Reply r = Reply::Parse(all);
        if (r.IsNotice() && c->WaitForClose()) {
          ++refused;
          if (notice.empty()) {
            const Reply::ErrorInfo info = r.Error();
            notice = Hex(info.code) + " " + info.text;
          }
        } else {
          ++other;
        }
      } else {
        ++greeted;
        const uint32_t id = uint32_t(head[0]) << 24 | uint32_t(head[1]) << 16 | uint32_t(head[2]) << 8 | head[3];
        highest = std::max(highest, id);
        extra.emplace_back(id, std::move(c));
      }
    } catch (const lclient::ClientError& e) {
      ++other;
      ++tally.errors[std::string("past the limit: ") + e.what()];
    }
  }
  // Every connection greeted is served: a ping (allowed before a login) on each, all sent
  // before any answer is read. One after another, each waiting for its answer, they would
  // take hundreds of the server's round trips among the busy clients, and the connections
  // still waiting meanwhile would pass the login time (MaxTransferTimeout), after which the
  // server rightly closes a connection that has not logged in.
  int unserved = 0;
  std::vector<bool> sent(extra.size(), false);
  for (size_t i = 0; i < extra.size(); ++i) {
    try {
      extra[i].second->Send(Request(extra[i].first, kPing));
      sent[i] = true;
    } catch (const lclient::ClientError&) {
      ++unserved;
    }
  }
  for (size_t i = 0; i < extra.size(); ++i) {
    if (!sent[i]) continue;
    try {
      if (!extra[i].second->Receive().IsOK()) ++unserved;
    } catch (const lclient::ClientError&) {
      ++unserved;
    }
  }
  if (unserved > 0) tally.errors["a greeted connection past the limit not served"] += unserved;
  std::printf("connections past the limit (%d clients connected at the start, %d at the end): %d greeted (the "
              "highest connection id %u), %d refused before the greeting, %d otherwise\n",
              already - 1, open.load(), greeted, highest, refused, other);
  if (!notice.empty()) std::printf("the refusal: %s\n", notice.c_str());
  return refused;
}

// The echo anchor: the median round trip of a ping's bytes (the OK reply has the same length).
double EchoMedianMicros(int rounds) {
  bench::EchoServer echo;
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(echo.port());
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  const lclient::Bytes bytes = Request(7, kPing).Encode();
  std::vector<uint8_t> back(bytes.size());
  std::vector<double> micros;
  for (int i = 0; i < rounds; ++i) {
    const auto start = Clock::now();
    send(fd, bytes.data(), bytes.size(), 0);
    for (size_t got = 0; got < back.size();) {
      const ssize_t r = recv(fd, back.data() + got, back.size() - got, 0);
      if (r <= 0) break;
      got += size_t(r);
    }
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  close(fd);
  std::sort(micros.begin(), micros.end());
  return micros[micros.size() / 2];
}

// The kernel's own speed on the same work: as many client steps as the clients took, drawn
// as they draw them, each statement run one at a time by SQLite in-process on a table of
// its own (the key indexed as the server's was; the kernel's journal and cache settings).
// The steps that send no statement (pings, dumps, reconnects, malformed packets) cost it
// nothing. Returns the seconds they took.
double SqliteOneAtATime(const std::string& folder, long steps, int clients, bool indexed) {
  sqlite3* db = nullptr;
  sqlite3_open((folder + "/anchor.sqlite").c_str(), &db);
  sqlite3_exec(db,
               "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA cache_size=-10240; "
               "CREATE TABLE soak (w INTEGER, v INTEGER)",
               nullptr, nullptr, nullptr);
  if (indexed) sqlite3_exec(db, "CREATE INDEX soak_w ON soak (w)", nullptr, nullptr, nullptr);
  std::vector<std::mt19937> randoms;
  for (int k = 0; k < clients; ++k) randoms.emplace_back(unsigned(k) * 7919u + 1);
  std::mt19937 order(1);
  const auto start = Clock::now();
  for (long i = 0; i < steps; ++i) {
    const int key = int(order() % unsigned(clients));
    int n = 0;
    const std::string sql = StatementOf(StepOf(int(randoms[size_t(key)]() % 1000)), key, randoms[size_t(key)], &n);
    if (sql.empty()) continue;
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(db, sql.c_str(), int(sql.size()), &statement, nullptr);
    while (sqlite3_step(statement) == SQLITE_ROW)
      for (int c = 0; c < sqlite3_column_count(statement); ++c) (void)sqlite3_column_int64(statement, c);
    sqlite3_finalize(statement);
  }
  const double took = Seconds(start);
  sqlite3_close(db);
  return took;
}

double Percentile(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  return sorted[std::min(sorted.size() - 1, size_t(double(sorted.size()) * p))];
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 60;
  const int clients = argc > 2 ? std::max(1, std::atoi(argv[2])) : 200;
  const int past = argc > 3 ? std::max(0, std::atoi(argv[3])) : 50;
  const bool indexed = argc > 4 && std::atoi(argv[4]) == 1;
  signal(SIGPIPE, SIG_IGN);
  // The clients, the extra connections and the server (which inherits the limit) each need
  // a descriptor per connection.
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = std::max<rlim_t>(files.rlim_cur, std::min<rlim_t>(files.rlim_max, 8192));
  setrlimit(RLIMIT_NOFILE, &files);

  char folderTemplate[] = "/tmp/bench_soak_XXXXXX";
  const std::string folder = mkdtemp(folderTemplate);
  const uint16_t port = loopback::FreePort();
  const pid_t host = bench::StartBenchHost(folder, port, kPassword);
  // The administrator (the host's built-in one) makes the soak database once the port greets.
  bool up = false;
  for (int i = 0; i < 200 && !up; ++i) {
    try {
      auto c = lclient::Connection::Connect(port);
      const uint32_t id = c->ReadGreeting();
      const std::string digest = loopback::Md5Hex(kPassword);
      Request login(id, kLogin);
      login.Str("utf-16").I16(1).Str16(lclient::Utf16("bench")).Data(digest.data(), digest.size());
      if (!c->Call(login).IsOK()) break;
      Request made(id, kNewDatabase);
      made.BeginCompound().UChar(u'.').UChar(u':').I16(1).U16(0).U16(20).I32(32).U32(1900).U32(2000).EndCompound();
      const uint32_t db = c->Call(made).objectId;
      up = c->Call(Request(db, kPutLocation).Str16(u"soak")).IsOK() && c->Call(Request(db, kCreate)).IsOK() &&
           c->Call(Request(db, kSqlExecute).Str16(u"CREATE TABLE soak (w INTEGER, v INTEGER)").U32(0)).IsOK() &&
           (!indexed || c->Call(Request(db, kSqlExecute).Str16(u"CREATE INDEX soak_w ON soak (w)").U32(0)).IsOK());
    } catch (const lclient::ClientError&) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  if (!up) {
    std::fprintf(stderr, "bench_soak: the server did not start or the soak database could not be made\n");
    kill(host, SIGKILL);
    waitpid(host, nullptr, 0);
    return 1;
  }

  const long rssStart = ResidentKilobytes(host);
  const auto begin = Clock::now();
  const auto deadline = begin + std::chrono::seconds(seconds);
  std::vector<Tally> tallies(static_cast<size_t>(clients));
  std::atomic<int> open{0};
  std::vector<std::thread> threads;
  for (int k = 0; k < clients; ++k)
    threads.emplace_back([&, k] { Work(port, k, clients, deadline, tallies[size_t(k)], open); });
  std::this_thread::sleep_for(std::chrono::milliseconds(seconds * 100));
  const long rssWarm = ResidentKilobytes(host);
  // Past the limit while the clients work, in the middle of the run.
  std::this_thread::sleep_for(std::chrono::milliseconds(seconds * 400));
  const long rssHalf = ResidentKilobytes(host);
  Tally limitTally;
  int refused = 0;
  if (past > 0 && Clock::now() < deadline) {
    gPastTheLimit = true;
    refused = OverTheLimit(port, open, past, limitTally);
    // The extra connections are closed by now; the clients' next seconds still count as
    // past the limit.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    gPastTheLimit = false;
  }
  for (auto& t : threads) t.join();
  const double elapsed = Seconds(begin);
  const long rssEnd = ResidentKilobytes(host);

  Tally all;
  for (const Tally& t : tallies) all.Merge(t);
  all.Merge(limitTally);
  std::vector<double> micros;
  for (auto& e : all.micros) {
    std::sort(e.second.begin(), e.second.end());
    micros.insert(micros.end(), e.second.begin(), e.second.end());
  }
  std::sort(micros.begin(), micros.end());
  long total = 0;
  for (const auto& e : all.requests) total += e.second;
  std::printf("%d clients for %.0f s, %s: %ld requests (%.0f per second)\n", clients, elapsed,
              indexed ? "the key indexed" : "no index", total, double(total) / elapsed);
  for (const auto& e : all.requests) std::printf("  %-14s %ld\n", e.first.c_str(), e.second);
  long errors = 0;
  for (const auto& e : all.errors) errors += e.second;
  std::printf("errors: %ld\n", errors);
  for (const auto& e : all.errors) std::printf("  %-50s %ld\n", e.first.c_str(), e.second);
  const double echo = EchoMedianMicros(2000);
  const double p50 = Percentile(micros, 0.5);
  std::printf("latency (us): p50 %.0f, p99 %.0f, p99.9 %.0f, slowest %.0f; TCP echo median %.1f; p50/echo %.1f\n", p50,
              Percentile(micros, 0.99), Percentile(micros, 0.999), micros.empty() ? 0.0 : micros.back(), echo,
              echo > 0 ? p50 / echo : 0.0);
  // Where the slow requests are: each kind's own figures.
  for (const auto& e : all.micros)
    std::printf("  %-14s p50 %.0f, p99 %.0f, p99.9 %.0f, slowest %.0f\n", e.first.c_str(), Percentile(e.second, 0.5),
                Percentile(e.second, 0.99), Percentile(e.second, 0.999), e.second.empty() ? 0.0 : e.second.back());
  long steps = 0;
  for (const char* kind : {"select count", "insert", "update", "bulk read", "delete", "ping", "dump", "reconnect", "malformed"})
    steps += all.requests[kind];
  const double anchor = SqliteOneAtATime(folder, steps, clients, indexed);
  std::printf("SQLite in-process, one statement at a time, the same %ld client steps: %.1f s, the server %.1f s "
              "(server / SQLite %.2f); at SQLite's speed %d clients that never pause wait %.0f ms a step on "
              "average (the server: %.0f ms)\n",
              steps, anchor, elapsed, elapsed / anchor, clients, 1e3 * clients * anchor / double(steps),
              1e3 * clients * elapsed / double(steps));
  std::printf("server resident memory (kB): start %ld, after the warm-up %ld, half-way %ld (%+ld after the warm-up), "
              "end %ld (after the connections past the limit)\n",
              rssStart, rssWarm, rssHalf, rssHalf - rssWarm, rssEnd);

  kill(host, SIGTERM);
  int status = 0;
  waitpid(host, &status, 0);
  std::system(("rm -rf '" + folder + "'").c_str());
  return errors == 0 && (past == 0 || refused > 0) ? 0 : 1;
}
