// drel::DTFormat: a client's date and time format, and the process's current one.
#pragma once
#include "LShared/Types.h"

namespace drel {

// Date format codes (field 3): the order in which a date's parts are written.
enum DATE_FORMAT : lint32 {
  kDateYMD = 0,
  kDateDMY = 1,
  kDateMDY = 2,
};

// Eight fields in declaration order (they are numbered 1 to 8 as below). Fields 4 and 8
// belong to the kernel; the server only carries them. A plain value: copy it freely.
struct DTFormat {
  UChar mDateSep = u'/';         // field 1: separator between the parts of a date
  UChar mTimeSep = u':';         // field 2: separator between the parts of a time
  lint32 mDateFormat = kDateMDY; // field 3: a DATE_FORMAT code
  luint32 mField4 = 0;           // field 4
  luint16 mCenturyBound = 20;    // field 5: two-digit years below it fall in the second century
  luint32 mCentury1 = 1900;      // field 6: first century
  luint32 mCentury2 = 2000;      // field 7: second century
  lint32 mField8 = 32;           // field 8

  bool operator==(const DTFormat& o) const {
    return mDateSep == o.mDateSep && mTimeSep == o.mTimeSep && mDateFormat == o.mDateFormat &&
           mField4 == o.mField4 && mCenturyBound == o.mCenturyBound && mCentury1 == o.mCentury1 &&
           mCentury2 == o.mCentury2 && mField8 == o.mField8;
  }
  bool operator!=(const DTFormat& o) const { return !(*this == o); }
};

// Fills format with the process's current format: the separators and the date order of the
// process's default locale (ICU's default, from the environment), the other fields with the
// defaults above. Falls back to the defaults above where the locale says nothing. Thread safe.
void GetCurrentDateTimeFormat(DTFormat& format);

}  // namespace drel
