// A logged-in test client with the database commands the black-box tests share: new and
// created database objects, tables and fields made through the generated stubs, SQL
// statements and the text column of a select.
#pragma once
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "CursorReply.h"
#include "SessionServer.h"

namespace dbclient {

// The session's and database object's codes, and the stubs' codes these helpers use.
const uint32_t kNewSqlDatabase = 6;
const uint32_t kPutLocation = 0xB91014B9;
const uint32_t kCreate = 0xC6C0925B;
const uint32_t kOpen = 0xBD796F13;
const uint32_t kClose = 0x583E9091;
const uint32_t kSqlExecute = 0x2F539B1A;
const uint32_t kSqlSelect = 0x6C668FAF;
const uint32_t kCreateTable = 0x164583E9;
const uint32_t kGetTableByName = 0x6185891F;
const uint32_t kCreateField = 0x8FFE176D;
const uint32_t kGetFieldByName = 0xF73D8DCB;

inline uint32_t ErrorCode(lclient::Reply reply) { return reply.IsError() ? reply.Error().code : 0; }

class Client {
 public:
  explicit Client(const sessions::SessionServer& server) : c(sessions::OpenLoggedIn(server.port())) {}
  explicit Client(std::unique_ptr<lclient::Connection> connection) : c(std::move(connection)) {}
  uint32_t Id() const { return c->ConnectionId(); }
  lclient::Reply Call(const lclient::Request& r) { return c->Call(r); }
  lclient::Reply Call(uint32_t object, uint32_t code) { return c->Call(lclient::Request(object, code)); }
  lclient::Reply Named(uint32_t object, uint32_t code, const std::string& text) {
    return c->Call(lclient::Request(object, code).Str16(lclient::Utf16(text)));
  }
  lclient::Reply Execute(uint32_t db, const std::string& sql) {
    return c->Call(lclient::Request(db, kSqlExecute).Str16(lclient::Utf16(sql)).U32(0));
  }
  // A database object under name, not yet created or opened.
  uint32_t NewDatabase(const std::string& name) {
    lclient::Request r(Id(), kNewSqlDatabase);
    r.BeginCompound().UChar(u'.').UChar(u':').I16(1).U16(0).U16(20).I32(32).U32(1900).U32(2000).EndCompound();
    const uint32_t db = c->Call(r).objectId;
    EXPECT_TRUE(Named(db, kPutLocation, name).IsOK());
    return db;
  }
  uint32_t CreateDatabase(const std::string& name) {
    const uint32_t db = NewDatabase(name);
    lclient::Reply created = Call(db, kCreate);
    EXPECT_TRUE(created.IsOK()) << (created.IsError() ? created.Error().text : "");
    return db;
  }
  uint32_t CreateTable(uint32_t db, const std::string& name) {
    lclient::Reply r = c->Call(lclient::Request(db, kCreateTable).Str16(lclient::Utf16(name)).I16(0).I16(0).U32(1));
    EXPECT_TRUE(r.IsOK()) << (r.IsError() ? r.Error().text : "");
    return r.IsOK() ? r.Proxy() : 0;
  }
  uint32_t CreateField(uint32_t table, const std::string& name, uint32_t type, uint16_t flags, uint32_t maxLength = 0) {
    lclient::Request r(table, kCreateField);
    r.Str16(lclient::Utf16(name)).U32(type).U16(flags);
    r.BeginCompound().U32(maxLength ? 1 : 0);
    if (maxLength) r.Str("MaxLen").U32(3).U32(maxLength);
    r.EndCompound();
    lclient::Reply reply = c->Call(r);
    EXPECT_TRUE(reply.IsOK()) << (reply.IsError() ? reply.Error().text : "");
    if (!reply.IsOK()) return 0;
    const uint32_t id = reply.Proxy();
    EXPECT_EQ(reply.U32(), type);
    return id;
  }
  // The one text column of a select, as SQL gives it.
  std::vector<std::string> Texts(uint32_t db, const std::string& sql) {
    lclient::Reply r = c->Call(lclient::Request(db, kSqlSelect).Str16(lclient::Utf16(sql)).I16(1).I16(2).I16(1).U32(0));
    EXPECT_TRUE(r.IsOK()) << sql << (r.IsError() ? ": " + r.Error().text : "");
    return r.IsOK() ? cursorreply::ReadTextColumn(r, lclient::kVersion) : std::vector<std::string>();
  }

  std::unique_ptr<lclient::Connection> c;
};

}  // namespace dbclient
