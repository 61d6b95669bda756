// The kernel's statements that call back into the host server (drel::lsql::I_Server) and
// into the acting client (GRANT, REVOKE, OPEN DATABASE and CREATE DATABASE through
// drel::I_ClientHandler).
//
// They are recognised by their leading words before a statement reaches SQLite; none of
// them is SQLite's SQL. A call-back statement is the whole text (one statement, an optional
// ';' after it). Names, passwords and values are literals of the statement, parsed here and
// handed to the server as data: nothing of them is ever put into SQL text.
//
//   CREATE USER name PASSWORD 'password' [ADMIN]
//   DROP USER name
//   SET VARIABLE name = 'value' | number
//   SHOW VARIABLE name                         one row: value
//   REGISTER DATABASE name [PATH 'path']
//   REGISTER PROJECT name [PATH 'path']
//   UNREGISTER DATABASE name                   one row: closed (1 or 0)
//   UNREGISTER PROJECT name                    one row: closed (1 or 0)
//   DISCONNECT DATABASE name
//   SHOW DATABASE COUNT | SHOW PROJECT COUNT   one row: count
//   KILL CONNECTION number
//   GRANT number | ALL ON SERVER | DATABASE name | PROJECT name TO user [, user ...]
//   REVOKE number | ALL ON SERVER | DATABASE name | PROJECT name FROM user [, user ...]
//   OPEN DATABASE name                         the acting client opens it for the database
//                                              the statement runs on (OpenKernelDatabase)
//   CREATE DATABASE name                       the acting client creates it there
//                                              (CreateKernelDatabase)
//
// A name is a word (letters, digits, '_', '.', '-'), a "quoted" or [bracketed] name, or a
// 'string'; a string doubles its quote to hold one. Key words ignore letter case.
// Requires the kernel lock.
#pragma once
#include <string>

#include "LShared/Value.h"
#include "lkernel/Database.h"

namespace drel {
namespace kernel {
namespace dialect {

// The one-row result of a call-back statement that has one.
struct ServerAnswer {
  std::string column;             // the column's name (one of this file's own words)
  smart_ptr<ArrayOfValues> value;  // the one value; null for a statement without a result
};

// Whether text (UTF-8) is a call-back statement. When it is, the statement is parsed and
// run and true is returned, with answer filled for the statements that give a row.
// database: the database the statement runs on (it need not be open).
// rowsRequired: the caller asks for rows; a statement without a result then raises
// xSqlError 0x51505 before it runs. Raises xSqlError 0x51504 for a statement that does not
// parse, 0x51505 when no server (or, for GRANT and REVOKE, no client) is installed or when
// SET VARIABLE names no variable; failures of the server's operations pass unchanged.
bool RunServerStatement(const std::string& text, bool rowsRequired, I_Database& database, ServerAnswer& answer);

// Whether text (UTF-8) is a KILL CONNECTION statement that parses, and the id it names
// (RunServerStatement would call the server's KillConnection with it). Raises nothing.
bool ParseKillConnection(const std::string& text, luint32* connectionId);
// Whether text (UTF-8) begins as the statement CREATE DATABASE (RunServerStatement would ask
// the acting client's CreateKernelDatabase, were the rest to parse). Raises nothing.
bool IsCreateDatabase(const std::string& text);
// Whether text (UTF-8) begins as one of the call-back statements (RunServerStatement would
// take it, were the rest to parse). Raises nothing.
bool IsServerStatement(const std::string& text);

}  // namespace dialect
}  // namespace kernel
}  // namespace drel
