// The table's file commands through temporary files, by protocol version (file data in the
// packet below 0x352, chunks from 0x352 on), and the rebinding of tables and fields by name
// when their database is opened again.
#include <string>

#include "TableClient.h"
#include "TemporaryFiles.h"

namespace {

using namespace tables;
using sessions::SessionServer;

const uint32_t kChunk = 15;

// The chunks of a file the server sends, each acknowledged; then the command's reply.
Bytes ReceiveChunks(Client& client) {
  Bytes file;
  for (;;) {
    Reply chunk = client.c->Receive();
    EXPECT_EQ(chunk.methodCode, kChunk);
    if (chunk.methodCode != kChunk) return file;
    const uint32_t n = chunk.U32();
    const uint64_t remaining = chunk.U64();
    const Bytes bytes = chunk.Data(n);
    file.insert(file.end(), bytes.begin(), bytes.end());
    client.c->Send(Request(0, lclient::kOK, 0x300));
    if (remaining == 0) return file;
  }
}

// A file the server pulls after a request: one chunk, acknowledged.
void SendChunk(Client& client, const std::string& text) {
  Request chunk(0, kChunk, 0x300);
  chunk.U32(uint32_t(text.size())).U64(0).Data(text.data(), text.size());
  EXPECT_TRUE(client.c->Call(chunk).IsOK());
}

// A file result: the file data of the reply below 0x352, else the chunks before it.
Bytes FileOf(Client& client, const Request& request, Reply& reply) {
  if (client.Version() < 0x352) {
    reply = client.Call(request);
    EXPECT_TRUE(reply.IsOK()) << (reply.IsError() ? reply.Error().text : "");
    const uint64_t size = reply.U64();
    return reply.Data(size);
  }
  client.c->Send(request);
  Bytes file = ReceiveChunks(client);
  reply = client.c->Receive();
  EXPECT_TRUE(reply.IsOK()) << (reply.IsError() ? reply.Error().text : "");
  return file;
}

// A command with a file argument at its place: file data inside the request, or the request
// first and the file in chunks after it.
Reply WithFile(Client& client, uint32_t object, uint32_t code, const std::function<void(Request&)>& before,
               const std::string& file, const std::function<void(Request&)>& after) {
  Request r = client.Make(object, code);
  before(r);
  if (client.Version() < 0x352) r.U64(file.size()).Data(file.data(), file.size());
  after(r);
  if (client.Version() < 0x352) return client.Call(r);
  client.c->Send(r);
  SendChunk(client, file);
  return client.c->Receive();
}

TEST(Files, DumpExportImportAndLoadTravelByProtocolVersion) {
  TemporaryFilesFolder folder("tables_tmp_");
  {
    SessionServer server;
    for (uint16_t version : {uint16_t(0x310), uint16_t(0x362)}) {
      SCOPED_TRACE(version);
      Client client(server, version);
      const std::string name = "files" + std::to_string(version);
      const uint32_t db = client.CreateDatabase(name);
      client.Sql(db, "CREATE TABLE T (a INTEGER, s TEXT)");
      client.Sql(db, "CREATE TABLE U (a INTEGER, s TEXT)");
      client.Sql(db, "INSERT INTO T (a, s) VALUES (1, 'one'), (2, 'tab\there'), (3, NULL)");
      client.Sql(db, "INSERT INTO U (a, s) VALUES (0, 'first')");
      const uint32_t t = client.Table(db, "T");
      const uint32_t u = client.Table(db, "U");

      // Export: the file, then the number of records written.
      Reply exported;
      const Bytes file = FileOf(client, client.Make(t, kExport).U32(1).U32(0), exported);
      EXPECT_EQ(exported.U32(), 3u);
      EXPECT_EQ(exported.Left(), 0u);
      const std::string text(file.begin(), file.end());
      EXPECT_EQ(text, "a\ts\n1\tone\n2\ttab\\there\n3\t\\N\n");

      // Import: answers the table's record count afterwards, not the number imported.
      Reply imported = WithFile(client, u, kImport, [](Request& r) { r.U32(1); }, text,
                                [](Request& r) { r.U32(0).U32(0); });
      ASSERT_TRUE(imported.IsOK()) << imported.Error().text;
      EXPECT_EQ(imported.U32(), 4u);
      // A file that does not read adds nothing and says where.
      Reply bad = WithFile(client, u, kImport, [](Request& r) { r.U32(0); }, "5\tfive\nsix\t6\n",
                           [](Request& r) { r.U32(0).U32(0); });
      ASSERT_TRUE(bad.IsError());
      EXPECT_NE(bad.Error().text.find("line 2"), std::string::npos) << bad.Error().text;
      EXPECT_EQ(client.Count(u), 4u);

      // Dump of one table, loaded into another.
      Reply dumped;
      const Bytes dump = FileOf(client, client.Make(t, kDump).U8(1).I16(0).Bool(false).I16(0).Str(""), dumped);
      EXPECT_EQ(dumped.Left(), 0u);
      Reply loaded = WithFile(client, u, kLoadDump, [](Request&) {}, std::string(dump.begin(), dump.end()),
                              [](Request& r) { r.U8(0).Str(""); });
      ASSERT_TRUE(loaded.IsOK()) << loaded.Error().text;
      EXPECT_EQ(client.Count(u), 7u);

      // A diagnosis: the bool, and the report as file data only when asked, at any version.
      Reply plain = client.Call(client.Make(t, kDiagnose).I16(1).Bool(false));
      ASSERT_TRUE(plain.IsOK());
      EXPECT_TRUE(plain.Bool());
      EXPECT_EQ(plain.Left(), 0u);
      Reply report = client.Call(client.Make(t, kDiagnose).I16(1).Bool(true));
      ASSERT_TRUE(report.IsOK());
      EXPECT_TRUE(report.Bool());
      const uint64_t size = report.U64();
      const Bytes lines = report.Data(size);
      EXPECT_NE(std::string(lines.begin(), lines.end()).find("3 records"), std::string::npos);

      // A cursor exports its rows too.
      const uint32_t cursor = client.Cursor(db, "SELECT s FROM T WHERE a > 1");
      Reply rows;
      const Bytes two = FileOf(client, client.Make(cursor, kExport).U32(0).U32(0), rows);
      EXPECT_EQ(std::string(two.begin(), two.end()), "tab\\there\n\\N\n");
      EXPECT_EQ(folder.Count(), 0);
    }
  }
}

TEST(Files, AReopenRebindsTablesAndFieldsByNameOrFails) {
  SessionServer server;
  Client client(server);
  Client other(server);
  for (const char* change : {"", "ALTER TABLE T DROP COLUMN b", "ALTER TABLE T DROP COLUMN c; ALTER TABLE T ADD COLUMN c BLOB"}) {
    SCOPED_TRACE(change);
    const std::string name = "rebind" + std::to_string(std::string(change).size());
    const uint32_t db = client.CreateDatabase(name);
    client.Sql(db, "CREATE TABLE T (a INTEGER, b INTEGER, c TEXT)");
    client.Sql(db, "INSERT INTO T (a, b, c) VALUES (1, 2, 'x')");
    const uint32_t t = client.Table(db, "T");
    uint32_t fields[3];
    for (int i = 0; i < 3; ++i) {
      Reply f = client.Named(t, kGetFieldByName, std::string(1, char('a' + i)));
      ASSERT_TRUE(f.IsOK());
      fields[i] = f.Proxy();
    }
    ASSERT_TRUE(client.Call(db, kClose).IsOK());
    if (*change) {
      const uint32_t theirs = other.OpenDatabase(name);
      other.Sql(theirs, change);
      ASSERT_TRUE(other.Call(theirs, kClose).IsOK());
    }
    Reply reopened = client.Call(db, kOpen);
    if (!*change) {
      // The same proxy ids reach the re-opened table and fields.
      ASSERT_TRUE(reopened.IsOK()) << reopened.Error().text;
      EXPECT_EQ(client.Count(t), 1u);
      for (int i = 0; i < 3; ++i)
        EXPECT_EQ(client.Named(t, kGetFieldByName, std::string(1, char('a' + i))).Proxy(), fields[i]);
      Reply rows = client.BulkFetch(t, 'f', 0, 1);
      ASSERT_TRUE(rows.Bool());
      continue;
    }
    ASSERT_TRUE(reopened.IsError());
    Reply::ErrorInfo e = reopened.Error();
    EXPECT_EQ(e.code, 0x8050Bu);
    EXPECT_NE(e.text.find(std::string(change).find("DROP COLUMN b") != std::string::npos ? "'b'" : "'c'"),
              std::string::npos)
        << e.text;
    EXPECT_TRUE(client.Call(client.Id(), kPing).IsOK());
  }
}

}  // namespace
