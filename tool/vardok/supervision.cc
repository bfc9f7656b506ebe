/*
 * Reports the service's state to its supervisor through sd_notify. StartSupervision announces
 * readiness, then detaches a thread that loops: sleep for TickEvery, format a fresh snapshot as
 * text, let Tick choose the message, send it. Tick does no I/O and reads no clock, so tests can
 * drive it with times of their own. The ticking thread and NotifyExiting share one Supervised
 * object, whose mutex guards the connection pointer and the exit reason.
 */
#include "tool/vardok/supervision.h"

#include <systemd/sd-daemon.h>
#include <time.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

#include "common/mutex.h"
#include "fmt/format.h"

namespace vardok {

using std::chrono::steady_clock;
using std::chrono::system_clock;

namespace {

std::string bytesText(uint64_t n) {
  if (n < 1024) return fmt::format("{} B", n);
  const char* const units[] = {"KiB", "MiB", "GiB", "TiB"};
  double v = static_cast<double>(n) / 1024;
  size_t u = 0;
  // The bound on u keeps the index inside units, so anything larger prints as a big number of TiB.
  while (v >= 1024 && u + 1 < std::size(units)) {
    v /= 1024;
    ++u;
  }
  return fmt::format("{:.1f} {}", v, units[u]);
}

// A setting as the configuration gives it: sizes come in KiB or MiB, so they print
// without rounding.
std::string exactBytesText(int64_t n) {
  // Zero divides evenly by every unit, so it is kept out of both tests and prints as "0 B". 512000
  // is no whole number of MiB but is 500 * 1024, hence "500 KiB"; 1000 stays "1000 B".
  if (n != 0 && n % (int64_t{1} << 20) == 0) return fmt::format("{} MiB", n >> 20);
  if (n != 0 && n % 1024 == 0) return fmt::format("{} KiB", n >> 10);
  return fmt::format("{} B", n);
}

std::string localText(system_clock::time_point t, const char* format) {
  if (t == system_clock::time_point()) return "never";
  const time_t secs = system_clock::to_time_t(t);
  struct tm local;
  // The reentrant localtime_r is needed because the ticking thread and a NotifyExiting caller can
  // format times at the same moment.
  if (::localtime_r(&secs, &local) == nullptr) return "?";
  char buf[32];
  const size_t n = ::strftime(buf, sizeof buf, format, &local);
  return std::string(buf, n);
}

template <typename Clock>
typename Clock::time_point fromNanos(int64_t nanos) {
  // The cast is needed because a clock's own tick may be coarser than a nanosecond. A stored 0
  // becomes the epoch, which localText shows as "never" and Tick reads as not busy.
  return typename Clock::time_point(
      std::chrono::duration_cast<typename Clock::duration>(std::chrono::nanoseconds(nanos)));
}

bool notifySocketSet() { return ::getenv("NOTIFY_SOCKET") != nullptr; }

// What StartSupervision watches, and why the process is about to exit.
struct Supervised {
  commonpkg::Mutex mu;
  commonpkg::Connection* conn GUARDED_BY(mu) = nullptr;
  std::string exiting GUARDED_BY(mu);
};

Supervised& supervised() {
  static Supervised s;
  return s;
}

// The status line of this moment, with the reason for exiting once there is one.
std::string currentStatus(commonpkg::Connection* conn) {
  // The snapshot and its formatting come before the lock, so the mutex is held only while the
  // reason is appended.
  std::string line = StatusLine(TakeSnapshot(commonpkg::TheServiceStats(), conn->Stats()));
  Supervised& s = supervised();
  commonpkg::MutexLock lock(&s.mu);
  if (!s.exiting.empty()) line += "; exiting: " + s.exiting;
  return line;
}

void send(const std::string& message) {
  // Tick returns an empty string when nothing is due, so the loop can pass its result on
  // unchecked.
  if (message.empty()) return;
  (void)sd_notify(0, message.c_str());  // a supervisor that does not listen changes nothing here
}

}  // namespace

// Each counter is loaded by itself, so the snapshot is not one atomic moment: a record stored
// meanwhile may show in one field and not yet in another.
StatusSnapshot TakeSnapshot(const commonpkg::ServiceStats& stats, const commonpkg::BusStats& bus) {
  StatusSnapshot s;
  s.recordsStored = stats.recordsStored.load();
  s.bytesWritten = stats.bytesWritten.load();
  s.recordsDropped = stats.recordsDropped.load();
  s.decodeFailures = stats.decodeFailures.load();
  s.storeFailures = stats.storeFailures.load();
  s.flushFailures = stats.flushFailures.load();
  s.configRequestsUnsent = stats.configRequestsUnsent.load();
  s.archiveCyclesOk = stats.archiveCyclesOk.load();
  s.archiveCyclesFailed = stats.archiveCyclesFailed.load();
  s.lastArchiveBytes = stats.lastArchiveBytes.load();
  s.lastFlush = fromNanos<system_clock>(stats.lastFlush.load());
  s.lastArchive = fromNanos<system_clock>(stats.lastArchive.load());
  s.startTime = fromNanos<system_clock>(stats.startTime.load());
  s.heldBytes = bus.heldBytes;
  s.readingPaused = bus.readingPaused;
  s.unwrittenBytes = stats.unwrittenBytes.load();
  s.diskFull = stats.diskFull.load();
  s.bufferSize = stats.bufferSize.load();
  s.maxFileSize = stats.maxFileSize.load();
  s.compressInterval = stats.compressInterval.load();
  return s;
}

// heldBytes is signed and is raised to at least 0 before the cast, since a negative value would
// turn into a huge unsigned size. The unit tests compare the whole text and the broker test its
// start and end, so a change of wording must be made there too.
std::string StatusLine(const StatusSnapshot& s) {
  // The archive cycle runs hours apart, so its time carries the date.
  return fmt::format(
      "stored {} records ({} written); dropped {} at the buffer limit; undecodable bodies {}; "
      "last flush {}; last archive {}; held {}{}; unwritten {}; {}; config requests unsent {}; "
      "buffer {}, file limit {}, compress interval {} min",
      s.recordsStored, bytesText(s.bytesWritten), s.recordsDropped, s.decodeFailures,
      localText(s.lastFlush, "%H:%M:%S"), localText(s.lastArchive, "%Y-%m-%d %H:%M"),
      bytesText(static_cast<uint64_t>(std::max<int64_t>(s.heldBytes, 0))),
      s.readingPaused ? ", reading paused" : "", bytesText(s.unwrittenBytes),
      s.diskFull ? "DISK FULL" : "disk ok", s.configRequestsUnsent, exactBytesText(s.bufferSize),
      exactBytesText(s.maxFileSize), s.compressInterval);
}

Supervisor::Supervisor(std::chrono::microseconds watchdog, std::chrono::milliseconds statusEvery)
    : watchdog_(watchdog), statusEvery_(statusEvery) {}

std::chrono::milliseconds Supervisor::TickEvery() const {
  // Without pings only the status line sets the pace.
  if (watchdog_.count() <= 0) return statusEvery_;
  // A quarter of the interval: the pings then come between a half and three quarters
  // of it apart.
  const auto quarter = std::chrono::duration_cast<std::chrono::milliseconds>(watchdog_ / 4);
  // The lower bound keeps a tiny interval from giving a sleep of zero and a spinning thread; the
  // upper one keeps status lines timely. 400 ms gives 100 ms, while 30 s gives 7.5 s, cut to the
  // default 1 s.
  return std::clamp(quarter, std::chrono::milliseconds(1), statusEvery_);
}

std::string Supervisor::Tick(steady_clock::time_point now, const std::string& status,
                             steady_clock::time_point ioBusySince,
                             steady_clock::time_point writerBusySince) {
  std::string message;
  // sentStatus_ lets the first line out whatever the clock reads. A line held back is not queued:
  // if "c" was sent, "d" comes too soon and the status then returns to "c", "d" is never sent.
  if ((!sentStatus_ || now - lastStatusAt_ >= statusEvery_) && status != lastStatus_) {
    message = "STATUS=" + status;
    lastStatus_ = status;
    lastStatusAt_ = now;
    sentStatus_ = true;
  }
  // pinged_ makes the first ping due at once. While a step is stuck lastPing_ stays old, so the
  // first tick after the step ends pings without further delay.
  if (watchdog_.count() > 0 && (!pinged_ || now - lastPing_ >= watchdog_ / 2)) {
    // A step that has lasted a whole interval is stuck (a hung disk, a blocked socket):
    // no ping, so the supervisor restarts the service.
    const auto stuck = [&](steady_clock::time_point since) {
      // The epoch means not busy and must be ruled out first, or an idle thread would count as
      // stuck since the clock began.
      return since != steady_clock::time_point() && now - since >= watchdog_;
    };
    if (!stuck(ioBusySince) && !stuck(writerBusySince)) {
      if (!message.empty()) message += "\n";
      message += "WATCHDOG=1";
      lastPing_ = now;
      pinged_ = true;
    }
  }
  return message;
}

void StartSupervision(commonpkg::Connection* conn) {
  if (!notifySocketSet()) return;
  uint64_t usec = 0;
  // Zero (no watchdog asked of this process) and a negative error both end as an interval of 0,
  // which turns pings off and leaves the status lines running.
  if (sd_watchdog_enabled(0, &usec) <= 0) usec = 0;
  const commonpkg::ServiceStats& stats = commonpkg::TheServiceStats();
  {
    Supervised& s = supervised();
    commonpkg::MutexLock lock(&s.mu);
    // Stored before READY=1 goes out, so a NotifyExiting from then on finds the connection. The
    // block ends here because currentStatus takes the same mutex.
    s.conn = conn;
  }
  send("READY=1\nSTATUS=" + currentStatus(conn));
  // The loop has no exit and the thread is never joined, so conn must outlive it. The Supervisor
  // belongs to this thread alone and therefore needs no lock.
  std::thread([conn, usec, &stats] {
    Supervisor supervisor{std::chrono::microseconds(usec)};
    while (true) {
      std::this_thread::sleep_for(supervisor.TickEvery());
      send(supervisor.Tick(steady_clock::now(), currentStatus(conn),
                           fromNanos<steady_clock>(stats.ioBusySince.load()),
                           fromNanos<steady_clock>(stats.writerBusySince.load())));
    }
  }).detach();
}

void NotifyStopping() {
  if (notifySocketSet()) send("STOPPING=1");
}

void NotifyExiting(const std::string& why) {
  commonpkg::Connection* conn;
  {
    Supervised& s = supervised();
    commonpkg::MutexLock lock(&s.mu);
    // Once set, the reason is also appended by the ticking thread, so its next line does not wipe
    // the cause from the status. The lock is released before currentStatus locks again.
    s.exiting = why;
    conn = s.conn;
  }
  // Before start-up is done there is no status line yet; the log line says it all.
  if (conn != nullptr) send("STATUS=" + currentStatus(conn));
}

}  // namespace vardok
