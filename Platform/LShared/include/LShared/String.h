// drel::String: text as UTF-16 code units or as single-byte text.
//
// A String is either single-byte (bytes, taken to be UTF-8 wherever they must
// become UTF-16) or UTF-16. The flag travels with the value: the wire writes a
// single-byte String as bytes and any other as UTF-16 code units. Comparisons
// between the two forms compare the UTF-16 text.
#pragma once
#include <string>
#include <string_view>

#include "LShared/Types.h"

namespace drel {

class String {
 public:
  String() = default;
  // Single-byte string of n bytes (n = -1: up to the terminating zero). Null gives the empty string.
  String(const char* s, lint32 n = -1);
  String(const std::string& s) : mBytes(s), mSingleByte(true) {}
  String(std::string&& s) : mBytes(std::move(s)), mSingleByte(true) {}
  // UTF-16 string of n code units (n = -1: up to the terminating zero). Null gives the empty string.
  String(const UChar* s, lint32 n = -1);
  String(const std::u16string& s) : mUnits(s), mSingleByte(false) {}
  String(std::u16string&& s) : mUnits(std::move(s)), mSingleByte(false) {}

  static const String sEmpty;

  // UTF-16 string from UTF-8 text (invalid sequences become U+FFFD).
  static String FromUTF8(std::string_view utf8);

  bool get_IsSingleByte() const { return mSingleByte; }
  // Number of units: bytes for a single-byte string, UTF-16 code units otherwise.
  luint32 length() const { return mSingleByte ? luint32(mBytes.size()) : luint32(mUnits.size()); }
  bool isEmpty() const { return length() == 0; }

  // The bytes of a single-byte string; for a UTF-16 string, its UTF-8 text. Zero-terminated;
  // valid until the string changes.
  const char* c_str() const;
  // The UTF-16 code units (a single-byte string is decoded as UTF-8). Zero-terminated;
  // valid until the string changes.
  const UChar* u_str() const;
  // Text as UTF-8 / as UTF-16, whatever the form.
  std::string ToUTF8() const;
  std::u16string ToUTF16() const;

  // Same text in the other form.
  String AsSingleByte() const { return String(ToUTF8()); }
  String AsUTF16() const { return String(ToUTF16()); }

  // Lower and upper case (ASCII letters in single-byte strings, full Unicode in UTF-16 ones).
  String toLower() const;
  String toUpper() const;

  // Leading integer in decimal (or 0x hexadecimal), 0 when there is none.
  lint64 parseInt() const;

  String& operator+=(const String& other);
  String operator+(const String& other) const {
    String r(*this);
    r += other;
    return r;
  }

  // Exact comparison of the UTF-16 text.
  bool operator==(const String& other) const;
  bool operator!=(const String& other) const { return !(*this == other); }
  bool operator<(const String& other) const;
  // Comparison without regard to case.
  int CompareNoCase(const String& other) const;
  bool EqualsNoCase(const String& other) const { return CompareNoCase(other) == 0; }

 private:
  std::string mBytes;         // single-byte form
  std::u16string mUnits;      // UTF-16 form
  bool mSingleByte = true;
  mutable std::string mBytesCache;      // UTF-8 view of a UTF-16 string
  mutable std::u16string mUnitsCache;   // UTF-16 view of a single-byte string
};

// UTF-8 <-> UTF-16 helpers used by the conversions above.
std::u16string UTF8ToUTF16(std::string_view s);
std::string UTF16ToUTF8(std::u16string_view s);

// Temporary single-byte (UTF-8) view of a String, for "%s" in log lines.
class StFromUTF16 {
 public:
  explicit StFromUTF16(const String& s) : mText(s.ToUTF8()) {}
  explicit StFromUTF16(const UChar* s, lint32 n = -1) : mText(String(s, n).ToUTF8()) {}
  const char* c_str() const { return mText.c_str(); }
  operator const char*() const { return mText.c_str(); }

 private:
  std::string mText;
};

// Temporary UTF-16 view of single-byte (UTF-8) text.
class StToUTF16 {
 public:
  explicit StToUTF16(const char* s, lint32 n = -1) : mText(String(s, n).ToUTF16()) {}
  const UChar* c_str() const { return mText.c_str(); }
  lint32 length() const { return lint32(mText.size()); }
  operator const UChar*() const { return mText.c_str(); }

 private:
  std::u16string mText;
};

// Length of a zero-terminated UTF-16 text, in code units.
luint32 pvu_strlen(const UChar* s);
// Case-insensitive comparison of UTF-16 text with ASCII text (<0, 0, >0).
int pvu_stricmp_ua(const UChar* u, const char* a);

// Decimal text of a number.
String toString(lint64 v);

}  // namespace drel
