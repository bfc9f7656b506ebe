// vardok-dump over archives made by the service's own archive cycle: the filters an
// operator uses to follow one transaction across several archives and the dump file.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "common/msgdump_log.h"
#include "testing/service_process.h"
#include "testing/test_support.h"
#include "tool/vardok/log_writer.h"

namespace vardok {
namespace {

using std::chrono::system_clock;

// Stores a few records through LogWriter under a hand-moved clock, compresses twice, then runs the
// dump binary on the resulting files and compares its output as exact text. record() decodes a
// JSON body into the writer's input, while line() spells the output expected for the same
// arguments, so the two must stay in step. Index building has to precede the filter cases, which
// query each filter with and without indexes.
commonpkg::MsgdumpLog record(const std::string& tid, int64_t timeNs, uint16_t from, uint16_t to) {
  std::vector<commonpkg::MsgdumpLog> out;
  const std::string body = R"([{"t":")" + tid + R"(","tm":")" + std::to_string(timeNs) +
                           R"(","fr":)" + std::to_string(from) + R"(,"to":)" + std::to_string(to) +
                           R"(,"pc":0,"ms":{"TID":")" + tid + R"("}}])";
  EXPECT_TRUE(commonpkg::DecodeMsgdumpLogs(body, &out).ok()) << body;
  // at() throws if decoding yielded no record, since the EXPECT above does not stop the function.
  return out.at(0);
}

std::string line(const std::string& tid, int64_t timeNs, int from, int to) {
  return R"({"t":")" + tid + R"(","tm":")" + std::to_string(timeNs) + R"(","fr":)" +
         std::to_string(from) + R"(,"to":)" + std::to_string(to) + R"(,"pc":0,"ms":{"TID":")" +
         tid + "\"}}\n";
}

TEST(DumpArchivesTest, FiltersFollowATransactionAcrossArchivesAndTheDumpFile) {
  testing::TempDir dir;
  // Two archive cycles a day apart, then records left in the dump file.
  system_clock::time_point now{std::chrono::seconds(1740816000)};  // 2025-03-01 08:00 UTC
  WriterOptions options;
  options.dir = dir.path();
  // Captures now by reference, so advancing the variable later moves the writer's clock too.
  options.now = [&now] { return now; };
  LogWriter writer(kDumpFileName, 0, kDefaultMaxFileSize, options);

  // The same instant as now, in nanoseconds. Record times don't follow the clock: the second cycle
  // runs a day later, yet its records are stamped t0 plus one and two hours.
  const int64_t t0 = 1740816000000000000;
  const int64_t hour = 3600000000000;
  ASSERT_TRUE(writer.SaveLogEntry({record("A", t0, 1, 2), record("B", t0 + 1, 2, 4)}).ok());
  ASSERT_TRUE(writer.compressLogFiles(kDumpFileName).ok());
  now += std::chrono::hours(24);
  ASSERT_TRUE(
      writer.SaveLogEntry({record("A", t0 + hour, 2, 1), record("C", t0 + 2 * hour, 4, 2)}).ok());
  ASSERT_TRUE(writer.compressLogFiles(kDumpFileName).ok());
  // No compression follows, so this record stays in msgdump.bin.
  ASSERT_TRUE(writer.SaveLogEntry({record("A", t0 + 3 * hour, 1, 5)}).ok());

  std::vector<std::string> archives;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    if (e.path().extension() == ".gz") archives.push_back(e.path().string());
  }
  // Directory iteration order is unspecified, and the expected output depends on the order of the
  // files.
  std::sort(archives.begin(), archives.end());
  ASSERT_EQ(archives.size(), 2u);
  const std::string files = archives[0] + " " + archives[1] + " " + dir.path() + "msgdump.bin";
  const std::string dump = testing::VardokDumpBinary();

  struct Case {
    std::string args;
    std::string want;
  };
  // The time window shows the bounds: t0 + 1 h is exactly 09:00 and is included, t0 + 3 h is
  // exactly 11:00 and is left out. Modules match by name or number (radius is 2, pppoe is 4), and
  // combined filters must all hold.
  const Case cases[] = {
      {"--tid A",
       line("A", t0, 1, 2) + line("A", t0 + hour, 2, 1) + line("A", t0 + 3 * hour, 1, 5)},
      {"--from radius", line("B", t0 + 1, 2, 4) + line("A", t0 + hour, 2, 1)},
      {"--to 2 --from pppoe", line("C", t0 + 2 * hour, 4, 2)},
      {"--since 2025-03-01T09:00:00Z --until 2025-03-01T11:00:00Z",
       line("A", t0 + hour, 2, 1) + line("C", t0 + 2 * hour, 4, 2)},
      {"--tid A --since " + std::to_string(t0 + 2 * hour), line("A", t0 + 3 * hour, 1, 5)},
  };
  // The same answers from a scan and through the archives' search indexes.
  testing::TempDir index;
  // Three files are passed but two indexed: the dump file gets no index. The elapsed time varies,
  // hence the regex.
  const std::string indexed =
      testing::RunCommand(dump + " --index --index-dir " + index.path() + " " + files);
  EXPECT_TRUE(std::regex_match(
      indexed,
      std::regex(
          R"(vardok-dump: indexed 2 files \(2 new\), removed 0 stale indexes in [0-9.]+ s\n)")))
      << indexed;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    EXPECT_EQ(testing::RunCommand(dump + " --no-index " + c.args + " " + files), c.want);
    EXPECT_EQ(
        testing::RunCommand(dump + " --index-dir " + index.path() + " " + c.args + " " + files),
        c.want);
  }
}

}  // namespace
}  // namespace vardok
