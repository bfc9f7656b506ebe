// The signal queue: operating-system signals with room for one. Only SIGHUP is ever
// put into it (by the signal thread of start-up); the SIGHUP handler reads it.
#pragma once

#include <optional>
#include <stop_token>

#include "common/mutex.h"

namespace vardok {

// Thread-safe; one reader.
class SignalQueue {
 public:
  // Puts sig in the slot; a signal that finds the slot full is dropped (returns false).
  bool TryPut(int sig) EXCLUDES(mu_) {
    commonpkg::MutexLock lock(&mu_);
    if (slot_.has_value()) return false;
    slot_ = sig;
    cv_.SignalAll();
    return true;
  }

  // Waits for the next signal; nullopt once stop is requested.
  std::optional<int> Receive(std::stop_token stop) EXCLUDES(mu_) {
    std::stop_callback wake(stop, [this] {
      commonpkg::MutexLock lock(&mu_);
      cv_.SignalAll();
    });
    commonpkg::MutexLock lock(&mu_);
    while (!slot_.has_value()) {
      if (stop.stop_requested()) return std::nullopt;
      cv_.Wait(&mu_);
    }
    const int sig = *slot_;
    slot_.reset();
    return sig;
  }

 private:
  commonpkg::Mutex mu_;
  commonpkg::CondVar cv_;
  std::optional<int> slot_ GUARDED_BY(mu_);
};

}  // namespace vardok
