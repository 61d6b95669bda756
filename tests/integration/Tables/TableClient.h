// A client of the table and cursor objects for the black-box tests: a logged-in connection
// with the database, table and cursor commands it needs, and the record forms.
//
//   Received record (client to server): u16 k, then k times u16 field index and the value:
//   BLOB kinds (23, 25) bool null, then (not null) u32 size and the bytes; other types the
//   data form (bool present, bool null, the value's data).
//   Record (server to client): ["RecID" and "OID" in data form], then per field the same.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "LClient.h"
#include "MethodCodes.h"
#include "SessionServer.h"

namespace tables {

using lclient::Bytes;
using lclient::Reply;
using lclient::Request;

// Method codes.
const uint32_t kNewSqlDatabase = methods::SessionCommands::kNewSqlDatabase;
const uint32_t kPing = methods::SessionCommands::kPing;
const uint32_t kStructure = methods::Table::kStructure;
const uint32_t kBulkFetch = methods::Object::kBulkFetch;
const uint32_t kRelease = methods::Object::kRelease;
const uint32_t kPutLocation = methods::Database::kPutLocation;
const uint32_t kCreate = methods::Database::kCreate;
const uint32_t kOpen = methods::Database::kOpen;
const uint32_t kClose = methods::Database::kClose;
const uint32_t kSqlExecute = methods::SqlDatabase::kSqlExecute;
const uint32_t kSqlSelect = methods::SqlDatabase::kSqlSelect;
const uint32_t kGetTableByName = methods::Database::kGetTableByName;
const uint32_t kCreateTable = methods::Database::kCreateTable;
const uint32_t kCreateField = methods::Table::kCreateField;
const uint32_t kGetFieldByName = methods::Table::kGetFieldByName;
const uint32_t kRecordCount = methods::Table::kGetRecordCount;
const uint32_t kGetRecID = methods::Table::kGetRecID;
const uint32_t kPutRecID = methods::Table::kPutRecID;
const uint32_t kAddRecord = methods::Table::kAddRecord;
const uint32_t kUpdateRecord = methods::Table::kUpdateRecord;
const uint32_t kUpdateAllRecords = methods::Table::kUpdateAllRecords;
const uint32_t kDeleteRecord = methods::Table::kDeleteRecord;
const uint32_t kDeleteAllRecords = methods::Table::kDeleteAllRecords;
const uint32_t kImport = methods::Table::kImport;
const uint32_t kExport = methods::Table::kExport;
const uint32_t kDump = methods::Table::kDump;
const uint32_t kLoadDump = methods::Table::kLoadDump;
const uint32_t kDiagnose = methods::Table::kDiagnose;
const uint32_t kGetEOF = methods::Table::kGetEOF;
const uint32_t kGetBOF = methods::Table::kGetBOF;

// Replies of the table structure and the bulk fetch.
const uint32_t kStructureReply = 9;
const uint32_t kBulkFetchReply = 10;

inline uint32_t ErrorCode(Reply reply) { return reply.IsError() ? reply.Error().code : 0; }

// One value of a received record or of a record form, as its bytes after the field index.
struct Cell {
  uint16_t index;
  std::function<void(Request&)> write;
};
// The data form of common kinds.
inline std::function<void(Request&)> I32(int32_t v) {
  return [v](Request& r) { r.BeginCompound().Bool(true).Bool(false).I32(v).EndCompound(); };
}
inline std::function<void(Request&)> I64(int64_t v) {
  return [v](Request& r) { r.BeginCompound().Bool(true).Bool(false).I64(v).EndCompound(); };
}
inline std::function<void(Request&)> Text(const std::string& v) {
  return [v](Request& r) { r.BeginCompound().Bool(true).Bool(false).Str(v).EndCompound(); };
}
inline std::function<void(Request&)> Null() {
  return [](Request& r) { r.BeginCompound().Bool(true).Bool(true).EndCompound(); };
}
inline std::function<void(Request&)> Blob(const Bytes& bytes) {
  return [bytes](Request& r) { r.Bool(false).U32(uint32_t(bytes.size())).Data(bytes); };
}
inline std::function<void(Request&)> NullBlob() {
  return [](Request& r) { r.Bool(true); };
}
// Appends the received-record form of cells.
inline Request& Record(Request& r, const std::vector<Cell>& cells) {
  r.U16(uint16_t(cells.size()));
  for (const Cell& c : cells) {
    r.U16(c.index);
    c.write(r);
  }
  return r;
}

// A field entry of the structure reply.
struct FieldEntry {
  uint32_t proxy = 0;
  std::string name;
  uint32_t type = 0;
  bool isMethod = false;
  uint16_t id = 0;
};
inline FieldEntry ReadFieldEntry(Reply& r) {
  FieldEntry e;
  e.proxy = r.Proxy();
  e.name = r.Str();
  e.type = r.U32();
  r.Bool();  // nullable
  r.U32();   // maximum length
  e.isMethod = r.Bool();
  r.Bool();  // indexed
  r.Bool();  // unique
  e.id = r.U16();
  r.U64();   // size
  r.Bool();  // index by words
  Reply::ValueHead def = r.ReadValueHead();
  if (def.present && !def.isNull) ADD_FAILURE() << "a default value in a test table";
  return e;
}

class Client {
 public:
  explicit Client(const sessions::SessionServer& server) : c(sessions::OpenLoggedIn(server.port())) {}
  // Logged in with another protocol version (the file transfers follow it).
  Client(const sessions::SessionServer& server, uint16_t loginVersion) : c(sessions::Open(server.port())) {
    EXPECT_TRUE(c->Call(sessions::LoginRequest(c->ConnectionId(), sessions::kPassword, loginVersion)).IsOK());
    mVersion = loginVersion;
  }
  // An open connection of a user who has logged in already.
  explicit Client(std::unique_ptr<lclient::Connection> connection) : c(std::move(connection)) {}

  uint32_t Id() const { return c->ConnectionId(); }
  uint16_t Version() const { return mVersion; }
  Reply Call(uint32_t object, uint32_t code) { return c->Call(Request(object, code, mVersion)); }
  Reply Call(const Request& request) { return c->Call(request); }
  Request Make(uint32_t object, uint32_t code) const { return Request(object, code, mVersion); }
  Reply Named(uint32_t object, uint32_t code, const std::string& name) {
    return c->Call(Make(object, code).Str16(lclient::Utf16(name)));
  }

  // A new database object (code 6), then named and created (open afterwards).
  uint32_t CreateDatabase(const std::string& name) {
    const uint32_t db = NewDatabase();
    EXPECT_TRUE(Named(db, kPutLocation, name).IsOK());
    Reply created = Call(db, kCreate);
    EXPECT_TRUE(created.IsOK()) << (created.IsError() ? created.Error().text : "");
    return db;
  }
  // A new database object opened on the registered database name.
  uint32_t OpenDatabase(const std::string& name) {
    const uint32_t db = NewDatabase();
    EXPECT_TRUE(Named(db, kPutLocation, name).IsOK());
    Reply opened = Call(db, kOpen);
    EXPECT_TRUE(opened.IsOK()) << (opened.IsError() ? opened.Error().text : "");
    return db;
  }
  uint32_t NewDatabase() {
    Request r(Id(), kNewSqlDatabase, mVersion);
    if (mVersion >= 0x352)
      r.BeginCompound().UChar(u'.').UChar(u':').I16(1).U16(0).U16(20).I32(32).U32(1900).U32(2000).EndCompound();
    Reply reply = c->Call(r);
    EXPECT_TRUE(reply.IsOK());
    return reply.objectId;
  }
  Reply Execute(uint32_t db, const std::string& sql) {
    return c->Call(Make(db, kSqlExecute).Str16(lclient::Utf16(sql)).U32(0));
  }
  // The statement run, its success checked.
  void Sql(uint32_t db, const std::string& sql) {
    Reply r = Execute(db, sql);
    ASSERT_TRUE(r.IsOK()) << sql << ": " << r.Error().text;
  }
  Reply Select(uint32_t db, const std::string& sql, int16_t location, int16_t lockType = 2) {
    return c->Call(Make(db, kSqlSelect).Str16(lclient::Utf16(sql)).I16(location).I16(lockType).I16(1).U32(0));
  }
  // A cursor kept on the server: its proxy id.
  uint32_t Cursor(uint32_t db, const std::string& sql, int16_t lockType = 2) {
    Reply r = Select(db, sql, 2, lockType);
    EXPECT_TRUE(r.IsOK()) << (r.IsError() ? r.Error().text : "");
    if (!r.IsOK() || !r.Bool()) return 0;
    return r.Proxy();
  }
  uint32_t Table(uint32_t db, const std::string& name) {
    Reply r = Named(db, kGetTableByName, name);
    EXPECT_TRUE(r.IsOK()) << (r.IsError() ? r.Error().text : "");
    return r.IsOK() ? r.Proxy() : 0;
  }
  // A table made by the generated CreateTable with the kind (1: system fields).
  uint32_t NewTable(uint32_t db, const std::string& name, int16_t kind) {
    Reply r = c->Call(Make(db, kCreateTable).Str16(lclient::Utf16(name)).I16(0).I16(kind).U32(1));
    EXPECT_TRUE(r.IsOK()) << (r.IsError() ? r.Error().text : "");
    return r.IsOK() ? r.Proxy() : 0;
  }
  // A field made by the generated CreateField; method: the method text of a method field.
  uint32_t NewField(uint32_t table, const std::string& name, uint32_t type, uint16_t flags,
                    const std::string& method = std::string()) {
    Request r = Make(table, kCreateField);
    r.Str16(lclient::Utf16(name)).U32(type).U16(flags).BeginCompound();
    if (method.empty()) {
      r.U32(0);
    } else {
      r.U32(1).Str("Method").U32(4).Str(method);
    }
    r.EndCompound();
    Reply reply = c->Call(r);
    EXPECT_TRUE(reply.IsOK()) << (reply.IsError() ? reply.Error().text : "");
    return reply.IsOK() ? reply.Proxy() : 0;
  }
  uint32_t Count(uint32_t table) {
    Reply r = Call(table, kRecordCount);
    EXPECT_TRUE(r.IsOK());
    return r.IsOK() ? r.U32() : 0;
  }
  Reply BulkFetch(uint32_t object, char direction, uint32_t position, uint32_t count) {
    return c->Call(Make(object, kBulkFetch).U8(uint8_t(direction)).U32(position).U32(count));
  }

  std::unique_ptr<lclient::Connection> c;

 private:
  uint16_t mVersion = lclient::kVersion;
};

// A logged-in client of the user name with its password (made by the administrator).
inline std::unique_ptr<lclient::Connection> LoginAs(const sessions::SessionServer& server, const std::string& user,
                                                    const std::string& password) {
  auto c = sessions::Open(server.port());
  Reply r = c->Call(sessions::LoginRequest(c->ConnectionId(), password, lclient::kVersion, "utf-16", 1, user));
  EXPECT_TRUE(r.IsOK()) << (r.IsError() ? r.Error().text : "");
  return c;
}

// The records of a bulk-fetch reply whose fields are all 64-bit integers (data form).
inline std::vector<int64_t> IntegerRecords(Reply& r, int fieldsPerRecord = 1) {
  std::vector<int64_t> values;
  EXPECT_EQ(r.methodCode, kBulkFetchReply);
  if (!r.Bool()) return values;
  const uint32_t n = r.U32();
  for (uint32_t i = 0; i < n * uint32_t(fieldsPerRecord); ++i) {
    EXPECT_TRUE(r.Bool());
    if (r.Bool()) {
      values.push_back(INT64_MIN);  // NULL
      continue;
    }
    values.push_back(r.I64());
  }
  EXPECT_EQ(r.Left(), 0u);
  return values;
}

}  // namespace tables
