// A logged-in client of the SQL tests: database objects, SQL connections and their
// statements in the wire forms of the test client.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "LClient.h"
#include "MethodCodes.h"
#include "SessionServer.h"

namespace sqltest {

// Method codes of the database object and of the SQL connection.
enum : uint32_t {
  kPing = methods::SessionCommands::kPing,
  kNewSqlDatabase = methods::SessionCommands::kNewSqlDatabase,
  kNewSqlConnection = methods::SessionCommands::kNewSqlConnection,
  kRelease = methods::Object::kRelease,
  kGetLocation = methods::Database::kGetLocation,
  kPutLocation = methods::Database::kPutLocation,
  kCreate = methods::Database::kCreate,
  kOpen = methods::Database::kOpen,
  kClose = methods::Database::kClose,
  kDbSqlExecute = methods::SqlDatabase::kSqlExecute,
  kDbSqlSelect = methods::SqlDatabase::kSqlSelect,
  kDbSqlQuery = methods::SqlDatabase::kSqlQuery,
  kDbSqlQueryEx = methods::SqlDatabase::kSqlQueryEx,
  kDbSqlExecuteRows = methods::SqlDatabase::kSqlExecuteByStatement,
  kDbCursorCount = methods::SqlDatabase::kGetCursorCount,
  kDbBaseDatabase = methods::SqlDatabase::kGetBaseDatabase,
  kGetTableByName = methods::Database::kGetTableByName,
  kDeleteRecord = methods::Table::kDeleteRecord,
  kGetActiveDatabase = methods::SqlConnection::kGetActiveDatabase,
  kPutActiveDatabase = methods::SqlConnection::kPutActiveDatabase,
  kSqlQuery = methods::SqlConnection::kSqlQuery,
  kSqlQueryEx = methods::SqlConnection::kSqlQueryEx,
  kSqlExecute = methods::SqlConnection::kSqlExecute,
  kSqlSelect = methods::SqlConnection::kSqlSelect,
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
