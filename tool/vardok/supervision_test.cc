#include "tool/vardok/supervision.h"

#include <stdlib.h>
#include <time.h>

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "testing/test_support.h"
#include "tool/vardok/log_writer.h"

namespace vardok {
namespace {

using namespace std::chrono_literals;
using std::chrono::steady_clock;
using std::chrono::system_clock;

system_clock::time_point utc(time_t secs) { return system_clock::from_time_t(secs); }

TEST(StatusLineTest, ShowsEveryCounterInOneLine) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  StatusSnapshot busy;
  busy.recordsStored = 1234567;
  busy.bytesWritten = 5368709;
  busy.recordsDropped = 12;
  busy.decodeFailures = 3;
  busy.configRequestsUnsent = 2;
  busy.lastFlush = utc(1797429785);    // 2026-12-16 14:03:05 UTC
  busy.lastArchive = utc(1797422430);  // 2026-12-16 12:00:30 UTC
  busy.heldBytes = 8 << 20;
  busy.unwrittenBytes = 12897490;
  busy.readingPaused = true;
  busy.diskFull = true;
  busy.bufferSize = 512000;
  busy.maxFileSize = 314572800;
  busy.compressInterval = 360;
  // Settings that are not whole KiB or MiB print exactly, in the largest unit that does.
  StatusSnapshot small;
  small.bytesWritten = 1023;
  small.heldBytes = 1536;
  small.bufferSize = 1000;
  small.maxFileSize = 3 << 10;
  small.compressInterval = 1;
  struct Case {
    StatusSnapshot snapshot;
    std::string want;
  };
  const Case cases[] = {
      {StatusSnapshot{},
       "stored 0 records (0 B written); dropped 0 at the buffer limit; undecodable bodies 0; "
       "last flush never; last archive never; held 0 B; unwritten 0 B; disk ok; config requests "
       "unsent 0; "
       "buffer 0 B, file limit 0 B, compress interval 0 min"},
      {small,
       "stored 0 records (1023 B written); dropped 0 at the buffer limit; undecodable bodies 0; "
       "last flush never; last archive never; held 1.5 KiB; unwritten 0 B; disk ok; config "
       "requests unsent 0; "
       "buffer 1000 B, file limit 3 KiB, compress interval 1 min"},
      {busy,
       "stored 1234567 records (5.1 MiB written); dropped 12 at the buffer limit; undecodable "
       "bodies 3; last flush 14:03:05; last archive 2026-12-16 12:00; held 8.0 MiB, reading "
       "paused; unwritten 12.3 MiB; DISK FULL; config requests unsent 2; buffer 500 KiB, file "
       "limit 300 MiB, compress "
       "interval 360 min"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(StatusLine(c.snapshot), c.want);
  }
}

// One tick of a scenario: the moment (seconds from the start), the status line, the
// progress marks (seconds from the start, or -1 for not busy) and the message expected.
struct Step {
  double at;
  std::string status;
  double ioBusySince;
  double writerBusySince;
  std::string want;
};

void runSteps(Supervisor& supervisor, const std::vector<Step>& steps) {
  const steady_clock::time_point start = steady_clock::now();
  const auto point = [&](double s) {
    if (s < 0) return steady_clock::time_point();
    return start +
           std::chrono::duration_cast<steady_clock::duration>(std::chrono::duration<double>(s));
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.at);
    EXPECT_EQ(supervisor.Tick(point(step.at), step.status, point(step.ioBusySince),
                              point(step.writerBusySince)),
              step.want);
  }
}

TEST(SupervisorTest, StatusAtMostOncePerSecondAndOnlyWhenItChanges) {
  Supervisor supervisor(0us);
  runSteps(supervisor, {{0, "a", -1, -1, "STATUS=a"},
                        {0.5, "b", -1, -1, ""},
                        {1.0, "b", -1, -1, "STATUS=b"},
                        {2.0, "b", -1, -1, ""},
                        {9.0, "c", -1, -1, "STATUS=c"},
                        {9.2, "d", -1, -1, ""},
                        {9.4, "c", -1, -1, ""}});
}

TEST(SupervisorTest, PingsEveryHalfIntervalUntilAStepHasLastedAWholeInterval) {
  Supervisor supervisor(30s);
  runSteps(supervisor, {{0, "a", -1, -1, "STATUS=a\nWATCHDOG=1"},
                        {1, "a", 0.5, -1, ""},
                        {15, "a", 14.9, -1, "WATCHDOG=1"},
                        // A flush that began at 16 s is busy but not yet stuck at 30 s.
                        {30, "a", -1, 16, "WATCHDOG=1"},
                        // Stuck for a whole interval: the pings stop.
                        {46, "a", -1, 16, ""},
                        {60, "a", -1, 16, ""},
                        // The flush ended: pinging again at once.
                        {61, "b", -1, -1, "STATUS=b\nWATCHDOG=1"},
                        {70, "b", 35, -1, ""},
                        // The I/O thread stuck in one step for an interval stops them too.
                        {80, "b", 50, -1, ""},
                        {81, "b", 80.5, -1, "WATCHDOG=1"}});
}

TEST(SupervisorTest, TicksOftenEnoughForBothMessages) {
  EXPECT_EQ(Supervisor(0us).TickEvery(), 1s);
  EXPECT_EQ(Supervisor(30s).TickEvery(), 1s);
  EXPECT_EQ(Supervisor(400ms).TickEvery(), 100ms);
}

// The counters the status line reads follow what the writer really does: every record
// offered is either stored or dropped, and the bytes written are the file's.
TEST(ServiceStatsTest, CountersFollowTheWriter) {
  commonpkg::ServiceStats& stats = commonpkg::TheServiceStats();
  const std::vector<commonpkg::MsgdumpLog> logs(
      40, commonpkg::MsgdumpLog{"tid", "1", 1, 2, 0, std::nullopt});

  testing::TempDir dir;
  {
    const uint64_t stored = stats.recordsStored, written = stats.bytesWritten;
    LogWriter writer(kDumpFileName, 100, kDefaultMaxFileSize, {.dir = dir.path()});
    ASSERT_TRUE(writer.SaveLogEntry(logs).ok());
    ASSERT_TRUE(writer.Close().ok());
    EXPECT_EQ(stats.recordsStored - stored, logs.size());
    EXPECT_EQ(stats.bytesWritten - written, dir.Read(kDumpFileName).size());
    EXPECT_NE(stats.lastFlush.load(), 0);
    EXPECT_EQ(stats.writerBusySince.load(), 0);
  }
  {
    // Flushes fail (a file stands where the directory should be) and the buffer limit
    // is small, so some records are refused.
    const uint64_t stored = stats.recordsStored, dropped = stats.recordsDropped;
    WriterOptions options{.dir = dir.Touch("file") + "/", .bufferLimitFloor = 0};
    LogWriter writer(kDumpFileName, 100, kDefaultMaxFileSize, options);
    (void)writer.SaveLogEntry(logs);  // fails: that is the point
    EXPECT_GT(stats.recordsDropped - dropped, 0u);
    EXPECT_EQ(stats.recordsStored - stored + stats.recordsDropped - dropped, logs.size());
    EXPECT_EQ(stats.writerBusySince.load(), 0);
  }
}

}  // namespace
}  // namespace vardok
