// A word that one thread sleeps on until another changes it: the kernel's futex. Unlike
// a condition variable it has no mutex to take again on waking, which glibc marks
// contended, so that the next unlock of that mutex costs a system call of its own.
// Thread-safe.
#pragma once

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <ctime>

namespace commonpkg {

class WakeWord {
 public:
  // The word as it is now; a sleeper reads it before it checks for work.
  uint32_t Load() const { return word_.load(std::memory_order_acquire); }

  // Sleeps while the word is still seen, at most until deadline (steady clock, whose
  // clock is CLOCK_MONOTONIC). False once the deadline has passed; true when woken,
  // when the word had changed already, or spuriously: callers check their condition
  // again.
  bool WaitWhile(uint32_t seen, std::chrono::steady_clock::time_point deadline) {
    timespec at;
    timespec* until = nullptr;
    if (deadline != std::chrono::steady_clock::time_point::max()) {
      const auto ns =
          std::chrono::duration_cast<std::chrono::nanoseconds>(deadline.time_since_epoch()).count();
      if (ns <= 0) return false;
      at.tv_sec = static_cast<time_t>(ns / 1000000000);
      at.tv_nsec = static_cast<long>(ns % 1000000000);
      until = &at;
    }
    // An absolute time on CLOCK_MONOTONIC needs the bitset form of the wait.
    if (::syscall(SYS_futex, address(), FUTEX_WAIT_BITSET_PRIVATE, seen, until, nullptr,
                  FUTEX_BITSET_MATCH_ANY) == 0) {
      return true;
    }
    return errno != ETIMEDOUT;
  }

  // Changes the word, so that a sleeper about to wait does not, and wakes one or all.
  void WakeOne() { wake(1); }
  void WakeAll() { wake(INT32_MAX); }

 private:
  void wake(int count) {
    word_.fetch_add(1, std::memory_order_release);
    (void)::syscall(SYS_futex, address(), FUTEX_WAKE_PRIVATE, count, nullptr, nullptr, 0);
  }

  uint32_t* address() { return reinterpret_cast<uint32_t*>(&word_); }

  static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t));
  std::atomic<uint32_t> word_{0};
};

}  // namespace commonpkg
