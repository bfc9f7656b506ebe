/*
 * Checks, without a broker, how a JSON configuration answer turns into a buffer size, a file size
 * limit and a compress interval. The first tests hand decoded answers straight to
 * ApplyConfigAnswer(); the later ones feed raw bodies through a hand-off queue to the update
 * worker or the startup wait. Results land in ConfigSizes and CompressInterval, whose one-value
 * update slot has to be emptied before another change can be queued. Log lines are compared word
 * for word and in order, so a changed text or an extra line fails a test.
 */
#include "tool/vardok/config_workers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/msgdump_log.h"
#include "common/mutex.h"
#include "testing/test_support.h"
#include "tool/vardok/log_writer.h"

namespace vardok {
namespace {

using commonpkg::Delivery;
using commonpkg::DeliveryQueue;
using commonpkg::HandoffQueue;
using testing::CapturedLog;
using testing::eventually;
using namespace std::chrono_literals;

// Both defaults are in bytes, while answers give the buffer in KiB and the file limit in MiB: 500
// * 1024 = 512000 and 300 * 1048576 = 314572800.
constexpr int64_t kDefaultBuffer = 512000;
constexpr int64_t kDefaultFile = 314572800;
const std::string kBufferNotPositive =
    "buffer size not greater than 0, going with default buffer value";
const std::string kFileNotPositive =
    "file threshold size is not greater than 0, going with default file threshold value";
// The conversion texts cover a key that is missing, a value that is not a number, and a number
// whose byte count does not fit a signed 64-bit integer.
const std::string kBufferConversion = "buffer size value conversion error";
const std::string kFileConversion = "max file size threshold value conversion error";
// The two modes differ in this text. The rule also rejects equal sizes: 1024 KiB and 1 MiB are
// both 1048576 bytes and fail.
const std::string kThirdStartup =
    "buffer size is greater than file threshold size, going with default buffer and file "
    "threshold";
const std::string kThirdUpdate =
    "buffer size is greater than file threshold size, going with previous buffer and file "
    "threshold";
const std::string kThird = "<third>";  // stands for the mode's own third message

// A decoding failure is recorded together with the body but does not stop the test, which goes on
// with whatever obj holds.
JsonObject decode(const std::string& body) {
  JsonObject obj;
  const commonpkg::Error err = DecodeJsonObject(body, obj);
  EXPECT_TRUE(err.ok()) << body << ": " << err.text();
  return obj;
}

// Builds an answer from raw JSON fragments, so a caller can pass a string, a list or null as a
// value; an empty fragment leaves its key out. For example, answer("60", "", "10") gives
// {"intervals-in-minutes-to-compress":60,"max-file-size":10}.
std::string answer(const std::string& interval, const std::string& buffer,
                   const std::string& file) {
  std::string body = "{";
  auto add = [&](const char* key, const std::string& value) {
    if (value.empty()) return;
    // More than the opening brace means that a key is already there and a comma is due.
    if (body.size() > 1) body += ",";
    body += std::string("\"") + key + "\":" + value;
  };
  add("intervals-in-minutes-to-compress", interval);
  add("max-buff-size", buffer);
  add("max-file-size", file);
  return body + "}";
}

Delivery delivery(std::string body) {
  Delivery d;
  d.body = std::move(body);
  return d;
}

// Covers single answers on fresh state. An unusable interval falls back to 360 silently, whereas
// an unusable size makes both sizes fall back and logs a line.
TEST(ApplyConfigAnswerTest, AnswersSetIntervalAndSizesInBothModes) {
  struct Case {
    std::string body;
    uint64_t interval;  // also the value queued: previous is 0, so it is always queued
    int64_t buffer;
    int64_t file;
    // Expected log lines; an empty list also means that the call must return true.
    std::vector<std::string> lines;
  };
  // Intervals lose their fraction before the range check: 90.7 gives 90, 0.5 becomes 0 and so 360,
  // and 153722867.9 still passes while 153722868 does not. Sizes lose theirs after the checks: a
  // buffer of 0.5 is greater than 0 and ends as 0 bytes, and 1023.9 gives 1023 * 1024 = 1047552.
  // The largest file limit, 8796093022207 MiB, is 2^63 - 2^20 bytes; one more MiB would be 2^63
  // and overflow.
  const Case cases[] = {
      {answer("60", "1024", "10"), 60, 1048576, 10485760, {}},
      {answer("90.7", "1024", "10"), 90, 1048576, 10485760, {}},
      {answer("0", "1024", "10"), 360, 1048576, 10485760, {}},
      {answer("0.5", "1024", "10"), 360, 1048576, 10485760, {}},
      {answer("-5", "1024", "10"), 360, 1048576, 10485760, {}},
      {answer("1.9", "1024", "10"), 1, 1048576, 10485760, {}},
      {answer("153722867", "1024", "10"), 153722867, 1048576, 10485760, {}},
      {answer("153722867.9", "1024", "10"), 153722867, 1048576, 10485760, {}},
      {answer("153722868", "1024", "10"), 360, 1048576, 10485760, {}},
      {answer("1e300", "1024", "10"), 360, 1048576, 10485760, {}},
      {answer("\"60\"", "1024", "10"), 360, 1048576, 10485760, {}},
      {answer("true", "1024", "10"), 360, 1048576, 10485760, {}},
      {answer("[60]", "1024", "10"), 360, 1048576, 10485760, {}},
      // Sizes are validated on the received values and truncated after.
      {answer("60", "0.5", "1"), 60, 0, 1048576, {}},
      {answer("60", "1023.9", "1.5"), 60, 1047552, 1048576, {}},
      {answer("60", "1", "8796093022207"), 60, 1024, 9223372036853727232, {}},
      {answer("60", "1024", "1"), 60, kDefaultBuffer, kDefaultFile, {kThird}},
      {answer("60", "2048", "1"), 60, kDefaultBuffer, kDefaultFile, {kThird}},
      {answer("60", "0", "0"),
       60,
       kDefaultBuffer,
       kDefaultFile,
       {kBufferNotPositive, kFileNotPositive}},
      {answer("60", "-1", "10"), 60, kDefaultBuffer, kDefaultFile, {kBufferNotPositive}},
      {answer("60", "10", "-0.5"), 60, kDefaultBuffer, kDefaultFile, {kFileNotPositive}},
      {answer("60", "100", ""), 60, kDefaultBuffer, kDefaultFile, {kFileConversion}},
      {answer("60", "", "10"), 60, kDefaultBuffer, kDefaultFile, {kBufferConversion}},
      {answer("", "", ""), 360, kDefaultBuffer, kDefaultFile, {kBufferConversion, kFileConversion}},
      {answer("60", "\"1024\"", "\"10\""),
       60,
       kDefaultBuffer,
       kDefaultFile,
       {kBufferConversion, kFileConversion}},
      {answer("60", "null", "{}"),
       60,
       kDefaultBuffer,
       kDefaultFile,
       {kBufferConversion, kFileConversion}},
      // Byte counts beyond a signed 64-bit integer count as unusable values.
      {answer("60", "1", "8796093022208"), 60, kDefaultBuffer, kDefaultFile, {kFileConversion}},
      {answer("60", "9007199254740992", "1e300"),
       60,
       kDefaultBuffer,
       kDefaultFile,
       {kBufferConversion, kFileConversion}},
      {answer("60", "-1e300", "10"), 60, kDefaultBuffer, kDefaultFile, {kBufferConversion}},
  };
  for (const ApplyMode mode : {ApplyMode::kStartup, ApplyMode::kUpdate}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(mode == ApplyMode::kStartup ? "startup " : "update ") + c.body);
      CapturedLog log;
      // New objects for each case keep the previous interval at 0 and the update slot empty, so
      // the call queues its value without waiting. They also make the "previous" sizes of update
      // mode equal to the defaults, which is why one table serves both modes.
      ConfigSizes sizes;
      CompressInterval interval;
      const bool applied = ApplyConfigAnswer(decode(c.body), mode, sizes, interval);

      EXPECT_EQ(interval.current.load(), c.interval);
      EXPECT_EQ(interval.previous.load(), c.interval);
      // Peek() leaves the value in the slot; nothing takes it in this test.
      EXPECT_EQ(interval.updates.Peek(), std::optional<uint64_t>(c.interval));
      EXPECT_EQ(sizes.bufferSize.load(), c.buffer);
      EXPECT_EQ(sizes.maxFileSize.load(), c.file);
      std::vector<std::string> want = c.lines;
      for (std::string& line : want) {
        if (line == kThird) line = mode == ApplyMode::kStartup ? kThirdStartup : kThirdUpdate;
      }
      EXPECT_EQ(log.Lines(), want);
      // The result speaks for the sizes alone: an interval of 0 is replaced by 360, yet the call
      // still returns true.
      EXPECT_EQ(applied, c.lines.empty());
    }
  }
}

// The steps share one state, so each interval is compared with the one queued before it. 60.9 is
// cut to 60 and is no change, while 0 after 90 falls back to 360 and is one.
TEST(ApplyConfigAnswerTest, QueuesFirstIntervalAndChangesOnly) {
  struct Step {
    std::string body;
    std::optional<uint64_t> queued;
  };
  const Step steps[] = {
      {answer("360", "", ""), 360},  // the first is queued even when it is the default
      {answer("360", "", ""), std::nullopt},
      {answer("", "", ""), std::nullopt},  // missing gives 360 again
      {answer("60", "", ""), 60},
      {answer("60.9", "", ""), std::nullopt},
      {answer("90", "", ""), 90},
      {answer("0", "", ""), 360},
  };
  CapturedLog log;
  ConfigSizes sizes;
  CompressInterval interval;
  // The receive uses the current time as its deadline, so an empty slot yields nullopt at once.
  // Emptying the slot in each step also keeps the next change from blocking.
  for (const Step& s : steps) {
    SCOPED_TRACE(s.body);
    (void)ApplyConfigAnswer(decode(s.body), ApplyMode::kUpdate, sizes, interval);
    // Take what was queued, as the archive scheduler would.
    EXPECT_EQ(interval.updates.ReceiveUntil(std::chrono::steady_clock::now()), s.queued);
  }
}

// Applying a change while the slot is full has to wait until the older value is taken. That is why
// it runs on a second thread: on the test's own thread nobody would be left to empty the slot.
TEST(ApplyConfigAnswerTest, FullIntervalSlotIsNotOverwritten) {
  CapturedLog log;
  ConfigSizes sizes;
  CompressInterval interval;
  ASSERT_TRUE(interval.updates.Send(5));
  std::jthread apply([&] {
    (void)ApplyConfigAnswer(decode(answer("60", "", "")), ApplyMode::kUpdate, sizes, interval);
  });
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  // Getting 5 and then 60 shows that neither value was lost or replaced.
  EXPECT_EQ(interval.updates.ReceiveUntil(deadline), std::optional<uint64_t>(5));
  EXPECT_EQ(interval.updates.ReceiveUntil(deadline), std::optional<uint64_t>(60));
}

// Takes values from the interval update queue the way the archive scheduler does.
class FakeScheduler {
 public:
  // The thread starts inside the initializer list and uses the mutex and the list at once, so both
  // must be declared before it. The interval is held by reference and has to outlive this object.
  explicit FakeScheduler(CompressInterval& interval)
      : thread_([this, &interval](std::stop_token stop) {
          while (true) {
            const std::optional<uint64_t> v = interval.updates.ReceiveUntil(
                std::chrono::steady_clock::now() + std::chrono::hours(1), stop);
            // No value means that a stop was requested or the hour ran out; either way the thread
            // ends.
            if (!v.has_value()) return;
            // The lock is taken after the wait, so Taken() is never held up while the queue is
            // empty.
            commonpkg::MutexLock lock(&mu_);
            taken_.push_back(*v);
          }
        }) {}

  // Returns a copy made under the lock, so the caller can compare it while the thread goes on
  // adding values.
  std::vector<uint64_t> Taken() EXCLUDES(mu_) {
    commonpkg::MutexLock lock(&mu_);
    return taken_;
  }

 private:
  commonpkg::Mutex mu_;
  std::vector<uint64_t> taken_ GUARDED_BY(mu_);
  std::jthread thread_;  // last: stopped and joined before the fields above go
};

// Keys add up across deliveries: the fourth body brings just a buffer size and is judged with the
// earlier limit of 10 MiB. A body that does not decode changes nothing, but null clears the keys,
// so that step logs two conversion errors and queues the fallback 360.
TEST(ConfigUpdateWorkerTest, JudgesEveryAnswerOnEverythingReceivedSoFar) {
  CapturedLog log;
  ConfigSizes sizes;
  CompressInterval interval;
  FakeScheduler scheduler(interval);
  std::vector<std::pair<int64_t, int64_t>> updates;  // written by the worker only
  auto deliveries = std::make_shared<HandoffQueue<Delivery>>();
  std::jthread worker([&] {
    RunConfigUpdateWorker(deliveries, sizes, interval,
                          [&](int64_t b, int64_t f) { updates.emplace_back(b, f); });
  });

  const std::string bodies[] = {
      answer("60", "1024", "10"),
      answer("60", "", ""),  // applies the earlier sizes again
      "not json",
      R"({"max-buff-size":2048})",  // the interval 60 is still known
      "null",                       // forgets everything
      answer("90", "1", "1"),
      R"({"max-file-size":0})",
      R"({"max-buff-size":"1"})",
  };
  for (const std::string& body : bodies) {
    ASSERT_TRUE(deliveries->Send(delivery(body)));
  }
  // Close after the last send, then join: the join ends the worker's writes, so the plain vector
  // can be read below without a lock.
  deliveries->Close();
  worker.join();  // returns once its hand-off queue is closed

  const std::vector<std::pair<int64_t, int64_t>> wantUpdates = {
      {1048576, 10485760}, {1048576, 10485760}, {2097152, 10485760}, {1024, 1048576}};
  EXPECT_EQ(updates, wantUpdates);
  // Rejected answers leave the last accepted sizes in place, here 1 KiB and 1 MiB from the sixth
  // body.
  EXPECT_EQ(sizes.bufferSize.load(), 1024);
  EXPECT_EQ(sizes.maxFileSize.load(), 1048576);
  EXPECT_EQ(interval.current.load(), 90u);
  // The worker may finish before the scheduler thread has recorded the last interval, so this has
  // to poll.
  EXPECT_TRUE(eventually([&] { return scheduler.Taken().size() == 3; }));
  EXPECT_EQ(scheduler.Taken(), (std::vector<uint64_t>{60, 360, 90}));
  // The last body logs one line although the remembered file size is still 0: a conversion error
  // ends the check before the sizes are compared with 0.
  const std::vector<std::string> wantLines = {
      "Error Unmarshalling:  invalid character 'o' in literal null at offset 1",
      kBufferConversion,
      kFileConversion,
      kFileNotPositive,
      kBufferConversion,
  };
  EXPECT_EQ(log.Lines(), wantLines);
}

TEST(ConfigUpdateWorkerTest, ValidSizesReachTheWriter) {
  CapturedLog log;
  // Declared before the writer, so the directory outlives it.
  testing::TempDir dir;
  WriterOptions options;
  options.dir = dir.path();
  // The long quiet wait keeps the auto-flusher from writing the buffered record during the test.
  options.quietWait = std::chrono::hours(1);
  // Limits so large that nothing reaches the file until the update shrinks the buffer.
  LogWriter writer(kDumpFileName, int64_t{1} << 40, int64_t{1} << 50, options);
  ConfigSizes sizes;
  CompressInterval interval;
  FakeScheduler scheduler(interval);
  auto deliveries = std::make_shared<HandoffQueue<Delivery>>();
  std::jthread worker([&] { RunConfigUpdateWorker(deliveries, sizes, interval, writer); });

  commonpkg::MsgdumpLog record;
  // With 2000 bytes in one field, a single record is already larger than the 1024-byte buffer set
  // later.
  record.Tid = std::string(2000, 't');
  ASSERT_TRUE(writer.SaveLogEntry({record}).ok());
  EXPECT_FALSE(dir.Exists(kDumpFileName));

  ASSERT_TRUE(deliveries->Send(delivery(answer("60", "1", "1"))));
  deliveries->Close();
  // After the join the new sizes have reached the writer, so the next save is judged by them.
  worker.join();
  // A 1 KiB buffer: the next record of 2000 bytes and more is flushed at once.
  ASSERT_TRUE(writer.SaveLogEntry({record}).ok());
  // Both records together exceed 4000 bytes, so the one buffered before the update was written as
  // well.
  EXPECT_GT(dir.Read(kDumpFileName).size(), 4000u);
}

TEST(StartupConfigWaitTest, NoAnswerGivesDefaultsAndNothingQueued) {
  CapturedLog log;
  ConfigSizes sizes;
  CompressInterval interval;
  auto deliveries = std::make_shared<HandoffQueue<Delivery>>();
  WaitForStartupAnswer(deliveries, sizes, interval, 1ms);

  EXPECT_EQ(log.Lines(),
            (std::vector<std::string>{"Failed to get config values from cm vnf",
                                      "Set default conf values and starting service"}));
  EXPECT_EQ(interval.current.load(), 360u);
  // The previous interval stays 0 and nothing is queued, so the first real answer still counts as
  // a change, even if it is 360.
  EXPECT_EQ(interval.previous.load(), 0u);
  EXPECT_EQ(interval.updates.Peek(), std::nullopt);
  EXPECT_EQ(sizes.bufferSize.load(), kDefaultBuffer);
  EXPECT_EQ(sizes.maxFileSize.load(), kDefaultFile);
}

// Bodies that fail to decode are logged and skipped, and the first one that decodes is applied and
// ends the wait. The fourth delivery therefore finds no receiver.
TEST(StartupConfigWaitTest, UndecodableDeliveriesUseUpWaitsAndFirstAnswerEndsIt) {
  CapturedLog log;
  ConfigSizes sizes;
  CompressInterval interval;
  auto deliveries = std::make_shared<HandoffQueue<Delivery>>();
  std::vector<bool> taken;  // written by the sender only
  std::jthread sender([&] {
    for (const char* body : {"garbage", "[1]", R"({"intervals-in-minutes-to-compress":60,
        "max-buff-size":1024,"max-file-size":10})",
                             "{}"}) {
      taken.push_back(deliveries->Send(delivery(body)));
    }
  });
  // Deliveries come at once, so the long wait would only show if the answer did not end it.
  const auto start = std::chrono::steady_clock::now();
  WaitForStartupAnswer(deliveries, sizes, interval, 30s);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  // The sender is still waiting in its fourth Send(); closing makes that call return false, and
  // without it the join would hang.
  deliveries->Close();
  sender.join();

  EXPECT_EQ(taken, (std::vector<bool>{true, true, true, false}));
  EXPECT_EQ(log.Lines(),
            (std::vector<std::string>{
                "Error Unmarshalling:  invalid character 'g' looking for beginning of value at "
                "offset 0",
                "Error Unmarshalling:  cannot decode a JSON array into an object"}));
  EXPECT_EQ(interval.current.load(), 60u);
  EXPECT_EQ(interval.previous.load(), 60u);
  EXPECT_EQ(interval.updates.Peek(), std::optional<uint64_t>(60));
  EXPECT_EQ(sizes.bufferSize.load(), 1048576);
  EXPECT_EQ(sizes.maxFileSize.load(), 10485760);
}

// The wait has ten turns, and a body that fails to decode uses one up. The eleventh send is
// refused once the queue is closed, and the outcome is the same as with no answer.
TEST(StartupConfigWaitTest, TenUndecodableDeliveriesEndTheWait) {
  CapturedLog log;
  ConfigSizes sizes;
  CompressInterval interval;
  auto deliveries = std::make_shared<HandoffQueue<Delivery>>();
  int takenCount = 0;  // written by the sender only
  std::jthread sender([&] {
    for (int i = 0; i < 11; ++i) {
      if (deliveries->Send(delivery("{"))) ++takenCount;
    }
  });
  WaitForStartupAnswer(deliveries, sizes, interval, 30s);
  deliveries->Close();
  sender.join();

  EXPECT_EQ(takenCount, 10);
  std::vector<std::string> want(10, "Error Unmarshalling:  unexpected end of JSON input");
  want.push_back("Failed to get config values from cm vnf");
  want.push_back("Set default conf values and starting service");
  EXPECT_EQ(log.Lines(), want);
  EXPECT_EQ(interval.current.load(), 360u);
  EXPECT_EQ(interval.updates.Peek(), std::nullopt);
}

// An object without the expected keys, or null, still counts as an answer. Unlike the timeout
// path, it is applied: both sizes log a conversion error, and the fallback 360 is queued and
// becomes the previous interval.
TEST(StartupConfigWaitTest, AnswerWithoutKnownKeysStillEndsTheWait) {
  struct Case {
    std::string body;
  };
  for (const Case& c : {Case{"{}"}, Case{"null"}, Case{R"({"other":1})"}}) {
    SCOPED_TRACE(c.body);
    CapturedLog log;
    ConfigSizes sizes;
    CompressInterval interval;
    auto deliveries = std::make_shared<HandoffQueue<Delivery>>();
    std::jthread sender([&] { (void)deliveries->Send(delivery(c.body)); });
    WaitForStartupAnswer(deliveries, sizes, interval, 30s);

    EXPECT_EQ(log.Lines(), (std::vector<std::string>{kBufferConversion, kFileConversion}));
    EXPECT_EQ(interval.current.load(), 360u);
    EXPECT_EQ(interval.previous.load(), 360u);
    EXPECT_EQ(interval.updates.Peek(), std::optional<uint64_t>(360));
    EXPECT_EQ(sizes.bufferSize.load(), kDefaultBuffer);
    EXPECT_EQ(sizes.maxFileSize.load(), kDefaultFile);
  }
}

TEST(StartupConfigWaitTest, ClosedQueueLetsEveryWaitPassThenDefaults) {
  // A closed queue means the connection is gone; the close watcher ends the process, so
  // the wait must not end early and log over its line.
  CapturedLog log;
  ConfigSizes sizes;
  CompressInterval interval;
  auto deliveries = std::make_shared<HandoffQueue<Delivery>>();
  deliveries->Close();
  const auto start = std::chrono::steady_clock::now();
  WaitForStartupAnswer(deliveries, sizes, interval, 20ms);
  // Ten waits of 20 ms make 200 ms, although a receive on a closed queue has nothing to wait for.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
  EXPECT_EQ(log.Lines(),
            (std::vector<std::string>{"Failed to get config values from cm vnf",
                                      "Set default conf values and starting service"}));
  EXPECT_EQ(interval.current.load(), 360u);
}

}  // namespace
}  // namespace vardok
