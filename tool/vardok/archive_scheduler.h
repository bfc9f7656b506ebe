// The archive scheduler: runs the archive cycle once every compress interval.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>

#include "tool/vardok/interval.h"

namespace vardok {

class LogWriter;

// Reads interval.current once, then runs writer.compressLogFiles(writer.filePath()) one
// period (minutes x minute) after the start and after the end of each cycle, discarding
// its result. When the oldest rotated file a cycle would take is already older than one
// period at the start, or a staging directory left behind holds copies no archive holds,
// the first cycle runs at once, so restarts never put archiving off for ever. A value from
// interval.updates restarts the countdown with the new period and runs no cycle. Runs on its own
// worker; cycles never overlap. Returns only when stop is requested.
void RunArchiveScheduler(LogWriter& writer, CompressInterval& interval, std::stop_token stop,
                         std::chrono::milliseconds minute = std::chrono::minutes(1));

namespace detail {

// The countdown's length for an interval of the given minutes. Intervals that cannot be
// counted down sensibly (0, or above kMaxCompressInterval, whose length in nanoseconds
// no longer fits 64 bits) count as kDefaultCompressInterval.
std::chrono::milliseconds archivePeriod(uint64_t minutes, std::chrono::milliseconds minute);

// Whether the rotated files in dir wait longer than one period: the oldest of those a
// cycle would take (fileName.1 onward, without gaps) is older than period at now.
bool archiveOverdue(const std::string& dir, const std::string& fileName,
                    std::chrono::system_clock::time_point now, std::chrono::milliseconds period);

// The scheduler's loop with the cycle as a plain function; with cycleFirst the first
// cycle runs at once and the countdown starts when it ends.
void runArchiveSchedule(const std::function<void()>& cycle, CompressInterval& interval,
                        std::stop_token stop, std::chrono::milliseconds minute,
                        bool cycleFirst = false);

}  // namespace detail
}  // namespace vardok
