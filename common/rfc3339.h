// RFC 3339 timestamps: the one parser of the service's start-time lines and of
// vardok-dump's time arguments, and the calendar arithmetic behind them.
#pragma once

#include <cstdint>
#include <string_view>

#include "common/error.h"

namespace commonpkg {

// Days since 1970-01-01 of a date of the proleptic Gregorian calendar.
int64_t DaysFromCivil(int64_t year, int month, int day);

// 28 to 31; month 1-12.
int DaysInMonth(int year, int month);

// One timestamp as written: the date and time in its own offset.
struct Rfc3339Time {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  int32_t nanos = 0;          // the first nine fraction digits
  bool utc = false;           // written with Z
  int32_t offsetSeconds = 0;  // east of UTC; 0 when utc

  // Seconds since the epoch of the instant it names.
  int64_t UnixSeconds() const;
};

enum class Rfc3339Grammar {
  // YYYY-MM-DDTHH:MM:SS[(.|,)digits](Z|+HH:MM|-HH:MM): upper-case T and Z, a one-digit
  // hour accepted, digits after the ninth of the fraction ignored, a real calendar date,
  // seconds up to 59; nothing before or after.
  kStrict,
  // The same, with t or a space between date and time and z for Z, as RFC 3339 allows.
  kLoose,
};

// Parses text whole. Errors read `parsing time "<text>": <reason>`.
Result<Rfc3339Time> ParseRfc3339(std::string_view text, Rfc3339Grammar grammar);

}  // namespace commonpkg
