#include "tool/vardok/archive_scheduler.h"

#include <algorithm>
#include <limits>
#include <optional>

#include "common/service_stats.h"
#include "tool/vardok/archive.h"
#include "tool/vardok/log_writer.h"

namespace vardok {
namespace detail {

std::chrono::milliseconds archivePeriod(uint64_t minutes, std::chrono::milliseconds minute) {
  // Taken literally, such an interval ends its countdown at once (or after a wrapped
  // length) and cycles would follow one another without pause.
  if (minutes == 0 || minutes > kMaxCompressInterval) minutes = kDefaultCompressInterval;
  const int64_t unit = std::max<int64_t>(minute.count(), 1);
  if (static_cast<uint64_t>(std::numeric_limits<int64_t>::max() / unit) < minutes) {
    minutes = kDefaultCompressInterval;
  }
  return std::chrono::milliseconds(static_cast<int64_t>(minutes) * unit);
}

bool archiveOverdue(const std::string& dir, const std::string& fileName,
                    std::chrono::system_clock::time_point now, std::chrono::milliseconds period) {
  const std::optional<std::chrono::system_clock::time_point> oldest =
      oldestRotatedTime(dir, fileName);
  return oldest.has_value() && now - *oldest > period;
}

void runArchiveSchedule(const std::function<void()>& cycle, CompressInterval& interval,
                        std::stop_token stop, std::chrono::milliseconds minute, bool cycleFirst) {
  using Clock = std::chrono::steady_clock;
  // Long periods are waited for in slices, so no deadline lies beyond what the clock
  // can represent.
  constexpr Clock::duration kSlice = std::chrono::hours(24);
  std::chrono::milliseconds period;
  const auto setPeriod = [&](uint64_t minutes) {
    period = archivePeriod(minutes, minute);
    commonpkg::TheServiceStats().compressInterval.store(
        static_cast<uint64_t>(period / std::max(minute, std::chrono::milliseconds(1))));
  };
  setPeriod(interval.current.load());
  if (cycleFirst && !stop.stop_requested()) cycle();
  while (!stop.stop_requested()) {
    const Clock::time_point start = Clock::now();
    bool expired = false;
    std::optional<uint64_t> update;
    while (!stop.stop_requested()) {
      const Clock::duration elapsed = Clock::now() - start;
      if (elapsed >= period) {
        expired = true;
        break;
      }
      const Clock::duration wait = std::min<Clock::duration>(period - elapsed, kSlice);
      update = interval.updates.ReceiveUntil(Clock::now() + wait, stop);
      if (update) break;
    }
    if (update) {
      setPeriod(*update);
    } else if (expired) {
      cycle();
    }
  }
}

}  // namespace detail

void RunArchiveScheduler(LogWriter& writer, CompressInterval& interval, std::stop_token stop,
                         std::chrono::milliseconds minute) {
  // An archive a crash left half written takes room until the first cycle otherwise.
  removePartialArchives(writer.options().dir);
  // Copies a crash left staged after their archive was published take their room until
  // the first cycle otherwise.
  removeHeldLeftovers(writer.options().dir, writer.filePath());
  // Start-up runs the scheduler once the configuration is applied, so this is the
  // interval in effect. Staged copies that no archive holds yet (a cycle that failed to
  // pack, or was stopped or killed) have waited since that cycle: they go at once too.
  const bool overdue =
      detail::archiveOverdue(writer.options().dir, writer.filePath(), writer.options().now(),
                             detail::archivePeriod(interval.current.load(), minute)) ||
      leftoverOwed(writer.options().dir, writer.filePath());
  detail::runArchiveSchedule(
      [&writer] {
        // Failures of a cycle have their own log lines or none; the next cycle goes on.
        commonpkg::TheServiceStats().NoteArchiveCycle(
            writer.compressLogFiles(writer.filePath()).ok());
      },
      interval, stop, minute, overdue);
}

}  // namespace vardok
