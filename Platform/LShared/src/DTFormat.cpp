#include "LShared/DTFormat.h"

#include <unicode/udat.h>
#include <unicode/uloc.h>

#include <mutex>
#include <string>

namespace drel {

namespace {

// The pattern ICU gives for a short date (dateStyle) or a short time (timeStyle) in locale,
// or "" when ICU has none.
std::u16string ShortPattern(const char* locale, UDateFormatStyle timeStyle, UDateFormatStyle dateStyle) {
  UErrorCode status = U_ZERO_ERROR;
  UDateFormat* fmt = udat_open(timeStyle, dateStyle, locale, nullptr, 0, nullptr, 0, &status);
  if (U_FAILURE(status) || !fmt) return std::u16string();
  UChar buf[128];
  int32_t n = udat_toPattern(fmt, false, buf, 128, &status);
  udat_close(fmt);
  if (U_FAILURE(status) || n <= 0 || n > 128) return std::u16string();
  return std::u16string(buf, size_t(n));
}

bool IsPatternLetter(UChar c) { return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z'); }

// The first character between two fields of the pattern that is neither a letter, a blank
// nor quoted text; fallback when there is none.
UChar FirstSeparator(const std::u16string& pattern, UChar fallback) {
  bool quoted = false, seenField = false;
  for (UChar c : pattern) {
    if (c == u'\'') {
      quoted = !quoted;
      continue;
    }
    if (quoted) continue;
    if (IsPatternLetter(c)) seenField = true;
    else if (seenField && c != u' ' && c != 0xA0 && c != 0x202F) return c;
  }
  return fallback;
}

// The order of year, month and day in a date pattern.
lint32 DateOrder(const std::u16string& pattern, lint32 fallback) {
  size_t y = pattern.find(u'y'), m = pattern.find(u'M'), d = pattern.find(u'd');
  if (y == std::u16string::npos || m == std::u16string::npos || d == std::u16string::npos) return fallback;
  if (y < m && y < d) return kDateYMD;
  return d < m ? kDateDMY : kDateMDY;
}

}  // namespace

void GetCurrentDateTimeFormat(DTFormat& format) {
  // ICU takes tens of microseconds to make a formatter (every new database object asks):
  // the answer is kept for the locale it was made for.
  static std::mutex lock;
  static std::string madeFor;
  static DTFormat made;
  const char* locale = uloc_getDefault();
  {
    std::lock_guard<std::mutex> guard(lock);
    if (!madeFor.empty() && madeFor == locale) {
      format = made;
      return;
    }
  }
  const DTFormat defaults;
  format = defaults;
  const std::u16string date = ShortPattern(locale, UDAT_NONE, UDAT_SHORT);
  const std::u16string time = ShortPattern(locale, UDAT_SHORT, UDAT_NONE);
  format.mDateSep = FirstSeparator(date, defaults.mDateSep);
  format.mTimeSep = FirstSeparator(time, defaults.mTimeSep);
  format.mDateFormat = DateOrder(date, defaults.mDateFormat);
  std::lock_guard<std::mutex> guard(lock);
  made = format;
  madeFor = locale;
}

}  // namespace drel
