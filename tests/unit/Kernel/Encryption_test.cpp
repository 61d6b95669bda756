// Encryption of kernel databases: no byte of the records, of the SQLite header or of the
// structure on disk in any file (database, WAL) while open or closed; no key or a wrong key
// refused, the right one returning the records; a new key for an encrypted file, the old one
// failing then; decryption giving a file that SQLite itself reads; a flipped byte anywhere in
// the blocks giving the damaged-file error; the system database never encrypted; clones and
// loaded dumps of an encrypted database encrypted too; tables and fields answering for their
// database; and the same answers as a plain SQLite database for the same changes.
#include <sqlite3.h>

#include <dirent.h>

#include <fstream>
#include <memory>
#include <random>
#include <sstream>

#include "ExpectError.h"
#include "KernelTestUtil.h"

using namespace drel;
using kerneltest::KernelTest;

namespace {

const char* const kMarker = "MARKER-0b7e55-of-the-records";
const luint32 kWrongKey = 0x61502, kNotAvailable = 0x61501, kDamaged = 0x59505;

smart_ptr<EncryptionKey> Key(const std::string& text) { return smart_ptr<EncryptionKey>(new EncryptionKey(text.data(), luint32(text.size()))); }

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class EncryptionTest : public KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    db = NewDatabase("secret.lrdb");
    smart_ptr<I_Table> t = db->CreateTable(String("notes"));
    CreateStringField(t, String("body"), 4000, kFieldNullable | kFieldIndexed);
    for (int i = 0; i < 300; ++i) Exec("INSERT INTO notes(body) VALUES('" + std::string(kMarker) + " " + std::to_string(i) + "')");
  }
  void Exec(const std::string& sql) { mSql->SqlExecute(String::FromUTF8(sql)); }
  luint32 Count(const smart_ptr<lsql::I_SqlDatabase>& sql, const std::string& where = "1") {
    smart_ptr<lsql::I_Cursor> c = sql->SqlSelect(String::FromUTF8("SELECT count(*) FROM notes WHERE " + where));
    return c->FirstRecord() ? luint32(c->get_Field(1)->get_Value()->get_LLong()) : 0;
  }
  smart_ptr<I_Encryptable> Crypt(const smart_ptr<I_Database>& d) { return QueryInterfaceCast<I_Encryptable>(d); }
  std::string Path() const { return mDir.File("secret.lrdb"); }
  // Every file of the folder holding text.
  std::vector<std::string> FilesHolding(const std::string& text) {
    std::vector<std::string> out;
    const std::string folder = Path().substr(0, Path().rfind('/'));
    DIR* d = opendir(folder.c_str());
    while (dirent* e = d ? readdir(d) : nullptr) {
      const std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      if (ReadFile(folder + "/" + name).find(text) != std::string::npos) out.push_back(name);
    }
    if (d) closedir(d);
    return out;
  }
  // The kernel database at the file, opened with key (none: null).
  smart_ptr<I_Database> OpenWith(const smart_ptr<EncryptionKey>& key, const std::string& path = std::string()) {
    mSql = lsql::CreateSqlDatabase(1);
    smart_ptr<I_Database> d = mSql->get_BaseDatabase();
    d->put_LocationPath(String(path.empty() ? Path() : path));
    Crypt(d)->UseEncryptionKey(key);
    d->Open();
    return d;
  }

  smart_ptr<I_Database> db;
};

TEST_F(EncryptionTest, NothingOfTheDatabaseIsOnDiskInClearAndOnlyItsKeyOpensIt) {
  EXPECT_FALSE(Crypt(db)->get_IsEncrypted());
  EXPECT_TRUE(Crypt(db)->CanBeEncrypted());
  Crypt(db)->Encrypt(Key("open sesame"));
  EXPECT_TRUE(Crypt(db)->get_IsEncrypted());
  EXPECT_FALSE(Crypt(db)->get_IsStructureEncrypted());  // no structure key of its own
  EXPECT_EQ(Count(mSql), 300u);
  // Changes while it is open go to its log, encrypted as well.
  for (int i = 0; i < 50; ++i) Exec("INSERT INTO notes(body) VALUES('" + std::string(kMarker) + " more')");
  OnRequestEnd();
  for (const char* text : {kMarker, "SQLite format 3", "notes", "_lk_settings", "CREATE TABLE"})
    EXPECT_EQ(FilesHolding(text), std::vector<std::string>()) << text;
  db->Close();
  for (const char* text : {kMarker, "SQLite format 3", "notes"}) EXPECT_EQ(FilesHolding(text), std::vector<std::string>()) << text;
  EXPECT_EQ(GetDatabaseVersionAt(String(Path())), 1u);  // read without the key

  EXPECT_EQ(ErrorOf([&] { OpenWith(nullptr); }), kWrongKey);
  EXPECT_EQ(ErrorOf([&] { OpenWith(Key("open sesam")); }), kWrongKey);
  EXPECT_EQ(ErrorOf([&] { OpenWith(Key("")); }), kWrongKey);  // an empty key is none
  smart_ptr<I_Database> again = OpenWith(Key("open sesame"));
  EXPECT_EQ(Count(mSql), 350u);
  EXPECT_EQ(Count(mSql, "body = '" + std::string(kMarker) + " 7'"), 1u);
  // Verify: the key, and nothing but the key.
  EXPECT_EQ(ErrorOf([&] { Crypt(again)->VerifyEncryptionKey(nullptr); }), kWrongKey);
  EXPECT_EQ(ErrorOf([&] { Crypt(again)->VerifyEncryptionKey(Key("wrong")); }), kWrongKey);
  EXPECT_EQ(ErrorOf([&] { Crypt(again)->VerifyEncryptionKey(Key("open sesame")); }), 0u);
  EXPECT_EQ(ErrorOf([&] { Crypt(again)->VerifyStructureEncryptionKey(nullptr); }), 0u);
  EXPECT_EQ(ErrorOf([&] { Crypt(again)->ChangeStructureEncryptionKey(Key("x"), Key("y")); }), kNotAvailable);
  EXPECT_EQ(ErrorOf([&] { Crypt(again)->Encrypt(Key("twice")); }), kNotAvailable);
  again->Close();
  EXPECT_TRUE(Crypt(again)->RequiresEncryptionKey());
  EXPECT_EQ(ErrorOf([&] { Crypt(again)->VerifyEncryptionKey(Key("wrong")); }), kWrongKey);  // closed too
}

// A key is its bytes with their length: bytes added or taken away, NUL bytes included, and
// the key of a long key's digest (HMAC's own short forms of a key) open nothing.
TEST_F(EncryptionTest, AKeyIsItsBytesWithTheirLength) {
  const std::string longKey(100, 'k');
  const struct {
    std::string key;
    std::vector<std::string> refused;
  } cases[] = {
      {"key", {std::string("key\0", 4), std::string("key\0\0", 5), "ke", std::string("\0key", 4)}},
      {std::string("k\0y\0", 4), {"k", std::string("k\0y", 3), std::string("k\0y\0\0", 5)}},
      {longKey, {longKey + std::string(1, '\0'), longKey.substr(1)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key.size());
    db->Close();
    db = NewDatabase("secret.lrdb" + std::to_string(c.key.size()));
    Crypt(db)->Encrypt(Key(c.key));
    const std::string path = db->get_LocationPath().ToUTF8();
    EXPECT_EQ(ErrorOf([&] { Crypt(db)->VerifyEncryptionKey(Key(c.refused.front())); }), kWrongKey);
    db->Close();
    for (const std::string& wrong : c.refused) EXPECT_EQ(ErrorOf([&] { OpenWith(Key(wrong), path); }), kWrongKey);
    EXPECT_EQ(ErrorOf([&] { OpenWith(Key(c.key), path)->Close(); }), 0u);
  }
}

// A file encrypted by a build whose derivation took a key's bare bytes still opens with its
// key, and with no key that differs from it by NUL bytes at its end (the bare bytes made
// those one key); its next rewrite takes the key with its length.
TEST_F(EncryptionTest, AFileOfTheBareBytesDerivationOpensWithItsKeyAlone) {
  const std::string path = mDir.File("older.lrdb");
  {
    std::ifstream in(std::string(KERNEL_TEST_DATA) + "/bare_key_bytes.lrdb", std::ios::binary);
    std::ofstream out(path, std::ios::binary);
    out << in.rdbuf();
  }
  const auto rows = [&] {
    smart_ptr<lsql::I_Cursor> c = mSql->SqlSelect(String("SELECT count(*) FROM notes WHERE body LIKE 'made with%'"));
    return c->FirstRecord() ? c->get_Field(1)->get_Value()->get_LLong() : -1;
  };
  for (const std::string& wrong : {std::string("key\0", 4), std::string("key\0\0", 5), std::string("ke")})
    EXPECT_EQ(ErrorOf([&] { OpenWith(Key(wrong), path); }), kWrongKey) << wrong.size();
  smart_ptr<I_Database> older = OpenWith(Key("key"), path);
  EXPECT_EQ(rows(), 1);
  mSql->SqlExecute(String("INSERT INTO notes(body) VALUES('made with the key and its length')"));
  Crypt(older)->ChangeEncryptionKey(Key("key"), Key("key"));
  older->Close();
  EXPECT_EQ(ErrorOf([&] { OpenWith(Key(std::string("key\0", 4)), path); }), kWrongKey);
  older = OpenWith(Key("key"), path);
  EXPECT_EQ(rows(), 2);
  older->Close();
}

TEST_F(EncryptionTest, ANewKeyReplacesTheOldAndDecryptingGivesAFileSqliteReads) {
  Crypt(db)->Encrypt(Key("first"));
  EXPECT_EQ(ErrorOf([&] { Crypt(db)->ChangeEncryptionKey(Key("wrong"), Key("second")); }), kWrongKey);
  EXPECT_EQ(ErrorOf([&] { Crypt(db)->ChangeEncryptionKey(Key("first"), nullptr); }), kWrongKey);
  Crypt(db)->ChangeEncryptionKey(Key("first"), Key("second"));
  EXPECT_EQ(Count(mSql), 300u);
  db->Close();
  EXPECT_EQ(ErrorOf([&] { OpenWith(Key("first")); }), kWrongKey);
  db = OpenWith(Key("second"));
  EXPECT_EQ(ErrorOf([&] { Crypt(db)->Decrypt(Key("first")); }), kWrongKey);
  Crypt(db)->Decrypt(Key("second"));
  EXPECT_FALSE(Crypt(db)->get_IsEncrypted());
  db->Close();
  // SQLite itself reads the decrypted file.
  sqlite3* plain = nullptr;
  ASSERT_EQ(sqlite3_open_v2(Path().c_str(), &plain, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* s = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(plain, "SELECT count(*) FROM notes", -1, &s, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(s), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int(s, 0), 300);
  sqlite3_finalize(s);
  sqlite3_close(plain);
  // And the kernel opens it without a key.
  db = OpenWith(nullptr);
  EXPECT_EQ(Count(mSql), 300u);
}

TEST_F(EncryptionTest, AFlippedByteIsTheDamagedFileErrorAndNeverOtherData) {
  Crypt(db)->Encrypt(Key("k"));
  db->Close();
  const std::string original = ReadFile(Path());
  ASSERT_GT(original.size(), 8192u);
  // A byte of a nonce, of a ciphertext, of a tag, of the last block; and of the header.
  for (size_t at : {size_t(130), size_t(128 + 4124 + 40), size_t(128 + 2 * 4124 - 3), original.size() - 1, size_t(30)}) {
    std::string changed = original;
    changed[at] = char(changed[at] ^ 0x20);
    std::ofstream(Path(), std::ios::binary | std::ios::trunc) << changed;
    // Damage shows when the block is read: at the open, at a query, or in the diagnosis
    // (which reads every page); nothing else comes back.
    bool sound = true;
    const luint32 code = ErrorOf([&] {
      smart_ptr<I_Database> d = OpenWith(Key("k"));
      EXPECT_EQ(Count(mSql, "length(body) > 0"), 300u);
      EXPECT_EQ(Count(mSql, "body >= ''"), 300u);
      sound = d->DiagnoseToPath(String(), 0);
      d->Close();
    });
    EXPECT_TRUE(code == kDamaged || (code == 0 && !sound)) << "byte " << at << ": 0x" << std::hex << code;
  }
  std::ofstream(Path(), std::ios::binary | std::ios::trunc) << original;
  OpenWith(Key("k"));
  EXPECT_EQ(Count(mSql), 300u);
}

TEST_F(EncryptionTest, TheSystemDatabaseTablesAndFieldsTakeNoEncryptionOfTheirOwn) {
  smart_ptr<lsql::I_SqlDatabase> masterSql = lsql::CreateSqlDatabase(0);
  smart_ptr<I_Database> master = masterSql->get_BaseDatabase();
  master->put_LocationPath(String(mDir.File("master.lrdb")));
  master->Create();
  EXPECT_FALSE(Crypt(master)->CanBeEncrypted());
  EXPECT_EQ(ErrorOf([&] { Crypt(master)->Encrypt(Key("k")); }), kNotAvailable);
  EXPECT_FALSE(Crypt(master)->get_IsEncrypted());
  master->Close();

  Crypt(db)->Encrypt(Key("k"));
  smart_ptr<I_Table> t = db->get_Table(String("notes"));
  smart_ptr<I_Field> body = t->get_Field(String("body"));
  for (const smart_ptr<I_Encryptable>& part : {QueryInterfaceCast<I_Encryptable>(t), QueryInterfaceCast<I_Encryptable>(body)}) {
    ASSERT_TRUE(part);
    EXPECT_FALSE(part->CanBeEncrypted());
    EXPECT_TRUE(part->get_IsEncrypted());
    EXPECT_FALSE(part->RequiresEncryptionKey());
    EXPECT_EQ(ErrorOf([&] { part->Encrypt(Key("k")); }), kNotAvailable);
    EXPECT_EQ(ErrorOf([&] { part->ChangeEncryptionKey(Key("k"), Key("j")); }), kNotAvailable);
    EXPECT_EQ(ErrorOf([&] { part->UseEncryptionKey(Key("k")); }), kNotAvailable);
    EXPECT_EQ(ErrorOf([&] { part->VerifyEncryptionKey(Key("j")); }), kWrongKey);
    EXPECT_EQ(ErrorOf([&] { part->VerifyEncryptionKey(Key("k")); }), 0u);
    EXPECT_EQ(Crypt(db)->RegisterChildObject(part), 1u);
    EXPECT_EQ(part->RegisterChildObject(Crypt(db)), 0u);
  }
}

TEST_F(EncryptionTest, ClonesAndLoadedDumpsOfAnEncryptedDatabaseAreEncrypted) {
  Crypt(db)->Encrypt(Key("k"));
  const std::string clone = mDir.File("clone.lrdb"), empty = mDir.File("empty.lrdb");
  db->CloneDBToPath(String(clone), true);
  db->CloneDBToPath(String(empty), false);
  EXPECT_EQ(ReadFile(empty).find("SQLite format 3"), std::string::npos);
  EXPECT_EQ(ReadFile(clone).find(kMarker), std::string::npos);
  EXPECT_EQ(ReadFile(clone).find("SQLite format 3"), std::string::npos);
  const std::string dump = mDir.File("notes.dump"), aside = mDir.File("aside.dump");
  db->DumpToPath(String(dump), 0, 0, false, 0, nullptr);
  // A dump set aside reads the encrypted file's pages as the kernel does: the same text.
  std::unique_ptr<DumpAside> set = SetDumpAside(db, 0, 0, false, 0, nullptr);
  ASSERT_TRUE(set);
  set->WriteFile(String(aside));
  set.reset();
  EXPECT_EQ(ReadFile(aside), ReadFile(dump));
  ::unlink(aside.c_str());
  db->LoadDumpFromPath(String(dump), String(), 1, nullptr);
  EXPECT_TRUE(Crypt(db)->get_IsEncrypted());
  EXPECT_EQ(Count(mSql), 300u);
  db->Close();
  ::unlink(dump.c_str());
  EXPECT_EQ(FilesHolding(kMarker), std::vector<std::string>());
  smart_ptr<lsql::I_SqlDatabase> keep = mSql;
  EXPECT_EQ(ErrorOf([&] { OpenWith(nullptr, clone); }), kWrongKey);
  OpenWith(Key("k"), clone);
  EXPECT_EQ(Count(mSql), 300u);
  OpenWith(Key("k"), empty);
  EXPECT_EQ(Count(mSql), 0u);
}

// A structure key joins the data key: the file opens with both keys only, in either order;
// each key changes on its own, and the structure key goes again without the data key.
TEST_F(EncryptionTest, AStructureKeyJoinsTheDataKeySoTheFileOpensOnlyWithBoth) {
  EXPECT_EQ(ErrorOf([&] { Crypt(db)->EncryptStructure(Key("shape")); }), kNotAvailable);  // no data key yet
  Crypt(db)->Encrypt(Key("data"));
  EXPECT_EQ(ErrorOf([&] { Crypt(db)->EncryptStructure(nullptr); }), kWrongKey);
  Crypt(db)->EncryptStructure(Key("shape"));
  EXPECT_TRUE(Crypt(db)->get_IsStructureEncrypted());
  EXPECT_EQ(Count(mSql), 300u);
  EXPECT_EQ(ErrorOf([&] { Crypt(db)->EncryptStructure(Key("again")); }), kNotAvailable);
  EXPECT_EQ(ErrorOf([&] { Crypt(db)->VerifyStructureEncryptionKey(Key("wrong")); }), kWrongKey);
  EXPECT_EQ(ErrorOf([&] { Crypt(db)->VerifyStructureEncryptionKey(nullptr); }), kWrongKey);
  EXPECT_EQ(ErrorOf([&] { Crypt(db)->VerifyStructureEncryptionKey(Key("shape")); }), 0u);
  EXPECT_EQ(ErrorOf([&] { Crypt(db)->VerifyEncryptionKey(Key("data")); }), 0u);
  EXPECT_EQ(ErrorOf([&] { Crypt(db)->VerifyEncryptionKey(Key("shape")); }), kWrongKey);
  db->Close();
  EXPECT_TRUE(Crypt(db)->get_IsStructureEncrypted());
  for (const char* text : {kMarker, "SQLite format 3", "notes"}) EXPECT_EQ(FilesHolding(text), std::vector<std::string>()) << text;

  // The opens: a key given twice or a data key alone never opens it.
  struct Open {
    const char* data;
    const char* structure;
    bool structureFirst;
    luint32 error;
  } const opens[] = {{"data", nullptr, false, kWrongKey},   {"data", "wrong", false, kWrongKey},
                     {"wrong", "shape", false, kWrongKey},  {nullptr, "shape", false, kWrongKey},
                     {"shape", "data", false, kWrongKey},   {"data", "shape", false, 0},
                     {"data", "shape", true, 0}};
  for (const Open& o : opens) {
    const luint32 error = ErrorOf([&] {
      db->Close();
      mSql = lsql::CreateSqlDatabase(1);
      smart_ptr<I_Database> d = mSql->get_BaseDatabase();
      d->put_LocationPath(String(Path()));
      auto data = [&] { Crypt(d)->UseEncryptionKey(o.data ? Key(o.data) : nullptr); };
      auto structure = [&] { Crypt(d)->UseStructureEncryptionKey(o.structure ? Key(o.structure) : nullptr); };
      if (o.structureFirst) structure(), data();
      else data(), structure();
      d->Open();
      db = d;
    });
    EXPECT_EQ(error, o.error) << (o.data ? o.data : "-") << " " << (o.structure ? o.structure : "-");
    if (!error) { EXPECT_EQ(Count(mSql), 300u); }
  }

  // A new data key keeps the structure key; a new structure key keeps the data key.
  Crypt(db)->ChangeEncryptionKey(Key("data"), Key("data 2"));
  EXPECT_EQ(ErrorOf([&] { Crypt(db)->ChangeStructureEncryptionKey(Key("wrong"), Key("shape 2")); }), kWrongKey);
  Crypt(db)->ChangeStructureEncryptionKey(Key("shape"), Key("shape 2"));
  db->Close();
  auto openWith = [&](const char* data, const char* structure) {
    return ErrorOf([&] {
      db->Close();
      mSql = lsql::CreateSqlDatabase(1);
      smart_ptr<I_Database> d = mSql->get_BaseDatabase();
      d->put_LocationPath(String(Path()));
      Crypt(d)->UseStructureEncryptionKey(structure ? Key(structure) : nullptr);
      Crypt(d)->UseEncryptionKey(Key(data));
      d->Open();
      db = d;
    });
  };
  EXPECT_EQ(openWith("data 2", "shape"), kWrongKey);
  EXPECT_EQ(openWith("data", "shape 2"), kWrongKey);
  ASSERT_EQ(openWith("data 2", "shape 2"), 0u);
  EXPECT_EQ(ErrorOf([&] { Crypt(db)->DecryptStructure(Key("shape")); }), kWrongKey);
  Crypt(db)->DecryptStructure(Key("shape 2"));
  EXPECT_FALSE(Crypt(db)->get_IsStructureEncrypted());
  EXPECT_TRUE(Crypt(db)->get_IsEncrypted());
  db->Close();
  ASSERT_EQ(openWith("data 2", nullptr), 0u);
  EXPECT_EQ(Count(mSql), 300u);
}

// CloneDB into an open database makes it a copy (the records only when asked), keeps the
// target's own key, and writes nothing of the copy in clear on the way.
TEST_F(EncryptionTest, ACloneIntoAnEncryptedDatabaseKeepsItsKeyAndLeavesNothingInClear) {
  smart_ptr<lsql::I_SqlDatabase> source = mSql;
  mSql = lsql::CreateSqlDatabase(1);
  smart_ptr<I_Database> target = mSql->get_BaseDatabase();
  target->put_LocationPath(String(mDir.File("target.lrdb")));
  Crypt(target)->UseEncryptionKey(Key("target key"));
  target->Create();
  target->CreateTable(String("old"));
  db->CloneDB(target, true);
  EXPECT_EQ(Count(mSql), 300u);
  EXPECT_EQ(Count(mSql, "body = '" + std::string(kMarker) + " 299'"), 1u);
  EXPECT_FALSE(target->get_Table(String("old")));
  EXPECT_TRUE(Crypt(target)->get_IsEncrypted());
  db->CloneDB(target, false);
  EXPECT_EQ(Count(mSql), 0u);
  EXPECT_EQ(Count(source), 300u);
  target->Close();
  EXPECT_EQ(ReadFile(mDir.File("target.lrdb")).find("SQLite format 3"), std::string::npos);
  EXPECT_EQ(ErrorOf([&] { db->CloneDB(target, true); }), 0x59506u);  // not open
  EXPECT_EQ(ErrorOf([&] { db->CloneDB(db, true); }), 0x59507u);
  EXPECT_EQ(ErrorOf([&] { db->CloneDB(smart_ptr<I_Database>(), true); }), 0x59502u);
  EXPECT_EQ(ErrorOf([&] { OpenWith(nullptr, mDir.File("target.lrdb")); }), kWrongKey);
  OpenWith(Key("target key"), mDir.File("target.lrdb"));
  EXPECT_EQ(Count(mSql), 0u);
}

// A new database given both keys is made with both.
TEST_F(EncryptionTest, ANewDatabaseGivenBothKeysIsMadeWithBoth) {
  mSql = lsql::CreateSqlDatabase(1);
  smart_ptr<I_Database> fresh = mSql->get_BaseDatabase();
  fresh->put_LocationPath(String(mDir.File("both.lrdb")));
  Crypt(fresh)->UseEncryptionKey(Key("data"));
  Crypt(fresh)->UseStructureEncryptionKey(Key("shape"));
  EXPECT_TRUE(Crypt(fresh)->get_IsStructureEncrypted());
  fresh->Create();
  EXPECT_TRUE(Crypt(fresh)->get_IsStructureEncrypted());
  fresh->CreateTable(String("t"));
  fresh->Close();
  EXPECT_EQ(ErrorOf([&] { OpenWith(Key("data"), mDir.File("both.lrdb")); }), kWrongKey);
  mSql = lsql::CreateSqlDatabase(1);
  smart_ptr<I_Database> again = mSql->get_BaseDatabase();
  again->put_LocationPath(String(mDir.File("both.lrdb")));
  Crypt(again)->UseEncryptionKey(Key("data"));
  Crypt(again)->UseStructureEncryptionKey(Key("shape"));
  again->Open();
  EXPECT_TRUE(again->get_Table(String("t")));
}

TEST_F(EncryptionTest, ANewDatabaseMadeWithAKeyIsEncryptedFromItsStart) {
  mSql = lsql::CreateSqlDatabase(1);
  smart_ptr<I_Database> fresh = mSql->get_BaseDatabase();
  fresh->put_LocationPath(String(mDir.File("fresh.lrdb")));
  Crypt(fresh)->UseEncryptionKey(Key("from the start"));
  fresh->Create();
  EXPECT_TRUE(Crypt(fresh)->get_IsEncrypted());
  fresh->CreateTable(String("t"));
  fresh->Close();
  EXPECT_EQ(ErrorOf([&] { OpenWith(nullptr, mDir.File("fresh.lrdb")); }), kWrongKey);
  EXPECT_TRUE(OpenWith(Key("from the start"), mDir.File("fresh.lrdb"))->get_Table(String("t")));
}

// The encrypted database answers what a plain SQLite database answers after the same
// changes: many blocks, partial blocks, a log that grows and is folded back, rows that go.
TEST_F(EncryptionTest, AfterTheSameChangesItAnswersAsSqliteDoes) {
  Crypt(db)->Encrypt(Key("k"));
  sqlite3* plain = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &plain), SQLITE_OK);
  sqlite3_exec(plain, "CREATE TABLE notes(RecID INTEGER PRIMARY KEY, body TEXT)", nullptr, nullptr, nullptr);
  for (int i = 1; i <= 300; ++i)
    sqlite3_exec(plain, ("INSERT INTO notes VALUES(" + std::to_string(i) + ", '" + kMarker + " " + std::to_string(i - 1) + "')").c_str(),
                 nullptr, nullptr, nullptr);
  std::mt19937 random(7);
  for (int round = 0; round < 40; ++round) {
    std::string sql;
    switch (random() % 3) {
      case 0: sql = "INSERT INTO notes(body) VALUES('" + std::string(200 + random() % 3000, char('a' + random() % 26)) + "')"; break;
      case 1: sql = "DELETE FROM notes WHERE RecID % 7 = " + std::to_string(random() % 7); break;
      default: sql = "UPDATE notes SET body = body || 'x' WHERE RecID % 5 = " + std::to_string(random() % 5); break;
    }
    Exec(sql);
    sqlite3_exec(plain, sql.c_str(), nullptr, nullptr, nullptr);
    OnRequestEnd();
    if (round % 10 == 9) db->Flush();
    if (round % 13 == 12) {
      db->Close();
      db = OpenWith(Key("k"));
    }
  }
  const std::string summary = "SELECT count(*) || ':' || total(length(body)) || ':' || group_concat(RecID) FROM notes";
  sqlite3_stmt* s = nullptr;
  sqlite3_prepare_v2(plain, summary.c_str(), -1, &s, nullptr);
  ASSERT_EQ(sqlite3_step(s), SQLITE_ROW);
  const std::string expected = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
  sqlite3_finalize(s);
  sqlite3_close(plain);
  auto answer = [&] {
    smart_ptr<lsql::I_Cursor> c = mSql->SqlSelect(String(summary));
    return c->FirstRecord() ? c->get_Field(1)->get_Value()->get_String().ToUTF8() : std::string();
  };
  EXPECT_EQ(answer(), expected);
  db->Close();
  db = OpenWith(Key("k"));
  EXPECT_EQ(answer(), expected);
  EXPECT_TRUE(db->DiagnoseToPath(String(), 0));
}

}  // namespace
