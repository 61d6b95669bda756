// The error codes of the whole system, each with its name and its text: the one place a code
// is written. Everything else names the code (drel::kErr...); the error tables that give an
// xException its text (Exceptions.cpp) are made from these rows.
//
// A row is X(name, code, text). Text has %1..%3 for the exception's parameters; a null text
// marks a code without an entry of its own, whose message is its first parameter (or
// "Error 0x<code>"). Rows are sorted by code within each list.
#pragma once
#include "LShared/Types.h"

// The foundation's and kernel's error table.
#define DREL_ERROR_TABLE(X)                                                                        \
  X(kErrFeature, 0xA000, "Unavailable feature or unrecognized command: %1")                       \
  X(kErrUnknownEncoding, 0x2C000, "Unknown connection encoding.")                                  \
  X(kErrBadFileName, 0x59501, "Invalid file name '%1'.")                                           \
  X(kErrFileMissing, 0x59502, "File '%1' does not exist.")                                         \
  X(kErrFileNotCreated, 0x59503, "File '%1' cannot be created: %2")                                \
  X(kErrFolderNotCreated, 0x59504, "Folder '%1' cannot be created: %2")                            \
  X(kErrFileNotOpened, 0x59505, "File '%1' cannot be opened. %2")                                  \
  X(kErrFileNotRead, 0x59506, "File '%1' cannot be read: %2")                                      \
  X(kErrFileNotWritten, 0x59507, "File '%1' cannot be written: %2")                                \
  X(kErrFileNotDeleted, 0x59508, "File '%1' cannot be deleted: %2")                                \
  X(kErrPeerClosed, 0x60508, "Connection closed by the peer.")                                     \
  X(kErrReceiveFailed, 0x6050A, "Receive failed.")                                                 \
  X(kErrSendFailed, 0x6050B, "Send failed.")                                                       \
  X(kErrShortRead, 0x6050D, "Short read from the connection.")                                     \
  X(kErrEncryptionRefused, 0x61501, "Encryption is not available for '%1': %2")                    \
  X(kErrEncryptionKey, 0x61502, "Missing or wrong encryption key. %1")                             \
  X(kErrEncryptionShared, 0x61505,                                                                 \
    "The encryption of a database changes only while no other client uses it.")                    \
  X(kErrTableNotFound, 0x70503, "Table '%1' not found.")                                           \
  X(kErrTableExists, 0x70504, nullptr)                                                             \
  X(kErrRecordNotFound, 0x70505, "Record %1 not found in table '%2'.")                             \
  X(kErrFieldNotFound, 0x8050B, "Field '%1' not found.")                                           \
  X(kErrFieldExists, 0x8050C, nullptr)                                                             \
  X(kErrFieldRefused, 0x80510, "'%1' refused the request: %2")                                     \
  X(kErrSearchTimeLimit, 0x80511, "Field '%1': the search ran longer than its time limit.")        \
  X(kErrLinkNotFound, 0x81502, "Link '%1' not found.")                                             \
  X(kErrLinkRefused, 0x81510, "Link '%1' refused the request: %2")                                 \
  X(kErrLoginFailed, 0x82503, "Unknown user or wrong password. %1")                                \
  X(kErrNotRegistered, 0x82504, "Database '%1' is not registered.")                                \
  X(kErrIdle, 0x82509, "Connection closed because of the idle time-out.")                          \
  X(kErrForcedClose, 0x8250B, "Connection forcedly closed by the server.")                         \
  X(kErrUnknown, 0x8250D, "Unknown error.")                                                        \
  X(kErrUnknownVariable, 0x8250E, "Unknown variable '%1'.")                                        \
  X(kErrNotAllowed, 0x8250F, "Not allowed.")                                                       \
  X(kErrRegistered, 0x82510, "Database '%1' is already registered.")                               \
  X(kErrUserExists, 0x82511, "User '%1' already exists.")                                          \
  X(kErrNotCompleted, 0x82512, "The server could not complete the operation.")                     \
  X(kErrUnknownObject, 0x82513, "Unknown object.")                                                 \
  X(kErrUnsupportedVersion, 0x82514, "Protocol version is not supported.")                         \
  X(kErrMalformed, 0x82515, "Malformed packet.")                                                   \
  X(kErrDatabaseNotOpen, 0x82517, "Database '%1' is not open.")                                    \
  X(kErrOwnLogin, 0x82518, "The login '%1' of this connection cannot be removed.")                 \
  X(kErrAccessDenied, 0x82519, "Access denied: %1")                                                \
  X(kErrOpenElsewhere, 0x8251A, "Database '%1' is open in another session.")                       \
  X(kErrWrongParameter, 0x82520, "Wrong parameter.")                                               \
  X(kErrTooManyConnections, 0x82521,                                                               \
    "The server serves as many connections as it can; try again later.")                           \
  X(kErrPacketMemory, 0x82522,                                                                     \
    "The packets being received take the %1 bytes the server holds for them; try again later.")    \
  X(kErrOutOfMemory, 0x82523, "The server's memory ran out for %1; try again later.")              \
  X(kErrReportSetting, 0x91501, "Report setting out of range: %1")                                 \
  X(kErrReportRows, 0x91502, "The report's data has more than %1 rows.")                           \
  X(kErrDocumentExists, 0x91503, "Report document '%1' already exists.")                           \
  X(kErrInternal, 0x99000, "Internal error: %3")                                                   \
  X(kErrConnectionNotFound, 0x99513, "Connection %1 not found.")

// The SQL layer's error table (drel::lsql::FindErrorEntry).
#define DREL_SQL_ERROR_TABLE(X)                  \
  X(kErrSqlSyntax, 0x51504, "SQL syntax error: %1") \
  X(kErrSql, 0x51505, "SQL error: %1")

namespace drel {

#define DREL_ERROR_CODE_NAME(name, code, text) name = code,
enum ErrorCode : luint32 { DREL_ERROR_TABLE(DREL_ERROR_CODE_NAME) DREL_SQL_ERROR_TABLE(DREL_ERROR_CODE_NAME) };
#undef DREL_ERROR_CODE_NAME

// Whether code is one of the network family (0x60xxx), after which a session cannot go on.
inline bool IsNetworkError(luint32 code) { return (code & 0xFF000) == 0x60000; }

// Whether code is one of the server's and connection's own (0x825xx).
inline bool IsServerError(luint32 code) { return (code & 0xFFF00) == 0x82500; }

}  // namespace drel
