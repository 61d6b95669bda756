// The localisation settings of databases, tables and string fields: SQL's ORDER BY of a
// field's column following the effective locale of the chain field, table, database,
// system; the code point order when nothing is set (the same as SQLite's own); a change that
// would break a unique index refused with everything left as it was; put_Parent's choices
// and refusals; locales and encodings ICU does not know refused; the settings and the
// collations across a re-open; a database made with UTF-16 text; ICU's case mapping in the
// system database's lower() and upper().
#include <sqlite3.h>

#include "ExpectError.h"
#include "KernelTestUtil.h"

using namespace drel;
using kerneltest::KernelTest;

namespace {

const std::vector<std::string> kWords = {"zebra", "Äpfel", "apple", "ärger", "Zoo", "öl"};

class LocalizationTest : public KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    db = NewDatabase();
    Build();
  }
  void Build() {
    t = db->get_Table(String("t"));
    if (!t) {
      t = db->CreateTable(String("t"));
      CreateStringField(t, String("word"), 40, kFieldNullable | kFieldIndexed);
      for (const std::string& w : kWords) Insert(w);
    }
    field = t->get_Field(String("word"));
  }
  void Insert(const std::string& word) {
    auto values = kerneltest::Values();
    values->AddItem(kerneltest::Text(String::FromUTF8(word)));
    mSql->SqlExecute(String("INSERT INTO t(word) VALUES(?)"), values);
  }
  // The words as SQL orders the field's column.
  std::vector<std::string> Ordered() {
    smart_ptr<lsql::I_Cursor> c = mSql->SqlSelect(String("SELECT word FROM t ORDER BY word"));
    std::vector<std::string> out;
    for (bool more = c->FirstRecord(); more; more = c->NextRecord())
      out.push_back(c->get_Field(1)->get_Value()->get_String().ToUTF8());
    return out;
  }
  smart_ptr<I_Localizable> Of(const smart_ptr<I_Unknown>& object) { return QueryInterfaceCast<I_Localizable>(object); }
  smart_ptr<I_Localizable> Of(I_Unknown* object) { return QueryInterfaceCast<I_Localizable>(object); }

  smart_ptr<I_Database> db;
  smart_ptr<I_Table> t;
  smart_ptr<I_Field> field;
};

TEST_F(LocalizationTest, WithNothingSetTheColumnOrdersAsSqliteOrdersCodePoints) {
  sqlite3* plain = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &plain), SQLITE_OK);
  sqlite3_exec(plain, "CREATE TABLE t(word TEXT)", nullptr, nullptr, nullptr);
  for (const std::string& w : kWords) sqlite3_exec(plain, ("INSERT INTO t VALUES('" + w + "')").c_str(), nullptr, nullptr, nullptr);
  std::vector<std::string> expected;
  sqlite3_stmt* s = nullptr;
  sqlite3_prepare_v2(plain, "SELECT word FROM t ORDER BY word", -1, &s, nullptr);
  while (sqlite3_step(s) == SQLITE_ROW) expected.push_back(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)));
  sqlite3_finalize(s);
  sqlite3_close(plain);
  EXPECT_EQ(Ordered(), expected);
  smart_ptr<I_Localizable> loc = Of(field);
  ASSERT_TRUE(loc);
  EXPECT_STREQ(loc->get_LocaleName(), "");
  EXPECT_EQ(loc->get_CollationAttribute(kCollStrength), kCollDefault);
  EXPECT_EQ(loc->get_IOEncoding(), String("UTF-8"));
  EXPECT_EQ(loc->get_StorageEncoding(), String("UTF-8"));
  EXPECT_FALSE(loc->get_HasOwnSettings());
  // Only string kinds of tables are localizable.
  EXPECT_FALSE(Of(t->CreateField(String("n"), kTypeLong, kFieldNullable)));
}

TEST_F(LocalizationTest, TheColumnFollowsTheLocaleOfItsChainAndKeepsItAcrossAReopen) {
  smart_ptr<I_Localizable> dbLoc = Of(db), tableLoc = Of(t), fieldLoc = Of(field);
  dbLoc->put_LocaleName(String("de"));
  // German orders umlauts with their base letters, ignoring case at first.
  const std::vector<std::string> german = {"Äpfel", "apple", "ärger", "öl", "zebra", "Zoo"};
  EXPECT_EQ(Ordered(), german);
  EXPECT_STREQ(fieldLoc->get_LocaleName(), "de");
  EXPECT_FALSE(fieldLoc->get_HasOwnLocale());
  EXPECT_EQ(fieldLoc->get_CollationAttribute(kCollStrength), kCollTertiary);
  // Swedish puts Ä and Ö after Z: the table's own locale wins over the database's.
  tableLoc->put_LocaleName("sv_SE");
  const std::vector<std::string> swedish = {"apple", "zebra", "Zoo", "Äpfel", "ärger", "öl"};
  EXPECT_EQ(Ordered(), swedish);
  EXPECT_STREQ(fieldLoc->get_LocaleName(), "sv_SE");
  EXPECT_TRUE(tableLoc->get_HasOwnLocale());
  // The field's index follows too: its searches find by the collation's equality.
  fieldLoc->put_CollationAttribute(kCollStrength, kCollPrimary);
  EXPECT_TRUE(fieldLoc->get_HasOwnCollationAttribute(kCollStrength));
  EXPECT_EQ(field->FindValue(kerneltest::Text(String("ZEBRA")), nullptr)->get_Count(), 1u);

  db = Reopen(db);
  Build();
  EXPECT_EQ(Ordered(), swedish);
  EXPECT_STREQ(Of(field)->get_LocaleName(), "sv_SE");
  EXPECT_EQ(Of(field)->get_CollationAttribute(kCollStrength), kCollPrimary);
  // Dropping the table's own locale brings the database's back.
  Of(t)->put_LocaleName(String());
  Of(field)->put_CollationAttribute(kCollStrength, kCollDefault);
  EXPECT_EQ(Ordered(), german);
  EXPECT_FALSE(Of(field)->get_HasOwnSettings());
}

TEST_F(LocalizationTest, AChangeThatWouldBreakAUniqueIndexIsRefusedAndNothingChanges) {
  smart_ptr<I_Field> code = CreateStringField(t, String("code"), 10, kFieldNullable | kFieldUnique);
  auto put = [&](luint32 recID, const char* text) {
    t->put_RecID(recID);
    code->put_Value(kerneltest::Text(String(text)));
    t->UpdateRecord(recID);
  };
  put(1, "a");
  put(2, "A");
  smart_ptr<I_Localizable> loc = Of(code);
  loc->put_LocaleName(String("en"));
  EXPECT_EQ(ErrorOf([&] { loc->put_CollationAttribute(kCollStrength, kCollSecondary); }), kErrFieldRefused);
  EXPECT_FALSE(loc->get_HasOwnCollationAttribute(kCollStrength));
  EXPECT_EQ(loc->get_CollationAttribute(kCollStrength), kCollTertiary);
  // The same through the table and the database: refused, the locale stays.
  EXPECT_EQ(ErrorOf([&] { Of(t)->put_CollationAttribute(kCollStrength, kCollPrimary); }), kErrFieldRefused);
  EXPECT_EQ(ErrorOf([&] { Of(db)->put_CollationAttribute(kCollStrength, kCollPrimary); }), kErrFieldRefused);
  EXPECT_FALSE(Of(t)->get_HasOwnSettings());
  EXPECT_FALSE(Of(db)->get_HasOwnSettings());
  // The index still holds both values under the old order, and still refuses a third "a".
  EXPECT_EQ(code->FindValue(kerneltest::Text(String("a")), nullptr)->get_Items(), std::vector<luint32>{1});
  EXPECT_EQ(code->FindValue(kerneltest::Text(String("A")), nullptr)->get_Items(), std::vector<luint32>{2});
  EXPECT_NE(ErrorOf([&] { put(3, "a"); }), 0u);
  EXPECT_EQ(mSql->SqlSelect(String("SELECT RecID FROM t WHERE code IS NOT NULL"))->get_RecordCount(), 2u);
  // Without the clash the same change goes through.
  put(2, "b");
  loc->put_CollationAttribute(kCollStrength, kCollSecondary);
  EXPECT_EQ(loc->get_CollationAttribute(kCollStrength), kCollSecondary);
}

TEST_F(LocalizationTest, ParentsAreStructuralAncestorsOrTheSystem) {
  smart_ptr<I_Localizable> dbLoc = Of(db), tableLoc = Of(t), fieldLoc = Of(field);
  EXPECT_EQ(fieldLoc->get_Parent(), tableLoc);
  EXPECT_EQ(tableLoc->get_Parent(), dbLoc);
  EXPECT_FALSE(dbLoc->get_Parent());
  dbLoc->put_LocaleName(String("de"));
  tableLoc->put_LocaleName(String("sv"));
  // A field may skip its table, or take the system's settings.
  fieldLoc->put_Parent(dbLoc, false);
  EXPECT_EQ(fieldLoc->get_Parent(), dbLoc);
  EXPECT_STREQ(fieldLoc->get_LocaleName(), "de");
  fieldLoc->put_Parent(nullptr, false);
  EXPECT_FALSE(fieldLoc->get_Parent());
  EXPECT_STREQ(fieldLoc->get_LocaleName(), "");
  EXPECT_EQ(Ordered()[0], "Zoo");  // code points: upper case first
  fieldLoc->put_CollationAttribute(kCollCaseFirst, kCollUpperFirst);
  fieldLoc->put_Parent(tableLoc, true);  // back, and its own settings dropped
  EXPECT_EQ(fieldLoc->get_Parent(), tableLoc);
  EXPECT_FALSE(fieldLoc->get_HasOwnSettings());
  EXPECT_STREQ(fieldLoc->get_LocaleName(), "sv");

  smart_ptr<I_Table> other = db->CreateTable(String("other"));
  smart_ptr<I_Field> otherField = CreateStringField(other, String("w"), 10, kFieldNullable);
  smart_ptr<I_Field> sibling = CreateStringField(t, String("sibling"), 10, kFieldNullable);
  struct Refusal {
    const char* what;
    smart_ptr<I_Localizable> object, parent;
  } refusals[] = {
      {"a field under another table", fieldLoc, Of(other)},
      {"a field under another table's field", fieldLoc, Of(otherField)},
      {"a field under its sibling", fieldLoc, Of(sibling)},
      {"a field under itself", fieldLoc, fieldLoc},
      {"a table under its own field (a cycle)", tableLoc, fieldLoc},
      {"a table under another table", tableLoc, Of(other)},
      {"a table under itself", tableLoc, tableLoc},
      {"a database under its table", dbLoc, tableLoc},
  };
  for (const Refusal& r : refusals) {
    EXPECT_EQ(ErrorOf([&] { r.object->put_Parent(r.parent, false); }), kErrFieldRefused) << r.what;
  }
  EXPECT_EQ(fieldLoc->get_Parent(), tableLoc);
  EXPECT_EQ(tableLoc->get_Parent(), dbLoc);
  // Another database's objects are no ancestors either.
  smart_ptr<lsql::I_SqlDatabase> secondSql = lsql::CreateSqlDatabase(1);
  smart_ptr<I_Database> second = secondSql->get_BaseDatabase();
  second->put_LocationPath(String(mDir.File("second.lrdb")));
  second->Create();
  EXPECT_EQ(ErrorOf([&] { tableLoc->put_Parent(Of(second), false); }), kErrFieldRefused);
  second->Close();
}

TEST_F(LocalizationTest, NamesIcuDoesNotKnowAreRefused) {
  smart_ptr<I_Localizable> loc = Of(field);
  for (const char* bad : {"xx", "klingon", "de_XX", "de@collation=bogus", "12"})
    EXPECT_EQ(ErrorOf([&] { loc->put_LocaleName(bad); }), kErrFieldRefused) << bad;
  for (const char* good : {"sv_SE", "de@collation=phonebook", "zh_Hant_TW", "root", "es_419"}) {
    EXPECT_EQ(ErrorOf([&] { loc->put_LocaleName(good); }), 0u) << good;
  }
  EXPECT_EQ(ErrorOf([&] { loc->put_CollationAttribute(42, kCollOn); }), kErrFieldRefused);
  EXPECT_EQ(ErrorOf([&] { loc->put_CollationAttribute(kCollStrength, 99); }), kErrFieldRefused);
  EXPECT_EQ(ErrorOf([&] { loc->get_CollationAttribute(-3); }), kErrFieldRefused);
  EXPECT_EQ(ErrorOf([&] { loc->put_IOEncoding("no-such-charset"); }), kErrFieldRefused);
  loc->put_IOEncoding(String("latin1"));
  EXPECT_EQ(loc->get_IOEncoding(), String("ISO-8859-1"));
  EXPECT_TRUE(loc->get_HasOwnIOConverter());
  for (const char* bad : {"ISO-8859-1", "Shift_JIS", "UTF-32", "nonsense"})
    EXPECT_EQ(ErrorOf([&] { loc->put_StorageEncoding(bad); }), kErrFieldRefused) << bad;
  loc->put_StorageEncoding("utf-16be");
  EXPECT_EQ(loc->get_StorageEncoding(), String("UTF-16BE"));
  EXPECT_TRUE(loc->get_HasOwnStorageConverter());
  // The open database's file keeps UTF-8: another encoding for it is refused.
  EXPECT_EQ(ErrorOf([&] { Of(db)->put_StorageEncoding("UTF-16"); }), kErrFieldRefused);
  EXPECT_EQ(ErrorOf([&] { Of(db)->put_StorageEncoding("UTF-8"); }), 0u);
}

TEST_F(LocalizationTest, AClosedDatabasesSettingsAreThoseItIsMadeWith) {
  smart_ptr<lsql::I_SqlDatabase> sql = lsql::CreateSqlDatabase(1);
  smart_ptr<I_Database> fresh = sql->get_BaseDatabase();
  fresh->put_LocationPath(String(mDir.File("utf16.lrdb")));
  smart_ptr<I_Localizable> loc = Of(fresh);
  loc->put_StorageEncoding(String("UTF-16"));
  loc->put_LocaleName(String("fr_CA"));
  fresh->Create();
  smart_ptr<I_Table> words = fresh->CreateTable(String("words"));
  CreateStringField(words, String("w"), 10, kFieldNullable);
  fresh->Close();
  fresh->Open();
  EXPECT_EQ(loc->get_StorageEncoding(), String("UTF-16LE"));
  EXPECT_FALSE(loc->get_NeedSwap());
  EXPECT_STREQ(Of(fresh->get_Table(String("words"))->get_Field(String("w")))->get_LocaleName(), "fr_CA");
  smart_ptr<lsql::I_Cursor> c = sql->SqlSelect(String("PRAGMA encoding"));
  ASSERT_TRUE(c->FirstRecord());
  EXPECT_EQ(c->get_Field(1)->get_Value()->get_String(), String("UTF-16le"));
  fresh->Close();
  // A table's calls need its database open.
  EXPECT_EQ(ErrorOf([&] { Of(words)->get_LocaleName(); }), 0x59506u);
}

// A copy without the records is emptied through the collations its indexes follow: the
// fields' own and the index styles'.
TEST_F(LocalizationTest, ACloneWithoutRecordsKeepsTheOrderOfItsColumns) {
  Of(t)->put_LocaleName(String("sv"));
  smart_ptr<I_Field> styled = CreateStringField(t, String("styled"), 20, kFieldNullable | kFieldIndexed);
  styled->put_IndexStyle(db->CreateIndexStyle(String("de"), false));
  const std::string copy = mDir.File("copy.lrdb");
  db->CloneDBToPath(String(copy), false);
  db->Close();
  mSql = lsql::CreateSqlDatabase(1);
  db = mSql->get_BaseDatabase();
  db->put_LocationPath(String(copy));
  db->Open();
  EXPECT_EQ(db->get_Table(String("t"))->get_RecordCount(), 0u);
  for (const std::string& w : kWords) Insert(w);
  EXPECT_EQ(Ordered(), (std::vector<std::string>{"apple", "zebra", "Zoo", "Äpfel", "ärger", "öl"}));
}

TEST_F(LocalizationTest, TheSystemDatabaseMapsCaseWithIcu) {
  smart_ptr<I_Database> master = NewDatabase("master.lrdb", 0);
  smart_ptr<lsql::I_Cursor> c =
      mSql->SqlSelect(String::FromUTF8("SELECT lower('ÄRGER Ölig'), upper('straße'), lower('PLAIN'), lower(NULL)"));
  ASSERT_TRUE(c->FirstRecord());
  EXPECT_EQ(c->get_Field(1)->get_Value()->get_String().ToUTF8(), "ärger ölig");
  EXPECT_EQ(c->get_Field(2)->get_Value()->get_String().ToUTF8(), "STRASSE");
  EXPECT_EQ(c->get_Field(3)->get_Value()->get_String().ToUTF8(), "plain");
  EXPECT_TRUE(c->get_Field(4)->get_Value()->get_IsNull());
  master->Close();
}

}  // namespace
