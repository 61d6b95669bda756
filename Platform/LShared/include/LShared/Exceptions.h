// drel::xException: the one exception family of the system.
//
// An exception carries a 32-bit error code and up to four text parameters.
// Its message is the code's text from the error tables with the parameters
// put in for %1..%4. Subclasses add only their type.
#pragma once
#include <exception>
#include <string>

#include "LShared/ErrorCodes.h"
#include "LShared/String.h"

namespace drel {

class xException : public std::exception {
 public:
  explicit xException(luint32 code, const String& p1 = String(), const String& p2 = String(),
                      const String& p3 = String(), const String& p4 = String());
  ~xException() override = default;

  luint32 get_ErrorCode() const { return mCode; }
  // Text parameter 0..3 (empty when absent).
  const String& get_Param(luint32 index) const;
  // The code's text from the error tables with the parameters filled in; for a code with no
  // table entry, the first parameter, or "Error 0x<code>".
  String get_ErrorString() const;
  const char* what() const noexcept override;

 private:
  luint32 mCode;
  String mParams[4];
  mutable std::string mWhat;
};

#define DREL_DECLARE_EXCEPTION(Name)            \
  class Name : public xException {              \
   public:                                      \
    using xException::xException;               \
  };

DREL_DECLARE_EXCEPTION(xConnectionError)
DREL_DECLARE_EXCEPTION(xDBError)
DREL_DECLARE_EXCEPTION(xTableError)
DREL_DECLARE_EXCEPTION(xFieldError)
DREL_DECLARE_EXCEPTION(xLinkError)
DREL_DECLARE_EXCEPTION(xFeatureError)
DREL_DECLARE_EXCEPTION(xEncryptionError)
DREL_DECLARE_EXCEPTION(xInternalError)
DREL_DECLARE_EXCEPTION(xOSFileError)
DREL_DECLARE_EXCEPTION(xStreamError)
DREL_DECLARE_EXCEPTION(xSqlError)

#undef DREL_DECLARE_EXCEPTION

// Raises xInternalError 0x99000 with the source file, function and optional message as
// its parameters. Its text, which error replies carry, is the message alone: no text sent
// to a client names a source file or a class.
[[noreturn]] void ThrowInternalError(const char* file, const char* function, const char* message = nullptr);

// One row of an error table: a code and its text (with %1..%4 for the parameters).
struct ErrorEntry {
  luint32 code;
  const char* text;
};

// The entry of the foundation's and kernel's error table for code, or null.
const ErrorEntry* FindErrorEntry(luint32 code);

// Formats an entry's text with the parameters put in for %1, %2, %3; the hook the error
// replies use. Set by the foundation at load; may be reset to null.
extern String (*gpFormatErrorMessage)(const ErrorEntry& entry, const String& p1, const String& p2,
                                      const String& p3);

// A UTF-16 pointer for a String (valid while the String lives).
inline const UChar* ToUCharPtr(const String& s) { return s.u_str(); }

namespace lsql {
// The entry of the SQL error table for code, or null.
const ErrorEntry* FindErrorEntry(luint32 code);
// Codes from gUserErrorRangeStart to gUserErrorRangeEnd are raised by users' SQL (RAISE);
// their text is the first parameter.
extern luint32 gUserErrorRangeStart;
extern luint32 gUserErrorRangeEnd;
}  // namespace lsql

}  // namespace drel
