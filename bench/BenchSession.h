// A logged-in bench client: one connection as the administrator "bench" with a database
// object on a database (by default "bench"), and the requests the benches send.
#pragma once
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "LClient.h"

namespace bench {

const uint32_t kPutLocation = 0xB91014B9;
const uint32_t kCreate = 0xC6C0925B;
const uint32_t kOpen = 0xBD796F13;
const uint32_t kSqlExecute = 0x2F539B1A;
const uint32_t kSqlSelect = 0x6C668FAF;
const uint32_t kGetTableByName = 0x6185891F;
const uint32_t kRecordCount = 0x1043CC09;
const uint32_t kPing = 3;
// The type code of a 32-bit signed value.
const uint32_t kLongType = 8;

inline void Expect(bool ok, const char* what) {
  if (!ok) throw lclient::ClientError(what);
}

// Waits up to 10 s for the server on port to greet.
inline void WaitForServer(uint16_t port) {
  for (int i = 0; i < 200; ++i) {
    try {
      lclient::Connection::Connect(port)->ReadGreeting();
      return;
    } catch (const lclient::ClientError&) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  throw lclient::ClientError("the server did not start");
}

struct Session {
  std::unique_ptr<lclient::Connection> c;
  uint32_t id = 0, db = 0;

  // create: the database is made anew (a new file), else opened.
  Session(uint16_t port, const std::string& digest, bool create, const std::string& database = "bench",
          const lclient::Options& options = lclient::Options()) {
    c = lclient::Connection::Connect(port, options);
    id = c->ReadGreeting();
    lclient::Request login(id, 1);
    login.Str("utf-16").I16(1).Str16(lclient::Utf16("bench")).Data(digest.data(), digest.size());
    Expect(c->Call(login).IsOK(), "login refused");
    lclient::Request make(id, 6);
    make.BeginCompound().UChar(u'/').UChar(u':').I16(2).U16(0).U16(20).I32(32).U32(1900).U32(2000).EndCompound();
    db = c->Call(make).objectId;
    Expect(c->Call(lclient::Request(db, kPutLocation).Str16(lclient::Utf16(database))).IsOK(), "put_Location");
    Expect(c->Call(lclient::Request(db, create ? kCreate : kOpen)).IsOK(), create ? "Create" : "Open");
  }
  void Execute(const std::string& sql) {
    lclient::Reply r = c->Call(lclient::Request(db, kSqlExecute).Str16(lclient::Utf16(sql)).U32(0));
    if (!r.IsOK()) throw lclient::ClientError(sql + ": " + (r.IsError() ? r.Error().text : "no reply"));
  }
  // A streamed select (cursor location 1) without bound values.
  lclient::Reply Select(const std::string& sql) {
    lclient::Reply r = c->Call(lclient::Request(db, kSqlSelect).Str16(lclient::Utf16(sql)).I16(1).I16(2).I16(1).U32(0));
    Expect(r.IsOK(), "SqlSelect");
    return r;
  }
  // A streamed select of a prepared text with one bound 32-bit value.
  lclient::Reply Select(const std::u16string& sql, int32_t value) {
    lclient::Request q(db, kSqlSelect);
    q.Str16(sql).I16(1).I16(2).I16(1).U32(1).BeginValue(kLongType, 0, false, false).I32(value).EndCompound();
    lclient::Reply r = c->Call(q);
    Expect(r.IsOK(), "SqlSelect with a value");
    return r;
  }
  uint32_t Table(const std::string& name) {
    lclient::Reply t = c->Call(lclient::Request(db, kGetTableByName).Str16(lclient::Utf16(name)));
    Expect(t.IsOK(), "get_Table");
    return t.Proxy();
  }
  void Ping() { Expect(c->Call(lclient::Request(id, kPing)).IsOK(), "ping"); }
};

}  // namespace bench
