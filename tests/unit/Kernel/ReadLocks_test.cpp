// A plain file's kernel connection keeps its log's read lock between transactions: what the
// process's other connections to the file need of the log is still theirs, and what they
// commit is what the kernel reads next.
#include <sqlite3.h>

#include <cstdlib>

#include "KernelTestUtil.h"
#include "lkernel/Kernel.h"

using namespace drel;
using kerneltest::KernelTest;

namespace {

// A connection of SQLite's own to a file the kernel has open: of the default VFS, or of the
// kernel's for plain files.
struct Raw {
  sqlite3* db = nullptr;
  explicit Raw(const std::string& path, const char* vfs = nullptr) {
    EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, vfs), SQLITE_OK);
  }
  ~Raw() { sqlite3_close(db); }
  int Exec(const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr); }
};

// The records of table t, counted by SQLite in the file at path alone (no log beside it).
long long CountInFileAlone(const std::string& path, const std::string& copy) {
  std::system(("cp '" + path + "' '" + copy + "'").c_str());
  sqlite3* db = nullptr;
  long long n = -1;
  if (sqlite3_open_v2(copy.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT count(*) FROM t", -1, &s, nullptr) == SQLITE_OK && sqlite3_step(s) == SQLITE_ROW)
      n = sqlite3_column_int64(s, 0);
    sqlite3_finalize(s);
  }
  sqlite3_close(db);
  return n;
}

void AddNumbers(const smart_ptr<I_Table>& t, int from, int to) {
  smart_ptr<I_Value> v = t->get_Field(1)->get_Value(kForChange);
  for (int i = from; i < to; ++i) {
    t->SetBlank(kForChange);
    v->put_Long(i);
    t->AddRecord();
  }
}

class ReadLocks : public KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    mPath = mDir.File("kept.lrdb");
    mDb = NewDatabase("kept.lrdb");
    mTable = mDb->CreateTable(String("t"));
    CreateNumericField(mTable, String("n"), kTypeLong, 0);
    AddNumbers(mTable, 0, 10);
    OnRequestEnd();
  }
  void TearDown() override {
    mTable.reset();
    if (mDb) mDb->Close();
    mDb.reset();
    mSql.reset();
    KernelTest::TearDown();
  }
  // count(*) of t through the kernel's SQL: a read transaction of its own.
  long long KernelCount() {
    smart_ptr<lsql::I_Cursor> c = mSql->SqlSelect(String("SELECT count(*) FROM t"), 1, 2, 1, nullptr);
    return c && c->FirstRecord() ? c->get_Field(1)->get_Value()->get_Long() : -1;
  }
  std::string mPath;
  smart_ptr<I_Database> mDb;
  smart_ptr<I_Table> mTable;
};

}  // namespace

TEST_F(ReadLocks, AFlushCopiesTheLogIntoTheFileWhileTheKernelKeepsTheSlotOfAFoldedLog) {
  // The log folded in: the next reads and writes take the slot of readers of the file alone,
  // which a checkpoint needs to itself; a session's Flush checkpoints on another connection.
  mDb->Flush();
  EXPECT_EQ(KernelCount(), 10);
  // The writes begin on the slot of a folded log, and keep it as they end.
  AddNumbers(mTable, 10, 20);
  OnRequestEnd();
  SyncForFlush(CommitForFlush(mDb));
  EXPECT_EQ(CountInFileAlone(mPath, mDir.File("copy.lrdb")), 20);
  EXPECT_EQ(KernelCount(), 20);
}

TEST_F(ReadLocks, TheKernelReadsWhatAnotherConnectionCommittedBetweenItsTransactions) {
  // Differential: the kernel's count against SQLite's own connection's, after each commit of
  // that connection, with the log folded in before (slot 0) and not (a slot of its own).
  Raw raw(mPath);
  for (bool folded : {true, false}) {
    if (folded) mDb->Flush();
    EXPECT_GE(KernelCount(), 10);
    for (int i = 0; i < 3; ++i) {
      ASSERT_EQ(raw.Exec("INSERT INTO t (n) VALUES (100)"), SQLITE_OK) << sqlite3_errmsg(raw.db);
      sqlite3_stmt* s = nullptr;
      ASSERT_EQ(sqlite3_prepare_v2(raw.db, "SELECT count(*) FROM t", -1, &s, nullptr), SQLITE_OK);
      ASSERT_EQ(sqlite3_step(s), SQLITE_ROW);
      const long long expected = sqlite3_column_int64(s, 0);
      sqlite3_finalize(s);
      EXPECT_EQ(KernelCount(), expected) << (folded ? "folded log" : "log not folded") << ", insert " << i;
    }
  }
}

TEST_F(ReadLocks, AClosedKernelConnectionLeavesNoLockOnTheLog) {
  // Another connection keeps the log alive past the closes; its checkpoint that starts the
  // log afresh needs every slot. The kernel's connection closes after a Flush (which lets its
  // kept lock go), a connection of its VFS (as a copy's) after a read.
  Raw raw(mPath);
  ASSERT_EQ(raw.Exec("SELECT count(*) FROM t"), SQLITE_OK);
  AddNumbers(mTable, 10, 20);
  OnRequestEnd();
  EXPECT_EQ(KernelCount(), 20);
  mTable.reset();
  mDb->Close();
  mDb.reset();
  mSql.reset();
  {
    Raw copy(mPath, "lkplain");
    ASSERT_EQ(copy.Exec("INSERT INTO t (n) VALUES (100); SELECT count(*) FROM t"), SQLITE_OK);
  }
  int logged = -1, copied = -1;
  EXPECT_EQ(sqlite3_wal_checkpoint_v2(raw.db, "main", SQLITE_CHECKPOINT_TRUNCATE, &logged, &copied), SQLITE_OK);
  EXPECT_EQ(logged, 0);
  EXPECT_EQ(CountInFileAlone(mPath, mDir.File("copy.lrdb")), 21);
}
