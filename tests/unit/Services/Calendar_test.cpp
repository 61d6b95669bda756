// Calendar arithmetic of the scheduler: next occurrences and the sleep text.
#include <gtest/gtest.h>

#include <unicode/ucal.h>

#include <random>
#include <string>

#include "Utilities/CalendarFacilities.h"

using drel::CalendarFacilities;
using drel::DateTimeEncoded;
using drel::NeverDateTime;
using drel::PackDateTime;

namespace {

// The calendar works in the process's default zone; every test fixes it first.
void UseZone(const char16_t* zone) {
  // ICU functions do nothing when the status they are given already holds an error, so it has to
  // start out clear.
  UErrorCode status = U_ZERO_ERROR;
  ucal_setDefaultTimeZone(zone, &status);
  // A failure here leaves this helper but not the test that called it.
  ASSERT_TRUE(U_SUCCESS(status));
}

// The time of day defaults to midnight, so a case can name just a date.
DateTimeEncoded DT(int y, int mo, int d, int h = 0, int mi = 0, int s = 0, int ms = 0) {
  return PackDateTime(y, mo, d, h, mi, s, ms);
}

std::string Text(DateTimeEncoded dt) {
  // The marker is no date, so it gets a word of its own before any fields are unpacked. Comparing
  // texts makes a failed check print readable times instead of packed numbers.
  if (dt == NeverDateTime) return "never";
  const drel::DateTimeFields f = drel::UnpackDateTime(dt);
  char b[64];
  std::snprintf(b, sizeof b, "%d-%02d-%02d %02d:%02d:%02d.%03d", f.year, f.month, f.day, f.hour,
                f.minute, f.second, f.milliseconds);
  return b;
}

}  // namespace

TEST(DateTimeEncoding, PacksFieldsIntoTheirBits) {
  // The upper 32 bits hold the date as year, 4 bits of month and 5 bits of day, so 2013-05-07 is
  // 2013 * 512 + 5 * 32 + 7 = 1030823. In the lower half the hour starts at bit 27 and the minute
  // at bit 21.
  EXPECT_EQ(PackDateTime(2013, 5, 7, 9, 3, 0, 0),
            DateTimeEncoded((uint64_t((2013u << 9) | (5u << 5) | 7u) << 32) |
                            (9u << 27) | (3u << 21)));
  // A negative year must come back with its sign, and the other fields must not be disturbed by
  // it.
  const drel::DateTimeFields f = drel::UnpackDateTime(PackDateTime(-44, 3, 15, 23, 59, 58, 999));
  EXPECT_EQ(f.year, -44);
  EXPECT_EQ(f.month, 3);
  EXPECT_EQ(f.day, 15);
  EXPECT_EQ(f.hour, 23);
  EXPECT_EQ(f.minute, 59);
  EXPECT_EQ(f.second, 58);
  EXPECT_EQ(f.milliseconds, 999);
  // Ordering as signed numbers follows time, negative years included.
  EXPECT_LT(DT(-1, 12, 31, 23, 59, 59), DT(0, 1, 1));
  EXPECT_LT(DT(2013, 1, 1, 0, 0, 0, 999), DT(2013, 1, 1, 0, 0, 1));
  // 4194303 is 2^22 - 1, the largest year that fits in the 23 signed bits above month and day. The
  // marker for "never" is greater still, so it sorts after every real time.
  EXPECT_GT(NeverDateTime, DT(4194303, 12, 31, 23, 59, 59, 999));
  EXPECT_GT(drel::GetCurrentDateTime(), DT(2020, 1, 1));
}

struct OccurrenceCase {
  const char* what;
  const char16_t* zone;
  DateTimeEncoded now, start;
  // The units run from 1 for years through months, weeks, days, hours and minutes to 7 for
  // seconds. 0 and 8 mean no repetition.
  int value, unit;
  DateTimeEncoded expected;
};

// Each occurrence is reckoned from the one before it, not from the start: 31 January plus a month
// is 28 February, and another month gives 28 March. A candidate equal to now counts, so 00:00 in
// steps of 30 minutes gives 01:00 when now is 01:00. The start itself does not count when it
// equals now and an interval is given. In the autumn row the hours go 01:00, 02:00, 02:00 again
// and 03:00, so from 02:30 the answer is 03:00.
TEST(CalendarFacilities, NextOccurrenceTable) {
  const DateTimeEncoded t = DT(2013, 5, 7, 9, 3, 0);
  const OccurrenceCase cases[] = {
      {"monthly from 31 January pins to 28 February", u"Europe/Berlin", DT(2013, 2, 1),
       DT(2013, 1, 31), 1, 2, DT(2013, 2, 28)},
      {"the pinned day carries forward into March", u"Europe/Berlin", DT(2013, 3, 1),
       DT(2013, 1, 31), 1, 2, DT(2013, 3, 28)},
      {"yearly from 29 February stays on the 28th", u"Europe/Berlin", DT(2016, 1, 1),
       DT(2012, 2, 29), 1, 1, DT(2016, 2, 28)},
      {"start equal to now gives one interval later", u"Europe/Berlin", t, t, 1, 4,
       DT(2013, 5, 8, 9, 3, 0)},
      {"a candidate equal to now is taken", u"Europe/Berlin", DT(2013, 1, 1, 1, 0, 0),
       DT(2013, 1, 1), 30, 6, DT(2013, 1, 1, 1, 0, 0)},
      {"weeks are seven days", u"Europe/Berlin", DT(2013, 1, 2), DT(2013, 1, 1, 12), 2, 3,
       DT(2013, 1, 15, 12)},
      {"milliseconds of the start are dropped", u"Europe/Berlin", DT(2013, 1, 1),
       DT(2013, 1, 1, 0, 0, 0, 700), 1, 7, DT(2013, 1, 1, 0, 0, 1)},
      {"unit 0, start after now: start with its milliseconds", u"Europe/Berlin", t,
       DT(2013, 6, 1, 0, 0, 0, 123), 5, 0, DT(2013, 6, 1, 0, 0, 0, 123)},
      {"unit 8, start after now: start with its milliseconds", u"Europe/Berlin", t,
       DT(2013, 6, 1, 0, 0, 0, 123), 5, 8, DT(2013, 6, 1, 0, 0, 0, 123)},
      {"unit 0, start equal to now: start", u"Europe/Berlin", t, t, 0, 0, t},
      {"unit 0, start before now: never", u"Europe/Berlin", t, DT(2013, 1, 1), 1, 0,
       NeverDateTime},
      {"unit 8, start before now: never", u"Europe/Berlin", t, DT(2013, 1, 1), 1, 8,
       NeverDateTime},
      {"unit 0, start 0: never", u"Europe/Berlin", t, 0, 1, 0, NeverDateTime},
      {"now 0: never", u"Europe/Berlin", 0, DT(2013, 1, 1), 1, 4, NeverDateTime},
      {"now negative: never", u"Europe/Berlin", DT(-5, 1, 1), DT(-10, 1, 1), 1, 1,
       NeverDateTime},
      {"value 0, start before now: never", u"Europe/Berlin", t, DT(2013, 1, 1), 0, 5,
       NeverDateTime},
      {"value 0, start after now: start without milliseconds", u"Europe/Berlin", t,
       DT(2013, 6, 1, 8, 0, 0, 999), 0, 5, DT(2013, 6, 1, 8)},
      // Europe/Berlin: 2013-03-31 02:00 CET became 03:00 CEST; 2013-10-27 03:00 CEST became 02:00 CET.
      {"hours are elapsed time across the spring gap", u"Europe/Berlin", DT(2013, 3, 31, 2),
       DT(2013, 3, 31, 0), 1, 5, DT(2013, 3, 31, 3)},
      {"a daily time inside the gap moves an hour on", u"Europe/Berlin", DT(2013, 3, 31),
       DT(2013, 3, 30, 2, 30), 1, 4, DT(2013, 3, 31, 3, 30)},
      {"the moved daily time carries forward", u"Europe/Berlin", DT(2013, 4, 1),
       DT(2013, 3, 30, 2, 30), 1, 4, DT(2013, 4, 1, 3, 30)},
      {"the repeated autumn hour is passed twice", u"Europe/Berlin", DT(2013, 10, 27, 2, 30),
       DT(2013, 10, 27, 1, 0), 1, 5, DT(2013, 10, 27, 3, 0)},
      {"daily keeps its wall time across the autumn change", u"Europe/Berlin",
       DT(2013, 10, 27, 12), DT(2013, 10, 26, 12), 1, 4, DT(2013, 10, 27, 12)},
      {"a seconds series over years is walked exactly", u"UTC", DT(2013, 5, 7, 9, 3, 2),
       DT(2000, 1, 1), 7, 7, DT(2013, 5, 7, 9, 3, 8)},
      {"an hourly series over a century in a zone with changes", u"Europe/Berlin",
       DT(2013, 5, 7, 9, 30), DT(1913, 5, 7), 1, 5, DT(2013, 5, 7, 10)},
  };
  for (const OccurrenceCase& c : cases) {
    // The zone is set before the calendar is made, and each row gets a new calendar, so no row
    // depends on the one before it.
    UseZone(c.zone);
    CalendarFacilities calendar;
    EXPECT_EQ(Text(calendar.NextOccurrence(c.now, c.start, c.value, c.unit)), Text(c.expected))
        << c.what;
  }
}

// The calendar keeps the era of the moment it last held; a walk before Christ must not turn
// the years of the next computation into years before Christ.
TEST(CalendarFacilities, AWalkBeforeChristLeavesNoTrace) {
  UseZone(u"UTC");
  CalendarFacilities calendar;
  // Taken before the early walk, on the same calendar, to compare with the result after it.
  const DateTimeEncoded alone = calendar.NextOccurrence(DT(2013, 2, 1), DT(2013, 1, 31), 1, 2);
  // Daily steps from year -3 into year 1 carry the calendar across the change of era.
  EXPECT_NE(calendar.NextOccurrence(DT(1, 1, 1), DT(-3, 8, 14), 1, 4), NeverDateTime);
  EXPECT_EQ(Text(calendar.NextOccurrence(DT(2013, 2, 1), DT(2013, 1, 31), 1, 2)), Text(alone));
  // The literal date guards against both computations being wrong in the same way.
  EXPECT_EQ(Text(alone), "2013-02-28 00:00:00.000");
}

// The cases cover a carry into the next year with the milliseconds dropped, a negative number of
// seconds, a year printed without padding, and the spring gap, where one second after 01:59:59 is
// 03:00:00.
TEST(CalendarFacilities, AddSecondsToStringTable) {
  UseZone(u"Europe/Berlin");
  struct {
    DateTimeEncoded at;
    int seconds;
    const char* text;
  } const cases[] = {
      {DT(2013, 5, 7, 9, 3, 0), 60, "2013-05-07 09:04:00:000"},
      {DT(2013, 12, 31, 23, 59, 30, 999), 30, "2014-01-01 00:00:00:000"},
      {DT(999, 1, 2, 3, 4, 5), -5, "999-01-02 03:04:00:000"},
      {DT(2013, 3, 31, 1, 59, 59), 1, "2013-03-31 03:00:00:000"},
  };
  CalendarFacilities calendar;
  for (const auto& c : cases)
    EXPECT_EQ(std::string(calendar.AddSecondsToString(c.at, c.seconds).c_str()), c.text);
}

// Wall-clock arithmetic for the generator below (proleptic Gregorian, seconds from 1970).
static long long CivilSeconds(DateTimeEncoded dt) {
  const drel::DateTimeFields f = drel::UnpackDateTime(dt);
  // Years are counted from March, which puts the leap day at the end. January and February
  // therefore belong to the year before.
  const long long y = f.year - (f.month <= 2);
  // Division in C++ rounds towards zero, so negative years are shifted first to round down: year
  // -1 gives era -1, not 0.
  const long long era = (y >= 0 ? y : y - 399) / 400;
  const long long yoe = y - era * 400;
  // Days since 1 March. The fraction 153/5 reproduces the pattern of 31 and 30 day months: March
  // gives 0 and January 306.
  const long long doy = (153 * ((f.month + 9) % 12) + 2) / 5 + f.day - 1;
  // 400 years have 146097 days, and 719468 is the distance from 1 March of year 0 to 1 January
  // 1970. For 1970-01-01 the other terms add up to 719468, so the result is 0.
  const long long days = era * 146097 + yoe * 365 + yoe / 4 - yoe / 100 + doy - 719468;
  return days * 86400 + f.hour * 3600 + f.minute * 60 + f.second;
}

// The inverse of CivilSeconds, without time zone or milliseconds. The day is rounded down here
// too: t = -1 gives day -1 and second 86399, which is 1969-12-31 23:59:59.
static DateTimeEncoded FromCivilSeconds(long long t) {
  long long days = (t >= 0 ? t : t - 86399) / 86400;
  const long long sod = t - days * 86400;
  days += 719468;
  const long long era = (days >= 0 ? days : days - 146096) / 146097;
  const long long doe = days - era * 146097;
  // Takes out the leap days before dividing by 365, so the last day of a leap year does not spill
  // into the next one.
  const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const long long mp = (5 * doy + 2) / 153;
  const int d = int(doy - (153 * mp + 2) / 5 + 1);
  const int m = int(mp < 10 ? mp + 3 : mp - 9);
  const int y = int(yoe + era * 400 + (m <= 2));
  return PackDateTime(y, m, d, int(sod / 3600), int(sod / 60 % 60), int(sod % 60));
}

// The skip ahead of NextOccurrence against one add per interval: random series that end
// near zone changes (summer time both ways, Samoa's lost day, Lord Howe's half hour, New York
// in 1883), near the calendar reform and in years before Christ, with now sometimes holding
// a field out of range; each walk at most about 20,000 intervals long.
TEST(CalendarFacilities, SkipAheadMatchesStepwiseWalk) {
  const char16_t* zones[] = {u"Europe/Berlin", u"America/New_York", u"Pacific/Apia",
                             u"Australia/Lord_Howe", u"UTC"};
  const DateTimeEncoded anchors[] = {DT(2013, 3, 31, 2, 0),  DT(2013, 10, 27, 3, 0),
                                     DT(2011, 12, 30, 0),    DT(2013, 4, 7, 2, 0),
                                     DT(2013, 10, 6, 2, 0),  DT(1883, 11, 18, 12, 3, 58),
                                     DT(1583, 1, 3),         DT(1, 1, 2),
                                     DT(2013, 1, 1)};
  // Indexed by unit, with the average Gregorian year and a twelfth of it for the month. These
  // lengths only size the random ranges. The 60 at index 8 serves the unit without an interval.
  static const long long kUnitSeconds[] = {0, 31556952, 2629746, 604800, 86400, 3600, 60, 1, 60};
  // The fixed seed and the plain modulo below give the same series on every platform. The standard
  // distributions may differ between libraries.
  std::mt19937_64 random(20130507);
  auto uniform = [&](long long lo, long long hi) { return lo + (long long)(random() % (hi - lo + 1)); };
  int compared = 0;
  for (const char16_t* zone : zones) {
    UseZone(zone);
    CalendarFacilities calendar;
    for (int i = 0; i < 200; ++i) {
      const int unit = int(uniform(1, 8));  // 8: no interval
      // About one case in eight has the value 0. Hours and shorter units get larger values than
      // the longer ones.
      const int value = int(uniform(0, 7) == 0 ? 0 : uniform(1, unit >= 5 ? 900 : 30));
      const long long anchor =
          CivilSeconds(anchors[uniform(0, sizeof anchors / sizeof anchors[0] - 1)]);
      const long long span = 20000 * kUnitSeconds[unit] * (value ? value : 1);
      // The start lies at most 20,000 intervals, and at most about 40 years, before the anchor.
      // The range includes 0, so with now up to two hours either side the start can also fall
      // after now.
      const long long start = anchor - uniform(0, span < 40LL * 86400 * 366 ? span : 40LL * 86400 * 366);
      const long long now = anchor + uniform(-7200, 7200);
      DateTimeEncoded nowDT = FromCivilSeconds(now);
      if (uniform(0, 9) == 0) {  // a month out of range
        drel::DateTimeFields f = drel::UnpackDateTime(nowDT);
        f.month = 13;
        nowDT = PackDateTime(f);
      }
      // The packed value has no milliseconds yet, so they can be put into its lowest bits with an
      // or.
      nowDT |= uniform(0, 999);  // milliseconds of now count in the comparison
      const DateTimeEncoded startDT = FromCivilSeconds(start);
      // Both walks use the same calendar object. The first difference ends the test and prints the
      // inputs needed to repeat it.
      ASSERT_EQ(Text(calendar.NextOccurrence(nowDT, startDT, value, unit)),
                Text(calendar.NextOccurrenceStepwise(nowDT, startDT, value, unit)))
          << "now " << Text(nowDT) << " start " << Text(startDT) << " value " << value
          << " unit " << unit;
      ++compared;
    }
  }
  // 5 zones with 200 series each. This also catches a loop that ended early or never ran.
  EXPECT_EQ(compared, 1000);
}
