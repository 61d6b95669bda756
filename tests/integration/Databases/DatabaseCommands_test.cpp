// The database object's own answers over the wire: what a closed object is served (the
// settings a new database is made with, the structure of a database that is not open) and
// that it reaches only a kernel database of its own; CloneDB into another database, with its
// refusals; the session's log lines of a database in use and of a database object that ends.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdio>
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
// The database stub's codes these tests send.

const uint32_t kWrongRequest = 0xA000, kNotOpen = 0x82517, kOpenElsewhere = 0x8251A, kUnknownObject = 0x82513;
// The kernel's answers: a call that needs the database open; no database; not this one.
const uint32_t kKernelNotOpen = 0x59506, kKernelNoFile = 0x59502, kKernelRefused = 0x59507;

std::string Error(const Reply& r) { return r.IsError() ? Reply(r).Error().text : std::string(); }

// The value of a setting in the catalogue of the database file at path, as SQLite reads it.
int64_t FileSetting(const std::string& path, const std::string& key) {
  sqlite3* db = nullptr;
  int64_t value = -1;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    // The server's checkpointer may still be at the file's log for a moment after its close.
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT value FROM _lk_settings WHERE key = ?", -1, &s, nullptr) == SQLITE_OK) {
      sqlite3_bind_text(s, 1, key.c_str(), -1, SQLITE_TRANSIENT);
      if (sqlite3_step(s) == SQLITE_ROW) value = sqlite3_column_int64(s, 0);
    }
    sqlite3_finalize(s);
  }
  sqlite3_close(db);
  return value;
}

// The settings a database object answers, in one line.
std::string Settings(Client& c, uint32_t db) {
  std::string out;
  Reply mode = c.Call(db, Database::kGetMode), segment = c.Call(db, Database::kGetSegmentSize), big = c.Call(db, Database::kGetBigEndian),
        format = c.Call(db, Database::kGetDateFormat), dateSep = c.Call(db, Database::kGetDateSep), timeSep = c.Call(db, Database::kGetTimeSep),
        bound = c.Call(db, Database::kGetCenturyBound);
  for (Reply* r : {&mode, &segment, &big, &format, &dateSep, &timeSep, &bound})
    if (!r->IsOK()) return "error " + Error(*r);
  out += std::to_string(mode.I16()) + " " + std::to_string(segment.U32()) + " " + std::to_string(big.Bool()) + " " +
         std::to_string(format.I16()) + " " + char(dateSep.UChar()) + " " + char(timeSep.UChar()) + " " +
         std::to_string(bound.U16());
  return out;
}

void PutSettings(Client& c, uint32_t db) {
  const Request puts[] = {Request(db, Database::kPutMode).I16(3),          Request(db, Database::kPutSegmentSize).U32(8192),
                          Request(db, Database::kPutBigEndian).Bool(true), Request(db, Database::kSetMacTypes).U32(11).U32(12).U32(13).U32(14),
                          Request(db, Database::kPutDateFormat).I16(2),    Request(db, Database::kPutDateSep).UChar(u'-'),
                          Request(db, Database::kPutTimeSep).UChar(u'.'),  Request(db, Database::kPutCenturyBound).U16(30)};
  for (const Request& r : puts) {
    Reply reply = c.Call(r);
    ASSERT_TRUE(reply.IsOK()) << std::hex << r.MethodCode() << ": " << Error(reply);
    EXPECT_EQ(reply.Left(), 0u) << std::hex << r.MethodCode();
  }
}

// On a closed object of a registered database: the file's settings are refused as not open
// (0x82517), the date and time format is the object's own and taken.
void PutClosedSettings(Client& c, uint32_t db) {
  const Request refused[] = {Request(db, Database::kPutMode).I16(3), Request(db, Database::kPutSegmentSize).U32(8192),
                             Request(db, Database::kPutBigEndian).Bool(true), Request(db, Database::kSetMacTypes).U32(11).U32(12).U32(13).U32(14)};
  for (const Request& r : refused) EXPECT_EQ(ErrorCode(c.Call(r)), 0x82517u) << std::hex << r.MethodCode();
  const Request taken[] = {Request(db, Database::kPutDateFormat).I16(2), Request(db, Database::kPutDateSep).UChar(u'-'),
                           Request(db, Database::kPutTimeSep).UChar(u'.'), Request(db, Database::kPutCenturyBound).U16(30)};
  for (const Request& r : taken) EXPECT_TRUE(c.Call(r).IsOK()) << std::hex << r.MethodCode();
}

// The first three settings of a line of Settings: mode, segment size, byte order.
std::string FileSettingsOf(const std::string& settings) {
  size_t at = 0;
  for (int i = 0; i < 3; ++i) at = settings.find(' ', at + 1);
  return settings.substr(0, at);
}

uint32_t Count(Client& c, uint32_t table) {
  Reply r = c.Call(table, Table::kGetRecordCount);
  EXPECT_TRUE(r.IsOK()) << Error(r);
  return r.IsOK() ? r.U32() : 0;
}

class Databases : public ::testing::Test {
 protected:
  std::string File(const std::string& name) const { return server.folder() + "/databases/" + name + ".lrdb"; }
  SessionServer server;
};

// Every setting of a new database goes in before Create and is the new database's: answered
// by the object, written into the file's catalogue, read again after a re-open.
TEST_F(Databases, TheSettingsGivenBeforeCreateMakeTheNewDatabase) {
  Client c(server);
  const uint32_t db = c.NewDatabase("fresh");
  const std::string defaults = Settings(c, db);
  PutSettings(c, db);
  const std::string given = "3 8192 1 2 - . 30";
  EXPECT_EQ(Settings(c, db), given);
  ASSERT_TRUE(c.Call(db, dbclient::kCreate).IsOK());
  EXPECT_EQ(Settings(c, db), given);
  ASSERT_TRUE(c.Call(db, dbclient::kClose).IsOK());
  for (const char* key : {"mode", "segment_size", "big_endian", "mac_type_1", "mac_type_4", "date_format"})
    EXPECT_NE(FileSetting(File("fresh"), key), -1) << key;
  EXPECT_EQ(FileSetting(File("fresh"), "mode"), 3);
  EXPECT_EQ(FileSetting(File("fresh"), "segment_size"), 8192);
  EXPECT_EQ(FileSetting(File("fresh"), "mac_type_1"), 11);
  EXPECT_EQ(FileSetting(File("fresh"), "mac_type_4"), 14);
  ASSERT_TRUE(c.Call(db, dbclient::kOpen).IsOK());
  EXPECT_EQ(Settings(c, db), given);
  // Another new database starts from the defaults again.
  EXPECT_EQ(Settings(c, c.NewDatabase("other")), defaults);
}

// A database object that is not open answers the structure of a closed kernel database of
// its own (nothing, and the kernel's "not open" for what would make something), the two
// codes without a command "Wrong request", and refuses what needs an open database.
TEST_F(Databases, AClosedObjectGetsTheKernelsAnswerForAClosedDatabase) {
  Client c(server);
  const uint32_t made = c.CreateDatabase("shop");
  c.CreateTable(made, "items");
  ASSERT_TRUE(c.Call(made, dbclient::kClose).IsOK());
  const uint32_t fresh = c.NewDatabase("shop");
  for (uint32_t db : {made, fresh}) {
    struct Row {
      Request request;
      uint32_t error;  // 0: OK
      std::vector<uint32_t> answer;  // u32 values after the OK header
    } rows[] = {
        {Request(db, Database::kGetTableCount), 0, {0}},
        {Request(db, Database::kGetLinkCount), 0, {0}},
        {Request(db, Database::kGetIndexStyleCount), 0, {0}},
        {Request(db, Database::kGetTableByIndex).U32(1), 0, {0}},
        {Request(db, Database::kGetTableByName).Str16(lclient::Utf16("items")), 0, {0}},
        {Request(db, Database::kGetIndexStyleByIndex).U32(1), 0, {0}},
        {Request(db, Database::kGetIndexStyleByName).Str16(lclient::Utf16("sv")), 0, {0}},
        {Request(db, dbclient::kCreateTable).Str16(lclient::Utf16("planted")).I16(0).I16(0).U32(1), kKernelNotOpen, {}},
        {Request(db, Database::kCreateIndexStyle).Str16(lclient::Utf16("sv")).Bool(false), kKernelNotOpen, {}},
        {Request(db, Database::kCode49222BFF), kWrongRequest, {}},
        {Request(db, Database::kCodeE5C3D958), kWrongRequest, {}},
        {Request(db, Database::kCode6B1E90FA), kNotOpen, {}},
        {Request(db, Database::kGetName), kNotOpen, {}},
        {Request(db, Database::kGetCentury1), kNotOpen, {}},
        {Request(db, Database::kFlush), kNotOpen, {}},
    };
    for (Row& row : rows) {
      Reply r = c.Call(row.request);
      EXPECT_EQ(ErrorCode(r), row.error) << std::hex << row.request.MethodCode() << ": " << Error(r);
      if (row.error) continue;
      for (uint32_t v : row.answer) EXPECT_EQ(r.U32(), v) << std::hex << row.request.MethodCode();
    }
    // A link's reply carries kind 1 after no link.
    for (Request r : {Request(db, Database::kGetLinkByIndex).U32(1), Request(db, Database::kGetLinkByName).Str16(lclient::Utf16("l"))}) {
      Reply link = c.Call(r);
      ASSERT_TRUE(link.IsOK()) << Error(link);
      EXPECT_EQ(link.U32(), 0u);
      EXPECT_EQ(link.I16(), 1);
    }
    Request createLink(db, Database::kCreateLink);
    createLink.Str16(lclient::Utf16("l")).I16(1).BeginCompound().U32(0).EndCompound().Bool(false).Bool(false);
    EXPECT_EQ(ErrorCode(c.Call(createLink)), kKernelNotOpen);
    Reply open = c.Call(db, Database::kGetIsOpen), remote = c.Call(db, Database::kGetIsRemote);
    ASSERT_TRUE(open.IsOK() && remote.IsOK());
    EXPECT_FALSE(open.Bool());
    EXPECT_FALSE(remote.Bool());
    // Its base database is the object itself.
    Reply base = c.Call(db, SqlDatabase::kGetBaseDatabase);
    ASSERT_TRUE(base.IsOK()) << Error(base);
    EXPECT_EQ(base.Proxy(), db);
  }
  // Open, the same object answers the database's structure again.
  ASSERT_TRUE(c.Call(made, dbclient::kOpen).IsOK());
  Reply tables = c.Call(made, Database::kGetTableCount);
  ASSERT_TRUE(tables.IsOK());
  EXPECT_EQ(tables.U32(), 1u);
  for (uint32_t code : {Database::kCode49222BFF, Database::kCodeE5C3D958, Database::kCode6B1E90FA}) EXPECT_EQ(ErrorCode(c.Call(made, code)), kWrongRequest);
}

// After Close the object's settings and structure calls reach a database of its own: the
// database another session has open keeps its settings and tables, and the closed object's
// table object reaches the database again after the next Open.
TEST_F(Databases, AClosedObjectNeverReachesTheDatabaseOthersHaveOpen) {
  Client a(server), b(server);
  const uint32_t mine = a.CreateDatabase("shared");
  const uint32_t table = a.CreateTable(mine, "t");
  ASSERT_TRUE(a.Execute(mine, "INSERT INTO t DEFAULT VALUES").IsOK());
  const uint32_t theirs = b.NewDatabase("shared");
  ASSERT_TRUE(b.Call(theirs, dbclient::kOpen).IsOK());
  const std::string before = Settings(b, theirs);
  ASSERT_TRUE(a.Call(mine, dbclient::kClose).IsOK());

  // The settings of the file are refused while the object is closed (its next Open reads the
  // file's own); its date and time format is taken.
  PutClosedSettings(a, mine);
  EXPECT_EQ(Settings(a, mine), FileSettingsOf(before) + " 2 - . 30");
  EXPECT_EQ(ErrorCode(a.Call(Request(mine, dbclient::kCreateTable).Str16(lclient::Utf16("planted")).I16(0).I16(0).U32(1))),
            kKernelNotOpen);
  EXPECT_EQ(Settings(b, theirs), before);
  EXPECT_EQ(b.Texts(theirs, "SELECT name FROM (SELECT 't' AS name) WHERE EXISTS (SELECT 1 FROM t)"),
            std::vector<std::string>{"t"});
  Reply count = b.Call(theirs, Database::kGetTableCount);
  ASSERT_TRUE(count.IsOK());
  EXPECT_EQ(count.U32(), 1u);

  // Open again, the object answers the file's settings (its date and time format is its
  // client's own, which it keeps).
  ASSERT_TRUE(a.Call(mine, dbclient::kOpen).IsOK());
  EXPECT_EQ(Settings(a, mine).substr(0, 6), before.substr(0, 6));
  EXPECT_EQ(Settings(a, mine), FileSettingsOf(before) + " 2 - . 30");
  EXPECT_EQ(FileSetting(File("shared"), "mode"), 0);
  EXPECT_EQ(Count(a, table), 1u);
}

// Two database objects of one session on one database keep a date and time format each; a
// format given to a closed object is its format after its next Open.
TEST_F(Databases, EachDatabaseObjectKeepsItsOwnDateAndTimeFormat) {
  Client c(server);
  const uint32_t first = c.CreateDatabase("formats");
  const uint32_t second = c.NewDatabase("formats");
  ASSERT_TRUE(c.Call(second, dbclient::kOpen).IsOK());
  auto sep = [&](uint32_t db) { return char(c.Call(db, Database::kGetDateSep).UChar()); };
  auto century = [&](uint32_t db) { return c.Call(db, Database::kGetCentury1).U32(); };
  const char firstSep = sep(first);
  const uint32_t firstCentury = century(first);
  ASSERT_TRUE(c.Call(Request(second, Database::kPutDateSep).UChar(u'/')).IsOK());
  ASSERT_TRUE(c.Call(Request(second, Database::kPutCentury1).U32(1800)).IsOK());
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(sep(second), '/');
    EXPECT_EQ(century(second), 1800u);
    EXPECT_EQ(sep(first), firstSep);
    EXPECT_EQ(century(first), firstCentury);
  }
  ASSERT_TRUE(c.Call(first, dbclient::kClose).IsOK());
  ASSERT_TRUE(c.Call(Request(first, Database::kPutDateSep).UChar(u'-')).IsOK());
  EXPECT_EQ(ErrorCode(c.Call(Request(first, Database::kPutSegmentSize).U32(4096))), kNotOpen);
  ASSERT_TRUE(c.Call(first, dbclient::kOpen).IsOK());
  EXPECT_EQ(sep(first), '-');
  EXPECT_EQ(sep(second), '/');
  Reply segment = c.Call(first, Database::kGetSegmentSize);
  ASSERT_TRUE(segment.IsOK());
  EXPECT_NE(segment.U32(), 4096u);
}

// What needs an open database, asked of an object whose database is not open (never opened,
// or closed), is refused with the kernel's "not open" naming the object and saying what
// opens it again.
TEST_F(Databases, AnObjectWhoseDatabaseIsNotOpenSaysWhatOpensIt) {
  Client c(server);
  auto saysWhatToDo = [](const Reply& r, const std::string& name) {
    EXPECT_EQ(ErrorCode(r), kKernelNotOpen);
    const std::string text = Error(r);
    EXPECT_NE(text.find("'" + name + "'"), std::string::npos) << text;
    EXPECT_NE(text.find("not open"), std::string::npos) << text;
    EXPECT_NE(text.find("Open"), std::string::npos) << text;
    EXPECT_EQ(text.find("''"), std::string::npos) << text;
  };
  const uint32_t fresh = c.NewDatabase("nothing_yet");
  saysWhatToDo(c.Call(Request(fresh, dbclient::kCreateTable).Str16(lclient::Utf16("t")).I16(0).I16(0).U32(1)), "(none)");
  saysWhatToDo(c.Call(Request(fresh, Database::kCreateIndexStyle).Str16(lclient::Utf16("sv")).Bool(false)), "(none)");

  const uint32_t db = c.CreateDatabase("kept");
  const uint32_t table = c.CreateTable(db, "t");
  ASSERT_TRUE(c.Call(db, dbclient::kClose).IsOK());
  Reply r = c.Call(Request(db, dbclient::kCreateTable).Str16(lclient::Utf16("u")).I16(0).I16(0).U32(1));
  saysWhatToDo(r, "kept");
  ASSERT_TRUE(c.Call(db, dbclient::kOpen).IsOK());
  EXPECT_EQ(Count(c, table), 0u);
  EXPECT_EQ(Count(c, table), 0u);
}

// CloneDB into another database makes the open database of the given object a copy of this
// one: the same tables and rows as SQL reads them in both, or the tables alone; the given
// object's table of a name the copy has reaches the new table. Refused: the database itself,
// a closed object, a database another session has open too, the system database, and an
// object that is no database; each refusal leaves the target as it was.
TEST_F(Databases, CloneDBIntoAnotherDatabaseCopiesItAndRefusesWhereItMust) {
  Client a(server);
  const uint32_t source = a.CreateDatabase("source");
  a.CreateField(a.CreateTable(source, "people"), "name", 19, 1, 40);
  const uint32_t notes = a.CreateTable(source, "notes");
  a.CreateField(notes, "body", 19, 1, 40);
  for (const char* sql : {"INSERT INTO people(name) VALUES('ada'), ('bob'), (NULL)", "INSERT INTO notes(body) VALUES('n1')"})
    ASSERT_TRUE(a.Execute(source, sql).IsOK());
  const uint32_t target = a.CreateDatabase("target");
  const uint32_t theirPeople = a.CreateTable(target, "people");
  a.CreateTable(target, "gone");
  ASSERT_TRUE(a.Execute(target, "INSERT INTO people DEFAULT VALUES").IsOK());

  const std::string rows = "SELECT coalesce(name, '-') || ':' || CAST(RecID AS TEXT) FROM people ORDER BY RecID";
  Reply cloned = a.Call(Request(source, Database::kCloneDBByDatabase).Proxy(target).Bool(true));
  ASSERT_TRUE(cloned.IsOK()) << Error(cloned);
  EXPECT_EQ(cloned.Left(), 0u);
  EXPECT_EQ(a.Texts(target, rows), a.Texts(source, rows));
  EXPECT_EQ(a.Texts(target, "SELECT body FROM notes"), std::vector<std::string>{"n1"});
  EXPECT_EQ(Count(a, theirPeople), 3u);
  Reply tables = a.Call(target, Database::kGetTableCount);
  ASSERT_TRUE(tables.IsOK());
  EXPECT_EQ(tables.U32(), 2u);  // "gone" went with the old structure

  ASSERT_TRUE(a.Call(Request(source, Database::kCloneDBByDatabase).Proxy(target).Bool(false)).IsOK());
  EXPECT_EQ(a.Texts(target, "SELECT CAST(count(*) AS TEXT) FROM people"), std::vector<std::string>{"0"});
  EXPECT_EQ(a.Texts(source, "SELECT CAST(count(*) AS TEXT) FROM people"), std::vector<std::string>{"3"});
  ASSERT_TRUE(a.Execute(target, "INSERT INTO people(name) VALUES('kept')").IsOK());

  const uint32_t closed = a.CreateDatabase("closed");
  ASSERT_TRUE(a.Call(closed, dbclient::kClose).IsOK());
  Client b(server);
  const uint32_t held = b.NewDatabase("target");
  const uint32_t master = a.NewDatabase("master");
  ASSERT_TRUE(a.Call(master, dbclient::kOpen).IsOK());
  struct Refusal {
    uint32_t into;
    uint32_t error;
  } refusals[] = {{source, kKernelRefused}, {closed, kNotOpen},         {master, 0},
                  {notes, kKernelNoFile},   {0, kUnknownObject},        {0x7FFFFFF0, kUnknownObject}};
  for (const Refusal& r : refusals) {
    Reply refused = a.Call(Request(source, Database::kCloneDBByDatabase).Proxy(r.into).Bool(true));
    ASSERT_TRUE(refused.IsError()) << std::hex << r.into;
    if (r.error) {
      EXPECT_EQ(ErrorCode(refused), r.error) << std::hex << r.into << ": " << Error(refused);
    }
  }
  ASSERT_TRUE(b.Call(held, dbclient::kOpen).IsOK());
  EXPECT_EQ(ErrorCode(a.Call(Request(source, Database::kCloneDBByDatabase).Proxy(target).Bool(true))), kOpenElsewhere);
  EXPECT_EQ(a.Texts(target, "SELECT name FROM people"), std::vector<std::string>{"kept"});
  EXPECT_FALSE(a.Texts(master, "SELECT name FROM sysuser").empty());
}

// The debug lines of a session's OK reply with a database in use and of a database object
// that ends, the database's name in them with its control characters escaped.
TEST_F(Databases, TheSessionLogsTheDatabaseInUseAndEachDatabaseObjectsEnd) {
  Client c(server);
  const uint32_t db = c.CreateDatabase("ledger");
  ASSERT_TRUE(c.Call(Request(c.Id(), SessionCommands::kPing)).IsOK());
  const uint32_t odd = c.CreateDatabase("odd\nUSER forged");
  ASSERT_TRUE(c.Call(odd, Object::kRelease).IsOK());
  ASSERT_TRUE(c.Call(db, Object::kRelease).IsOK());
  const std::string logs = server.Logs();
  const std::string uid = "(UID " + std::to_string(c.Id()) + ") ";
  EXPECT_NE(logs.find(uid + "Database: <none>; User: tester: OK\n"), std::string::npos);
  EXPECT_NE(logs.find(uid + "Database: ledger; User: tester: OK\n"), std::string::npos);
  EXPECT_NE(logs.find(uid + "Closing database 'ledger': OK\n"), std::string::npos);
  EXPECT_NE(logs.find(uid + "Closing database 'odd\\nuser forged': OK\n"), std::string::npos);
}


// An error reply names a database or a file as the client named it, never by a path of the
// server's machine: one row per way a database's file is missing, taken, or no database.
TEST_F(Databases, NoErrorReplyNamesAPathOfTheServer) {
  Client c(server);
  auto plant = [&](const std::string& file, const std::string& bytes) {
    FILE* f = std::fopen((server.folder() + "/databases/" + file).c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
  };
  const uint32_t master = c.NewDatabase("master");
  ASSERT_TRUE(c.Call(master, dbclient::kOpen).IsOK());
  // A registered name whose file is missing; files that are no database, or a damaged
  // encrypted one.
  plant("n1.lrdb", std::string(4096, 'x'));
  plant("n2.lrdb", std::string("LKCRYPT\x01") + std::string(4088, '\x07'));
  ASSERT_TRUE(c.Execute(master, "REGISTER DATABASE n0").IsOK());
  // Files that take a new database's name.
  plant("n17.lrdb", "taken");
  plant("n18.lrdb-wal", "");
  struct Row {
    const char* name;  // the client's name, which the error names
    uint32_t code;
    std::function<Reply()> request;
  };
  auto named = [&](const char* name, uint32_t code) {
    return [&c, name, code] { return c.Call(c.NewDatabase(name), code); };
  };
  auto statement = [&](const std::string& sql) {
    return [&c, master, sql] { return c.Execute(master, sql); };
  };
  const Row rows[] = {
      {"n17", 0x59504, named("n17", dbclient::kCreate)},
      {"n18", 0x59504, named("n18", dbclient::kCreate)},
      {"n0", 0x59502, named("n0", dbclient::kOpen)},
      {"n1", 0x59505, statement("REGISTER DATABASE n1")},
      {"n2", 0x59505, statement("REGISTER DATABASE n2")},
      {"n17", 0x59504, statement("CREATE DATABASE n17")},
  };
  for (const Row& row : rows) {
    Reply r = row.request();
    ASSERT_TRUE(r.IsError()) << row.name << " (row " << &row - rows << ")";
    const Reply::ErrorInfo e = r.Error();
    SCOPED_TRACE(std::string(row.name) + ": " + e.text);
    EXPECT_EQ(e.code, row.code);
    EXPECT_EQ(e.text.find(server.folder()), std::string::npos);
    EXPECT_EQ(e.text.find("/databases"), std::string::npos);
    EXPECT_NE(e.text.find(std::string("'") + row.name), std::string::npos);
  }
  EXPECT_TRUE(c.Call(c.Id(), SessionCommands::kPing).IsOK());
}

}  // namespace
