// Localisation and encryption through the table and cursor objects: records added with the
// record transfer are ordered by the locale of their field's chain in a cursor's bulk
// fetch; a table of an encrypted database keeps no added record in clear; the fields of a
// cursor take neither the localisation nor the encryption commands.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "MethodCodes.h"
#include "TableClient.h"

namespace {

using namespace tables;
using sessions::SessionServer;

using namespace methods;
const uint32_t kWrongRequest = 0xA000, kNotAvailable = 0x61501;

// The text values of a bulk-fetch reply of records of one string field.
std::vector<std::string> TextRecords(Reply& r) {
  std::vector<std::string> values;
  EXPECT_EQ(r.methodCode, kBulkFetchReply);
  if (!r.Bool()) return values;
  const uint32_t n = r.U32();
  for (uint32_t i = 0; i < n; ++i) {
    EXPECT_TRUE(r.Bool());
    EXPECT_FALSE(r.Bool());
    values.push_back(r.Str());
  }
  EXPECT_EQ(r.Left(), 0u);
  return values;
}

Request& Key(Request& r, const std::string& key) {
  return r.BeginCompound().U32(uint32_t(key.size())).Data(key.data(), key.size()).EndCompound();
}

bool Holds(const std::string& folder, const std::string& text) {
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    if (s.str().find(text) != std::string::npos) return true;
  }
  return false;
}

TEST(TableObjects, RecordsAndCursorsFollowTheChainAndTheDatabasesEncryption) {
  SessionServer server;
  Client client(server);
  const uint32_t db = client.CreateDatabase("words");
  const uint32_t t = client.NewTable(db, "T", 0);
  const uint32_t w = client.NewField(t, "w", 19, 1);
  ASSERT_NE(w, 0u);
  ASSERT_TRUE(client.Named(db, Localizable::kPutLocaleNameByString, "sv").IsOK());
  Request encrypt = client.Make(db, Encryptable::kEncrypt);
  ASSERT_TRUE(client.Call(Key(encrypt, "a key of the words")).IsOK());
  for (const char* word : {"zebra", "Äpfel", "apple", "öl", "Zoo-MARKER"}) {
    Request add = client.Make(t, kAddRecord);
    Reply added = client.Call(Record(add, {{1, Text(word)}}));
    ASSERT_TRUE(added.IsOK()) << added.Error().text;
  }
  EXPECT_FALSE(Holds(server.folder() + "/databases", "Zoo-MARKER"));

  const uint32_t cursor = client.Cursor(db, "SELECT w FROM T ORDER BY w");
  Reply fetched = client.BulkFetch(cursor, 'f', 0, 10);
  EXPECT_EQ(TextRecords(fetched), (std::vector<std::string>{"apple", "zebra", "Zoo-MARKER", "Äpfel", "öl"}));
  ASSERT_TRUE(client.Named(w, Localizable::kPutLocaleNameByString, "de").IsOK());
  Reply again = client.BulkFetch(client.Cursor(db, "SELECT w FROM T ORDER BY w"), 'f', 0, 10);
  EXPECT_EQ(TextRecords(again), (std::vector<std::string>{"Äpfel", "apple", "öl", "zebra", "Zoo-MARKER"}));

  Reply structure = client.Call(cursor, kStructure);
  ASSERT_EQ(structure.methodCode, kStructureReply);
  ASSERT_EQ(structure.U16(), 1);
  structure.U16();
  structure.U32();
  const FieldEntry field = ReadFieldEntry(structure);
  // A cursor's field is no field of a table: the kernel gives it neither interface.
  EXPECT_EQ(ErrorCode(client.Call(field.proxy, Localizable::kGetLocaleName)), kWrongRequest);
  EXPECT_EQ(ErrorCode(client.Call(field.proxy, Encryptable::kGetIsEncrypted)), kWrongRequest);
  Request refused = client.Make(field.proxy, Encryptable::kEncrypt);
  EXPECT_EQ(ErrorCode(client.Call(Key(refused, "x"))), kWrongRequest);
  // The table's field answers for its database.
  Reply encrypted = client.Call(w, Encryptable::kGetIsEncrypted);
  ASSERT_TRUE(encrypted.IsOK());
  EXPECT_TRUE(encrypted.Bool());
  Reply can = client.Call(w, Encryptable::kCanBeEncrypted);
  ASSERT_TRUE(can.IsOK());
  EXPECT_FALSE(can.Bool());
  Request own = client.Make(w, Encryptable::kEncrypt);
  EXPECT_EQ(ErrorCode(client.Call(Key(own, "x"))), kNotAvailable);
}

}  // namespace
