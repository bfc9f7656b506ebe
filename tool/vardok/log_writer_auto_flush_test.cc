#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <thread>

#include "testing/test_support.h"
#include "tool/vardok/log_writer.h"
#include "tool/vardok/log_writer_fixture.h"

namespace vardok {
namespace {

using commonpkg::MsgdumpLog;
using namespace std::chrono_literals;
using namespace testing;  // the writer's fixture and the support of all tests

class AutoFlushTest : public ::testing::Test {
 protected:
  void Start(std::chrono::milliseconds quiet, std::chrono::milliseconds idle,
             std::chrono::milliseconds maxAge = 1h) {
    WriterOptions options = Options(dir_);
    options.quietWait = quiet;
    options.idleWait = idle;
    options.maxAge = maxAge;
    writer_.emplace(kDumpFileName, kLargeLimit, kLargeLimit, options);
    flusher_ = std::jthread([this](std::stop_token stop) { writer_->AutoFlushToFile(stop); });
  }
  void TearDown() override {
    flusher_.request_stop();
    if (flusher_.joinable()) flusher_.join();
  }

  TempDir dir_;
  std::optional<LogWriter> writer_;
  std::jthread flusher_;
};

TEST_F(AutoFlushTest, QuietFlushAtStartThenActivityRestartsTheShortWait) {
  Start(10ms, 1h);
  // The first wait starts with the flusher and ends in a flush, records or not.
  ASSERT_TRUE(eventually([&] { return dir_.Exists(kDumpFileName); }));
  // Now in the idle wait: a store brings the short wait back.
  ASSERT_TRUE(writer_->SaveLogEntry({Record("a")}).ok());
  ASSERT_TRUE(eventually([&] { return dir_.Read(kDumpFileName) == Pairs({Record("a")}); }));
  // So does an empty list: the flush recreates the file the timed flush would not.
  std::filesystem::remove(dir_.path() + kDumpFileName);
  ASSERT_TRUE(writer_->SaveLogEntry({}).ok());
  ASSERT_TRUE(eventually([&] { return dir_.Exists(kDumpFileName); }));
}

TEST_F(AutoFlushTest, IdleWaitAfterATimedFlush) {
  Start(10ms, 20ms);
  ASSERT_TRUE(eventually([&] { return dir_.Exists(kDumpFileName); }));
  // With no store at all, the idle waits go on flushing: a removed file comes back.
  std::filesystem::remove(dir_.path() + kDumpFileName);
  ASSERT_TRUE(eventually([&] { return dir_.Exists(kDumpFileName); }));
}

TEST_F(AutoFlushTest, SteadyStoresPostponeTheTimedFlush) {
  constexpr auto kQuiet = 100ms;
  Start(kQuiet, 1h);
  ASSERT_TRUE(eventually([&] { return dir_.Exists(kDumpFileName); }));
  ASSERT_TRUE(writer_->SaveLogEntry({Record("a")}).ok());
  // Stores well inside the quiet wait, for three quiet waits: no timed flush comes. If
  // the machine stalls between two stores the check proves nothing and is skipped.
  const auto end = std::chrono::steady_clock::now() + 3 * kQuiet;
  auto last = std::chrono::steady_clock::now();
  auto longestGap = std::chrono::steady_clock::duration::zero();
  while (std::chrono::steady_clock::now() < end) {
    ASSERT_TRUE(writer_->SaveLogEntry({}).ok());
    const auto now = std::chrono::steady_clock::now();
    longestGap = std::max(longestGap, now - last);
    last = now;
    std::this_thread::sleep_for(2ms);
  }
  const std::string during = dir_.Read(kDumpFileName);
  if (longestGap > kQuiet / 2) GTEST_SKIP() << "stores too far apart on this machine";
  EXPECT_EQ(during, "");
  ASSERT_TRUE(eventually([&] { return dir_.Read(kDumpFileName) == Pairs({Record("a")}); }));
}

TEST_F(AutoFlushTest, TrickleReachesTheFileWithinTheMaximumAge) {
  constexpr auto kQuiet = 50ms;
  Start(kQuiet, 1h, 4 * kQuiet);
  ASSERT_TRUE(eventually([&] { return dir_.Exists(kDumpFileName); }));
  // A record every few milliseconds keeps the quiet wait from ever running out; the
  // records still reach the file, the oldest first, while the trickle goes on.
  std::vector<MsgdumpLog> stored;
  const auto end = std::chrono::steady_clock::now() + 5s;
  while (dir_.Read(kDumpFileName).empty() && std::chrono::steady_clock::now() < end) {
    stored.push_back(Record("t" + std::to_string(stored.size())));
    ASSERT_TRUE(writer_->SaveLogEntry({stored.back()}).ok());
    std::this_thread::sleep_for(2ms);
  }
  const std::string written = dir_.Read(kDumpFileName);
  ASSERT_FALSE(written.empty()) << "no flush while records kept coming";
  EXPECT_EQ(Pairs(stored).rfind(written, 0), 0u);
}

}  // namespace
}  // namespace vardok
