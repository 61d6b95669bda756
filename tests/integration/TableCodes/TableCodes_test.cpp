// Every generated code of the table objects that no other test names, served once over the
// wire: one row per code of the table, field, link, Link2, BLOB field and object-pointer field
// stubs, each a request on one small fixture and the reply it must give, checked against
// SQLite's answer (through the client's SQL) or the kernel's own where one exists, and the
// effect a setter leaves read back through its getter. The rows of one object run in order
// on the same fixture, so a row may rely on what the rows above it did.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "DatabaseClient.h"
#include "MethodCodes.h"

namespace {

using dbclient::Client;
using dbclient::CreateLinkRequest;
using dbclient::ErrorCode;
using dbclient::Prop;
using dbclient::ReadSet;
using dbclient::SetOf;
using dbclient::TextValue;
using lclient::Reply;
using lclient::Request;
using sessions::SessionServer;

// Record numbers in the order they were collected. Vectors compare element by element, so a test
// either sorts both sides or means the order to count, and duplicates stay visible.
typedef std::vector<uint32_t> Ids;

// The error a code without a handler must give; the last two rows of the FldBlob test expect it.
const uint32_t kWrongRequest = 0xA000;
// What a link of records must answer when asked for an update rule or an update of its linked
// records. The link on values accepts the same two codes.
const uint32_t kLinkRefused = 0x81510;
using namespace methods;

// Appends a compound holding a count of zero, the empty property list that ends the ConvertField,
// FinishCreate and FinishConvert requests. It returns the request it was given, so it wraps a
// chain of appended parameters.
Request& NoProperties(Request& r) { return r.BeginCompound().U32(0).EndCompound(); }

// One request and the reply it must give: its parameters, and what is read from the OK
// reply (all of it unless the check says it leaves some), or the error code it must get.
struct Row {
  uint32_t code;
  const char* method;
  // Null for a request without parameters. It is called at the moment its row is sent, so a row
  // can ask the server for a value the rows above have just changed.
  std::function<void(Request&)> params;
  // Runs only on an OK reply. A null check reads nothing, so with readsAll left true the row also
  // demands that the reply carries no data.
  std::function<void(Reply&)> check;
  // Zero means that the request must succeed. Any other value is the exact error code expected,
  // and then neither check nor readsAll is looked at.
  uint32_t error = 0;
  // False only where a reply has a tail the row does not pin down, as with get_Properties, which
  // reads the first two properties and leaves the others.
  bool readsAll = true;  // the check reads the whole reply
};

// The fixture: tables P (name, n; records a 1, b 2, c 3) and C (key, data, ptr; records
// keyed a, a, b), a link of records P-C with the pairs (1, 1), (1, 2), (2, 3), a link on
// values P.name = C.key, and the object pointer C.ptr to P (C 1 points at P 1).
class TableCodes : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture object for each test, so every test starts on a server, a
  // database and record numbers of its own. The order matters: links name tables and fields that
  // must already exist, and the pairs need the inserted records.
  void SetUp() override {
    client.reset(new Client(server));
    db = client->CreateDatabase("codes");
    parent = client->CreateTable(db, "P");
    name = client->CreateField(parent, "name", 19, 1 | 2, 20);
    n = client->CreateField(parent, "n", 8, 1);
    child = client->CreateTable(db, "C");
    key = client->CreateField(child, "key", 19, 1, 20);
    data = client->CreateField(child, "data", 23, 1);
    // The RecIDs 1 to 3 in both tables follow from the order of these values, and the tests use
    // those numbers as literals. The ptr field does not exist yet, so it is filled further down.
    Exec("INSERT INTO P(name, n) VALUES ('a', 1), ('b', 2), ('c', 3); INSERT INTO C(key) VALUES ('a'), ('a'), ('b')");
    pairs = Link("pairs", 1, {{"Table1", "P"}, {"Table2", "C"}});
    // Joins by equal values instead of stored pairs: P 1 'a' meets C 1 and C 2, P 2 'b' meets C 3,
    // and P 3 'c' has no child.
    byName = Link("byname", 3, {{"Table1", "P"}, {"Table2", "C"}, {"Key1", "name"}, {"Key2", "key"}});
    // Making this link adds the field ptr to C, which was created with key and data alone. The
    // link's own proxy is dropped because the tests work through the field, looked up by name on
    // the next line.
    Link("ptr", 0, {{"Table1", "C"}, {"Table2", "P"}, {"Field", "ptr"}});
    ptr = client->Field(child, "ptr", 30);
    for (auto pr : std::vector<std::pair<uint32_t, uint32_t>>{{1, 1}, {1, 2}, {2, 3}})
      EXPECT_TRUE(client->Call(Request(pairs, Link::kLinkRecords).U32(pr.first).U32(pr.second)).IsOK());
    // Has to follow the pointer link, which brings the column. C 2 and C 3 keep an empty pointer
    // until ConvertFromRDB fills them.
    Exec("UPDATE C SET ptr = 1 WHERE RecID = 1");
  }
  // Creates a link and returns its proxy, or 0 after a recorded failure, so SetUp runs on. The
  // function shares its name with the methods' Link; Link::kGetCount still finds the latter
  // because C++ ignores functions when it looks up a name before "::".
  uint32_t Link(const std::string& linkName, int16_t kind, const std::vector<Prop>& props) {
    Reply reply = client->Call(CreateLinkRequest(db, linkName, kind, props));
    EXPECT_TRUE(reply.IsOK()) << linkName << ": " << (reply.IsError() ? reply.Error().text : "");
    return reply.IsOK() ? reply.Proxy() : 0;
  }
  // A failure is recorded with the statement and the server's text but does not stop the test, so
  // the checks after it still run.
  void Exec(const std::string& sql) {
    Reply r = client->Execute(db, sql);
    EXPECT_TRUE(r.IsOK()) << sql << (r.IsError() ? ": " + r.Error().text : "");
  }
  // The one integer SQLite answers for the statement.
  int64_t Sql(const std::string& sql) {
    // With 1 as the first number after the text the rows come back in the reply itself. The cursor
    // test sends 2 there and gets a proxy to a cursor on the server instead.
    Reply r = client->Call(Request(db, dbclient::kSqlSelect).Str16(lclient::Utf16(sql)).I16(1).I16(2).I16(1).U32(0));
    EXPECT_TRUE(r.IsOK()) << sql << (r.IsError() ? ": " + r.Error().text : "");
    // An error reply becomes an empty column, so the size check below fails with the statement in
    // its message and nothing is read from a reply that holds no rows.
    const std::vector<int64_t> column = r.IsOK() ? cursorreply::ReadIntegerColumn(r, lclient::kVersion) : std::vector<int64_t>();
    EXPECT_EQ(column.size(), 1u) << sql;
    // The fallback after a recorded failure. The counts and sums expected here are never negative,
    // so -1 cannot pass for one of them.
    return column.empty() ? -1 : column[0];
  }
  // The record numbers SQLite answers, ascending.
  Ids Records(const std::string& sql) {
    Reply r = client->Call(Request(db, dbclient::kSqlSelect).Str16(lclient::Utf16(sql)).I16(1).I16(2).I16(1).U32(0));
    EXPECT_TRUE(r.IsOK()) << sql << (r.IsError() ? ": " + r.Error().text : "");
    Ids out;
    if (r.IsOK())
      for (int64_t v : cursorreply::ReadIntegerColumn(r, lclient::kVersion)) out.push_back(uint32_t(v));
    // The statements need no ORDER BY, since the result is sorted here. Duplicates are kept: the
    // pointers of C after ConvertFromRDB come out as 1, 1, 2. A test that is about order must read
    // its column itself, as the cursor test does.
    std::sort(out.begin(), out.end());
    return out;
  }
  // A getter's reply, read by read.
  template <class T>
  T Get(uint32_t object, uint32_t code, T (Reply::*read)()) {
    // T is deduced from the reader passed in, so &Reply::U16 makes the result a uint16_t. After an
    // error the result is T(), that is 0, false or an empty string; the failure is already
    // recorded by then, even if the caller expects just that value.
    Reply r = client->Call(Request(object, code));
    EXPECT_TRUE(r.IsOK()) << std::hex << code;
    return r.IsOK() ? (r.*read)() : T();
  }
  // Sends the rows one after the other to one object. No state is reset between rows, so moving,
  // adding or removing one can change what the later rows must see.
  void Run(uint32_t object, const std::vector<Row>& rows) {
    for (const Row& row : rows) {
      // Puts the method's name into each failure message of this row, including failures inside
      // the check lambda, which would otherwise show just a line of the table.
      SCOPED_TRACE(row.method);
      Request r(object, row.code);
      if (row.params) row.params(r);
      Reply reply = client->Call(r);
      if (row.error) {
        // The whole code has to match. The row ends here, since the checks below are meant for OK
        // replies.
        EXPECT_EQ(ErrorCode(reply), row.error);
        continue;
      }
      // A fatal failure returns from Run, so the remaining rows of this object are skipped, as
      // they may depend on this one. The calling test itself goes on after its Run.
      ASSERT_TRUE(reply.IsOK()) << (reply.IsError() ? reply.Error().text : "not OK");
      if (row.check) row.check(reply);
      // Anything left unread means the reply is longer than the row describes. The requests a
      // check sends on the side have replies of their own and do not alter this count.
      if (row.readsAll) {
        EXPECT_EQ(reply.Left(), 0u);
      }
    }
  }
  // For replies where membership counts and order does not. Where a test compares ReadSet
  // directly, the order in the reply is part of what it checks.
  static Ids Sorted(Reply& r) {
    Ids out = ReadSet(r);
    std::sort(out.begin(), out.end());
    return out;
  }

  // Declared before the client because members are destroyed in reverse order: the client, built
  // on a reference to this server, must go first.
  SessionServer server;
  std::unique_ptr<Client> client;
  // The proxies requests are addressed to, as the server handed them out in SetUp. They differ
  // from RecIDs and from the numbers get_ID returns.
  uint32_t db = 0, parent = 0, child = 0, name = 0, n = 0, key = 0, data = 0, ptr = 0, pairs = 0, byName = 0;
};

TEST_F(TableCodes, Table) {
  const std::string count = "SELECT count(*) FROM P";
  // Valid wherever the table holds its three original records, so a row placed above that adds a
  // record must take it away again.
  auto same = [&](Reply&) { EXPECT_EQ(Sql(count), 3); };  // maintenance leaves the records
  // The getters that a setter's row calls again are named here; codes used in a single row stay as
  // literals.
  const uint32_t getIndexChanges = 0x000C24F1, getForceRead = 0x362F16C6, getBufferSize = 0x2223919D,
                 getMaxRecordCount = 0x3FED9FEC;
  Run(parent, {
      {getIndexChanges, "get_IndexChanges", nullptr, [](Reply& r) { EXPECT_TRUE(r.Bool()); }},
      {0xEE37635A, "put_IndexChanges", [](Request& r) { r.Bool(false); },
       [&](Reply&) { EXPECT_FALSE(Get(parent, getIndexChanges, &Reply::Bool)); }},
      {getForceRead, "get_ForceRead", nullptr, [](Reply& r) { EXPECT_FALSE(r.Bool()); }},
      {0xA079162E, "put_ForceRead", [](Request& r) { r.Bool(true); },
       [&](Reply&) { EXPECT_TRUE(Get(parent, getForceRead, &Reply::Bool)); }},
      {getBufferSize, "get_RecordBufferSize", nullptr, [](Reply& r) { EXPECT_EQ(r.U32(), 0u); }},
      {0x0D9BB97A, "put_RecordBufferSize", [](Request& r) { r.U32(4096); },
       [&](Reply&) { EXPECT_EQ(Get(parent, getBufferSize, &Reply::U32), 4096u); }},
      {getMaxRecordCount, "get_MaxRecordCount", nullptr, [](Reply& r) { EXPECT_EQ(r.U32(), 0u); }},
      // A hint the kernel keeps and does not enforce.
      {0xFCA544E8, "put_MaxRecordCount", [](Request& r) { r.U32(2); },
       [&](Reply&) {
         // The limit of 2 is already below the three records present, and a fourth still goes in.
         // So the number is stored and read back without stopping the insert.
         EXPECT_EQ(Get(parent, getMaxRecordCount, &Reply::U32), 2u);
         Exec("INSERT INTO P(name, n) VALUES ('d', 4)");
         EXPECT_EQ(Sql(count), 4);
         // Back to three records: the maintenance rows expect a count of 3, and ConvertField
         // expects the sum of n to be 6.
         Exec("DELETE FROM P WHERE name = 'd'");
       }},
      {0x27EA7C4E, "get_IsTemporary", nullptr, [](Reply& r) { EXPECT_FALSE(r.Bool()); }},
      {0x44030A49, "get_IsSystem", nullptr, [](Reply& r) { EXPECT_FALSE(r.Bool()); }},
      // The links of P: the link of records, the link on values and the pointer at it.
      {0x11567D2B, "get_LinkCount", nullptr, [](Reply& r) { EXPECT_EQ(r.U16(), 3u); }},
      {0x6265D946, "get_PhysicalRecordCount", nullptr, [&](Reply& r) { EXPECT_EQ(int64_t(r.U32()), Sql(count)); }},
      {0xAB3EF7C6, "get_RecordExists", [](Request& r) { r.U32(2); },
       [&](Reply& r) { EXPECT_EQ(r.Bool(), Sql("SELECT count(*) FROM P WHERE RecID = 2") == 1); }},
      {0xEC2ADD4C, "get_Size", nullptr,
       [&](Reply& r) {
         // Each record counts 8 bytes plus the text length of its values, so ('a', 1) gives 8 + 1
         // + 1 = 10 and the table 30. In SQLite total() returns a floating-point number, hence the
         // cast back to an integer.
         EXPECT_EQ(int64_t(r.U64()), Sql("SELECT CAST(total(8 + coalesce(length(name), 0) + coalesce(length(n), 0)) AS INTEGER) FROM P"));
       }},
      {0x24EF4FDC, "SelectNoneRecords", nullptr, [](Reply& r) { EXPECT_TRUE(ReadSet(r).empty()); }},
      {0xB3DA8037, "LastRecord", nullptr,
       [&](Reply& r) {
         // True says that a record was found. The call also makes it the current one, here 3, and
         // the NextRecord and PrevRecord rows start from there.
         EXPECT_TRUE(r.Bool());
         EXPECT_EQ(int64_t(Get(parent, Table::kGetRecID, &Reply::U32)), Sql("SELECT max(RecID) FROM P"));
       }},
      {0xDAB35DAE, "NextRecord", nullptr, [](Reply& r) { EXPECT_FALSE(r.Bool()); }},  // past the last
      {0x8D849742, "PrevRecord", nullptr,
       [&](Reply& r) {
         EXPECT_TRUE(r.Bool());
         // This gives 2, which shows that the failed NextRecord above left the table on record 3
         // and did not move it past the end.
         EXPECT_EQ(int64_t(Get(parent, Table::kGetRecID, &Reply::U32)), Sql("SELECT max(RecID) - 1 FROM P"));
       }},
      // The OID of record 1 is the table's id above the RecID.
      {0x001CD167, "put_OID", [&](Request& r) { r.I64((int64_t(Get(parent, Table::kGetID, &Reply::I32)) << 32) | 1); },
       [&](Reply& r) {
         // The id is widened to 64 bits before the shift. With a table id of 5, for example, the
         // OID would be 0x500000001: 5 in the high half and RecID 1 in the low half.
         EXPECT_TRUE(r.Bool());
         EXPECT_EQ(Get(parent, Table::kGetRecID, &Reply::U32), 1u);
       }},
      {0x1E04A44B, "SetBlank", [](Request& r) { r.I16(2); }, same},
      {0x7EF6F0AB, "Reindex", nullptr, same},
      {0xA0408429, "Compact", nullptr, same},
      {0xD174D163, "Defragment", nullptr, same},
      {0xBC27ACF6, "Repair", nullptr, same},
      {0x95D230EB, "OnDatabaseDestroy", nullptr, same},
      // n to a 64-bit integer (type 10): the same field, the values kept.
      {0xFE4244C2, "ConvertField", [&](Request& r) { NoProperties(r.Proxy(n).U32(10).U16(1)); },
       [&](Reply& r) {
         // The reply names the field and then its new type. The proxy must be the old one, as
         // clients that hold n go on using it; the type is then asked for again through the
         // getter.
         EXPECT_EQ(r.Proxy(), n);
         EXPECT_EQ(r.U32(), 10u);
         EXPECT_EQ(Get(n, Field::kGetType, &Reply::U32), 10u);
         EXPECT_EQ(Sql("SELECT sum(n) FROM P"), 6);
       }},
  });
}

TEST_F(TableCodes, Field) {
  // A method field of P beside name and n.
  Request method(parent, dbclient::kCreateField);
  // The compound is a property list: a count, then for each property its name, a tag and the
  // value. The tag 4 stands before a string, as it does in the get_Properties reply below.
  method.Str16(lclient::Utf16("m")).U32(8).U16(1).BeginCompound().U32(1).Str("Method").U32(4).Str("n * 2").EndCompound();
  Reply made = client->Call(method);
  // Fatal, because the last part of the test needs the proxy read on the next line.
  ASSERT_TRUE(made.IsOK()) << (made.IsError() ? made.Error().text : "");
  const uint32_t m = made.Proxy();
  auto on = [&](uint32_t field, std::vector<Row> rows) { Run(field, rows); };
  const uint32_t getIndexed = 0x0D6DE928, getUnique = 0xCBA7C3B1, getNullable = 0xA055C3AE, getMaxLength = 0xE26C3105,
                 getID = 0x8051BAA2, getIsDirty = 0x7A8B7521, getDefault = 0x7B3AAFA7;
  auto indexes = [&] { return Sql("SELECT count(*) FROM pragma_index_list('P')"); };
  // Taken before any change, so the put_Indexed row can ask for one index less without assuming
  // how many indexes P has.
  const int64_t indexesBefore = indexes();
  // The getters come first because they describe the field as SetUp made it; the setters below
  // change indexing, uniqueness, nullability and length for good.
  on(name, {
      {getIndexed, "get_Indexed", nullptr, [](Reply& r) { EXPECT_TRUE(r.Bool()); }},
      {getUnique, "get_Unique", nullptr, [](Reply& r) { EXPECT_FALSE(r.Bool()); }},
      {getNullable, "get_Nullable", nullptr, [](Reply& r) { EXPECT_TRUE(r.Bool()); }},
      {getMaxLength, "get_MaxLength", nullptr, [](Reply& r) { EXPECT_EQ(r.U32(), 20u); }},
      {0xEFDEFC91, "get_IsMethod", nullptr, [](Reply& r) { EXPECT_FALSE(r.Bool()); }},
      {0x81FB8134, "get_IsTemporary", nullptr, [](Reply& r) { EXPECT_FALSE(r.Bool()); }},
      {0xB02B73E5, "get_Identity", nullptr, [](Reply& r) { EXPECT_FALSE(r.Bool()); }},
      {0x5140A594, "get_FlagsAlwaysON", nullptr, [](Reply& r) { EXPECT_EQ(r.U16(), 0u); }},
      {0x90169786, "get_FlagsAlwaysOFF", nullptr, [](Reply& r) { EXPECT_EQ(r.U16(), 0u); }},
      {getID, "get_ID", nullptr, [](Reply& r) { EXPECT_EQ(r.U16(), 1u); }},  // the first field of P
      {0xAC4C0D46, "get_Size", nullptr, [](Reply& r) { EXPECT_EQ(r.U64(), 20u); }},  // its maximum length
      {0xBC34BAE7, "get_TypeString", [](Request& r) { r.Str(""); },
       [](Reply& r) { EXPECT_FALSE(r.Str().empty()); }},
      {0x4F5366AA, "get_Properties", nullptr,
       [](Reply& r) {
         // Name and type first; the rest (flags, the maximum length) after them.
         EXPECT_GE(r.U32(), 2u);
         // Reads go strictly forward, so the properties must come in this order: name, tag 4 and a
         // string, then name, tag 3 and a number. The number 19 is the type SetUp gave the field.
         EXPECT_EQ(r.Str(), "Name");
         EXPECT_EQ(r.U32(), 4u);
         EXPECT_EQ(r.Str(), "name");
         EXPECT_EQ(r.Str(), "Type");
         EXPECT_EQ(r.U32(), 3u);
         EXPECT_EQ(r.U32(), 19u);
       },
       0, false},
      {0xA22ACC45, "FindRangeAsArraySet",
       [](Request& r) {
         // The two bounds stand between two true flags, and the expected BETWEEN includes both
         // ends, so records 1 and 2 match. The reply is compared unsorted; here order by value and
         // order by record number agree.
         r.BeginCompound().Bool(true);
         TextValue(r, "a");
         TextValue(r, "b");
         r.Bool(true).EndCompound().Bool(false).U32(0).I16(0);
       },
       [&](Reply& r) { EXPECT_EQ(ReadSet(r), Records("SELECT RecID FROM P WHERE name BETWEEN 'a' AND 'b'")); }},
      {0xBD6F9630, "FindValuesAndRanges",
       [](Request& r) {
         // First a list with one value, 'c', then a list with one range, laid out as in the row
         // above and running from 'a' to 'a'. Together they find records 3 and 1, which is why the
         // reply is sorted before comparing.
         r.BeginCompound().U32(1);
         TextValue(r, "c");
         r.EndCompound().BeginCompound().U32(1).Bool(true);
         TextValue(r, "a");
         TextValue(r, "a");
         r.Bool(true).EndCompound().Bool(false).I16(0);
       },
       [&](Reply& r) { EXPECT_EQ(Sorted(r), Records("SELECT RecID FROM P WHERE name IN ('a', 'c')")); }},
      // Changes of the definition, each read back and seen by SQLite.
      {0x2E133584, "put_Indexed", [](Request& r) { r.Bool(false); },
       [&](Reply&) {
         EXPECT_FALSE(Get(name, getIndexed, &Reply::Bool));
         // SQLite's own index list must shrink by exactly one, so the setter has to drop the real
         // index and not just clear a flag.
         EXPECT_EQ(indexes(), indexesBefore - 1);
       }},
      {0x6E4B2102, "put_Unique", [](Request& r) { r.Bool(true); },
       [&](Reply&) {
         EXPECT_TRUE(Get(name, getUnique, &Reply::Bool));
         // The names a, b, c are distinct, so the rule can be switched on; a second 'a' must then
         // fail. The refused insert adds nothing, and the Reindex row below still counts three
         // records.
         EXPECT_NE(ErrorCode(client->Execute(db, "INSERT INTO P(name) VALUES ('a')")), 0u);
       }},
      {0xD5BB8F78, "put_Nullable", [](Request& r) { r.Bool(false); },
       [&](Reply&) { EXPECT_FALSE(Get(name, getNullable, &Reply::Bool)); }},
      {0x715777EA, "put_MaxLength", [](Request& r) { r.U32(30); },
       [&](Reply& r) {
         // Unlike the setters around it, this one answers with a value, which has to be read or
         // the row would fail for leftover data.
         EXPECT_TRUE(r.Bool());
         EXPECT_EQ(Get(name, getMaxLength, &Reply::U32), 30u);
       }},
      {0x064A9A20, "put_DefaultValue", [](Request& r) { TextValue(r, "zz"); }, nullptr},
      {getDefault, "get_DefaultValue", nullptr,
       [](Reply& r) {
         // A value is sent as a head and then its data. The head tells whether data follows and of
         // which type, so it must be read before the string.
         const Reply::ValueHead head = r.ReadValueHead();
         EXPECT_TRUE(head.present && !head.isNull);
         EXPECT_EQ(head.type, 19u);
         EXPECT_EQ(r.Str(), "zz");
       }},
      {0x7BDF9EA7, "put_ID", [](Request& r) { r.U16(1); }, [&](Reply&) { EXPECT_EQ(Get(name, getID, &Reply::U16), 1u); }},
      {0xD75634F9, "Reindex", nullptr, [&](Reply&) { EXPECT_EQ(Sql("SELECT count(*) FROM P"), 3); }},
      {0x2D0C5B76, "Repair", nullptr, [&](Reply&) { EXPECT_EQ(Sql("SELECT count(*) FROM P"), 3); }},
      {0x615234C5, "Compact", nullptr, nullptr},
      {0x05D5E897, "Defragment", nullptr, nullptr},
      {0xE0F92142, "OnDatabaseDestroy", nullptr, nullptr},
  });
  // The record buffer of n: the current record's value, blank, NULL, the default, the dirty mark.
  ASSERT_TRUE(client->Call(Request(parent, Table::kPutRecID).U32(2)).IsOK());
  // The field answers for the record its table stands on, which was set to 2 just above. The rows
  // that set NULL, blank and default act on that record's buffer and nothing saves it, so the
  // stored values are untouched.
  on(n, {
      {0x7A93B7D4, "get_RecID", nullptr, [](Reply& r) { EXPECT_EQ(r.U32(), 2u); }},
      {0x027D509D, "get_IsNull", nullptr, [](Reply& r) { EXPECT_FALSE(r.Bool()); }},
      {0x8729A65C, "get_Value", [](Request& r) { r.I16(0); },
       [&](Reply& r) {
         const Reply::ValueHead head = r.ReadValueHead();
         EXPECT_EQ(head.type, 8u);
         // Record 2 holds n = 2, sent as 32 bits while the field is still type 8. FinishConvert
         // further down changes it to type 10.
         EXPECT_EQ(int64_t(r.I32()), Sql("SELECT n FROM P WHERE RecID = 2"));
       }},
      {getIsDirty, "get_IsDirty", nullptr, [](Reply& r) { EXPECT_FALSE(r.Bool()); }},
      {0x641FB6DD, "put_IsDirty", [](Request& r) { r.Bool(false); },
       [&](Reply&) { EXPECT_FALSE(Get(n, getIsDirty, &Reply::Bool)); }},
      {0xBCF55D45, "put_IsNull", [](Request& r) { r.Bool(true).I16(0); }, nullptr},
      {0xD44C3EFC, "SetBlank", [](Request& r) { r.I16(0); }, nullptr},
      {0x338FFFFE, "AssignDefault", nullptr, nullptr},
      // Another field of P as the source of a clone of itself: refused, nothing changes.
      {0x1F0204D1, "InitCloned", [&](Request& r) { r.Proxy(name).Proxy(parent); }, nullptr, 0x80510},
      {0x6AC561BA, "FinishCreate", [&](Request& r) { NoProperties(r.Proxy(parent).U32(8).U16(1)); },
       [&](Reply&) { EXPECT_EQ(Get(n, Field::kGetType, &Reply::U32), 8u); }},
      {0x9BF86044, "FinishConvert", [&](Request& r) { NoProperties(r.Proxy(parent).U32(10).U16(1)); },
       [&](Reply&) {
         EXPECT_EQ(Get(n, Field::kGetType, &Reply::U32), 10u);
         // Still 1 + 2 + 3: the conversion keeps the stored values, and the NULL, blank and
         // default put into the buffer above never reached the table.
         EXPECT_EQ(Sql("SELECT sum(n) FROM P"), 6);
       }},
  });
  // The method field: its text, and a new one SQLite computes.
  on(m, {
      {0x72D04AB1, "get_MethodText", nullptr, [](Reply& r) { EXPECT_EQ(r.Str(), "n * 2"); }},
      {0x99843CFA, "put_MethodText", [](Request& r) { r.Str16(lclient::Utf16("n * 10")); },
       [&](Reply&) {
         // With n = 1, 2, 3 the new text gives 10 + 20 + 30 = 60, where the old n * 2 would give
         // 12. The sum proves that SQLite computes by the new expression.
         EXPECT_EQ(Sql("SELECT sum(m) FROM P"), 60);
         EXPECT_EQ(Get(m, 0x72D04AB1, &Reply::Str), "n * 10");
       }},
  });
  // A text that is no expression of the record is the kernel's SQL error; nothing changes.
  const uint32_t refused = ErrorCode(client->Call(Request(m, 0x99843CFA).Str16(lclient::Utf16("nosuch + 1"))));
  // Either code is accepted. Success would make ErrorCode something else and fail here.
  EXPECT_TRUE(refused == 0x51504u || refused == 0x51505u) << std::hex << refused;
  // The refused text must not replace the good one, so the field still computes n * 10.
  EXPECT_EQ(Sql("SELECT sum(m) FROM P"), 60);
}

TEST_F(TableCodes, Link) {
  const uint32_t getOnUpdate = 0x6D56DF36;
  // Works out the expected partners in SQLite from the pairs written as literals, independently of
  // the link's own storage. Given "P" it returns children, so linked(2, "P") is {3}; given "C" it
  // returns parents, so linked(3, "C") is {2}.
  auto linked = [&](uint32_t record, const char* from) {
    return Records(std::string("SELECT ") + (std::string(from) == "P" ? "r" : "l") +
                   " FROM (SELECT 1 AS l, 1 AS r UNION ALL SELECT 1, 2 UNION ALL SELECT 2, 3) WHERE " +
                   (std::string(from) == "P" ? "l" : "r") + " = " + std::to_string(record));
  };
  // All searches run on the three original pairs, before the rows that unlink and delete. In
  // FindBrothers the first flag decides about the start records: C 1 with false yields just its
  // sibling 2, while C 3 with true yields itself, being the sole child of P 2.
  Run(pairs, {
      {0x0CF226FE, "get_IsSystem", nullptr, [](Reply& r) { EXPECT_FALSE(r.Bool()); }},
      {0x23BDB874, "get_IsTemporary", nullptr, [](Reply& r) { EXPECT_FALSE(r.Bool()); }},
      {0x4E93E19C, "get_IsStatic", nullptr, [](Reply& r) { EXPECT_FALSE(r.Bool()); }},
      {0x174A48AD, "get_BranchCount", nullptr, [](Reply& r) { EXPECT_EQ(r.U16(), 2u); }},
      {0x1588D5CC, "get_OnDelete", nullptr, [](Reply& r) { EXPECT_EQ(r.I16(), 0); }},
      {getOnUpdate, "get_OnUpdate", nullptr, [](Reply& r) { EXPECT_EQ(r.I16(), 0); }},
      {0x65A1BD57, "get_ID", nullptr, [](Reply& r) { EXPECT_NE(r.I32(), 0); }},
      {0x5D4FDEAA, "get_Database", nullptr, [&](Reply& r) { EXPECT_EQ(r.Proxy(), db); }},
      {0xE4C962EB, "get_Table", [](Request& r) { r.U32(2); }, [&](Reply& r) { EXPECT_EQ(r.Proxy(), child); }},
      {0xE1D45557, "get_IsBetween", [&](Request& r) { r.Proxy(child).Proxy(parent); }, [](Reply& r) { EXPECT_TRUE(r.Bool()); }},
      {0x62A41535, "FindAllLinked", [&](Request& r) { r.Proxy(parent).Proxy(child).I16(0); },
       [](Reply& r) { EXPECT_EQ(Sorted(r), Ids({1, 2})); }},  // the records of P with a pair
      {0xE5956D5E, "FindLinkedAsBitSet", [&](Request& r) { SetOf(r, {2}).Proxy(parent).Proxy(child).I16(0); },
       [&](Reply& r) { EXPECT_EQ(Sorted(r), linked(2, "P")); }},
      {0xBDB4A63A, "FindExclusivelyLinked", [&](Request& r) { r.U32(3).Proxy(child).Proxy(parent).I16(0); },
       [&](Reply& r) { EXPECT_EQ(Sorted(r), linked(3, "C")); }},
      // The walks from P (parents, table 1) down and up: children of 1 are 1 and 2.
      {0x64EA21F2, "FindAncestors", [&](Request& r) { r.U32(3).Proxy(child).U32(0).Bool(false).Bool(false); },
       [](Reply& r) { EXPECT_EQ(Sorted(r), Ids({2})); }},
      {0xFC3F1642, "FindAncestors", [&](Request& r) { SetOf(r, {1, 3}).Proxy(child).U32(0).Bool(false).Bool(false); },
       [](Reply& r) { EXPECT_EQ(Sorted(r), Ids({1, 2})); }},
      {0x700AB329, "FindBrothers", [&](Request& r) { r.U32(1).Proxy(child).U32(1).Bool(false).Bool(false); },
       [](Reply& r) { EXPECT_EQ(Sorted(r), Ids({2})); }},
      {0x53E56630, "FindBrothers", [&](Request& r) { SetOf(r, {3}).Proxy(child).U32(1).Bool(true).Bool(false); },
       [](Reply& r) { EXPECT_EQ(Sorted(r), Ids({3})); }},
      {0x9799026A, "IsDeletionAllowedFor", [&](Request& r) { r.Proxy(parent).U32(1).I16(0); },
       [](Reply& r) { EXPECT_TRUE(r.Bool()); }},
      // A link of records has no update rule: RecIDs never change.
      {0xE847B3B5, "IsUpdateAllowedFor", [&](Request& r) { r.Proxy(parent).U32(1).I16(0); },
       [](Reply& r) { EXPECT_TRUE(r.Bool()); }},
      {0x7D09F089, "put_OnUpdate", [](Request& r) { r.I16(2); }, nullptr, kLinkRefused},
      {0xF31C807E, "UpdateLinkedRecords", [&](Request& r) { r.U32(1).Proxy(parent).Bool(false).I16(0); }, nullptr,
       kLinkRefused},
      {0x45619D6F, "put_LinkName", [](Request& r) { r.Str16(lclient::Utf16("renamed")); },
       [&](Reply&) { EXPECT_EQ(client->Named(db, Database::kGetLinkByName, "renamed").Proxy(), pairs); }},
      {0x566843EA, "put_Owner", [&](Request& r) { r.Proxy(child); }, nullptr},
      {0x7595F861, "FlushLink", [](Request& r) { r.Bool(false); }, nullptr},
      {0x41AEDD4C, "Compact", nullptr, nullptr},
      {0xD518FA29, "Defragment", nullptr, nullptr},
      {0x66540EC7, "Repair", nullptr, [&](Reply&) { EXPECT_EQ(Get(pairs, Link::kGetCount, &Reply::U32), 3u); }},
      {0x6F4CB173, "UnlinkRecords", [&](Request& r) { r.U32(2).Proxy(parent).I16(0); },
       [&](Reply&) { EXPECT_EQ(Get(pairs, Link::kGetCount, &Reply::U32), 2u); }},
      // The children of P 1 (C 1 and 2) go; a record's pairs go with it.
      {0x76692747, "DeleteAllLinkedRecords", [&](Request& r) { r.Proxy(parent).Bool(false).I16(0); },
       [&](Reply&) {
         // C 3 survives because UnlinkRecords above removed its pair (2, 3); swapping the two rows
         // would delete it too. The byName rows below need it: its key 'b' matches P 2, and it is
         // the one record whose key becomes NULL.
         EXPECT_EQ(Records("SELECT RecID FROM C"), Ids({3}));
         EXPECT_EQ(Get(pairs, Link::kGetCount, &Reply::U32), 0u);
       }},
  });
  // The update rule of a link on values: set null unlinks the children of a parent.
  Run(byName, {
      {0x7D09F089, "put_OnUpdate", [](Request& r) { r.I16(1); },
       [&](Reply&) { EXPECT_EQ(Get(byName, getOnUpdate, &Reply::I16), 1); }},
      {0xF31C807E, "UpdateLinkedRecords", [&](Request& r) { r.U32(2).Proxy(parent).Bool(false).I16(0); },
       [&](Reply&) { EXPECT_EQ(Sql("SELECT count(*) FROM C WHERE key IS NULL"), 1); }},
  });
}

// These codes take no table arguments where the ones in the Link test do: the direction lies in
// the method, from parents in P to children in C or back.
TEST_F(TableCodes, Link2) {
  // Asks the server each time, so a check sees the effect of its own row: linking (3, 3) raises
  // the count from 3 to 4, and unlinking it brings back 3.
  auto count = [&] { return Get(pairs, Link::kGetCount, &Reply::U32); };
  // Parents are P (table 1), children C; pairs (1, 1), (1, 2), (2, 3).
  Run(pairs, {
      {0xD41EC99A, "get_LeftType", nullptr, [](Reply& r) { EXPECT_EQ(r.U16(), 2u); }},   // many
      {0xDD14CBCE, "get_RightType", nullptr, [](Reply& r) { EXPECT_EQ(r.U16(), 2u); }},
      {0x23AA30B3, "CountLinkedParents", [](Request& r) { r.U32(3); }, [](Reply& r) { EXPECT_EQ(r.U32(), 1u); }},
      {0x5129A4A6, "CountLinkedChildren", [](Request& r) { r.U32(1); }, [](Reply& r) { EXPECT_EQ(r.U32(), 2u); }},
      {0x76DDE7EC, "CountLinkedFromManyTo1", [](Request& r) { r.U32(3); }, [](Reply& r) { EXPECT_EQ(r.U32(), 1u); }},
      {0x80A030D5, "CountLinkedFrom1ToMany", [](Request& r) { r.U32(1); }, [](Reply& r) { EXPECT_EQ(r.U32(), 2u); }},
      {0x688D18E0, "FindLinkedFromManyTo1", [](Request& r) { r.U32(2); }, [](Reply& r) { EXPECT_EQ(Sorted(r), Ids({1})); }},
      {0xA02CD278, "FindLinkedFrom1ToMany", [](Request& r) { r.U32(1); }, [](Reply& r) { EXPECT_EQ(Sorted(r), Ids({1, 2})); }},
      {0x2F958424, "FindAllLinkedIn1Table", nullptr, [](Reply& r) { EXPECT_EQ(Sorted(r), Ids({1, 2})); }},
      {0x5F38FBC9, "FindAllLinkedInManyTable", nullptr, [](Reply& r) { EXPECT_EQ(Sorted(r), Ids({1, 2, 3})); }},
      {0xB23010EA, "FindAllLinkedParents", nullptr, [](Reply& r) { EXPECT_EQ(Sorted(r), Ids({1, 2})); }},
      {0xCB8BD68B, "FindAllLinkedChildren", nullptr, [](Reply& r) { EXPECT_EQ(Sorted(r), Ids({1, 2, 3})); }},
      {0x362FC625, "FindAncestors", [](Request& r) { r.U32(3).U32(0).Bool(false).Bool(false); },
       [](Reply& r) { EXPECT_EQ(Sorted(r), Ids({2})); }},
      {0xE9D05853, "FindAncestors", [](Request& r) { SetOf(r, {1, 3}).U32(0).Bool(false).Bool(false); },
       [](Reply& r) { EXPECT_EQ(Sorted(r), Ids({1, 2})); }},
      {0xEE0DF324, "FindDescendants", [](Request& r) { SetOf(r, {1, 2}).U32(0).Bool(false).Bool(false); },
       [](Reply& r) { EXPECT_EQ(Sorted(r), Ids({1, 2, 3})); }},
      {0x51887273, "FindBrothers", [](Request& r) { r.U32(1).U32(1).Bool(false).Bool(false); },
       [](Reply& r) { EXPECT_EQ(Sorted(r), Ids({2})); }},
      {0x7A202326, "FindBrothers", [](Request& r) { SetOf(r, {3}).U32(1).Bool(true).Bool(false); },
       [](Reply& r) { EXPECT_EQ(Sorted(r), Ids({3})); }},
      {0x20FAC2DE, "LinkRecords", [](Request& r) { r.U32(3).U32(3); }, [&](Reply&) { EXPECT_EQ(count(), 4u); }},
      {0xE8329C9D, "UnlinkRecords", [](Request& r) { r.U32(3).U32(3); }, [&](Reply&) { EXPECT_EQ(count(), 3u); }},
  });
  // Copies between two links of records of the same tables.
  const uint32_t copy = Link("copy", 1, {{"Table1", "P"}, {"Table2", "C"}});
  // The new link starts without pairs and takes over three. Copying them back to pairs, which
  // already holds the same three, must leave 3 and not 6.
  Run(copy, {
      {0x6B49C8A8, "CopyLinksFrom", [&](Request& r) { r.Proxy(pairs).Proxy(copy); },
       [&](Reply&) { EXPECT_EQ(Get(copy, Link::kGetCount, &Reply::U32), 3u); }},
      {0xD6E9CA43, "CopyLinksTo", [&](Request& r) { r.Proxy(copy).Proxy(pairs); },
       [&](Reply&) { EXPECT_EQ(count(), 3u); }},
  });
}

TEST_F(TableCodes, FldBlob) {
  // Five bytes, the length the Defragment row expects to find after the segment size and the
  // compression flag have been changed.
  Exec("UPDATE C SET data = x'0102030405' WHERE RecID = 1");
  // Makes C 1 the current record, which get_FirstSegment answers for.
  ASSERT_TRUE(client->Call(Request(child, Table::kPutRecID).U32(1)).IsOK());
  const uint32_t getSegmentSize = 0x50D2D3BC, getCompressed = 0xEDB7C341;
  Run(data, {
      {getSegmentSize, "get_SegmentSize", nullptr, [](Reply& r) { EXPECT_EQ(r.U32(), 0u); }},  // none set
      {0x0C3B315E, "put_SegmentSize", [](Request& r) { r.U32(512); },
       [&](Reply&) { EXPECT_EQ(Get(data, getSegmentSize, &Reply::U32), 512u); }},
      {getCompressed, "get_Compressed", nullptr, [](Reply& r) { EXPECT_FALSE(r.Bool()); }},
      {0x496C0077, "put_Compressed", [](Request& r) { r.Bool(true); },
       [&](Reply&) { EXPECT_TRUE(Get(data, getCompressed, &Reply::Bool)); }},
      // The value of the current record (C 1) begins in its own record.
      {0xD1928DA5, "get_FirstSegment", nullptr, [](Reply& r) { EXPECT_EQ(r.U32(), 1u); }},
      {0x865C44AD, "Compact", [](Request& r) { r.U32(0); }, [](Reply& r) { EXPECT_TRUE(r.Bool()); }},
      {0x8E405287, "Defragment", nullptr,
       [&](Reply&) { EXPECT_EQ(Sql("SELECT length(data) FROM C WHERE RecID = 1"), 5); }},
      {0x1C816579, "(no handler)", nullptr, nullptr, kWrongRequest},
      {0xB73B007C, "(no handler)", nullptr, nullptr, kWrongRequest},
  });
}

TEST_F(TableCodes, FldObjectPtr) {
  const uint32_t getTargetValue = 0x7B110C50;
  // The pointer's value getter and setter take no record number, so the table has to stand on C 1,
  // the one record whose pointer SetUp filled.
  ASSERT_TRUE(client->Call(Request(child, Table::kPutRecID).U32(1)).IsOK());
  // ConvertFromRDB comes last because it rewrites the pointers of all three records. Its expected
  // result follows from the keys alone, whatever put_TargetValue did to C 1 before.
  Run(ptr, {
      {getTargetValue, "get_TargetValue", nullptr,
       [&](Reply& r) { EXPECT_EQ(int64_t(r.U32()), Sql("SELECT ptr FROM C WHERE RecID = 1")); }},
      {0xDC1FCB37, "put_TargetValue", [](Request& r) { r.U32(2); }, nullptr},
      {0x8056D8BA, "put_OnDelete", [](Request& r) { r.I16(2); },
       [&](Reply&) { EXPECT_EQ(Get(ptr, FldObjectPtr::kGetOnDelete, &Reply::I16), 2); }},
      {0x2C77A9D1, "RegisterAsLink", [](Request& r) { r.Bool(true); }, nullptr},
      {0xF4B8536F, "put_Target", [&](Request& r) { r.Proxy(parent); },
       [&](Reply&) { EXPECT_EQ(Get(ptr, FldObjectPtr::kGetTarget, &Reply::U32), parent); }},
      // C.key holds P.name: the pointers follow the keys (C 1 and 2 at P 1, C 3 at P 2).
      {0x911B4A10, "ConvertFromRDB", [&](Request& r) { r.Proxy(key).Proxy(name); },
       [&](Reply&) { EXPECT_EQ(Records("SELECT ptr FROM C"), Ids({1, 1, 2})); }},
  });
}

// The table and field codes on a cursor kept on the server: its Sort and its fields'
// searches answer its positions, as SQLite orders and finds its rows.
TEST_F(TableCodes, ACursorSortsAndSearchesItsOwnRows) {
  // A second 'b' makes the name search find two rows, and its n of 0 makes the order by n differ
  // from the order of the positions.
  Exec("INSERT INTO P(name, n) VALUES ('b', 0)");  // records a 1, b 2, c 3, b 0
  // Descending RecIDs keep positions and RecIDs apart: position 1 is RecID 4 (b, 0), then come (c,
  // 3), (b, 2) and (a, 1). A reply with RecIDs in place of positions would not match.
  Reply selected = client->Call(Request(db, dbclient::kSqlSelect)
                                    .Str16(lclient::Utf16("SELECT name, n FROM P ORDER BY RecID DESC"))
                                    .I16(2).I16(2).I16(1).U32(0));
  // Reads the flag that stands before the cursor's proxy, so this must run before the Proxy call
  // on the next line.
  ASSERT_TRUE(selected.IsOK() && selected.Bool());
  const uint32_t cursor = selected.Proxy();
  // Rebuilds the cursor's positions in SQL as k, numbering the rows in the cursor's own order. It
  // has to keep the same ORDER BY as the select above.
  const std::string rows = "SELECT row_number() OVER (ORDER BY RecID DESC) AS k, name, n FROM P";
  // The cursor has field objects of its own. They differ from n and name of P, and the last check
  // shows that Sort refuses the table's n.
  const uint32_t cn = client->Field(cursor, "n", 8), cname = client->Field(cursor, "name", 19);
  ASSERT_NE(cn, 0u);
  Reply sorted = client->Call(Request(cursor, 0xEC5EFD5D).Bool(false).Proxy(cn).Bool(true));
  ASSERT_TRUE(sorted.IsOK()) << (sorted.IsError() ? sorted.Error().text : "");
  // Read here and not through Records, which would sort the positions and so lose the very order
  // being tested.
  Reply order = client->Call(Request(db, dbclient::kSqlSelect)
                                 .Str16(lclient::Utf16("SELECT k FROM (" + rows + ") ORDER BY n, k"))
                                 .I16(1).I16(2).I16(1).U32(0));
  ASSERT_TRUE(order.IsOK());
  Ids inOrder;
  for (int64_t k : cursorreply::ReadIntegerColumn(order, lclient::kVersion)) inOrder.push_back(uint32_t(k));
  // By n the rows are 0, 1, 2, 3, which stand at positions 1, 4, 3, 2, and Sort must return the
  // positions in that sequence.
  EXPECT_EQ(ReadSet(sorted), inOrder);
  Request find(cname, 0x255CD400);
  TextValue(find, "b");
  Reply found = client->Call(find.Bool(false).I16(0));
  ASSERT_TRUE(found.IsOK()) << (found.IsError() ? found.Error().text : "");
  // Both rows named 'b' are expected, at positions 1 and 3. The reply is not sorted here, so it
  // must list them in ascending order.
  EXPECT_EQ(ReadSet(found), Records("SELECT k FROM (" + rows + ") WHERE name = 'b'"));
  // A field of another object makes no sort.
  EXPECT_EQ(ErrorCode(client->Call(Request(cursor, 0xEC5EFD5D).Bool(false).Proxy(n).Bool(true))), 0x80510u);
}

}  // namespace
