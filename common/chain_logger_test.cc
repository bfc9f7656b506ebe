/*
 * Drives ProtoChainLogger and reads the result back through DrainStructuredLog, checking the
 * severity label, the joined text, the time stamp and the behaviour of a full queue. The queue
 * belongs to the whole process, so the fixture empties it before each test. The tests then match
 * records to calls by position, which relies on the queue handing records out oldest first.
 */
#include "common/chain_logger.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace commonpkg {
namespace {

class ChainLoggerTest : public ::testing::Test {
 protected:
  void SetUp() override { (void)DrainStructuredLog(); }  // records of earlier tests
};

TEST_F(ChainLoggerTest, SeverityBecomesElevenCharacterLabel) {
  struct Case {
    int severity;
    const char* label;
  };
  // Covers 0 to 7 and then values outside that range on both sides, which share one label. The
  // padding blanks are part of the expected value. The smallest int is written as a subtraction
  // because the literal 2147483648 does not fit a 32-bit int.
  const Case cases[] = {
      {0, " EMERGENCY "},
      {1, "   ALERT   "},
      {2, " CRITICAL  "},
      {3, "   ERROR   "},
      {4, "  WARNING  "},
      {5, "  NOTICE   "},
      {6, "   INFO    "},
      {7, "   DEBUG   "},
      {8, "  UNKNOWN  "},
      {-1, "  UNKNOWN  "},
      {-2147483647 - 1, "  UNKNOWN  "},
      {1000, "  UNKNOWN  "},
  };
  for (const Case& c : cases) {
    ProtoChainLogger(c.severity, "common", "text", {});
  }
  const std::vector<logvnf_pb::Log_msg> records = DrainStructuredLog();
  // An ASSERT, because the loop below indexes cases by record position and would run past the
  // array if there were more records than cases.
  ASSERT_EQ(records.size(), std::size(cases));
  for (size_t i = 0; i < records.size(); ++i) {
    SCOPED_TRACE(cases[i].severity);
    EXPECT_EQ(records[i].severity(), cases[i].label);
    EXPECT_EQ(records[i].severity().size(), 11u);
  }
}

TEST_F(ChainLoggerTest, MessageJoinsTextSeparatorAndExtras) {
  struct Case {
    std::string text;
    std::vector<std::string> extra;
    std::string want;
  };
  // The separator is there even without extras, so the first message ends in " | ". Two empty
  // extras still get one ", " between them. Separators inside the inputs are copied as they are,
  // so a message cannot be split back into its parts with certainty.
  const Case cases[] = {
      {"Failed to publish conf request. Error: closed",
       {},
       "Failed to publish conf request. Error: closed | "},
      {"t", {"x"}, "t | x"},
      {"t", {"x", "y"}, "t | x, y"},
      {"", {"", ""}, " | , "},
      {"a | b", {"c, d", "e"}, "a | b | c, d, e"},
  };
  for (const Case& c : cases) {
    ProtoChainLogger(2, "common", c.text, c.extra);
  }
  const std::vector<logvnf_pb::Log_msg> records = DrainStructuredLog();
  ASSERT_EQ(records.size(), std::size(cases));
  for (size_t i = 0; i < records.size(); ++i) {
    EXPECT_EQ(records[i].msg(), cases[i].want);
  }
}

TEST_F(ChainLoggerTest, RecordCarriesTimeLogIdAndEmptyProcess) {
  const auto before = std::chrono::system_clock::now();
  ProtoChainLogger(2, "common", "text", {});
  const auto after = std::chrono::system_clock::now();

  const std::vector<logvnf_pb::Log_msg> records = DrainStructuredLog();
  ASSERT_EQ(records.size(), 1u);
  const logvnf_pb::Log_msg& r = records[0];
  EXPECT_EQ(r.logid(), "common");
  EXPECT_EQ(r.process(), "");
  ASSERT_TRUE(r.has_tm_logged());
  EXPECT_GE(r.tm_logged().nanos(), 0);
  EXPECT_LT(r.tm_logged().nanos(), 1000000000);
  // The cast drops anything finer than the clock's tick. That cannot move logged below before,
  // which is itself a whole number of ticks.
  const auto logged = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(r.tm_logged().seconds()) +
          std::chrono::nanoseconds(r.tm_logged().nanos())));
  EXPECT_LE(before, logged);
  EXPECT_LE(logged, after);
}

TEST_F(ChainLoggerTest, FullQueueKeepsOldestAndReturnsWithoutConsumer) {
  // The counter runs for the life of the process and draining does not reset it, so the test
  // compares a difference.
  const uint64_t droppedBefore = DroppedStructuredLogRecords();
  const size_t extra = 50;
  // Nothing drains while these are handed over; every call must return by itself.
  for (size_t i = 0; i < kStructuredLogCapacity + extra; ++i) {
    ProtoChainLogger(6, "common", std::to_string(i), {});
  }
  // 1024 + 50 = 1074 calls meet an empty queue with 1024 places, which leaves 50 dropped.
  EXPECT_EQ(DroppedStructuredLogRecords() - droppedBefore, extra);

  std::vector<logvnf_pb::Log_msg> records = DrainStructuredLog();
  ASSERT_EQ(records.size(), kStructuredLogCapacity);
  // Each message is the loop index plus the separator, so the kept records run from "0 | " to
  // "1023 | ".
  EXPECT_EQ(records.front().msg(), "0 | ");
  EXPECT_EQ(records.back().msg(), std::to_string(kStructuredLogCapacity - 1) + " | ");

  // Draining makes room again.
  ProtoChainLogger(6, "common", "after", {});
  records = DrainStructuredLog();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].msg(), "after | ");
}

}  // namespace
}  // namespace commonpkg
