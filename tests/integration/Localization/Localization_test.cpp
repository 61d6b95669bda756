// The localisation commands over the wire: a database's, a table's and a string field's
// locale ordering SQL's ORDER BY of the field's column; the settings of a database object
// given before its database is made; the parents as proxy ids and put_Parent's refusals; a
// strength change that would break a unique index refused; the codes of the interface
// without a handler; and user names that differ in the case of non-ASCII letters naming the
// same user at login.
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
// Each of these goes to a string field at the end of the parents test and must come back as
// kWrongRequest, the answer a number field gives to a localisation code.
const uint32_t kWithoutHandler[] = {0x4526885E, 0x48CC6226, 0x7D190779, 0x99983337,
                                    0xA91DEFD2, 0xB8D38EC2, 0xD27248C2, 0xD374A468};

// The two codes tell apart how far a command got: kRefused means the object has the command but
// turned its value down, kWrongRequest that the object has no such command.
const uint32_t kRefused = 0x80510;
const uint32_t kWrongRequest = 0xA000;
// Sent as two I16, attribute then value. Secondary strength still tells accents apart but not
// case, so "a" and "A" become equal.
const int16_t kStrength = 5, kSecondary = 1;

// A failed call also gives an empty string, besides the recorded failure, so an empty result alone
// doesn't prove that the object has no locale.
std::string LocaleOf(Client& c, uint32_t object) {
  Reply r = c.Call(object, Localizable::kGetLocaleName);
  EXPECT_TRUE(r.IsOK());
  return r.IsOK() ? r.Str() : std::string();
}

class Localization : public ::testing::Test {
 protected:
  void SetUp() override {
    client.reset(new Client(server));
    db = client->CreateDatabase("words");
    table = client->CreateTable(db, "t");
    word = client->CreateField(table, "word", 19, 1, 40);
    // The mix of capitals, small letters and umlauts makes code point, German and Swedish order
    // all differ, so a result shows which rule sorted it.
    for (const char* w : {"zebra", "Äpfel", "apple", "ärger", "Zoo", "öl"})
      EXPECT_TRUE(client->Execute(db, std::string("INSERT INTO t(word) VALUES('") + w + "')").IsOK());
  }
  // The query names no collation, so the order can come only from the settings that the column has
  // or inherits.
  std::vector<std::string> Ordered() { return client->Texts(db, "SELECT word FROM t ORDER BY word"); }

  // Declared before the client on purpose: members are destroyed in reverse order, so the client
  // goes while its server still exists.
  SessionServer server;
  std::unique_ptr<Client> client;
  uint32_t db = 0, table = 0, word = 0;
};

// One row per command of the interface that no other test sends, each on a string field of
// its own: what is sent first (nothing, or a setting), then the question and its answer.
TEST_F(Localization, EachSettingAnswersWhatWasGivenOrInherited) {
  enum Answer { kText, kBool };
  struct Row {
    const char* what;
    std::function<Request(uint32_t)> setting;  // null: nothing sent first
    // The code expected from the setting, 0 where it is accepted. It isn't looked at when there is
    // no setting.
    uint32_t settingError;
    std::function<Request(uint32_t)> question;
    Answer kind;
    std::string answer;  // a bool as "1" or "0"
  };
  auto none = std::function<Request(uint32_t)>();
  // The helpers return functions of the field id because a row's field is made only in the loop.
  // They capture by value, as the returned function outlives the helper's parameters.
  auto ask = [](uint32_t code) { return [code](uint32_t f) { return Request(f, code); }; };
  auto text = [](uint32_t code, const char* value) {
    return [code, value](uint32_t f) { return Request(f, code).Str16(lclient::Utf16(value)); };
  };
  // The ByCharStr codes take a char string where the ByString codes take UTF-16, so the two
  // helpers can't be exchanged.
  auto charText = [](uint32_t code, const char* value) {
    return [code, value](uint32_t f) { return Request(f, code).Str(value); };
  };
  auto strength = [](uint32_t f) { return Request(f, Localizable::kPutCollationAttribute).I16(kStrength).I16(kSecondary); };
  // A refused setting is followed by a question too, to show that it left no trace: after
  // "no-such-encoding" the field still answers the inherited "UTF-8". The strength rows ask about
  // attribute 5 and then attribute 1, so having one attribute of its own must not count for
  // another.
  const Row rows[] = {
      {"the I/O encoding inherited", none, 0, ask(Localizable::kGetIOEncoding), kText, "UTF-8"},
      {"put_IOEncoding", text(Localizable::kPutIOEncodingByString, "ISO-8859-1"), 0, ask(Localizable::kGetIOEncoding), kText, "ISO-8859-1"},
      {"put_IOEncoding as text", charText(Localizable::kPutIOEncodingByCharStr, "US-ASCII"), 0, ask(Localizable::kGetIOEncoding), kText,
       "US-ASCII"},
      {"put_IOEncoding of no converter", text(Localizable::kPutIOEncodingByString, "no-such-encoding"), kRefused, ask(Localizable::kGetIOEncoding), kText,
       "UTF-8"},
      {"no I/O converter of its own", none, 0, ask(Localizable::kGetHasOwnIOConverter), kBool, "0"},
      {"an I/O converter of its own", text(Localizable::kPutIOEncodingByString, "ISO-8859-1"), 0, ask(Localizable::kGetHasOwnIOConverter), kBool, "1"},
      {"put_StorageEncoding as text", charText(Localizable::kPutStorageEncodingByCharStr, "UTF-16BE"), 0, ask(Localizable::kGetStorageEncoding),
       kText, "UTF-16BE"},
      {"put_StorageEncoding as text, refused", charText(Localizable::kPutStorageEncodingByCharStr, "ISO-8859-1"), kRefused,
       ask(Localizable::kGetStorageEncoding), kText, "UTF-8"},
      {"no storage converter of its own", none, 0, ask(Localizable::kGetHasOwnStorageConverter), kBool, "0"},
      {"a storage converter of its own", charText(Localizable::kPutStorageEncodingByCharStr, "UTF-16BE"), 0,
       ask(Localizable::kGetHasOwnStorageConverter), kBool, "1"},
      {"no swap for UTF-8", none, 0, ask(Localizable::kGetNeedSwap), kBool, "0"},
      {"a swap for big-endian UTF-16", charText(Localizable::kPutStorageEncodingByCharStr, "UTF-16BE"), 0, ask(Localizable::kGetNeedSwap), kBool, "1"},
      {"no collation attribute of its own", none, 0,
       [](uint32_t f) { return Request(f, Localizable::kGetHasOwnCollationAttribute).I16(kStrength); }, kBool, "0"},
      {"the collation attribute set", strength, 0,
       [](uint32_t f) { return Request(f, Localizable::kGetHasOwnCollationAttribute).I16(kStrength); }, kBool, "1"},
      {"another collation attribute", strength, 0,
       [](uint32_t f) { return Request(f, Localizable::kGetHasOwnCollationAttribute).I16(1); }, kBool, "0"},
      {"no collation attributes of its own", none, 0, ask(Localizable::kGetHasOwnCollationAttributes), kBool, "0"},
      {"collation attributes of its own", strength, 0, ask(Localizable::kGetHasOwnCollationAttributes), kBool, "1"},
  };
  int n = 0;
  for (const Row& row : rows) {
    // A new field for each row, f1, f2 and so on, keeps a setting of one row from showing up as
    // the inherited value of the next.
    const uint32_t field = client->CreateField(table, "f" + std::to_string(++n), 19, 1, 40);
    if (row.setting) { EXPECT_EQ(ErrorCode(client->Call(row.setting(field))), row.settingError) << row.what; }
    Reply r = client->Call(row.question(field));
    ASSERT_TRUE(r.IsOK()) << row.what;
    // The kind decides how the reply is read. Reading consumes it, so the check that nothing is
    // left has to come after.
    EXPECT_EQ(row.kind == kBool ? std::string(r.Bool() ? "1" : "0") : r.Str(), row.answer) << row.what;
    EXPECT_EQ(r.Left(), 0u) << row.what;
  }
  // The values of a field stored as UTF-16 read back as they were written.
  const uint32_t wide = client->CreateField(table, "wide", 19, 1, 40);
  // The encoding is set while the column holds no values yet; the rows inserted before have null
  // in it.
  ASSERT_TRUE(client->Call(Request(wide, Localizable::kPutStorageEncodingByCharStr).Str("UTF-16BE")).IsOK());
  ASSERT_TRUE(client->Execute(db, "INSERT INTO t(wide) VALUES('Äpfel und Öl')").IsOK());
  // The filter leaves out the six rows from SetUp, which have no value in this column.
  EXPECT_EQ(client->Texts(db, "SELECT wide FROM t WHERE wide IS NOT NULL"), std::vector<std::string>{"Äpfel und Öl"});
}

TEST_F(Localization, TheOrderOfAColumnFollowsTheLocaleOfItsChain) {
  // Plain code points put capitals before small letters and both before the umlauts: Z is 5A, a
  // 61, z 7A, Ä C4, ä E4, ö F6.
  const std::vector<std::string> codePoints = {"Zoo", "apple", "zebra", "Äpfel", "ärger", "öl"};
  // German sorts an umlaut with its base letter, so "Äpfel" comes before "apple" because f
  // precedes p in the third place.
  const std::vector<std::string> german = {"Äpfel", "apple", "ärger", "öl", "zebra", "Zoo"};
  // Swedish has ä and ö as letters of their own after z.
  const std::vector<std::string> swedish = {"apple", "zebra", "Zoo", "Äpfel", "ärger", "öl"};
  EXPECT_EQ(Ordered(), codePoints);
  ASSERT_TRUE(client->Call(Request(db, Localizable::kPutLocaleNameByCharStr).Str("de")).IsOK());
  EXPECT_EQ(Ordered(), german);
  EXPECT_EQ(LocaleOf(*client, word), "de");
  // The table is nearer to the field than the database, so its "sv" must win over the "de" set
  // above.
  ASSERT_TRUE(client->Named(table, Localizable::kPutLocaleNameByString, "sv").IsOK());
  EXPECT_EQ(Ordered(), swedish);
  // The field sorts by "sv" but only inherits it, so it must not report a locale of its own.
  Reply own = client->Call(word, Localizable::kGetHasOwnLocale);
  EXPECT_FALSE(own.Bool());
  // The field's own locale wins; an empty name gives the chain back.
  ASSERT_TRUE(client->Named(word, Localizable::kPutLocaleNameByString, "de").IsOK());
  EXPECT_EQ(Ordered(), german);
  ASSERT_TRUE(client->Named(word, Localizable::kPutLocaleNameByString, "").IsOK());
  EXPECT_EQ(Ordered(), swedish);
  // An unknown locale is refused, and the order stays.
  Reply refused = client->Named(table, Localizable::kPutLocaleNameByString, "xx_YY");
  EXPECT_EQ(ErrorCode(refused), kRefused);
  EXPECT_EQ(LocaleOf(*client, table), "sv");
  EXPECT_EQ(Ordered(), swedish);
}

TEST_F(Localization, ParentsTravelAsProxyIdsAndOnlyAncestorsAreTaken) {
  Reply parent = client->Call(word, Localizable::kGetParent);
  EXPECT_EQ(parent.Proxy(), table);
  parent = client->Call(table, Localizable::kGetParent);
  EXPECT_EQ(parent.Proxy(), db);
  parent = client->Call(db, Localizable::kGetParent);
  // A database is the top of the chain and answers 0 as its parent.
  EXPECT_EQ(parent.Proxy(), 0u);
  // Two different locales, so that the field's answer shows which of the two it inherits from.
  ASSERT_TRUE(client->Named(db, Localizable::kPutLocaleNameByString, "sv").IsOK());
  ASSERT_TRUE(client->Named(table, Localizable::kPutLocaleNameByString, "de").IsOK());
  // The field skips its table: the database's locale orders it.
  ASSERT_TRUE(client->Call(Request(word, Localizable::kPutParent).Proxy(db).Bool(false)).IsOK());
  EXPECT_EQ(client->Call(word, Localizable::kGetParent).Proxy(), db);
  EXPECT_EQ(LocaleOf(*client, word), "sv");
  const uint32_t other = client->CreateTable(db, "other");
  const uint32_t otherWord = client->CreateField(other, "w", 19, 1, 10);
  const uint32_t number = client->CreateField(table, "n", 8, 1);
  struct Refusal {
    const char* what;
    uint32_t object, parent;
    uint32_t code;
  } refusals[] = {
      {"a field under another table", word, other, kRefused},
      {"a field under another table's field", word, otherWord, kRefused},
      {"a table under its own field", table, word, kRefused},
      {"a database under a table", db, table, kRefused},
      {"a field under itself", word, word, kRefused},
      // A number field has no localisation part: the code is no command of it.
      {"a number field", number, table, kWrongRequest},
  };
  for (const Refusal& r : refusals)
    EXPECT_EQ(ErrorCode(client->Call(Request(r.object, Localizable::kPutParent).Proxy(r.parent).Bool(false))), r.code) << r.what;
  // None of the refusals may have moved the field from the parent it was given before them.
  EXPECT_EQ(client->Call(word, Localizable::kGetParent).Proxy(), db);
  // An object without localisation settings is a null parent: the system's settings.
  ASSERT_TRUE(client->Call(Request(word, Localizable::kPutParent).Proxy(number).Bool(false)).IsOK());
  EXPECT_EQ(client->Call(word, Localizable::kGetParent).Proxy(), 0u);
  // With the chain cut, the "sv" of the database no longer reaches the field.
  EXPECT_EQ(LocaleOf(*client, word), "");
  for (uint32_t code : kWithoutHandler) EXPECT_EQ(ErrorCode(client->Call(word, code)), kWrongRequest) << std::hex << code;
}

TEST_F(Localization, AStrengthChangeThatWouldBreakAUniqueIndexIsRefused) {
  // The 4 is added to the flags of the other fields here; the test relies on this column having a
  // unique index.
  const uint32_t code = client->CreateField(table, "code", 19, 1 | 4, 10);
  ASSERT_TRUE(client->Execute(db, "UPDATE t SET code = 'a' WHERE word = 'zebra'").IsOK());
  ASSERT_TRUE(client->Execute(db, "UPDATE t SET code = 'A' WHERE word = 'Zoo'").IsOK());
  // The default strength for "en" still tells case apart, so the stored 'a' and 'A' remain two
  // distinct keys.
  ASSERT_TRUE(client->Named(code, Localizable::kPutLocaleNameByString, "en").IsOK());
  // At secondary strength 'a' and 'A' would be one key held by two rows, so the change can't be
  // taken.
  Reply refused = client->Call(Request(code, Localizable::kPutCollationAttribute).I16(kStrength).I16(kSecondary));
  ASSERT_TRUE(refused.IsError());
  const Reply::ErrorInfo e = refused.Error();
  EXPECT_EQ(e.code, kRefused);
  EXPECT_NE(e.text.find("unique"), std::string::npos) << e.text;
  Reply strength = client->Call(Request(code, Localizable::kGetCollationAttribute).I16(kStrength));
  EXPECT_EQ(strength.I16(), 2);  // tertiary, as before
  // Small before capital is the English order; code points would put "A" first. This shows that
  // the locale survived the refused change. The extra parentheses keep the macro from splitting
  // the list at its comma.
  EXPECT_EQ(client->Texts(db, "SELECT code FROM t WHERE code IS NOT NULL ORDER BY code"), (std::vector<std::string>{"a", "A"}));
  // The unique index still refuses a second "a" but takes "b".
  EXPECT_TRUE(client->Execute(db, "UPDATE t SET code = 'a' WHERE word = 'apple'").IsError());
  EXPECT_TRUE(client->Execute(db, "UPDATE t SET code = 'b' WHERE word = 'apple'").IsOK());
}

TEST_F(Localization, ADatabaseIsMadeWithTheSettingsItsObjectWasGiven) {
  // This gives only the database object. The database is made by kCreate further down, after the
  // settings.
  const uint32_t fresh = client->NewDatabase("fresh");
  ASSERT_TRUE(client->Named(fresh, Localizable::kPutLocaleNameByString, "sv").IsOK());
  ASSERT_TRUE(client->Named(fresh, Localizable::kPutStorageEncodingByString, "UTF-16").IsOK());
  // The refused encoding must leave the accepted UTF-16 in place, which the field's answer below
  // confirms.
  EXPECT_EQ(ErrorCode(client->Named(fresh, Localizable::kPutStorageEncodingByString, "ISO-8859-1")), kRefused);
  ASSERT_TRUE(client->Call(fresh, dbclient::kCreate).IsOK());
  const uint32_t t = client->CreateTable(fresh, "t");
  const uint32_t w = client->CreateField(t, "w", 19, 1, 10);
  EXPECT_EQ(LocaleOf(*client, w), "sv");
  Reply storage = client->Call(w, Localizable::kGetStorageEncoding);
  // The encoding was given without a byte order and reads back with one.
  EXPECT_EQ(storage.Str(), "UTF-16LE");
  Reply own = client->Call(w, Localizable::kGetHasOwnSettings);
  EXPECT_FALSE(own.Bool());
  for (const char* v : {"z", "ä", "a"}) ASSERT_TRUE(client->Execute(fresh, std::string("INSERT INTO t(w) VALUES('") + v + "')").IsOK());
  // Swedish puts ä after z, where German would give a, ä, z. The rows went in as z, ä, a, so
  // insertion order can't pass for the right answer.
  EXPECT_EQ(client->Texts(fresh, "SELECT w FROM t ORDER BY w"), (std::vector<std::string>{"a", "z", "ä"}));
}

TEST(LocalizationLogin, UserNamesDifferingInTheCaseOfAnyLetterAreOneUser) {
  SessionServer server;
  Client admin(server);
  const uint32_t db = admin.CreateDatabase("any");
  ASSERT_TRUE(admin.Execute(db, "CREATE USER \"Ärger\" PASSWORD 'pw'").IsOK());
  // The two names differ in the case of each letter, so a comparison that folds only ASCII would
  // still see Ä and ä as different and take the second user.
  EXPECT_TRUE(admin.Execute(db, "CREATE USER \"äRGER\" PASSWORD 'other'").IsError());
  // The login is sent by hand on a bare connection so that its own reply can be checked.
  auto c = sessions::Open(server.port());
  // "pw" is the password of the first user, and the name is spelled as in the refused second one.
  // Success therefore means that the login found the existing user.
  Reply login = c->Call(sessions::LoginRequest(c->ConnectionId(), "pw", lclient::kVersion, "utf-16", 1, "äRGER"));
  EXPECT_TRUE(login.IsOK()) << (login.IsError() ? login.Error().text : "");
}

}  // namespace
