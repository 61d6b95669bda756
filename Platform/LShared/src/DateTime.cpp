#include "LShared/DateTime.h"

#include <sys/time.h>
#include <time.h>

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

}  // namespace drel
