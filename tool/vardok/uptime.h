// The start-time query service: answers start-time queries from the per-module
// start-time files in vnfUpTime/, one RFC 3339 timestamp per line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/bus.h"
#include "common/error.h"
#include "common/rfc3339.h"

namespace vardok {

// The start-time folder, relative to the working directory, with its slash.
inline constexpr char kUpTimeFolder[] = "vnfUpTime/";
// At most this many bytes of one start-time file are read per query; a larger file
// is logged once and only its first kMaxUpTimeFileBytes are used.
inline constexpr size_t kMaxUpTimeFileBytes = size_t{1} << 20;
// A longer line cannot hold a timestamp and is rejected without being scanned.
inline constexpr size_t kMaxTimestampLength = 64;
// Each query logs at most this many invalid lines of one file, then one line with the
// number of the others, so a file of garbage cannot flood the log.
inline constexpr size_t kMaxTimeParseLines = 10;

// Reply key -> text forms of that file's valid lines, in line order.
using UpTimeMap = std::map<std::string, std::vector<std::string>>;

// Answers each start-time query of the hand-off queue in arrival order, publishing the
// reply on ch; returns when the queue closes. Never stops on a bad query. Started once
// by start-up on its own thread; it is the only caller of readUpTime.
void RunUptimeWorker(commonpkg::DeliveryQueue queries, commonpkg::Channel& ch,
                     const std::string& folder = kUpTimeFolder);

// Reads the start-time files selected by name ("nm" ... "tal", or "all") from folder.
// No map when the folder cannot be stat'ed; an empty map for a name outside the table.
// Logs unreadable files and bad lines and goes on.
std::optional<UpTimeMap> readUpTime(std::string_view name,
                                    const std::string& folder = kUpTimeFolder);

namespace detail {

// One timestamp as written in a start-time line.
using Timestamp = commonpkg::Rfc3339Time;

// Strict RFC 3339 (commonpkg::Rfc3339Grammar::kStrict) on a line of at most
// kMaxTimestampLength bytes.
commonpkg::Result<Timestamp> parseTimestamp(std::string_view line);

// "2025-01-15 10:00:00.25 +0100 CET": date and time as written, the fraction without
// trailing zeros, the offset, and the zone name (UTC for Z, the local zone's
// abbreviation when it has that offset at that instant, else the offset again).
std::string formatTimestamp(const Timestamp& t);

// The reply body: a compact JSON object with its keys in byte order, or null.
std::string encodeUpTimeReply(const std::optional<UpTimeMap>& result);

}  // namespace detail
}  // namespace vardok
