// Local date-times as moments of the process's time zone, and as log text.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/time.h>
#include <time.h>

#include <string>

#include "LShared/DTFormat.h"
#include "LShared/DateTime.h"

using namespace drel;

namespace {

// Runs the test body in the time zone tz, then restores the process's own.
class InZone {
 public:
  explicit InZone(const char* tz) {
    const char* old = getenv("TZ");
    mHad = old != nullptr;
    if (mHad) mOld = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~InZone() {
    if (mHad)
      setenv("TZ", mOld.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

 private:
  bool mHad = false;
  std::string mOld;
};

lint64 Ms(DateTimeEncoded dt) {
  lint64 ms = -1;
  EXPECT_TRUE(DateTimeToUnixMilliseconds(dt, &ms));
  return ms;
}

TEST(DateTime, MomentsFollowTheZoneRules) {
  // Central European time without the time zone database: summer time from the last Sunday
  // of March, 02:00, to the last Sunday of October, 03:00.
  InZone zone("CET-1CEST,M3.5.0,M10.5.0/3");
  EXPECT_EQ(Ms(PackDateTime(2021, 1, 15, 13, 0, 0, 250)), 1610712000250LL);  // 12:00:00.250 UTC
  // The spring change skips an hour of wall time: one second passes from 01:59:59 to 03:00.
  EXPECT_EQ(Ms(PackDateTime(2021, 3, 28, 3, 0, 0)) - Ms(PackDateTime(2021, 3, 28, 1, 59, 59)), 1000);
  // The autumn change repeats one: from 01:30 to 03:30 of wall time are three hours.
  EXPECT_EQ(Ms(PackDateTime(2021, 10, 31, 3, 30, 0)) - Ms(PackDateTime(2021, 10, 31, 1, 30, 0)), 3 * 3600 * 1000);
  // A wall time 136 years ahead is a moment as any other (no 32-bit second count).
  EXPECT_EQ(Ms(PackDateTime(2157, 1, 15, 13, 0, 0)) - Ms(PackDateTime(2021, 1, 15, 13, 0, 0)),
            lint64(49673) * 86400 * 1000);
}

TEST(DateTime, TheCurrentDateTimeIsTheCurrentMoment) {
  struct timeval before, after;
  gettimeofday(&before, nullptr);
  const lint64 now = Ms(GetCurrentDateTime());
  gettimeofday(&after, nullptr);
  EXPECT_GE(now, lint64(before.tv_sec) * 1000 + before.tv_usec / 1000);
  EXPECT_LE(now, lint64(after.tv_sec) * 1000 + after.tv_usec / 1000);
}

TEST(DateTime, FieldsOutOfRangeHaveNoMoment) {
  lint64 ms = 7;
  for (DateTimeEncoded dt : {PackDateTime(2021, 13, 1, 0, 0, 0), PackDateTime(2021, 0, 1, 0, 0, 0),
                             PackDateTime(2021, 1, 0, 0, 0, 0), PackDateTime(2021, 1, 1, 24, 0, 0),
                             PackDateTime(2021, 1, 1, 0, 60, 0), PackDateTime(2021, 1, 1, 0, 0, 0, 1000)})
    EXPECT_FALSE(DateTimeToUnixMilliseconds(dt, &ms));
  EXPECT_EQ(ms, 7);
}

TEST(DateTime, TextInEachDateOrder) {
  const DateTimeEncoded dt = PackDateTime(2013, 5, 7, 9, 3, 0, 123);
  const struct {
    lint32 format;
    char dateSep, timeSep;
    const char* text;
  } cases[] = {
      {kDateYMD, '-', ':', "2013-05-07 09:03:00"},
      {kDateDMY, '.', ':', "07.05.2013 09:03:00"},
      {kDateMDY, '/', '.', "05/07/2013 09.03.00"},
      {99, '-', ':', "2013-05-07 09:03:00"},
  };
  for (const auto& c : cases) {
    char buffer[25];
    EXPECT_STREQ(Convert_datetime_str_fast(dt, c.format, c.dateSep, c.timeSep, buffer), c.text) << c.format;
  }
  // The widest year still fits the buffer.
  char buffer[25];
  EXPECT_EQ(std::string(Convert_datetime_str_fast(PackDateTime(4194303, 12, 31, 23, 59, 59), kDateYMD, '-', ':', buffer)),
            "4194303-12-31 23:59:59");
}

}  // namespace
