/*
 * Turns the packed date and time into and out of other forms: the local clock is packed, a packed
 * value becomes Unix milliseconds, and a packed value becomes text. The fields are local time
 * without a zone, so the conversion to Unix time depends on the process's time zone rules.
 */
#include "LShared/DateTime.h"

#include <sys/time.h>
#include <time.h>

#include <cerrno>
#include <cstdio>

#include "LShared/DTFormat.h"

namespace drel {

DateTimeEncoded GetCurrentDateTime() {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  struct tm local;
  const time_t seconds = tv.tv_sec;
  localtime_r(&seconds, &local);
  return PackDateTime(local.tm_year + 1900, luint16(local.tm_mon + 1), luint16(local.tm_mday),
                      luint16(local.tm_hour), luint16(local.tm_min),
                      // A leap second (60) still fits the field.
                      luint16(local.tm_sec), luint16(tv.tv_usec / 1000));
}

bool DateTimeToUnixMilliseconds(DateTimeEncoded dt, lint64* ms) {
  const DateTimeFields f = UnpackDateTime(dt);
  // 60 seconds is a leap second, which mktime carries into the next minute.
  if (f.month < 1 || f.month > 12 || f.day < 1 || f.day > 31 || f.hour > 23 || f.minute > 59 ||
      f.second > 60 || f.milliseconds > 999)
    return false;
  // The subtraction is done in 64 bits so that a year near the lowest int can't overflow; the
  // comparison below then rejects a result that tm_year can't hold.
  const lint64 year = lint64(f.year) - 1900;
  struct tm local = {};
  local.tm_year = int(year);
  if (local.tm_year != year) return false;
  local.tm_mon = f.month - 1;
  local.tm_mday = f.day;
  local.tm_hour = f.hour;
  local.tm_min = f.minute;
  local.tm_sec = f.second;
  local.tm_isdst = -1;  // the zone's rules decide whether summer time applies
  // mktime need not clear errno on success, so a value left by an earlier call would make a true
  // result of -1 look like a failure.
  errno = 0;
  const time_t seconds = mktime(&local);
  // -1 is also one second before 1970; only errno tells a failure apart.
  if (seconds == time_t(-1) && errno != 0) return false;
  *ms = lint64(seconds) * 1000 + f.milliseconds;
  return true;
}

char* Convert_datetime_str_fast(DateTimeEncoded dt, lint32 format, char dateSep, char timeSep,
                                char* buffer) {
  const DateTimeFields f = UnpackDateTime(dt);
  char year[16], month[4], day[4];
  std::snprintf(year, sizeof year, "%d", f.year);
  // The remainder keeps the number to two digits, so it fits the small array whatever the field
  // holds.
  std::snprintf(month, sizeof month, "%02u", unsigned(f.month % 100));
  std::snprintf(day, sizeof day, "%02u", unsigned(f.day % 100));
  const char* parts[3] = {year, month, day};
  // The parts start as year, month, day, and a format other than the two tested here keeps that
  // order. For 5 March 2024 with '/', kDateDMY gives 05/03/2024 and kDateMDY gives 03/05/2024.
  if (format == kDateDMY) {
    parts[0] = day;
    parts[2] = year;
  } else if (format == kDateMDY) {
    parts[0] = month;
    parts[1] = day;
    parts[2] = year;
  }
  char text[64];
  std::snprintf(text, sizeof text, "%s%c%s%c%s %02u%c%02u%c%02u", parts[0], dateSep, parts[1],
                dateSep, parts[2], unsigned(f.hour % 100), timeSep, unsigned(f.minute % 100),
                timeSep, unsigned(f.second % 100));
  // The caller's buffer must hold 25 bytes: at most 24 characters and the terminating zero. A
  // four-digit year takes 19 characters; only a very long year is cut at the end.
  std::snprintf(buffer, 25, "%.24s", text);
  return buffer;
}

}  // namespace drel
