#include "LShared/Exceptions.h"

#include <algorithm>
#include <cstdio>

namespace drel {

namespace {

// The foundation's and kernel's error table, sorted by code.
const ErrorEntry kErrorTable[] = {
    {0xA000, "Unavailable feature or unrecognized command: %1"},
    {0x2C000, "Unknown connection encoding."},
    {0x59501, "Invalid file name '%1'."},
    {0x59502, "File '%1' does not exist."},
    {0x59503, "File '%1' cannot be created: %2"},
    {0x59504, "Folder '%1' cannot be created: %2"},
    {0x59505, "File '%1' cannot be opened. %2"},
    {0x59506, "File '%1' cannot be read: %2"},
    {0x59507, "File '%1' cannot be written: %2"},
    {0x59508, "File '%1' cannot be deleted: %2"},
    {0x60508, "Connection closed by the peer."},
    {0x6050A, "Receive failed."},
    {0x6050B, "Send failed."},
    {0x6050D, "Short read from the connection."},
    {0x61501, "Encryption is not available for '%1': %2"},
    {0x61502, "Missing or wrong encryption key. %1"},
    {0x61505, "The encryption of a database changes only while no other client uses it."},
    {0x70503, "Table '%1' not found."},
    {0x70505, "Record %1 not found in table '%2'."},
    {0x8050B, "Field '%1' not found."},
    {0x80510, "'%1' refused the request: %2"},
    {0x80511, "Field '%1': the search ran longer than its time limit."},
    {0x81502, "Link '%1' not found."},
    {0x81510, "Link '%1' refused the request: %2"},
    {0x82503, "Unknown user or wrong password. %1"},
    {0x82504, "Database '%1' is not registered."},
    {0x82509, "Connection closed because of the idle time-out."},
    {0x8250B, "Connection forcedly closed by the server."},
    {0x8250D, "Unknown error."},
    {0x8250E, "Unknown variable '%1'."},
    {0x8250F, "Not allowed."},
    {0x82510, "Database '%1' is already registered."},
    {0x82511, "User '%1' already exists."},
    {0x82512, "The server could not complete the operation."},
    {0x82513, "Unknown object."},
    {0x82514, "Protocol version is not supported."},
    {0x82515, "Malformed packet."},
    {0x82517, "Database '%1' is not open."},
    {0x82518, "The login '%1' of this connection cannot be removed."},
    {0x82519, "Access denied: %1"},
    {0x8251A, "Database '%1' is open in another session."},
    {0x82520, "Wrong parameter."},
    {0x82521, "The server serves as many connections as it can; try again later."},
    {0x82522, "The packets being received take the %1 bytes the server holds for them; try again later."},
    {0x91501, "Report setting out of range: %1"},
    {0x91502, "The report's data has more than %1 rows."},
    {0x91503, "Report document '%1' already exists."},
    {0x99000, "Internal error: %3"},
    {0x99513, "Connection %1 not found."},
};

// The SQL layer's error table, sorted by code.
const ErrorEntry kSqlErrorTable[] = {
    {0x51504, "SQL syntax error: %1"},
    {0x51505, "SQL error: %1"},
};

template <size_t N>
const ErrorEntry* Find(const ErrorEntry (&table)[N], luint32 code) {
  auto it = std::lower_bound(std::begin(table), std::end(table), code,
                             [](const ErrorEntry& e, luint32 c) { return e.code < c; });
  return (it != std::end(table) && it->code == code) ? it : nullptr;
}

String FormatEntry(const ErrorEntry& entry, const String& p1, const String& p2, const String& p3) {
  const String* params[3] = {&p1, &p2, &p3};
  std::string out;
  for (const char* c = entry.text; *c; ++c) {
    if (c[0] == '%' && c[1] >= '1' && c[1] <= '3') {
      out += params[c[1] - '1']->ToUTF8();
      ++c;
    } else {
      out.push_back(*c);
    }
  }
  // Drop the blanks left where absent parameters stood at the end.
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return String::FromUTF8(out);
}

}  // namespace

String (*gpFormatErrorMessage)(const ErrorEntry&, const String&, const String&, const String&) = FormatEntry;

const ErrorEntry* FindErrorEntry(luint32 code) { return Find(kErrorTable, code); }

namespace lsql {
luint32 gUserErrorRangeStart = 0x7D000;
luint32 gUserErrorRangeEnd = 0x7DFFF;
const ErrorEntry* FindErrorEntry(luint32 code) { return Find(kSqlErrorTable, code); }
}  // namespace lsql

xException::xException(luint32 code, const String& p1, const String& p2, const String& p3, const String& p4)
    : mCode(code), mParams{p1, p2, p3, p4} {}

const String& xException::get_Param(luint32 index) const {
  return index < 4 ? mParams[index] : String::sEmpty;
}

String xException::get_ErrorString() const {
  if (mCode >= lsql::gUserErrorRangeStart && mCode <= lsql::gUserErrorRangeEnd) return mParams[0];
  const ErrorEntry* e = FindErrorEntry(mCode);
  if (!e) e = lsql::FindErrorEntry(mCode);
  if (e) return FormatEntry(*e, mParams[0], mParams[1], mParams[2]);
  if (!mParams[0].isEmpty()) return mParams[0];
  char buf[32];
  std::snprintf(buf, sizeof buf, "Error 0x%X", unsigned(mCode));
  return String(buf);
}

const char* xException::what() const noexcept {
  try {
    mWhat = get_ErrorString().ToUTF8();
  } catch (...) {
    return "drel::xException";
  }
  return mWhat.c_str();
}

void ThrowInternalError(const char* file, const char* function, const char* message) {
  throw xInternalError(0x99000, String(file), String(function), String(message));
}

}  // namespace drel
