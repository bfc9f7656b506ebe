/*
 * Tests the archive countdown at two levels. The timing tests start a thread that runs the plain
 * schedule loop on a recording fake, with a schedule minute shrunk to a millisecond, and compare
 * the recorded start and end times with the period. Table tests call the period, overdue and
 * leftover checks directly. The remaining tests run the real scheduler with a LogWriter on a
 * temporary directory and watch which files vanish or appear. What a worker refers to is declared
 * before it, so the jthread's destructor, which requests stop and joins, runs while those objects
 * still exist.
 */
#include "tool/vardok/archive_scheduler.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

#include "testing/test_support.h"
#include "tool/vardok/archive.h"
#include "tool/vardok/log_writer.h"

namespace vardok {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using testing::eventually;

// One minute of the schedule lasts a millisecond.
constexpr milliseconds kMinute{1};

// A stand-in for the archive cycle that records when each run started and ended. A
// run can be held until the test releases it.
class FakeCycle {
 public:
  // end holds the clock's epoch until the run is over, so a run that is still held shows an end
  // before its start.
  struct Run {
    Clock::time_point start, end;
  };

  // Records the start before blocking, so a test sees the run in Count() while it is still held.
  // The wait gives up the mutex, which lets the test call Release and Runs meanwhile. runs_.back()
  // is still this run after the wait because the schedule loop never overlaps its cycles.
  void operator()() {
    std::unique_lock<std::mutex> lk(mu_);
    runs_.push_back({Clock::now(), {}});
    cv_.notify_all();
    cv_.wait(lk, [&] { return !hold_; });
    runs_.back().end = Clock::now();
  }

  // Acts at the wait inside a run, so it has to be called before the run it is meant to hold; a
  // run already past the wait goes on to its end.
  void Hold() {
    std::lock_guard<std::mutex> lk(mu_);
    hold_ = true;
  }
  // Clears the flag under the mutex, so a run that has just tested it cannot fall asleep after the
  // notification and miss it.
  void Release() {
    std::lock_guard<std::mutex> lk(mu_);
    hold_ = false;
    cv_.notify_all();
  }
  // Returns a copy taken under the lock, because the worker may add another run while the test
  // reads the result.
  std::vector<Run> Runs() {
    std::lock_guard<std::mutex> lk(mu_);
    return runs_;
  }
  size_t Count() { return Runs().size(); }

 private:
  // Guards hold_ and runs_, which the worker and the test thread share.
  std::mutex mu_;
  std::condition_variable cv_;
  bool hold_ = false;
  std::vector<Run> runs_;
};

// cycle and interval must outlive the returned thread, which keeps references to both. cycleFirst
// is a parameter that is gone once this function returns, so the thread takes it by value.
std::jthread start(FakeCycle& cycle, CompressInterval& interval, bool cycleFirst = false) {
  return std::jthread([&, cycleFirst](std::stop_token stop) {
    detail::runArchiveSchedule([&] { cycle(); }, interval, stop, kMinute, cycleFirst);
  });
}

// Sets the modification time of path to t.
bool setMtime(const std::string& path, std::chrono::system_clock::time_point t) {
  // Expects a time at or after the epoch: an earlier one would give a negative remainder below,
  // which utimensat rejects.
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch());
  // The first element is the access time, left alone by UTIME_OMIT, the second the modification
  // time. 1500000000 ns, for example, splits into 1 s and 500000000 ns.
  const timespec times[2] = {
      {0, UTIME_OMIT},
      {static_cast<time_t>(ns.count() / 1000000000), static_cast<long>(ns.count() % 1000000000)}};
  return ::utimensat(AT_FDCWD, path.c_str(), times, 0) == 0;
}

// The limit is the last minute count whose nanoseconds fit a signed 64-bit number: 153722867
// minutes are 9223372020000000000 ns, below the maximum of 9223372036854775807, while 153722868
// minutes are 9223372080000000000 ns and fall back to 360. The fallback is scaled too, so 0 with a
// millisecond as the minute gives 360 ms.
TEST(ArchiveSchedulerTest, PeriodIsMinutesTimesMinuteAndUnusableIntervalsCount360) {
  struct Case {
    uint64_t minutes;
    milliseconds minute;
    milliseconds want;
  };
  const Case cases[] = {
      {360, std::chrono::minutes(1), std::chrono::minutes(360)},
      {1, std::chrono::minutes(1), std::chrono::minutes(1)},
      {153722867, std::chrono::minutes(1), std::chrono::minutes(153722867)},
      {0, std::chrono::minutes(1), std::chrono::minutes(360)},
      {153722868, std::chrono::minutes(1), std::chrono::minutes(360)},
      {std::numeric_limits<uint64_t>::max(), std::chrono::minutes(1), std::chrono::minutes(360)},
      {25, kMinute, milliseconds(25)},
      {0, kMinute, milliseconds(360)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.minutes);
    EXPECT_EQ(detail::archivePeriod(c.minutes, c.minute), c.want);
  }
}

TEST(ArchiveSchedulerTest, CyclesRunOnePeriodAfterStartAndAfterEachCycleEnds) {
  CompressInterval interval;
  interval.current = 30;
  const milliseconds period(30);
  FakeCycle cycle;
  const Clock::time_point t0 = Clock::now();
  {
    std::jthread worker = start(cycle, interval);
    ASSERT_TRUE(eventually([&] { return cycle.Count() >= 3; }));
  }
  const std::vector<FakeCycle::Run> runs = cycle.Runs();
  // t0 was read before the worker existed, so the countdown cannot have begun earlier. The times
  // are checked from below only, since a busy machine may delay a run by any amount.
  EXPECT_GE(runs[0].start - t0, period);
  // The end of run i - 1 is set by now, because run i starts only after it.
  for (size_t i = 1; i < 3; ++i) {
    EXPECT_GE(runs[i].start - runs[i - 1].end, period) << i;
  }
}

TEST(ArchiveSchedulerTest, UpdateRestartsTheCountdownWithTheNewPeriod) {
  CompressInterval interval;
  interval.current = 100000000;  // a day and more at this scale: never reached here
  FakeCycle cycle;
  std::jthread worker = start(cycle, interval);
  // Read before the send, so the bound of 20 ms holds whether the worker is already counting down
  // or finds the value as it starts.
  const Clock::time_point sent = Clock::now();
  ASSERT_TRUE(interval.updates.Send(20));
  ASSERT_TRUE(eventually([&] { return cycle.Count() >= 2; }));
  const std::vector<FakeCycle::Run> runs = cycle.Runs();
  EXPECT_GE(runs[0].start - sent, milliseconds(20));
  EXPECT_GE(runs[1].start - runs[0].end, milliseconds(20));
}

TEST(ArchiveSchedulerTest, UpdateDuringACycleCausesNoExtraCycle) {
  CompressInterval interval;
  interval.current = 10;
  FakeCycle cycle;
  // Held before the worker exists, so the first run cannot slip through.
  cycle.Hold();
  std::jthread worker = start(cycle, interval);
  ASSERT_TRUE(eventually([&] { return cycle.Count() == 1; }));
  // The value waits in the queue until the running cycle has ended.
  ASSERT_TRUE(interval.updates.Send(40));
  // Finding the 40 still queued shows that the loop takes no value while a cycle runs.
  EXPECT_EQ(interval.updates.Peek(), std::optional<uint64_t>(40));
  cycle.Release();
  ASSERT_TRUE(eventually([&] { return cycle.Count() >= 2; }));
  const std::vector<FakeCycle::Run> runs = cycle.Runs();
  // One new period after the end of the running cycle, not sooner.
  EXPECT_GE(runs[1].start - runs[0].end, milliseconds(40));
}

TEST(ArchiveSchedulerTest, ValueQueuedBeforeStartIsTakenAtOnce) {
  CompressInterval interval;
  interval.current = 100000000;
  // Sent before the worker starts. If the loop waited out its current countdown first, the cycle
  // would be more than a day away and the wait below would fail.
  ASSERT_TRUE(interval.updates.Send(15));
  FakeCycle cycle;
  const Clock::time_point t0 = Clock::now();
  std::jthread worker = start(cycle, interval);
  ASSERT_TRUE(eventually([&] { return cycle.Count() >= 1; }));
  EXPECT_GE(cycle.Runs()[0].start - t0, milliseconds(15));
  // The value was taken out of the queue, not just looked at, so it cannot restart a later
  // countdown.
  EXPECT_FALSE(interval.updates.Peek().has_value());
}

TEST(ArchiveSchedulerTest, OverdueStartRunsACycleAtOnceAndCountsFromItsEnd) {
  CompressInterval interval;
  interval.current = 30;
  FakeCycle cycle;
  const Clock::time_point t0 = Clock::now();
  std::jthread worker = start(cycle, interval, /*cycleFirst=*/true);
  ASSERT_TRUE(eventually([&] { return cycle.Count() >= 2; }));
  const std::vector<FakeCycle::Run> runs = cycle.Runs();
  // An upper bound is needed here: it tells a run at once from one that waited a full 30 ms
  // countdown.
  EXPECT_LT(runs[0].start - t0, milliseconds(30));
  EXPECT_GE(runs[1].start - runs[0].end, milliseconds(30));
}

TEST(ArchiveSchedulerTest, OverdueWhenTheOldestFileACycleTakesIsOlderThanThePeriod) {
  using std::chrono::hours;
  // Ages are counted back from this fixed time, which is also handed to the check, so the real
  // clock has no influence.
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
  const milliseconds period = hours(6);
  struct Case {
    const char* name;
    std::vector<std::pair<int, hours>> ages;  // rotated number, age
    bool want;
  };
  // The scan climbs from .1 and ends at the first missing number. With .1 at one hour and .3 at
  // seven, .2 is missing, so the old .3 is not seen and the answer is false. With .2 in place of
  // .3 the answer is true.
  const Case cases[] = {
      {"no rotated file", {}, false},
      {"one younger than the period", {{1, hours(5)}}, false},
      {"one older", {{1, hours(7)}}, true},
      {"the second is the oldest", {{1, hours(1)}, {2, hours(7)}}, true},
      {"the old one lies beyond a gap", {{1, hours(1)}, {3, hours(7)}}, false},
      {"a gap at .1", {{2, hours(7)}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    dir.Touch("msgdump.bin");
    // The live dump file is far older than the period in every case, yet some cases want false: it
    // is no rotated file and must not count.
    ASSERT_TRUE(setMtime(dir.path() + "msgdump.bin", now - hours(100)));
    for (const auto& [n, age] : c.ages) {
      const std::string path = dir.Touch("msgdump.bin." + std::to_string(n));
      ASSERT_TRUE(setMtime(path, now - age));
    }
    EXPECT_EQ(detail::archiveOverdue(dir.path(), "msgdump.bin", now, period), c.want);
  }
}

TEST(ArchiveSchedulerTest, StartWithAnOverdueRotatedFileArchivesItAtOnce) {
  testing::TempDir dir;
  WriterOptions options;
  options.dir = dir.path();
  options.quietWait = std::chrono::hours(1);
  LogWriter writer(kDumpFileName, kDefaultBufferSize, kDefaultMaxFileSize, options);
  const std::string rotated = dir.Write("msgdump.bin.1", "old records");
  // Seven hours exceed the interval of 360 minutes, so a cycle is due at the start. Without that
  // check it would come six hours later and the wait below would fail.
  ASSERT_TRUE(setMtime(rotated, std::chrono::system_clock::now() - std::chrono::hours(7)));
  CompressInterval interval;
  interval.current = 360;
  std::jthread worker([&](std::stop_token stop) { RunArchiveScheduler(writer, interval, stop); });
  ASSERT_TRUE(eventually([&] { return !dir.Exists("msgdump.bin.1"); }));
  worker.request_stop();
  // The rotated file leaves its place before its archive has its name, so the count below has to
  // wait until the worker is done.
  worker.join();
  size_t archives = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    const std::string name = e.path().filename();
    if (name.rfind("msgdump_", 0) == 0) ++archives;
  }
  EXPECT_EQ(archives, 1u);
}

TEST(ArchiveSchedulerTest, LeftoverIsOwedWhenItHoldsMovedCopiesNoWholeArchiveHolds) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;  // name, content
    bool want;
  };
  const std::string kMarker = "temp_202401010000/archived";
  // The first line of a marker names the archive, each further line a copy which that archive
  // holds.
  const std::string kHeld = "msgdump_202401010000.tar.gz\nmsgdump.bin.1\n";
  // A marker counts only together with its archive. With both present and just .1 listed, a staged
  // .1 is settled but a .2 beside it is owed; with the archive gone, .1 is owed again. A .pending
  // name beside a copy says that its source has not left the dump directory, so that copy is not
  // the last one.
  const Case cases[] = {
      {"no staging directory", {{"msgdump.bin", ""}}, false},
      {"a staged copy", {{"temp_202401010000/msgdump.bin.1", "r"}}, true},
      {"a staged copy of a later cycle of the same minute",
       {{"temp_202401010000_2/msgdump.bin.1", "r"}},
       true},
      {"only a copy whose source is still in place",
       {{"temp_202401010000/msgdump.bin.1", "r"}, {"temp_202401010000/msgdump.bin.1.pending", ""}},
       false},
      {"copies the marker's archive holds",
       {{"temp_202401010000/msgdump.bin.1", "r"},
        {kMarker, kHeld},
        {"msgdump_202401010000.tar.gz", "a"}},
       false},
      {"the marker's archive does not exist",
       {{"temp_202401010000/msgdump.bin.1", "r"}, {kMarker, kHeld}},
       true},
      {"a copy the marker does not list",
       {{"temp_202401010000/msgdump.bin.1", "r"},
        {"temp_202401010000/msgdump.bin.2", "r"},
        {kMarker, kHeld},
        {"msgdump_202401010000.tar.gz", "a"}},
       true},
      {"only a marker left", {{kMarker, kHeld}, {"msgdump_202401010000.tar.gz", "a"}}, false},
      {"not a staging directory's name", {{"temp_notes/msgdump.bin.1", "r"}}, false},
      {"not a staged copy's name", {{"temp_202401010000/notes", "r"}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    for (const auto& [name, content] : c.files) {
      // Some names lie in a staging directory. For the others the parent is the dump directory
      // itself, which create_directories accepts as already there.
      std::filesystem::create_directories(std::filesystem::path(dir.path() + name).parent_path());
      dir.Write(name, content);
    }
    EXPECT_EQ(leftoverOwed(dir.path(), "msgdump.bin"), c.want);
  }
}

TEST(ArchiveSchedulerTest, StartDealsWithALeftoverStagingDirectoryAtOnce) {
  // A cycle that could not finish packing (a full disk, a stop, a kill) left copies no
  // archive holds; one killed after its publish left copies its archive holds.
  struct Case {
    const char* name;
    bool published;
    std::vector<std::string> want;  // the dump directory once the staging directory is gone
  };
  const Case cases[] = {
      // A cycle runs: it leaves the dump file it flushed.
      {"copies no archive holds", false, {"msgdump.bin", "msgdump_202401010000.tar.gz"}},
      // Only the copies go; no cycle runs before its time.
      {"copies their archive holds", true, {"msgdump_202401010000.tar.gz"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    WriterOptions options;
    options.dir = dir.path();
    options.quietWait = std::chrono::hours(1);
    LogWriter writer(kDumpFileName, kDefaultBufferSize, kDefaultMaxFileSize, options);
    std::filesystem::create_directory(dir.path() + "temp_202401010000");
    dir.Write("temp_202401010000/msgdump.bin.1", "staged records");
    // Archive and marker together make the state after a publish that was not followed by the
    // clean-up.
    if (c.published) {
      dir.Write("msgdump_202401010000.tar.gz", "an archive");
      dir.Write("temp_202401010000/archived", "msgdump_202401010000.tar.gz\nmsgdump.bin.1\n");
    }
    CompressInterval interval;
    // No rotated file waits in the dump directory, so only the leftover can make the scheduler act
    // before six hours are over.
    interval.current = 360;
    std::jthread worker([&](std::stop_token stop) { RunArchiveScheduler(writer, interval, stop); });
    ASSERT_TRUE(eventually([&] { return !dir.Exists("temp_202401010000"); }));
    worker.request_stop();
    // The staging directory may vanish before the cycle has finished its other work, so the
    // directory is listed after the join.
    worker.join();
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
      names.push_back(e.path().filename());
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, c.want);
    if (c.published) {
      // The content is no real gzip data, so finding it unchanged shows that the archive was
      // neither rebuilt nor replaced.
      EXPECT_EQ(testing::ReadFile(dir.path() + "msgdump_202401010000.tar.gz"), "an archive");
    }
  }
}

TEST(ArchiveSchedulerTest, StartRemovesAnArchiveACrashLeftHalfWritten) {
  // Without it the partial file would take its room until the first cycle, hours later.
  testing::TempDir dir;
  WriterOptions options;
  options.dir = dir.path();
  options.quietWait = std::chrono::hours(1);
  LogWriter writer(kDumpFileName, kDefaultBufferSize, kDefaultMaxFileSize, options);
  dir.Write(".msgdump_202403051407.tar.gz.tmp", "half an archive");
  CompressInterval interval;
  // With no rotated file and no staging directory no cycle is due at once, so the removal has to
  // come from the scheduler's start itself.
  interval.current = 360;
  std::jthread worker([&](std::stop_token stop) { RunArchiveScheduler(writer, interval, stop); });
  EXPECT_TRUE(eventually([&] { return !dir.Exists(".msgdump_202403051407.tar.gz.tmp"); }));
  worker.request_stop();
  worker.join();
}

TEST(ArchiveSchedulerTest, StopEndsTheLongestCountdown) {
  CompressInterval interval;
  interval.current = 153722867;
  FakeCycle cycle;
  std::jthread worker([&](std::stop_token stop) {
    // With real minutes this period ends less than 17 seconds below the largest 64-bit nanosecond
    // count, so adding it to a clock reading can overflow. An overflow taken for an expired
    // countdown would run the cycle, which the final count of 0 rules out.
    detail::runArchiveSchedule([&] { cycle(); }, interval, stop, std::chrono::minutes(1));
  });
  worker.request_stop();
  worker.join();
  EXPECT_EQ(cycle.Count(), 0u);
}

}  // namespace
}  // namespace vardok
