/*
 * Turns SQL test steps into requests, written field by field in wire order and sent over the one
 * connection that the constructor logs in. Statement methods hand back the raw reply for the test
 * to judge, while the helpers that return ids or integers check it themselves. Those checks are
 * non-fatal EXPECTs, so a failed step is recorded and the code runs on.
 */
#include "SqlTestClient.h"

#include <gtest/gtest.h>

#include "CursorReply.h"

namespace sqltest {

using lclient::Reply;
using lclient::Request;

uint32_t ErrorCode(Reply reply) { return reply.IsError() ? reply.Error().code : 0; }

namespace {

// Writes the count, then each value as a header, payload and end. A NULL is its header alone, so
// it skips EndCompound too: {Int(5), Null(19)} gives 2, header, 5, end, header. Types without a
// branch of their own go out as I64.
void PutValues(Request& r, const std::vector<Bound>& values) {
  r.U32(uint32_t(values.size()));
  for (const Bound& v : values) {
    r.BeginValue(v.type, 0, false, v.isNull);
    if (v.isNull) continue;
    if (v.type == 19)
      r.Str16(lclient::Utf16(v.text));
    else if (v.type == 2)
      r.Bool(v.number != 0);
    else if (v.type == 18)
      r.U64(uint64_t(v.number));
    else
      r.I64(v.number);
    r.EndCompound();
  }
}

bool IsConnectionCode(uint32_t code) {
  return code == kSqlSelect || code == kSqlQuery || code == kSqlQueryEx || code == kSqlExecute;
}

}  // namespace

Client::Client(const sessions::SessionServer& server) : c(sessions::OpenLoggedIn(server.port())) {}

Client::Client(const sessions::SessionServer& server, const std::string& name, const std::string& password)
    : c(sessions::OpenLoggedInAs(server.port(), name, password)) {}

Reply Client::Named(uint32_t object, uint32_t code, const std::string& text) {
  return c->Call(Request(object, code).Str16(lclient::Utf16(text)));
}

uint32_t Client::NewDatabase() {
  Request r(Id(), kNewSqlDatabase);
  r.BeginCompound().UChar(u'.').UChar(u':').I16(1).U16(0).U16(20).I32(32).U32(1900).U32(2000).EndCompound();
  Reply reply = c->Call(r);
  EXPECT_TRUE(reply.IsOK());
  return reply.objectId;
}

uint32_t Client::NewConnection() {
  Reply reply = Call(Id(), kNewSqlConnection);
  EXPECT_TRUE(reply.IsOK());
  EXPECT_EQ(reply.paramCount, 0);
  return reply.objectId;
}

// The location goes first because the create or open command carries no name itself.
uint32_t Client::NamedDatabase(const std::string& name, uint32_t code) {
  const uint32_t db = NewDatabase();
  EXPECT_TRUE(Named(db, kPutLocation, name).IsOK());
  Reply done = Call(db, code);
  EXPECT_TRUE(done.IsOK()) << name << ": " << (done.IsError() ? done.Error().text : "");
  return db;
}

uint32_t Client::CreateDatabase(const std::string& name) { return NamedDatabase(name, kCreate); }

uint32_t Client::OpenDatabase(const std::string& name) { return NamedDatabase(name, kOpen); }

Reply Client::Execute(uint32_t object, uint32_t code, const std::string& sql, const std::vector<Bound>& values) {
  Request r(object, code);
  r.Str16(lclient::Utf16(sql));
  PutValues(r, values);
  return c->Call(r);
}

Reply Client::Select(uint32_t object, uint32_t code, const std::string& sql, int16_t location) {
  Request r(object, code);
  // The closing zero is an empty value list, the same count PutValues writes for no values.
  r.Str16(lclient::Utf16(sql)).I16(location).I16(2).I16(1).U32(0);
  return c->Call(r);
}

Reply Client::QueryEx(uint32_t object, uint32_t code, const std::string& sql) {
  Request r(object, code);
  r.Str16(lclient::Utf16(sql)).U16(0).I16(1).I16(2).I16(1).U32(0);
  return c->Call(r);
}

Reply Client::ExecuteRows(uint32_t database, const std::string& sql, const std::vector<std::vector<Bound>>& rows) {
  Request r(database, kDbSqlExecuteRows);
  r.Str16(lclient::Utf16(sql)).U32(uint32_t(rows.size()));
  // Every row carries its own count: two one-integer rows give 2, then 1 and a value, twice.
  for (const std::vector<Bound>& row : rows) PutValues(r, row);
  return c->Call(r);
}

uint32_t Client::GetActive(uint32_t connection) {
  Reply r = Call(connection, kGetActiveDatabase);
  EXPECT_TRUE(r.IsOK());
  // A failed call also yields 0, told apart from no active database only by the recorded failure.
  return r.IsOK() ? r.Proxy() : 0;
}

std::vector<int64_t> Client::Integers(uint32_t object, uint32_t code, const std::string& sql) {
  Reply r = Select(object, code, sql);
  EXPECT_TRUE(r.IsOK()) << sql << ": " << (r.IsError() ? r.Error().text : "");
  if (!r.IsOK()) return {};
  // Reading moves the reply past the id; otherwise the column reader would start on it.
  // kDbSqlSelect replies skip this step.
  if (IsConnectionCode(code)) r.Proxy();  // the database id
  return cursorreply::ReadIntegerColumn(r, lclient::kVersion);
}

}  // namespace sqltest
