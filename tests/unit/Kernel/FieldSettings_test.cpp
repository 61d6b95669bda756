// A field's settings (nullable, maximum length, default value, unique) are rules of its
// stored column: every write meets them, the record buffer's (AddRecord, UpdateRecord),
// SQL's (INSERT, UPDATE), an Import's and a table's LoadDump, before and after a re-open; a
// setting that records contradict is refused naming the field, and nothing changes.
#include <fstream>
#include <functional>

#include "KernelTestUtil.h"

using namespace drel;
using kerneltest::KernelTest;

namespace {

// What a write puts in the field: NULL, a text, or nothing (the record takes the default);
// kEmpty is an Import's empty cell (NULL for the other paths).
enum class Put { kNull, kText, kNothing, kEmpty };

// The outcome of one write: "refused", or the stored value as SQL's quote() writes it; null
// where the path does not apply.
struct Expect {
  // The brace lists in kCases fill these members by position, so the order here decides which
  // write path each outcome belongs to; expected[] then lines them up with Write's path numbers 0
  // to 5.
  const char* add;
  const char* update;
  const char* insert;
  const char* sqlUpdate;
  const char* import;
  const char* load;
};

// Holds one database with a table t, reached both through the record buffer (t, F()) and through
// SQL (mSql). Values written by either way are read back by SQL. The tests make the fields they
// need beyond k themselves.
class FieldSettingsTest : public KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    // NewDatabase also sets mSql, which the SQL helpers below use.
    db = NewDatabase();
    t = db->CreateTable(String("t"));
    // k gives each insert a column to name even when f is left out, which is how f comes to take
    // its default.
    CreateNumericField(t, String("k"), kTypeLong, kFieldNullable);
  }
  // Reopen closes the old database, resets db and makes a new mSql. A table or field pointer taken
  // before belongs to the closed database, so t is fetched anew here and a test must do the same
  // with its own pointers.
  void Reload() {
    db = Reopen(db);
    t = db->get_Table(String("t"));
  }
  // Looks the field up at each call instead of keeping it, so it stays right after Reload has
  // replaced t and after a case has dropped f and made another.
  smart_ptr<I_Field> F() { return t->get_Field(String("f")); }
  // The stored value of field f in record r, as quote() writes it ("" for no record).
  std::string Stored(luint32 r) {
    // quote() keeps the kinds of value apart: NULL reads NULL, the number 42 reads 42 and the text
    // it's reads 'it''s'. One comparison of strings thus checks the type as well as the value.
    smart_ptr<lsql::I_Cursor> c =
        mSql->SqlSelect(String::FromUTF8("SELECT quote(f) FROM t WHERE RecID = " + std::to_string(r)));
    if (!c->FirstRecord()) return "";
    return c->get_Field(1)->get_Value()->get_String().ToUTF8();
  }
  luint32 Count() {
    smart_ptr<lsql::I_Cursor> c = mSql->SqlSelect(String("SELECT count(*) FROM t"));
    c->FirstRecord();
    return c->get_Field(1)->get_Value()->get_ULong();
  }
  // A record holding k only, made by SQL.
  luint32 BaseRecord() {
    mSql->SqlExecute(String("INSERT INTO t(k) VALUES(7)"));
    return LastRecID();
  }
  // Takes the greatest RecID as the newest record. Import and LoadDump add two records, and the
  // second, the one under test, has the greater RecID.
  luint32 LastRecID() {
    smart_ptr<lsql::I_Cursor> c = mSql->SqlSelect(String("SELECT max(RecID) FROM t"));
    c->FirstRecord();
    return c->get_Field(1)->get_Value()->get_ULong();
  }
  // Changes only the record buffer; AddRecord or UpdateRecord stores it afterwards. Put::kNothing
  // touches nothing, so the field keeps what SetBlank gave it.
  void PutInto(Put put, const std::string& text) {
    if (put == Put::kNull || put == Put::kEmpty) F()->put_IsNull(true, kForChange);
    if (put == Put::kText) F()->get_Value(kForChange)->put_String(String::FromUTF8(text));
  }
  // The text goes between the quotes as it is, so a case's text must hold no single quote.
  // Put::kEmpty becomes NULL here, since only an Import has empty cells.
  std::string SqlValue(Put put, const std::string& text) { return put == Put::kText ? "'" + text + "'" : "NULL"; }

  // Runs one write path; answers its outcome, and checks that a refused one wrote nothing.
  std::string Write(int path, Put put, const std::string& text) {
    // Counted before the write, so an equal count after a refused Import or LoadDump also shows
    // that its first, acceptable record was undone.
    const luint32 before = Count();
    // An exception may come before r and was are set, for one from BaseRecord. Record 0 then reads
    // as no record, which equals the still empty was.
    luint32 r = 0;
    std::string was;
    try {
      switch (path) {
        case 0:
          // Starts from a blank record, which carries the field's default, so Put::kNothing stores
          // the default and no value of an earlier write is left in the buffer.
          t->SetBlank(kForChange);
          t->get_Field(String("k"))->get_Value(kForChange)->put_Long(1);
          PutInto(put, text);
          r = t->AddRecord();
          break;
        case 1:
          r = BaseRecord();
          was = Stored(r);
          EXPECT_TRUE(t->put_RecID(r));
          PutInto(put, text);
          t->UpdateRecord(r);
          break;
        case 2:
          // Under Put::kNothing the column is not named at all. Naming it with NULL would be a
          // different write: NULL is then the value given, and the default does not step in.
          mSql->SqlExecute(String::FromUTF8(put == Put::kNothing ? "INSERT INTO t(k) VALUES(1)"
                                                                  : "INSERT INTO t(k, f) VALUES(1, " +
                                                                        SqlValue(put, text) + ")"));
          r = LastRecID();
          break;
        case 3:
          r = BaseRecord();
          was = Stored(r);
          mSql->SqlExecute(String::FromUTF8("UPDATE t SET f = " + SqlValue(put, text) + " WHERE RecID = " +
                                            std::to_string(r)));
          break;
        case 4: {
          // An import of two lines, the second the one written: all or nothing.
          const std::string cell = put == Put::kNull ? "\\N" : put == Put::kText ? text : "";
          std::ofstream(mDir.File("import.txt"), std::ios::binary)
              << (put == Put::kNothing ? "k\n2\n1\n" : "k\tf\n2\t5\n1\t" + cell + "\n");
          t->Import(kDelimitedHeader, CreateDiskLocation(String(mDir.File("import.txt"))), nullptr, 0);
          r = LastRecID();
          break;
        }
        case 5: {
          // A table dump of two records, the second the one written, made from a select.
          const std::string value = put == Put::kNothing ? "" : ", " + SqlValue(put, text) + " AS f";
          const std::string dump = mDir.File("records.dump");
          // The aliases give the dump's columns the names of t's fields. Under Put::kNothing f is
          // missing from both halves, because the halves of a UNION ALL must have the same number
          // of columns.
          mSql->SqlSelect(String::FromUTF8("SELECT 2 AS k" + std::string(put == Put::kNothing ? "" : ", 5 AS f") +
                                           " UNION ALL SELECT 1 AS k" + value))
              ->DumpToPath(String::FromUTF8(dump), 0, 0, false, 0, "");
          t->LoadDumpFromPath(String::FromUTF8(dump), 0, "");
          r = LastRecID();
          break;
        }
      }
    } catch (const xException& e) {
      // An import's refusal names the field and the line.
      const std::string why = e.get_ErrorString().ToUTF8();
      if (path == 4) {
        EXPECT_TRUE(why.find("t.f") != std::string::npos && why.find("line 3") != std::string::npos) << why;
      }
      // Paths 0, 2, 4 and 5 insert, so the count tells whether something was written. Paths 1 and
      // 3 add a record themselves through BaseRecord, so there the stored value is compared
      // instead.
      if (path == 0 || path == 2 || path >= 4) {
        EXPECT_EQ(Count(), before) << "a refused insert added a record";
      }
      else EXPECT_EQ(Stored(r), was) << "a refused update changed the record";
      return "refused";
    }
    return Stored(r);
  }

  smart_ptr<I_Database> db;
  smart_ptr<I_Table> t;
};

// Each case makes its field f, runs the write paths that apply to it and drops f again, first in
// the open database and then with a re-open between the setting and the writes. The records of one
// case stay until the next case begins.
TEST_F(FieldSettingsTest, EveryWriteMeetsTheSettingsBeforeAndAfterAReopen) {
  struct Case {
    const char* what;
    std::function<void()> make;  // makes field f and gives it its setting
    Put put;
    const char* text;
    Expect expect;
  };
  const Case kCases[] = {
      {"made not nullable",
       [this] {
         CreateNumericField(t, String("f"), kTypeLong, kFieldNullable);
         F()->put_Nullable(false);
       },
       Put::kNull, "", {"refused", "refused", "refused", "refused", "refused", "refused"}},
      {"not nullable from CreateField",
       [this] { CreateStringField(t, String("f"), 20, 0); },
       Put::kNull, "", {"refused", "refused", "refused", "refused", "refused", "refused"}},
      {"made nullable",
       [this] {
         CreateStringField(t, String("f"), 20, 0);
         F()->put_Nullable(true);
       },
       Put::kNull, "", {"NULL", "NULL", "NULL", "NULL", "NULL", "NULL"}},
      {"maximum length from CreateField",
       [this] { CreateStringField(t, String("f"), 5, kFieldNullable); },
       Put::kText, "123456789", {"'12345'", "'12345'", "refused", "refused", "'12345'", "refused"}},
      {"maximum length lowered",
       [this] {
         // The paths differ on a text that is too long. With a maximum of 5, AddRecord,
         // UpdateRecord and Import cut 123456789 to 12345, while INSERT, UPDATE and LoadDump
         // refuse it.
         CreateVarCharField(t, String("f"), 40, kFieldNullable);
         EXPECT_TRUE(F()->put_MaxLength(5));
       },
       Put::kText, "123456789", {"'12345'", "'12345'", "refused", "refused", "'12345'", "refused"}},
      {"maximum length raised",
       [this] {
         CreateStringField(t, String("f"), 5, kFieldNullable);
         // The text has exactly 9 characters, so this also checks that a length equal to the
         // maximum is taken whole.
         EXPECT_TRUE(F()->put_MaxLength(9));
       },
       Put::kText, "123456789", {"'123456789'", "'123456789'", "'123456789'", "'123456789'", "'123456789'", "'123456789'"}},
      {"default value of a nullable field",
       [this] {
         CreateNumericField(t, String("f"), kTypeLong, kFieldNullable);
         // The default is given as a 64-bit integer to a kTypeLong field. The expected 42 has no
         // quotes, so it must be stored as a number, not as text.
         F()->put_DefaultValue(kerneltest::Int(42));
       },
       Put::kNothing, "", {"42", nullptr, "42", nullptr, "42", "42"}},
      {"default text of a field that is not nullable",
       [this] {
         CreateStringField(t, String("f"), 10, 0);
         // An apostrophe has to be doubled inside an SQL literal, so this default shows whether it
         // gets through SQL text unharmed.
         F()->put_DefaultValue(kerneltest::Text(String("it's")));
       },
       Put::kNothing, "", {"'it''s'", nullptr, "'it''s'", nullptr, "'it''s'", "'it''s'"}},
      {"an empty cell of a number field that is not nullable",
       [this] { CreateNumericField(t, String("f"), kTypeLong, 0); },
       Put::kEmpty, "", {"refused", "refused", "refused", "refused", "refused", "refused"}},
      {"an empty cell of a text field that is not nullable: the empty text, as Export writes it",
       [this] { CreateStringField(t, String("f"), 20, 0); },
       Put::kEmpty, "", {nullptr, nullptr, nullptr, nullptr, "''", nullptr}},
      {"NULL given to a field that is not nullable but has a default value",
       [this] {
         CreateNumericField(t, String("f"), kTypeLong, 0);
         // The default serves only a field that is left out. A NULL given outright is refused, not
         // replaced by 42.
         F()->put_DefaultValue(kerneltest::Int(42));
       },
       Put::kNull, "", {"refused", "refused", "refused", "refused", "refused", "refused"}},
      {"made unique, its value taken",
       [this] {
         CreateStringField(t, String("f"), 20, kFieldNullable);
         F()->put_Unique(true);
         // This record stays for the whole case. The first record of the Import and of the dump
         // holds 5 in f, which does not clash, so the refusal falls on the second.
         mSql->SqlExecute(String("INSERT INTO t(k, f) VALUES(9, 'dup')"));
       },
       Put::kText, "dup", {"refused", "refused", "refused", "refused", "refused", "refused"}},
      {"default value taken away",
       [this] {
         CreateNumericField(t, String("f"), kTypeLong, kFieldNullable);
         F()->put_DefaultValue(kerneltest::Int(42));
         // A null pointer means no default, so a field left out stores NULL again.
         F()->put_DefaultValue(nullptr);
       },
       Put::kNothing, "", {"NULL", nullptr, "NULL", nullptr, "NULL", "NULL"}},
  };
  // Indexed by path, so the names must keep the order of Write's cases and of expected[].
  const char* const kPaths[] = {"AddRecord", "UpdateRecord", "SQL INSERT", "SQL UPDATE", "Import", "LoadDump"};
  for (bool reopen : {false, true}) {
    for (const Case& c : kCases) {
      SCOPED_TRACE(std::string(c.what) + (reopen ? ", after a re-open" : ""));
      // Records of the case before could contradict the new field's setting, which would then be
      // refused before any write is tried.
      mSql->SqlExecute(String("DELETE FROM t"));
      c.make();
      // Re-opened only after the setting is made, so the writes meet what was read from the file
      // and not what the field object still held.
      if (reopen) Reload();
      const char* const expected[] = {c.expect.add,       c.expect.update, c.expect.insert,
                                      c.expect.sqlUpdate, c.expect.import, c.expect.load};
      for (int path = 0; path < 6; ++path) {
        // A null marks a path that does not apply, such as an update that gives nothing. It must
        // be skipped, as Write's std::string cannot be compared with a null pointer.
        if (!expected[path]) continue;
        EXPECT_EQ(Write(path, c.put, c.text), expected[path]) << kPaths[path];
      }
      // Frees the name f for the next case, which creates a field of its own under it.
      t->DropField(F());
    }
  }
}

// Each setting differs from what the field was created with, and they are put one after another on
// the same field, so one that undid an earlier one would show.
TEST_F(FieldSettingsTest, SettingsAreReadBackAfterAReopen) {
  CreateStringField(t, String("f"), 20, kFieldNullable);
  F()->put_Nullable(false);
  EXPECT_TRUE(F()->put_MaxLength(8));
  F()->put_DefaultValue(kerneltest::Text(String("dflt")));
  Reload();
  EXPECT_FALSE(F()->get_Nullable());
  EXPECT_EQ(F()->get_MaxLength(), 8u);
  // Stops the test here when there is no default, since the next line calls through the pointer.
  ASSERT_TRUE(F()->get_DefaultValue());
  EXPECT_EQ(F()->get_DefaultValue()->get_String(), String("dflt"));
  // A blank record takes it.
  t->SetBlank(kForChange);
  EXPECT_EQ(Stored(t->AddRecord()), "'dflt'");
}

TEST_F(FieldSettingsTest, ASettingThatRecordsContradictIsRefusedAndChangesNothing) {
  CreateNumericField(t, String("n"), kTypeLong, kFieldNullable);
  CreateVarCharField(t, String("s"), 10, kFieldNullable);
  // The NULL in n contradicts the first case and the 8 characters in s the second, against a
  // maximum of 5.
  mSql->SqlExecute(String("INSERT INTO t(k, n, s) VALUES(1, NULL, '12345678')"));
  smart_ptr<I_Field> n = t->get_Field(String("n")), s = t->get_Field(String("s"));
  struct Case {
    const char* what;
    std::function<void()> change;
    const char* field;
  };
  const Case kCases[] = {
      {"a NULL under not nullable", [&] { n->put_Nullable(false); }, "n"},
      {"a longer text under a smaller maximum length", [&] { s->put_MaxLength(5); }, "s"},
      {"a longer default under a smaller maximum length",
       [&] {
         // Shortens the stored text first, so only the default of 7 characters stands against the
         // maximum of 5. The default itself fits the present maximum of 10 and is accepted.
         mSql->SqlExecute(String("UPDATE t SET s = '1'"));
         s->put_DefaultValue(kerneltest::Text(String("1234567")));
         s->put_MaxLength(5);
       },
       "s"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    try {
      c.change();
      ADD_FAILURE() << "not refused";
    } catch (const xFieldError& e) {
      EXPECT_EQ(e.get_ErrorCode(), kErrFieldRefused);
      // Looks for the name with its quotes, because a bare n or s would be found in almost any
      // message.
      EXPECT_NE(e.get_ErrorString().ToUTF8().find(std::string("'") + c.field + "'"), std::string::npos)
          << e.get_ErrorString().ToUTF8();
    }
  }
  for (bool reopen : {false, true}) {
    SCOPED_TRACE(reopen ? "after a re-open" : "at once");
    if (reopen) {
      Reload();
      n = t->get_Field(String("n"));
      s = t->get_Field(String("s"));
    }
    EXPECT_TRUE(n->get_Nullable());
    EXPECT_EQ(s->get_MaxLength(), 10u);
    // The column still takes what the refused settings would have refused.
    EXPECT_EQ(mSql->SqlExecute(String("INSERT INTO t(k, n, s) VALUES(2, NULL, '12345678')")), 1u);
  }
}

}  // namespace

namespace {

// A table SQL made: a setting rewrites only what is the setting's in the column's definition;
// the column's own check, default, collation and the table's other columns stay.
TEST_F(FieldSettingsTest, AColumnSqlDeclaredKeepsWhatIsNotTheSettings) {
  mSql->SqlExecute(String(
      "CREATE TABLE q (id INTEGER PRIMARY KEY, x VARCHAR(10) NOT NULL DEFAULT 'z' COLLATE NOCASE "
      "CHECK (x <> 'bad'), y TEXT REFERENCES t ON DELETE SET NULL, CHECK (y IS NOT 'no'))"));
  smart_ptr<I_Table> q = db->get_Table(String("q"));
  ASSERT_TRUE(q);
  smart_ptr<I_Field> x = q->get_Field(String("x"));
  ASSERT_TRUE(x);
  EXPECT_FALSE(x->get_Nullable());
  x->put_Nullable(true);
  // With a maximum of 4, '12345' is refused for its length, while 'bad' and 'a' fit, so the
  // refusals of those two inserts below must come from the CHECKs.
  EXPECT_TRUE(x->put_MaxLength(4));
  // Runs the statement for real: one that is not refused leaves its record in q.
  auto refused = [&](const char* sql) {
    try {
      mSql->SqlExecute(String(sql));
      return false;
    } catch (const xException&) {
      return true;
    }
  };
  for (bool reopen : {false, true}) {
    SCOPED_TRACE(reopen ? "after a re-open" : "at once");
    if (reopen) {
      Reload();
      // q still points into the closed database, so the table is taken anew from db.
      x = db->get_Table(String("q"))->get_Field(String("x"));
    }
    EXPECT_TRUE(x->get_Nullable());
    // For a NULL x the check x <> 'bad' gives NULL, and SQLite fails a CHECK only on a false
    // result, so the column's own check does not stand in the way.
    EXPECT_FALSE(refused("INSERT INTO q (x) VALUES (NULL)"));
    EXPECT_TRUE(refused("INSERT INTO q (x) VALUES ('bad')"));
    EXPECT_TRUE(refused("INSERT INTO q (x) VALUES ('12345')"));
    EXPECT_TRUE(refused("INSERT INTO q (x, y) VALUES ('a', 'no')"));
    mSql->SqlExecute(String("INSERT INTO q (y) VALUES ('w')"));
    // x was left out, so it holds 'z', which equals 'Z' only under NOCASE. Each pass adds one such
    // record, hence 1 and then 2; the record with a NULL x has no 'w' in y and is not counted.
    smart_ptr<lsql::I_Cursor> c = mSql->SqlSelect(String("SELECT count(*) FROM q WHERE x = 'Z' AND y = 'w'"));
    ASSERT_TRUE(c->FirstRecord());
    EXPECT_EQ(c->get_Field(1)->get_Value()->get_ULong(), reopen ? 2u : 1u);  // its DEFAULT, its collation
  }
}

}  // namespace
