// Field remote objects over the wire: one proxy id per kernel field whatever the road to it,
// the parts of each kind in their order (codes of other kinds and codes without a handler
// are "Wrong request"), each search form against SQLite's answer to the same question, the
// BLOB file commands and their temporary files, the refusals of data and structure changes
// without the privilege, and index styles ordering an indexed field by their locale.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include "DatabaseClient.h"
#include "MethodCodes.h"
#include "TempFolder.h"

namespace {

using dbclient::Client;
using dbclient::LongValue;
using dbclient::Selection;
using dbclient::TextValue;
using dbclient::ErrorCode;
using dbclient::ReadSet;
using lclient::Reply;
using lclient::Request;
using sessions::ServerOptions;
using sessions::SessionServer;

using namespace methods;

// Error codes that the tests compare with ErrorCode(reply): the first for a code the object has no
// answer to, the second for a change made without the right, the third for a request that is
// understood but whose argument or data is turned down.
const uint32_t kWrongRequest = 0xA000;
const uint32_t kNoRight = 0x82519;
const uint32_t kRefused = 0x80510;

// ---- one proxy id, the parts of every kind

class FieldKinds : public ::testing::Test {
 protected:
  // Runs before each test, so every test has its own server with an empty "kinds" database and a
  // table without fields of the test's making.
  void SetUp() override {
    client.reset(new Client(server));
    db = client->CreateDatabase("kinds");
    table = client->CreateTable(db, "things");
  }
  // Declared before client, so it is destroyed after it: the client's session ends while its
  // server still exists.
  SessionServer server;
  std::unique_ptr<Client> client;
  // Proxy ids handed out to the client made in SetUp. A test that replaces the client has to look
  // its objects up again and not use these.
  uint32_t db = 0, table = 0;
};

// All seven fields are added to one table and stay there, since the checks after the loop look
// three of them up again by name.
TEST_F(FieldKinds, EachKindIsOneObjectWithItsPartsInOrder) {
  struct Kind {
    const char* name;
    // Used three times for each kind: to create the field, to look it up, and as the answer
    // expected from get_Type.
    uint32_t type;
    // Non-zero just for the kinds "title" and "code"; the others are created with 0.
    uint32_t maxLength;
    uint32_t ownCode;    // a code of the kind's own part, answered OK
    uint32_t otherCode;  // a code of another kind's part: "Wrong request"
  } kinds[] = {
      {"count", 9, 0, Field::kGetName, FldApproximate::kGetPrecision},
      {"ratio", 13, 0, FldApproximate::kGetPrecision, FldBlob::kGetDataSize},
      {"title", 19, 30, FldString::kGetIndexByWords, FldBlob::kGetDataSize},
      {"code", 20, 10, FldString::kGetIndexByWords, FldPicture::kGetPictureType},
      {"data", 23, 0, FldBlob::kGetDataSize, FldString::kGetIndexByWords},
      // A text field answers both its BLOB and its string parts.
      {"note", 24, 0, FldString::kGetIndexByWords, FldPicture::kGetPictureType},
      {"photo", 25, 0, FldPicture::kGetPictureType, FldString::kGetIndexByWords},
  };
  for (const Kind& k : kinds) {
    SCOPED_TRACE(k.name);
    const uint32_t made = client->CreateField(table, k.name, k.type, 1, k.maxLength);
    // Id 0 stands for no object, so going on with it would make each later check of this kind fail
    // for the wrong reason.
    ASSERT_NE(made, 0u);
    // The same field asked again, twice: the same proxy id.
    EXPECT_EQ(client->Field(table, k.name, k.type), made);
    EXPECT_EQ(client->Field(table, k.name, k.type), made);
    Reply name = client->Call(made, Field::kGetName);
    ASSERT_TRUE(name.IsOK());
    EXPECT_EQ(name.Str(), k.name);
    Reply type = client->Call(made, Field::kGetType);
    ASSERT_TRUE(type.IsOK());
    EXPECT_EQ(type.U32(), k.type);
    EXPECT_TRUE(client->Call(made, k.ownCode).IsOK());
    // The session must survive this refusal, as the same client goes on to the next kind.
    EXPECT_EQ(ErrorCode(client->Call(made, k.otherCode)), kWrongRequest);
    // The codes the field interface lists without a handler, on every kind.
    for (uint32_t code : {0xAA78A5D9u, 0xF6C60EF6u}) EXPECT_EQ(ErrorCode(client->Call(made, code)), kWrongRequest);
    // get_Table answers the table's own object.
    Reply owner = client->Call(made, Field::kGetTable);
    ASSERT_TRUE(owner.IsOK());
    // Equal ids, not just equal names: the table reached through its field is the object that
    // CreateTable returned.
    EXPECT_EQ(owner.Proxy(), table);
  }
  // The loop asked "note" for its string part; this asks the same field for the BLOB part, so both
  // are seen to answer on one id.
  const uint32_t text = client->Field(table, "note", 24);
  EXPECT_TRUE(client->Call(text, FldBlob::kGetDataSize).IsOK());
  const uint32_t blob = client->Field(table, "data", 23);
  const uint32_t picture = client->Field(table, "photo", 25);
  EXPECT_EQ(ErrorCode(client->Call(blob, 0x9CD5B98C)), kWrongRequest);
  EXPECT_EQ(ErrorCode(client->Call(picture, 0x46DDFF09)), kWrongRequest);
  // A picture field answers the BLOB codes through its BLOB part.
  EXPECT_TRUE(client->Call(picture, FldBlob::kGetDataSize).IsOK());
  Reply quality = client->Call(picture, FldPicture::kGetDefQuality);
  ASSERT_TRUE(quality.IsOK());
  EXPECT_EQ(quality.U16(), 75);
  // A last request on the session itself shows that the series of wrong requests left it usable.
  EXPECT_TRUE(client->Call(client->Id(), SessionCommands::kPing).IsOK());
}

TEST_F(FieldKinds, ApproximateAndStringSettings) {
  const uint32_t ratio = client->CreateField(table, "ratio", 13, 1);
  // The precision goes first because the scale is checked against it: with 10 in place, scale 2 is
  // accepted and 11 is refused further down.
  EXPECT_TRUE(client->Call(Request(ratio, 0xFB63DC05).U16(10)).IsOK());
  EXPECT_TRUE(client->Call(Request(ratio, FldApproximate::kPutScale).U16(2)).IsOK());
  Reply precision = client->Call(ratio, FldApproximate::kGetPrecision);
  EXPECT_EQ(precision.U16(), 10);
  // Nothing may follow the 16-bit value. Left() counts what has not been read yet, so it has to
  // come after the read.
  EXPECT_EQ(precision.Left(), 0u);
  EXPECT_EQ(client->Call(ratio, FldApproximate::kGetScale).U16(), 2);
  // A scale above the precision is refused and changes nothing.
  EXPECT_EQ(ErrorCode(client->Call(Request(ratio, FldApproximate::kPutScale).U16(11))), kRefused);
  EXPECT_EQ(client->Call(ratio, FldApproximate::kGetScale).U16(), 2);

  const uint32_t title = client->CreateField(table, "title", 19, 1, 60);
  // The comma, the exclamation mark and the full stop vanish, the number 42 counts as a word, and
  // the words come back joined by single blanks.
  Reply words = client->Call(Request(title, FldString::kSplitToWords).Str16(lclient::Utf16("Hello, wide world! 42 times.")));
  ASSERT_TRUE(words.IsOK());
  EXPECT_EQ(words.Str(), "Hello wide world 42 times");
  EXPECT_EQ(words.Left(), 0u);
  // These two records exist before the word index is switched on, so switching it on has to cope
  // with a filled table and not just with an empty one.
  ASSERT_TRUE(client->Execute(db, "INSERT INTO things(title) VALUES ('Red apples'), ('green pears')").IsOK());
  EXPECT_TRUE(client->Call(Request(title, FldString::kPutIndexByWords).Bool(true)).IsOK());
  EXPECT_TRUE(client->Call(title, FldString::kGetIndexByWords).Bool());
  // The word index follows later changes of the table's records.
  EXPECT_TRUE(client->Execute(db, "INSERT INTO things(title) VALUES ('yellow apples')").IsOK());
  // Deletes a record that was there before the index, while the insert above adds one after it;
  // both statements must still succeed with the index in place.
  EXPECT_TRUE(client->Execute(db, "DELETE FROM things WHERE title = 'Red apples'").IsOK());
  // The log line of the string part names the field; the approximate part's a blank.
  const std::string logs = server.Logs();
  EXPECT_NE(logs.find("I_FldString 'title' SplitToWords."), std::string::npos);
  EXPECT_NE(logs.find("I_FldApproximate ' ' get_Precision."), std::string::npos);
}

// The reply code of Execute when a statement breaks a rule of the column, as opposed to kRefused,
// which answers a field command.
const uint32_t kSqlRefused = 0x51505;

// Three settings are made once, then the same SQL is run twice: against the running server, and
// after a restart through a new client. The second pass can succeed only if the settings were
// stored with the database.
TEST_F(FieldKinds, SettingsAreRulesOfTheStoredColumnAndOutliveARestart) {
  const uint32_t n = client->CreateField(table, "n", 8, 1);
  const uint32_t s = client->CreateField(table, "s", 19, 1, 20);
  // The settings are made while the table is empty, so no record can contradict them; the refusal
  // caused by a record is tried at the end.
  ASSERT_TRUE(client->Call(Request(n, Field::kPutNullable).Bool(false)).IsOK());
  Request dflt(n, Field::kPutDefaultValue);
  ASSERT_TRUE(client->Call(LongValue(dflt, 42)).IsOK());
  // put_MaxLength answers with a Bool besides its status, so both are checked. The length goes
  // from 20 down to 5.
  Reply shorter = client->Call(Request(s, Field::kPutMaxLength).U32(5));
  ASSERT_TRUE(shorter.IsOK());
  EXPECT_TRUE(shorter.Bool());
  // Follows the field "s" across the restart: the id from the first client is replaced by one from
  // the second, and the check after the loop needs the one that is valid then.
  uint32_t field = s;
  for (bool restarted : {false, true}) {
    SCOPED_TRACE(restarted ? "after a restart" : "at once");
    uint32_t base = db;
    if (restarted) {
      // The old client's connection ends with the server, so the client is replaced after the
      // relaunch, and database, table and fields are all looked up anew. "kinds" is opened here,
      // not created, because it has to be the stored one.
      ASSERT_EQ(server.Stop(), 0);
      server.Relaunch();
      client.reset(new Client(server));
      base = client->NewDatabase("kinds");
      ASSERT_TRUE(client->Call(base, Database::kOpen).IsOK());
      const uint32_t things = client->Named(base, Database::kGetTableByName, "things").Proxy();
      const uint32_t again = client->Field(things, "n", 8);
      EXPECT_FALSE(client->Call(again, Field::kGetNullable).Bool());
      field = client->Field(things, "s", 19);
      EXPECT_EQ(client->Call(field, Field::kGetMaxLength).U32(), 5u);
      // A value is read front to back: present, type, parameter, flag, null, then its content.
      // Each read moves the reply on, so the two parts that are not checked must still be read or
      // the 42 would be taken from the wrong place.
      Reply value = client->Call(again, Field::kGetDefaultValue);
      ASSERT_TRUE(value.IsOK());
      ASSERT_TRUE(value.Bool());         // present
      EXPECT_EQ(value.U32(), 8u);        // type
      value.U32();                       // parameter
      value.Bool();                      // flag
      ASSERT_FALSE(value.Bool());        // not null
      EXPECT_EQ(value.I32(), 42);
    }
    // SQL's writes meet the settings: no NULL, no text over 5, the default where n is left out.
    EXPECT_EQ(ErrorCode(client->Execute(base, "INSERT INTO things(n, s) VALUES(NULL, 'a')")), kSqlRefused);
    EXPECT_EQ(ErrorCode(client->Execute(base, "INSERT INTO things(s) VALUES('123456789')")), kSqlRefused);
    // In the second pass the record of the first is still stored. Without this delete the query
    // below would return two texts instead of one.
    ASSERT_TRUE(client->Execute(base, "DELETE FROM things").IsOK());
    // Five characters are exactly the limit, so this is accepted where nine were not. Leaving n
    // out brings in its default, which gives "42:12345".
    ASSERT_TRUE(client->Execute(base, "INSERT INTO things(s) VALUES('12345')").IsOK());
    EXPECT_EQ(client->Texts(base, "SELECT n || ':' || s FROM things"), std::vector<std::string>{"42:12345"});
    EXPECT_EQ(ErrorCode(client->Execute(base, "UPDATE things SET n = NULL")), kSqlRefused);
  }
  // A setting that the records contradict is refused, naming the field, and changes nothing.
  Reply refused = client->Call(Request(field, Field::kPutMaxLength).U32(3));
  EXPECT_EQ(ErrorCode(refused), kRefused);
  if (refused.IsError()) {
    EXPECT_NE(refused.Error().text.find("'s'"), std::string::npos) << refused.Error().text;
  }
  EXPECT_EQ(client->Call(field, Field::kGetMaxLength).U32(), 5u);
}

// The Bool argument decides the shape of the reply: with false it is the result alone, with true
// the result is followed by a 64-bit size and that many bytes of report.
TEST_F(FieldKinds, DiagnoseRepliesTheResultAndTheReportOnlyWhenAsked) {
  const uint32_t count = client->CreateField(table, "count", 9, 0);
  Reply plain = client->Call(Request(count, Field::kDiagnose).I16(1).Bool(false));
  ASSERT_TRUE(plain.IsOK());
  EXPECT_TRUE(plain.Bool());
  // Proves that no empty report is sent either: not even a size of 0 follows the result.
  EXPECT_EQ(plain.Left(), 0u);
  Reply report = client->Call(Request(count, Field::kDiagnose).I16(1).Bool(true));
  ASSERT_TRUE(report.IsOK());
  EXPECT_TRUE(report.Bool());
  // The size has to be read before the data, as it tells how many bytes to take.
  const uint64_t size = report.U64();
  const lclient::Bytes text = report.Data(size_t(size));
  EXPECT_NE(std::string(text.begin(), text.end()).find("Field 'count'"), std::string::npos);
}

// An object pointer (the system database has them) is one object as a field and as a link.
TEST(FieldPointer, TheFieldAndItsLinkAreOneObject) {
  SessionServer server;
  Client client(server);
  // "master" already exists on a new server, so it is opened without being created first.
  const uint32_t master = client.NewDatabase("master");
  ASSERT_TRUE(client.Call(master, Database::kOpen).IsOK());
  Reply t = client.Named(master, Database::kGetTableByName, "sysprivilege");
  ASSERT_TRUE(t.IsOK());
  const uint32_t privileges = t.Proxy();
  ASSERT_NE(privileges, 0u);
  const uint32_t pointer = client.Field(privileges, "sysuser_ptr", 30);
  ASSERT_NE(pointer, 0u);
  // Its links, the pointer's own among them, as links: one of them is the same object.
  bool found = false;
  // Link indexes start at 1. The loop stops at the match, and a failing reply ends the test, so
  // the pointer's link must turn up within the first four before any index fails.
  for (uint16_t i = 1; i <= 4 && !found; ++i) {
    Reply link = client.Call(Request(privileges, Table::kGetLinkByIndex).U16(i));
    ASSERT_TRUE(link.IsOK());
    const uint32_t id = link.Proxy();
    // The kind comes after the proxy id in the same reply, so it is read for every link even
    // though it is checked just for the matching one.
    const int16_t kind = link.I16();
    if (id == pointer) {
      EXPECT_EQ(kind, 0);
      found = true;
    }
  }
  EXPECT_TRUE(found);
  Reply target = client.Call(pointer, FldObjectPtr::kGetTarget);
  ASSERT_TRUE(target.IsOK());
  // The target table is reached by two roads, through the pointer and by its name, and both must
  // give one id.
  const uint32_t users = target.Proxy();
  ASSERT_NE(users, 0u);
  Reply byName = client.Named(master, Database::kGetTableByName, "sysuser");
  EXPECT_EQ(byName.Proxy(), users);
  EXPECT_TRUE(client.Call(pointer, FldObjectPtr::kGetOnDelete).IsOK());
  // Asked again after the links made theirs: still the one object.
  EXPECT_EQ(client.Field(privileges, "sysuser_ptr", 30), pointer);
}

// ---- the searches against SQLite

class FieldSearches : public ::testing::Test {
 protected:
  void SetUp() override {
    client.reset(new Client(server));
    db = client->CreateDatabase("search");
    table = client->CreateTable(db, "t");
    name = client->CreateField(table, "name", 19, 1, 40);
    number = client->CreateField(table, "n", 8, 1);
    // The record ids follow the order of the rows: 1 and 9 are the two equal 'apple' rows, 2
    // differs from them in letter case, 3 has no name, 4 has no number, 5 to 8 hold or imitate the
    // pattern characters, and 10 has an empty name, which is not NULL. Expected results and
    // selections below rely on these ids, so add new rows at the end and check each case again.
    ASSERT_TRUE(client
                    ->Execute(db,
                              "INSERT INTO t(name, n) VALUES ('apple', 1), ('Apple', 2), (NULL, 3), ('banana', NULL), "
                              "('50%', 4), ('50x', 5), ('a_b', 6), ('axb', 7), ('apple', 1), ('', 8)")
                    .IsOK());
  }
  // Sends a search and returns the record ids of its reply. A failed search is reported here and
  // gives an empty list, so the caller's comparison fails as well. The set must be the last part
  // of the reply, which is why nothing may be left after ReadSet.
  std::vector<uint32_t> Find(Request r) {
    Reply reply = client->Call(r);
    EXPECT_TRUE(reply.IsOK()) << (reply.IsError() ? reply.Error().text : "");
    std::vector<uint32_t> out = reply.IsOK() ? ReadSet(reply) : std::vector<uint32_t>();
    EXPECT_EQ(reply.Left(), 0u);
    return out;
  }
  SessionServer server;
  std::unique_ptr<Client> client;
  uint32_t db = 0, table = 0, name = 0, number = 0;
};

TEST_F(FieldSearches, EachFormAnswersWhatSqliteAnswers) {
  // Starts a request to a field; each case then adds its arguments in the order the command reads
  // them: the value, the selection, and for most searches a closing 16-bit 0.
  auto on = [](uint32_t field, uint32_t code) { return Request(field, code); };
  struct Case {
    const char* what;
    std::function<Request()> request;
    // The same question as an SQL condition. Some pairs differ on purpose: FindLike "50%" matches
    // records 5 and 6, but FindStartsWith "50%" record 5 alone; "IS NOT 'apple'" keeps the NULL
    // name of record 3, which "<>" would drop; FindDistinct leaves out just record 9, the second
    // 'apple'.
    std::string where;
  } cases[] = {
      {"FindValue", [&] { Request r = on(name, Field::kFindValue); TextValue(r, "apple"); Selection(r, {}); return r.I16(0); },
       "name = 'apple'"},
      {"FindNotValue", [&] { Request r = on(name, 0xED3696A2); TextValue(r, "apple"); Selection(r, {}); return r.I16(0); },
       "name IS NOT 'apple'"},
      {"FindValues", [&] {
         Request r = on(name, 0x0836F167);
         // A list is sent as one compound: the count first, then that many values. The count must
         // match the values that follow.
         r.BeginCompound().U32(2);
         TextValue(r, "50%");
         TextValue(r, "axb");
         r.EndCompound();
         Selection(r, {});
         return r.I16(0);
       }, "name IN ('50%', 'axb')"},
      {"FindRange", [&] {
         Request r = on(number, 0xE603499C);
         // The Bool before the two bounds includes the lower one, the Bool after them excludes the
         // upper one. From 2 up to but not including 5 gives n = 2, 3 and 4, which are records 2,
         // 3 and 5.
         r.BeginCompound().Bool(true);
         LongValue(r, 2);
         LongValue(r, 5);
         r.Bool(false).EndCompound();
         Selection(r, {});
         return r.I16(0);
       }, "n >= 2 AND n < 5"},
      {"FindRanges", [&] {
         Request r = on(number, 0xAEE6CCA6);
         // Two ranges, each written like the single one: flag, lower, upper, flag. The first runs
         // from 1 to 1 with both ends included, so it is n = 1, records 1 and 9.
         r.BeginCompound().U32(2);
         r.Bool(true);
         LongValue(r, 1);
         LongValue(r, 1);
         r.Bool(true);
         // The second range leaves out its lower bound 6, so it begins with n = 7 and takes
         // records 8 and 10.
         r.Bool(false);
         LongValue(r, 6);
         // NoValue stands in for the upper bound and leaves the range open; its flag is still
         // sent, to keep the layout the same for every range.
         r.NoValue().Bool(false);
         r.EndCompound();
         Selection(r, {});
         return r.I16(0);
       }, "n = 1 OR n > 6"},
      {"FindNulls", [&] { Request r = on(name, 0xCB6F883D); Selection(r, {}); return r.I16(0); }, "name IS NULL"},
      {"FindNotNulls", [&] { Request r = on(number, 0x79DC899C); Selection(r, {}); return r.I16(0); }, "n IS NOT NULL"},
      {"FindDistinct", [&] { Request r = on(name, 0x83AEF530); Selection(r, {}); return r.I16(0); },
       "RecID IN (SELECT min(RecID) FROM t GROUP BY name)"},
      {"FindLike '%'", [&] { Request r = on(name, 0x981EA582); TextValue(r, "50%"); r.UChar(0); Selection(r, {}); return r.I16(0); },
       "name LIKE '50%'"},
      {"FindLike '_' escaped", [&] { Request r = on(name, 0x981EA582); TextValue(r, "a!_b"); r.UChar(u'!'); Selection(r, {}); return r.I16(0); },
       "name LIKE 'a!_b' ESCAPE '!'"},
      {"FindLike letter case", [&] { Request r = on(name, 0x981EA582); TextValue(r, "APP%"); r.UChar(0); Selection(r, {}); return r.I16(0); },
       "name LIKE 'APP%'"},
      {"FindRegEx", [&] { Request r = on(name, 0xDFA9FC09); TextValue(r, "^[aA]p+le$"); Selection(r, {}); return r.I16(0); },
       "name IN ('apple', 'Apple')"},
      {"FindStartsWith '50%' is no pattern", [&] { Request r = on(name, 0x94B7291D); TextValue(r, "50%"); Selection(r, {}); return r.I16(0); },
       "name = '50%'"},
      {"FindEndsWith '_b' is no pattern", [&] { Request r = on(name, 0x0F37E19F); TextValue(r, "_b"); Selection(r, {}); return r.I16(0); },
       "name = 'a_b'"},
      {"FindContains", [&] { Request r = on(name, 0xE5439651); TextValue(r, "pl"); Selection(r, {}); return r.I16(0); },
       "instr(name, 'pl') > 0"},
      {"FindValue in a selection", [&] { Request r = on(name, Field::kFindValue); TextValue(r, "apple"); Selection(r, {2, 9}); return r.I16(0); },
       "name = 'apple' AND RecID IN (2, 9)"},
      {"InvertSelection", [&] { Request r = on(name, 0x71A1F59A); Selection(r, {1, 2, 3}); return r; }, "RecID > 3"},
      {"FindValueAsArraySet, at most 1", [&] { Request r = on(name, 0xF6B4FF7A); TextValue(r, "apple"); Selection(r, {}); return r.U32(1).I16(0); },
       "RecID = 1"},
  };
  for (const Case& c : cases) {
    const std::vector<uint32_t> expected = client->Sql(db, "t", c.where);
    // An empty expectation would let a search that finds nothing pass, so each condition must
    // match at least one record.
    EXPECT_FALSE(expected.empty()) << c.what;
    // Lists are compared, so the order of the ids counts as well as which ones they are.
    EXPECT_EQ(Find(c.request()), expected) << c.what;
  }
}

TEST_F(FieldSearches, ValueExistsAndFindSingleValueReplyTheirScalars) {
  for (const auto& probe : std::vector<std::pair<std::string, bool>>{{"banana", true}, {"cherry", false}}) {
    Request r(name, Field::kValueExists);
    TextValue(r, probe.first);
    Selection(r, {});
    Reply reply = client->Call(r.I16(0));
    ASSERT_TRUE(reply.IsOK());
    // A number comes before the Bool in this reply and is 0 whether or not the value exists; it
    // has to be read first to reach the answer.
    EXPECT_EQ(reply.U32(), 0u);
    EXPECT_EQ(reply.Bool(), probe.second) << probe.first;
    EXPECT_EQ(reply.Left(), 0u);
  }
  Request single(name, 0xC8CB04C7);
  TextValue(single, "apple");
  Selection(single, {});
  Reply found = client->Call(single.I16(0));
  ASSERT_TRUE(found.IsOK());
  // Two records hold 'apple', 1 and 9; the reply is a single id, that of the first.
  EXPECT_EQ(found.U32(), 1u);
  // A search without a value is refused clearly, and the session goes on.
  Reply none = client->Call(Request(name, Field::kFindValue).NoValue().Bool(false).I16(0));
  EXPECT_EQ(ErrorCode(none), kRefused);
  EXPECT_TRUE(client->Call(client->Id(), SessionCommands::kPing).IsOK());
}

// A pattern that would backtrack for ever ends at the search's time limit with an error
// reply; the kernel lock is free again for every session.
TEST_F(FieldSearches, APatternSearchEndsAtItsTimeLimit) {
  // The pattern below needs a 'y' at the end and this text has none, so a backtracking matcher
  // tries the ways of dividing 34 x's among the nested repeats before it can give up. Their number
  // grows exponentially with the length, which makes the search outlast any reasonable limit.
  ASSERT_TRUE(client->Execute(db, "INSERT INTO t(name) VALUES ('" + std::string(34, 'x') + "')").IsOK());
  // Connected before the search starts, so its ping afterwards tests a session that existed all
  // along.
  Client other(server);
  Request r(name, 0xDFA9FC09);
  TextValue(r, "^(x+x+)+y$");
  Selection(r, {});
  Reply reply = client->Call(r.I16(0));
  // A code of its own, one above kRefused, so a search that ran out of time can be told from one
  // that was turned down.
  EXPECT_EQ(ErrorCode(reply), 0x80511u);
  EXPECT_TRUE(other.Call(other.Id(), SessionCommands::kPing).IsOK());
  EXPECT_TRUE(client->Call(client->Id(), SessionCommands::kPing).IsOK());
}

// ---- BLOB data and files

// The "LServer" files in folder.
int TemporaryFiles(const std::string& folder) {
  int n = 0;
  // Looks at the folder itself and not into subfolders; rfind with position 0 is a test for the
  // beginning of the name.
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    if (entry.path().filename().string().rfind("LServer", 0) == 0) ++n;
  return n;
}

TEST(FieldBlobs, FilesDataSizeAndPictureType) {
  // The process id keeps test runs going on at the same time apart; the folder is cleared first in
  // case an earlier process with the same id left one.
  const std::string folder = ::testing::TempDir() + "fields_tmp_" + std::to_string(getpid());
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  {
    // Made before the server and so destroyed after it. The inner block ends client, server and
    // this object, in that order, before the folder is removed.
    const ScopedTmpDir tmpdir(folder);
    SessionServer server;
    Client client(server);
    const uint32_t db = client.CreateDatabase("blobs");
    const uint32_t table = client.CreateTable(db, "files");
    const uint32_t data = client.CreateField(table, "data", 23, 1);
    const uint32_t photo = client.CreateField(table, "photo", 25, 1);
    // Record 1 has five bytes of data and a photo answered as type 2; record 2 has NULL data and a
    // photo answered as type 1.
    ASSERT_TRUE(client.Execute(db, "INSERT INTO files(data, photo) VALUES (x'0102030405', x'89504E470D0A1A0A00'), "
                                   "(NULL, x'FFD8FFE000')")
                    .IsOK());
    // The BLOB commands carry no record id: they work on the table's current record, which this
    // sets. Without it the fields would have no record to read.
    ASSERT_TRUE(client.Call(Request(table, Table::kPutRecID).U32(1)).IsOK());
    // Asks for the current record's data as a file: a 64-bit size, then that many bytes and
    // nothing more. An empty or NULL value gives size 0 and an empty result.
    auto toFile = [&](uint32_t field) {
      Reply r = client.Call(field, FldBlob::kToFile);
      EXPECT_TRUE(r.IsOK());
      const uint64_t size = r.U64();
      const lclient::Bytes bytes = r.Data(size_t(size));
      EXPECT_EQ(r.Left(), 0u);
      return bytes;
    };
    EXPECT_EQ(toFile(data), (lclient::Bytes{1, 2, 3, 4, 5}));
    // The server's temporary file must be gone by the time the reply has been read; this is
    // checked after the refused FromFile too.
    EXPECT_EQ(TemporaryFiles(folder), 0);
    EXPECT_EQ(client.Call(photo, FldPicture::kGetPictureType).I16(), 2);  // PNG
    // FromFile carries no data: the server's empty temporary file is refused, the value kept.
    EXPECT_EQ(ErrorCode(client.Call(data, FldBlob::kFromFile)), kRefused);
    EXPECT_EQ(TemporaryFiles(folder), 0);
    EXPECT_EQ(toFile(data), (lclient::Bytes{1, 2, 3, 4, 5}));
    // The data only shrinks: a larger size is refused (nothing is allocated for it).
    EXPECT_EQ(ErrorCode(client.Call(Request(data, FldBlob::kPutDataSize).U32(0xFFFFFFFF))), kRefused);
    // Shrinks the five bytes to two, which is allowed where growing was not; the size is read back
    // to see that it took effect.
    EXPECT_TRUE(client.Call(Request(data, FldBlob::kPutDataSize).U32(2)).IsOK());
    EXPECT_EQ(client.Call(data, FldBlob::kGetDataSize).U32(), 2u);
    EXPECT_TRUE(client.Call(data, FldBlob::kDeleteData).IsOK());
    EXPECT_EQ(client.Call(data, FldBlob::kGetDataSize).U32(), 0u);
    // The second record: an empty file for a NULL value, a JPEG picture.
    ASSERT_TRUE(client.Call(Request(table, Table::kPutRecID).U32(2)).IsOK());
    EXPECT_TRUE(toFile(data).empty());
    EXPECT_EQ(client.Call(photo, FldPicture::kGetPictureType).I16(), 1);  // JPEG
    EXPECT_EQ(TemporaryFiles(folder), 0);
  }
  std::filesystem::remove_all(folder);
}

// ---- privileges

TEST(FieldPrivileges, ChangesNeedTheirRightsWhenPrivilegesAreChecked) {
  ServerOptions options;
  // Has to be set before the server is made from these options.
  options.privilegesEnable = true;
  SessionServer server(options);
  Client admin(server);
  const uint32_t db = admin.CreateDatabase("guarded");
  const uint32_t table = admin.CreateTable(db, "t");
  admin.CreateField(table, "name", 19, 1, 20);
  admin.CreateField(table, "data", 23, 1);
  ASSERT_TRUE(admin.Execute(db, "INSERT INTO t(name, data) VALUES ('kept', x'01')").IsOK());
  ASSERT_TRUE(admin.Execute(db, "CREATE USER bob PASSWORD 'bobs-pw'").IsOK());
  // Bob may open the database (bit 1) and change nothing: his row of it, written into the
  // system database by the administrator.
  const uint32_t master = admin.NewDatabase("master");
  ASSERT_TRUE(admin.Call(master, Database::kOpen).IsOK());
  // Takes bob's RecID from sysuser as the pointer of the new row. Were there no such user, the
  // SELECT would yield nothing and no row would be inserted, and bob's open below would fail.
  Reply granted = admin.Execute(master,
                                "INSERT INTO sysprivilege(sysuser_ptr, privilege_flag, privilege_option, object_type, "
                                "object_name) SELECT RecID, 1, 1, 1, 'guarded' FROM sysuser WHERE name = 'bob'");
  ASSERT_TRUE(granted.IsOK()) << granted.Error().text;

  Client bob(server, "bob", "bobs-pw");
  const uint32_t mine = bob.NewDatabase("guarded");
  Reply opened = bob.Call(mine, Database::kOpen);
  // The text after << is evaluated only when the check fails, so Error() is not called on a good
  // reply.
  ASSERT_TRUE(opened.IsOK()) << opened.Error().text;
  // Bob finds table and fields through his own session; the ids in the admin's variables belong to
  // another one.
  const uint32_t t = bob.Named(mine, Database::kGetTableByName, "t").Proxy();
  const uint32_t name = bob.Field(t, "name", 19);
  const uint32_t data = bob.Field(t, "data", 23);
  // Choosing a record is no change of data, so bob may do it. The value and BLOB commands below
  // need a current record to act on.
  ASSERT_TRUE(bob.Call(Request(t, Table::kPutRecID).U32(1)).IsOK());
  Request putValue(name, Field::kPutValue);
  TextValue(putValue, "changed");
  struct Refusal {
    const char* what;
    // Complete requests with usable arguments, so that the missing right is the reason for each
    // refusal and not a malformed call.
    Request request;
  } refusals[] = {
      {"put_Value", putValue},
      {"put_Name", Request(name, Field::kPutName).Str16(lclient::Utf16("renamed"))},
      {"put_IndexByWords", Request(name, FldString::kPutIndexByWords).Bool(true)},
      {"DeleteData", Request(data, FldBlob::kDeleteData)},
      {"put_DataSize", Request(data, FldBlob::kPutDataSize).U32(0)},
      {"FromFile", Request(data, FldBlob::kFromFile)},
  };
  for (const Refusal& r : refusals) {
    Reply reply = bob.Call(r.request);
    // Checked with ASSERT because the next line reads the error's parts, which a successful reply
    // does not have.
    ASSERT_TRUE(reply.IsError()) << r.what;
    Reply::ErrorInfo e = reply.Error();
    EXPECT_EQ(e.code, kNoRight) << r.what;
    // The text must name the right that is missing, and it is UPDATE for all six, the change of
    // name and of the word index included.
    EXPECT_NE(e.text.find("UPDATE"), std::string::npos) << r.what << ": " << e.text;
  }
  // Reading goes on; nothing changed.
  Reply value = bob.Call(name, Field::kGetValue);
  ASSERT_TRUE(value.IsOK());
  // Reads the parts that precede a value's content, so the next read is the text itself.
  Reply::ValueHead head = value.ReadValueHead();
  ASSERT_TRUE(head.present && !head.isNull);
  EXPECT_EQ(value.Str(), "kept");
  EXPECT_EQ(bob.Call(name, Field::kGetName).Str(), "name");
  // Still the one byte x'01', although DeleteData and put_DataSize 0 were both tried on it.
  EXPECT_EQ(bob.Call(data, FldBlob::kGetDataSize).U32(), 1u);
  // The administrator has every right.
  const uint32_t adminName = admin.Field(table, "name", 19);
  // The same command that bob was refused, so the refusal came from his rights and not from the
  // command.
  EXPECT_TRUE(admin.Call(Request(adminName, Field::kPutName).Str16(lclient::Utf16("title"))).IsOK());
}

// ---- index styles

TEST(FieldIndexStyles, AStyleOrdersAnIndexedFieldByItsLocale) {
  SessionServer server;
  Client client(server);
  const uint32_t db = client.CreateDatabase("styles");
  const uint32_t table = client.CreateTable(db, "words");
  const uint32_t word = client.CreateField(table, "word", 19, 1 | 2, 20);
  // Records 1, 2 and 3 in this order. The two escapes are the UTF-8 bytes of 'ä'; the second ends
  // where it should because the 'r' after it is no hexadecimal digit.
  ASSERT_TRUE(client.Execute(db, "INSERT INTO words(word) VALUES ('zebra'), ('\xC3\xA4rger'), ('apfel')").IsOK());
  // Creates a style for a locale and returns its proxy id, or 0 on failure, which the ASSERT_NE
  // checks below catch.
  auto style = [&](const std::string& locale) {
    Reply r = client.Call(Request(db, Database::kCreateIndexStyle).Str16(lclient::Utf16(locale)).Bool(false));
    EXPECT_TRUE(r.IsOK()) << (r.IsError() ? r.Error().text : "");
    return r.IsOK() ? r.Proxy() : 0;
  };
  // Has the server sort the table by the word field and returns the record ids in that order, so
  // {3, 1, 2} reads apfel, zebra, ärger.
  auto sorted = [&]() {
    Reply r = client.Call(Request(table, Table::kSortByField).Bool(false).Proxy(word).Bool(true));
    EXPECT_TRUE(r.IsOK()) << (r.IsError() ? r.Error().text : "");
    return r.IsOK() ? ReadSet(r) : std::vector<uint32_t>();
  };
  // Proxy 0 means that the field has no style yet.
  EXPECT_EQ(client.Call(word, Field::kGetIndexStyle).Proxy(), 0u);
  // Code point order first: 'ä' after 'z'.
  EXPECT_EQ(sorted(), (std::vector<uint32_t>{3, 1, 2}));
  const uint32_t german = style("de");
  const uint32_t swedish = style("sv");
  ASSERT_NE(german, 0u);
  ASSERT_NE(swedish, 0u);
  EXPECT_NE(german, swedish);
  EXPECT_EQ(client.Named(db, Database::kGetIndexStyleByName, "sv").Proxy(), swedish);

  // German is set first because its order differs from that by code point. Swedish gives the same
  // order as no style at all, so its effect shows only as a change back from the German one.
  ASSERT_TRUE(client.Call(Request(word, Field::kPutIndexStyle).Proxy(german)).IsOK());
  EXPECT_EQ(client.Call(word, Field::kGetIndexStyle).Proxy(), german);
  EXPECT_EQ(sorted(), (std::vector<uint32_t>{3, 2, 1}));  // German: 'ä' with 'a'
  ASSERT_TRUE(client.Call(Request(word, Field::kPutIndexStyle).Proxy(swedish)).IsOK());
  EXPECT_EQ(sorted(), (std::vector<uint32_t>{3, 1, 2}));  // Swedish: 'ä' after 'z'
  // The index follows the style: the order holds after a close and re-open too.
  ASSERT_TRUE(client.Call(Request(word, Field::kPutIndexStyle).Proxy(german)).IsOK());

  // The style's own commands; put_Name's log line names the style as it was.
  Reply id = client.Call(german, IndexStyle::kGetID);
  ASSERT_TRUE(id.IsOK());
  EXPECT_NE(id.U32(), 0u);
  EXPECT_FALSE(client.Call(german, IndexStyle::kGetIsTemporary).Bool());
  // The style is renamed while the field uses it. The field refers to the object and not to its
  // name, so it must still answer the same id after the re-open.
  EXPECT_TRUE(client.Call(Request(german, IndexStyle::kPutName).Str16(lclient::Utf16("german"))).IsOK());
  EXPECT_EQ(client.Call(german, IndexStyle::kGetName).Str(), "german");
  EXPECT_NE(server.Logs().find("I_IndexStyle 'de' put_Name."), std::string::npos);
  // A style is not a field: it has a name command of its own, and the field's code for the same
  // thing is refused.
  EXPECT_EQ(ErrorCode(client.Call(german, Field::kGetName)), kWrongRequest);

  // Only the database is closed; the session stays, and with it the ids in german, word and table
  // that the checks below use.
  ASSERT_TRUE(client.Call(db, Database::kClose).IsOK());
  Reply reopened = client.Call(db, Database::kOpen);
  ASSERT_TRUE(reopened.IsOK()) << reopened.Error().text;
  // The same proxy ids reach the re-opened objects.
  EXPECT_EQ(client.Call(german, IndexStyle::kGetName).Str(), "german");
  EXPECT_EQ(client.Call(word, Field::kGetIndexStyle).Proxy(), german);
  EXPECT_EQ(client.Field(table, "word", 19), word);
  EXPECT_EQ(sorted(), (std::vector<uint32_t>{3, 2, 1}));
}

}  // namespace
