// A logged-in test client of the database objects: new and created databases, tables and
// fields through their stubs, SQL statements, and the reply forms tests read back (error
// codes, Set parameters, an integer or text column of a streamed cursor).
#pragma once
#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "CursorReply.h"
#include "SessionServer.h"

namespace dbclient {

using lclient::Reply;
using lclient::Request;
using sessions::SessionServer;

// The session's and database object's codes the client uses.
const uint32_t kNewSqlDatabase = 6;
const uint32_t kPutLocation = 0xB91014B9;
const uint32_t kCreate = 0xC6C0925B;
const uint32_t kOpen = 0xBD796F13;
const uint32_t kClose = 0x583E9091;
const uint32_t kSqlExecute = 0x2F539B1A;
const uint32_t kSqlSelect = 0x6C668FAF;
const uint32_t kCreateTable = 0x164583E9;
const uint32_t kCreateField = 0x8FFE176D;
const uint32_t kGetFieldByName = 0xF73D8DCB;

inline uint32_t ErrorCode(Reply reply) { return reply.IsError() ? reply.Error().code : 0; }

// A key parameter of the encryption commands: u32 length, then the bytes (length 0: no key).
inline Request& Key(Request& r, const std::string& key) {
  r.BeginCompound().U32(uint32_t(key.size()));
  if (!key.empty()) r.Data(key.data(), key.size());
  return r.EndCompound();
}

// Dumps and loads with the file as file data in the packet, as sessions logged in below
// protocol 0x352 send and receive them: the dump in Dump's OK reply, the file to load first
// in LoadDump's request.
const uint32_t kDump = 0xF7009DF9;
const uint32_t kLoadDump = 0xE6C574B5;
const uint16_t kFileDataVersion = 0x310;
inline Request DumpRequest(uint32_t db) {
  Request r(db, kDump, kFileDataVersion);
  r.U8(1).I16(0).Bool(false).I16(0).Str("");
  return r;
}
// A connection logged in at kFileDataVersion, as user, with a time-out for large files.
inline std::unique_ptr<lclient::Connection> OpenForFileData(const SessionServer& server,
                                                            const std::string& user = sessions::kAdmin,
                                                            const std::string& password = sessions::kPassword) {
  lclient::Options options;
  options.timeoutSeconds = 120;
  std::unique_ptr<lclient::Connection> c = lclient::Connection::Connect(server.port(), options);
  c->ReadGreeting();
  Reply r = c->Call(sessions::LoginRequest(c->ConnectionId(), password, kFileDataVersion, "utf-16", 1, user));
  EXPECT_TRUE(r.IsOK()) << user;
  return c;
}
// The file data that ends a reply.
inline std::string FileDataOf(Reply& reply) {
  const lclient::Bytes bytes = reply.Data(size_t(reply.U64()));
  return std::string(bytes.begin(), bytes.end());
}
inline Request LoadDumpRequest(uint32_t db, const std::string& file, const std::string& name, uint8_t kind) {
  Request r(db, kLoadDump, kFileDataVersion);
  r.U64(file.size()).Data(file.data(), file.size()).Str16(lclient::Utf16(name)).U8(kind).Str("");
  return r;
}

// A Set parameter of a reply: its RecIDs (in the ArraySet's order, or ascending).
inline std::vector<uint32_t> ReadSet(Reply& r) {
  std::vector<uint32_t> out;
  if (!r.Bool()) return out;
  const uint8_t kind = r.U8();
  if (kind == 1) {
    const uint32_t n = r.U32();
    for (uint32_t i = 0; i < n; ++i) out.push_back(r.U32());
  } else {
    r.U32();  // size in bits
    const lclient::Bytes bits = r.Data(r.U32());
    for (size_t i = 0; i < bits.size(); ++i)
      for (int b = 0; b < 8; ++b)
        if ((bits[i] >> b) & 1) out.push_back(uint32_t(i * 8 + b + 1));
  }
  return out;
}

// A value's full form of a string (type 19) / a long (type 8), one parameter.
inline Request& TextValue(Request& r, const std::string& utf8) {
  return r.BeginValue(19, 0, true, false).Str16(lclient::Utf16(utf8)).EndCompound();
}
inline Request& LongValue(Request& r, int32_t v) { return r.BeginValue(8, 0, true, false).I32(v).EndCompound(); }

// A BitSet selection of the RecIDs (absent when none are given).
inline Request& Selection(Request& r, const std::vector<uint32_t>& recIDs) {
  if (recIDs.empty()) return r.Bool(false);
  uint32_t size = 0;
  for (uint32_t id : recIDs) size = std::max(size, id);
  lclient::Bytes bits((size + 7) / 8, 0);
  for (uint32_t id : recIDs) bits[(id - 1) / 8] |= uint8_t(1u << ((id - 1) % 8));
  return r.BeginCompound().Bool(true).U8(2).U32(size).U32(uint32_t(bits.size())).Data(bits).EndCompound();
}

// An ArraySet parameter of the record ids.
inline Request& SetOf(Request& r, const std::vector<uint32_t>& ids) {
  r.BeginCompound().Bool(true).U8(1).U32(uint32_t(ids.size()));
  for (uint32_t id : ids) r.U32(id);
  return r.EndCompound();
}

// One property of CreateLink: a text, or (object) the proxy id of a table or field.
struct Prop {
  const char* name;
  std::string text;
  uint32_t object = 0;
};

// The database's CreateLink (0xCEEEF55F) of a link of kind with the properties.
inline Request CreateLinkRequest(uint32_t db, const std::string& name, int16_t kind, const std::vector<Prop>& props) {
  Request r(db, 0xCEEEF55F);
  r.Str16(lclient::Utf16(name)).I16(kind);
  r.BeginCompound().U32(uint32_t(props.size()));
  for (const Prop& p : props) {
    r.Str(p.name);
    if (p.object) r.U32(5).U32(p.object);
    else r.U32(4).Str(p.text);
  }
  return r.EndCompound().Bool(false).Bool(false);
}

// A new database object on c (logged in), located at name: its proxy id.
inline uint32_t NewDatabaseOn(lclient::Connection& c, const std::string& name) {
  Request r(c.ConnectionId(), kNewSqlDatabase);
  r.BeginCompound().UChar(u'.').UChar(u':').I16(1).U16(0).U16(20).I32(32).U32(1900).U32(2000).EndCompound();
  const uint32_t db = c.Call(r).objectId;
  EXPECT_TRUE(c.Call(Request(db, kPutLocation).Str16(lclient::Utf16(name))).IsOK());
  return db;
}

// SELECT 1 on a database object of c's own, opened on database (which must exist): what
// other clients ask while a test measures their wait (sessions::OtherClients).
inline std::function<Request(lclient::Connection&)> SelectOneOn(const std::string& database) {
  return [database](lclient::Connection& c) {
    const uint32_t db = NewDatabaseOn(c, database);
    EXPECT_TRUE(c.Call(Request(db, kOpen)).IsOK()) << database;
    return Request(db, kSqlSelect).Str16(lclient::Utf16("SELECT 1")).I16(1).I16(2).I16(1).U32(0);
  };
}

class Client {
 public:
  explicit Client(const SessionServer& server) : c(sessions::OpenLoggedIn(server.port())) {}
  // Over a connection of the caller's (logged in already).
  explicit Client(std::unique_ptr<lclient::Connection> connection) : c(std::move(connection)) {}
  Client(const SessionServer& server, const std::string& user, const std::string& password)
      : c(sessions::Open(server.port())) {
    Reply r = c->Call(sessions::LoginRequest(c->ConnectionId(), password, lclient::kVersion, "utf-16", 1, user));
    EXPECT_TRUE(r.IsOK());
  }
  uint32_t Id() const { return c->ConnectionId(); }
  Reply Call(const Request& r) { return c->Call(r); }
  Reply Call(uint32_t object, uint32_t code) { return c->Call(Request(object, code)); }
  Reply Named(uint32_t object, uint32_t code, const std::string& text) {
    return c->Call(Request(object, code).Str16(lclient::Utf16(text)));
  }
  Reply Execute(uint32_t db, const std::string& sql) {
    return c->Call(Request(db, kSqlExecute).Str16(lclient::Utf16(sql)).U32(0));
  }
  uint32_t NewDatabase(const std::string& name) { return NewDatabaseOn(*c, name); }
  uint32_t CreateDatabase(const std::string& name) {
    const uint32_t db = NewDatabase(name);
    Reply created = Call(db, kCreate);
    EXPECT_TRUE(created.IsOK()) << (created.IsError() ? created.Error().text : "");
    return db;
  }
  uint32_t CreateTable(uint32_t db, const std::string& name) {
    Reply r = c->Call(Request(db, kCreateTable).Str16(lclient::Utf16(name)).I16(0).I16(0).U32(1));
    EXPECT_TRUE(r.IsOK()) << (r.IsError() ? r.Error().text : "");
    return r.IsOK() ? r.Proxy() : 0;
  }
  uint32_t CreateField(uint32_t table, const std::string& name, uint32_t type, uint16_t flags, uint32_t maxLength = 0) {
    Request r(table, kCreateField);
    r.Str16(lclient::Utf16(name)).U32(type).U16(flags);
    r.BeginCompound().U32(maxLength ? 1 : 0);
    if (maxLength) r.Str("MaxLen").U32(3).U32(maxLength);
    r.EndCompound();
    Reply reply = c->Call(r);
    EXPECT_TRUE(reply.IsOK()) << (reply.IsError() ? reply.Error().text : "");
    if (!reply.IsOK()) return 0;
    const uint32_t id = reply.Proxy();
    EXPECT_EQ(reply.U32(), type);
    return id;
  }
  // get_Field by name: the proxy id (the type after it checked when the id is not 0).
  uint32_t Field(uint32_t table, const std::string& name, uint32_t type) {
    Reply r = Named(table, kGetFieldByName, name);
    EXPECT_TRUE(r.IsOK());
    const uint32_t id = r.Proxy();
    if (id) { EXPECT_EQ(r.U32(), type) << name; }
    return id;
  }
  // The RecIDs SQLite answers for the condition on the table, ascending.
  std::vector<uint32_t> Sql(uint32_t db, const std::string& table, const std::string& where) {
    const std::string sql = "SELECT RecID FROM " + table + " WHERE " + where + " ORDER BY RecID";
    Reply r = c->Call(Request(db, kSqlSelect).Str16(lclient::Utf16(sql)).I16(1).I16(2).I16(1).U32(0));
    EXPECT_TRUE(r.IsOK()) << where;
    std::vector<uint32_t> out;
    if (r.IsOK())
      for (int64_t v : cursorreply::ReadIntegerColumn(r, lclient::kVersion)) out.push_back(uint32_t(v));
    return out;
  }
  // The one text column of a select, as SQL gives it.
  std::vector<std::string> Texts(uint32_t db, const std::string& sql) {
    Reply r = c->Call(Request(db, kSqlSelect).Str16(lclient::Utf16(sql)).I16(1).I16(2).I16(1).U32(0));
    EXPECT_TRUE(r.IsOK()) << sql << (r.IsError() ? ": " + r.Error().text : "");
    return r.IsOK() ? cursorreply::ReadTextColumn(r, lclient::kVersion) : std::vector<std::string>();
  }

  std::unique_ptr<lclient::Connection> c;
};

}  // namespace dbclient
