// A queue with room for one value, shared by the signal queue and the compress
// interval's update queue.
#pragma once

#include <chrono>
#include <optional>
#include <stop_token>
#include <utility>

#include "common/mutex.h"

namespace vardok {

// Holds at most one value. Senders either give up on a full slot (TryPut) or wait for
// it to empty (Send). Thread-safe; meant for one reader.
template <typename T>
class SlotQueue {
 public:
  // Puts value in the slot; a value that finds the slot full is dropped (returns false).
  bool TryPut(T value) EXCLUDES(mu_) {
    commonpkg::MutexLock lock(&mu_);
    if (slot_.has_value()) return false;
    slot_ = std::move(value);
    cv_.SignalAll();
    return true;
  }

  // Puts value in the slot, waiting while it still holds an earlier one. Returns false
  // only when stop is requested while waiting.
  bool Send(T value, std::stop_token stop = {}) EXCLUDES(mu_) {
    std::stop_callback wake(stop, [this] { wakeAll(); });
    commonpkg::MutexLock lock(&mu_);
    while (slot_.has_value()) {
      if (stop.stop_requested()) return false;
      cv_.Wait(&mu_);
    }
    slot_ = std::move(value);
    cv_.SignalAll();
    return true;
  }

  // Waits for a value; nullopt once stop is requested.
  std::optional<T> Receive(std::stop_token stop) EXCLUDES(mu_) {
    std::stop_callback wake(stop, [this] { wakeAll(); });
    commonpkg::MutexLock lock(&mu_);
    while (!slot_.has_value()) {
      if (stop.stop_requested()) return std::nullopt;
      cv_.Wait(&mu_);
    }
    return takeLocked();
  }

  // Waits until a value arrives, the deadline passes or stop is requested.
  std::optional<T> ReceiveUntil(std::chrono::steady_clock::time_point deadline,
                                std::stop_token stop = {}) EXCLUDES(mu_) {
    std::stop_callback wake(stop, [this] { wakeAll(); });
    commonpkg::MutexLock lock(&mu_);
    while (!slot_.has_value()) {
      if (stop.stop_requested()) return std::nullopt;
      if (!cv_.WaitUntil(&mu_, deadline) && !slot_.has_value()) return std::nullopt;
    }
    return takeLocked();
  }

  // The value waiting in the slot, if any, without taking it.
  std::optional<T> Peek() EXCLUDES(mu_) {
    commonpkg::MutexLock lock(&mu_);
    return slot_;
  }

 private:
  void wakeAll() EXCLUDES(mu_) {
    commonpkg::MutexLock lock(&mu_);
    cv_.SignalAll();
  }
  // Empties the slot and wakes a sender waiting for room.
  std::optional<T> takeLocked() REQUIRES(mu_) {
    std::optional<T> v = std::move(slot_);
    slot_.reset();
    cv_.SignalAll();
    return v;
  }

  commonpkg::Mutex mu_;
  commonpkg::CondVar cv_;
  std::optional<T> slot_ GUARDED_BY(mu_);
};

}  // namespace vardok
