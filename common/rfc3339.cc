/*
 * Reads a timestamp left to right with one cursor, checking each field's range as it goes, and
 * turns dates into day counts by integer arithmetic. ParseRfc3339 stops at the first mismatch and
 * returns an error quoting the input. The fields stay as written; UnixSeconds applies the offset
 * afterwards.
 */
#include "common/rfc3339.h"

#include <string>

#include "common/plain_log.h"

namespace commonpkg {

// Counts years from March, so a leap day falls at the end of its year. For 1970-01-01, y is 1969,
// era 4, yoe 369, doy 306 and doe 135080; 4 * 146097 + 135080 - 719468 = 0.
int64_t DaysFromCivil(int64_t year, int month, int day) {
  const int64_t y = year - (month <= 2);
  // Division truncates toward zero, so negative years are shifted to round down: y = -1 gives era
  // -1 and yoe 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// The month indexes the table unchecked, so callers must validate it first.
int DaysInMonth(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

int64_t Rfc3339Time::UnixSeconds() const {
  // Subtracting the offset gives UTC: 01:00 at +01:00 on 1970-01-01 is 0. The fraction is left
  // out.
  return DaysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second -
         offsetSeconds;
}

Result<Rfc3339Time> ParseRfc3339(std::string_view line, Rfc3339Grammar grammar) {
  const bool loose = grammar == Rfc3339Grammar::kLoose;
  auto fail = [line](const std::string& why) {
    return Error::Text("parsing time " + Quote(line) + ": " + why);
  };
  if (line.empty()) return fail("empty line");

  size_t pos = 0;
  auto isDigit = [&](size_t at) { return at < line.size() && line[at] >= '0' && line[at] <= '9'; };
  // Reads exactly n digits into *out.
  auto number = [&](size_t n, int* out) {
    int v = 0;
    for (size_t k = 0; k < n; ++k) {
      if (!isDigit(pos + k)) return false;
      v = v * 10 + (line[pos + k] - '0');
    }
    // The cursor moves only after all n digits match, so an error names the byte where the field
    // starts.
    pos += n;
    *out = v;
    return true;
  };
  auto literal = [&](char c) {
    if (pos >= line.size() || line[pos] != c) return false;
    ++pos;
    return true;
  };
  auto at = [&](std::string what) { return fail(what + " at byte " + std::to_string(pos)); };

  Rfc3339Time t;
  if (!number(4, &t.year)) return at("expected four-digit year");
  if (!literal('-')) return at("expected \"-\" after the year");
  if (!number(2, &t.month)) return at("expected two-digit month");
  if (t.month < 1 || t.month > 12) return fail("month out of range");
  if (!literal('-')) return at("expected \"-\" after the month");
  if (!number(2, &t.day)) return at("expected two-digit day");
  // Needs the month check above, since DaysInMonth trusts its argument.
  if (t.day < 1 || t.day > DaysInMonth(t.year, t.month)) return fail("day out of range");
  // A failed literal leaves the cursor alone, so alternatives can be tried in turn.
  if (!literal('T') && !(loose && (literal('t') || literal(' ')))) {
    return at("expected \"T\" after the date");
  }
  // Looks one byte ahead to choose the width: "7:05:00" takes one digit, "07:05:00" two.
  if (!number(isDigit(pos + 1) ? 2 : 1, &t.hour)) return at("expected hour");
  if (t.hour > 23) return fail("hour out of range");
  if (!literal(':')) return at("expected \":\" after the hour");
  if (!number(2, &t.minute)) return at("expected two-digit minute");
  if (t.minute > 59) return fail("minute out of range");
  if (!literal(':')) return at("expected \":\" after the minute");
  if (!number(2, &t.second)) return at("expected two-digit second");
  if (t.second > 59) return fail("second out of range");

  if (literal('.') || literal(',')) {
    if (!isDigit(pos)) return at("expected digits of the fractional second");
    int32_t scale = 100000000;
    // ".25" adds 200000000 and then 50000000.
    for (; isDigit(pos); ++pos) {
      t.nanos += (line[pos] - '0') * scale;
      scale /= 10;  // zero after the ninth digit, which drops the rest
    }
  }

  if (literal('Z') || (loose && literal('z'))) {
    t.utc = true;
  } else if (pos < line.size() && (line[pos] == '+' || line[pos] == '-')) {
    const bool west = line[pos] == '-';
    ++pos;
    int hours = 0, minutes = 0;
    if (!number(2, &hours)) return at("expected two-digit offset hour");
    if (!literal(':')) return at("expected \":\" in the offset");
    if (!number(2, &minutes)) return at("expected two-digit offset minute");
    if (hours > 23 || minutes > 59) return fail("offset out of range");
    // "-03:30" gives -12600.
    t.offsetSeconds = (hours * 3600 + minutes * 60) * (west ? -1 : 1);
  } else {
    return at("expected \"Z\" or an offset like +01:00");
  }
  if (pos != line.size()) return at("unexpected text after the offset");
  return t;
}

}  // namespace commonpkg
