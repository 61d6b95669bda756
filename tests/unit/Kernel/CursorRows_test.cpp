// A cursor's rows as it keeps them: texts, BLOBs and NULLs mixed over thousands of rows, edits
// through a changeable cursor that make texts and BLOBs longer, shorter or NULL, and records
// taken out of the cursor. After each step every row reads as what was written, and a fresh
// selection of the base table reads as what was written through.
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#include "KernelTestUtil.h"

using namespace drel;
using kerneltest::KernelTest;

namespace {

struct Row {
  bool sNull = true, bNull = true, nNull = true;
  std::string s, b;  // UTF-8 text, BLOB bytes
  lint64 n = 0;
};

// Row i as first written: some NULLs of each field, non-ASCII texts, BLOBs with zero bytes.
Row First(int i) {
  Row r;
  r.sNull = i % 7 == 0;
  if (!r.sNull) {
    r.s = "text " + std::to_string(i);
    for (int k = 0; k < i % 13; ++k) r.s += i % 5 ? " more" : " m\xc3\xa9me";
  }
  r.bNull = i % 5 == 0;
  if (!r.bNull)
    for (int k = 0; k < i % 50; ++k) r.b += char((i + k) % 3 ? k : 0);
  r.nNull = i % 3 == 0;
  if (!r.nNull) r.n = lint64(i) * 1000003 * (i % 2 ? 1 : -1);
  return r;
}

class CursorRowsTest : public KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    db = NewDatabase();
    t = db->CreateTable(String("T"));
    CreateStringField(t, String("s"), 0, kFieldNullable);
    t->CreateField(String("b"), kTypeBLOB, kFieldNullable);
    CreateNumericField(t, String("n"), kTypeLLong, kFieldNullable);
  }
  // Writes row into the field values of table or cursor c.
  static void Put(I_Table* c, const Row& row) {
    smart_ptr<I_Value> s = c->get_Field(luint16(1))->get_Value(kForChange);
    smart_ptr<I_Value> b = c->get_Field(luint16(2))->get_Value(kForChange);
    smart_ptr<I_Value> n = c->get_Field(luint16(3))->get_Value(kForChange);
    if (row.sNull) s->put_IsNull(true);
    else s->put_String(String::FromUTF8(row.s));
    if (row.bNull) b->put_IsNull(true);
    else b->put_Bytes(row.b.data(), luint32(row.b.size()));
    if (row.nNull) n->put_IsNull(true);
    else n->put_LLong(row.n);
  }
  // Every record of c, in order, reads as rows.
  static void Expect(I_Table* c, const std::vector<Row>& rows, const char* step) {
    SCOPED_TRACE(step);
    ASSERT_EQ(c->get_RecordCount(), rows.size());
    size_t i = 0;
    for (bool more = c->FirstRecord(); more; more = c->NextRecord(), ++i) {
      ASSERT_LT(i, rows.size());
      const Row& r = rows[i];
      smart_ptr<I_Value> s = c->get_Field(luint16(1))->get_Value();
      smart_ptr<I_Value> b = c->get_Field(luint16(2))->get_Value();
      smart_ptr<I_Value> n = c->get_Field(luint16(3))->get_Value();
      ASSERT_EQ(s->get_IsNull(), r.sNull) << "row " << i;
      if (!r.sNull) {
        ASSERT_EQ(s->get_String().ToUTF8(), r.s) << "row " << i;
      }
      ASSERT_EQ(b->get_IsNull(), r.bNull) << "row " << i;
      if (!r.bNull) {
        ASSERT_EQ(b->get_Bytes(), r.b) << "row " << i;
      }
      ASSERT_EQ(n->get_IsNull(), r.nNull) << "row " << i;
      if (!r.nNull) {
        ASSERT_EQ(n->get_LLong(), r.n) << "row " << i;
      }
    }
    EXPECT_EQ(i, rows.size());
    // Its size: 8 bytes a value and the bytes of its texts and BLOBs.
    luint64 bytes = 0;
    for (const Row& r : rows) bytes += 3 * 8 + r.s.size() + r.b.size();
    EXPECT_EQ(c->get_Size(), bytes);
  }
  // The cursor's rows, and the base table's (by RecID) as a fresh selection reads them.
  void ExpectBoth(lsql::I_Cursor* c, const std::vector<Row>& rows, const std::map<luint32, Row>& table,
                  const char* step) {
    Expect(c, rows, step);
    std::vector<Row> inTable;
    for (const auto& r : table) inTable.push_back(r.second);
    smart_ptr<lsql::I_Cursor> fresh = mSql->SqlSelect(String("SELECT s, b, n FROM T ORDER BY RecID"));
    Expect(fresh.get(), inTable, step);
  }
  smart_ptr<I_Database> db;
  smart_ptr<I_Table> t;
};

TEST_F(CursorRowsTest, TextsBlobsAndNullsReadAsWrittenThroughEditsAndErasures) {
  const int kRows = 3000;
  std::vector<Row> rows;
  std::map<luint32, Row> table;
  for (int i = 0; i < kRows; ++i) {
    rows.push_back(First(i));
    t->SetBlank(kForChange);
    Put(t.get(), rows.back());
    table[t->AddRecord()] = rows.back();
  }
  OnRequestEnd();
  smart_ptr<lsql::I_Cursor> c = mSql->SqlSelect(String("SELECT s, b, n FROM T ORDER BY RecID"), 2, 3, 1);
  ASSERT_FALSE(c->get_IsReadOnly());
  std::vector<luint32> recIDs = c->ToArraySet()->get_Items();
  ASSERT_EQ(recIDs.size(), size_t(kRows));
  ExpectBoth(c.get(), rows, table, "as filled");

  // Rounds of edits: every text and BLOB longer (new bytes), longer again, shorter (written
  // over their own), then some NULL and some back to a value; the bytes left unused pile up.
  auto edit = [&](const char* step, const std::function<void(Row&, size_t)>& change) {
    for (size_t p = 0; p < rows.size(); ++p) {
      change(rows[p], p);
      ASSERT_TRUE(c->put_Position(luint32(p + 1)));
      Put(c.get(), rows[p]);
      c->UpdateRecord(0);
      table[recIDs[p]] = rows[p];
    }
    OnRequestEnd();
    ExpectBoth(c.get(), rows, table, step);
  };
  edit("longer", [](Row& r, size_t p) {
    r.sNull = false;
    r.s += " and then some more text " + std::to_string(p);
    r.bNull = false;
    r.b += std::string(p % 40 + 1, '\0');
  });
  edit("longer again", [](Row& r, size_t p) {
    r.s += std::string(p % 64, 'x');
    r.b += std::string(p % 17, '\x7f');
  });
  edit("shorter", [](Row& r, size_t p) {
    r.s.resize(r.s.size() / 2);
    while (!r.s.empty() && (r.s.back() & 0x80)) r.s.pop_back();  // no character cut in two
    r.b.resize(p % 3 ? r.b.size() / 3 : 0);
  });
  edit("some null", [](Row& r, size_t p) {
    if (p % 4 == 0) r.sNull = true, r.s.clear();
    if (p % 6 == 0) r.bNull = true, r.b.clear();
    if (p % 9 == 0) r.nNull = true, r.n = 0;
    else if (r.nNull) r.nNull = false, r.n = lint64(p);
  });

  // One change to several records at once.
  smart_ptr<Set> some(new BitSet(luint32(rows.size())));
  for (luint32 p : {1u, 2u, 500u, 2999u}) some->Append(p);
  c->get_Field(luint16(1))->get_Value(kForChange)->put_String(String("the same for some"));
  c->UpdateAllRecords(some);
  for (luint32 p : {1u, 2u, 500u, 2999u}) {
    rows[p - 1].sNull = false;
    rows[p - 1].s = "the same for some";
    table[recIDs[p - 1]] = rows[p - 1];
  }
  OnRequestEnd();
  ExpectBoth(c.get(), rows, table, "several at once");

  // Records out of the cursor: deleted (from the table too), dropped, the selection reduced.
  for (luint32 p = luint32(rows.size()); p >= 1; --p) {
    if (p % 10 != 0) continue;
    c->DeleteRecord(p);
    table.erase(recIDs[p - 1]);
    rows.erase(rows.begin() + (p - 1));
    recIDs.erase(recIDs.begin() + (p - 1));
  }
  ASSERT_TRUE(c->put_Position(7));
  c->DropRecord();
  rows.erase(rows.begin() + 6);
  recIDs.erase(recIDs.begin() + 6);
  OnRequestEnd();
  ExpectBoth(c.get(), rows, table, "deleted and dropped");
  c->ReduceSelection(100, 2000);
  rows = std::vector<Row>(rows.begin() + 99, rows.begin() + 2000);
  recIDs = std::vector<luint32>(recIDs.begin() + 99, recIDs.begin() + 2000);
  ExpectBoth(c.get(), rows, table, "reduced");

  // A new record through the cursor, then a longer text in one of the old ones.
  Row added = First(1);
  added.s = std::string(5000, 'y');
  c->SetBlank(kForChange);
  Put(c.get(), added);
  const luint32 at = c->AddRecord();
  ASSERT_EQ(at, rows.size() + 1);
  rows.push_back(added);
  table[c->ToArraySet()->get_ItemAt(at - 1)] = added;
  ASSERT_TRUE(c->put_Position(1));
  rows[0].sNull = false;
  rows[0].s = std::string(3000, 'z') + "\xc3\xa9";
  Put(c.get(), rows[0]);
  c->UpdateRecord(0);
  table[recIDs[0]] = rows[0];
  OnRequestEnd();
  ExpectBoth(c.get(), rows, table, "added and lengthened");

  // The cursor's dump carries the texts as they are now.
  const String dump(mDir.File("cursor.dump"));
  c->DumpToPath(dump, 0, 0, false, 0, "");
  std::ifstream in(dump.ToUTF8());
  std::stringstream text;
  text << in.rdbuf();
  std::string hex = "T-";
  for (unsigned char ch : rows[0].s) {
    hex += "0123456789abcdef"[ch >> 4];
    hex += "0123456789abcdef"[ch & 15];
  }
  EXPECT_NE(text.str().find("\t" + hex + "\t"), std::string::npos);
}

}  // namespace
