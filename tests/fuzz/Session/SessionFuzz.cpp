#include "SessionFuzz.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <ace/Guard_T.h>
#include <ace/INET_Addr.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "LClient.h"
#include "LoopbackTools.h"
#include "MethodCodes.h"
#include "SessionFuzzCodes.h"
#include "Server/ClientHandlers/LSRV_Client_Handler.h"
#include "Server/LSRV_I_Server.h"
#include "ServerObjects/LSRV_Server.h"
#include "Server/Strategies/LSRV_Strategies.h"
#include "ServerObjects/LSRV_Settings.h"
#include "lkernel/Kernel.h"

namespace fs = std::filesystem;
using drel::String;
using lclient::Reply;
using lclient::Request;

namespace sessionfuzz {
namespace {

// ---- what the harness itself sends

using namespace methods;
const uint32_t kChunkMethod = 15;
const uint16_t kChunkVersion = 0x300;
// The two reply kinds besides OK: a table's structure (request 7) and a bulk fetch (8).
const uint32_t kStructureReply = 9;
const uint32_t kBulkFetchReply = 10;
const uint32_t kUnknownException = 0x8250D;
const uint32_t kEncodingNotice = 0x2C000;

const char kAdminName[] = "fuzzadmin";
const char kUserName[] = "fuzzuser";
const char kDatabase[] = "fuzzbase";
const char kProject[] = "fuzzproj";
const char kTable[] = "t1";
const char kReport[] = "r1";
// The kinds of field the fixture's table holds, one field "f<type>" each.
const uint32_t kFirstFieldType = 1;
const uint32_t kLastFieldType = 30;

// ---- the dictionary

const char* const kWords[] = {
    "t1", "f8", "f19", "f24", "f30", "fuzzbase", "fuzzproj", "r1", "report", "/", "master", "fuzzuser", "x9", "",
    "utf-16", "UTF-8", "ISO-8859-1", "Fuzz", "MaxLen", "%s%n%x%d", "\xC3\x84\xE2\x82\xAC\xF0\x9F\x98\x80", "'", "\"",
    "SELECT * FROM t1", "SELECT f8, f19 FROM t1 WHERE f8 > ? ORDER BY f8", "SELECT count(*) FROM t1", "SELECT ?",
    "INSERT INTO t1 (f8, f19) VALUES (7, 'seven')", "UPDATE t1 SET f8 = f8 + 1", "DELETE FROM t1 WHERE f8 = 2",
    "CREATE TABLE t9 (a INTEGER, b TEXT)", "DROP TABLE t1", "ALTER TABLE t1 ADD COLUMN g INTEGER",
    "SELECT zeroblob(300000)", "SELECT * FROM sqlite_master", "PRAGMA table_info(t1)", "ATTACH DATABASE 'x9' AS y",
    "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 100000) SELECT count(*) FROM c",
    "SHOW VARIABLE Port", "SET VARIABLE VerboseLevel = 1", "SHOW DATABASE COUNT", "SHOW PROJECT COUNT",
    "CREATE USER x9 PASSWORD 'p9'", "DROP USER x9", "REGISTER DATABASE x9", "UNREGISTER DATABASE fuzzbase",
    "REGISTER PROJECT x9", "UNREGISTER PROJECT fuzzproj", "DISCONNECT DATABASE fuzzbase", "KILL CONNECTION 0",
    "GRANT ALL ON DATABASE fuzzbase TO fuzzuser", "REVOKE 1 ON SERVER FROM fuzzuser",
};
const uint32_t kNumbers[] = {0,    1,      2,      3,          7,          8,          19,        30,
                             31,   100,    0x7F,   0x80,       0xFF,       0x100,      0xFFFF,    0x10000,
                             4096, 102400, 100000, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, 0x4000000, 0x4000001};
const uint16_t kVersions[] = {0x300, 0x30F, 0x310, 0x351, 0x352, 0x35F, 0x360, 0x361, 0x363, 0x2FF};
const char* const kPropertyNames[] = {"MaxLen", "B", "Ob", "Method", "Nullable", "Unique", "Indexed", "Language"};

// ---- the input

class Input {
 public:
  Input(const uint8_t* data, size_t size) : mData(data), mSize(size) {}
  bool Empty() const { return mPos >= mSize; }
  uint8_t U8() { return mPos < mSize ? mData[mPos++] : 0; }
  uint16_t U16() {
    const uint16_t high = U8();
    return uint16_t(high << 8 | U8());
  }
  uint32_t U32() {
    const uint32_t high = U16();
    return high << 16 | U16();
  }
  uint64_t U64() {
    const uint64_t high = U32();
    return high << 32 | U32();
  }
  std::string Bytes(size_t n) {
    n = std::min(n, mSize - std::min(mPos, mSize));
    std::string out(reinterpret_cast<const char*>(mData + mPos), n);
    mPos += n;
    return out;
  }
  template <class T, size_t N>
  const T& Pick(const T (&items)[N]) {
    return items[U8() % N];
  }

 private:
  const uint8_t* mData;
  size_t mSize;
  size_t mPos = 0;
};

// ---- the server

struct Session {
  std::unique_ptr<lclient::Connection> client;
  uint32_t id = 0;      // the connection id (the server's socket, soon reused once closed)
  uint32_t number = 0;  // the session's sequence number, never reused
  bool admin = false;
  std::vector<uint32_t> live;  // the live proxy ids, ascending
  bool Alive() const { return client != nullptr; }
};

struct World {
  std::string folder;
  std::string pristine;
  std::string adminPassword;
  std::string userPassword;
  std::vector<std::pair<String, String>> variables;  // the settings every input starts from
  LSRV_Server* server = nullptr;
  std::string problem;  // the first thing that did not hold in this input
};
World* gWorld = nullptr;

void Problem(const std::string& what) {
  if (gWorld->problem.empty()) gWorld->problem = what;
}

std::string Hex(uint32_t v) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%X", v);
  return text;
}

[[noreturn]] void Abort(const std::string& what) {
  std::fprintf(stderr, "session fuzz: %s\n", what.c_str());
  std::abort();
}

std::string RandomPassword() {
  std::random_device device;
  std::string out;
  for (int i = 0; i < 4; ++i) out += Hex(device()).substr(2);
  return out;
}

void WriteConfiguration(const World& w) {
  std::ofstream(w.folder + "/lserver.ini")
      << "[LOGGING]\nLogToConsole=" << (std::getenv("SESSION_FUZZ_LOG") ? 1 : 0) << "\nLogToFile=0\nVerboseLevel=3\n"
      << "[GENERAL]\nPort=0\nThreads=2\nMaxIdleClientTimeout=0\nMaxTransferTimeout=1\nBacklog=5\n"
      << "DefaultAdminName=" << kAdminName << "\nDefaultAdminPassword=" << w.adminPassword << "\n"
      << "[HTTP]\nPort_HTTP=0\n[SSL]\nPort_SSL=0\n[SNMP]\nPort_SNMP=0\n[BONJOUR]\nBonjourEnable=0\n"
      << "[SCHEDULE]\nScheduleEnable=0\n";
}

bool WaitRunning() {
  for (int i = 0; i < kReplyBoundSeconds * 100; ++i) {
    if (gWorld->server->get_State() == kStateRunning) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// The session of that connection id and sequence number while the server's client map
// holds it, else null. Requires the server lock (the session lives while it is in the map).
LSRV_Client_Handler* FindSession(uint32_t id, uint32_t number) {
  LSRV_RequireHeld(gWorld->server->get_ServerLock(), "the harness looks for a session without the server lock");
  const LSRV_Server::ClientMap clients = gWorld->server->get_Clients();
  const auto entry = clients.find(id);
  LSRV_Client_Handler* session = entry == clients.end() ? nullptr : dynamic_cast<LSRV_Client_Handler*>(entry->second);
  return session && session->get_ConnectionNumber() == number ? session : nullptr;
}

bool IsClient(uint32_t id, uint32_t number) {
  LSRV_Guard serverGuard(gWorld->server->get_ServerLock());
  return FindSession(id, number) != nullptr;
}

// ---- connections

// A connection handed to the server as the plain port's accept hands it: the handler from
// the port's creation strategy over one end of a socket pair, the client map, the greeting,
// the registration with the reactor. The other end is the client's.
std::unique_ptr<lclient::Connection> Accept(uint32_t& number) {
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
    Problem("no socket pair");
    return nullptr;
  }
  if (!WaitRunning()) Abort("the server does not run");
  LSRV_Server* server = gWorld->server;
  LSRV_Creation_Strategy creation(server);
  L_TP_Reactor_ClientHandler_NoSecure* handler = nullptr;
  if (creation.make_svc_handler(handler) != 0 || handler == nullptr) {
    ::close(ends[0]);
    ::close(ends[1]);
    Problem("the creation strategy made no handler");
    return nullptr;
  }
  handler->peer().set_handle(ends[0]);
  handler->put_PeerAddr(ACE_INET_Addr(u_short(40000), "127.0.0.1"));
  number = dynamic_cast<LSRV_Client_Handler&>(*handler).get_ConnectionNumber();
  server->RegisterClient(drel::luint32(ends[0]), handler);
  if (!handler->SendGreeting()) Problem("the greeting was not sent");
  if (handler->open(nullptr) == -1) {
    handler->close();
    ::close(ends[1]);
    Problem("the reactor refused the connection");
    return nullptr;
  }
  lclient::Options options;
  options.timeoutSeconds = kReplyBoundSeconds;
  std::unique_ptr<lclient::Connection> client = lclient::Connection::Adopt(ends[1], options);
  try {
    if (client->ReadGreeting() != drel::luint32(ends[0])) Problem("the greeting is not the connection id");
  } catch (const lclient::ClientError& e) {
    Problem(std::string("no greeting: ") + e.what());
    return nullptr;
  }
  return client;
}

// Closes the client's end and waits until the server has let the session go.
void End(Session& s) {
  if (!s.client) return;
  s.client.reset();
  s.live.clear();
  for (int i = 0; i < kReplyBoundSeconds * 1000; ++i) {
    if (!IsClient(s.id, s.number)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  Problem("the session " + Hex(s.id) + " stays on the server after its client closed");
}

// The ids of the session's live remote objects, read under the locks the session changes
// them under (the server's client map guarantees the session is not being destroyed).
void RefreshLive(Session& s) {
  s.live.clear();
  if (!s.Alive()) return;
  LSRV_Guard serverGuard(gWorld->server->get_ServerLock());
  const LSRV_Client_Handler* session = FindSession(s.id, s.number);
  if (!session) return;
  LSRV_Guard kernelGuard(GetKernelMutex());
  const uint32_t count = session->get_LiveProxyCount();
  for (uint32_t id = 1; s.live.size() < count && id < (1u << 22); ++id)
    if (session->Find(id)) s.live.push_back(id);
}

void Send(Session& s, const lclient::Bytes& bytes) {
  try {
    s.client->SendBytes(bytes);
  } catch (const lclient::ClientError&) {
    // The server closed first; its last packets are still there to be read.
  }
}

enum class Answer { kReply, kAcknowledged, kEnded };

// Reads what the server sends for one request until its reply (or, when acknowledgeable,
// the acknowledgement of a chunk the client sent). File chunks the server sends are checked
// and acknowledged; notices are checked and reading goes on (the close follows, or the
// notice was an administration task's result that came first).
Answer ReadAnswer(Session& s, const std::string& what, Reply* out = nullptr, bool acknowledgeable = false) {
  for (;;) {
    Reply reply;
    try {
      reply = s.client->Receive();
    } catch (const lclient::ClientError& e) {
      const std::string reason = e.what();
      if (reason == "read timed out")
        Problem("no answer within " + std::to_string(kReplyBoundSeconds) + " s to " + what);
      else if (reason != "connection closed by the server" && reason != "read failed")
        Problem("a malformed packet (" + reason + ") answering " + what);
      End(s);
      return Answer::kEnded;
    }
    if (reply.methodCode == kChunkMethod && reply.version == kChunkVersion) {
      try {
        const uint32_t size = reply.U32();
        reply.U64();
        if (reply.Left() != size) Problem("a file chunk whose size is not its bytes answering " + what);
      } catch (const lclient::ClientError&) {
        Problem("a file chunk cut short answering " + what);
      }
      Send(s, Request(0, lclient::kOK, kChunkVersion).EncodePlain());
      continue;
    }
    if (reply.IsOK() || reply.methodCode == kStructureReply || reply.methodCode == kBulkFetchReply) {
      if (out) *out = reply;
      return acknowledgeable && reply.version == kChunkVersion && reply.paramBytes == 0 ? Answer::kAcknowledged
                                                                                          : Answer::kReply;
    }
    if (!reply.IsError() && !reply.IsNotice()) {
      Problem("a packet of method " + Hex(reply.methodCode) + " answering " + what);
      End(s);
      return Answer::kEnded;
    }
    uint32_t code = 0;
    try {
      if (reply.IsNotice() && reply.paramBytes == 4) {
        code = reply.U32();
        if (code != kEncodingNotice) Problem("notice " + Hex(code) + " without its text answering " + what);
      } else {
        code = reply.Error().code;
      }
      if (reply.Left() != 0) Problem("bytes after the text of " + Hex(code) + " answering " + what);
    } catch (const lclient::ClientError&) {
      Problem("an error or notice cut short answering " + what);
    }
    if (code == kUnknownException) Problem("0x8250D (an exception of no known kind) answering " + what);
    if (reply.IsError()) {
      if (out) *out = reply;
      return Answer::kReply;
    }
  }
}

std::string Describe(const Session& s, const Request& r) {
  return std::string(s.admin ? "the administrator's" : "the user's") + " request " + Hex(r.MethodCode()) +
         " on object " + Hex(r.ObjectId());
}

// One request and its answer; true with an OK reply in out.
bool Call(Session& s, const Request& r, Reply* out = nullptr) {
  if (!s.Alive()) return false;
  Send(s, r.Encode());
  Reply reply;
  if (ReadAnswer(s, Describe(s, r), &reply) != Answer::kReply) return false;
  if (out) *out = reply;
  return reply.IsOK();
}

Request Login(uint32_t id, const char* name, const std::string& password) {
  const std::string digest = loopback::Md5Hex(password);
  Request r(id, SessionCommands::kLogin);
  r.Str("utf-16").I16(1).Str16(lclient::Utf16(name)).Data(digest.data(), digest.size());
  return r;
}

Request NewDatabase(uint32_t id) {
  Request r(id, SessionCommands::kNewSqlDatabase);
  r.BeginCompound().UChar(u'.').UChar(u':').I16(1).U16(0).U16(20).I32(32).U32(1900).U32(2000).EndCompound();
  return r;
}

Request Named(uint32_t object, uint32_t code, const char* name) {
  return Request(object, code).Str16(lclient::Utf16(name));
}

Request Select(uint32_t db, const char* sql) {
  return Request(db, SqlDatabase::kSqlSelect).Str16(lclient::Utf16(sql)).I16(2).I16(2).I16(1).U32(0);
}

Request Execute(uint32_t db, const char* sql) { return Request(db, SqlDatabase::kSqlExecute).Str16(lclient::Utf16(sql)).U32(0); }

// Sends the requests back to back, then reads their answers in order: the replies (an
// error reply or an OK one), as many as came before the session ended.
std::vector<Reply> Batch(Session& s, const std::vector<Request>& requests) {
  std::vector<Reply> replies;
  if (!s.Alive()) return replies;
  lclient::Bytes bytes;
  for (const Request& r : requests) {
    const lclient::Bytes one = r.Encode();
    bytes.insert(bytes.end(), one.begin(), one.end());
  }
  Send(s, bytes);
  for (const Request& r : requests) {
    Reply reply;
    if (ReadAnswer(s, Describe(s, r), &reply) != Answer::kReply) break;
    replies.push_back(reply);
  }
  return replies;
}

bool IsOK(const std::vector<Reply>& replies, size_t i) { return i < replies.size() && replies[i].IsOK(); }

// Whether the session's own command table has the code (a code it does not have closes the
// connection without a reply).
bool SessionServes(uint32_t code) {
  for (size_t g = 0; g < kCodeGroupCount; ++g)
    if (std::string(kCodeGroups[g].name) == "LSRV_Session_Commands.cpp")
      for (size_t i = 0; i < kCodeGroups[g].count; ++i)
        if (kCodeGroups[g].codes[i].code == code) return true;
  return false;
}

// A new logged-in session, with its live objects unless bare; not alive when the login
// failed. The objects are made in three batches (each needs ids the one before answers).
Session OpenSession(bool admin, bool bare = false) {
  Session s;
  s.admin = admin;
  s.client = Accept(s.number);
  if (!s.client) return s;
  s.id = s.client->ConnectionId();
  std::vector<Request> first = {
      Login(s.id, admin ? kAdminName : kUserName, admin ? gWorld->adminPassword : gWorld->userPassword)};
  if (!bare) {
    first.push_back(NewDatabase(s.id));
    first.push_back(Request(s.id, SessionCommands::kProjectFacility));
  }
  std::vector<Reply> replies = Batch(s, first);
  if (!IsOK(replies, 0)) {
    Problem(std::string("the login of ") + (admin ? kAdminName : kUserName) + " failed");
    End(s);
    return s;
  }
  if (!bare && IsOK(replies, 1)) {
    const uint32_t db = replies[1].objectId;
    std::vector<Request> second = {Named(db, Database::kPutLocation, kDatabase), Request(db, Database::kOpen),
                                   Named(db, Database::kGetTableByName, kTable), Select(db, "SELECT * FROM t1")};
    // An SQL connection on the open database, where the session has them.
    if (SessionServes(SessionCommands::kNewSqlConnection)) second.push_back(Request(s.id, SessionCommands::kNewSqlConnection));
    if (IsOK(replies, 2)) {
      const uint32_t project = replies[2].objectId;
      second.push_back(Named(project, LProject::kPutLocation, kProject));
      second.push_back(Request(project, LProject::kOpen));
      second.push_back(Named(project, LProject::kMakeNewReport_F31DD9EB, kReport)
                           .Proxy(db)
                           .Str16(lclient::Utf16("SELECT f8, f19 FROM t1"))
                           .I16(1)
                           .I16(2)
                           .I16(1)
                           .U32(0));
    }
    replies = Batch(s, second);
    if (IsOK(replies, 2) && replies[2].Left() >= 4) {
      const uint32_t table = replies[2].Proxy();
      std::vector<Request> third;
      if (table != 0)
        for (uint16_t index : {1, 8, 19, 24}) third.push_back(Request(table, Table::kGetFieldByIndex).U16(index));
      Batch(s, third);
    }
  }
  RefreshLive(s);
  return s;
}

// ---- the server's state between inputs

// The server and kernel locks in their order, as a request's locked part holds them: the
// harness's own calls on the users and registrations require them.
struct RequestLocks {
  LSRV_Guard server{gWorld->server->get_ServerLock()};
  LSRV_Guard kernel{GetKernelMutex()};
};

template <class F>
bool Quietly(F action) {
  try {
    action();
    return true;
  } catch (const drel::xException&) {
    return false;
  }
}

void SnapshotVariables() {
  LSRV_Guard serverLock(gWorld->server->get_ServerLock());  // the variables require it
  size_t count = 0;
  const LSRV_Setting* rows = LSRV_Settings(&count);
  for (const LSRV_Setting* key = rows; key != rows + count; ++key) {
    String name = String(key->key).toUpper();
    String value;
    if (gWorld->server->GetVariable(name, value)) gWorld->variables.emplace_back(name, value);
  }
}

void RestoreVariables() {
  LSRV_Guard serverLock(gWorld->server->get_ServerLock());
  for (const auto& variable : gWorld->variables) {
    String now;
    if (gWorld->server->GetVariable(variable.first, now) && now == variable.second) continue;
    Quietly([&] { gWorld->server->ApplyVariable(variable.first, variable.second); });
  }
  // Settable without a reader.
  Quietly([&] { gWorld->server->ApplyVariable(String("MAXEXECUTIONCLIENTTIMEOUT"), String("0")); });
  Quietly([&] { gWorld->server->ApplyVariable(String("MAXIDLECLIENTTIMEOUT"), String("0")); });
}

bool UsersAsAtStart() {
  LSRV_Server* server = gWorld->server;
  const RequestLocks locks;
  bool adminOk = false, userOk = false;
  Quietly([&] {
    adminOk = server->CheckLogin(String(kAdminName), String::FromUTF8(loopback::Md5Hex(gWorld->adminPassword)));
  });
  Quietly([&] {
    userOk = !server->CheckLogin(String(kUserName), String::FromUTF8(loopback::Md5Hex(gWorld->userPassword)));
  });
  return adminOk && userOk;
}

bool RestoreUsers() {
  if (UsersAsAtStart()) return true;
  LSRV_Server* server = gWorld->server;
  const RequestLocks locks;
  for (const auto& user : {std::make_pair(kAdminName, true), std::make_pair(kUserName, false)}) {
    Quietly([&] { server->DropUser(String(user.first), String()); });
    const std::string& password = user.second ? gWorld->adminPassword : gWorld->userPassword;
    Quietly([&] { server->AddUser(String(user.first), String::FromUTF8(loopback::Md5Hex(password)), user.second); });
  }
  return UsersAsAtStart();
}

std::string DatabasesFolder() { return gWorld->folder + "/databases"; }
std::string ProjectsFolder() { return gWorld->folder + "/projects"; }

// Copies the files of folder whose names begin with prefix into to, but for the logs and
// journals of databases (a database's file is whole once its checkpoints have run).
void CopyFiles(const std::string& folder, const std::string& prefix, const std::string& to) {
  std::error_code ignored;
  fs::create_directories(to, ignored);
  for (const auto& entry : fs::directory_iterator(folder, ignored))
    if (entry.path().filename().string().rfind(prefix, 0) == 0 &&
        !drel::IsCompanionFile(String::FromUTF8(entry.path().filename().string())))
      fs::copy_file(entry.path(), to + "/" + entry.path().filename().string(), fs::copy_options::overwrite_existing,
                    ignored);
}

std::vector<String> Registrations(bool projects) {
  std::vector<String> names;
  LSRV_Server* server = gWorld->server;
  LSRV_Guard serverGuard(server->get_ServerLock());
  LSRV_Guard kernelGuard(GetKernelMutex());
  Quietly([&] {
    LSRV_RequireKernelLock();  // the guard above; the analysis does not see it in here
    const uint32_t count = projects ? server->get_RegisteredProjectCount() : server->get_RegisteredDatabaseCount();
    for (uint32_t i = 0; i <= count; ++i) {
      const String name = projects ? server->get_RegisteredProjectName(drel::luint16(i))
                                   : server->get_RegisteredDatabaseName(drel::luint16(i));
      if (!name.isEmpty() && std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
    }
  });
  return names;
}

// Waits until the kernel's checkpointer has neither queued nor begun a checkpoint of any
// file of the catalogs but the system database's. The harness copies and removes those files
// behind the kernel's back (the kernel replaces its own files only while no checkpoint
// runs): a checkpoint's connection to a removed file makes the -shm at its path anew, the
// first connection to the file copied into its place takes that -shm up and truncates it,
// and the checkpoint's next read of it is a SIGBUS (the checkpointer's or the kernel's).
// A file that is no database, or has no log, is only looked at.
void AwaitCheckpoints() {
  std::error_code ignored;
  for (const std::string& folder : {DatabasesFolder(), ProjectsFolder()})
    for (const auto& entry : fs::directory_iterator(folder, ignored)) {
      const std::string name = entry.path().filename().string();
      if (name.rfind("master", 0) == 0 || !entry.is_regular_file(ignored) ||
          drel::IsCompanionFile(String::FromUTF8(name)))
        continue;
      Quietly([&] { drel::SyncForFlush(entry.path().string()); });
    }
}

// Every registration but the system database's goes, and with them every file of the
// catalogs but the system database's; a database still open once every session has closed
// is a fault of its own.
void ForgetRegistrations() {
  LSRV_Server* server = gWorld->server;
  std::vector<std::string> open;
  {
    const RequestLocks locks;
    for (bool projects : {false, true})
      for (const String& name : Registrations(projects))
        if (name != String("master")) Quietly([&] { server->UnregisterDatabase(name, false); });
    for (const auto& entry : server->get_Databases().get_OpenDatabases())
      if (entry.first != String("master")) open.push_back(entry.first.ToUTF8());
  }
  if (!open.empty()) {
    Problem("the database '" + open.front() + "' stays open after every session closed");
    return;
  }
  AwaitCheckpoints();
  std::error_code ignored;
  for (const std::string& folder : {DatabasesFolder(), ProjectsFolder()})
    for (const auto& entry : fs::directory_iterator(folder, ignored))
      if (entry.path().filename().string().rfind("master", 0) != 0) fs::remove_all(entry.path(), ignored);
}

bool RegisterFixture() {
  CopyFiles(gWorld->pristine + "/databases", kDatabase, DatabasesFolder());
  CopyFiles(gWorld->pristine + "/projects", kProject, ProjectsFolder());
  LSRV_Server* server = gWorld->server;
  const RequestLocks locks;
  return Quietly([&] { server->RegisterDatabase(String(kDatabase), String(), false); }) &&
         Quietly([&] { server->RegisterDatabase(String(kProject), String(), true); });
}

// The fixture's database and project, made once through the wire by the administrator,
// then kept as files: every input starts from a fresh copy of them.
void MakeFixture() {
  Session s = OpenSession(true, true);
  if (!s.Alive()) Abort("the administrator cannot log in: " + gWorld->problem);
  Reply reply;
  if (!Call(s, NewDatabase(s.id), &reply)) Abort("no database object");
  const uint32_t db = reply.objectId;
  if (!Call(s, Named(db, Database::kPutLocation, kDatabase)) || !Call(s, Request(db, Database::kCreate)))
    Abort("the fixture's database cannot be made");
  if (!Call(s, Named(db, Database::kCreateTable, kTable).I16(0).I16(0).U32(1), &reply)) Abort("the fixture's table cannot be made");
  const uint32_t table = reply.Proxy();
  std::string refused;
  for (uint32_t type = kFirstFieldType; type <= kLastFieldType; ++type) {
    Request field = Named(table, Table::kCreateField, ("f" + std::to_string(type)).c_str());
    field.U32(type).U16(1);
    // The string and binary kinds are made with a length.
    if (type >= 19 && type <= 22)
      field.U32(1).BeginCompound().Str("MaxLen").U32(3).U32(40).EndCompound();
    else
      field.U32(0);
    if (!Call(s, field)) refused += " " + std::to_string(type);
  }
  if (!refused.empty()) std::fprintf(stderr, "session fuzz: the kernel makes no field of the types%s\n", refused.c_str());
  Call(s, Execute(db, "INSERT INTO t1 (f8, f19) VALUES (1, 'one'), (2, 'two'), (3, 'three')"));
  if (!Call(s, Request(s.id, SessionCommands::kProjectFacility), &reply))
    Abort("no report project object (is libLReport.so beside the server?)");
  const uint32_t project = reply.objectId;
  if (!Call(s, Named(project, LProject::kPutLocation, kProject)) || !Call(s, Request(project, LProject::kCreate)) ||
      !Call(s, Request(project, LProject::kOpen)))
    Abort("the fixture's project cannot be made");
  Call(s, Request(project, LProject::kCreateDocument).Str16(u"r1").Str16(u"report").Str16(u"/"));
  Call(s, Request(project, LProject::kPutData).Str16(u"r1").Str16(u"Fuzz"));
  End(s);
  {
    const RequestLocks locks;
    Quietly([] { gWorld->server->UnregisterDatabase(String(kDatabase), false); });
    Quietly([] { gWorld->server->UnregisterDatabase(String(kProject), false); });
  }
  AwaitCheckpoints();
  CopyFiles(DatabasesFolder(), kDatabase, gWorld->pristine + "/databases");
  CopyFiles(ProjectsFolder(), kProject, gWorld->pristine + "/projects");
  ForgetRegistrations();
  if (!gWorld->problem.empty()) Abort("the fixture: " + gWorld->problem);
}

void StopAtExit() {
  if (!gWorld) return;
  gWorld->server->Stop();
  gWorld->server->Wait(60);
  LorandelServerUninitialize();
  std::error_code ignored;
  fs::remove_all(gWorld->folder, ignored);
}

// ---- random requests

uint32_t PickObject(Input& in, const Session& s) {
  const uint8_t which = in.U8();
  if (which < 224 && !s.live.empty()) return s.live[which % s.live.size()];
  if (which < 244) return s.id;
  if (which < 250) return which & 1 ? 0 : s.id + 1;
  return in.U32();
}

MethodCode PickCode(Input& in) {
  const uint8_t group = in.U8();
  if (group == 255) return {in.U32(), ""};
  const CodeGroup& g = kCodeGroups[group % kCodeGroupCount];
  return g.codes[in.U16() % g.count];
}

void PutText(Request& r, Input& in, const std::string& utf8) {
  if (in.U8() < 200)
    r.Str16(lclient::Utf16(utf8));
  else
    r.Str(utf8);
}

uint32_t Number(Input& in) { return in.U8() < 192 ? in.Pick(kNumbers) : in.U32(); }

uint32_t ProxyId(Input& in, const Session& s) {
  const uint8_t which = in.U8();
  if (which < 200 && !s.live.empty()) return s.live[which % s.live.size()];
  return which < 230 ? 0 : in.U32();
}

// The value's full form with data of its type.
void PutValue(Request& r, Input& in) {
  const uint32_t type = 1 + in.U8() % 31;
  const bool isNull = in.U8() < 32;
  r.BeginValue(type, in.U8() < 224 ? 0 : in.U32(), in.U8() & 1, isNull);
  if (isNull) return;
  switch (type) {
    case 2: r.Bool(in.U8() & 1); break;
    case 1: case 3: r.U8(in.U8()); break;
    case 4: case 5: r.U16(uint16_t(Number(in))); break;
    case 10: case 11: case 18: case 29: r.U64(in.U64()); break;
    case 12: r.F32(float(int32_t(Number(in)))); break;
    case 13: case 14: case 15: r.F64(double(int32_t(Number(in))) / 7); break;
    case 19: case 20: case 24: PutText(r, in, in.Pick(kWords)); break;
    case 21: case 22: case 23: case 25: case 26: case 27: {
      const std::string bytes = in.Bytes(in.U8() % 64);
      r.U32(uint32_t(bytes.size())).Data(bytes.data(), bytes.size());
      break;
    }
    default: r.U32(Number(in)); break;
  }
  r.EndCompound();
}

void PutSet(Request& r, Input& in, uint8_t kind) {
  r.Bool(in.U8() < 240);
  r.U8(kind);
  if (kind == 2) {
    const uint32_t bytes = in.U8() % 8;
    r.U32(bytes * 8).U32(bytes);
    const std::string data = in.Bytes(bytes);
    r.Data(data.data(), data.size());
  } else {
    const uint32_t n = in.U8() % 6;
    r.U32(n);
    for (uint32_t i = 0; i < n; ++i) r.U32(in.U8() < 200 ? 1 + in.U8() % 5 : Number(in));
  }
}

// One parameter of the kind a signature letter names, or one of the free forms.
void PutParam(Request& r, Input& in, const Session& s, char kind) {
  switch (kind) {
    case 'b': r.Bool(in.U8() & 1); break;
    case 'c': r.UChar(char16_t(in.U8() < 128 ? u'A' + in.U8() % 26 : in.U16())); break;
    case 'h': r.I16(int16_t(Number(in))); break;
    case 'H': r.U16(uint16_t(Number(in))); break;
    case 'i': case 'I': r.U32(in.U8() < 64 ? ProxyId(in, s) : Number(in)); break;
    case 'q': case 'Q': r.U64(in.U8() < 128 ? Number(in) : in.U64()); break;
    case 'S': case 'C': PutText(r, in, in.U8() < 224 ? std::string(in.Pick(kWords)) : in.Bytes(in.U8() % 48)); break;
    case 'P': {
      const uint32_t n = in.U8() % 4;
      r.U32(n);
      for (uint32_t i = 0; i < n; ++i) {
        r.BeginCompound().Str(in.Pick(kPropertyNames));
        const uint32_t type = in.U8() % 10;
        r.U32(type);
        if (type == 1 || type == 2) r.U8(in.U8());
        else if (type == 5) r.U32(ProxyId(in, s));
        else r.U32(Number(in));
        r.EndCompound();
      }
      break;
    }
    case 's': PutSet(r, in, in.U8() < 200 ? 1 : 2); break;
    case 'B': PutSet(r, in, 2); break;
    case 'O': {
      const uint32_t n = in.U8() % 3;
      r.U32(n);
      for (uint32_t i = 0; i < n; ++i) r.U32(ProxyId(in, s)).U32(in.U8() & 1);
      break;
    }
    case 'K': {
      const std::string key = in.U8() < 224 ? std::string() : in.Bytes(in.U8() % 16);
      r.U32(uint32_t(key.size())).Data(key.data(), key.size());
      break;
    }
    case 'X': r.Proxy(ProxyId(in, s)); break;
    case 'V': PutValue(r, in); break;
    case 'D':
      r.BeginCompound().UChar(u'.').UChar(u':').I16(int16_t(in.U8() % 4)).U16(0).U16(20).I32(32).U32(1900).U32(2000)
          .EndCompound();
      break;
    case 'L': {  // a string whose length says more than follows
      r.BeginCompound().I32(int32_t(in.Pick(kNumbers))).U8(in.U8() & 1);
      const std::string tail = in.Bytes(in.U8() % 8);
      r.Data(tail.data(), tail.size()).EndCompound();
      break;
    }
    case 'N': r.NullStr(); break;
    case 'Z': r.U32(s.id); break;
    default: {  // raw bytes
      const std::string bytes = in.Bytes(in.U8() % 64);
      r.Data(bytes.data(), bytes.size());
      break;
    }
  }
}

const char kFreeKinds[] = "bchHiIqQSCPsBOKXVDLNZr";

Request RandomRequest(Input& in, const Session& s) {
  const uint32_t object = PickObject(in, s);
  MethodCode code = PickCode(in);
  // The administrator's stop and restart would end the one server of the process.
  if (s.admin && object == s.id && (code.code == Admin::kRestartServer || code.code == Admin::kShutdownServer)) code = {SessionCommands::kPing, ""};
  const uint8_t version = in.U8();
  Request r(object, code.code, version < 232 ? lclient::kVersion : in.Pick(kVersions));
  const uint8_t form = in.U8();
  const std::string signature = code.signature;
  if (!signature.empty() && form < 176) {
    for (char letter : signature) PutParam(r, in, s, letter == '?' ? 'r' : letter);
    if (form < 16) PutParam(r, in, s, kFreeKinds[in.U8() % (sizeof kFreeKinds - 1)]);
  } else {
    for (int n = form % 7; n > 0; --n) PutParam(r, in, s, kFreeKinds[in.U8() % (sizeof kFreeKinds - 1)]);
  }
  if (in.U8() == 0xFF) r.SetParamCount(in.U8());
  return r;
}

// Sessions open at their first operation; one that ended stays closed until a reconnection.
struct Sessions {
  Session session[2];
  bool opened[2] = {false, false};
};

void Operate(Input& in, Sessions& all) {
  const uint8_t op = in.U8();
  const bool admin = (op & 1) == 0;
  Session& s = all.session[op & 1];
  const int kind = (op >> 1) % 8;
  if (kind == 6 || !all.opened[op & 1]) {  // a (re)connection
    End(s);
    s = OpenSession(admin);
    all.opened[op & 1] = true;
    if (kind == 6) return;
  }
  if (!s.Alive()) return;
  const Request r = RandomRequest(in, s);
  const std::string what = Describe(s, r);
  if (std::getenv("SESSION_FUZZ_TRACE"))
    std::fprintf(stderr, "session fuzz: operation %d: %s, version %X, %u parameter bytes\n", kind, what.c_str(),
                 unsigned(r.Version()), unsigned(r.Params().size()));
  if (kind == 7) {  // the packet cut short, then the client's end of the stream
    const lclient::Bytes bytes = r.Encode();
    Send(s, lclient::Bytes(bytes.begin(), bytes.begin() + in.U8() % bytes.size()));
    s.client->ShutdownWrite();
    ReadAnswer(s, what + " (cut short)");
    End(s);
    return;
  }
  Send(s, r.Encode());
  // A keep-alive packet has no answer (the next request's answer follows it).
  if (r.MethodCode() == lclient::kKeepAlive) return;
  if (kind == 5) {  // the request followed by a file in chunks
    const int chunks = 1 + in.U8() % 3;
    for (int i = 0; i < chunks; ++i) {
      const std::string data = in.Bytes(in.U8() % 200);
      const uint64_t remaining = i + 1 == chunks ? 0 : in.U8() < 200 ? 1 + in.U8() : in.U64();
      Request chunk(0, kChunkMethod, kChunkVersion);
      chunk.U32(in.U8() < 240 ? uint32_t(data.size()) : Number(in)).U64(remaining).Data(data.data(), data.size());
      Send(s, chunk.Encode());
      if (ReadAnswer(s, what + " (a file chunk)", nullptr, true) != Answer::kAcknowledged) {
        RefreshLive(s);
        return;
      }
    }
  }
  ReadAnswer(s, what);
  RefreshLive(s);
}

// Puts the server back as every input finds it; false when that failed.
// Puts the server back as every input finds it; false when that failed. Only an
// administrator's session changes settings and users; the registrations went at the end of
// the input before.
bool Prepare(bool administratorWasThere) {
  if (administratorWasThere) {
    RestoreVariables();
    if (!RestoreUsers()) return false;
  }
  return RegisterFixture();
}

}  // namespace

void Init() {
  if (gWorld) return;
  ::signal(SIGPIPE, SIG_IGN);
  gWorld = new World;
  const char* base = std::getenv("SESSION_FUZZ_FOLDER");
  std::string parent = base ? base : (::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : fs::temp_directory_path().string());
  std::string pattern = parent + "/lsession_fuzzXXXXXX";
  if (!::mkdtemp(&pattern[0])) Abort("no folder in " + parent);
  gWorld->folder = pattern;
  gWorld->pristine = pattern + "/pristine";
  fs::create_directories(pattern + "/tmp");
  // Temporary files of the server (transfers, dumps) stay in the folder too.
  ::setenv("TMPDIR", (pattern + "/tmp").c_str(), 1);
  gWorld->adminPassword = RandomPassword();
  gWorld->userPassword = RandomPassword();
  WriteConfiguration(*gWorld);
  const std::string argv0 = pattern + "/lserver";
  const char* argv[] = {argv0.c_str(), nullptr};
  if (LorandelServerInitialize(1, argv) != 1) Abort("the server library did not initialise");
  gWorld->server = static_cast<LSRV_Server*>(GetLorandelServerInstance());
  gWorld->server->SetName("lserver");
  if (gWorld->server->Start() != 0) Abort("the server did not start in " + pattern);
  std::atexit(StopAtExit);
  SnapshotVariables();
  {
    const RequestLocks locks;
    gWorld->server->AddUser(String(kUserName), String::FromUTF8(loopback::Md5Hex(gWorld->userPassword)), false);
  }
  MakeFixture();
}

std::string RunOne(const uint8_t* data, size_t size) {
  static bool administratorWasThere = true;
  Init();
  gWorld->problem.clear();
  if (!Prepare(administratorWasThere)) {
    const std::string why = gWorld->problem.empty() ? "the fixture cannot be registered" : gWorld->problem;
    gWorld->problem.clear();
    ForgetRegistrations();
    return "the server cannot be put back as every input finds it: " + why;
  }
  Input in(data, size);
  Sessions sessions;
  // The first thing that does not hold ends the input: it is reported well within the
  // fuzzer's time-out.
  for (int op = 0; op < kMaxOperations && !in.Empty() && gWorld->problem.empty(); ++op) Operate(in, sessions);
  for (Session& s : sessions.session) End(s);
  administratorWasThere = sessions.opened[0];
  LSRV_Server::get_TaskThreads().wait();
  ForgetRegistrations();
  return gWorld->problem;
}

}  // namespace sessionfuzz
