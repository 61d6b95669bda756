// Date arithmetic of the scheduler on the kernel's packed date-times, over one ICU
// Gregorian calendar in the process's default time zone.
#pragma once
#include "LShared/DateTime.h"
#include "LShared/String.h"

#include <unicode/ucal.h>

namespace drel {

// Interval units of a series; any other value (0 included) means "no interval".
enum IntervalUnit : luint32 {
  kUnitYears = 1,
  kUnitMonths = 2,
  kUnitWeeks = 3,
  kUnitDays = 4,
  kUnitHours = 5,
  kUnitMinutes = 6,
  kUnitSeconds = 7,
};

// Not thread safe: one user at a time (the scheduler thread, under the kernel lock).
// Inputs are read to the second (milliseconds ignored); every date-time produced has
// milliseconds 0, except the start that a series without interval gives back as it is.
class CalendarFacilities {
 public:
  CalendarFacilities();
  virtual ~CalendarFacilities();
  CalendarFacilities(const CalendarFacilities&) = delete;
  CalendarFacilities& operator=(const CalendarFacilities&) = delete;

  // The first moment start + k * value units (k >= 1, added one interval after the other on
  // the one calendar, so a pinned month end carries forward) that is not before now.
  // value 0: start (to the second) when it is not before now.
  // A unit outside 1..7: start itself when it is not 0 and not before now.
  // NeverDateTime when there is none, when now <= 0, when the calendar fails, or when the
  // result would be 0. Gives the same result as NextOccurrenceStepwise for every input.
  DateTimeEncoded NextOccurrence(DateTimeEncoded now, DateTimeEncoded start, luint16 value,
                                 luint32 unit);

  // The same by one calendar add per interval, without the skip ahead that NextOccurrence
  // takes where it is exact. The reference the faster way is checked against.
  DateTimeEncoded NextOccurrenceStepwise(DateTimeEncoded now, DateTimeEncoded start,
                                         luint16 value, luint32 unit);

  // "Y-MM-DD hh:mm:ss:000" of dateTime plus seconds (the year without leading zeros).
  // Without a calendar: the empty string.
  String AddSecondsToString(DateTimeEncoded dateTime, lint32 seconds);

 private:
  bool SetFrom(DateTimeEncoded dt);
  bool ReadBack(DateTimeEncoded* dt);
  DateTimeEncoded Walk(DateTimeEncoded now, DateTimeEncoded start, luint16 value, luint32 unit,
                       bool skipAhead);
  bool SkipAhead(DateTimeEncoded now, DateTimeEncoded candidate, luint16 value, luint32 unit);

  UCalendar* mCalendar = nullptr;
  UErrorCode mStatus = U_ZERO_ERROR;
};

}  // namespace drel
