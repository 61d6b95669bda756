// The kernel's packed date-time and the current moment.
#pragma once
#include "LShared/Types.h"

namespace drel {

// The kernel's 64-bit date-time, compared as a signed 64-bit number:
//   high 32 bits: year shifted left by 9 (signed), month 1..12 in bits 5..8, day in bits 0..4;
//   low 32 bits:  hour in bits 27..31, minute in bits 21..26, second in bits 15..20,
//                 milliseconds in bits 0..14.
// Earlier moments compare smaller as long as every field is within its range.
typedef lint64 DateTimeEncoded;

// "No occurrence": all bits set except the sign bit, larger than every real date-time.
constexpr DateTimeEncoded NeverDateTime = 0x7FFFFFFFFFFFFFFFLL;

// The fields of a date-time, unpacked. Packing keeps only the bits each field has room for
// (month 4 bits, day 5, hour 5, minute 6, second 6, milliseconds 15); the year is taken as is.
struct DateTimeFields {
  lint32 year = 0;
  luint16 month = 0;
  luint16 day = 0;
  luint16 hour = 0;
  luint16 minute = 0;
  luint16 second = 0;
  luint16 milliseconds = 0;
};

constexpr DateTimeEncoded PackDateTime(lint32 year, luint16 month, luint16 day, luint16 hour,
                                       luint16 minute, luint16 second, luint16 milliseconds = 0) {
  // The year goes through unsigned arithmetic so that negative years shift without
  // undefined behaviour; the sign ends up in bit 63 as in the kernel.
  return DateTimeEncoded(
      (luint64((luint32(year) << 9) | (luint32(month & 0xF) << 5) | luint32(day & 0x1F)) << 32) |
      luint64((luint32(hour & 0x1F) << 27) | (luint32(minute & 0x3F) << 21) |
              (luint32(second & 0x3F) << 15) | luint32(milliseconds & 0x7FFF)));
}

inline DateTimeEncoded PackDateTime(const DateTimeFields& f) {
  return PackDateTime(f.year, f.month, f.day, f.hour, f.minute, f.second, f.milliseconds);
}

inline DateTimeFields UnpackDateTime(DateTimeEncoded dt) {
  const lint32 high = lint32(luint64(dt) >> 32);
  const luint32 low = luint32(luint64(dt));
  DateTimeFields f;
  f.year = high >> 9;  // arithmetic shift keeps the sign of negative years
  f.month = luint16((high >> 5) & 0xF);
  f.day = luint16(high & 0x1F);
  f.hour = luint16(low >> 27);
  f.minute = luint16((low >> 21) & 0x3F);
  f.second = luint16((low >> 15) & 0x3F);
  f.milliseconds = luint16(low & 0x7FFF);
  return f;
}

// The current local date-time of the process's time zone, to the millisecond.
DateTimeEncoded GetCurrentDateTime();

// The moment a local date-time of the process's time zone stands for, in milliseconds since
// 1970-01-01 00:00:00 UTC, through the zone's rules (so a change of the zone's offset between
// two date-times counts). A wall time that such a change skips or repeats is taken as mktime
// takes it. False, *ms untouched, when a field is out of its range or the moment does not
// fit time_t. Thread safe.
bool DateTimeToUnixMilliseconds(DateTimeEncoded dt, lint64* ms);

// The date-time as text: the date's parts in the order of format (a drel::DATE_FORMAT code;
// any other code is taken as year-month-day) joined by dateSep, a blank, then hours, minutes
// and seconds joined by timeSep, each part but the year with two digits, e.g.
// "2013-05-07 09:03:00" for kDateYMD, '-' and ':'. buffer holds at least 25 bytes; the text
// is cut to 24 characters. Returns buffer.
char* Convert_datetime_str_fast(DateTimeEncoded dt, lint32 format, char dateSep, char timeSep,
                                char* buffer);

}  // namespace drel
