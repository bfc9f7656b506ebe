#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <thread>

#include "common/fd.h"
#include "common/service_stats.h"
#include "testing/test_support.h"
#include "testing/tmpfs.h"
#include "tool/vardok/log_writer.h"
#include "tool/vardok/log_writer_fixture.h"

namespace vardok {
namespace {

using commonpkg::MsgdumpLog;
using namespace std::chrono_literals;
using namespace testing;  // the writer's fixture and the support of all tests

TEST(LogWriterTest, ErrorTextsNestDownToTheSystem) {
  struct Case {
    const char* name;
    std::string fileName;
    std::function<std::string(const TempDir&)> setUp;  // returns the writer's directory
    int64_t limit;
    std::function<std::string(const std::string&)> want;  // from the dump file's path
  };
  const std::string longName(254, 'n');  // its rotated names exceed NAME_MAX
  const Case cases[] = {
      {"open fails on a directory", kDumpFileName,
       [](const TempDir& d) {
         std::filesystem::create_directory(d.path() + kDumpFileName);
         return d.path();
       },
       kLargeLimit,
       [](const std::string& p) {
         return "failed to flush buffer to file: failed to open file: open " + p +
                ": Is a directory";
       }},
      {"status query fails under a regular file", kDumpFileName,
       [](const TempDir& d) { return d.Touch("plain") + "/"; }, kLargeLimit,
       [](const std::string& p) {
         return "failed to flush buffer to file: failed to rotate file: failed to get file "
                "info: stat " +
                p + ": Not a directory";
       }},
      {"no rotated name can exist", longName,
       [&](const TempDir& d) {
         d.Touch(longName);
         return d.path();
       },
       0,
       [](const std::string& p) {
         return "failed to flush buffer to file: failed to rotate file: failed to rotate "
                "file: stat " +
                p + ".1: File name too long";
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    WriterOptions options = Options(dir);
    options.dir = c.setUp(dir);
    LogWriter writer(c.fileName, 0, c.limit, options);
    EXPECT_EQ(writer.SaveLogEntry({Record("a")}).text(), c.want(options.dir + c.fileName));
  }
}

TEST(LogWriterTest, FailedOpenKeepsTheWholeListForTheNextFlush) {
  TempDir dir;
  const std::string dump = dir.path() + kDumpFileName;
  std::filesystem::create_directory(dump);
  LogWriter writer(kDumpFileName, 2 * kPair, kLargeLimit, Options(dir));

  // The flush after b fails: the call reports it, and c is stored all the same.
  const commonpkg::Error err = writer.SaveLogEntry({Record("a"), Record("b"), Record("c")});
  EXPECT_EQ(err.text(), "failed to flush buffer to file: failed to open file: open " + dump +
                            ": Is a directory");
  std::filesystem::remove(dump);
  ASSERT_TRUE(writer.SaveLogEntry({Record("d")}).ok());
  EXPECT_EQ(dir.Read(kDumpFileName), Pairs({Record("a"), Record("b"), Record("c"), Record("d")}));
}

TEST(LogWriterTest, PendingCountsTheBufferUntilAGoodFlush) {
  // What a stop that gives up reports as abandoned: a failed flush abandons nothing yet.
  TempDir dir;
  const std::string dump = dir.path() + kDumpFileName;
  LogWriter writer(kDumpFileName, kLargeLimit, kLargeLimit, Options(dir));
  const auto pending = [&] {
    const LogWriter::Unwritten u = writer.Pending();
    return std::vector<uint64_t>{u.records, u.bytes, u.stores};
  };
  EXPECT_EQ(pending(), (std::vector<uint64_t>{0, 0, 0}));
  ASSERT_TRUE(writer.SaveLogEntry(Records(3)).ok());
  EXPECT_EQ(pending(), (std::vector<uint64_t>{3, static_cast<uint64_t>(3 * kPair), 0}));
  std::filesystem::create_directory(dump);
  EXPECT_FALSE(writer.Close().ok());
  EXPECT_EQ(pending(), (std::vector<uint64_t>{3, static_cast<uint64_t>(3 * kPair), 0}));
  std::filesystem::remove(dump);
  ASSERT_TRUE(writer.Close().ok());
  EXPECT_EQ(pending(), (std::vector<uint64_t>{0, 0, 0}));
}

TEST(LogWriterTest, StoresRetryAFailedFlushOnlyAfterTheRetryWait) {
  TempDir dir;
  const std::string dump = dir.path() + kDumpFileName;
  std::filesystem::create_directory(dump);
  WriterOptions options = Options(dir);
  options.flushRetryWait = 1h;
  LogWriter writer(kDumpFileName, 0, kLargeLimit, options);
  const std::string openError =
      "failed to flush buffer to file: failed to open file: open " + dump + ": Is a directory";

  EXPECT_EQ(writer.SaveLogEntry({Record("a")}).text(), openError);
  // The cause is gone, but within the retry wait a store does not touch the file: it
  // keeps its records and reports the failure that holds them back.
  std::filesystem::remove(dump);
  EXPECT_EQ(writer.SaveLogEntry({Record("b"), Record("c")}).text(), openError);
  EXPECT_FALSE(dir.Exists(kDumpFileName));
  // Other flushes are not held back; everything kept is written once, in order.
  ASSERT_TRUE(writer.Close().ok());
  EXPECT_EQ(dir.Read(kDumpFileName), Pairs(Records(3)));
  ASSERT_TRUE(writer.SaveLogEntry({Record("d")}).ok());
  EXPECT_EQ(dir.Read(kDumpFileName), Pairs(Records(4)));
}

TEST(LogWriterTest, WriteFailingPartWayLeavesOnlyWholePairs) {
  TempDir dir;
  LogWriter writer(kDumpFileName, kLargeLimit, kLargeLimit, Options(dir));
  ASSERT_TRUE(writer.SaveLogEntry({Record("a")}).ok());
  ASSERT_TRUE(writer.Close().ok());
  ASSERT_TRUE(writer.SaveLogEntry({Record("b"), Record("c"), Record("d")}).ok());

  const std::vector<std::string> got = InChild([&]() -> std::vector<std::string> {
    // Room for the pair already there and half of the next one.
    ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = {static_cast<rlim_t>(kPair + kPair / 2), RLIM_INFINITY};
    if (::setrlimit(RLIMIT_FSIZE, &small) != 0) return {"setrlimit failed"};
    std::vector<std::string> out = {writer.Close().text(), dir.Read(kDumpFileName)};
    struct rlimit none = {RLIM_INFINITY, RLIM_INFINITY};
    if (::setrlimit(RLIMIT_FSIZE, &none) != 0) return {"setrlimit failed"};
    const commonpkg::Error retry = writer.Close();
    out.push_back(retry.ok() ? "ok" : retry.text());
    return out;
  });
  ASSERT_EQ(got.size(), 3u) << ::testing::PrintToString(got);
  EXPECT_EQ(got[0], "failed to write buffer to file: write " + dir.path() + kDumpFileName +
                        ": File too large");
  EXPECT_EQ(got[1], Pairs({Record("a")}));
  EXPECT_EQ(got[2], "ok");
  EXPECT_EQ(dir.Read(kDumpFileName), Pairs({Record("a"), Record("b"), Record("c"), Record("d")}));
}

TEST(LogWriterTest, WriteFailingPartWayKeepsTheWholePairsThatFit) {
  // A held buffer of three pairs meets a file with room for some of them and half of
  // the next: the whole pairs stay in the file, the cut one is taken back, and the rest
  // is written once by the next flush.
  struct Case {
    int64_t roomInPairsTimesTwo;  // beyond the pair already in the file
    int keptInFile;
  };
  const Case cases[] = {{1, 0}, {3, 1}, {5, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.roomInPairsTimesTwo);
    TempDir dir;
    const std::string dump = dir.path() + kDumpFileName;
    LogWriter writer(kDumpFileName, kPair, kLargeLimit, Options(dir));
    CapturedLog log;  // the end of the failures
    const std::vector<MsgdumpLog> logs = Records(4);
    ASSERT_TRUE(writer.SaveLogEntry({logs[0]}).ok());
    // b, c and d are held: the dump file's place is taken while they are stored.
    std::filesystem::rename(dump, dir.path() + "aside");
    std::filesystem::create_directory(dump);
    EXPECT_FALSE(writer.SaveLogEntry({logs[1], logs[2], logs[3]}).ok());
    std::filesystem::remove(dump);
    std::filesystem::rename(dir.path() + "aside", dump);

    const std::vector<std::string> got = InChild([&]() -> std::vector<std::string> {
      ::signal(SIGXFSZ, SIG_IGN);
      struct rlimit small = {static_cast<rlim_t>(kPair + c.roomInPairsTimesTwo * kPair / 2),
                             RLIM_INFINITY};
      if (::setrlimit(RLIMIT_FSIZE, &small) != 0) return {"setrlimit failed"};
      std::vector<std::string> out = {writer.Close().text(), dir.Read(kDumpFileName)};
      struct rlimit none = {RLIM_INFINITY, RLIM_INFINITY};
      if (::setrlimit(RLIMIT_FSIZE, &none) != 0) return {"setrlimit failed"};
      const commonpkg::Error retry = writer.Close();
      out.push_back(retry.ok() ? "ok" : retry.text());
      out.push_back(dir.Read(kDumpFileName));
      return out;
    });
    ASSERT_EQ(got.size(), 4u) << ::testing::PrintToString(got);
    EXPECT_EQ(got[0], "failed to write buffer to file: write " + dump + ": File too large");
    EXPECT_EQ(got[1], Pairs({logs.begin(), logs.begin() + 1 + c.keptInFile}));
    EXPECT_EQ(got[2], "ok");
    EXPECT_EQ(got[3], Pairs(logs));
  }
}

TEST(LogWriterTest, StoreAtTheBoundTriesTheDiskBeforeDropping) {
  // The cause of the failing flushes goes away within the retry wait: a store that finds
  // the buffer at its bound writes it out and keeps its own records.
  TempDir dir;
  const std::string dump = dir.path() + kDumpFileName;
  std::filesystem::create_directory(dump);
  WriterOptions options = Options(dir);
  options.flushRetryWait = 1h;
  options.bufferLimitFloor = 3 * kPair;
  LogWriter writer(kDumpFileName, 0, kLargeLimit, options);
  CapturedLog log;
  const std::vector<MsgdumpLog> logs = Records(6);
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(writer.SaveLogEntry({logs[i]}).ok()) << i;
  EXPECT_EQ(writer.Pending().records, 3u);  // d was dropped at the bound

  std::filesystem::remove(dump);
  EXPECT_TRUE(writer.SaveLogEntry({logs[4], logs[5]}).ok());
  EXPECT_EQ(dir.Read(kDumpFileName), Pairs({logs[0], logs[1], logs[2], logs[4], logs[5]}));
  EXPECT_EQ(writer.Pending().records, 0u);
}

// Fills the file system of dir with files of chunk bytes until no byte more fits;
// returns their paths, oldest first.
std::vector<std::string> FillUp(const std::string& dir, size_t chunk) {
  std::vector<std::string> paths;
  const std::string block(chunk, 'f');
  for (int n = 0;; ++n) {
    const std::string path = dir + "fill." + std::to_string(n);
    commonpkg::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd) return paths;
    paths.push_back(path);
    const commonpkg::Error err = commonpkg::writeAll(fd.get(), block, path);
    if (!err.ok()) return paths;
  }
}

// The dump files of dir in the order they were written: msgdump.bin.1, .2, ..., then
// msgdump.bin.
std::vector<std::string> DumpFilesInOrder(const std::string& dir) {
  std::vector<std::string> files;
  for (int n = 1; std::filesystem::exists(dir + kDumpFileName + "." + std::to_string(n)); ++n) {
    files.push_back(dir + kDumpFileName + "." + std::to_string(n));
  }
  if (std::filesystem::exists(dir + kDumpFileName)) files.push_back(dir + kDumpFileName);
  return files;
}

TEST(LogWriterTest, FullDiskUsesRoomFreedInStepsSmallerThanTheHeldBuffer) {
  // The disk fills and the buffer reaches its bound; then room comes back a little at a
  // time, each step far less than the buffer holds. Every step is used within about a
  // retry wait, records that come meanwhile are kept, the file limit holds, and the
  // files end up holding every kept record once, in order, with no cut pair.
  TempDir dir;
  const std::string fs = dir.path() + "fs/";
  testing::TmpfsMount mount(fs, "1m");
  if (!mount.ok()) GTEST_SKIP() << "cannot mount a tmpfs";
  constexpr int64_t kBuffer = 4 << 10;
  constexpr int64_t kLimit = 64 << 10;
  constexpr size_t kBound = 256 << 10;
  constexpr size_t kStep = 48 << 10;
  WriterOptions options = Options(dir);
  options.dir = fs;
  options.flushRetryWait = 20ms;
  options.bufferLimitFloor = kBound;
  LogWriter writer(kDumpFileName, kBuffer, kLimit, options);
  commonpkg::ServiceStats& stats = commonpkg::TheServiceStats();
  std::jthread flusher([&](std::stop_token stop) { writer.AutoFlushToFile(stop); });
  CapturedLog log;

  const std::vector<std::string> fill = FillUp(fs, kStep);
  ASSERT_GE(fill.size(), 10u);
  std::vector<MsgdumpLog> kept;
  int seq = 0;
  // Stores one new record; true when it was kept rather than dropped.
  const auto store = [&] {
    const MsgdumpLog record = Record("r" + std::to_string(100000 + seq++));
    const uint64_t dropped = stats.recordsDropped.load();
    (void)writer.SaveLogEntry({record});  // fails while the disk is full, and says so
    if (stats.recordsDropped.load() != dropped) return false;
    kept.push_back(record);
    return true;
  };
  const size_t pair = Pairs({Record("r100000")}).size();
  while (store()) {
    ASSERT_LT(kept.size(), 2 * kBound / pair) << "the bound was never reached";
  }
  EXPECT_TRUE(stats.diskFull.load());
  EXPECT_GE(writer.Pending().bytes + pair, kBound);

  for (const std::string& path : fill) {
    SCOPED_TRACE(path);
    const uint64_t before = writer.Pending().bytes;
    ASSERT_EQ(::unlink(path.c_str()), 0);
    if (before > 2 * kStep) {
      ASSERT_TRUE(eventually([&] { return writer.Pending().bytes <= before - kStep / 2; }, 5s))
          << "unwritten " << writer.Pending().bytes << " of " << before;
    }
    for (int i = 0; i < 20; ++i) EXPECT_TRUE(store());
  }
  // Out of DISK FULL by itself; what the last stores left below the buffer size waits
  // for its timed flush, here an hour away.
  ASSERT_TRUE(eventually([&] { return !stats.diskFull.load(); }, 5s));
  EXPECT_LT(writer.Pending().bytes, static_cast<uint64_t>(kBuffer));
  ASSERT_TRUE(writer.Close().ok());

  std::string all;
  const std::vector<std::string> files = DumpFilesInOrder(fs);
  EXPECT_GE(files.size(), 4u);  // the limit made several files of the backlog
  for (const std::string& file : files) {
    SCOPED_TRACE(file);
    const std::string content = testing::ReadFile(file);
    EXPECT_LE(content.size(), static_cast<size_t>(kLimit + kBuffer) + pair);
    all += content;
  }
  EXPECT_EQ(all.size(), Pairs(kept).size());
  EXPECT_TRUE(all == Pairs(kept)) << "the files do not hold the kept records once, in order";
}

TEST(LogWriterTest, RenameFailureOnAReadOnlyDirectory) {
  TempDir dir;
  const std::string dump = dir.path() + kDumpFileName;
  dir.Write(kDumpFileName, "full");
  LogWriter writer(kDumpFileName, 0, 4, Options(dir));
  const std::vector<std::string> got = InChild([&]() -> std::vector<std::string> {
    if (!MakeReadOnly(dir.path())) return {"skip"};
    CapturedLog log;
    std::vector<std::string> out = {writer.SaveLogEntry({Record("a")}).text()};
    SignalQueue signals;
    signals.TryPut(SIGHUP);
    std::jthread hup([&](std::stop_token stop) { handleHUPSignal(writer, signals, stop); });
    if (!eventually([&] { return !log.Lines().empty(); })) return {"no log line"};
    hup.request_stop();
    hup.join();
    out.push_back(log.Lines()[0]);
    return out;
  });
  if (got == std::vector<std::string>{"skip"}) GTEST_SKIP() << "no private mount namespace";
  ASSERT_EQ(got.size(), 2u) << ::testing::PrintToString(got);
  const std::string renameError = "rename " + dump + " " + dump + ".1: Read-only file system";
  EXPECT_EQ(got[0],
            "failed to flush buffer to file: failed to rotate file: failed to rotate file: " +
                renameError);
  EXPECT_EQ(got[1],
            "HUP signal received, file backup failed: failed to rotate file: " + renameError);
  EXPECT_EQ(dir.Read(kDumpFileName), "full");
}

TEST(LogWriterTest, FailingFlushesKeepWholeListsUpToTheBoundThenDropTheNewest) {
  TempDir dir;
  const std::string dump = dir.path() + kDumpFileName;
  std::filesystem::create_directory(dump);
  WriterOptions options = Options(dir);
  options.bufferLimitFloor = 9 * kPair;  // four buffer sizes are less
  LogWriter writer(kDumpFileName, 2 * kPair, kLargeLimit, options);
  CapturedLog log;
  const std::string openError =
      "failed to flush buffer to file: failed to open file: open " + dump + ": Is a directory";

  // Lists of three: every list whose flush fails is kept whole until nine pairs are
  // buffered; from then on the newest records are refused, smaller ones included.
  const std::vector<MsgdumpLog> logs = Records(14);
  for (size_t i = 0; i < 12; i += 3) {
    EXPECT_EQ(writer.SaveLogEntry({logs[i], logs[i + 1], logs[i + 2]}).text(), openError) << i;
  }
  EXPECT_EQ(writer.SaveLogEntry({logs[12]}).text(), openError);
  EXPECT_EQ(log.Lines(), std::vector<std::string>{"buffer limit reached, dropping log entries: "
                                                  "failed to open file: open " +
                                                  dump + ": Is a directory"});

  // The next record makes room with a flush that now works; it ends the episode and
  // writes what was kept, in order, before the new record.
  std::filesystem::remove(dump);
  ASSERT_TRUE(writer.SaveLogEntry({logs[13]}).ok());
  std::vector<MsgdumpLog> kept(logs.begin(), logs.begin() + 9);
  EXPECT_EQ(dir.Read(kDumpFileName), Pairs(kept));
  ASSERT_TRUE(writer.Close().ok());
  kept.push_back(logs[13]);
  EXPECT_EQ(dir.Read(kDumpFileName), Pairs(kept));

  // A later episode is reported again.
  std::filesystem::remove(dump);
  std::filesystem::create_directory(dump);
  for (int i = 0; i < 12; ++i) (void)writer.SaveLogEntry({Record("w")});
  const std::vector<std::string> lines = log.Lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) {
                            return l.rfind("buffer limit reached, dropping log entries: ", 0) == 0;
                          }),
            2);
}

// An fsync that fails with a chosen errno while one is set, and counts its calls.
struct FailingSync {
  std::atomic<int> failWith{0};
  std::atomic<int> calls{0};
  std::function<int(int)> Fn() {
    return [this](int fd) {
      ++calls;
      if (const int e = failWith.load(); e != 0) {
        errno = e;
        return -1;
      }
      return ::fsync(fd);
    };
  }
};

TEST(LogWriterTest, FailedFsyncFailsTheFlushAndTheBufferIsWrittenAgain) {
  // A failed fsync may have lost what the write put in the page cache: the flush is not
  // a good one, the file is cut back, the records stay in the buffer and the next flush
  // writes them once.
  struct Case {
    int err;
    const char* text;
    bool diskFullBefore;
    bool diskFullAfter;
  };
  const Case cases[] = {
      {EIO, "Input/output error", true, true},  // does not clear an earlier DISK FULL
      {ENOSPC, "No space left on device", false, true},
  };
  commonpkg::ServiceStats& stats = commonpkg::TheServiceStats();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    TempDir dir;
    FailingSync sync;
    WriterOptions options = Options(dir);
    options.fsync = sync.Fn();
    LogWriter writer(kDumpFileName, 0, kLargeLimit, options);
    ASSERT_TRUE(writer.SaveLogEntry({Record("a")}).ok());

    stats.diskFull.store(c.diskFullBefore);
    const int64_t lastFlush = stats.lastFlush.load();
    const uint64_t written = stats.bytesWritten.load();
    sync.failWith = c.err;
    EXPECT_EQ(writer.SaveLogEntry({Record("b"), Record("c")}).text(),
              "failed to flush buffer to file: failed to sync file: fsync " + dir.path() +
                  kDumpFileName + ": " + c.text);
    EXPECT_EQ(dir.Read(kDumpFileName), Pairs({Record("a")}));
    EXPECT_EQ(stats.diskFull.load(), c.diskFullAfter);
    EXPECT_EQ(stats.lastFlush.load(), lastFlush);
    EXPECT_EQ(stats.bytesWritten.load(), written);

    sync.failWith = 0;
    ASSERT_TRUE(writer.SaveLogEntry({Record("d")}).ok());
    EXPECT_EQ(dir.Read(kDumpFileName), Pairs(Records(4)));
    EXPECT_FALSE(stats.diskFull.load());
  }
}

TEST(LogWriterTest, FailedTimedFlushIsLoggedOnceRetriedEverySecondAndItsEndLogged) {
  // Below the buffer size only the auto-flusher writes: its failure is logged once per
  // episode, and it tries again a retry wait later rather than at its next timed flush
  // (here an hour away), so the records reach the file soon after the disk recovers.
  TempDir dir;
  FailingSync sync;
  WriterOptions options = Options(dir);
  options.quietWait = 10ms;
  options.flushRetryWait = 20ms;
  options.fsync = sync.Fn();
  LogWriter writer(kDumpFileName, kLargeLimit, kLargeLimit, options);
  CapturedLog log;
  sync.failWith = EIO;
  std::jthread flusher([&](std::stop_token stop) { writer.AutoFlushToFile(stop); });
  ASSERT_TRUE(writer.SaveLogEntry({Record("a")}).ok());
  ASSERT_TRUE(eventually([&] { return sync.calls >= 4; }));
  const std::string syncError = "failed to flush buffer to file: failed to sync file: fsync " +
                                dir.path() + kDumpFileName + ": Input/output error";
  EXPECT_EQ(log.Lines(),
            std::vector<std::string>{"Error auto flush saving log entries: " + syncError});
  EXPECT_EQ(dir.Read(kDumpFileName), "");

  sync.failWith = 0;
  ASSERT_TRUE(eventually([&] { return dir.Read(kDumpFileName) == Pairs({Record("a")}); }));
  // The line comes right after the write.
  ASSERT_TRUE(eventually([&] { return log.Lines().size() == 2; }));
  EXPECT_EQ(log.Lines(),
            (std::vector<std::string>{"Error auto flush saving log entries: " + syncError,
                                      "buffer flushed to file again after failures"}));
}

}  // namespace
}  // namespace vardok
