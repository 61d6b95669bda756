// What a process leaves on disk when it ends without closing: everything up to its last
// commit (a Flush, the end of a request), and a file that opens. ThrowOut removes the files; table dumps load back.
#include <sys/wait.h>
#include <unistd.h>

#include <sqlite3.h>

#include <cstdlib>
#include <cstring>
#include <fstream>

#include "KernelTestUtil.h"

using namespace drel;
using kerneltest::KernelTest;

namespace {

// A child process makes a database at path with table t of one number, adds `records`
// records 0, 1, ... calling afterEach(database, i) after each, and dies without a Close or a
// destructor, as if killed. Answers the database as it opens afterwards (null when it does
// not, with a test failure).
smart_ptr<I_Database> LeftByAKilledProcess(const std::string& path, int records,
                                           void (*afterEach)(I_Database& db, int i)) {
  pid_t child = fork();
  EXPECT_GE(child, 0);
  if (child == 0) {
    smart_ptr<I_Database> db = lsql::CreateSqlDatabase(1)->get_BaseDatabase();
    db->put_LocationPath(String(path));
    db->Create();
    smart_ptr<I_Table> t = db->CreateTable(String("t"));
    smart_ptr<I_Value> v = CreateNumericField(t, String("n"), kTypeLong, 0)->get_Value(kForChange);
    for (int i = 0; i < records; ++i) {
      t->SetBlank(kForChange);
      v->put_Long(i);
      t->AddRecord();
      afterEach(*db, i);
    }
    _exit(0);
  }
  int status = 0;
  EXPECT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status));
  smart_ptr<I_Database> db = lsql::CreateSqlDatabase(1)->get_BaseDatabase();
  db->put_LocationPath(String(path));
  EXPECT_NO_THROW(db->Open());
  return db->get_IsOpen() ? db : nullptr;
}

TEST_F(KernelTest, AProcessKilledAfterAFlushLosesNothingFlushed) {
  // 100 records flushed, 50 more unflushed.
  smart_ptr<I_Database> db = LeftByAKilledProcess(mDir.File("crash.lrdb"), 150, [](I_Database& d, int i) {
    if (i == 99) d.Flush();
  });
  ASSERT_TRUE(db);
  smart_ptr<I_Table> t = db->get_Table(String("t"));
  ASSERT_TRUE(t);
  EXPECT_EQ(t->get_RecordCount(), 100u);
  ASSERT_TRUE(t->LastRecord());
  EXPECT_EQ(t->get_Field(1)->get_Value()->get_Long(), 99);
  EXPECT_TRUE(db->DiagnoseToPath(String(), 1));
}

TEST_F(KernelTest, WhatTheEndOfARequestCommittedSurvivesAKill) {
  // Two requests of 10 records end; the third adds 5 and the process dies before its end.
  smart_ptr<I_Database> db = LeftByAKilledProcess(mDir.File("requests.lrdb"), 25, [](I_Database&, int i) {
    if (i % 10 == 9) OnRequestEnd();
  });
  ASSERT_TRUE(db);
  smart_ptr<I_Table> t = db->get_Table(String("t"));
  ASSERT_TRUE(t);
  EXPECT_EQ(t->get_RecordCount(), 20u);
}

// A commit reaches the log; Flush moves it into the database file itself (and syncs both),
// so a copy of that file alone, taken after the Flush, holds the records.
TEST_F(KernelTest, FlushPutsTheCommittedChangesIntoTheDatabaseFile) {
  smart_ptr<I_Database> db = NewDatabase("flushed.lrdb");
  smart_ptr<I_Table> t = db->CreateTable(String("t"));
  smart_ptr<I_Value> v = CreateNumericField(t, String("n"), kTypeLong, 0)->get_Value(kForChange);
  for (int i = 0; i < 10; ++i) {
    t->SetBlank(kForChange);
    v->put_Long(i);
    t->AddRecord();
  }
  OnRequestEnd();
  auto copyHas = [this](const char* name) {
    const std::string copy = mDir.File(name);
    std::system(("cp '" + mDir.File("flushed.lrdb") + "' '" + copy + "'").c_str());
    sqlite3* raw = nullptr;
    luint32 n = 0;
    if (sqlite3_open_v2(copy.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
      sqlite3_stmt* s = nullptr;
      if (sqlite3_prepare_v2(raw, "SELECT count(*) FROM t", -1, &s, nullptr) == SQLITE_OK && sqlite3_step(s) == SQLITE_ROW)
        n = luint32(sqlite3_column_int64(s, 0));
      sqlite3_finalize(s);
    }
    sqlite3_close(raw);
    return n;
  };
  EXPECT_EQ(copyHas("before.lrdb"), 0u);
  db->Flush();
  EXPECT_EQ(copyHas("after.lrdb"), 10u);
}

TEST_F(KernelTest, ThrowOutDeletesTheFiles) {
  smart_ptr<I_Database> db = NewDatabase("gone.lrdb");
  db->CreateTable(String("t"));
  EXPECT_TRUE(db->get_Exists());
  db->ThrowOut();
  EXPECT_FALSE(db->get_IsOpen());
  EXPECT_FALSE(db->get_Exists());
  EXPECT_EQ(access((mDir.File("gone.lrdb") + "-wal").c_str(), F_OK), -1);
}

TEST_F(KernelTest, ATableDumpLoadsBackIntoAnotherTable) {
  smart_ptr<I_Database> db = NewDatabase();
  smart_ptr<I_Table> a = db->CreateTable(String("a"));
  smart_ptr<I_Value> name = CreateVarCharField(a, String("name"), 100, kFieldNullable)->get_Value(kForChange);
  smart_ptr<I_Field> data = a->CreateField(String("data"), kTypeBLOB, kFieldNullable);
  for (const char* n : {"tab\there", "new\nline", ""}) {
    a->SetBlank(kForChange);
    name->put_String(String(n));
    QueryInterfaceCast<I_FldBlob>(data)->WriteData(n, luint32(strlen(n)));
    a->AddRecord();
  }
  a->SetBlank(kForChange);
  a->AddRecord();  // all NULL
  const String dump(mDir.File("a.dump"));
  a->DumpToPath(dump, 0, 0, false, 0, "");
  smart_ptr<I_Table> b = db->CreateTable(String("b"));
  CreateVarCharField(b, String("name"), 100, kFieldNullable);
  b->CreateField(String("data"), kTypeBLOB, kFieldNullable);
  b->LoadDumpFromPath(dump, 0, "");
  ASSERT_EQ(b->get_RecordCount(), 4u);
  for (bool more = a->FirstRecord() && b->FirstRecord(); more; more = a->NextRecord() && b->NextRecord())
    for (luint16 i = 1; i <= 2; ++i) EXPECT_TRUE(a->get_Field(i)->get_Value()->IsEqual(*b->get_Field(i)->get_Value()));
  EXPECT_TRUE(b->DiagnoseToPath(String(mDir.File("b.txt")), 1));
}

// A dumped record is one line: the RecID and each value in its form (N null, I integer,
// R real to 17 digits, T and B the hexadecimal bytes of a text or BLOB after a "-", which
// keeps an empty one a field), the same whatever kind a column is declared.
TEST_F(KernelTest, ADumpWritesEachRecordsValuesInTheirForms) {
  smart_ptr<I_Database> db = NewDatabase("forms.lrdb");
  ASSERT_EQ(mSql->SqlExecute(String("CREATE TABLE f (a, b)")), 0u);
  ASSERT_EQ(mSql->SqlExecute(String("INSERT INTO f (rowid, a, b) VALUES (1, 42, -9223372036854775808), (2, 0.1, "
                                    "-2.5e300), (3, 'h\xc3\xa9\t', ''), (4, x'00ff10', x''), (5, NULL, 7)")),
            5u);
  const std::string dump = mDir.File("forms.dump");
  db->DumpToPath(String(dump), 0, 0, false, 0, "");
  std::ifstream file(dump);
  std::string line, records;
  while (std::getline(file, line))
    if (line.rfind("RECORD\t", 0) == 0) records += line + "\n";
  EXPECT_EQ(records,
            "RECORD\tI1\tI42\tI-9223372036854775808\n"
            "RECORD\tI2\tR0.10000000000000001\tR-2.5000000000000001e+300\n"
            "RECORD\tI3\tT-68c3a909\tT-\n"
            "RECORD\tI4\tB-00ff10\tB-\n"
            "RECORD\tI5\tN\tI7\n");
}

}  // namespace

TEST_F(KernelTest, ALocationWithoutExtensionMeansTheFileWithTheKernelExtension) {
  drel::smart_ptr<drel::I_Database> db = NewDatabase("Sales");
  db->Flush();
  EXPECT_EQ(::access(mDir.File("Sales.lrdb").c_str(), F_OK), 0);
  EXPECT_NE(::access(mDir.File("Sales").c_str(), F_OK), 0);
  EXPECT_GT(drel::GetDatabaseVersionAt(drel::String(mDir.File("Sales"))), 0u);
  drel::smart_ptr<drel::I_Database> again = Reopen(db);
  EXPECT_TRUE(again->get_IsOpen());
  EXPECT_EQ(again->get_LocationPath(), drel::String(mDir.File("Sales")));  // kept as given
}

namespace {

// A load builds its database beside the target in a working file of its own: a file that is
// there already, even one named as the load would name its work (here a link to another
// database), is never taken or written through, and nothing of the work stays behind, loaded
// or refused. (A database is never made under a working file's name: that name is x's.)
TEST_F(KernelTest, ALoadWorksBesideTheTargetWithoutTouchingOtherFiles) {
  smart_ptr<I_Database> other = NewDatabase("other.lrdb");
  smart_ptr<I_Table> kept = other->CreateTable(String("kept"));
  kept->SetBlank(kForChange);
  kept->AddRecord();
  other->Close();
  EXPECT_THROW(NewDatabase("x.lrdb.load1"), xException);
  smart_ptr<I_Database> db = NewDatabase("x.lrdb");
  db->CreateTable(String("t"));
  ASSERT_EQ(symlink(mDir.File("other.lrdb").c_str(), mDir.File("x.lrdb.load1").c_str()), 0);
  const std::string dump = mDir.File("x.dump");
  db->DumpToPath(String(dump), 0, 0, false, 0, "");
  db->LoadDumpFromPath(String(dump), db->get_LocationPath(), 1, "");
  EXPECT_TRUE(db->get_Table(String("t")));
  std::ofstream(mDir.File("bad.dump")) << "LKDUMP\t1\nTABLE\t-74\nRECORD\tI1\nRECORD\tI1\nEND\n";
  EXPECT_THROW(db->LoadDumpFromPath(String(mDir.File("bad.dump")), db->get_LocationPath(), 1, ""), xException);
  EXPECT_TRUE(db->get_Table(String("t")));
  db->Close();
  for (const char* leftover : {"x.lrdb.load2", "x.lrdb.load2-wal", "x.lrdb.load1-wal"})
    EXPECT_NE(access(mDir.File(leftover).c_str(), F_OK), 0) << leftover;
  other->Open();
  EXPECT_EQ(other->get_Table(String("kept"))->get_RecordCount(), 1u);
}

}  // namespace
