#include "tool/vardok/metrics_file.h"

#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <thread>

#include "common/handoff_queue.h"
#include "fmt/format.h"
#include "gtest/gtest.h"
#include "testing/metrics_parse.h"
#include "testing/test_support.h"
#include "tool/vardok/archive_scheduler.h"
#include "tool/vardok/consumers.h"
#include "tool/vardok/log_writer.h"

namespace vardok {
namespace {

using namespace std::chrono_literals;
using commonpkg::Delivery;
using commonpkg::DeliveryQueue;
using commonpkg::HandoffQueue;
using testing::CapturedLog;
using testing::ParseMetricsFile;
using testing::TempDir;

// Samples of a metrics file, as testing::ParseMetricsFile gives them.
using Parsed = std::map<std::string, double>;

TEST(MetricsTextTest, EveryValueUnderItsConventionalNameAndType) {
  StatusSnapshot s;
  s.recordsStored = 1234567;
  s.bytesWritten = 5368709;
  s.recordsDropped = 12;
  s.decodeFailures = 3;
  s.storeFailures = 4;
  s.flushFailures = 5;
  s.configRequestsUnsent = 2;
  s.archiveCyclesOk = 7;
  s.archiveCyclesFailed = 1;
  s.lastArchiveBytes = 987654;
  s.lastFlush = std::chrono::system_clock::from_time_t(1797429785) + 250ms;
  s.lastArchive = std::chrono::system_clock::from_time_t(1797422430);
  s.startTime = std::chrono::system_clock::from_time_t(1797400000) + 5ms;
  s.heldBytes = 8 << 20;
  s.unwrittenBytes = 3 << 20;
  s.readingPaused = true;
  s.diskFull = true;
  s.bufferSize = 512000;
  s.maxFileSize = 314572800;
  s.compressInterval = 360;
  TempDir dir;
  ASSERT_TRUE(WriteMetricsFile(dir.path(), MetricsText(s)).ok());
  std::map<std::string, std::string> types;
  const Parsed got = ParseMetricsFile(dir.path() + kMetricsFileName, &types);
  EXPECT_EQ(got, (Parsed{
                     {"vardok_records_stored_total", 1234567},
                     {"vardok_written_bytes_total", 5368709},
                     {"vardok_records_dropped_total", 12},
                     {"vardok_undecodable_bodies_total", 3},
                     {"vardok_store_failures_total", 4},
                     {"vardok_flush_failures_total", 5},
                     {"vardok_last_flush_timestamp_seconds", 1797429785.25},
                     {"vardok_archive_cycles_total{result=ok}", 7},
                     {"vardok_archive_cycles_total{result=failed}", 1},
                     {"vardok_last_archive_timestamp_seconds", 1797422430},
                     {"vardok_last_archive_size_bytes", 987654},
                     {"vardok_held_bytes", 8 << 20},
                     {"vardok_unwritten_bytes", 3 << 20},
                     {"vardok_reading_paused", 1},
                     {"vardok_disk_full", 1},
                     {"vardok_config_requests_unsent_total", 2},
                     {"vardok_buffer_size_bytes", 512000},
                     {"vardok_max_file_size_bytes", 314572800},
                     {"vardok_compress_interval_seconds", 21600},
                     {"vardok_start_time_seconds", 1797400000.005},
                 }));
  // Counters are the families whose samples end in _total; everything else is a gauge.
  for (const auto& [family, type] : types) {
    SCOPED_TRACE(family);
    EXPECT_EQ(type, got.count(family + "_total") + got.count(family + "_total{result=ok}") > 0
                        ? "counter"
                        : "gauge");
  }
  EXPECT_EQ(types.size(), 19u);  // one family per value above, the cycles' two in one
}

TEST(WriteMetricsFileTest, ReplacesTheFileWholeReadableByOthers) {
  TempDir dir;
  const mode_t old = ::umask(077);  // the unit's umask
  const std::string path = dir.path() + kMetricsFileName;
  // Without a trailing slash, as the variable is usually written.
  const std::string bare = dir.path().substr(0, dir.path().size() - 1);
  EXPECT_TRUE(WriteMetricsFile(bare, "a 1\n").ok());
  EXPECT_TRUE(WriteMetricsFile(bare, "b 2\n").ok());
  ::umask(old);
  EXPECT_EQ(dir.Read(kMetricsFileName), "b 2\n");
  EXPECT_FALSE(dir.Exists(kMetricsTempName));
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST(WriteMetricsFileTest, NeverWritesThroughANameSomeonePlantedInTheDirectory) {
  // Whoever can write the directory may put a link, or a file of their own, at either
  // name before a write: the service replaces the name, never what it points at.
  struct Case {
    const char* name;
    const char* planted;
    bool hardLink;  // a hard link to the outside file; else a symbolic one
  };
  const Case cases[] = {
      {"symbolic link at the temporary name", kMetricsTempName, false},
      {"hard link at the temporary name", kMetricsTempName, true},
      {"symbolic link at the file's name", kMetricsFileName, false},
      {"hard link at the file's name", kMetricsFileName, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ASSERT_EQ(::mkdir((dir.path() + "metrics").c_str(), 0755), 0);
    const std::string outside = dir.Write("msgdump.bin.1", "500 records");
    ASSERT_EQ(::chmod(outside.c_str(), 0600), 0);
    const std::string planted = dir.path() + "metrics/" + c.planted;
    if (c.hardLink) {
      ASSERT_EQ(::link(outside.c_str(), planted.c_str()), 0);
    } else {
      ASSERT_EQ(::symlink(outside.c_str(), planted.c_str()), 0);
    }
    EXPECT_TRUE(WriteMetricsFile(dir.path() + "metrics", "a 1\n").ok());
    EXPECT_EQ(dir.Read("msgdump.bin.1"), "500 records");
    struct stat st;
    ASSERT_EQ(::stat(outside.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(dir.Read(std::string("metrics/") + kMetricsFileName), "a 1\n");
    ASSERT_EQ(::lstat((dir.path() + "metrics/" + kMetricsFileName).c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_nlink, 1u);
    EXPECT_FALSE(dir.Exists(std::string("metrics/") + kMetricsTempName));
  }
}

TEST(WriteMetricsFileTest, DirectoryThatIsASymbolicLinkIsNotWritten) {
  // Whoever can write the directory's parent could swap the directory for a link to
  // any directory root can write.
  TempDir dir;
  ASSERT_EQ(::mkdir((dir.path() + "elsewhere").c_str(), 0755), 0);
  ASSERT_EQ(::symlink("elsewhere", (dir.path() + "textfile").c_str()), 0);
  for (const std::string& path : {dir.path() + "textfile", dir.path() + "textfile/"}) {
    EXPECT_EQ(WriteMetricsFile(path, "a 1\n").text(),
              "open " + dir.path() + "textfile/vardok.prom.tmp: Not a directory");
  }
  EXPECT_FALSE(dir.Exists("elsewhere/vardok.prom"));
  EXPECT_FALSE(dir.Exists("elsewhere/vardok.prom.tmp"));
}

TEST(RunMetricsWriterTest, RefusesADirectoryOthersCanWriteWithOneLine) {
  // Only root and the service's user (here both root) may change the directory's
  // entries; a sticky directory lets others add names but not replace the service's.
  struct Case {
    mode_t mode;
    uid_t owner;
    bool refused;
  };
  const Case cases[] = {
      {0755, 0, false}, {01777, 0, false},  {0777, 0, true},     {0775, 0, true},
      {0757, 0, true},  {0755, 4242, true}, {01777, 4242, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("mode {:04o} owner {}", c.mode, c.owner));
    TempDir dir;
    const std::string target = dir.path() + "textfile";
    ASSERT_EQ(::mkdir(target.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(target.c_str(), c.mode), 0);
    ASSERT_EQ(::chown(target.c_str(), c.owner, 0), 0);
    CapturedLog log;
    std::atomic<bool> ended{false};
    std::jthread writer([&](std::stop_token stop) {
      RunMetricsWriter(
          target, 1ms, [] { return StatusSnapshot{}; }, stop);
      ended = true;
    });
    if (!c.refused) {
      ASSERT_TRUE(testing::eventually([&] { return dir.Exists("textfile/vardok.prom"); }, 5s));
      EXPECT_EQ(log.Lines(), std::vector<std::string>{});
      continue;
    }
    // Metrics are off: the writer ends by itself after its one line.
    ASSERT_TRUE(testing::eventually([&] { return ended.load(); }, 5s));
    EXPECT_FALSE(dir.Exists("textfile/vardok.prom"));
    EXPECT_FALSE(dir.Exists("textfile/vardok.prom.tmp"));
    EXPECT_EQ(log.Lines(),
              std::vector<std::string>{fmt::format(
                  "Failed to write metrics file. Error: directory {} can be written by users "
                  "other than root and the service's user (owner {}, mode {:04o}); metrics "
                  "file turned off",
                  target, c.owner, c.mode)});
  }
}

// A directory that is missing is reported once, not every interval, and again only
// after writing has worked in between.
TEST(RunMetricsWriterTest, LogsAFailureOncePerEpisode) {
  TempDir dir;
  const std::string target = dir.path() + "textfile";
  CapturedLog log;
  std::atomic<int> snapshots{0};
  std::jthread writer([&](std::stop_token stop) {
    RunMetricsWriter(
        target, 5ms,
        [&] {
          ++snapshots;
          return StatusSnapshot{};
        },
        stop);
  });
  const auto afterWrites = [&](int n) {
    const int until = snapshots + n;
    return testing::eventually([&] { return snapshots >= until; }, 5s);
  };
  ASSERT_TRUE(afterWrites(5));
  std::filesystem::create_directory(target);
  ASSERT_TRUE(testing::eventually([&] { return dir.Exists("textfile/vardok.prom"); }, 5s));
  // The writer may rename its temporary file while the directory's entries are removed,
  // which fails that removal: removed again until the directory is gone.
  ASSERT_TRUE(testing::eventually(
      [&] {
        std::error_code ec;
        std::filesystem::remove_all(target, ec);
        return !ec && !dir.Exists("textfile");
      },
      5s));
  ASSERT_TRUE(afterWrites(5));
  writer.request_stop();
  writer.join();
  const std::string missing = "Failed to write metrics file. Error: open " + target +
                              "/vardok.prom.tmp: No such file or directory";
  // The directory may go between the temporary file's opening and its renaming.
  const std::string renamed = "Failed to write metrics file. Error: rename " + target +
                              "/vardok.prom.tmp " + target +
                              "/vardok.prom: No such file or directory";
  const std::vector<std::string> lines = log.Lines();
  ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[0], missing);
  EXPECT_TRUE(lines[1] == missing || lines[1] == renamed) << lines[1];
}

// Waits until the metrics file shows each of want's samples moved from before by its
// amount.
::testing::AssertionResult movedBy(const std::string& file, const Parsed& before,
                                   const Parsed& want) {
  Parsed now;
  const bool ok = testing::eventually(
      [&] {
        now = ParseMetricsFile(file);
        for (const auto& [name, delta] : want) {
          if (now[name] - before.at(name) != delta) return false;
        }
        return true;
      },
      5s);
  return ok ? ::testing::AssertionSuccess()
            : ::testing::AssertionFailure() << "file:\n"
                                            << testing::ReadFile(file);
}

// Archive cycles: failing ones while a directory stands where a rotated file should be,
// then ones that pack a rotated file, with the archive's size and the interval the
// scheduler counts.
void checkArchiveCycleCounters(LogWriter& writer, TempDir& dumps, const std::string& file,
                               const Parsed& before) {
  CompressInterval interval;
  interval.current = 40;  // 80 ms
  const auto runCyclesUntil = [&](const std::string& name, double atLeast) {
    std::jthread scheduler(
        [&](std::stop_token stop) { RunArchiveScheduler(writer, interval, stop, /*minute=*/2ms); });
    return testing::eventually(
        [&] { return ParseMetricsFile(file)[name] - before.at(name) >= atLeast; }, 5s);
  };
  std::filesystem::create_directory(dumps.path() + "msgdump.bin.1");
  EXPECT_TRUE(runCyclesUntil("vardok_archive_cycles_total{result=failed}", 1));
  EXPECT_EQ(ParseMetricsFile(file)["vardok_archive_cycles_total{result=ok}"],
            before.at("vardok_archive_cycles_total{result=ok}"));
  std::filesystem::remove(dumps.path() + "msgdump.bin.1");
  dumps.Write("msgdump.bin.1", std::string(5000, 'x'));
  EXPECT_TRUE(runCyclesUntil("vardok_archive_cycles_total{result=ok}", 1));
  const Parsed archived = ParseMetricsFile(file);
  EXPECT_GT(archived.at("vardok_last_archive_size_bytes"), 0);
  EXPECT_EQ(archived.at("vardok_compress_interval_seconds"), 40 * 60);
  EXPECT_GT(archived.at("vardok_last_archive_timestamp_seconds"),
            static_cast<double>(::time(nullptr) - 60));
}

// The file follows what the service does: records stored and written, bodies that are
// not dumps, flushes and stores that fail, and archive cycles.
TEST(RunMetricsWriterTest, CountersMoveWithTrafficAndFaults) {
  TempDir dumps;
  TempDir metrics;
  CapturedLog log;  // the faults' lines
  WriterOptions options{.dir = dumps.path()};
  // A buffer of one byte: every store flushes.
  LogWriter writer(kDumpFileName, 1, kDefaultMaxFileSize, options);
  DeliveryQueue deliveries = std::make_shared<HandoffQueue<Delivery>>();
  std::jthread consumer([&] { RunMsgdumpConsumer(*FindMsgdumpModule("nm"), deliveries, writer); });
  struct Closer {
    DeliveryQueue q;
    ~Closer() { q->Close(); }  // before the consumer is joined, on every way out
  } closer{deliveries};
  const auto send = [&](const std::string& body) {
    Delivery d;
    d.body = body;
    EXPECT_TRUE(deliveries->Send(std::move(d)));
  };
  std::jthread metricsThread([&](std::stop_token stop) {
    RunMetricsWriter(
        metrics.path(), 5ms,
        [] { return TakeSnapshot(commonpkg::TheServiceStats(), commonpkg::BusStats{}); }, stop);
  });
  const std::string file = metrics.path() + kMetricsFileName;
  ASSERT_TRUE(testing::eventually([&] { return metrics.Exists(kMetricsFileName); }, 5s));
  // The counters are the process's: what this test does shows as differences.
  const Parsed before = ParseMetricsFile(file);
  const auto moved = [&](const Parsed& want) { return movedBy(file, before, want); };

  const std::string record = R"({"t":"T","tm":"1","fr":1,"to":2,"pc":0})";
  send("[" + record + "," + record + "," + record + "]");
  send("[{");
  EXPECT_TRUE(
      moved({{"vardok_records_stored_total", 3},
             {"vardok_written_bytes_total", static_cast<double>(dumps.Read(kDumpFileName).size())},
             {"vardok_undecodable_bodies_total", 1},
             {"vardok_flush_failures_total", 0},
             {"vardok_store_failures_total", 0}}));
  EXPECT_GT(ParseMetricsFile(file)["vardok_last_flush_timestamp_seconds"],
            static_cast<double>(::time(nullptr) - 60));

  // A directory where the dump file should be: the flush fails, and so does the store.
  std::filesystem::rename(dumps.path() + kDumpFileName, dumps.path() + "kept");
  std::filesystem::create_directory(dumps.path() + kDumpFileName);
  send("[" + record + "]");
  // The record waits in the buffer: its pair is unwritten.
  const double pair = static_cast<double>(dumps.Read("kept").size() / 3);
  EXPECT_TRUE(moved({{"vardok_records_stored_total", 4},
                     {"vardok_flush_failures_total", 1},
                     {"vardok_store_failures_total", 1},
                     {"vardok_unwritten_bytes", pair}}));
  std::filesystem::remove(dumps.path() + kDumpFileName);
  ASSERT_TRUE(writer.Close().ok());
  EXPECT_TRUE(moved({{"vardok_unwritten_bytes", 0}}));

  checkArchiveCycleCounters(writer, dumps, file, before);
}

}  // namespace
}  // namespace vardok
