// A logged-in client of the SQL tests: database objects, SQL connections and their
// statements in the wire forms of the test client.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "LClient.h"
#include "SessionServer.h"

namespace sqltest {

// Method codes of the database object and of the SQL connection.
enum : uint32_t {
  kPing = 3,
  kNewSqlDatabase = 6,
  kNewSqlConnection = 13,
  kRelease = 0xC,
  kGetLocation = 0x34EF5561,
  kPutLocation = 0xB91014B9,
  kCreate = 0xC6C0925B,
  kOpen = 0xBD796F13,
  kClose = 0x583E9091,
  kDbSqlExecute = 0x2F539B1A,
  kDbSqlSelect = 0x6C668FAF,
  kDbSqlQuery = 0xD1DDC296,
  kDbSqlQueryEx = 0x0011A034,
  kDbSqlExecuteRows = 0x98671062,
  kDbCursorCount = 0xEC0C0033,
  kDbBaseDatabase = 0x915A6BEB,
  kGetTableByName = 0x6185891F,
  kDeleteRecord = 0xD304C803,
  kGetActiveDatabase = 0x2D6AF7B5,
  kPutActiveDatabase = 0x44FF61D1,
  kSqlQuery = 0x492EBD35,
  kSqlQueryEx = 0xCB62AE12,
  kSqlExecute = 0xE2625E29,
  kSqlSelect = 0xE33A5128,
};

// One bound value of a kernel type: 10 an integer, 19 a string, 2 a boolean, 18 an encoded
// date-time; or a NULL of its type.
struct Bound {
  uint32_t type = 10;
  int64_t number = 0;
  std::string text;
  bool isNull = false;
  static Bound Int(int64_t v) { return Bound{10, v, std::string(), false}; }
  static Bound Text(const std::string& v) { return Bound{19, 0, v, false}; }
  static Bound Flag(bool v) { return Bound{2, v ? 1 : 0, std::string(), false}; }
  static Bound DateTime(int64_t encoded) { return Bound{18, encoded, std::string(), false}; }
  static Bound Null(uint32_t type) { return Bound{type, 0, std::string(), true}; }
};

// The error code of an error reply, 0 for any other reply.
uint32_t ErrorCode(lclient::Reply reply);

class Client {
 public:
  // The administrator of the test server.
  explicit Client(const sessions::SessionServer& server);
  // Another user.
  Client(const sessions::SessionServer& server, const std::string& name, const std::string& password);

  uint32_t Id() const { return c->ConnectionId(); }
  lclient::Reply Call(uint32_t object, uint32_t code) { return c->Call(lclient::Request(object, code)); }
  lclient::Reply Named(uint32_t object, uint32_t code, const std::string& text);
  bool Ping() { return Call(Id(), kPing).IsOK(); }

  // Code 6: a new database object (current from now on); code 13: a new SQL connection.
  uint32_t NewDatabase();
  uint32_t NewConnection();
  // A new database object named name, created and open.
  uint32_t CreateDatabase(const std::string& name);
  // A new database object opened on the registered database name.
  uint32_t OpenDatabase(const std::string& name);

  // The statement commands of a database object or an SQL connection: execute (statement,
  // values) and the selects and queries (statement, [options,] location 1, 2, 1, values).
  lclient::Reply Execute(uint32_t object, uint32_t code, const std::string& sql,
                         const std::vector<Bound>& values = std::vector<Bound>());
  lclient::Reply Select(uint32_t object, uint32_t code, const std::string& sql, int16_t location = 1);
  lclient::Reply QueryEx(uint32_t object, uint32_t code, const std::string& sql);
  // The statement with rows of values of a database object.
  lclient::Reply ExecuteRows(uint32_t database, const std::string& sql, const std::vector<std::vector<Bound>>& rows);

  lclient::Reply PutActive(uint32_t connection, uint32_t database) {
    return c->Call(lclient::Request(connection, kPutActiveDatabase).Proxy(database));
  }
  // The active database's proxy id (0 for none).
  uint32_t GetActive(uint32_t connection);

  // The integers of the one-column result of a select through an SQL connection (after its
  // database id) or a database object.
  std::vector<int64_t> Integers(uint32_t object, uint32_t code, const std::string& sql);

  std::unique_ptr<lclient::Connection> c;

 private:
  // A new database object named name, then the command code (create or open) on it.
  uint32_t NamedDatabase(const std::string& name, uint32_t code);
};

}  // namespace sqltest
