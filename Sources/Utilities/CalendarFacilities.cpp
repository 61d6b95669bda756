#include "Utilities/CalendarFacilities.h"

#include <cstdio>

namespace drel {

namespace {

// The ICU field each interval unit adds to; index = unit, 0 = no interval.
const UCalendarDateFields kUnitFields[] = {
    UCAL_FIELD_COUNT,    // 0: no interval
    UCAL_YEAR,           // 1 years
    UCAL_MONTH,          // 2 months
    UCAL_WEEK_OF_YEAR,   // 3 weeks
    UCAL_DATE,           // 4 days
    UCAL_HOUR_OF_DAY,    // 5 hours
    UCAL_MINUTE,         // 6 minutes
    UCAL_SECOND,         // 7 seconds
};

bool IsIntervalUnit(luint32 unit) { return unit >= kUnitYears && unit <= kUnitSeconds; }

// Skipping ahead (see SkippableIntervals) is exact only where the calendar is proleptic
// Gregorian (after the Julian cut-over of 1582) and where ICU's millisecond time, a double,
// still holds whole milliseconds exactly (well below 2^53 ms, about 285,000 years from 1970).
constexpr lint32 kSkipFirstYear = 1583;
constexpr lint32 kSkipLastYear = 200000;
// Bound on how far a local wall clock can move against elapsed time between two moments:
// the zone offsets of the time zone database (local mean times included) stay within
// +-16 hours, so two offsets differ by less than 32 hours.
constexpr lint64 kOffsetMargin = 2 * 86400;

bool IsLeap(lint64 y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int DaysInMonth(lint64 y, int m) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

// Seconds of a valid Gregorian wall time in the skip range since an arbitrary origin;
// false when a field is outside its range.
bool WallSeconds(DateTimeEncoded dt, lint64* seconds) {
  const DateTimeFields f = UnpackDateTime(dt);
  if (f.year < kSkipFirstYear || f.year > kSkipLastYear || f.month < 1 || f.month > 12 ||
      f.day < 1 || f.day > DaysInMonth(f.year, f.month) || f.hour > 23 || f.minute > 59 ||
      f.second > 59)
    return false;
  // Days from civil (proleptic Gregorian), years counted from March.
  const lint64 y = lint64(f.year) - (f.month <= 2 ? 1 : 0);
  const lint64 era = y / 400;  // y > 0 here
  const lint64 yoe = y - era * 400;
  const lint64 mp = (f.month + 9) % 12;
  const lint64 doy = (153 * mp + 2) / 5 + f.day - 1;
  const lint64 doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  const lint64 days = era * 146097 + doe;
  *seconds = days * 86400 + f.hour * 3600 + f.minute * 60 + f.second;
  return true;
}

}  // namespace

CalendarFacilities::CalendarFacilities() {
  // No zone id: the process's default time zone. The foundation has no system localization
  // object yet, so the calendar takes ICU's default locale; nothing the class computes
  // depends on the locale (week adds are seven days whatever the first day of the week).
  mCalendar = ucal_open(nullptr, -1, nullptr, UCAL_GREGORIAN, &mStatus);
  if (U_FAILURE(mStatus) && mCalendar) {
    ucal_close(mCalendar);
    mCalendar = nullptr;
  }
}

CalendarFacilities::~CalendarFacilities() {
  if (mCalendar) ucal_close(mCalendar);
}

bool CalendarFacilities::SetFrom(DateTimeEncoded dt) {
  if (!mCalendar) return false;
  // ucal_setDateTime leaves the era alone, and the calendar keeps the era of the moment it
  // last held: after a walk that ended before Christ, every year set next would be read as a
  // year before Christ too. Turn the era back to AD first (an era add moves the era only),
  // so that each computation starts from the same state whatever came before it.
  if (ucal_get(mCalendar, UCAL_ERA, &mStatus) == 0) ucal_add(mCalendar, UCAL_ERA, 1, &mStatus);
  const DateTimeFields f = UnpackDateTime(dt);
  ucal_setDateTime(mCalendar, f.year, f.month - 1, f.day, f.hour, f.minute, f.second, &mStatus);
  return U_SUCCESS(mStatus);
}

bool CalendarFacilities::ReadBack(DateTimeEncoded* dt) {
  const lint32 hour = ucal_get(mCalendar, UCAL_HOUR_OF_DAY, &mStatus);
  const lint32 minute = ucal_get(mCalendar, UCAL_MINUTE, &mStatus);
  const lint32 second = ucal_get(mCalendar, UCAL_SECOND, &mStatus);
  const lint32 year = ucal_get(mCalendar, UCAL_YEAR, &mStatus);
  const lint32 month = ucal_get(mCalendar, UCAL_MONTH, &mStatus) + 1;
  const lint32 day = ucal_get(mCalendar, UCAL_DATE, &mStatus);
  *dt = PackDateTime(year, luint16(month), luint16(day), luint16(hour), luint16(minute),
                     luint16(second), 0);
  return U_SUCCESS(mStatus);
}

// After a candidate before now: how many further intervals can be added at once, without
// reading them, such that the walk one interval at a time would have found every one of them
// before now too. Only for the units that ICU adds as elapsed time (hours, minutes, seconds):
// there k adds of value equal one add of k * value exactly, and the wall time of a moment
// that lies d seconds after the candidate is at most d + kOffsetMargin seconds after the
// candidate's wall time. 0 when skipping is not known to be exact.
static lint64 SkippableIntervals(DateTimeEncoded now, DateTimeEncoded candidate, luint16 value,
                                 luint32 unit) {
  static const lint64 kSecondsPerUnit[] = {0, 0, 0, 0, 0, 3600, 60, 1};
  if (unit < kUnitHours || unit > kUnitSeconds || value == 0) return 0;
  lint64 wallNow, wallCandidate;
  if (!WallSeconds(now, &wallNow) || !WallSeconds(candidate, &wallCandidate)) return 0;
  const lint64 step = kSecondsPerUnit[unit] * value;
  // Interval j after the candidate has wall time <= wallCandidate + j * step + margin; it
  // is before now when that is at most wallNow - 1 (both fields valid, candidate without ms).
  const lint64 room = wallNow - 1 - kOffsetMargin - wallCandidate;
  return room < step ? 0 : room / step;
}

bool CalendarFacilities::SkipAhead(DateTimeEncoded now, DateTimeEncoded candidate,
                                   luint16 value, luint32 unit) {
  lint64 amount = SkippableIntervals(now, candidate, value, unit) * value;
  // ICU takes an int32 amount; the parts add up exactly (see SkippableIntervals).
  constexpr lint64 kChunk = 1 << 30;
  while (amount > 0) {
    const lint64 part = amount < kChunk ? amount : kChunk;
    ucal_add(mCalendar, kUnitFields[unit], lint32(part), &mStatus);
    if (U_FAILURE(mStatus)) return false;
    amount -= part;
  }
  return true;
}

DateTimeEncoded CalendarFacilities::Walk(DateTimeEncoded now, DateTimeEncoded start,
                                         luint16 value, luint32 unit, bool skipAhead) {
  mStatus = U_ZERO_ERROR;
  if (!SetFrom(start) || now <= 0) return NeverDateTime;

  DateTimeEncoded result = NeverDateTime;
  if (!IsIntervalUnit(unit)) {
    if (start != 0 && start >= now) result = start;
  } else {
    // The walk from a start below year 2 could pass through years before Christ, which the
    // calendar reads back as positive years; skipping needs candidates that only grow.
    skipAhead = skipAhead && UnpackDateTime(start).year >= 2;
    for (;;) {
      ucal_add(mCalendar, kUnitFields[unit], value, &mStatus);
      DateTimeEncoded candidate;
      if (U_FAILURE(mStatus) || !ReadBack(&candidate)) return NeverDateTime;
      if (candidate >= now) {
        result = candidate;
        break;
      }
      if (value == 0) break;  // the series stands still: nothing is ever at or after now
      if (skipAhead && !SkipAhead(now, candidate, value, unit)) return NeverDateTime;
    }
  }
  return result == 0 ? NeverDateTime : result;
}

DateTimeEncoded CalendarFacilities::NextOccurrence(DateTimeEncoded now, DateTimeEncoded start,
                                                   luint16 value, luint32 unit) {
  return Walk(now, start, value, unit, true);
}

DateTimeEncoded CalendarFacilities::NextOccurrenceStepwise(DateTimeEncoded now,
                                                           DateTimeEncoded start, luint16 value,
                                                           luint32 unit) {
  return Walk(now, start, value, unit, false);
}

String CalendarFacilities::AddSecondsToString(DateTimeEncoded dateTime, lint32 seconds) {
  mStatus = U_ZERO_ERROR;
  if (!mCalendar) return String();
  SetFrom(dateTime);
  ucal_add(mCalendar, UCAL_SECOND, seconds, &mStatus);
  // As the text is only for log lines, a failed add or read is not examined.
  DateTimeEncoded later;
  ReadBack(&later);
  const DateTimeFields f = UnpackDateTime(later);
  char text[48];
  std::snprintf(text, sizeof text, "%d-%02u-%02u %02u:%02u:%02u:000", f.year, unsigned(f.month),
                unsigned(f.day), unsigned(f.hour), unsigned(f.minute), unsigned(f.second));
  return String(text);
}

}  // namespace drel
