// The files beside a database file: a companion (another database's log, journal or working
// file) is never made, opened, loaded over or registered as a database of its own; a new
// database never takes a name whose file or log is there; a load replaces only a kernel
// database; working files are made fresh (0600, never through a name that is there) and the
// ones a killed process left are deleted at the next open or start, never another database's.
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <vector>

#include <dirent.h>

#include "ExpectError.h"
#include "FolderFiles.h"
#include "KernelTestUtil.h"

using namespace drel;
using folderfiles::ReadFile;
using kerneltest::KernelTest;

namespace {

const luint32 kInvalidName = 0x59501, kExists = 0x59504, kNotKernelFile = 0x59505,
              kWrongKey = 0x61502;

smart_ptr<EncryptionKey> Key(const std::string& text) {
  return smart_ptr<EncryptionKey>(new EncryptionKey(text.data(), luint32(text.size())));
}

void WriteFile(const std::string& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

class WorkingFilesTest : public KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    db = NewDatabase("ledger.lrdb");
    mSql->SqlExecute(String("CREATE TABLE t (x INTEGER)"));
    mSql->SqlExecute(String("INSERT INTO t VALUES (1), (2), (3)"));
    OnRequestEnd();
    ledgerSql = mSql;
    dump = mDir.File("ledger.dump");
    db->DumpToPath(String(dump), 0, 0, false, 0, nullptr);
  }
  std::string Folder() const { return mDir.File("").substr(0, mDir.File("").size() - 1); }
  // Every file of the folder with its bytes.
  std::map<std::string, std::string> Snapshot() const {
    std::map<std::string, std::string> files;
    DIR* d = opendir(Folder().c_str());
    while (dirent* e = d ? readdir(d) : nullptr) {
      const std::string name = e->d_name;
      if (name != "." && name != "..") files[name] = ReadFile(mDir.File(name));
    }
    if (d) closedir(d);
    return files;
  }
  std::set<std::string> Names() const {
    std::set<std::string> names;
    for (const auto& file : Snapshot()) names.insert(file.first);
    return names;
  }
  luint32 Rows() {
    smart_ptr<lsql::I_Cursor> c = ledgerSql->SqlSelect(String("SELECT count(*) FROM t"));
    return c->FirstRecord() ? luint32(c->get_Field(1)->get_Value()->get_LLong()) : 0;
  }
  // A new kernel database object at the file name of the folder, not opened.
  smart_ptr<I_Database> At(const std::string& name) {
    mSql = lsql::CreateSqlDatabase(1);
    smart_ptr<I_Database> d = mSql->get_BaseDatabase();
    d->put_LocationPath(String(mDir.File(name)));
    return d;
  }

  smart_ptr<I_Database> db;
  smart_ptr<lsql::I_SqlDatabase> ledgerSql;
  std::string dump;
};

TEST(CompanionFiles, TheFilesBesideADatabaseAreKnownWhateverTheirLetterCase) {
  struct Case {
    const char* location;
    bool companion;
  };
  const Case kCases[] = {
      {"ledger.lrdb-wal", true},        {"ledger.lrdb-shm", true},          {"ledger.lrdb-journal", true},
      {"LEDGER.LRDB-WAL", true},        {"ledger.lrdb-mj0a1b2c3d", true},    {"/x/y/master.lrdb-wal", true},
      {"ledger.lrdb.rekey1", true},     {"ledger.lrdb.load12", true},       {"ledger.lrdb.clone3", true},
      {"ledger.lrdb.rekey1-wal", true}, {"ledger.lrdb.LOAD2-journal", true}, {"notes-journal", false},
      {"ledger", false},                {"ledger.lrdb", false},             {"my-wal", false},
      {"ledger.lrdb.rekey", false},     {"rekey1", false},                  {"ledger.lrdb-mj", false},
      {"ledger.lrdb-mjxyz", false},     {"a.b.lrdb", false},
  };
  for (const Case& c : kCases) EXPECT_EQ(IsCompanionFile(String(c.location)), c.companion) << c.location;
}

// The reproduction: a load (of any kind) or a creation aimed at another database's log took
// its place, and that database lost what it had committed.
TEST_F(WorkingFilesTest, NoDatabaseIsMadeOpenedOrLoadedAtAnotherDatabasesCompanion) {
  mSql->SqlExecute(String("INSERT INTO t VALUES (4)"));
  OnRequestEnd();  // committed to the log, not yet folded in
  const std::map<std::string, std::string> before = Snapshot();
  ASSERT_TRUE(before.count("ledger.lrdb-wal"));
  for (const char* name : {"ledger.lrdb-wal", "ledger.lrdb-shm", "ledger.lrdb-journal", "ledger.lrdb.rekey1"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(ErrorOf([&] { At(name)->Create(); }), kInvalidName);
    EXPECT_EQ(ErrorOf([&] { At(name)->Open(); }), kInvalidName);
    for (luint8 kind : {1, 2}) {
      smart_ptr<I_Database> loader = At("unused.lrdb");
      EXPECT_EQ(ErrorOf([&] { loader->LoadDumpFromPath(String(dump), String(mDir.File(name)), kind, nullptr); }),
                kInvalidName);
    }
    EXPECT_EQ(ErrorOf([&] { RequireNewDatabaseFile(String(mDir.File(name))); }), kInvalidName);
  }
  EXPECT_EQ(Snapshot(), before);
  EXPECT_EQ(Rows(), 4u);
}

TEST_F(WorkingFilesTest, ALoadReplacesAKernelDatabaseOnlyAndANewOneTakesNoFileThatIsThere) {
  WriteFile(mDir.File("notes.txt"), "not a database at all");
  WriteFile(mDir.File("stale.lrdb-wal"), "a log left without its database");
  ASSERT_EQ(::symlink(mDir.File("notes.txt").c_str(), mDir.File("link.lrdb").c_str()), 0);
  const std::map<std::string, std::string> before = Snapshot();
  struct Case {
    const char* target;
    luint8 kind;
    luint32 error;
  };
  const Case kCases[] = {
      {"notes.txt", 1, kNotKernelFile}, {"notes.txt", 2, kExists}, {"ledger.lrdb", 2, kExists},
      {"stale", 2, kExists},            {"link", 2, kExists},      {"link.lrdb", 1, kNotKernelFile},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.target);
    smart_ptr<I_Database> loader = At("unused.lrdb");
    EXPECT_EQ(ErrorOf([&] { loader->LoadDumpFromPath(String(dump), String(mDir.File(c.target)), c.kind, nullptr); }),
              c.error);
    if (c.kind == 2) {
      EXPECT_EQ(ErrorOf([&] { At(c.target)->Create(); }), c.error);
    }
  }
  EXPECT_EQ(Snapshot(), before);
  EXPECT_EQ(Rows(), 3u);
}

TEST_F(WorkingFilesTest, AnEncryptedDatabaseIsNotReplacedByALoadWithoutItsKey) {
  QueryInterfaceCast<I_Encryptable>(db)->Encrypt(Key("k"));
  db->Close();
  const std::map<std::string, std::string> before = Snapshot();
  smart_ptr<I_Database> closed = At("ledger.lrdb");
  EXPECT_EQ(ErrorOf([&] { closed->LoadDumpFromPath(String(dump), String(mDir.File("ledger.lrdb")), 1, nullptr); }),
            kWrongKey);
  EXPECT_EQ(Snapshot(), before);
  QueryInterfaceCast<I_Encryptable>(closed)->UseEncryptionKey(Key("k"));
  closed->LoadDumpFromPath(String(dump), String(mDir.File("ledger.lrdb")), 1, nullptr);
  EXPECT_TRUE(QueryInterfaceCast<I_Encryptable>(closed)->get_IsEncrypted());
}

// What a killed rewrite, load or clone left: its working files (with their logs) go at the
// next open of their database, the others' stay until theirs opens or the server starts.
TEST_F(WorkingFilesTest, LeftoverWorkingFilesGoAtTheNextOpenOrStart) {
  db->Close();
  const std::string plain = "a partial plaintext copy: MARKER";
  for (const char* name : {"ledger.lrdb.rekey1", "ledger.lrdb.rekey2-journal", "ledger.lrdb.load3", "ledger.lrdb.load3-wal",
                           "ledger.lrdb.clone1", "other.lrdb.rekey1", "other.lrdb.load1-shm"})
    WriteFile(mDir.File(name), plain);
  WriteFile(mDir.File("ledger.lrdbx.rekey1"), plain);  // another file's name, not ledger's
  db = At("ledger.lrdb");
  ledgerSql = mSql;
  db->Open();
  EXPECT_EQ(Names(), (std::set<std::string>{"ledger.dump", "ledger.lrdb", "ledger.lrdb-shm", "ledger.lrdb-wal",
                                            "ledger.lrdbx.rekey1", "other.lrdb.load1-shm", "other.lrdb.rekey1"}));
  RemoveWorkingFiles(String(Folder()));
  EXPECT_EQ(Names(), (std::set<std::string>{"ledger.dump", "ledger.lrdb", "ledger.lrdb-shm", "ledger.lrdb-wal"}));
  EXPECT_EQ(Rows(), 3u);
}

// A working file is a fresh file of its own, 0600: a file planted under its name is neither
// written nor followed, and every rewrite, load and clone leaves no working file behind.
TEST_F(WorkingFilesTest, WorkingFilesAreFreshAndGoWhenTheirWorkIsDone) {
  WriteFile(mDir.File("victim"), "must stay as it is");
  smart_ptr<I_Encryptable> crypt = QueryInterfaceCast<I_Encryptable>(db);
  const std::function<void()> kWork[] = {
      [&] { crypt->Encrypt(Key("k")); },
      [&] { crypt->ChangeEncryptionKey(Key("k"), Key("j")); },
      [&] { db->LoadDumpFromPath(String(dump), String(), 1, nullptr); },
      [&] { db->CloneDBToPath(String(mDir.File("copy.lrdb")), true); },
      [&] { crypt->Decrypt(Key("j")); },
  };
  for (const std::function<void()>& work : kWork) {
    for (const char* planted : {"ledger.lrdb.rekey1", "ledger.lrdb.load1", "ledger.lrdb.clone1"}) {
      ::unlink(mDir.File(planted).c_str());
      ASSERT_EQ(::symlink(mDir.File("victim").c_str(), mDir.File(planted).c_str()), 0);
    }
    work();
    EXPECT_EQ(ReadFile(mDir.File("victim")), "must stay as it is");
    EXPECT_EQ(Rows(), 3u);
    // Nothing of the work stays: what is left beside the database are planted links at most.
    for (const std::string& name : Names()) {
      struct stat st;
      EXPECT_TRUE(name.find(".lrdb.") == std::string::npos ||
                  (::lstat(mDir.File(name).c_str(), &st) == 0 && S_ISLNK(st.st_mode)))
          << name;
    }
  }
  struct stat st;
  ASSERT_EQ(::stat(mDir.File("ledger.lrdb").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The clone, made while the database was encrypted, is whole and encrypted with it.
  EXPECT_TRUE(QueryInterfaceCast<I_Encryptable>(At("copy.lrdb"))->get_IsEncrypted());
}

// What the host's sync runner saw at each of its calls: whether the file the work makes or
// replaces was there, and the working files beside it and beside the database.
struct RunnerCall {
  bool targetThere;
  std::set<std::string> working;
};
std::vector<RunnerCall> gRunnerCalls;
std::string gRunnerTarget;
std::vector<std::string> gRunnerFolders;

bool IsWorkingFileName(const std::string& name) {
  const size_t dot = name.find_last_of('.');
  if (dot == std::string::npos || name.find('-') != std::string::npos) return false;
  const std::string kind = name.substr(dot + 1);
  for (const char* k : {"create", "load", "clone"})
    if (kind.rfind(k, 0) == 0 && kind.size() > std::strlen(k) &&
        kind.find_first_not_of("0123456789", std::strlen(k)) == std::string::npos)
      return true;
  return false;
}

void RecordingRunner(const std::function<void()>& sync) {
  RunnerCall call{::access(gRunnerTarget.c_str(), F_OK) == 0, {}};
  for (const std::string& folder : gRunnerFolders) {
    DIR* d = opendir(folder.c_str());
    while (dirent* e = d ? readdir(d) : nullptr)
      if (IsWorkingFileName(e->d_name)) call.working.insert(e->d_name);
    if (d) closedir(d);
  }
  gRunnerCalls.push_back(call);
  sync();
}

// Every file written anew (a Create's, a load's, a clone's to a file on this file system or on
// another) is synced through the host's runner while it is still a working file, before it
// takes its name, and its folder once it has: the host may let its locks go for each, and a
// power loss finds the name as it was or whole.
TEST_F(WorkingFilesTest, EachFileWrittenAnewIsSyncedThroughTheRunnerBeforeAndAfterItsRename) {
  // A second file system for the clone that copies instead of renaming, where there is one.
  std::string other;
  struct stat here, shm;
  if (::stat(Folder().c_str(), &here) == 0 && ::stat("/dev/shm", &shm) == 0 && here.st_dev != shm.st_dev &&
      ::access("/dev/shm", W_OK) == 0)
    other = "/dev/shm/workingfiles-" + std::to_string(::getpid()) + ".lrdb";
  struct Case {
    const char* what;
    std::string target;
    bool replaces;  // the target is there before
    std::function<void(const std::string& target)> work;
  };
  const Case kCases[] = {
      {"create", mDir.File("fresh.lrdb"), false, [&](const std::string&) { At("fresh.lrdb")->Create(); }},
      {"load over the open database", mDir.File("ledger.lrdb"), true,
       [&](const std::string&) { db->LoadDumpFromPath(String(dump), String(), 1, nullptr); }},
      {"clone to a file", mDir.File("copy.lrdb"), false,
       [&](const std::string& t) { db->CloneDBToPath(String(t), true); }},
      {"clone to another file system", other, false, [&](const std::string& t) { db->CloneDBToPath(String(t), true); }},
  };
  SetSyncRunner(&RecordingRunner);
  for (const Case& c : kCases) {
    if (c.target.empty()) continue;
    SCOPED_TRACE(c.what);
    gRunnerCalls.clear();
    gRunnerTarget = c.target;
    gRunnerFolders = {Folder(), c.target.substr(0, c.target.find_last_of('/'))};
    c.work(c.target);
    ASSERT_GE(gRunnerCalls.size(), 2u);
    const RunnerCall& first = gRunnerCalls.front();
    const RunnerCall& last = gRunnerCalls.back();
    EXPECT_EQ(first.targetThere, c.replaces) << "the new file had its name before its sync";
    EXPECT_FALSE(first.working.empty()) << "the first sync came after the rename";
    EXPECT_TRUE(last.targetThere);
    EXPECT_TRUE(last.working.empty()) << "no sync of the folder after the rename: " << *last.working.begin();
  }
  SetSyncRunner(nullptr);
  if (!other.empty()) ::unlink(other.c_str());
  EXPECT_EQ(Rows(), 3u);
}

}  // namespace
