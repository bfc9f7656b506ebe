// The compress interval shared by the configuration code and the archive scheduler.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>

#include "common/mutex.h"

namespace vardok {

// A queue with room for one compress interval (minutes). Send() waits while the slot
// is full. Thread-safe; one reader (the archive scheduler).
class IntervalQueue {
 public:
  // Puts minutes in the slot, waiting while it still holds an earlier value. Returns
  // false only when stop is requested while waiting.
  bool Send(uint64_t minutes, std::stop_token stop = {}) EXCLUDES(mu_) {
    std::stop_callback wake(stop, [this] {
      commonpkg::MutexLock lock(&mu_);
      cv_.SignalAll();
    });
    commonpkg::MutexLock lock(&mu_);
    while (slot_.has_value()) {
      if (stop.stop_requested()) return false;
      cv_.Wait(&mu_);
    }
    slot_ = minutes;
    cv_.SignalAll();
    return true;
  }

  // Waits until a value arrives, the deadline passes or stop is requested.
  std::optional<uint64_t> ReceiveUntil(std::chrono::steady_clock::time_point deadline,
                                       std::stop_token stop = {}) EXCLUDES(mu_) {
    std::stop_callback wake(stop, [this] {
      commonpkg::MutexLock lock(&mu_);
      cv_.SignalAll();
    });
    commonpkg::MutexLock lock(&mu_);
    while (!slot_.has_value()) {
      if (stop.stop_requested()) return std::nullopt;
      if (!cv_.WaitUntil(&mu_, deadline) && !slot_.has_value()) return std::nullopt;
    }
    const uint64_t v = *slot_;
    slot_.reset();
    cv_.SignalAll();
    return v;
  }

  // The value waiting in the slot, if any, without taking it.
  std::optional<uint64_t> Peek() EXCLUDES(mu_) {
    commonpkg::MutexLock lock(&mu_);
    return slot_;
  }

 private:
  commonpkg::Mutex mu_;
  commonpkg::CondVar cv_;
  std::optional<uint64_t> slot_ GUARDED_BY(mu_);
};

// The current and previous compress interval (minutes) and the interval update queue,
// once per process. The configuration code writes them; the archive scheduler reads
// `current` once at its start and then takes updates from `updates`.
struct CompressInterval {
  std::atomic<uint64_t> current{0};
  std::atomic<uint64_t> previous{0};
  IntervalQueue updates;
};

}  // namespace vardok
