// The service's side of systemd's notify protocol: READY=1 once start-up is done, a
// STATUS= line with the service's counters, WATCHDOG=1 while the I/O thread and the
// writer make progress, and STOPPING=1 on a stop signal. With NOTIFY_SOCKET unset none
// of it does anything. The only file that calls libsystemd is supervision.cc.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "common/bus.h"
#include "common/service_stats.h"

namespace vardok {

// What one status line and the metrics file show. Time points at the clock's epoch mean
// "never".
struct StatusSnapshot {
  uint64_t recordsStored = 0;
  uint64_t bytesWritten = 0;
  uint64_t recordsDropped = 0;
  uint64_t decodeFailures = 0;
  uint64_t storeFailures = 0;
  uint64_t flushFailures = 0;
  uint64_t configRequestsUnsent = 0;
  uint64_t archiveCyclesOk = 0;
  uint64_t archiveCyclesFailed = 0;
  uint64_t lastArchiveBytes = 0;
  std::chrono::system_clock::time_point lastFlush;
  std::chrono::system_clock::time_point lastArchive;
  std::chrono::system_clock::time_point startTime;
  // Deliveries received and not yet stored, and stored records not yet in the dump file.
  int64_t heldBytes = 0;
  uint64_t unwrittenBytes = 0;
  bool readingPaused = false;
  bool diskFull = false;
  // The settings in effect: bytes, bytes, minutes.
  int64_t bufferSize = 0;
  int64_t maxFileSize = 0;
  uint64_t compressInterval = 0;
};

// Reads the counters and the bus's holding once.
StatusSnapshot TakeSnapshot(const commonpkg::ServiceStats& stats, const commonpkg::BusStats& bus);

// The one-line status, times in local time, e.g. "stored 120 records (6.2 KiB written);
// dropped 0 at the buffer limit; undecodable bodies 0; last flush 14:03:05; last archive
// never; held 0 B; unwritten 0 B; disk ok; config requests unsent 0; buffer 500 KiB, file limit 300
// MiB, compress interval 360 min".
std::string StatusLine(const StatusSnapshot& s);

// Decides, tick by tick, which notify message to send. Not thread-safe: one thread ticks.
class Supervisor {
 public:
  // watchdog: the interval within which systemd expects a ping (zero: no pings).
  // statusEvery: the least time between two status lines.
  explicit Supervisor(std::chrono::microseconds watchdog,
                      std::chrono::milliseconds statusEvery = std::chrono::seconds(1));

  // The message for this moment, "" for none: "STATUS=<line>" when the line differs
  // from the last one sent and statusEvery has passed since then, and "WATCHDOG=1" when
  // half the interval has passed since the last ping and neither the I/O thread nor the
  // writer has been busy in one step for a whole interval. Lines are joined by "\n".
  std::string Tick(std::chrono::steady_clock::time_point now, const std::string& status,
                   std::chrono::steady_clock::time_point ioBusySince,
                   std::chrono::steady_clock::time_point writerBusySince);

  // How long the ticking thread waits between two ticks.
  std::chrono::milliseconds TickEvery() const;

 private:
  const std::chrono::microseconds watchdog_;
  const std::chrono::milliseconds statusEvery_;
  std::string lastStatus_;
  std::chrono::steady_clock::time_point lastStatusAt_;
  std::chrono::steady_clock::time_point lastPing_;
  bool sentStatus_ = false;
  bool pinged_ = false;
};

// Sends READY=1 with the first status line and starts the thread that ticks, reading
// conn's holding. Called once by start-up after its last step; conn lives for ever.
void StartSupervision(commonpkg::Connection* conn);

// Sends STOPPING=1. The signal thread calls it when a stop signal arrives.
void NotifyStopping();

// Marks the process as on its way to exit 1 for why (the log line that said so): every
// later status line, the first sent at once, ends with "; exiting: " and why, so the
// supervisor shows the cause until the restart. Thread-safe; the latest call wins.
void NotifyExiting(const std::string& why);

}  // namespace vardok
