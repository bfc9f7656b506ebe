/*
 * Turns a time given as text into nanoseconds since the epoch. ParseTimeArg tests the shape of the
 * text in a fixed order, and the first test that holds picks the reader; a reader that then
 * refuses is not followed by another. Readers hand back an empty optional for bad or out-of-range
 * input, which becomes a single error text at the end. Local dates and times meet in localInstant,
 * which leaves the zone rules to mktime. Relative forms count from the nowNanos passed in and do
 * not read the clock.
 */
#include "tool/vardok-dump/time_arg.h"

#include <time.h>

#include <chrono>
#include <optional>
#include <string>

#include "common/rfc3339.h"

namespace vardok {

using commonpkg::Error;
using commonpkg::Result;

namespace {

constexpr int64_t kSecond = 1000000000;
// Nanoseconds since the epoch fit 64 bits from 1677 to 2262.
constexpr int64_t kLimitSeconds = INT64_MAX / kSecond - 1;

bool allDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// nanos is a part of a second, from 0 to 999999999, and is added after the range check. The spare
// second in kLimitSeconds makes room for it: 9223372035 seconds and 999999999 nanoseconds still
// fit in 64 bits.
std::optional<int64_t> fromSeconds(int64_t seconds, int64_t nanos) {
  if (seconds < -kLimitSeconds || seconds > kLimitSeconds) return std::nullopt;
  return seconds * kSecond + nanos;
}

// The instant of a local date and time, in the zone of TZ.
std::optional<int64_t> localInstant(int year, int month, int day, int hour, int minute, int second,
                                    int64_t nanos) {
  struct tm t = {};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  // A negative value makes mktime work out whether summer time applies on that date; 0 would read
  // a summer time as standard time.
  t.tm_isdst = -1;
  const time_t when = ::mktime(&t);
  if (when == static_cast<time_t>(-1) && !(t.tm_year == 69 && t.tm_mon == 11 && t.tm_mday == 31))
    return std::nullopt;
  return fromSeconds(static_cast<int64_t>(when), nanos);
}

// The local midnight days after (or before) the day of now.
std::optional<int64_t> localMidnight(int64_t nowNanos, int days) {
  const time_t now = static_cast<time_t>(nowNanos / kSecond);
  struct tm t;
  if (::localtime_r(&now, &t) == nullptr) return std::nullopt;
  // The day may leave its month, as mktime carries it over: on 1 March, -1 asks for day 0, the
  // last day of February. Stepping the calendar day rather than 24 hours still lands on midnight
  // when the clocks change in between.
  return localInstant(t.tm_year + 1900, t.tm_mon + 1, t.tm_mday + days, 0, 0, 0, 0);
}

// A span as systemd writes it: numbers each followed by a unit, optionally spaced
// ("1h 30min", "1h30min", "2 days").
std::optional<int64_t> parseSpan(std::string_view s) {
  struct Unit {
    std::string_view name;
    int64_t nanos;
  };
  static constexpr int64_t kMinute = 60 * kSecond, kHour = 60 * kMinute, kDay = 24 * kHour;
  // Names match whole and by case: "m" is a minute, "M" a month. A year counts 365.25 days and a
  // month a twelfth of that, whatever the calendar says.
  static constexpr Unit kUnits[] = {
      {"usec", 1000},
      {"us", 1000},
      {"msec", 1000000},
      {"ms", 1000000},
      {"seconds", kSecond},
      {"second", kSecond},
      {"sec", kSecond},
      {"s", kSecond},
      {"minutes", kMinute},
      {"minute", kMinute},
      {"min", kMinute},
      {"m", kMinute},
      {"hours", kHour},
      {"hour", kHour},
      {"hr", kHour},
      {"h", kHour},
      {"days", kDay},
      {"day", kDay},
      {"d", kDay},
      {"weeks", 7 * kDay},
      {"week", 7 * kDay},
      {"w", 7 * kDay},
      {"months", 2629800 * kSecond},
      {"month", 2629800 * kSecond},
      {"M", 2629800 * kSecond},
      {"years", 31557600 * kSecond},
      {"year", 31557600 * kSecond},
      {"y", 31557600 * kSecond},
  };
  // Terms add up: "1h 30min" gives 3600 + 1800 seconds, or 5400000000000. The total is never
  // negative, so the caller can negate it without overflow.
  int64_t total = 0;
  bool any = false;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && s[i] == ' ') ++i;
    if (i == s.size()) break;
    int64_t n = 0;
    const size_t digits = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // Tested before the next digit goes in, so n stays below about ten billion and cannot
      // overflow.
      if (n > 1000000000) return std::nullopt;
      n = n * 10 + (s[i++] - '0');
    }
    // Each term must start with a digit, which also refuses a second sign, as in "1h -30min".
    if (i == digits) return std::nullopt;
    while (i < s.size() && s[i] == ' ') ++i;
    const size_t unitStart = i;
    while (i < s.size() && ((s[i] >= 'a' && s[i] <= 'z') || (s[i] >= 'A' && s[i] <= 'Z'))) ++i;
    const std::string_view unit = s.substr(unitStart, i - unitStart);
    const Unit* found = nullptr;
    for (const Unit& u : kUnits) {
      if (u.name == unit) found = &u;
    }
    // The order matters: found must be non-null before it is read, and the product must be known
    // to fit before it is used in the test of the sum. A number without a unit ends here too, as
    // no unit has an empty name.
    if (found == nullptr || n > INT64_MAX / found->nanos || total > INT64_MAX - n * found->nanos)
      return std::nullopt;
    total += n * found->nanos;
    any = true;
  }
  // Empty or blank text is not a span of zero; a lone "-" is refused here.
  if (!any) return std::nullopt;
  return total;
}

// A local date and/or time without a zone: "2025-03-01", "2025-03-01 09:00[:SS[.f]]"
// (T also between them), "09:00[:SS[.f]]" (today).
std::optional<int64_t> parseLocal(std::string_view s, int64_t nowNanos) {
  std::string date, time;
  // The length test comes first, so the indexing stays within the text.
  if (s.size() >= 10 && s[4] == '-' && s[7] == '-') {
    date = std::string(s.substr(0, 10));
    if (s.size() == 10) {
      time = "00:00:00";
    } else if (s[10] == ' ' || s[10] == 'T' || s[10] == 't') {
      time = std::string(s.substr(11));
    } else {
      return std::nullopt;
    }
  } else {
    // Without a date in front, the whole text is taken as a time on the local day of nowNanos.
    const time_t now = static_cast<time_t>(nowNanos / kSecond);
    struct tm t;
    char today[16];
    if (::localtime_r(&now, &t) == nullptr || ::strftime(today, sizeof today, "%Y-%m-%d", &t) == 0)
      return std::nullopt;
    date = today;
    time = std::string(s);
  }
  if (time.size() == 5 || time.size() == 4) time += ":00";  // HH:MM
  // The RFC 3339 parser reads the fields; Z only completes the form, the fields are local.
  const Result<commonpkg::Rfc3339Time> parsed =
      commonpkg::ParseRfc3339(date + "T" + time + "Z", commonpkg::Rfc3339Grammar::kStrict);
  if (!parsed.ok()) return std::nullopt;
  const commonpkg::Rfc3339Time& f = parsed.value();
  return localInstant(f.year, f.month, f.day, f.hour, f.minute, f.second, f.nanos);
}

// Seconds since the epoch with an optional fraction, as date and journalctl take them
// after '@': "1740816000", "1740816000.25".
std::optional<int64_t> parseEpochSeconds(std::string_view s) {
  const size_t dot = s.find('.');
  const std::string_view whole = s.substr(0, dot);
  // Twelve digits cannot overflow the sum below; fromSeconds then applies the narrower range.
  if (!allDigits(whole) || whole.size() > 12) return std::nullopt;
  int64_t seconds = 0;
  for (char c : whole) seconds = seconds * 10 + (c - '0');
  int64_t nanos = 0;
  if (dot != std::string_view::npos) {
    const std::string_view fraction = s.substr(dot + 1);
    // With at most nine digits, scale gets down to 1 but never to 0. A dot with nothing after it
    // is refused.
    if (!allDigits(fraction) || fraction.size() > 9) return std::nullopt;
    int64_t scale = kSecond;
    for (char c : fraction) {
      // Each digit weighs a tenth of the one before: ".25" gives 2 * 100000000 + 5 * 10000000 =
      // 250000000.
      scale /= 10;
      nanos += (c - '0') * scale;
    }
  }
  return fromSeconds(seconds, nanos);
}

}  // namespace

int64_t NowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Result<int64_t> ParseTimeArg(std::string_view text, int64_t nowNanos) {
  std::optional<int64_t> got;
  // Nineteen digits always fit an unsigned 64-bit number, so the loop cannot wrap; a value above
  // INT64_MAX leaves got empty.
  if (allDigits(text) && text.size() <= 19) {
    uint64_t v = 0;
    for (char c : text) v = v * 10 + static_cast<uint64_t>(c - '0');
    if (v <= static_cast<uint64_t>(INT64_MAX)) got = static_cast<int64_t>(v);
  } else if (text.starts_with('@')) {
    got = parseEpochSeconds(text.substr(1));
  } else if (text == "now") {
    got = nowNanos;
  } else if (text == "today" || text == "yesterday" || text == "tomorrow") {
    got = localMidnight(nowNanos, text == "today" ? 0 : text == "yesterday" ? -1 : 1);
  } else if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
    // The sign covers the whole span: "-1h 30min" is ninety minutes before now.
    if (const std::optional<int64_t> span = parseSpan(text.substr(1))) {
      int64_t at = 0;
      if (!__builtin_add_overflow(nowNanos, text[0] == '-' ? -*span : *span, &at) &&
          at >= -kLimitSeconds * kSecond && at <= kLimitSeconds * kSecond) {
        got = at;
      }
    }
  } else if (text.size() > 4 && text.substr(text.size() - 4) == " ago") {
    if (const std::optional<int64_t> span = parseSpan(text.substr(0, text.size() - 4))) {
      got = nowNanos - *span;
    }
  } else if (const Result<commonpkg::Rfc3339Time> t =
                 commonpkg::ParseRfc3339(text, commonpkg::Rfc3339Grammar::kLoose);
             t.ok()) {
    got = fromSeconds(t.value().UnixSeconds(), t.value().nanos);
  } else {
    // Reached only when the text did not parse as RFC 3339 with a zone, so a zone given there wins
    // over TZ.
    got = parseLocal(text, nowNanos);
  }
  if (!got) {
    return Error::Text("invalid time \"" + std::string(text) +
                       "\" (want 2025-03-01T08:00:00Z, 2025-03-01 09:00, 09:00, today, "
                       "yesterday, -1h, -30min, @1740816000 or nanoseconds)");
  }
  return *got;
}

}  // namespace vardok
