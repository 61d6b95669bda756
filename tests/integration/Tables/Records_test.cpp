// Records through a table object: the record forms byte for byte, the echo after add and
// update, the refusals that come before anything changes, the shared record buffer, the
// privilege checks, EOF and BOF, the table structure and the flush after each change.
#include <sqlite3.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "MethodCodes.h"
#include "TableClient.h"

namespace {

using namespace tables;
using sessions::ServerOptions;
using sessions::SessionServer;

// The bytes of one value in a record, given as a byte string.
Bytes B(std::initializer_list<int> bytes) {
  Bytes out;
  for (int b : bytes) out.push_back(uint8_t(b));
  return out;
}

struct FormCase {
  const char* declared;  // the column's SQL type
  uint32_t type;         // the kernel field type it makes
  const char* literal;   // the value, as SQL
  Bytes bytes;           // its bytes in the record form
};

// One field of every kind: the record form the bulk fetch sends is exactly the value's
// data form (BLOB kinds: their raw form), and the same bytes sent as a received record
// store the same value.
TEST(Records, TheRecordFormsAreExactBytesInBothDirections) {
  const FormCase cases[] = {
      {"BOOLEAN", 2, "1", B({1, 0, 1})},
      {"BYTE", 3, "200", B({1, 0, 200})},
      {"SHORT", 4, "-2", B({1, 0, 0xFF, 0xFE})},
      {"LONG", 8, "NULL", B({1, 1})},
      {"ULONG", 9, "4000000000", B({1, 0, 0xEE, 0x6B, 0x28, 0x00})},
      {"LLONG", 10, "-5", B({1, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFB})},
      {"FLOAT", 12, "0.5", B({1, 0, 0x3F, 0x00, 0x00, 0x00})},
      {"DOUBLE", 13, "1.5", B({1, 0, 0x3F, 0xF8, 0, 0, 0, 0, 0, 0})},
      {"DATE", 16, "12345", B({1, 0, 0, 0, 0x30, 0x39})},
      {"STRING(10)", 19, "'abc'", B({1, 0, 0, 0, 0, 3, 1, 'a', 'b', 'c'})},
      {"TEXT", 24, "'h\xC3\xA9'", B({1, 0, 0, 0, 0, 2, 0, 'h', 0, 0xE9, 0})},
      {"BLOB", 23, "x'010203'", B({0, 0, 0, 0, 3, 1, 2, 3})},
      {"BLOB", 23, "NULL", B({1})},
      {"PICTURE", 25, "x'FF'", B({0, 0, 0, 0, 1, 0xFF})},
  };
  SessionServer server;
  Client client(server);
  const uint32_t db = client.CreateDatabase("forms");
  int n = 0;
  for (const FormCase& c : cases) {
    SCOPED_TRACE(c.declared + std::string(" ") + c.literal);
    const std::string table = "F" + std::to_string(++n);
    client.Sql(db, "CREATE TABLE " + table + " (v " + c.declared + ")");
    client.Sql(db, "INSERT INTO " + table + " (v) VALUES (" + c.literal + ")");
    const uint32_t t = client.Table(db, table);
    Reply field = client.Named(t, kGetFieldByName, "v");
    ASSERT_TRUE(field.IsOK());
    field.Proxy();
    EXPECT_EQ(field.U32(), c.type);

    Reply fetched = client.BulkFetch(t, 'f', 0, 1);
    ASSERT_EQ(fetched.methodCode, kBulkFetchReply);
    Bytes expected = B({1, 0, 0, 0, 1});  // found, one record
    expected.insert(expected.end(), c.bytes.begin(), c.bytes.end());
    EXPECT_EQ(fetched.Params(), expected);

    // The same bytes as a received record: a new record that reads back the same.
    Request add = client.Make(t, kAddRecord);
    add.U16(1).U16(1).Data(c.bytes);
    Reply added = client.Call(add);
    ASSERT_TRUE(added.IsOK()) << added.Error().text;
    EXPECT_EQ(added.U32(), 2u);
    EXPECT_EQ(added.Left(), 0u);
    Reply again = client.BulkFetch(t, 'd', 1, 1);
    EXPECT_EQ(again.Params(), expected);
  }
}

TEST(Records, AddAndUpdateEchoTheSystemAndMethodFields) {
  SessionServer server;
  Client client(server);
  const uint32_t db = client.CreateDatabase("echo");
  for (int16_t kind : {0, 1}) {
    SCOPED_TRACE(kind);
    const std::string name = "E" + std::to_string(kind);
    const uint32_t t = client.NewTable(db, name, kind);
    ASSERT_NE(t, 0u);
    client.NewField(t, "a", 8, 1);                 // Long, nullable
    client.NewField(t, "twice", 8, 1, "a * 2");    // a method field
    client.NewField(t, "label", 19, 1, "'n' || a");  // String: a method field of text
    Request add = client.Make(t, kAddRecord);
    Record(add, {{1, I32(21)}});
    Reply added = client.Call(add);
    ASSERT_TRUE(added.IsOK()) << added.Error().text;
    const uint32_t recID = added.U32();
    EXPECT_EQ(recID, 1u);
    if (kind == 1) {
      // The new record's RecID (u32) and OID (the table's id over the RecID).
      EXPECT_TRUE(added.Bool());
      EXPECT_FALSE(added.Bool());
      EXPECT_EQ(added.U32(), recID);
      EXPECT_TRUE(added.Bool());
      EXPECT_FALSE(added.Bool());
      EXPECT_EQ(uint64_t(added.I64()) & 0xFFFFFFFFu, recID);
    }
    EXPECT_TRUE(added.Bool());
    EXPECT_FALSE(added.Bool());
    EXPECT_EQ(added.I32(), 42);
    EXPECT_TRUE(added.Bool());
    EXPECT_FALSE(added.Bool());
    EXPECT_EQ(added.Str(), "n21");
    EXPECT_EQ(added.Left(), 0u);

    // A value sent for a method field is not stored: SQLite computes it.
    Request update = client.Make(t, kUpdateRecord);
    update.U32(recID);
    Record(update, {{1, I32(5)}, {2, I32(1000)}});
    Reply updated = client.Call(update);
    ASSERT_TRUE(updated.IsOK()) << updated.Error().text;
    updated.Bool();
    updated.Bool();
    EXPECT_EQ(updated.I32(), 10);
    updated.Bool();
    updated.Bool();
    EXPECT_EQ(updated.Str(), "n5");
    EXPECT_EQ(updated.Left(), 0u);

    // UpdateAllRecords answers nothing after the header.
    Request all = client.Make(t, kUpdateAllRecords);
    all.Bool(false);
    Record(all, {{1, I32(7)}});
    Reply updatedAll = client.Call(all);
    ASSERT_TRUE(updatedAll.IsOK()) << updatedAll.Error().text;
    EXPECT_EQ(updatedAll.paramCount, 0);
    Reply fetched = client.BulkFetch(t, 'f', 0, 1);
    ASSERT_TRUE(fetched.Bool());
    ASSERT_EQ(fetched.U32(), 1u);
    if (kind == 1) {
      fetched.Bool();
      fetched.Bool();
      EXPECT_EQ(fetched.U32(), recID);  // RecID, then OID
      fetched.Bool();
      fetched.Bool();
      fetched.I64();
    }
    fetched.Bool();
    fetched.Bool();
    EXPECT_EQ(fetched.I32(), 7);
    fetched.Bool();
    fetched.Bool();
    EXPECT_EQ(fetched.I32(), 14);
  }
}

// The refusals that must come before anything is read or changed.
TEST(Records, RefusalsComeBeforeAnythingChanges) {
  SessionServer server;
  Client client(server);
  const uint32_t db = client.CreateDatabase("refusals");
  client.Sql(db, "CREATE TABLE T (a INTEGER, b INTEGER)");
  client.Sql(db, "INSERT INTO T (a, b) VALUES (1, 1), (2, 2), (3, 3)");
  const uint32_t t = client.Table(db, "T");
  struct Case {
    const char* what;
    std::function<void(Request&)> body;
    uint32_t code;
    uint32_t method;
  };
  const Case cases[] = {
      // A field index that names no field, after a good one.
      {"AddRecord index 9", [](Request& r) { Record(r, {{1, I64(99)}, {9, I64(1)}}); }, 0x8050B, kAddRecord},
      {"UpdateRecord index 0",
       [](Request& r) { Record(r.U32(1), {{1, I64(99)}, {0, I64(1)}}); }, 0x8050B, kUpdateRecord},
      // An unknown RecID is refused before the record is read (its bad index never seen).
      {"UpdateRecord RecID 77", [](Request& r) { Record(r.U32(77), {{9, I64(1)}}); }, 0x70505, kUpdateRecord},
      {"UpdateRecord RecID 0", [](Request& r) { Record(r.U32(0), {{1, I64(99)}}); }, 0x70505, kUpdateRecord},
      // RecID 0 would be whichever record the shared table stands on.
      {"DeleteRecord RecID 0", [](Request& r) { r.U32(0); }, 0x82520, kDeleteRecord},
      // A BLOB size past the request, and a value cut short: malformed.
      {"UpdateAllRecords cut short",
       [](Request& r) { r.Bool(false).U16(2).U16(1).BeginCompound().Bool(true).Bool(false).I64(99).EndCompound().U16(2).Bool(true); },
       0x82515, kUpdateAllRecords},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Request r = client.Make(t, c.method);
    c.body(r);
    EXPECT_EQ(ErrorCode(client.Call(r)), c.code);
    EXPECT_TRUE(client.Call(client.Id(), kPing).IsOK());
  }
  // Nothing changed, and nothing half-received is written by a later change.
  Request all = client.Make(t, kUpdateAllRecords);
  all.Bool(false);
  Record(all, {{2, I64(5)}});
  ASSERT_TRUE(client.Call(all).IsOK());
  Reply rows = client.BulkFetch(t, 'f', 0, 10);
  EXPECT_EQ(IntegerRecords(rows, 2), (std::vector<int64_t>{1, 5, 2, 5, 3, 5}));
}

// The record buffer of a kernel table is shared by the sessions: a receive that fails
// part-way in one session leaves nothing another session's UpdateAllRecords would write
// into every record.
TEST(Records, AFailedReceiveLeavesNothingInTheSharedRecordBuffer) {
  SessionServer server;
  Client first(server);
  const uint32_t db = first.CreateDatabase("shared");
  first.Sql(db, "CREATE TABLE T (a INTEGER, b INTEGER, p BLOB)");
  first.Sql(db, "INSERT INTO T (a, b) VALUES (1, 1), (2, 2), (3, 3)");
  const uint32_t t = first.Table(db, "T");
  Client second(server);
  const uint32_t db2 = second.OpenDatabase("shared");
  const uint32_t t2 = second.Table(db2, "T");

  // a = 99 goes first, then a BLOB whose size runs past the request.
  Request broken = first.Make(t, kUpdateRecord);
  broken.U32(2).U16(2).U16(1);
  I64(99)(broken);
  broken.U16(3).Bool(false).U32(1000).Data(B({1, 2, 3}));
  EXPECT_EQ(ErrorCode(first.Call(broken)), 0x82515u);
  Request badIndex = first.Make(t, kAddRecord);
  Record(badIndex, {{1, I64(99)}, {4, I64(0)}});
  EXPECT_EQ(ErrorCode(first.Call(badIndex)), 0x8050Bu);

  Request all = second.Make(t2, kUpdateAllRecords);
  all.Bool(false);
  Record(all, {{2, I64(7)}});
  ASSERT_TRUE(second.Call(all).IsOK());
  Reply fetched = second.BulkFetch(t2, 'f', 0, 10);
  ASSERT_TRUE(fetched.Bool());
  ASSERT_EQ(fetched.U32(), 3u);
  for (int64_t expected : {1, 2, 3}) {
    fetched.Bool();
    fetched.Bool();
    EXPECT_EQ(fetched.I64(), expected);  // a
    fetched.Bool();
    fetched.Bool();
    EXPECT_EQ(fetched.I64(), 7);  // b
    EXPECT_TRUE(fetched.Bool());  // p is NULL
  }
  EXPECT_EQ(first.Count(t), 3u);
}

// A field command's change of the shared record buffer belongs to its session's request
// alone: no record command writes it later, another session's least of all (each record
// command writes the values its own request sends).
TEST(Records, AFieldCommandsChangeIsWrittenByNoLaterRecordCommand) {
  SessionServer server;
  Client first(server);
  const uint32_t db = first.CreateDatabase("buffer");
  first.Sql(db, "CREATE TABLE T (a INTEGER, b INTEGER)");
  first.Sql(db, "INSERT INTO T (a, b) VALUES (1, 1), (2, 2)");
  const uint32_t t = first.Table(db, "T");
  Reply field = first.Named(t, kGetFieldByName, "a");
  ASSERT_TRUE(field.IsOK());
  const uint32_t a = field.Proxy();
  Client second(server);
  const uint32_t t2 = second.Table(second.OpenDatabase("buffer"), "T");
  using namespace methods;
  auto values = [&] {
    Reply fetched = second.BulkFetch(t2, 'f', 0, 10);
    return IntegerRecords(fetched, 2);
  };

  // Each command of the other session, with what it does to the values (a, b by record).
  using Values = std::vector<int64_t>;
  const struct {
    const char* command;
    std::function<Request()> request;
    std::function<void(Values&)> effect;
  } others[] = {
      {"UpdateAllRecords", [&] { Request r = second.Make(t2, kUpdateAllRecords); Record(r.Bool(false), {{2, I64(7)}}); return r; },
       [](Values& v) { v[1] = v[3] = 7; }},
      {"UpdateRecord", [&] { Request r = second.Make(t2, kUpdateRecord); Record(r.U32(1), {{2, I64(8)}}); return r; },
       [](Values& v) { v[1] = 8; }},
      {"AddRecord", [&] { Request r = second.Make(t2, kAddRecord); Record(r, {{2, I64(9)}}); return r; },
       [](Values& v) { v.insert(v.end(), {INT64_MIN, 9}); }},
  };
  Values expected = {1, 1, 2, 2};
  for (const auto& other : others) {
    SCOPED_TRACE(other.command);
    ASSERT_TRUE(first.Call(Request(a, Field::kPutValue).BeginValue(10, 0, false, false).I64(99).EndCompound()).IsOK());
    ASSERT_TRUE(second.Call(other.request()).IsOK());
    other.effect(expected);
    EXPECT_EQ(values(), expected);
  }
  // Nor does the session's own next record command.
  ASSERT_TRUE(first.Call(Request(a, Field::kPutValue).BeginValue(10, 0, false, false).I64(99).EndCompound()).IsOK());
  Request mine = first.Make(t, kUpdateAllRecords);
  Record(mine.Bool(false), {{2, I64(5)}});
  ASSERT_TRUE(first.Call(mine).IsOK());
  EXPECT_EQ(values(), (std::vector<int64_t>{1, 5, 2, 5, INT64_MIN, 5}));
}

// With PrivilegesEnable on, each record command needs its bit on the database; the file
// commands that only read need READ, which every grant here holds.
TEST(Records, EachRecordCommandNeedsItsPrivilege) {
  ServerOptions options;
  options.privilegesEnable = true;
  SessionServer server(options);
  Client admin(server);
  const uint32_t db = admin.CreateDatabase("guarded");
  admin.Sql(db, "CREATE TABLE T (a INTEGER)");
  admin.Sql(db, "INSERT INTO T (a) VALUES (1), (2), (3)");
  admin.Sql(db, "CREATE USER bob PASSWORD 'bobs-pw'");
  const std::string tiny = "LKDUMP\t1\nEND\n";
  struct Command {
    const char* name;
    uint32_t need;  // 0: none
    std::function<void(Request&)> body;
    uint32_t code;
  };
  const Command commands[] = {
      {"INSERT", 2, [](Request& r) { Record(r, {{1, I64(9)}}); }, kAddRecord},
      {"INSERT", 2, [&](Request& r) { r.U32(0).U64(2).Data("7\n", 2).U32(0).U32(0); }, kImport},
      {"INSERT", 2, [&](Request& r) { r.U64(tiny.size()).Data(tiny.data(), tiny.size()).U8(0).Str(""); }, kLoadDump},
      {"UPDATE", 4, [](Request& r) { Record(r.U32(1), {{1, I64(8)}}); }, kUpdateRecord},
      {"UPDATE", 4, [](Request& r) { Record(r.Bool(false), {{1, I64(8)}}); }, kUpdateAllRecords},
      {"DELETE", 8, [](Request& r) { r.U32(3); }, kDeleteRecord},
      {"DELETE", 8, [](Request& r) { r.Bool(true).U8(1).U32(1).U32(2); }, kDeleteAllRecords},
      {"", 0, [](Request& r) { r.U8(1).I16(0).Bool(false).I16(0).Str(""); }, kDump},
      {"", 0, [](Request& r) { r.U32(0).U32(0); }, kExport},
      {"", 0, [](Request& r) { r.I16(1).Bool(false); }, kDiagnose},
  };
  // bob's rights on the database, written by the administrator into the system database.
  const uint32_t master = admin.OpenDatabase("master");
  // READ (1) with each: the cursor's select reads.
  for (uint32_t granted : {3u, 5u, 9u, 1u}) {
    SCOPED_TRACE(granted);
    admin.Sql(master, "DELETE FROM sysprivilege WHERE object_type = 1 AND sysuser_ptr IN "
                      "(SELECT RecID FROM sysuser WHERE name = 'bob')");
    admin.Sql(master, "INSERT INTO sysprivilege (sysuser_ptr, privilege_flag, privilege_option, object_type, "
                      "object_name, parentobject_ptr) SELECT u.RecID, " + std::to_string(granted) +
                      ", 0, 1, 'guarded', p.RecID FROM sysuser u, sysprivilege p WHERE u.name = 'bob' AND "
                      "p.sysuser_ptr = u.RecID AND p.object_type = 0");
    // Logged in with 0x310, so that files travel inside the packets.
    auto connection = sessions::Open(server.port());
    ASSERT_TRUE(connection->Call(sessions::LoginRequest(connection->ConnectionId(), "bobs-pw", 0x310, "utf-16", 1, "bob"))
                    .IsOK());
    Client bob(std::move(connection));
    Request open(bob.Id(), kNewSqlDatabase, 0x310);
    const uint32_t mine = bob.Call(open).objectId;
    ASSERT_TRUE(bob.c->Call(Request(mine, kPutLocation, 0x310).Str16(lclient::Utf16("guarded"))).IsOK());
    ASSERT_TRUE(bob.c->Call(Request(mine, kOpen, 0x310)).IsOK());
    const uint32_t t = bob.c->Call(Request(mine, kGetTableByName, 0x310).Str16(lclient::Utf16("T"))).Proxy();
    for (const Command& c : commands) {
      SCOPED_TRACE(c.code);
      const uint32_t before = admin.Count(admin.Table(db, "T"));
      Request r(t, c.code, 0x310);
      c.body(r);
      Reply reply = bob.c->Call(r);
      if (c.need && !(c.need & granted)) {
        ASSERT_TRUE(reply.IsError());
        Reply::ErrorInfo e = reply.Error();
        EXPECT_EQ(e.code, 0x82519u);
        EXPECT_NE(e.text.find(c.name), std::string::npos) << e.text;
        EXPECT_EQ(admin.Count(admin.Table(db, "T")), before);
      } else {
        EXPECT_TRUE(reply.IsOK()) << reply.Error().text;
      }
    }
    // A cursor's table part asks the same of its database.
    Reply selected = bob.c->Call(Request(mine, kSqlSelect, 0x310).Str16(lclient::Utf16("SELECT a FROM T"))
                                     .I16(2).I16(3).I16(1).U32(0));
    ASSERT_TRUE(selected.IsOK()) << selected.Error().text;
    ASSERT_TRUE(selected.Bool());
    Request add(selected.Proxy(), kAddRecord, 0x310);
    Reply added = bob.c->Call(Record(add, {{1, I64(4)}}));
    if (granted & 2) {
      EXPECT_TRUE(added.IsOK()) << added.Error().text;
    } else {
      EXPECT_EQ(ErrorCode(added), 0x82519u);
    }
  }
}

TEST(Records, EofAndBofAnswerAtTheClientsRecord) {
  SessionServer server;
  Client client(server);
  const uint32_t db = client.CreateDatabase("ends");
  client.Sql(db, "CREATE TABLE T (a INTEGER)");
  client.Sql(db, "INSERT INTO T (a) VALUES (1), (2), (3)");
  const uint32_t t = client.Table(db, "T");
  struct Case {
    uint32_t recID;
    bool eof, bof;
  };
  for (const Case& c : {Case{3, false, false}, Case{1, false, false}, Case{9, true, true}}) {
    SCOPED_TRACE(c.recID);
    // Another record first: the answer follows the record the client names.
    ASSERT_TRUE(client.Call(client.Make(t, kPutRecID).U32(2)).Bool());
    Reply eof = client.Call(client.Make(t, kGetEOF).U32(c.recID));
    ASSERT_TRUE(eof.IsOK());
    EXPECT_EQ(eof.Bool(), c.eof);
    Reply bof = client.Call(client.Make(t, kGetBOF).U32(c.recID));
    ASSERT_TRUE(bof.IsOK());
    EXPECT_EQ(bof.Bool(), c.bof);
  }
}

TEST(Records, TheStructureListsEveryFieldWithItsObject) {
  SessionServer server;
  Client client(server);
  const uint32_t db = client.CreateDatabase("structure");
  const uint32_t t = client.NewTable(db, "S", 1);
  client.NewField(t, "a", 10, 1);
  client.NewField(t, "s", 19, 1);
  client.NewField(t, "m", 10, 1, "a + 1");
  Request add = client.Make(t, kAddRecord);
  ASSERT_TRUE(client.Call(Record(add, {{1, I64(3)}})).IsOK());
  std::vector<uint32_t> ids;
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    Reply r = client.Call(t, kStructure);
    ASSERT_EQ(r.methodCode, kStructureReply);
    EXPECT_EQ(r.U16(), 3);  // fields
    EXPECT_EQ(r.U16(), 1);  // the system-field indicator
    EXPECT_EQ(r.U32(), 1u);  // records
    const char* names[] = {"RecID", "OID", "a", "s", "m"};
    const uint32_t types[] = {28, 29, 10, 19, 10};
    for (int i = 0; i < 5; ++i) {
      FieldEntry e = ReadFieldEntry(r);
      EXPECT_EQ(e.name, names[i]);
      EXPECT_EQ(e.type, types[i]);
      EXPECT_EQ(e.isMethod, i == 4);
      EXPECT_NE(e.proxy, 0u);
      if (pass == 0)
        ids.push_back(e.proxy);
      else
        EXPECT_EQ(e.proxy, ids[size_t(i)]);  // the same objects, none made again
    }
    EXPECT_EQ(r.Left(), 0u);
  }
  // The field object of get_Field is the one the structure made.
  Reply field = client.Named(t, kGetFieldByName, "s");
  EXPECT_EQ(field.Proxy(), ids[3]);
  const std::string logs = server.Logs();
  const std::string line = "LString 's' remoteID " + std::to_string(ids[3]) + " registered.";
  ASSERT_NE(logs.find(line), std::string::npos);
  EXPECT_EQ(logs.find(line), logs.rfind(line));
}

}  // namespace

namespace {

// The values of T.a in the database file alone, as a power loss would leave it: the file is
// copied without its write-ahead log and read with SQLite. A file alone without T is a
// failure unless tableMayBeMissing (then: no values).
std::vector<int64_t> ValuesInTheFileAlone(const sessions::SessionServer& server, const std::string& name,
                                          bool tableMayBeMissing = false) {
  std::string file;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(server.folder())) {
    std::string base = entry.path().filename().string();
    for (char& ch : base) ch = char(std::tolower(static_cast<unsigned char>(ch)));
    if (base == name + ".lrdb") file = entry.path().string();
  }
  EXPECT_FALSE(file.empty()) << name;
  const std::string copy = server.folder() + "/alone-" + name + ".db";
  std::filesystem::copy_file(file, copy, std::filesystem::copy_options::overwrite_existing);
  std::vector<int64_t> values;
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open_v2(copy.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT a FROM T ORDER BY rowid", -1, &s, nullptr) == SQLITE_OK)
    while (sqlite3_step(s) == SQLITE_ROW) values.push_back(sqlite3_column_int64(s, 0));
  else if (!tableMayBeMissing)
    ADD_FAILURE() << sqlite3_errmsg(db);
  sqlite3_finalize(s);
  sqlite3_close(db);
  std::filesystem::remove(copy);
  return values;
}

}  // namespace

// With FlushEachDataChanges on, each record command's change is in the database file itself
// (not only in its log) when the OK reply arrives.
TEST(Records, EachChangeIsFlushedBeforeItsReply) {
  ServerOptions options;
  options.flushEachDataChanges = true;
  SessionServer server(options);
  Client client(server);
  const uint32_t db = client.CreateDatabase("flushed");
  client.Sql(db, "CREATE TABLE T (a INTEGER)");
  const uint32_t t = client.Table(db, "T");
  struct Step {
    const char* what;
    uint32_t code;
    std::function<void(Request&)> body;
    std::vector<int64_t> after;
  };
  const Step steps[] = {
      {"AddRecord", kAddRecord, [](Request& r) { Record(r, {{1, I64(1)}}); }, {1}},
      {"AddRecord", kAddRecord, [](Request& r) { Record(r, {{1, I64(2)}}); }, {1, 2}},
      {"AddRecord", kAddRecord, [](Request& r) { Record(r, {{1, I64(3)}}); }, {1, 2, 3}},
      {"UpdateRecord", kUpdateRecord, [](Request& r) { Record(r.U32(2), {{1, I64(20)}}); }, {1, 20, 3}},
      {"UpdateAllRecords", kUpdateAllRecords, [](Request& r) { Record(r.Bool(false), {{1, I64(7)}}); }, {7, 7, 7}},
      {"DeleteRecord", kDeleteRecord, [](Request& r) { r.U32(1); }, {7, 7}},
      {"DeleteAllRecords", kDeleteAllRecords, [](Request& r) { r.Bool(false); }, {}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    Request r = client.Make(t, step.code);
    step.body(r);
    Reply reply = client.Call(r);
    ASSERT_TRUE(reply.IsOK()) << reply.Error().text;
    EXPECT_EQ(ValuesInTheFileAlone(server, "flushed"), step.after);
  }
}

// A database object's release leaves its file's checkpoint to the kernel's checkpointer,
// while another object keeps the database open (a last close would fold the log in
// itself): soon after, the file alone holds what was committed.
TEST(Records, AReleaseHasTheLogFoldedIntoTheFileSoonAfter) {
  SessionServer server;
  Client client(server), other(server);
  const uint32_t db = client.CreateDatabase("released");
  client.Sql(db, "CREATE TABLE T (a INTEGER)");
  client.Sql(db, "INSERT INTO T (a) VALUES (1), (2), (3)");
  other.OpenDatabase("released");
  ASSERT_TRUE(client.Call(db, kRelease).IsOK());
  const std::vector<int64_t> committed = {1, 2, 3};
  std::vector<int64_t> alone;
  for (int i = 0; i < 100 && alone != committed; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    alone = ValuesInTheFileAlone(server, "released", true);
  }
  EXPECT_EQ(alone, committed);
}
