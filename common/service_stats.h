// The service's counters and progress marks, one process-wide instance: the parts of
// the service update them with one-line hooks, and the supervision (tool/vardok/
// supervision.h) reads them for its status line and its watchdog. Thread-safe: every
// field is atomic and no operation waits.
#pragma once

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace commonpkg {

// Nanoseconds since the epoch of each clock; 0 stands for "never" or "not busy".
inline int64_t steadyNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
inline int64_t systemNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

struct ServiceStats {
  std::atomic<uint64_t> recordsStored{0};   // taken into the writer's buffer
  std::atomic<uint64_t> recordsDropped{0};  // refused at the buffer limit while flushes fail
  std::atomic<uint64_t> bytesWritten{0};    // whole pairs that reached the dump file
  // Bytes of stored records in the writer's buffer, not yet in the dump file.
  std::atomic<uint64_t> unwrittenBytes{0};
  std::atomic<uint64_t> decodeFailures{0};  // bodies dropped whole
  std::atomic<uint64_t> configRequestsUnsent{0};
  std::atomic<uint64_t> storeFailures{0};  // store calls that reported an error to a consumer
  std::atomic<uint64_t> flushFailures{0};  // flushes that tried to write and failed
  std::atomic<uint64_t> archiveCyclesOk{0};
  std::atomic<uint64_t> archiveCyclesFailed{0};
  std::atomic<int64_t> lastFlush{0};    // system clock, the latest good flush
  std::atomic<int64_t> lastArchive{0};  // system clock, the latest archive cycle that succeeded
  std::atomic<uint64_t> lastArchiveBytes{0};  // size of the newest archive a cycle completed
  // The settings in effect: the writer's limits in bytes, the compress interval in minutes
  // as the archive scheduler counts it (0 until it starts).
  std::atomic<int64_t> bufferSize{0};
  std::atomic<int64_t> maxFileSize{0};
  std::atomic<uint64_t> compressInterval{0};
  std::atomic<int64_t> startTime{0};  // system clock, when start-up began
  std::atomic<bool> diskFull{
      false};  // the latest failed write found no space; a good flush clears it
  // Steady clock: when the I/O thread left its wait for the socket (0 while it waits),
  // and when the writer's current flush began (0 outside a flush).
  std::atomic<int64_t> ioBusySince{0};
  std::atomic<int64_t> writerBusySince{0};

  // A flush that wrote bytes; an empty one is not counted.
  void NoteFlush(size_t bytes) {
    if (bytes == 0) return;
    bytesWritten.fetch_add(bytes, std::memory_order_relaxed);
    lastFlush.store(systemNanos(), std::memory_order_relaxed);
    diskFull.store(false, std::memory_order_relaxed);
  }
  // Whole pairs kept in the file by a flush that failed after them (room for part of
  // the buffer): counted, but the flush is not a good one.
  void NoteWritten(size_t bytes) { bytesWritten.fetch_add(bytes, std::memory_order_relaxed); }
  // Leaves errno as it was.
  void NoteWriteError(int err) {
    if (err == ENOSPC || err == EDQUOT) diskFull.store(true, std::memory_order_relaxed);
  }
  // The end of an archive cycle, from its outcome.
  void NoteArchiveCycle(bool ok) {
    if (!ok) {
      archiveCyclesFailed.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    archiveCyclesOk.fetch_add(1, std::memory_order_relaxed);
    lastArchive.store(systemNanos(), std::memory_order_relaxed);
  }
  void NoteLimits(int64_t buffer, int64_t maxFile) {
    bufferSize.store(buffer, std::memory_order_relaxed);
    maxFileSize.store(maxFile, std::memory_order_relaxed);
  }
  void NoteIoStep() { ioBusySince.store(steadyNanos(), std::memory_order_relaxed); }
};

// The one instance of the process.
inline ServiceStats& TheServiceStats() {
  static ServiceStats stats;
  return stats;
}

// Marks the writer busy for its lifetime (a flush); a nested mark keeps the outer start.
class WriterBusyMark {
 public:
  WriterBusyMark() {
    int64_t none = 0;
    TheServiceStats().writerBusySince.compare_exchange_strong(none, steadyNanos());
    outer_ = none == 0;
  }
  ~WriterBusyMark() {
    if (outer_) TheServiceStats().writerBusySince.store(0);
  }
  WriterBusyMark(const WriterBusyMark&) = delete;
  WriterBusyMark& operator=(const WriterBusyMark&) = delete;

 private:
  bool outer_ = false;
};

// Counts one store call: the records offered, of which those not taken count as dropped
// when the call ends.
class StoreTally {
 public:
  explicit StoreTally(size_t offered) : offered_(offered) {}
  void Stored() { ++stored_; }
  ~StoreTally() {
    TheServiceStats().recordsStored.fetch_add(stored_, std::memory_order_relaxed);
    if (offered_ > stored_) {
      TheServiceStats().recordsDropped.fetch_add(offered_ - stored_, std::memory_order_relaxed);
    }
  }
  StoreTally(const StoreTally&) = delete;
  StoreTally& operator=(const StoreTally&) = delete;

 private:
  const size_t offered_;
  size_t stored_ = 0;
};

}  // namespace commonpkg
