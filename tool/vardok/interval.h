// The compress interval shared by the configuration code and the archive scheduler.
#pragma once

#include <atomic>
#include <cstdint>

#include "tool/vardok/slot_queue.h"

namespace vardok {

// The compress interval used when the configuration gives none, or one the scheduler
// cannot count down.
inline constexpr uint64_t kDefaultCompressInterval = 360;
// The largest interval (minutes) whose length in nanoseconds fits a signed 64-bit count.
inline constexpr uint64_t kMaxCompressInterval = 153722867;

// A queue with room for one compress interval (minutes); Send() waits while the slot is
// full. One reader: the archive scheduler.
using IntervalQueue = SlotQueue<uint64_t>;

// The current and previous compress interval (minutes) and the interval update queue,
// once per process. The configuration code writes them; the archive scheduler reads
// `current` once at its start and then takes updates from `updates`.
struct CompressInterval {
  std::atomic<uint64_t> current{0};
  std::atomic<uint64_t> previous{0};
  IntervalQueue updates;
};

}  // namespace vardok
