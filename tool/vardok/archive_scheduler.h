// The archive scheduler: runs the archive cycle once every compress interval.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <stop_token>

#include "tool/vardok/interval.h"

namespace vardok {

class LogWriter;

// Reads interval.current once, then runs writer.compressLogFiles(writer.filePath()) one
// period (minutes x minute) after the start and after the end of each cycle, discarding
// its result. A value from interval.updates restarts the countdown with the new period
// and runs no cycle. Runs on its own worker; cycles never overlap. Returns only when
// stop is requested.
void RunArchiveScheduler(LogWriter& writer, CompressInterval& interval, std::stop_token stop,
                         std::chrono::milliseconds minute = std::chrono::minutes(1));

namespace detail {

// Intervals that cannot be counted down sensibly (0, or above 153722867 minutes, whose
// length in nanoseconds no longer fits 64 bits) count as this many minutes.
inline constexpr uint64_t kFallbackIntervalMinutes = 360;
inline constexpr uint64_t kMaxIntervalMinutes = 153722867;

// The countdown's length for an interval of the given minutes.
std::chrono::milliseconds archivePeriod(uint64_t minutes, std::chrono::milliseconds minute);

// The scheduler's loop with the cycle as a plain function.
void runArchiveSchedule(const std::function<void()>& cycle, CompressInterval& interval,
                        std::stop_token stop, std::chrono::milliseconds minute);

}  // namespace detail
}  // namespace vardok
