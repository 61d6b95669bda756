/*
 * Text kept in one of two forms, UTF-8 bytes or UTF-16 units, with mSingleByte telling which field
 * is in use. Operations stay in bytes when both sides hold bytes and otherwise go through UTF-16.
 * The two converters replace malformed input with U+FFFD instead of failing. c_str and u_str
 * return the stored form directly or fill a cache in the object with the other one.
 */
#include "LShared/String.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <cstring>

namespace drel {

const String String::sEmpty;

std::u16string UTF8ToUTF16(std::string_view s) {
  std::u16string out;
  out.reserve(s.size());
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    char32_t cp;
    size_t len;
    if (c < 0x80) {
      cp = c;
      len = 1;
    } else if ((c & 0xE0) == 0xC0) {
      cp = c & 0x1F;
      len = 2;
    } else if ((c & 0xF0) == 0xE0) {
      cp = c & 0x0F;
      len = 3;
    } else if ((c & 0xF8) == 0xF0) {
      cp = c & 0x07;
      len = 4;
    } else {
      out.push_back(u'\xFFFD');
      ++i;
      continue;
    }
    // A sequence cut off by the end of the input becomes one U+FFFD, and the bytes left are
    // consumed with it.
    if (i + len > n) {
      out.push_back(u'\xFFFD');
      break;
    }
    bool ok = true;
    for (size_t k = 1; k < len; ++k) {
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) {
        ok = false;
        break;
      }
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Besides broken continuation bytes this refuses overlong forms, surrogates and values above
    // U+10FFFF. For example, C0 80 decodes to 0, which is below 0x80 and needs no second byte.
    if (!ok || (len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
        cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      out.push_back(u'\xFFFD');
      // Only the lead byte is skipped, so good characters behind it survive: E2 41 42 gives
      // U+FFFD, A, B.
      ++i;
      continue;
    }
    if (cp >= 0x10000) {
      // U+1F600 leaves 0xF600, whose upper part 0x3D gives D83D and whose lower ten bits 0x200
      // give DE00.
      cp -= 0x10000;
      out.push_back(char16_t(0xD800 + (cp >> 10)));
      out.push_back(char16_t(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(char16_t(cp));
    }
    i += len;
  }
  return out;
}

std::string UTF16ToUTF8(std::u16string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char32_t cp = s[i];
    // A high surrogate counts only with a low one right behind it, and the pair is consumed
    // together. A lone surrogate of either sort has no UTF-8 form and becomes U+FFFD below.
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = 0xFFFD;
    }
    if (cp < 0x80) {
      out.push_back(char(cp));
    } else if (cp < 0x800) {
      // U+00E9 becomes C3 A9: the upper bits 3 go into the lead byte, the lower six bits 0x29 into
      // the continuation byte.
      out.push_back(char(0xC0 | (cp >> 6)));
      out.push_back(char(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(char(0xE0 | (cp >> 12)));
      out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(char(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(char(0xF0 | (cp >> 18)));
      out.push_back(char(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(char(0x80 | (cp & 0x3F)));
    }
  }
  return out;
}

// A null pointer makes an empty text and a negative n means zero-terminated. The length counts
// bytes, and the encoding is not checked here.
String::String(const char* s, lint32 n) : mSingleByte(true) {
  if (!s) return;
  if (n < 0) n = lint32(std::strlen(s));
  mBytes.assign(s, size_t(n));
}

String::String(const UChar* s, lint32 n) : mSingleByte(false) {
  if (!s) return;
  if (n < 0) n = lint32(pvu_strlen(s));
  mUnits.assign(s, size_t(n));
}

String String::FromUTF8(std::string_view utf8) { return String(UTF8ToUTF16(utf8)); }

const char* String::c_str() const {
  if (mSingleByte) return mBytes.c_str();
  // The cache is rebuilt on each call, so a pointer returned earlier must not be used after the
  // next call. The write happens although the method is const.
  mBytesCache = UTF16ToUTF8(mUnits);
  return mBytesCache.c_str();
}

const UChar* String::u_str() const {
  if (!mSingleByte) return mUnits.c_str();
  mUnitsCache = UTF8ToUTF16(mBytes);
  return mUnitsCache.c_str();
}

std::string String::ToUTF8() const { return mSingleByte ? mBytes : UTF16ToUTF8(mUnits); }
std::u16string String::ToUTF16() const { return mSingleByte ? UTF8ToUTF16(mBytes) : mUnits; }

static std::u16string CaseMap(const std::u16string& src, bool upper) {
  if (src.empty()) return src;
  // Case mapping can lengthen a text, as when one sharp s becomes SS, so the buffer has room to
  // spare. If ICU still reports a failure, the source comes back unchanged.
  std::u16string out(src.size() * 2 + 4, u'\0');
  UErrorCode err = U_ZERO_ERROR;
  int32_t n = upper ? u_strToUpper(reinterpret_cast<UChar*>(&out[0]), int32_t(out.size()),
                                   reinterpret_cast<const UChar*>(src.data()), int32_t(src.size()), "", &err)
                    : u_strToLower(reinterpret_cast<UChar*>(&out[0]), int32_t(out.size()),
                                   reinterpret_cast<const UChar*>(src.data()), int32_t(src.size()), "", &err);
  if (U_FAILURE(err)) return src;
  out.resize(size_t(n));
  return out;
}

String String::toLower() const {
  if (mSingleByte) {
    std::string r(mBytes);
    // In byte form just the ASCII letters change. The bytes of a multi-byte character lie outside
    // A to Z and stay whole, whereas the UTF-16 form gets ICU's full mapping.
    for (auto& c : r)
      if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return String(std::move(r));
  }
  return String(CaseMap(mUnits, false));
}

String String::toUpper() const {
  if (mSingleByte) {
    std::string r(mBytes);
    for (auto& c : r)
      if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    return String(std::move(r));
  }
  return String(CaseMap(mUnits, true));
}

// Reads a leading number and ignores what follows, with no error report: 12abc gives 12, abc gives
// 0 and -0x10 gives -16.
lint64 String::parseInt() const {
  std::string s = ToUTF8();
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  bool neg = false;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) neg = s[i++] == '-';
  // The digits gather in an unsigned type, where overflow wraps and is well defined.
  luint64 v = 0;
  if (i + 1 < s.size() && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X')) {
    i += 2;
    for (; i < s.size(); ++i) {
      char c = s[i];
      int d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
      if (d < 0) break;
      v = v * 16 + luint64(d);
    }
  } else {
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) v = v * 10 + luint64(s[i] - '0');
  }
  return neg ? -lint64(v) : lint64(v);
}

String& String::operator+=(const String& other) {
  if (mSingleByte && other.mSingleByte) {
    mBytes += other.mBytes;
  } else {
    // One UTF-16 operand is enough to turn this text into UTF-16 for good. The byte field is
    // emptied so that a single form holds the content.
    if (mSingleByte) {
      mUnits = UTF8ToUTF16(mBytes);
      mBytes.clear();
      mSingleByte = false;
    }
    mUnits += other.ToUTF16();
  }
  return *this;
}

bool String::operator==(const String& other) const {
  if (mSingleByte && other.mSingleByte) return mBytes == other.mBytes;
  if (!mSingleByte && !other.mSingleByte) return mUnits == other.mUnits;
  return ToUTF16() == other.ToUTF16();
}

bool String::operator<(const String& other) const {
  if (mSingleByte && other.mSingleByte) return mBytes < other.mBytes;
  return ToUTF16() < other.ToUTF16();
}

namespace {

// The comparison of two texts by their case folds while both are ASCII: an ASCII letter folds
// to its small letter and nothing else folds to an ASCII character, so up to the first other
// character the folds compare as the small letters do. Answers 2 when a text has another
// character before the answer is known.
template <typename A, typename B>
int CompareAsciiNoCase(const A& a, const B& b) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    // A byte of 0x80 or more may be negative as a char. Widened and masked, C3 becomes FFC3, which
    // still lands in the test for other characters.
    const unsigned x = static_cast<unsigned>(a[i]) & 0xFFFFu, y = static_cast<unsigned>(b[i]) & 0xFFFFu;
    if (x >= 0x80 || y >= 0x80) return 2;
    const unsigned fx = x >= 'A' && x <= 'Z' ? x + 32 : x, fy = y >= 'A' && y <= 'Z' ? y + 32 : y;
    if (fx != fy) return fx < fy ? -1 : 1;
  }
  // A fold is never empty: the shorter text's fold is a prefix of the longer's.
  return a.size() == b.size() ? 0 : a.size() < b.size() ? -1 : 1;
}

}  // namespace

int String::CompareNoCase(const String& other) const {
  // Picks the right pair among the four combinations of stored forms, so that ASCII texts are
  // compared without conversion.
  auto withOther = [&other](const auto& mine) {
    return other.mSingleByte ? CompareAsciiNoCase(mine, other.mBytes) : CompareAsciiNoCase(mine, other.mUnits);
  };
  const int quick = mSingleByte ? withOther(mBytes) : withOther(mUnits);
  if (quick != 2) return quick;
  // The quick pass met a character outside ASCII, so the whole comparison is repeated with ICU's
  // case folding on UTF-16 copies. The result is reduced to -1, 0 or 1, as in the quick pass.
  std::u16string a = ToUTF16(), b = other.ToUTF16();
  UErrorCode err = U_ZERO_ERROR;
  int r = u_strCaseCompare(reinterpret_cast<const UChar*>(a.data()), int32_t(a.size()),
                           reinterpret_cast<const UChar*>(b.data()), int32_t(b.size()), U_FOLD_CASE_DEFAULT, &err);
  return r < 0 ? -1 : r > 0 ? 1 : 0;
}

// Counts UTF-16 units, not characters: a surrogate pair counts as 2. Null counts as 0.
luint32 pvu_strlen(const UChar* s) {
  if (!s) return 0;
  luint32 n = 0;
  while (s[n]) ++n;
  return n;
}

// A null on either side compares as the empty text.
int pvu_stricmp_ua(const UChar* u, const char* a) {
  return String(u).CompareNoCase(String(a));
}

String toString(lint64 v) { return String(std::to_string(v)); }

}  // namespace drel
