/*
 * Turns error codes and their parameters into message text. Two tables, general and SQL, are built
 * from macro rows and searched by code; xException picks a row and fills in its parameters when
 * the text is asked for, not when it is thrown.
 */
#include "LShared/Exceptions.h"

#include <algorithm>
#include <cstdio>

namespace drel {

namespace {

// The error tables, made from the rows of ErrorCodes.h. A row without a text stays in the
// table only to keep the rows in the header's order; Find passes over it.
#define DREL_ERROR_ENTRY(name, code, text) {code, text},
constexpr ErrorEntry kErrorTable[] = {DREL_ERROR_TABLE(DREL_ERROR_ENTRY)};
constexpr ErrorEntry kSqlErrorTable[] = {DREL_SQL_ERROR_TABLE(DREL_ERROR_ENTRY)};
#undef DREL_ERROR_ENTRY

template <size_t N>
constexpr bool SortedByCode(const ErrorEntry (&table)[N]) {
  // Equal neighbours fail as well as descending ones, so a duplicate code stops the build. The
  // binary search in Find relies on this order.
  for (size_t i = 1; i < N; ++i)
    if (table[i - 1].code >= table[i].code) return false;
  return true;
}
static_assert(SortedByCode(kErrorTable) && SortedByCode(kSqlErrorTable),
              "the rows of ErrorCodes.h are sorted by code, each code once");

template <size_t N>
const ErrorEntry* Find(const ErrorEntry (&table)[N], luint32 code) {
  auto it = std::lower_bound(std::begin(table), std::end(table), code,
                             [](const ErrorEntry& e, luint32 c) { return e.code < c; });
  return (it != std::end(table) && it->code == code && it->text) ? it : nullptr;
}

// Replaces %1 to %3 with the parameters and copies any other '%' as it stands. Inserted text isn't
// scanned again, so a parameter holding "%2" stays literal. "File %1 missing" with p1 "a.db" gives
// "File a.db missing".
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

// Codes in the user range, both ends included, come first: their text is the first parameter,
// unformatted. Other codes try the general table, then the SQL one, then the first parameter, and
// last the bare code, such as "Error 0x1F".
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

// The returned pointer belongs to mWhat, which is rebuilt on each call, so it must not be kept
// past another call or the exception's life. A failure while building the text gives a fixed
// string, as nothing may escape a noexcept function.
const char* xException::what() const noexcept {
  try {
    mWhat = get_ErrorString().ToUTF8();
  } catch (...) {
    return "drel::xException";
  }
  return mWhat.c_str();
}

void ThrowInternalError(const char* file, const char* function, const char* message) {
  throw xInternalError(kErrInternal, String(file), String(function), String(message));
}

}  // namespace drel
