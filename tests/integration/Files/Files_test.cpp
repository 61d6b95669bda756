// The files a client's names reach, over the wire: a database or project name that is, or
// ends in, a file SQLite or the kernel keeps beside another database (its log, journals,
// working files), or that names a file which is not the object's own database, is refused
// by every command that takes a name, and nothing outside the promise changes: every other
// file of the catalogs stays byte for byte as it was, and every row answered OK is there
// after a kill -9. A load replaces only the database its object holds open alone, never the
// system database. A rewrite killed half-way leaves no working file after the next start and
// no plaintext of an encrypted database.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "DatabaseClient.h"
#include "FolderFiles.h"
#include "MethodCodes.h"
#include "TemporaryFiles.h"

namespace {

using dbclient::Client;
using dbclient::ErrorCode;
using dbclient::Key;
using folderfiles::FilesHolding;
using folderfiles::ReadFile;
using lclient::Reply;
using lclient::Request;
using sessions::ServerOptions;
using sessions::SessionServer;

using namespace methods;

const uint32_t kInvalidFileName = 0x59501, kUnknownError = 0x8250D, kNotAllowed = 0x8250F, kRegistered = 0x82510,
               kNotRegistered = 0x82504, kNotOpen = 0x82517, kOpenElsewhere = 0x8251A;
const char* const kMarker = "MARKER-5ca1ab1e-of-a-vault-record";

// Each file below folder by its path: its inode and its bytes. A shared-memory index
// ("-shm") changes with every read, so it counts by its inode alone: a file put in its place
// is a new one.
std::map<std::string, std::pair<ino_t, std::string>> Snapshot(const std::string& folder) {
  std::map<std::string, std::pair<ino_t, std::string>> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    struct stat st;
    const std::string path = entry.path().string();
    if (::lstat(path.c_str(), &st) != 0) continue;
    const bool shm = path.size() > 4 && path.compare(path.size() - 4, 4, "-shm") == 0;
    files[path] = {st.st_ino, shm || !S_ISREG(st.st_mode) ? std::string() : ReadFile(path)};
  }
  return files;
}

// The files that are new, gone or changed between two snapshots.
std::vector<std::string> Changed(const std::map<std::string, std::pair<ino_t, std::string>>& before,
                                 const std::map<std::string, std::pair<ino_t, std::string>>& after) {
  std::vector<std::string> out;
  for (const auto& file : before) {
    const auto now = after.find(file.first);
    if (now == after.end() || now->second != file.second) out.push_back(file.first);
  }
  for (const auto& file : after)
    if (!before.count(file.first)) out.push_back(file.first);
  return out;
}

// Waits until the files below each folder stay as they are for half a second (at most 20
// s): a release of a database has its log folded into its file in the background, so a
// snapshot taken just after one may see the fold under way. The sessions of the clients gone
// before end after their sockets have closed, and only then release their objects: first
// the server counts no connection but the test's own (asked by asker, an administrator), at
// most a minute on (a session that never ends, not a loaded machine, takes longer).
void Settle(Client& asker, uint32_t connections, const std::vector<std::string>& folders) {
  uint32_t counted = 0;
  for (const auto start = std::chrono::steady_clock::now(); std::chrono::steady_clock::now() - start < std::chrono::minutes(1);
       std::this_thread::sleep_for(std::chrono::milliseconds(50))) {
    Reply r = asker.Call(Request(asker.Id(), Admin::kGetConnectionCount));
    ASSERT_TRUE(r.IsOK());
    if ((counted = r.U32()) == connections) break;
  }
  ASSERT_EQ(counted, connections) << "the sessions of the clients gone before did not end";
  auto all = [&] {
    std::vector<std::map<std::string, std::pair<ino_t, std::string>>> out;
    for (const std::string& folder : folders) out.push_back(Snapshot(folder));
    return out;
  };
  auto last = all();
  int steady = 0;
  for (int i = 0; i < 200 && steady < 5; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto now = all();
    steady = now == last ? steady + 1 : 0;
    last = std::move(now);
  }
}

// The working files of the kernel's rewrites, loads and clones in folder.
std::vector<std::string> WorkingFiles(const std::string& folder) {
  std::vector<std::string> out;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    for (const char* kind : {".rekey", ".load", ".clone"})
      if (name.find(kind) != std::string::npos) out.push_back(name);
  }
  return out;
}

// A client logged in below 0x352 (files travel in the packets), patient enough for the key
// derivations of encrypted databases on a busy machine.
std::unique_ptr<lclient::Connection> Login(const SessionServer& server, const std::string& user = sessions::kAdmin,
                                           const std::string& password = sessions::kPassword) {
  return dbclient::OpenForFileData(server, user, password);
}

class FileClient : public Client {
 public:
  explicit FileClient(const SessionServer& server, const std::string& user = sessions::kAdmin,
                      const std::string& password = sessions::kPassword)
      : Client(Login(server, user, password)) {}
  // A new database object, not located.
  uint32_t Fresh() { return c->Call(sessions::NewDatabaseRequest(Id())).objectId; }
  uint32_t Open(const std::string& name) {
    const uint32_t db = NewDatabase(name);
    EXPECT_TRUE(Call(db, dbclient::kOpen).IsOK()) << name;
    return db;
  }
  std::string Dump(uint32_t db) {
    Reply r = Call(dbclient::DumpRequest(db));
    EXPECT_TRUE(r.IsOK());
    return r.IsOK() ? dbclient::FileDataOf(r) : std::string();
  }
  Reply Load(uint32_t db, const std::string& file, const std::string& name, uint8_t kind) {
    return Call(dbclient::LoadDumpRequest(db, file, name, kind));
  }
  Reply QueryEx(uint32_t db, const std::string& sql) {
    return Call(Request(db, SqlDatabase::kSqlQueryEx).Str16(lclient::Utf16(sql)).U16(0).I16(1).I16(2).I16(1).U32(0));
  }
  int64_t Count(uint32_t db, const std::string& table) {
    const std::vector<std::string> n = Texts(db, "SELECT CAST(count(*) AS TEXT) FROM " + table);
    return n.empty() ? -1 : std::stoll(n[0]);
  }
};

// A writer of the registered database "ledger" (table T), counting the rows it was answered
// OK for.
struct Ledger {
  Ledger(const SessionServer& server, int64_t& answered) : writer(server), answered(answered) {
    db = writer.Open("ledger");
  }
  // Ten more rows, answered OK.
  void Write() {
    Reply r = writer.Execute(db, "INSERT INTO T (x) VALUES (1),(2),(3),(4),(5),(6),(7),(8),(9),(10)");
    ASSERT_TRUE(r.IsOK()) << r.Error().text;
    answered += 10;
  }
  FileClient writer;
  int64_t& answered;
  uint32_t db = 0;
};

// A server that logs no packets: the tests send files of megabytes.
ServerOptions Quiet() {
  ServerOptions options;
  options.verboseLevel = 2;
  return options;
}

class ClientNames : public ::testing::Test {
 protected:
  void SetUp() override {
    FileClient admin(server);
    ledgerDump = MakeLedger(admin);
    ASSERT_TRUE(admin.Execute(admin.Open("master"), "CREATE USER bob PASSWORD 'bobs-pw'").IsOK());
    // Files of the databases folder that are no registered database of their own.
    std::ofstream(Databases() + "/notes.txt") << "a file of the folder that is no database";
    const uint32_t orphan = admin.CreateDatabase("orphan");
    ASSERT_TRUE(admin.Call(orphan, Object::kRelease).IsOK());
    ASSERT_TRUE(admin.Execute(admin.Open("master"), "UNREGISTER DATABASE orphan").IsOK());
    // A registered project.
    const uint32_t project = admin.Call(admin.Id(), SessionCommands::kProjectFacility).objectId;
    ASSERT_TRUE(admin.Named(project, LProject::kPutLocation, "rep").IsOK());
    ASSERT_TRUE(admin.Call(project, LProject::kCreate).IsOK());
  }
  // "ledger" with its table T, empty; the dump of it.
  std::string MakeLedger(FileClient& admin) {
    const uint32_t db = admin.CreateDatabase("ledger");
    EXPECT_TRUE(admin.Execute(db, "CREATE TABLE T (x INTEGER)").IsOK());
    const std::string dump = admin.Dump(db);
    EXPECT_TRUE(admin.Call(db, Object::kRelease).IsOK());
    return dump;
  }
  std::string Databases() const { return server.folder() + "/databases"; }
  std::string Projects() const { return server.folder() + "/projects"; }

  // The names a hostile client sends, by what they name.
  enum NameKind : unsigned {
    kCompanion = 1,         // a file SQLite or the kernel keeps beside a database, project or master
    kPath = 2,              // a path, whose last component is one of the others
    kTaken = 4,             // a registered database or project, held by other objects
    kUnregisteredFile = 8,  // a file of the databases folder that no registration names
    kProjectFile = 16,      // a registered project's file by its file name
  };
  struct HostileName {
    std::string name;
    NameKind kind;
  };
  std::vector<HostileName> HostileNames() const {
    std::vector<HostileName> names;
    for (const std::string& file : {std::string("ledger.lrdb"), std::string("master.lrdb"), std::string("rep.lrpj")})
      for (const char* suffix : {"-wal", "-shm", "-journal", "-mj0a1b2c3d", ".rekey1", ".load1", ".clone1", ".rekey1-wal"})
        names.push_back({file + suffix, kCompanion});
    for (const char* name : {"LEDGER.LRDB-WAL", "Master.Lrdb-Shm"}) names.push_back({name, kCompanion});
    for (const std::string& name : {std::string("../databases/ledger.lrdb-wal"), std::string("../../x/master.lrdb"),
                                    Databases() + "/ledger.lrdb-wal", Databases() + "/master.lrdb", std::string(".."),
                                    std::string(".")})
      names.push_back({name, kPath});
    for (const char* name : {"master", "MASTER", "master.lrdb", "ledger", "Ledger.lrdb", "rep"}) names.push_back({name, kTaken});
    for (const char* name : {"orphan", "orphan.lrdb", "notes.txt"}) names.push_back({name, kUnregisteredFile});
    names.push_back({"rep.lrpj", kProjectFile});
    return names;
  }

  SessionServer server{Quiet()};
  std::string ledgerDump;
  int64_t answered = 0;  // the rows of ledger answered OK
};

// The objects a command of the table below works on, made before its rounds: a round makes
// no file of its own.
struct Objects {
  FileClient& bob;
  FileClient& admin;
  uint32_t bobsOwn;  // bob's own database, open
  uint32_t master;   // the administrator's object of the system database, open
  const std::string& dump;
};

// One command that takes a name, the kinds of names it is tried with, how it sends one, and
// the error it answers for a companion's name.
struct NameCommand {
  const char* what;
  unsigned names;
  uint32_t companionError;
  std::function<Reply(Objects& o, const std::string& name)> send;
};

TEST_F(ClientNames, AHostileNameReachesNoFileButItsObjectsOwn) {
  const unsigned kDatabaseNames = kCompanion | kPath | kTaken | kUnregisteredFile;
  // folder is its own.
  const unsigned kRegisteredNames = kCompanion | kPath | kTaken;
  // Opening looks a name up in the registrations only.
  const unsigned kUnregisteredNames = kCompanion | kPath | kUnregisteredFile;
  const NameCommand kCommands[] = {
      {"Create", kDatabaseNames, kInvalidFileName,
       [](Objects& o, const std::string& name) { return o.bob.Call(o.bob.NewDatabase(name), dbclient::kCreate); }},
      // The reproduction: a load of kind 1 on a new database object.
      {"LoadDump kind 1", kDatabaseNames, kNotOpen,
       [](Objects& o, const std::string& name) { return o.bob.Load(o.bob.Fresh(), o.dump, name, 1); }},
      {"LoadDump kind 2", kDatabaseNames, kInvalidFileName,
       [](Objects& o, const std::string& name) { return o.bob.Load(o.bob.Fresh(), o.dump, name, 2); }},
      {"LoadDump kind 1 on an open database of bob's own", kDatabaseNames, kNotOpen,
       [](Objects& o, const std::string& name) { return o.bob.Load(o.bobsOwn, o.dump, name, 1); }},
      {"CREATE DATABASE", kDatabaseNames, kInvalidFileName,
       [](Objects& o, const std::string& name) { return o.bob.QueryEx(o.bob.Fresh(), "CREATE DATABASE \"" + name + "\""); }},
      {"Open", kUnregisteredNames, kNotRegistered,
       [](Objects& o, const std::string& name) { return o.bob.Call(o.bob.NewDatabase(name), dbclient::kOpen); }},
      {"OPEN DATABASE", kUnregisteredNames, kNotRegistered,
       [](Objects& o, const std::string& name) { return o.bob.QueryEx(o.bob.Fresh(), "OPEN DATABASE \"" + name + "\""); }},
      {"REGISTER DATABASE", kRegisteredNames, kInvalidFileName,
       [](Objects& o, const std::string& name) { return o.admin.Execute(o.master, "REGISTER DATABASE \"" + name + "\""); }},
      {"REGISTER PROJECT", kRegisteredNames, kInvalidFileName,
       [](Objects& o, const std::string& name) { return o.admin.Execute(o.master, "REGISTER PROJECT \"" + name + "\""); }},
      {"project Create", kRegisteredNames | kProjectFile, kInvalidFileName,
       [](Objects& o, const std::string& name) {
         const uint32_t project = o.bob.Call(o.bob.Id(), SessionCommands::kProjectFacility).objectId;
         Reply located = o.bob.Named(project, LProject::kPutLocation, name);
         return located.IsOK() ? o.bob.Call(project, LProject::kCreate) : located;
       }},
  };
  {
    FileClient bob(server, "bob", "bobs-pw");
    bob.CreateDatabase("bobs");
  }
  for (const NameCommand& command : kCommands) {
    SCOPED_TRACE(command.what);
    {
      Ledger ledger(server, answered);
      FileClient bob(server, "bob", "bobs-pw"), admin(server);
      Objects objects{bob, admin, bob.Open("bobs"), admin.Open("master"), ledgerDump};
      // The project is open too (its open folds in what a kill left of its log).
      const uint32_t project = admin.Call(admin.Id(), SessionCommands::kProjectFacility).objectId;
      ASSERT_TRUE(admin.Named(project, LProject::kPutLocation, "rep").IsOK());
      ASSERT_TRUE(admin.Call(project, LProject::kOpen).IsOK());
      // The previous round's objects were released: their logs are folded in by now.
      Settle(admin, 3, {Databases(), Projects()});
      for (const HostileName& hostile : HostileNames()) {
        if (!(command.names & hostile.kind)) continue;
        SCOPED_TRACE(hostile.name);
        ledger.Write();
        const auto databases = Snapshot(Databases()), projects = Snapshot(Projects());
        const Reply reply = command.send(objects, hostile.name);
        ASSERT_TRUE(reply.IsError()) << "answered OK";
        const uint32_t code = ErrorCode(reply);
        EXPECT_NE(code, kUnknownError);
        // registered under it; a load of kind 1 takes no name but its own database's.
        if (hostile.kind == kCompanion) {
          EXPECT_EQ(code, command.companionError);
        }
        EXPECT_EQ(Changed(databases, Snapshot(Databases())), std::vector<std::string>());
        EXPECT_EQ(Changed(projects, Snapshot(Projects())), std::vector<std::string>());
        EXPECT_EQ(ledger.writer.Count(ledger.db, "T"), answered);
      }
    }
    // Every row answered OK is there after a crash, and the system database still opens.
    server.Kill();
    server.Relaunch();
    FileClient after(server);
    EXPECT_EQ(after.Count(after.Open("ledger"), "T"), answered);
    EXPECT_EQ(after.Count(after.Open("master"), "sysuser"), 2);
  }
}

// A load replaces only the database its object holds open and nobody else holds: the system
// database is never loaded over (an administrator's load once wiped it, and nobody could log
// in afterwards), nor a database another session uses; alone with it, the load replaces its
// records and the object's table follows.
TEST_F(ClientNames, ALoadOverADatabaseOthersHoldOpenIsRefused) {
  Ledger ledger(server, answered);
  ledger.Write();
  FileClient admin(server), bob(server, "bob", "bobs-pw");
  const uint32_t master = admin.Open("master");
  const std::string masterDump = admin.Dump(master);
  Settle(admin, 3, {Databases()});
  const auto before = Snapshot(Databases());
  struct Case {
    FileClient* client;
    uint32_t db;
    const char* name;
    uint8_t kind;
    uint32_t error;
  };
  const uint32_t held = bob.Open("ledger");
  const Case kCases[] = {
      {&admin, master, "master", 1, kNotAllowed},       {&admin, master, "master.lrdb", 1, kNotAllowed},
      {&admin, master, "ledger", 1, kNotOpen},              {&bob, held, "ledger", 1, kOpenElsewhere},
      {&bob, bob.Fresh(), "master", 2, kRegistered},      {&admin, admin.Fresh(), "master", 1, kNotOpen},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.name) + " kind " + std::to_string(c.kind));
    EXPECT_EQ(ErrorCode(c.client->Load(c.db, c.client == &admin ? masterDump : ledgerDump, c.name, c.kind)), c.error);
    EXPECT_EQ(Changed(before, Snapshot(Databases())), std::vector<std::string>());
  }
  server.Kill();
  server.Relaunch();
  FileClient after(server), bobAgain(server, "bob", "bobs-pw");
  const uint32_t ledgerAgain = after.Open("ledger");
  EXPECT_EQ(after.Count(ledgerAgain, "T"), answered);

  // Alone with it, bob loads over its records; its table object reads the loaded table.
  ASSERT_TRUE(after.Call(ledgerAgain, dbclient::kClose).IsOK());
  const uint32_t alone = bobAgain.Open("ledger");
  const uint32_t table = bobAgain.Named(alone, Database::kGetTableByName, "T").Proxy();
  Reply loaded = bobAgain.Load(alone, ledgerDump, "ledger", 1);
  ASSERT_TRUE(loaded.IsOK()) << loaded.Error().text;
  Reply count = bobAgain.Call(table, Table::kGetRecordCount);
  ASSERT_TRUE(count.IsOK()) << count.Error().text;
  EXPECT_EQ(count.U32(), 0u);
}

// Gives the database object db the key its next open uses ("": none).
void UseKey(FileClient& c, uint32_t db, const std::string& key) {
  if (key.empty()) return;
  Request r(db, Encryptable::kUseEncryptionKey);
  EXPECT_TRUE(c.Call(Key(r, key)).IsOK());
}

// The database object of "vault", opened with key ("": none); the open's reply.
Reply OpenVault(FileClient& c, const std::string& key, uint32_t& db) {
  db = c.NewDatabase("vault");
  UseKey(c, db, key);
  return c.Call(db, dbclient::kOpen);
}

// The table notes of db, made with rows records of the marker and 600 more characters each:
// about 16 MB for 24,000, so that a copy of the database takes a while.
void FillNotes(FileClient& c, uint32_t db, int64_t rows) {
  ASSERT_TRUE(c.Execute(db, "CREATE TABLE notes (body TEXT)").IsOK());
  Reply filled = c.Execute(db, "WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c WHERE n < " +
                                   std::to_string(rows) + ") INSERT INTO notes (body) SELECT '" + kMarker +
                                   "' || hex(randomblob(300)) FROM c");
  ASSERT_TRUE(filled.IsOK()) << filled.Error().text;
}

// The catalogs whose rewrites a test kills, of a server with a temporary folder of its own
// (the files a load passes through). kRows notes (FillNotes) make a database of about 16 MB.
class KilledRewrites : public ::testing::Test {
 protected:
  static constexpr int kRows = 24000;
  TemporaryFilesFolder temporary{"files_kill_"};
  SessionServer server{Quiet()};
  const std::string databases = server.folder() + "/databases", projects = server.folder() + "/projects";
};

// A rewrite of "vault" killed while its working file is there, for each kind of rewrite:
// after the next start no working file is left, no file of the databases folder holds a
// record of the encrypted database in clear, and the database opens with the key of one
// side of the rewrite, with all its rows.
TEST_F(KilledRewrites, ARewriteKilledHalfWayLeavesNoWorkingFileNorPlaintext) {
  std::string dump;
  {
    FileClient a(server);
    const uint32_t db = a.CreateDatabase("vault");
    FillNotes(a, db, kRows);
    dump = a.Dump(db);
  }
  // The request of a rewrite of the database with key from to the key to ("": plain).
  auto rewriteRequest = [](uint32_t db, const std::string& from, const std::string& to) {
    Request r(db, from.empty() ? Encryptable::kEncrypt : to.empty() ? Encryptable::kDecrypt : Encryptable::kChangeEncryptionKey);
    if (!from.empty()) Key(r, from);
    if (!to.empty() && !from.empty()) Key(r, to);
    if (from.empty()) Key(r, to);
    return r;
  };
  struct Rewrite {
    const char* what;
    const char* from;
    const char* to;
    std::function<Request(uint32_t db)> load;  // a load or a clone, or none (a key change)
  };
  const Rewrite kRewrites[] = {
      {"Encrypt", "", "k1", nullptr},
      {"ChangeEncryptionKey", "k1", "k2", nullptr},
      {"LoadDump", "k2", "k2", [&dump](uint32_t db) { return dbclient::LoadDumpRequest(db, dump, "vault", 1); }},
      {"CloneDB", "k2", "k2", [](uint32_t db) { return Request(db, Database::kCloneDBByLocation).Bool(true); }},
      {"Decrypt", "k2", "", nullptr},
  };
  std::string key;  // the key the database has now
  for (const Rewrite& rewrite : kRewrites) {
    SCOPED_TRACE(rewrite.what);
    bool halfWay = false;
    // The kill must land while the working file is there; on a machine so busy that the
    // rewrite ended first, the next attempt starts again from the rewrite's first side.
    for (int attempt = 0; attempt < 3 && !halfWay; ++attempt) {
      {
        FileClient a(server);
        uint32_t db = 0;
        ASSERT_TRUE(OpenVault(a, key, db).IsOK());
        if (key != rewrite.from) {
          Reply prepared = a.Call(rewriteRequest(db, key, rewrite.from));
          ASSERT_TRUE(prepared.IsOK()) << prepared.Error().text;
          key = rewrite.from;
        }
        a.c->Send(rewrite.load ? rewrite.load(db) : rewriteRequest(db, rewrite.from, rewrite.to));
        const auto start = std::chrono::steady_clock::now();
        while (!halfWay && std::chrono::steady_clock::now() - start < std::chrono::seconds(60)) {
          halfWay = !WorkingFiles(databases).empty();
          if (!halfWay) std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        server.Kill();
      }
      server.Relaunch();
      EXPECT_EQ(WorkingFiles(databases), std::vector<std::string>());
      FileClient b(server);
      uint32_t db = 0;
      // The database is as on one side of the rewrite (the first, unless the rename came
      // before the kill).
      std::string with = rewrite.from;
      if (!OpenVault(b, with, db).IsOK()) {
        with = rewrite.to;
        Reply opened = OpenVault(b, with, db);
        ASSERT_TRUE(opened.IsOK()) << opened.Error().text;
      }
      Reply encrypted = b.Call(db, Encryptable::kGetIsEncrypted);
      ASSERT_TRUE(encrypted.IsOK());
      key = encrypted.Bool() ? with : "";
      EXPECT_EQ(b.Count(db, "notes"), kRows);
      if (!key.empty()) {
        EXPECT_EQ(FilesHolding(databases, kMarker), std::vector<std::string>());
      }
      // Let go before the next rewrite, which nobody else may hold the database for.
      ASSERT_TRUE(b.Call(db, dbclient::kClose).IsOK());
    }
    EXPECT_TRUE(halfWay) << "every attempt ended before its kill";
  }
}

// A project object of c at the report project name, and its own database object (own, the
// session's current database once the project has its location).
void LocateProject(FileClient& c, const std::string& name, uint32_t& project, uint32_t& own) {
  project = c.Call(c.Id(), SessionCommands::kProjectFacility).objectId;
  EXPECT_TRUE(c.Named(project, LProject::kPutLocation, name).IsOK());
  own = c.Call(c.Id(), SessionCommands::kPing).objectId;
}

// The report project name opened by c with key ("": none) given to its own database object;
// the project's Open's reply.
Reply OpenProject(FileClient& c, const std::string& name, const std::string& key, uint32_t& project, uint32_t& own) {
  LocateProject(c, name, project, own);
  UseKey(c, own, key);
  return c.Call(project, LProject::kOpen);
}

// A new report project name made by c, with one document and kRows notes in its file; its
// own database object.
uint32_t MakeNotesProject(FileClient& c, const std::string& name, int64_t rows) {
  uint32_t project = 0, own = 0;
  LocateProject(c, name, project, own);
  EXPECT_TRUE(c.Call(project, LProject::kCreate).IsOK());
  EXPECT_TRUE(c.Call(project, LProject::kOpen).IsOK());
  EXPECT_TRUE(c.Call(Request(project, LProject::kCreateDocument).Str16(u"Cities").Str16(u"report").Str16(u"/")).IsOK());
  FillNotes(c, own, rows);
  return own;
}

// A load over a report project's own database, a clone of another project's into it and its
// encryption, killed while the working file is there and then once answered: after each restart the projects folder holds the
// project's file alone (no working file, no file of the project's name with a database's
// extension), and the project opens with its document and the records of one side of the
// command (after its OK, the new one).
TEST_F(KilledRewrites, AProjectsFileIsAsBeforeOrWholeNewAfterAKill) {
  std::string dump;
  {
    FileClient a(server);
    // The dump has one record fewer than the project; the other project as many.
    const uint32_t own = MakeNotesProject(a, "ledgerp", kRows);
    dump = a.Dump(own);
    ASSERT_TRUE(a.Execute(own, "INSERT INTO notes (body) VALUES ('one more')").IsOK());
    MakeNotesProject(a, "otherp", kRows);
  }
  const struct {
    const char* what;
    const char* to;  // the key after it ("": none); each begins on the plain file
    std::function<Request(FileClient& c, uint32_t own)> request;
  } kCommands[] = {
      {"LoadDump", "", [&dump](FileClient&, uint32_t own) { return dbclient::LoadDumpRequest(own, dump, "ledgerp", 1); }},
      {"CloneDB", "",
       [](FileClient& c, uint32_t own) {
         uint32_t project = 0, from = 0;
         EXPECT_TRUE(OpenProject(c, "otherp", "", project, from).IsOK());
         return Request(from, Database::kCloneDBByDatabase).Proxy(own).Bool(true);
       }},
      {"Encrypt", "k1",
       [](FileClient&, uint32_t own) {
         Request r(own, Encryptable::kEncrypt);
         return Key(r, "k1");
       }},
  };
  std::string key;  // the key the project's file has now
  // After a restart: the project's file alone, and the project opens with one side's key,
  // its document and the records of a side (the new side's count when given).
  auto check = [&](const std::string& to, int64_t rows) {
    std::vector<std::string> strays;
    for (const auto& entry : std::filesystem::directory_iterator(projects)) {
      const std::string f = entry.path().filename().string();
      if (f.rfind("ledgerp.", 0) == 0 && f.rfind("ledgerp.lrpj", 0) != 0) strays.push_back(f);
    }
    EXPECT_EQ(WorkingFiles(projects), std::vector<std::string>());
    EXPECT_EQ(strays, std::vector<std::string>());
    FileClient b(server);
    uint32_t project = 0, own = 0;
    if (!OpenProject(b, "ledgerp", key, project, own).IsOK()) {
      key = key == to ? "" : to;
      Reply opened = OpenProject(b, "ledgerp", key, project, own);
      ASSERT_TRUE(opened.IsOK()) << opened.Error().text;
    }
    EXPECT_EQ(b.Call(project, LProject::kGetDocumentCount).U32(), 1u);
    const int64_t count = b.Count(own, "notes");
    if (rows) EXPECT_EQ(count, rows);
    else EXPECT_TRUE(count == kRows || count == kRows + 1) << count;
    // Closed before the next client's command, which needs the project to itself: a dropped
    // connection's end would come when the server notices it.
    EXPECT_TRUE(b.Call(project, LProject::kClose).IsOK());
  };
  for (const auto& command : kCommands) {
    SCOPED_TRACE(command.what);
    bool halfWay = false;
    for (int attempt = 0; attempt < 4; ++attempt) {
      {
        FileClient a(server);
        uint32_t project = 0, own = 0;
        ASSERT_TRUE(OpenProject(a, "ledgerp", key, project, own).IsOK());
        if (!key.empty()) {
          Request decrypt(own, Encryptable::kDecrypt);
          Reply plain = a.Call(Key(decrypt, key));
          ASSERT_TRUE(plain.IsOK()) << plain.Error().text;
          key.clear();
        }
        const Request request = command.request(a, own);
        if (attempt < 3 && !halfWay) {
          // Killed while its working file is there (on a machine so busy that the command
          // ended first, the next attempt begins again).
          a.c->Send(request);
          const auto start = std::chrono::steady_clock::now();
          while (!halfWay && std::chrono::steady_clock::now() - start < std::chrono::seconds(60)) {
            halfWay = !WorkingFiles(projects).empty();
            if (!halfWay) std::this_thread::sleep_for(std::chrono::microseconds(200));
          }
        } else {
          // Answered, then killed.
          Reply done = a.Call(request);
          ASSERT_TRUE(done.IsOK()) << done.Error().text;
          key = command.to;
          attempt = 4;
        }
      }
      server.Kill();
      server.Relaunch();
      // Once answered, the records are the dump's or the other project's, as many (the
      // encryption after them keeps them).
      check(command.to, attempt > 3 ? kRows : 0);
    }
    EXPECT_TRUE(halfWay) << "every attempt ended before its kill";
  }
}

// The start deletes what a killed rewrite, load or clone left beside the databases of the
// catalogs (among it a Decrypt's partial plaintext copy), and nothing else.
TEST_F(KilledRewrites, TheStartDeletesLeftoverWorkingFilesOnly) {
  {
    FileClient a(server);
    const uint32_t db = a.CreateDatabase("vault");
    ASSERT_TRUE(a.Execute(db, "CREATE TABLE notes (body TEXT)").IsOK());
  }
  ASSERT_EQ(server.Stop(), 0);
  std::filesystem::create_directories(projects);
  for (const std::string& path : {databases + "/vault.lrdb.rekey3", databases + "/vault.lrdb.load1-wal",
                                  databases + "/master.lrdb.clone2", projects + "/rep.lrpj.rekey1"})
    std::ofstream(path) << "a partial plaintext copy: " << kMarker;
  std::ofstream(databases + "/vault.rekey") << "no working file";
  server.Relaunch();
  EXPECT_EQ(WorkingFiles(databases), std::vector<std::string>{"vault.rekey"});
  EXPECT_EQ(WorkingFiles(projects), std::vector<std::string>());
  EXPECT_EQ(FilesHolding(server.folder() + "/databases", kMarker), std::vector<std::string>());
  FileClient a(server);
  EXPECT_EQ(a.Count(a.Open("vault"), "notes"), 0);
}

}  // namespace
