// One row per database command that no other test sends, on a small open database: the
// request, and the reply it must give, checked against what SQLite answers on the same file
// where it answers the same question, else against the kernel's own other answers (a getter
// after its setter, an object's id and the lookup by it, the data before and after upkeep).
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "DatabaseClient.h"
#include "MethodCodes.h"

namespace {

using dbclient::Client;
using dbclient::ErrorCode;
using lclient::Reply;
using lclient::Request;
using sessions::SessionServer;
using namespace methods;

// Each test gets a server and a database of its own, so a row may add, drop or rewrite data
// without a later test seeing it. The helpers report a failed call as a test failure and return a
// plain value, so a check can be written as one comparison.
class DatabaseRows : public ::testing::Test {
 protected:
  // Leaves t with the names a, b, c and u empty. The field must be made before the INSERT that
  // fills it. A fatal failure here keeps the test body from running.
  void SetUp() override {
    db = c.CreateDatabase("rows");
    table = c.CreateTable(db, "t");
    c.CreateField(table, "name", 19, 1 | 2, 40);  // nullable, indexed
    other = c.CreateTable(db, "u");
    ASSERT_TRUE(c.Execute(db, "INSERT INTO t(name) VALUES('a'), ('b'), ('c')").IsOK());
  }
  // An error reply is recorded as a failure and then read as 0. Since 0 is also the answer for an
  // object not found, the recorded failure is what keeps a refused call from passing a check that
  // expects 0.
  uint32_t U32Of(const Request& r) {
    Reply reply = c.Call(r);
    EXPECT_TRUE(reply.IsOK()) << std::hex << r.MethodCode() << (reply.IsError() ? ": " + reply.Error().text : "");
    return reply.IsOK() ? reply.U32() : 0;
  }
  // One SQLite number of the database, as text.
  std::string Sql(const std::string& sql) {
    // The query becomes a scalar subquery, so just the first row of its one column counts: "SELECT
    // max(RecID) FROM t" is sent as SELECT CAST((SELECT max(RecID) FROM t) AS TEXT).
    const std::vector<std::string> v = c.Texts(db, "SELECT CAST((" + sql + ") AS TEXT)");
    return v.empty() ? std::string() : v[0];
  }
  // The inner ORDER BY fixes the order in which the names are joined, giving "a,b,c" after SetUp,
  // so two results can be compared as strings.
  std::string Rows() { return Sql("SELECT group_concat(name, ',') FROM (SELECT name FROM t ORDER BY RecID)"); }

  SessionServer server;
  // The client connects to server as it is constructed, so it must be declared after it; it is
  // also destroyed first.
  Client c{server};
  uint32_t db = 0, table = 0, other = 0;
};

// The rows share one database and run in order, and some rely on earlier ones: the name 'd' added
// by one is counted by another, and the style must be looked up before it is dropped.
TEST_F(DatabaseRows, EachCommandAnswersWhatTheDatabaseHas) {
  // A style and a link of records between the two tables to look up.
  const uint32_t style = U32Of(Request(db, Database::kCreateIndexStyle).Str16(lclient::Utf16("sv")).Bool(false));
  ASSERT_NE(style, 0u);
  Request link(db, Database::kCreateLink);
  link.Str16(lclient::Utf16("tu")).I16(1).BeginCompound().U32(2);
  link.Str("Table1").U32(4).Str("t").Str("Table2").U32(4).Str("u");
  link.EndCompound().Bool(false).Bool(false);
  Reply made = c.Call(link);
  ASSERT_TRUE(made.IsOK()) << made.Error().text;
  const uint32_t linkId = made.Proxy();

  struct Row {
    const char* what;
    std::function<void()> run;
  } const rows[] = {
      {"put_Century2 / get_Century2",
       [&] {
         ASSERT_TRUE(c.Call(Request(db, Database::kPutCentury2).U32(2100)).IsOK());
         EXPECT_EQ(U32Of(Request(db, Database::kGetCentury2)), 2100u);
       }},
      {"put_SchemaVersion / get_SchemaVersion",
       [&] {
         ASSERT_TRUE(c.Call(Request(db, Database::kPutSchemaVersion).U16(7)).IsOK());
         Reply r = c.Call(db, Database::kGetSchemaVersion);
         ASSERT_TRUE(r.IsOK());
         EXPECT_EQ(r.U16(), 7);
       }},
      {"get_LastInserted_RecID",
       [&] {
         ASSERT_TRUE(c.Execute(db, "INSERT INTO t(name) VALUES('d')").IsOK());
         // The new row has the highest RecID because nothing has been deleted from t yet.
         EXPECT_EQ(std::to_string(U32Of(Request(db, Database::kGetLastInsertedRecID))), Sql("SELECT max(RecID) FROM t"));
       }},
      {"get_IndexCount",
       [&] {
         // Origin 'c' keeps the indexes made by CREATE INDEX and leaves out those SQLite makes for
         // UNIQUE and PRIMARY KEY constraints. The command asks about the whole database, so the
         // match also needs u to add none.
         EXPECT_EQ(std::to_string(U32Of(Request(db, Database::kGetIndexCount))),
                   Sql("SELECT count(*) FROM pragma_index_list('t') WHERE origin = 'c'"));
       }},
      {"get_Exists / get_IsReadOnly",
       [&] {
         Reply exists = c.Call(db, Database::kGetExists), readOnly = c.Call(db, Database::kGetIsReadOnly);
         ASSERT_TRUE(exists.IsOK() && readOnly.IsOK());
         EXPECT_TRUE(exists.Bool());
         EXPECT_FALSE(readOnly.Bool());
       }},
      {"GetLinkByID",
       [&] {
         Reply id = c.Call(linkId, Link::kGetID);
         ASSERT_TRUE(id.IsOK());
         Reply found = c.Call(Request(db, Database::kGetLinkByID).I32(id.I32()));
         ASSERT_TRUE(found.IsOK());
         EXPECT_EQ(found.Proxy(), linkId);
         EXPECT_EQ(found.I16(), 1);
         // An unknown id is not an error: the reply is OK with object 0, and the number after it
         // is still 1.
         Reply none = c.Call(Request(db, Database::kGetLinkByID).I32(-5));
         ASSERT_TRUE(none.IsOK());
         EXPECT_EQ(none.Proxy(), 0u);
         EXPECT_EQ(none.I16(), 1);
       }},
      {"get_IndexStyle by number / GetNextIndStyleID",
       [&] {
         const uint32_t number = U32Of(Request(style, IndexStyle::kGetID));
         EXPECT_EQ(U32Of(Request(db, Database::kGetIndexStyleByNumber).U32(number)), style);
         EXPECT_EQ(U32Of(Request(db, Database::kGetIndexStyleByNumber).U32(number + 100)), 0u);
         Reply next = c.Call(Request(db, Database::kGetNextIndStyleID).Bool(false));
         ASSERT_TRUE(next.IsOK());
         // Holds while "sv" has the highest number of the styles; a style created after it in this
         // test would change the answer.
         EXPECT_EQ(next.U32(), number + 1);
       }},
      {"DropIndexStyle",
       [&] {
         ASSERT_TRUE(c.Call(Request(db, Database::kDropIndexStyle).Proxy(style)).IsOK());
         EXPECT_EQ(U32Of(Request(db, Database::kGetIndexStyleByName).Str16(lclient::Utf16("sv"))), 0u);
         // Unlike a lookup that finds nothing, dropping object 0 is refused with an error.
         EXPECT_EQ(ErrorCode(c.Call(Request(db, Database::kDropIndexStyle).Proxy(0))), 0x82513u);
       }},
      {"Reindex, Repair, Defragment: the data as it was",
       [&] {
         const std::string before = Rows();
         for (uint32_t code : {Database::kReindex, Database::kRepair, Database::kDefragment}) {
           Reply r = c.Call(db, code);
           ASSERT_TRUE(r.IsOK()) << std::hex << code << ": " << (r.IsError() ? r.Error().text : "");
           // The reply carries no values after its OK.
           EXPECT_EQ(r.Left(), 0u);
           EXPECT_EQ(Rows(), before) << std::hex << code;
         }
         // Counts b, c and the 'd' inserted by the get_LastInserted_RecID row.
         EXPECT_EQ(Sql("SELECT count(*) FROM t WHERE name >= 'b'"), "3");  // through the index
       }},
      {"Compact: the data as it was, the file smaller",
       [&] {
         ASSERT_TRUE(c.Execute(db, "INSERT INTO u DEFAULT VALUES").IsOK());
         // Adds 2000 names of 40 x's, since a precision on SQLite's %c repeats the character. The
         // DELETE below finds them by that length, the other names being one letter long, and the
         // space they took is what Compact has to give back.
         ASSERT_TRUE(c.Execute(db, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000) "
                                   "INSERT INTO t(name) SELECT printf('%.40c', 'x') FROM n")
                         .IsOK());
         ASSERT_TRUE(c.Execute(db, "DELETE FROM t WHERE length(name) = 40").IsOK());
         const std::string before = Rows();
         ASSERT_TRUE(c.Call(db, dbclient::kClose).IsOK());
         ASSERT_TRUE(c.Call(db, dbclient::kOpen).IsOK());
         ASSERT_TRUE(c.Call(db, 0xFAB1E55E).IsOK());  // Flush: what the close handed on is in the file
         Reply size = c.Call(db, Database::kGetSize);
         ASSERT_TRUE(size.IsOK());
         // Read after the flush, as pages still waiting in the log would make the file look
         // smaller than it is and spoil the comparison with the size after Compact.
         const uint64_t grown = size.U64();
         ASSERT_TRUE(c.Call(db, Database::kCompact).IsOK());
         ASSERT_TRUE(c.Call(db, 0xFAB1E55E).IsOK());  // Flush: the log folded into the file
         Reply after = c.Call(db, Database::kGetSize);
         ASSERT_TRUE(after.IsOK());
         EXPECT_LT(after.U64(), grown);
         EXPECT_EQ(Rows(), before);
       }},
  };
  // An ASSERT that fails inside a row returns from its lambda alone, so the later rows still run,
  // on whatever state it left; the trace names the row in each failure message.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    row.run();
  }
}

}  // namespace
