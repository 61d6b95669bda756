// The encryption commands over the wire: a database encrypted with a client's key keeps no
// record, no SQLite header and no key in any file of the server's folders; it opens only with
// its key, in every session; the six commands that change its encryption are refused while
// another session uses it; a new key locks the old one out while the session's objects go
// on; decryption gives a file the sqlite3 program reads; a flipped byte is the damaged-file
// error; a kill -9 while a client writes leaves every change answered OK; writers and a
// reader beside the checkpointer's folds lose nothing; the system
// database, tables and fields take no encryption of their own; a clone stays encrypted.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "DatabaseClient.h"
#include "FolderFiles.h"
#include "MethodCodes.h"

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

const uint32_t kNotAvailable = 0x61501, kWrongKey = 0x61502, kShared = 0x61505, kDamaged = 0x59505;
const uint32_t kNotOpen = 0x82517;
const char* const kMarker = "MARKER-c0ffee-of-a-record";
const char* const kKey = "correct horse battery";

// The administrator's connection with a time-out long enough for the key derivations of a
// command (each takes about a second of processor time, far more on a busy machine).
std::unique_ptr<lclient::Connection> PatientLogin(const SessionServer& server) {
  lclient::Options options;
  options.timeoutSeconds = 120;
  std::unique_ptr<lclient::Connection> c = lclient::Connection::Connect(server.port(), options);
  c->ReadGreeting();
  EXPECT_TRUE(c->Call(sessions::LoginRequest(c->ConnectionId(), sessions::kPassword)).IsOK());
  return c;
}

class Vault : public Client {
 public:
  explicit Vault(const SessionServer& server) : Client(PatientLogin(server)) {}
  Reply KeyCall(uint32_t object, uint32_t code, const std::string& key) {
    Request r(object, code);
    return c->Call(Key(r, key));
  }
  Reply ChangeKey(uint32_t object, const std::string& from, const std::string& to) {
    Request r(object, Encryptable::kChangeEncryptionKey);
    Key(r, from);
    return c->Call(Key(r, to));
  }
  bool Flag(uint32_t object, uint32_t code) {
    Reply r = Call(object, code);
    EXPECT_TRUE(r.IsOK());
    return r.IsOK() && r.Bool();
  }
  // The database object of "vault", opened with key (none: ""); the open's reply.
  Reply OpenVault(uint32_t& db, const std::string& key, const std::string& structureKey = std::string()) {
    db = NewDatabase("vault");
    if (!key.empty()) {
      EXPECT_TRUE(KeyCall(db, Encryptable::kUseEncryptionKey, key).IsOK());
    }
    if (!structureKey.empty()) {
      EXPECT_TRUE(KeyCall(db, Encryptable::kUseStructureEncryptionKey, structureKey).IsOK());
    }
    return Call(db, dbclient::kOpen);
  }
  int64_t Count(uint32_t db, const std::string& where = "1") {
    const std::vector<std::string> n = Texts(db, "SELECT CAST(count(*) AS TEXT) FROM notes WHERE " + where);
    return n.empty() ? -1 : std::stoll(n[0]);
  }
};

// One derivation alone, in milliseconds (a wrong key checked on db, which is open): the time
// a wait behind a derivation takes on this machine at this moment.
double OneDerivationMillis(Vault& v, uint32_t db) {
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ErrorCode(v.KeyCall(db, Encryptable::kVerifyEncryptionKey, "wrong")), kWrongKey);
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// The waits of others beside derivations, against one derivation alone in the same run: the
// 90th percentile below a tenth of it and the longest below half of it (a wait behind a
// derivation takes a good part of one), or below 100 and 400 ms, which a machine at rest keeps
// far from. A loaded machine derives several times slower, and holds any request for a few
// hundred milliseconds now and then.
void ExpectWaitsFarBelowADerivation(std::vector<double> waits, double derivation, const std::string& what) {
  ASSERT_GT(waits.size(), 20u);
  std::sort(waits.begin(), waits.end());
  const std::string measured = " of " + std::to_string(waits.size()) + " " + what + "; one derivation " + std::to_string(derivation) + " ms";
  EXPECT_LT(waits[waits.size() * 9 / 10], std::max(100.0, derivation / 10)) << "the 90th percentile" << measured;
  EXPECT_LT(waits.back(), std::max(400.0, derivation / 2)) << "the longest" << measured;
}

class Encryption : public ::testing::Test {
 protected:
  // "vault" made with its table of rows holding the marker, then encrypted with kKey.
  void MakeVault(Vault& v, int rows = 120) {
    db = v.CreateDatabase("vault");
    table = v.CreateTable(db, "notes");
    v.CreateField(table, "body", 19, 1, 100);
    for (int i = 0; i < rows; ++i)
      ASSERT_TRUE(v.Execute(db, "INSERT INTO notes(body) VALUES('" + std::string(kMarker) + " " + std::to_string(i) + "')").IsOK());
    Reply encrypted = v.KeyCall(db, Encryptable::kEncrypt, kKey);
    ASSERT_TRUE(encrypted.IsOK()) << encrypted.Error().text;
  }
  std::string Databases() const { return server.folder() + "/databases"; }

  SessionServer server;
  uint32_t db = 0, table = 0;
};

TEST_F(Encryption, NothingOfTheDatabaseOrItsKeyIsOnDiskAndOnlyTheKeyOpensIt) {
  Vault a(server);
  MakeVault(a);
  EXPECT_TRUE(a.Flag(db, Encryptable::kGetIsEncrypted));
  for (int i = 0; i < 20; ++i)
    ASSERT_TRUE(a.Execute(db, "INSERT INTO notes(body) VALUES('" + std::string(kMarker) + " late')").IsOK());
  EXPECT_EQ(a.Count(db), 140);
  // Open (its log written) and closed: no record, header or structure in clear, no key.
  for (const char* text : {kMarker, "SQLite format 3", "CREATE TABLE notes"})
    EXPECT_EQ(FilesHolding(Databases(), text, "vault"), std::vector<std::string>()) << text;
  EXPECT_EQ(FilesHolding(Databases(), kMarker), std::vector<std::string>());
  ASSERT_TRUE(a.Call(db, dbclient::kClose).IsOK());
  EXPECT_EQ(FilesHolding(server.folder(), kKey), std::vector<std::string>());
  EXPECT_EQ(FilesHolding(Databases(), kMarker), std::vector<std::string>());
  // The log names the command, never its key.
  EXPECT_NE(server.Logs().find("I_Encryptable ' ' Encrypt.\n"), std::string::npos);

  Vault b(server);
  uint32_t other = 0;
  EXPECT_EQ(ErrorCode(b.OpenVault(other, "")), kWrongKey);
  EXPECT_EQ(ErrorCode(b.OpenVault(other, "correct horse")), kWrongKey);
  // A key is its bytes with their length: NUL bytes added are another key.
  for (const std::string& longer : {std::string(kKey) + '\0', std::string(kKey) + std::string(3, '\0')})
    EXPECT_EQ(ErrorCode(b.OpenVault(other, longer)), kWrongKey) << longer.size();
  Reply opened = b.OpenVault(other, kKey);
  ASSERT_TRUE(opened.IsOK()) << opened.Error().text;
  EXPECT_EQ(b.Count(other, "body LIKE 'MARKER%'"), 140);
  // Verify: only the key passes, a key of length 0 is none.
  EXPECT_EQ(ErrorCode(b.KeyCall(other, Encryptable::kVerifyEncryptionKey, "")), kWrongKey);
  EXPECT_EQ(ErrorCode(b.KeyCall(other, Encryptable::kVerifyEncryptionKey, "wrong")), kWrongKey);
  EXPECT_EQ(ErrorCode(b.KeyCall(other, Encryptable::kVerifyEncryptionKey, std::string(kKey) + '\0')), kWrongKey);
  EXPECT_TRUE(b.KeyCall(other, Encryptable::kVerifyEncryptionKey, kKey).IsOK());
  EXPECT_FALSE(b.Flag(other, Encryptable::kRequiresEncryptionKey));
}

TEST_F(Encryption, OnlyTheOneClientOfADatabaseChangesItsEncryption) {
  Vault a(server);
  MakeVault(a, 20);
  Vault b(server);
  uint32_t second = 0;
  // While a has it open, b gets in with the key only.
  EXPECT_EQ(ErrorCode(b.OpenVault(second, "")), kWrongKey);
  ASSERT_TRUE(b.OpenVault(second, kKey).IsOK());
  EXPECT_EQ(ErrorCode(a.ChangeKey(db, kKey, "new key")), kShared);
  EXPECT_EQ(ErrorCode(b.ChangeKey(second, kKey, "new key")), kShared);
  EXPECT_EQ(ErrorCode(b.KeyCall(second, Encryptable::kDecrypt, kKey)), kShared);
  EXPECT_EQ(ErrorCode(a.KeyCall(db, Encryptable::kEncryptStructure, kKey)), kShared);
  EXPECT_EQ(ErrorCode(a.KeyCall(table, Encryptable::kEncrypt, kKey)), kShared);  // a table's too
  // What does not change it still answers.
  EXPECT_TRUE(b.Flag(second, Encryptable::kGetIsEncrypted));
  EXPECT_TRUE(b.KeyCall(second, Encryptable::kUseEncryptionKey, kKey).IsOK());
  EXPECT_EQ(ErrorCode(b.KeyCall(second, Encryptable::kUseEncryptionKey, "wrong")), kWrongKey);

  // Alone again, a gives it a new key; its table object goes on.
  ASSERT_TRUE(b.Call(second, dbclient::kClose).IsOK());
  Reply changed = a.ChangeKey(db, kKey, "new key");
  ASSERT_TRUE(changed.IsOK()) << changed.Error().text;
  Reply count = a.Call(table, Table::kGetRecordCount);
  ASSERT_TRUE(count.IsOK());
  EXPECT_EQ(count.U32(), 20u);
  EXPECT_EQ(ErrorCode(b.OpenVault(second, kKey)), kWrongKey);
  ASSERT_TRUE(b.OpenVault(second, "new key").IsOK());
  EXPECT_EQ(b.Count(second), 20);
}

// A key of length 0 drops the key an object kept: the session's hand-over then has no key to
// give, and the object's next open has none either. Keys given to a closed object wait for
// its open; a command that would rewrite a database no object holds is refused.
TEST_F(Encryption, AKeyOfLengthZeroDropsTheKeptKey) {
  Vault a(server);
  MakeVault(a, 10);
  ASSERT_TRUE(a.Call(db, dbclient::kClose).IsOK());
  Vault b(server);
  uint32_t other = 0;
  ASSERT_TRUE(b.OpenVault(other, kKey).IsOK());
  EXPECT_EQ(ErrorCode(b.KeyCall(other, Encryptable::kUseEncryptionKey, "")), kWrongKey);
  EXPECT_EQ(b.Count(other), 10);  // what is open stays open
  ASSERT_TRUE(b.Call(other, dbclient::kClose).IsOK());
  EXPECT_EQ(ErrorCode(b.Call(other, dbclient::kOpen)), kWrongKey);

  // A's closed object may not rewrite the file while another session holds it open.
  {
    Vault c(server);
    uint32_t held = 0;
    ASSERT_TRUE(c.OpenVault(held, kKey).IsOK());
    EXPECT_EQ(ErrorCode(a.ChangeKey(db, kKey, "new key")), kShared);
    EXPECT_EQ(ErrorCode(a.KeyCall(db, Encryptable::kDecrypt, kKey)), kShared);
  }

  const uint32_t closed = b.NewDatabase("vault");
  EXPECT_EQ(ErrorCode(b.ChangeKey(closed, kKey, "new key")), kNotOpen);  // no file behind it yet
  EXPECT_TRUE(b.KeyCall(closed, Encryptable::kUseEncryptionKey, kKey).IsOK());
  // A file without a structure key opens with any structure key given, and with none.
  EXPECT_TRUE(b.KeyCall(closed, Encryptable::kUseStructureEncryptionKey, kKey).IsOK());
  Reply opened = b.Call(closed, dbclient::kOpen);
  ASSERT_TRUE(opened.IsOK()) << opened.Error().text;
  EXPECT_EQ(b.Count(closed), 10);
  ASSERT_TRUE(b.Call(closed, dbclient::kClose).IsOK());
  EXPECT_TRUE(b.KeyCall(closed, Encryptable::kUseStructureEncryptionKey, "").IsOK());
  opened = b.Call(closed, dbclient::kOpen);
  ASSERT_TRUE(opened.IsOK()) << opened.Error().text;
  EXPECT_EQ(b.Count(closed), 10);
}

// A structure key joins the data key: another session opens the database with both keys
// only, given in either order before its Open; the key commands change the structure key
// while the objects go on, and a database object given both keys before Create makes the
// new database with both.
TEST_F(Encryption, AStructureKeyJoinsTheDataKeyAndTheDatabaseOpensWithBothOnly) {
  const std::string kShape = "shape of the notes";
  Vault a(server);
  MakeVault(a, 20);
  EXPECT_FALSE(a.Flag(db, Encryptable::kGetIsStructureEncrypted));
  ASSERT_TRUE(a.KeyCall(db, Encryptable::kEncryptStructure, kShape).IsOK());
  EXPECT_TRUE(a.Flag(db, Encryptable::kGetIsStructureEncrypted));
  EXPECT_EQ(a.Count(db), 20);
  Reply count = a.Call(table, Table::kGetRecordCount);  // the table object follows the file written anew
  ASSERT_TRUE(count.IsOK());
  EXPECT_EQ(count.U32(), 20u);
  EXPECT_EQ(ErrorCode(a.KeyCall(db, Encryptable::kVerifyStructureEncryptionKey, "wrong")), kWrongKey);
  EXPECT_TRUE(a.KeyCall(db, Encryptable::kVerifyStructureEncryptionKey, kShape).IsOK());
  ASSERT_TRUE(a.Call(db, dbclient::kClose).IsOK());
  EXPECT_EQ(FilesHolding(Databases(), kMarker), std::vector<std::string>());

  Vault b(server);
  struct Open {
    std::string data, structure;
    bool structureFirst;
    uint32_t error;
  } const opens[] = {{kKey, "", false, kWrongKey},     {kKey, "wrong", false, kWrongKey},
                     {"", kShape, false, kWrongKey},   {kShape, kKey, false, kWrongKey},
                     {kKey, kShape, true, 0}};
  for (const Open& o : opens) {
    const uint32_t other = b.NewDatabase("vault");
    if (o.structureFirst) { ASSERT_TRUE(b.KeyCall(other, Encryptable::kUseStructureEncryptionKey, o.structure).IsOK()); }
    if (!o.data.empty()) { ASSERT_TRUE(b.KeyCall(other, Encryptable::kUseEncryptionKey, o.data).IsOK()); }
    if (!o.structureFirst) { ASSERT_TRUE(b.KeyCall(other, Encryptable::kUseStructureEncryptionKey, o.structure).IsOK()); }
    Reply opened = b.Call(other, dbclient::kOpen);
    EXPECT_EQ(ErrorCode(opened), o.error) << o.data << " / " << o.structure;
    if (opened.IsOK()) {
      EXPECT_EQ(b.Count(other), 20);
      ASSERT_TRUE(b.Call(other, dbclient::kClose).IsOK());
    }
  }
  // Alone, a changes the structure key and then takes it away.
  ASSERT_TRUE(a.OpenVault(db, kKey).IsError());
  ASSERT_TRUE(a.KeyCall(db, Encryptable::kUseStructureEncryptionKey, kShape).IsOK());
  ASSERT_TRUE(a.Call(db, dbclient::kOpen).IsOK());
  Request change(db, Encryptable::kChangeStructureEncryptionKey);
  Key(change, kShape);
  ASSERT_TRUE(a.c->Call(Key(change, "new shape")).IsOK());
  EXPECT_EQ(ErrorCode(a.KeyCall(db, Encryptable::kDecryptStructure, kShape)), kWrongKey);
  ASSERT_TRUE(a.Call(db, dbclient::kClose).IsOK());
  const uint32_t changed = b.NewDatabase("vault");
  ASSERT_TRUE(b.KeyCall(changed, Encryptable::kUseEncryptionKey, kKey).IsOK());
  ASSERT_TRUE(b.KeyCall(changed, Encryptable::kUseStructureEncryptionKey, kShape).IsOK());
  EXPECT_EQ(ErrorCode(b.Call(changed, dbclient::kOpen)), kWrongKey);
  ASSERT_TRUE(b.KeyCall(changed, Encryptable::kUseStructureEncryptionKey, "new shape").IsOK());
  ASSERT_TRUE(b.Call(changed, dbclient::kOpen).IsOK());
  ASSERT_TRUE(b.KeyCall(changed, Encryptable::kDecryptStructure, "new shape").IsOK());
  EXPECT_FALSE(b.Flag(changed, Encryptable::kGetIsStructureEncrypted));
  EXPECT_TRUE(b.Flag(changed, Encryptable::kGetIsEncrypted));
  EXPECT_EQ(b.Count(changed), 20);

  // Made with both.
  const uint32_t made = b.NewDatabase("both");
  ASSERT_TRUE(b.KeyCall(made, Encryptable::kUseEncryptionKey, kKey).IsOK());
  ASSERT_TRUE(b.KeyCall(made, Encryptable::kUseStructureEncryptionKey, kShape).IsOK());
  ASSERT_TRUE(b.Call(made, dbclient::kCreate).IsOK());
  EXPECT_TRUE(b.Flag(made, Encryptable::kGetIsStructureEncrypted));
  ASSERT_TRUE(b.Call(made, dbclient::kClose).IsOK());
  Vault c(server);
  const uint32_t both = c.NewDatabase("both");
  ASSERT_TRUE(c.KeyCall(both, Encryptable::kUseEncryptionKey, kKey).IsOK());
  EXPECT_EQ(ErrorCode(c.Call(both, dbclient::kOpen)), kWrongKey);
  ASSERT_TRUE(c.KeyCall(both, Encryptable::kUseStructureEncryptionKey, kShape).IsOK());
  EXPECT_TRUE(c.Call(both, dbclient::kOpen).IsOK());
}

TEST_F(Encryption, DecryptedTheFileIsOneTheSqliteProgramReads) {
  Vault a(server);
  MakeVault(a, 30);
  EXPECT_EQ(ErrorCode(a.KeyCall(db, Encryptable::kDecrypt, "wrong")), kWrongKey);
  ASSERT_TRUE(a.KeyCall(db, Encryptable::kDecrypt, kKey).IsOK());
  EXPECT_FALSE(a.Flag(db, Encryptable::kGetIsEncrypted));
  EXPECT_EQ(a.Count(db), 30);
  ASSERT_TRUE(a.Call(db, dbclient::kClose).IsOK());
  const std::string command = "sqlite3 -readonly '" + Databases() + "/vault.lrdb' \"SELECT count(*) FROM notes WHERE body LIKE 'MARKER%'\" 2>&1";
  FILE* p = popen(command.c_str(), "r");
  ASSERT_TRUE(p);
  char line[256] = {};
  const bool read = fgets(line, sizeof line, p) != nullptr;
  pclose(p);
  ASSERT_TRUE(read);
  EXPECT_EQ(std::string(line), "30\n");
}

TEST_F(Encryption, AFlippedByteIsTheDamagedFileError) {
  {
    Vault a(server);
    MakeVault(a, 30);
  }
  ASSERT_EQ(server.Stop(), 0);
  const std::string file = Databases() + "/vault.lrdb";
  std::string bytes = ReadFile(file);
  ASSERT_GT(bytes.size(), 300u);
  bytes[200] = char(bytes[200] ^ 1);  // in the first block: the open reads it
  std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
  server.Relaunch();
  Vault a(server);
  uint32_t vault = 0;
  Reply opened = a.OpenVault(vault, kKey);
  ASSERT_TRUE(opened.IsError());
  const Reply::ErrorInfo e = opened.Error();
  EXPECT_EQ(e.code, kDamaged);
  EXPECT_NE(e.text.find("damaged"), std::string::npos) << e.text;
}

// Every change answered OK is in the file after a kill -9 that comes while a client writes
// (and the server flushes after each change): the rows are a prefix of those sent, holding
// all that were answered, and the file is sound. Short rows, and rows long enough that the
// log passes a thousand pages and is emptied before the kill.
TEST(EncryptionKill, AKillWhileAClientWritesKeepsEveryChangeAnsweredOK) {
  const struct {
    const char* what;
    std::string body;  // the SQL of a row's body
    int before;        // the rows answered before the kill
  } cases[] = {
      {"short rows", "'" + std::string(300, 'x') + "'", 40},
      {"rows past the log's emptying", "hex(randomblob(150000))", 20},  // about 75 pages each
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ServerOptions options;
    options.flushEachDataChanges = true;
    SessionServer server(options);
    std::atomic<int> answered{0};
    {
      Vault a(server);
      const uint32_t db = a.CreateDatabase("vault");
      ASSERT_TRUE(a.Execute(db, "CREATE TABLE notes(n INTEGER, body TEXT)").IsOK());
      ASSERT_TRUE(a.KeyCall(db, Encryptable::kEncrypt, kKey).IsOK());
      std::thread writer([&] {
        try {
          for (int i = 1; i < 100000; ++i) {
            Reply r = a.Execute(db, "INSERT INTO notes VALUES(" + std::to_string(i) + ", " + c.body + ")");
            if (!r.IsOK()) break;
            answered = i;
          }
        } catch (const lclient::ClientError&) {
          // The server was killed under the request.
        }
      });
      for (int waited = 0; answered < c.before && waited < 600; ++waited)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      server.Kill();
      writer.join();
    }
    ASSERT_GE(answered.load(), c.before);
    server.Relaunch();
    Vault b(server);
    uint32_t db = 0;
    Reply opened = b.OpenVault(db, kKey);
    ASSERT_TRUE(opened.IsOK()) << opened.Error().text;
    const std::vector<std::string> rows =
        b.Texts(db, "SELECT CAST(count(*) AS TEXT) || ':' || CAST(coalesce(max(n), 0) AS TEXT) FROM notes");
    ASSERT_EQ(rows.size(), 1u);
    const int count = std::stoi(rows[0]), highest = std::stoi(rows[0].substr(rows[0].find(':') + 1));
    EXPECT_EQ(count, highest);  // a committed prefix
    EXPECT_GE(count, answered.load());
    EXPECT_LE(count, answered.load() + 1);
    Reply diagnosis = b.Call(Request(db, Database::kDiagnose_7D98FF85).I16(0));
    ASSERT_TRUE(diagnosis.IsOK());
    EXPECT_TRUE(diagnosis.Bool());
  }
}

// Writers of one encrypted database, each change flushed, fold its log in on the
// checkpointer's connection while the others commit to it, past the thousand pages at which
// the log is emptied; a reader meanwhile: every answer is whole and right, every change is
// there at the end, and the file is sound.
TEST(EncryptionFolds, WritersAndAReaderBesideTheCheckpointerLoseNothing) {
  ServerOptions options;
  options.flushEachDataChanges = true;
  SessionServer server(options);
  const int kWriters = 3, kRows = 20;
  const int64_t kBody = 120000;  // about 30 pages a row
  Vault owner(server);
  const uint32_t vault = owner.CreateDatabase("vault");
  ASSERT_TRUE(owner.Execute(vault, "CREATE TABLE notes(n INTEGER, body TEXT)").IsOK());
  ASSERT_TRUE(owner.KeyCall(vault, Encryptable::kEncrypt, kKey).IsOK());
  std::atomic<int> failures{0}, writing{kWriters};
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w)
    writers.emplace_back([&, w] {
      Vault v(server);
      uint32_t db = 0;
      if (!v.OpenVault(db, kKey).IsOK()) ++failures;
      for (int i = 0; db && i < kRows; ++i)
        if (!v.Execute(db, "INSERT INTO notes VALUES(" + std::to_string(w * kRows + i) + ", hex(randomblob(" +
                               std::to_string(kBody / 2) + ")))").IsOK())
          ++failures;
      --writing;
    });
  const std::string sums = "SELECT CAST(count(*) AS TEXT) || ':' || CAST(coalesce(sum(length(body)), 0) AS TEXT) FROM notes";
  int reads = 0;
  while (writing > 0) {
    const std::vector<std::string> rows = owner.Texts(vault, sums);
    if (rows.size() != 1) {
      ADD_FAILURE() << "a read failed";
      break;
    }
    const int64_t count = std::stoll(rows[0]), length = std::stoll(rows[0].substr(rows[0].find(':') + 1));
    EXPECT_EQ(length, count * kBody) << "a read of " << count << " rows";
    ++reads;
  }
  for (std::thread& t : writers) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_GT(reads, 0);
  EXPECT_EQ(owner.Texts(vault, sums), std::vector<std::string>{std::to_string(kWriters * kRows) + ":" +
                                                               std::to_string(kWriters * kRows * kBody)});
  Reply diagnosis = owner.Call(Request(vault, Database::kDiagnose_7D98FF85).I16(0));
  ASSERT_TRUE(diagnosis.IsOK());
  EXPECT_TRUE(diagnosis.Bool());
}

TEST_F(Encryption, TheSystemDatabaseTablesAndFieldsTakeNoEncryptionOfTheirOwnAndAClonesStaysEncrypted) {
  Vault a(server);
  const uint32_t master = a.NewDatabase("master");
  ASSERT_TRUE(a.Call(master, dbclient::kOpen).IsOK());
  EXPECT_FALSE(a.Flag(master, Encryptable::kCanBeEncrypted));
  EXPECT_EQ(ErrorCode(a.KeyCall(master, Encryptable::kEncrypt, kKey)), kNotAvailable);
  EXPECT_FALSE(a.Flag(master, Encryptable::kGetIsEncrypted));
  ASSERT_TRUE(a.Call(master, dbclient::kClose).IsOK());

  MakeVault(a, 10);
  const uint32_t body = a.Named(table, dbclient::kGetFieldByName, "body").Proxy();
  for (uint32_t part : {table, body}) {
    EXPECT_FALSE(a.Flag(part, Encryptable::kCanBeEncrypted));
    EXPECT_TRUE(a.Flag(part, Encryptable::kGetIsEncrypted));
    EXPECT_EQ(ErrorCode(a.KeyCall(part, Encryptable::kEncrypt, kKey)), kNotAvailable);
    EXPECT_EQ(ErrorCode(a.KeyCall(part, Encryptable::kVerifyEncryptionKey, "wrong")), kWrongKey);
  }
  Reply clone = a.Call(Request(db, Database::kCloneDBByLocation).Bool(true));
  ASSERT_TRUE(clone.IsOK()) << clone.Error().text;
  const uint64_t size = clone.U64();
  const lclient::Bytes bytes = clone.Data(size_t(size));
  const std::string copy(bytes.begin(), bytes.end());
  EXPECT_GT(copy.size(), 4096u);
  EXPECT_EQ(copy.find(kMarker), std::string::npos);
  EXPECT_EQ(copy.find("SQLite format 3"), std::string::npos);
}

}  // namespace

// A key's derivation (about a second of processor time) once ran under the kernel lock at
// every open and key check, and every other client waited for it: two clients that open the
// encrypted database and check wrong keys over and over leave a third one's pings answered
// at once (a ping that waited for a derivation would take half a second or more).
// Both keys of a database with a structure key are derived with the locks let go: at each
// open and at each check of either key.
TEST(EncryptionKeys, KeysAreDerivedWhileTheOtherSessionsAreServed) {
  ServerOptions options;
  options.threads = 5;
  SessionServer server(options);
  const std::string structureKey = "structure of the vault";
  double derivation = 0;
  {
    Vault maker(server);
    const uint32_t made = maker.CreateDatabase("vault");
    ASSERT_TRUE(maker.Execute(made, "CREATE TABLE notes(body TEXT)").IsOK());
    ASSERT_TRUE(maker.KeyCall(made, Encryptable::kEncrypt, kKey).IsOK());
    ASSERT_TRUE(maker.KeyCall(made, Encryptable::kEncryptStructure, structureKey).IsOK());
    derivation = OneDerivationMillis(maker, made);
    ASSERT_TRUE(maker.Call(made, dbclient::kClose).IsOK());
  }
  std::atomic<int> checks{0};
  auto checker = [&] {
    Vault v(server);
    for (int i = 0; i < 3; ++i) {
      uint32_t db = 0;
      Reply opened = v.OpenVault(db, kKey, structureKey);
      EXPECT_TRUE(opened.IsOK()) << opened.Error().text;
      EXPECT_EQ(ErrorCode(v.KeyCall(db, Encryptable::kVerifyEncryptionKey, "wrong")), kWrongKey);
      EXPECT_EQ(ErrorCode(v.KeyCall(db, Encryptable::kVerifyStructureEncryptionKey, "wrong too")), kWrongKey);
      EXPECT_EQ(ErrorCode(v.KeyCall(db, Encryptable::kUseEncryptionKey, "also wrong")), kWrongKey);
      uint32_t refused = 0;
      EXPECT_EQ(ErrorCode(v.OpenVault(refused, kKey, "a wrong structure key")), kWrongKey);
      checks += 3;
      EXPECT_TRUE(v.Call(db, dbclient::kClose).IsOK());
    }
  };
  std::thread first(checker), second(checker);
  Client pinger(server);
  std::vector<double> waits;
  while (checks < 18 && waits.size() < 100000) {
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(pinger.Call(pinger.Id(), 3).IsOK());
    waits.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  first.join();
  second.join();
  ExpectWaitsFarBelowADerivation(waits, derivation, "pings");
}

// "vault" made empty and encrypted with kKey, then closed.
void MakeClosedVault(Vault& maker) {
  const uint32_t made = maker.CreateDatabase("vault");
  ASSERT_TRUE(maker.KeyCall(made, Encryptable::kEncrypt, kKey).IsOK());
  ASSERT_TRUE(maker.Call(made, dbclient::kClose).IsOK());
}

// The same derivations while other sessions run requests that need the kernel (not pings,
// which need no server lock): their locked parts go on while a key is derived, so each is
// answered far sooner than a derivation takes.
TEST(EncryptionKeys, KernelRequestsOfOthersAreAnsweredWhileAKeyIsDerived) {
  ServerOptions options;
  options.threads = 8;
  options.verboseLevel = 2;
  SessionServer server(options);
  double derivation = 0;
  {
    Vault maker(server);
    MakeClosedVault(maker);
    uint32_t vault = 0;
    ASSERT_TRUE(maker.OpenVault(vault, kKey).IsOK());
    derivation = OneDerivationMillis(maker, vault);
    ASSERT_TRUE(maker.Call(vault, dbclient::kClose).IsOK());
    const uint32_t plain = maker.CreateDatabase("plain");
    ASSERT_TRUE(maker.Execute(plain, "CREATE TABLE T (a INTEGER)").IsOK());
    ASSERT_TRUE(maker.Execute(plain, "INSERT INTO T VALUES (1), (2), (3)").IsOK());
  }
  std::atomic<int> opened{0};
  std::atomic<bool> done{false};
  auto opener = [&] {
    Vault v(server);
    for (int i = 0; i < 3; ++i) {
      uint32_t db = 0;
      Reply r = v.OpenVault(db, kKey);
      EXPECT_TRUE(r.IsOK()) << r.Error().text;
      ++opened;
      EXPECT_TRUE(v.Call(db, dbclient::kClose).IsOK());
    }
  };
  std::vector<std::vector<double>> waits(4);
  auto reader = [&](std::vector<double>* mine) {
    Client c(server);
    const uint32_t db = c.NewDatabase("plain");
    EXPECT_TRUE(c.Call(db, dbclient::kOpen).IsOK());
    while (!done) {
      const auto start = std::chrono::steady_clock::now();
      Reply r = c.Call(Request(db, dbclient::kSqlSelect).Str16(lclient::Utf16("SELECT count(*) FROM T")).I16(1).I16(2).I16(1).U32(0));
      EXPECT_TRUE(r.IsOK());
      mine->push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  };
  std::vector<std::thread> readers;
  for (auto& w : waits) readers.emplace_back(reader, &w);
  std::thread first(opener), second(opener);
  first.join();
  second.join();
  done = true;
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(opened.load(), 6);
  std::vector<double> all;
  for (auto& w : waits) all.insert(all.end(), w.begin(), w.end());
  ASSERT_GT(all.size(), 40u);
  ExpectWaitsFarBelowADerivation(all, derivation, "requests");
}

// Eight connections deriving keys at once (more than the reactor has threads) leave the pings
// of others at their baseline: the derivations run on a bounded pool of their own, and no
// reactor thread waits for one. The bounds compare with what the same run measured: the
// pings' own baseline, and one derivation alone (a ping that waited behind derivations would
// take a good part of one). The longest wait is the noisiest: a loaded machine alone holds a
// ping now and then for as long as a derivation alone took, so it is bounded by two; pings
// that waited behind the derivations (eight of them for five reactor threads, each connection
// sending its next one at once) would lose to them again and again. A request sent behind a
// derivation on the same connection is answered after it: the connection reads no further
// request until its reply is queued.
TEST(EncryptionKeys, EightConnectionsDerivingKeysLeaveThePingsOfOthersAtTheirBaseline) {
  ServerOptions options;
  options.threads = 5;
  options.verboseLevel = 2;
  SessionServer server(options);
  {
    Vault maker(server);
    MakeClosedVault(maker);
  }
  std::vector<std::unique_ptr<Vault>> vaults;
  std::vector<uint32_t> dbs;
  for (int i = 0; i < 8; ++i) {
    vaults.emplace_back(new Vault(server));
    dbs.push_back(0);
    Reply opened = vaults.back()->OpenVault(dbs.back(), kKey);
    ASSERT_TRUE(opened.IsOK()) << opened.Error().text;
  }
  const auto millisSince = [](std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  };
  // One derivation alone: the time scale of a wait behind one.
  const double derivation = OneDerivationMillis(*vaults[0], dbs[0]);

  std::atomic<bool> storm{false}, done{false};
  std::vector<std::vector<double>> quiet(4), busy(4);
  auto pinger = [&](int k) {
    Client c(server);
    while (!done) {
      const bool during = storm.load();
      const auto sent = std::chrono::steady_clock::now();
      EXPECT_TRUE(c.Call(c.Id(), 3).IsOK());
      (during ? busy : quiet)[k].push_back(millisSince(sent));
      std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
  };
  std::vector<std::thread> pingers;
  for (int k = 0; k < 4; ++k) pingers.emplace_back(pinger, k);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  storm = true;
  std::atomic<int> inOrder{0};
  auto verifier = [&](int i) {
    Vault& v = *vaults[i];
    for (int round = 0; round < 2; ++round) {
      EXPECT_EQ(ErrorCode(v.KeyCall(dbs[i], Encryptable::kVerifyEncryptionKey, "wrong")), kWrongKey);
      EXPECT_TRUE(v.KeyCall(dbs[i], Encryptable::kVerifyEncryptionKey, kKey).IsOK());
    }
    // A ping sent right behind a derivation is answered after it.
    Request verify(dbs[i], Encryptable::kVerifyEncryptionKey);
    v.c->Send(Key(verify, "wrong again"));
    v.c->Send(Request(v.Id(), 3));
    Reply first = v.c->Receive(), second = v.c->Receive();
    if (ErrorCode(first) == kWrongKey && second.IsOK()) ++inOrder;
  };
  std::vector<std::thread> verifiers;
  for (int i = 0; i < 8; ++i) verifiers.emplace_back(verifier, i);
  for (std::thread& t : verifiers) t.join();
  storm = false;
  done = true;
  for (std::thread& t : pingers) t.join();
  EXPECT_EQ(inOrder.load(), 8);

  const auto percentile = [](std::vector<std::vector<double>> each, double p) {
    std::vector<double> all;
    for (auto& w : each) all.insert(all.end(), w.begin(), w.end());
    std::sort(all.begin(), all.end());
    return all.empty() ? 0.0 : all[size_t(double(all.size() - 1) * p)];
  };
  const double quiet90 = percentile(quiet, 0.9), quietMax = percentile(quiet, 1.0);
  const double busy90 = percentile(busy, 0.9), busyMax = percentile(busy, 1.0);
  size_t busyCount = 0;
  for (auto& w : busy) busyCount += w.size();
  ASSERT_GT(busyCount, 40u);
  const std::string measured = "pings at rest: 90% " + std::to_string(quiet90) + " ms, max " + std::to_string(quietMax) +
                               " ms; while deriving: 90% " + std::to_string(busy90) + " ms, max " +
                               std::to_string(busyMax) + " ms; one derivation " + std::to_string(derivation) + " ms";
  EXPECT_LT(busy90, std::max(20 * quiet90, derivation / 10)) << measured;
  EXPECT_LT(busyMax, std::max(20 * quietMax, 2 * derivation)) << measured;
}
