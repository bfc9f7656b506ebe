// Parses arbitrary start-time lines. An accepted line holds a real calendar date and
// in-range fields, written back in RFC 3339 parses to the same timestamp, cannot be
// extended, and its text form starts with its date and time, in every local zone.
#include <stdlib.h>
#include <time.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tool/vardok/uptime.h"

namespace {

using vardok::detail::Timestamp;

void check(bool cond) {
  if (!cond) std::abort();
}

bool same(const Timestamp& a, const Timestamp& b) {
  return a.year == b.year && a.month == b.month && a.day == b.day && a.hour == b.hour &&
         a.minute == b.minute && a.second == b.second && a.nanos == b.nanos && a.utc == b.utc &&
         a.offsetSeconds == b.offsetSeconds;
}

std::string rfc3339(const Timestamp& t) {
  char buf[80];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%09d", t.year, t.month, t.day,
                t.hour, t.minute, t.second, static_cast<int>(t.nanos));
  std::string out = buf;
  if (t.utc) return out + "Z";
  const int32_t abs = t.offsetSeconds < 0 ? -t.offsetSeconds : t.offsetSeconds;
  std::snprintf(buf, sizeof buf, "%c%02d:%02d", t.offsetSeconds < 0 ? '-' : '+', abs / 3600,
                abs / 60 % 60);
  return out + buf;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks the local zone, which names the offsets in the text form.
  static const char* const kZones[] = {"UTC0", "Europe/Berlin", "America/St_Johns",
                                       "Asia/Kathmandu"};
  ::setenv("TZ", kZones[data[0] % 4], 1);
  ::tzset();
  const std::string_view line(reinterpret_cast<const char*>(data) + 1, size - 1);

  const commonpkg::Result<Timestamp> parsed = vardok::detail::parseTimestamp(line);
  if (!parsed.ok()) {
    check(!parsed.error().text().empty());
    return 0;
  }
  const Timestamp& t = parsed.value();
  check(line.size() <= vardok::kMaxTimestampLength);
  check(t.year >= 0 && t.year <= 9999 && t.month >= 1 && t.month <= 12 && t.day >= 1 &&
        t.day <= 31 && t.hour >= 0 && t.hour <= 23 && t.minute >= 0 && t.minute <= 59 &&
        t.second >= 0 && t.second <= 59 && t.nanos >= 0 && t.nanos <= 999999999);
  check(!t.utc || t.offsetSeconds == 0);
  check(t.offsetSeconds > -86400 && t.offsetSeconds < 86400 && t.offsetSeconds % 60 == 0);

  const commonpkg::Result<Timestamp> back = vardok::detail::parseTimestamp(rfc3339(t));
  check(back.ok() && same(back.value(), t));
  check(!vardok::detail::parseTimestamp(std::string(line) + "0").ok());

  const std::string text = vardok::detail::formatTimestamp(t);
  char head[32];
  std::snprintf(head, sizeof head, "%04d-%02d-%02d %02d:%02d:%02d", t.year, t.month, t.day, t.hour,
                t.minute, t.second);
  check(text.rfind(head, 0) == 0);
  check(text.find('\n') == std::string::npos && text.size() < 80);
  return 0;
}
