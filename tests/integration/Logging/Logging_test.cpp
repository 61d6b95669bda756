// What the host's log file holds after hostile clients: at every verbosity no password, digest,
// encryption key or statement literal, whatever reads the system database's users or how a
// statement hides its literals; and no line that a client's text began, whatever control
// characters its names, locations, logins and statements carry.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "DatabaseClient.h"
#include "MethodCodes.h"

namespace {

using dbclient::Client;
using lclient::Reply;
using lclient::Request;
using sessions::ServerOptions;
using sessions::SessionServer;

using namespace methods;
const uint32_t kBulkFetchReply = 10;

// A line a client would like the log to show as the server's own.
const std::string kForged = "2024-01-01 00:00:00.000000 (TID 1): Adding user 'backdoor': OK";
// Texts that would end a line and begin the forged one, each way a reader may split lines.
const std::vector<std::string> kBreaks = {"\n", "\r\n", "\r", "\x0b", "\x1b[2K\r", "\xc2\x85", "\xe2\x80\xa8"};

std::vector<std::string> Split(const std::string& text) {
  std::vector<std::string> lines;
  size_t from = 0;
  for (size_t at; (at = text.find('\n', from)) != std::string::npos; from = at + 1) lines.push_back(text.substr(from, at - from));
  if (from < text.size()) lines.push_back(text.substr(from));
  return lines;
}

// The lines the server writes: "%D (TID %t): ..." lines, the packet traces ("SND: ..."), and
// the start banner (an empty line, the rule of asterisks, "%D <name> (...)").
bool IsServerLine(const std::string& line) {
  static const std::regex prefixed(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6} (\(TID \d+\): |sessions \().*)");
  static const std::regex rule(R"(^/\*{85}/$)");
  return line.empty() || line.rfind("SND: ", 0) == 0 || std::regex_match(line, prefixed) || std::regex_match(line, rule);
}

Request Key(Request r, const std::string& key) {
  r.BeginCompound().U32(uint32_t(key.size()));
  if (!key.empty()) r.Data(key.data(), key.size());
  return r.EndCompound();
}

Request UserWithDigest(uint32_t session, uint32_t code, const std::string& name, const std::string& digest) {
  Request r(session, code);
  r.Str(name).Data(digest.data(), digest.size());
  if (code == Admin::kAddUser) r.Bool(false);
  return r;
}

// The one text column of a select through an SQL connection with no active database (the
// system database).
std::vector<std::string> MasterTexts(Client& admin, uint32_t connection, const std::string& sql) {
  Reply r = admin.Call(Request(connection, SqlConnection::kSqlSelect).Str16(lclient::Utf16(sql)).I16(1).I16(2).I16(1).U32(0));
  EXPECT_TRUE(r.IsOK()) << sql << (r.IsError() ? ": " + r.Error().text : "");
  if (!r.IsOK()) return {};
  r.Proxy();  // the database's id: 0 for the system database
  return cursorreply::ReadTextColumn(r, lclient::kVersion);
}

class Logging : public ::testing::TestWithParam<unsigned> {
 protected:
  static ServerOptions Options() {
    ServerOptions o;
    o.verboseLevel = GetParam();
    return o;
  }
  SessionServer server{Options()};
};

TEST_P(Logging, NoSecretAndNoLineOfAClientReachTheLog) {
  Client admin(server);
  std::vector<std::string> secrets = {sessions::kPassword, sessions::Md5Hex(sessions::kPassword)};
  const auto secret = [&secrets](const std::string& s) {
    secrets.push_back(s);
    return s;
  };

  // Users: made, logged in, given a new password, made by SQL; their digests selected back.
  const std::string carol = secret(sessions::Md5Hex(secret("carol-Secret-1")));
  ASSERT_TRUE(admin.Call(UserWithDigest(admin.Id(), Admin::kAddUser, "carol", carol)).IsOK());
  Client asCarol(server, "carol", "carol-Secret-1");
  const std::string renewed = secret(sessions::Md5Hex(secret("carol-Secret-2")));
  ASSERT_TRUE(admin.Call(UserWithDigest(admin.Id(), Admin::kChangePassword, "carol", renewed)).IsOK());
  const uint32_t master = admin.NewDatabase("master");
  ASSERT_TRUE(admin.Call(master, dbclient::kOpen).IsOK());
  ASSERT_TRUE(admin.Execute(master, "CREATE USER dave PASSWORD '" + secret("dave-Secret-3") + "'").IsOK());
  secret(sessions::Md5Hex("dave-Secret-3"));
  admin.Execute(master, "CREATE USER a--b PASSWORD '" + secret("dash-Secret-4") + "'");
  secret(sessions::Md5Hex("dash-Secret-4"));
  const std::vector<std::string> digests = admin.Texts(master, "SELECT password FROM sysuser ORDER BY name");
  EXPECT_NE(std::find(digests.begin(), digests.end(), renewed), digests.end());
  admin.Texts(master, "SELECT upper(password) || name FROM sysuser");
  const uint32_t connection = admin.Call(admin.Id(), SessionCommands::kNewSqlConnection).objectId;
  EXPECT_EQ(MasterTexts(admin, connection, "SELECT password FROM sysuser WHERE name = 'carol'"),
            std::vector<std::string>{renewed});
  // The records of a cursor kept on the server and of the table object, in bulk.
  Reply kept = admin.Call(Request(master, dbclient::kSqlSelect)
                              .Str16(lclient::Utf16("SELECT name, password FROM sysuser"))
                              .I16(2).I16(2).I16(1).U32(0));
  ASSERT_TRUE(kept.IsOK() && kept.Bool());
  const uint32_t cursor = kept.Proxy();
  const uint32_t users = admin.Named(master, Database::kGetTableByName, "sysuser").Proxy();
  for (uint32_t object : {cursor, users}) {
    Reply fetched = admin.Call(Request(object, Object::kBulkFetch).U8('f').U32(0).U32(10));
    EXPECT_TRUE(fetched.methodCode == kBulkFetchReply && fetched.Bool()) << object;
  }

  // Statements whose literals hide behind double quotes, comments, blobs and error texts.
  const uint32_t notes = admin.CreateDatabase("notes");
  ASSERT_TRUE(admin.Execute(notes, "CREATE TABLE t (a TEXT)").IsOK());
  const std::string statements[] = {
      "INSERT INTO t (a) VALUES ('" + secret("sq-Secret-5") + "')",
      "SELECT a FROM t WHERE a <> \"" + secret("dq-Secret-6") + "\"",
      "-- don't\nINSERT INTO t (a) VALUES ('" + secret("cm-Secret-7") + "')",
      "/* it's */ INSERT INTO t (a) VALUES ('" + secret("bc-Secret-8") + "')",
      "INSERT INTO t (a) VALUES (x'" + secret("426c6f622d5365637265742d39") + "')",
      "INSERT INTO t (a) VALUES ('" + secret("er-Secret-10") + "' '" + "er-Secret-10" + "')",
      "SELECT json_extract('{}', '" + secret("js-Secret-11") + "')",
      "SELECT a FROM t WHERE a = '" + secret("nl-Secret-12") + "\n" + kForged + "'",
  };
  for (const std::string& sql : statements) admin.Execute(notes, sql);

  // Encryption keys.
  const uint32_t vault = admin.CreateDatabase("vault");
  ASSERT_TRUE(admin.Execute(vault, "CREATE TABLE v (a INTEGER)").IsOK());
  ASSERT_TRUE(admin.Call(Key(Request(vault, Encryptable::kEncrypt), secret("key-Secret-13"))).IsOK());
  Request change(vault, Encryptable::kChangeEncryptionKey);
  change = Key(change, "key-Secret-13");
  ASSERT_TRUE(admin.Call(Key(change, secret("key-Secret-14"))).IsOK());
  EXPECT_TRUE(admin.Call(Key(Request(vault, Encryptable::kVerifyEncryptionKey), secret("key-Secret-15"))).IsError());

  // Client texts with line breaks: locations, names, logins, variables, statements.
  for (const std::string& brk : kBreaks) {
    const std::string forged = "x" + brk + kForged;
    // Refused or not, each is logged with the text.
    Request database(admin.Id(), dbclient::kNewSqlDatabase);
    database.BeginCompound().UChar(u'.').UChar(u':').I16(1).U16(0).U16(20).I32(32).U32(1900).U32(2000).EndCompound();
    const uint32_t located = admin.Call(database).objectId;
    admin.Named(located, dbclient::kPutLocation, "loc" + forged);
    admin.Call(located, dbclient::kCreate);
    admin.Call(Request(notes, dbclient::kCreateTable).Str16(lclient::Utf16("tab" + forged)).I16(0).I16(0).U32(1));
    admin.Execute(notes, "SELECT * FROM \"no" + forged + "\"");
    admin.Call(UserWithDigest(admin.Id(), Admin::kAddUser, "user" + forged, sessions::Md5Hex("x")));
    admin.Call(Request(admin.Id(), Admin::kRegisterDatabase).Str("reg" + forged).Str("/nowhere" + forged));
    admin.Call(Request(admin.Id(), Admin::kUpdateVariable).Str("VAR" + forged).Str("value" + forged));
    try {
      auto stranger = sessions::Open(server.port());
      stranger->Call(sessions::LoginRequest(stranger->ConnectionId(), "x", lclient::kVersion, "utf-16", 1, "who" + forged));
    } catch (const lclient::ClientError&) {
      // The refused login closes the connection.
    }
  }
  EXPECT_TRUE(admin.Call(admin.Id(), 3).IsOK());

  // Read once the host has ended: the refused logins' sessions end after their replies, and
  // a line the host is writing meanwhile would be read in part.
  EXPECT_EQ(server.Stop(), 0);
  const std::string logs = server.Logs();
  for (const std::string& s : secrets) {
    const size_t at = logs.find(s);
    EXPECT_EQ(at, std::string::npos) << s << " in: " << logs.substr(at == std::string::npos ? 0 : at - std::min<size_t>(at, 300), 400);
  }
  size_t escaped = 0;
  for (const std::string& line : Split(logs)) {
    EXPECT_TRUE(IsServerLine(line)) << line;
    EXPECT_EQ(line.rfind(kForged, 0), std::string::npos) << line;
    escaped += sessions::Count(line, kForged);
    for (unsigned char c : line) EXPECT_FALSE(c < 0x20 || c == 0x7F) << "byte " << int(c) << " in " << line;
  }
  EXPECT_EQ(logs.find("\xc2\x85"), std::string::npos);
  EXPECT_EQ(logs.find("\xe2\x80\xa8"), std::string::npos);
  // The texts are there, escaped: the user commands' lines are logged at every level.
  EXPECT_NE(logs.find("Adding user 'userx\\n" + kForged + "': "), std::string::npos) << logs;
  EXPECT_NE(logs.find("Adding user 'userx\\u2028" + kForged + "': "), std::string::npos);
  EXPECT_GE(escaped, kBreaks.size());
  if (GetParam() >= 2) {
    EXPECT_NE(logs.find("Database 'locx\\r\\n" + kForged + "'"), std::string::npos);
  }
  if (GetParam() >= 3) {
    EXPECT_NE(logs.find("INSERT INTO t (a) VALUES ('***')"), std::string::npos);
  }
}

INSTANTIATE_TEST_SUITE_P(VerboseLevels, Logging, ::testing::Values(4u, 3u, 2u),
                         [](const ::testing::TestParamInfo<unsigned>& info) { return "Level" + std::to_string(info.param); });

}  // namespace
