// Cursors kept on the server: their registration and release, the generated cursor
// commands, Prepare and Execute through the client-statement path, ownership, and the
// table part a cursor shares with tables.
#include <string>

#include "MethodCodes.h"
#include "TableClient.h"

namespace {

using namespace tables;
using sessions::SessionServer;

using namespace methods;

void Fill(Client& client, uint32_t db) {
  client.Sql(db, "CREATE TABLE T (a INTEGER)");
  client.Sql(db, "CREATE TABLE U (a INTEGER)");
  client.Sql(db, "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 10) "
                 "INSERT INTO T (a) SELECT 10 * x FROM c");
}

TEST(Cursors, ACursorIsRegisteredUnderItsTableAndReleasedOnce) {
  SessionServer server;
  Client client(server);
  const uint32_t db = client.CreateDatabase("release");
  Fill(client, db);
  const uint32_t cursor = client.Cursor(db, "SELECT a FROM T WHERE a > 50");
  ASSERT_NE(cursor, 0u);
  const std::string id = std::to_string(cursor);
  EXPECT_NE(server.Logs().find("Cursor 'T' remoteID " + id + " registered."), std::string::npos);
  Reply released = client.Call(cursor, kRelease);
  ASSERT_TRUE(released.IsOK());
  EXPECT_EQ(released.paramCount, 0);
  EXPECT_EQ(released.Left(), 0u);
  EXPECT_NE(server.Logs().find("Cursor 'T' remoteID " + id + " unregistered."), std::string::npos);
  // Out of the database's cursor array: closing it warns of no leftover.
  ASSERT_TRUE(client.Call(db, kClose).IsOK());
  EXPECT_EQ(server.Logs().find("was not deleted"), std::string::npos);
  // The id is gone: a second release ends the session.
  client.c->Send(Request(cursor, kRelease));
  Reply notice = client.c->Receive();
  ASSERT_TRUE(notice.IsNotice());
  EXPECT_EQ(notice.Error().code, 0x82513u);
  EXPECT_TRUE(client.c->WaitForClose());
}

struct CommandCase {
  const char* name;
  uint32_t code;
  std::function<void(Request&)> body;
  std::function<void(Reply&)> check;
};

TEST(Cursors, TheGeneratedCommandsReachTheKernelCursor) {
  SessionServer server;
  Client client(server);
  const uint32_t db = client.CreateDatabase("commands");
  Fill(client, db);
  const uint32_t cursor = client.Cursor(db, "SELECT a FROM T ORDER BY a");
  const uint32_t changeable = client.Cursor(db, "SELECT a FROM T", 3);
  const auto none = [](Request&) {};
  const auto isTrue = [](Reply& r) { EXPECT_TRUE(r.Bool()); };
  const auto isFalse = [](Reply& r) { EXPECT_FALSE(r.Bool()); };
  const auto u32Is = [](uint32_t v) { return [v](Reply& r) { EXPECT_EQ(r.U32(), v); }; };
  const auto bare = [](Reply& r) { EXPECT_EQ(r.paramCount, 0); };
  const CommandCase cases[] = {
      {"get_Position", Cursor::kGetPosition, none, u32Is(1)},
      {"put_Position 3", Cursor::kPutPosition, [](Request& r) { r.U32(3); }, isTrue},
      {"get_Position", Cursor::kGetPosition, none, u32Is(3)},
      {"put_Position 99", Cursor::kPutPosition, [](Request& r) { r.U32(99); }, isFalse},
      {"LastRecord_ODBC", Cursor::kLastRecordODBC, none, isTrue},
      {"NextRecord_ODBC", Cursor::kNextRecordODBC, none, isFalse},
      {"PrevRecord_ODBC", Cursor::kPrevRecordODBC, none, isTrue},
      {"get_Position", Cursor::kGetPosition, none, u32Is(9)},
      {"FirstRecord_ODBC", Cursor::kFirstRecordODBC, none, isTrue},
      {"get_Query", Cursor::kGetQuery, none, [](Reply& r) { EXPECT_EQ(r.Str(), "SELECT a FROM T ORDER BY a"); }},
      {"get_IsReadOnly", Cursor::kGetIsReadOnly, none, isTrue},
      {"CanInsert", Cursor::kCanInsert, none, isFalse},
      {"CanUpdate", Cursor::kCanUpdate, none, isFalse},
      {"CanDelete", Cursor::kCanDelete, none, isFalse},
      {"ToArraySet", Cursor::kToArraySet, none,
       [](Reply& r) {
         EXPECT_TRUE(r.Bool());
         EXPECT_EQ(r.U8(), 1);  // an array set
         ASSERT_EQ(r.U32(), 10u);
         for (uint32_t i = 1; i <= 10; ++i) EXPECT_EQ(r.U32(), i);
       }},
      {"ReduceSelection 5 9", Cursor::kReduceSelection, [](Request& r) { r.U32(5).U32(9); }, bare},
      {"get_RecordCount", kRecordCount, none, u32Is(5)},
      {"DropRecord", Cursor::kDropRecord, none, bare},
      {"get_RecordCount", kRecordCount, none, u32Is(4)},
      // A table parameter of the wrong kind reaches the kernel as no table.
      {"put_Table database", Cursor::kPutTable, [db](Request& r) { r.Proxy(db); }, bare},
      {"get_Table", Cursor::kGetTable, none, u32Is(0)},
  };
  for (const CommandCase& c : cases) {
    SCOPED_TRACE(c.name);
    Request r = client.Make(cursor, c.code);
    c.body(r);
    Reply reply = client.Call(r);
    ASSERT_TRUE(reply.IsOK()) << reply.Error().text;
    c.check(reply);
    EXPECT_EQ(reply.Left(), 0u);
  }
  for (uint32_t code : {Cursor::kGetIsReadOnly, Cursor::kCanInsert, Cursor::kCanUpdate, Cursor::kCanDelete}) {
    Reply r = client.Call(changeable, code);
    ASSERT_TRUE(r.IsOK());
    EXPECT_EQ(r.Bool(), code != Cursor::kGetIsReadOnly);
  }
  // get_Table: the table's object, the same one the database hands out.
  Reply table = client.Call(changeable, Cursor::kGetTable);
  ASSERT_TRUE(table.IsOK());
  const uint32_t t = table.Proxy();
  ASSERT_NE(t, 0u);
  EXPECT_EQ(client.Call(changeable, Cursor::kGetTable).Proxy(), t);
  EXPECT_EQ(client.Table(db, "T"), t);
  // A code listed without a handler, and one no part knows: "Wrong request", the session stays.
  EXPECT_EQ(ErrorCode(client.Call(cursor, Cursor::kCodeF71782E1)), 0xA000u);
  EXPECT_EQ(ErrorCode(client.Call(cursor, 0x12345678)), 0xA000u);
  EXPECT_TRUE(client.Call(client.Id(), kPing).IsOK());
  // The lines of all commands name the cursor's table.
  const std::string logs = server.Logs();
  EXPECT_NE(logs.find("I_Cursor 'T' get_Position."), std::string::npos);
  EXPECT_NE(logs.find("I_Cursor 'T' ReduceSelection."), std::string::npos);
}

TEST(Cursors, PrepareTakesOneSelectThroughTheClientPath) {
  SessionServer server;
  Client client(server);
  const uint32_t db = client.CreateDatabase("prepare");
  Fill(client, db);
  const uint32_t cursor = client.Cursor(db, "SELECT a FROM T");
  for (const char* text : {"DELETE FROM T", "SELECT a FROM T; DELETE FROM T", "ATTACH DATABASE 'x.db' AS x",
                           "PRAGMA writable_schema = 1", "INSERT INTO T (a) VALUES (1) RETURNING a",
                           "SHOW VARIABLE Port", "SELECT a FROM T WHERE a = ?"}) {
    SCOPED_TRACE(text);
    Reply r = client.Call(client.Make(cursor, Cursor::kPrepare).Str16(lclient::Utf16(text)));
    ASSERT_TRUE(r.IsError());
    EXPECT_TRUE(r.Error().code == 0x51505u || r.Error().code == 0x51504u) << r.Error().text;
  }
  EXPECT_EQ(client.Count(client.Table(db, "T")), 10u);
  EXPECT_EQ(client.Count(cursor), 10u);
  Reply prepared = client.Call(client.Make(cursor, Cursor::kPrepare).Str16(lclient::Utf16("SELECT a FROM T WHERE a > 70")));
  ASSERT_TRUE(prepared.IsOK()) << prepared.Error().text;
  EXPECT_EQ(prepared.I32(), 0);
  Reply executed = client.Call(cursor, Cursor::kExecute);
  ASSERT_TRUE(executed.IsOK()) << executed.Error().text;
  EXPECT_EQ(executed.I32(), 3);
  Reply rows = client.BulkFetch(cursor, 'f', 0, 10);
  EXPECT_EQ(IntegerRecords(rows), (std::vector<int64_t>{80, 90, 100}));

  // A changeable cursor keeps its base table.
  const uint32_t changeable = client.Cursor(db, "SELECT a FROM T", 3);
  ASSERT_TRUE(client.Call(client.Make(changeable, Cursor::kPrepare).Str16(lclient::Utf16("SELECT a FROM U"))).IsOK());
  EXPECT_EQ(ErrorCode(client.Call(changeable, Cursor::kExecute)), 0x51505u);
  EXPECT_EQ(ErrorCode(client.Call(client.Make(changeable, Cursor::kPutTable).Proxy(client.Table(db, "U")))), 0x51505u);
  EXPECT_EQ(client.Count(changeable), 10u);
}

// The server-information commands count the cursors the sessions keep.
TEST(Cursors, TheServerCountsTheCursorsOfEachDatabase) {
  SessionServer server;
  Client client(server);
  Client watcher(server);
  const uint32_t db = client.CreateDatabase("counted");
  Fill(client, db);
  client.CreateDatabase("uncounted");
  auto cursorsOf = [&](const std::string& name) {
    Reply r = watcher.Call(Request(watcher.Id(), 0x30D7FBFF).Str(name));
    EXPECT_TRUE(r.IsOK());
    return r.U32();
  };
  auto currentOf = [&] {
    Reply r = watcher.Call(Request(watcher.Id(), 0xC51CDA74).U32(client.Id()));
    EXPECT_TRUE(r.IsOK());
    return r.I32();
  };
  const uint32_t a = client.Cursor(db, "SELECT a FROM T");
  client.Cursor(db, "SELECT a FROM U");
  EXPECT_EQ(cursorsOf("counted"), 2u);
  EXPECT_EQ(cursorsOf("Counted.lrdb"), 2u);
  EXPECT_EQ(cursorsOf("uncounted"), 0u);
  EXPECT_EQ(currentOf(), 2);  // the cursor's request made its database the current one
  ASSERT_TRUE(client.Call(a, kRelease).IsOK());
  EXPECT_EQ(cursorsOf("counted"), 1u);
}

TEST(Cursors, OwningNeverEndsWhatAnotherObjectServes) {
  SessionServer server;
  Client client(server);
  const uint32_t db = client.CreateDatabase("owners");
  Fill(client, db);
  const uint32_t a = client.Cursor(db, "SELECT a FROM T");
  const uint32_t b = client.Cursor(db, "SELECT a FROM T WHERE a > 50");
  EXPECT_EQ(ErrorCode(client.Call(client.Make(a, Cursor::kPutOwnsCursor).Proxy(a))), 0x51505u);
  EXPECT_EQ(ErrorCode(client.Call(client.Make(a, Cursor::kPutOwnsTable).Proxy(a))), 0x51505u);
  ASSERT_TRUE(client.Call(client.Make(a, Cursor::kPutOwnsCursor).Proxy(b)).IsOK());
  EXPECT_EQ(ErrorCode(client.Call(client.Make(b, Cursor::kPutOwnsCursor).Proxy(a))), 0x51505u);
  // The owner ends first: what it owned is still served.
  ASSERT_TRUE(client.Call(a, kRelease).IsOK());
  EXPECT_EQ(client.Count(b), 5u);
  ASSERT_TRUE(client.Call(b, kRelease).IsOK());
  // A cursor that owns a table ends; the table's object goes on.
  const uint32_t t = client.Table(db, "T");
  const uint32_t c = client.Cursor(db, "SELECT a FROM U");
  ASSERT_TRUE(client.Call(client.Make(c, Cursor::kPutOwnsTable).Proxy(t)).IsOK());
  ASSERT_TRUE(client.Call(c, kRelease).IsOK());
  EXPECT_EQ(client.Count(t), 10u);
  // An id that is not the session's is refused before the kernel.
  const uint32_t d = client.Cursor(db, "SELECT a FROM U");
  EXPECT_EQ(ErrorCode(client.Call(client.Make(d, Cursor::kPutOwnsCursor).Proxy(0x7777))), 0x82513u);
  EXPECT_TRUE(client.Call(client.Id(), kPing).IsOK());
}

TEST(Cursors, ACursorSharesTheTablePart) {
  SessionServer server;
  Client client(server);
  const uint32_t db = client.CreateDatabase("tablepart");
  Fill(client, db);
  const uint32_t system = client.NewTable(db, "S", 1);
  client.NewField(system, "v", 10, 1);
  client.Sql(db, "INSERT INTO S (v) VALUES (7), (8)");

  // The structure of a cursor: its fields, whose objects belong to the cursor.
  const uint32_t cursor = client.Cursor(db, "SELECT a, a * 2 AS b FROM T");
  Reply structure = client.Call(cursor, kStructure);
  ASSERT_EQ(structure.methodCode, kStructureReply);
  EXPECT_EQ(structure.U16(), 2);
  EXPECT_EQ(structure.U16(), 0);
  EXPECT_EQ(structure.U32(), 10u);
  const FieldEntry a = ReadFieldEntry(structure);
  EXPECT_EQ(a.name, "a");
  EXPECT_EQ(ReadFieldEntry(structure).name, "b");
  ASSERT_TRUE(client.Call(cursor, kRelease).IsOK());
  // The field object ended with the cursor: its id is no object of the session any more.
  const uint32_t t = client.Table(db, "T");
  EXPECT_EQ(ErrorCode(client.Call(client.Make(t, Table::kDropField).Proxy(a.proxy))), 0x82513u);
  EXPECT_TRUE(client.Call(client.Id(), kPing).IsOK());

  // A read-only cursor refuses a record; a changeable one adds it to its table.
  const uint32_t readOnly = client.Cursor(db, "SELECT a FROM T");
  Request add = client.Make(readOnly, kAddRecord);
  EXPECT_EQ(ErrorCode(client.Call(Record(add, {{1, I64(5)}}))), 0x51505u);
  const uint32_t changeable = client.Cursor(db, "SELECT a FROM T", 3);
  Request add2 = client.Make(changeable, kAddRecord);
  Reply added = client.Call(Record(add2, {{1, I64(5)}}));
  ASSERT_TRUE(added.IsOK()) << added.Error().text;
  EXPECT_EQ(added.U32(), 11u);  // the cursor's new position
  EXPECT_EQ(client.Count(t), 11u);

  // A cursor over a table with system fields carries them ahead of its own fields.
  const uint32_t over = client.Cursor(db, "SELECT v FROM S ORDER BY v DESC");
  Reply fetched = client.BulkFetch(over, 'f', 0, 5);
  ASSERT_TRUE(fetched.Bool());
  ASSERT_EQ(fetched.U32(), 2u);
  for (uint32_t recID : {2u, 1u}) {
    fetched.Bool();
    fetched.Bool();
    EXPECT_EQ(fetched.U32(), recID);
    fetched.Bool();
    fetched.Bool();
    EXPECT_EQ(uint64_t(fetched.I64()) & 0xFFFFFFFFu, recID);
    fetched.Bool();
    fetched.Bool();
    EXPECT_EQ(fetched.I64(), int64_t(6 + recID));
  }
  EXPECT_EQ(fetched.Left(), 0u);
}

}  // namespace
