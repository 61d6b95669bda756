// Statements kept prepared by their text and the record counts kept by tables: what is kept
// must answer as a statement made anew would, through new values, schema changes, many
// texts, and changes made by SQL, by triggers and through the record buffer.
#include "KernelTestUtil.h"

using namespace drel;
using kerneltest::Int;
using kerneltest::KernelTest;
using kerneltest::Values;

namespace {

class StatementsTest : public KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    db = NewDatabase();
    mSql->SqlExecute(String("CREATE TABLE t (a INTEGER, b TEXT)"));
    mSql->SqlExecute(String("INSERT INTO t VALUES (1, 'one'), (2, 'two'), (3, 'three')"));
  }
  // The first column of every row of a selection, as text.
  std::vector<std::string> Column(const std::string& sql, smart_ptr<ArrayOfValues> values = nullptr) {
    std::vector<std::string> out;
    smart_ptr<lsql::I_Cursor> c = mSql->SqlSelect(String::FromUTF8(sql), 1, 2, 1, values);
    for (bool more = c->FirstRecord(); more; more = c->NextRecord())
      out.push_back(c->get_Field(1)->get_Value()->get_String().ToUTF8());
    return out;
  }
  smart_ptr<ArrayOfValues> One(lint64 v) {
    smart_ptr<ArrayOfValues> values = Values();
    values->AddItem(Int(v));
    return values;
  }
  smart_ptr<I_Database> db;
};

TEST_F(StatementsTest, AKeptStatementTakesNewValuesAndFollowsTheSchema) {
  const std::string byKey = "SELECT b FROM t WHERE a = ?";
  for (lint64 key : {2, 3, 1, 2}) {
    const char* expected[] = {"", "one", "two", "three"};
    EXPECT_EQ(Column(byKey, One(key)), std::vector<std::string>{expected[key]});
  }
  // Too few values are refused each time, whatever an earlier use bound.
  EXPECT_THROW(mSql->SqlSelect(String::FromUTF8(byKey)), xSqlError);
  // The same text after the table changed its columns, and after it was made anew.
  EXPECT_EQ(mSql->SqlSelect(String("SELECT * FROM t"))->get_FieldCount(), 2u);
  mSql->SqlExecute(String("ALTER TABLE t ADD COLUMN c REAL"));
  EXPECT_EQ(mSql->SqlSelect(String("SELECT * FROM t"))->get_FieldCount(), 3u);
  mSql->SqlExecute(String("DROP TABLE t"));
  EXPECT_THROW(mSql->SqlSelect(String("SELECT * FROM t")), xSqlError);
  mSql->SqlExecute(String("CREATE TABLE t (a INTEGER, b TEXT)"));
  mSql->SqlExecute(String("INSERT INTO t VALUES (2, 'again')"));
  EXPECT_EQ(Column(byKey, One(2)), std::vector<std::string>{"again"});
  EXPECT_EQ(mSql->SqlSelect(String("SELECT * FROM t"))->get_FieldCount(), 2u);
}

TEST_F(StatementsTest, ManyTextsAndTheirNumbersStayRight) {
  // More texts than are kept, each asked twice, in turn: every answer is its own.
  for (int round = 0; round < 2; ++round)
    for (int i = 0; i < 150; ++i)
      ASSERT_EQ(Column("SELECT " + std::to_string(i) + " + a FROM t WHERE a = 1"),
                std::vector<std::string>{std::to_string(i + 1)})
          << i;
  // A cursor keeps its records while the same text runs again and the table changes.
  smart_ptr<lsql::I_Cursor> first = mSql->SqlSelect(String("SELECT a FROM t ORDER BY a"), 2, 3, 1);
  mSql->SqlExecute(String("DELETE FROM t WHERE a = 1"));
  smart_ptr<lsql::I_Cursor> second = mSql->SqlSelect(String("SELECT a FROM t ORDER BY a"), 2, 3, 1);
  EXPECT_EQ(first->get_RecordCount(), 3u);
  EXPECT_EQ(second->get_RecordCount(), 2u);
  ASSERT_TRUE(second->FirstRecord());
  EXPECT_EQ(second->get_Field(1)->get_Value()->get_LLong(), 2);
  EXPECT_EQ(second->ToArraySet()->get_ItemAt(0), 2u);
}

TEST_F(StatementsTest, TheRecordCountFollowsEveryChangeAndOutlivesSchemaChanges) {
  smart_ptr<I_Table> t = db->get_Table(String("t"));
  ASSERT_TRUE(t);
  EXPECT_EQ(t->get_RecordCount(), 3u);
  mSql->SqlExecute(String("CREATE TABLE log (n INTEGER)"));
  mSql->SqlExecute(String("CREATE TRIGGER logged AFTER INSERT ON log BEGIN INSERT INTO t (a) VALUES (NEW.n); END"));
  smart_ptr<I_Table> log = db->get_Table(String("log"));
  struct Step {
    const char* what;
    std::function<void()> run;
    luint32 count;
  };
  const Step steps[] = {
      {"an insert by SQL", [&] { mSql->SqlExecute(String("INSERT INTO t (a) VALUES (4)")); }, 4},
      {"a schema change", [&] { mSql->SqlExecute(String("ALTER TABLE t ADD COLUMN c TEXT")); }, 4},
      {"a field made by the kernel", [&] { t->CreateField(String("d"), kTypeLong, kFieldNullable); }, 4},
      {"a trigger's insert", [&] { mSql->SqlExecute(String("INSERT INTO log VALUES (9)")); }, 5},
      {"a flush", [&] { db->Flush(); }, 5},
      {"a record added", [&] {
         t->SetBlank(kForChange);
         t->AddRecord();
       }, 6},
      {"a record deleted", [&] { t->DeleteRecord(1); }, 5},
      {"a refused statement", [&] { EXPECT_THROW(mSql->SqlExecute(String("INSERT INTO t (nosuch) VALUES (1)")), xSqlError); }, 5},
      {"every record deleted", [&] { mSql->SqlExecute(String("DELETE FROM t")); }, 0},
  };
  for (const Step& s : steps) {
    s.run();
    EXPECT_EQ(t->get_RecordCount(), s.count) << s.what;
    EXPECT_EQ(t->get_RecordCount(), s.count) << s.what << ", asked again";
  }
  EXPECT_EQ(log->get_RecordCount(), 1u);
}

}  // namespace
