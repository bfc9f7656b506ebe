// The last stage of the printed records: straight through to standard output, or only
// the first --max-count of them, or held back for -n (the last N) and --reverse (newest
// first). Every record is one line. Not thread-safe: OrderedOutput calls it under its
// lock, in the order of the output.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace vardok {

struct LineLimits {
  std::optional<uint64_t> maxCount;  // print no more than the first this many
  std::optional<uint64_t> last;      // print only the last this many (of those)
  bool reverse = false;              // newest first
  // maxCount counts the printed lines, the last ones first (--follow), rather than the
  // lines offered.
  bool countPrinted = false;
};

class LineOutput {
 public:
  LineOutput(int fd, const LineLimits& limits) : fd_(fd), limits_(limits) {}

  // Takes whole lines. An error is a failed write.
  commonpkg::Error Take(std::string_view lines);
  // Whether --max-count was reached: no later line is printed. Any thread may ask.
  bool Full() const { return full_.load(std::memory_order_relaxed); }
  // Writes the lines held back (the last N, or all in reverse) and passes the lines
  // taken after it straight through.
  commonpkg::Error Release();

 private:
  bool holding() const { return !released_ && (limits_.last || limits_.reverse); }
  commonpkg::Error write(std::string_view data);

  const int fd_;
  const LineLimits limits_;
  uint64_t taken_ = 0;
  bool released_ = false;
  std::deque<std::string> held_;
  std::atomic<bool> full_{false};
};

}  // namespace vardok
