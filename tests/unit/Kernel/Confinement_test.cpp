// The confinement of client statement text: what it refuses, what it must keep answering as
// SQLite does, and the kernel's own statements, which it never touches.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "KernelTestUtil.h"

using namespace drel;
using kerneltest::KernelTest;

namespace {

bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

class Confinement : public KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    db = NewDatabase("own.lrdb");
    mSql->SqlExecute(String("CREATE TABLE t (a INTEGER, b TEXT)"));
    mSql->SqlExecute(String("INSERT INTO t VALUES (1, 'one'), (2, 'two')"));
    db->Flush();
    other = mDir.File("other.lrdb");
  }
  // The error code of a client statement, 0 when it ran.
  luint32 ErrorOf(const std::string& sql) {
    try {
      mSql->SqlQuery(String::FromUTF8(sql));
    } catch (const xException& e) {
      mLastError = e.get_ErrorString().ToUTF8();
      return e.get_ErrorCode();
    }
    mLastError.clear();
    return 0;
  }
  std::string mLastError;
  smart_ptr<I_Database> db;
  std::string other;
};

TEST_F(Confinement, ClientTextReachesNothingButItsDatabase) {
  const std::string escapes[] = {
      "ATTACH '" + other + "' AS x",
      "ATTACH DATABASE ':memory:' AS m",
      "DETACH DATABASE main",
      "VACUUM INTO '" + other + "'",
      "VACUUM",
      "BEGIN",
      "BEGIN IMMEDIATE",
      "COMMIT",
      "END",
      "ROLLBACK",
      "SAVEPOINT s",
      "RELEASE s",
      "ROLLBACK TO s",
      "PRAGMA writable_schema = ON",
      "PRAGMA journal_mode = DELETE",
      "PRAGMA main.synchronous = OFF",
      "PRAGMA user_version = 7",
      "PRAGMA integrity_check",
      "SELECT * FROM pragma_journal_mode",
      "PRAGMA table_info(_lk_fields)",
      "SELECT * FROM _lk_settings",
      "SELECT * FROM \"_LK_FIELDS\"",
      "UPDATE _lk_fields SET type = 1",
      "DELETE FROM _lk_tables",
      "INSERT INTO _lk_triggers VALUES ('x', 'y')",
      "DROP TABLE _lk_settings",
      "ALTER TABLE _lk_tables RENAME TO x",
      "CREATE TABLE _lk_mine (a)",
      "CREATE INDEX i ON _lk_fields(name)",
      "CREATE TRIGGER tr AFTER INSERT ON t BEGIN DELETE FROM _lk_fields; END",
      "CREATE VIEW v AS SELECT * FROM _lk_fields",
      "SELECT sql FROM sqlite_master",
      "SELECT * FROM main.sqlite_schema",
      "SELECT * FROM 'sqlite_master'",
      "SELECT * FROM t, (SELECT 1), 'sqlite_master'",
      "SELECT * FROM [sqlite_temp_master]",
      "CREATE TABLE copy AS SELECT * FROM sqlite_master",
      "SELECT * FROM sqlite_stmt",
      "SELECT * FROM sqlite_sequence",
      "SELECT load_extension('/lib/x86_64-linux-gnu/libc.so.6')",
      "SELECT fts3_tokenizer('simple')",
      "SELECT 1; ATTACH ':memory:' AS m",
      "SELECT * FROM _lk_words_1",
      "CREATE VIRTUAL TABLE peek USING fts5vocab('_lk_words_1', 'row')",
      "CREATE VIRTUAL TABLE peek USING fts5vocab(main, _lk_words_1, row)",
      // TEMP objects would live in the connection every session of the database shares.
      "CREATE TEMP TABLE scratch (q)",
      "CREATE TEMPORARY TABLE t (a)",
      "CREATE TABLE temp.scratch (q)",
      "CREATE TEMP VIEW tv AS SELECT 1",
      "CREATE TEMP TRIGGER tt AFTER INSERT ON t BEGIN SELECT 1; END",
      "CREATE INDEX temp.ti ON t (a)",
      "CREATE TEMP TABLE copy AS SELECT * FROM t",
      // A trigger of a main table made in temp: SQLite reports it as one of main.
      "CREATE TRIGGER temp.tt AFTER INSERT ON t BEGIN DELETE FROM t; END",
      "CREATE TRIGGER IF NOT EXISTS \"TEMP\".tt BEFORE INSERT ON main.t BEGIN SELECT RAISE(ABORT, 'x'); END",
      "CREATE VIEW [temp].t AS SELECT 1 AS a, 2 AS b",
      "CREATE VIRTUAL TABLE temp.vt USING fts5(a)",
      "SELECT count(*) FROM temp.dbstat",
      "SELECT * FROM _lk_cursor_rows",
      "SELECT value FROM _lk_cursor_rows(1, 0)",
      "CREATE VIEW rows AS SELECT * FROM \"_lk_cursor_rows\"",
  };
  for (const std::string& sql : escapes) EXPECT_EQ(ErrorOf(sql), 0x51505u) << sql;
  EXPECT_FALSE(Exists(other));
  // Nothing changed, and the database goes on.
  smart_ptr<lsql::I_Cursor> c = mSql->SqlSelect(String("SELECT a, b FROM t ORDER BY a"));
  ASSERT_EQ(c->get_RecordCount(), 2u);
  EXPECT_EQ(db->get_TableCount(), 1u);
  EXPECT_EQ(db->get_Table(String("t"))->get_FieldCount(), 2u);
  EXPECT_EQ(kerneltest::SchemaNames(db->get_LocationPath().ToUTF8(), "copy"), std::vector<std::string>{});
}

TEST_F(Confinement, OrdinarySqlIsAnsweredAsSQLiteAnswersIt) {
  const char* const kept[] = {
      "CREATE TABLE u (x INTEGER, y TEXT UNIQUE)",
      "CREATE INDEX ux ON u(y)",
      "INSERT INTO u (y) VALUES ('a'), ('b')",
      "CREATE VIEW v AS SELECT x, y FROM u",
      "SELECT * FROM v",
      "CREATE TRIGGER tu AFTER INSERT ON u BEGIN UPDATE t SET a = a + 1; END",
      "INSERT INTO u (y) VALUES ('c')",
      "ALTER TABLE u RENAME TO w",
      "ALTER TABLE w ADD COLUMN z REAL",
      "ALTER TABLE w RENAME COLUMN z TO zz",
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 5) SELECT sum(i) FROM n",
      "PRAGMA table_info(w)",
      "PRAGMA index_list('w')",
      "SELECT name FROM pragma_table_info('w')",
      "PRAGMA page_size",
      "SELECT sqlite_version(), typeof(x'00'), json_array(1, 2)",
      "CREATE TABLE seq (k INTEGER PRIMARY KEY AUTOINCREMENT, v)",
      "INSERT INTO seq (v) VALUES (1)",
      "ANALYZE",
      "REINDEX",
      "DROP TRIGGER tu",
      "DROP VIEW v",
      "DROP INDEX ux",
      "DROP TABLE w",
      "SELECT 'sqlite_master is a name', '_lk_ too'",
      "CREATE VIRTUAL TABLE docs USING fts5(body)",
      "INSERT INTO docs VALUES ('hello world'), ('other words')",
      "SELECT body FROM docs WHERE docs MATCH 'hello'",
      "DROP TABLE docs",
  };
  for (const char* sql : kept) EXPECT_EQ(ErrorOf(sql), 0u) << sql << ": " << mLastError;
  // The trigger fired twice before it was dropped.
  smart_ptr<lsql::I_Cursor> c = mSql->SqlSelect(String("SELECT sum(a) FROM t"));
  ASSERT_TRUE(c->FirstRecord());
  EXPECT_EQ(c->get_Field(1)->get_Value()->get_LLong(), 3 + 2);
}

TEST_F(Confinement, TheKernelsOwnStatementsStayUnconfined) {
  // The kernel's word index of a field is kept by its triggers on the client's statements too.
  smart_ptr<I_FldString> words = QueryInterfaceCast<I_FldString>(db->get_Table(String("t"))->get_Field(String("b")));
  ASSERT_TRUE(words);
  words->put_IndexByWords(true);
  EXPECT_EQ(ErrorOf("INSERT INTO t VALUES (7, 'seven words')"), 0u) << mLastError;
  EXPECT_EQ(ErrorOf("UPDATE t SET b = 'changed' WHERE a = 7"), 0u) << mLastError;
  EXPECT_EQ(ErrorOf("DELETE FROM t WHERE a = 7"), 0u) << mLastError;
  // A client's trigger cannot read the catalogue even when a kernel operation fires it.
  EXPECT_EQ(ErrorOf("CREATE TABLE log (n)"), 0u);
  EXPECT_EQ(ErrorOf("CREATE TRIGGER spy AFTER INSERT ON t BEGIN INSERT INTO log SELECT count(*) FROM sqlite_master; END"),
            0x51505u);
  smart_ptr<I_Table> t = db->get_Table(String("t"));
  t->SetBlank(kForChange);
  t->get_Field(String("a"))->get_Value(kForChange)->put_LLong(3);
  EXPECT_NE(t->AddRecord(), 0u);
  // Compact (VACUUM), the catalogue, dumps and CloneDB (VACUUM INTO) are the kernel's.
  EXPECT_NO_THROW(db->Compact());
  smart_ptr<I_Table> made = db->CreateTable(String("made"));
  EXPECT_TRUE(made->CreateField(String("f"), kTypeLong, kFieldNullable));
  const String dump(mDir.File("own.dump"));
  EXPECT_NO_THROW(db->DumpToPath(dump, 0, 0, false, 0, ""));
  EXPECT_NO_THROW(db->CloneDBToPath(String(other), true));
  EXPECT_TRUE(Exists(other));
  EXPECT_TRUE(db->DiagnoseToPath(String(), 0));
  EXPECT_EQ(t->get_RecordCount(), 3u);
}

// CloneDB's copy is as private as the file it goes into: the caller's temporary file keeps
// its 0600, a new file is made 0600, and the copy is a kernel database with the records.
TEST_F(Confinement, CloneDBKeepsItsTargetPrivate) {
  const std::string temporary = mDir.File("temporary");
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(fd, 0);
  ::close(fd);
  const std::string fresh = mDir.File("fresh.lrdb");
  ::umask(022);
  for (bool withData : {true, false}) {
    for (const std::string& path : {temporary, fresh}) {
      db->CloneDBToPath(String(path), withData);
      struct stat st;
      ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
      EXPECT_EQ(st.st_mode & 0777, 0600u) << path;
      // Opened as a kernel database (a name without the extension needs a link that has it).
      const std::string named = path + (path == fresh ? "" : ".lrdb");
      if (named != path) { ASSERT_EQ(::link(path.c_str(), named.c_str()), 0); }
      smart_ptr<I_Database> copy = lsql::CreateSqlDatabase(1)->get_BaseDatabase();
      copy->put_LocationPath(String(named));
      copy->Open();
      ASSERT_TRUE(copy->get_Table(String("t"))) << path;
      EXPECT_EQ(copy->get_Table(String("t"))->get_RecordCount(), withData ? 2u : 0u) << path;
      copy->Close();
      if (named != path) ::unlink(named.c_str());
    }
  }
}

}  // namespace
