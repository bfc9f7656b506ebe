#include "tool/vardok/archive_scheduler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

#include "testing/test_support.h"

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
  struct Run {
    Clock::time_point start, end;
  };

  void operator()() {
    std::unique_lock<std::mutex> lk(mu_);
    runs_.push_back({Clock::now(), {}});
    cv_.notify_all();
    cv_.wait(lk, [&] { return !hold_; });
    runs_.back().end = Clock::now();
  }

  void Hold() {
    std::lock_guard<std::mutex> lk(mu_);
    hold_ = true;
  }
  void Release() {
    std::lock_guard<std::mutex> lk(mu_);
    hold_ = false;
    cv_.notify_all();
  }
  std::vector<Run> Runs() {
    std::lock_guard<std::mutex> lk(mu_);
    return runs_;
  }
  size_t Count() { return Runs().size(); }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool hold_ = false;
  std::vector<Run> runs_;
};

std::jthread start(FakeCycle& cycle, CompressInterval& interval) {
  return std::jthread([&](std::stop_token stop) {
    detail::runArchiveSchedule([&] { cycle(); }, interval, stop, kMinute);
  });
}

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
  EXPECT_GE(runs[0].start - t0, period);
  for (size_t i = 1; i < 3; ++i) {
    EXPECT_GE(runs[i].start - runs[i - 1].end, period) << i;
  }
}

TEST(ArchiveSchedulerTest, UpdateRestartsTheCountdownWithTheNewPeriod) {
  CompressInterval interval;
  interval.current = 100000000;  // a day and more at this scale: never reached here
  FakeCycle cycle;
  std::jthread worker = start(cycle, interval);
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
  cycle.Hold();
  std::jthread worker = start(cycle, interval);
  ASSERT_TRUE(eventually([&] { return cycle.Count() == 1; }));
  // The value waits in the queue until the running cycle has ended.
  ASSERT_TRUE(interval.updates.Send(40));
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
  ASSERT_TRUE(interval.updates.Send(15));
  FakeCycle cycle;
  const Clock::time_point t0 = Clock::now();
  std::jthread worker = start(cycle, interval);
  ASSERT_TRUE(eventually([&] { return cycle.Count() >= 1; }));
  EXPECT_GE(cycle.Runs()[0].start - t0, milliseconds(15));
  EXPECT_FALSE(interval.updates.Peek().has_value());
}

TEST(ArchiveSchedulerTest, StopEndsTheLongestCountdown) {
  CompressInterval interval;
  interval.current = 153722867;
  FakeCycle cycle;
  std::jthread worker([&](std::stop_token stop) {
    detail::runArchiveSchedule([&] { cycle(); }, interval, stop, std::chrono::minutes(1));
  });
  worker.request_stop();
  worker.join();
  EXPECT_EQ(cycle.Count(), 0u);
}

}  // namespace
}  // namespace vardok
