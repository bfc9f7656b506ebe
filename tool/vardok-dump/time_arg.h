// The time arguments of vardok-dump (--since, --until) in the forms journalctl takes.
#pragma once

#include <cstdint>
#include <string_view>

#include "common/error.h"

namespace vardok {

// Nanoseconds since the epoch from one of:
//   RFC 3339 with a zone: "2025-03-01T08:00:00Z", "2025-03-01 09:00:00.5+01:00";
//   a local date and time without a zone: "2025-03-01 09:00:00", "2025-03-01 09:00",
//   a date alone (its midnight), a time alone ("09:00", "09:00:30": today);
//   "now", "today", "yesterday", "tomorrow" (local midnights);
//   a span before or after now: "-1h", "-30min", "-1h 30min", "+2d", "1h ago";
//   "@SECONDS[.FRACTION]" since the epoch (as date and journalctl take them);
//   plain decimal nanoseconds.
// Local means the zone of TZ; nowNanos is the present moment.
commonpkg::Result<int64_t> ParseTimeArg(std::string_view text, int64_t nowNanos);

// The present moment, in nanoseconds since the epoch.
int64_t NowNanos();

}  // namespace vardok
