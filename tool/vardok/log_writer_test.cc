#include "tool/vardok/log_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <thread>

#include "common/fd.h"
#include "common/service_stats.h"
#include "testing/test_support.h"
#include "testing/tmpfs.h"
#include "testing/writer_options.h"

namespace vardok {
namespace {

using commonpkg::MsgdumpLog;
using namespace std::chrono_literals;
using testing::CapturedLog;
using testing::eventually;
using testing::TempDir;

MsgdumpLog Record(const std::string& tid) {
  MsgdumpLog log;
  log.Tid = tid;
  log.Time = "1700000000123456789";
  log.From = 1;
  log.To = 3;
  log.Porc = 1;
  return log;
}

std::string Pairs(const std::vector<MsgdumpLog>& logs) {
  std::string out;
  for (const MsgdumpLog& log : logs) commonpkg::AppendMsgdumpPair(log, &out);
  return out;
}

// Records a, b, c, ...; every record with a one-letter Tid makes a pair of kPair bytes.
std::vector<MsgdumpLog> Records(int n) {
  std::vector<MsgdumpLog> logs;
  for (int i = 0; i < n; ++i) logs.push_back(Record(std::string(1, static_cast<char>('a' + i))));
  return logs;
}

const int64_t kPair = static_cast<int64_t>(Pairs({Record("a")}).size());
constexpr int64_t kLargeLimit = int64_t{1} << 40;

WriterOptions Options(const TempDir& dir) { return testing::ManualFlushOptions(dir); }

// Runs body in a forked child, so process-wide settings (file-size limit, mount
// namespace) die with it; returns the texts body returned.
std::vector<std::string> InChild(const std::function<std::vector<std::string>()>& body) {
  int fds[2];
  if (::pipe(fds) != 0) return {"pipe failed"};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    std::string out;
    for (const std::string& s : body()) {
      const uint64_t n = s.size();
      out.append(reinterpret_cast<const char*>(&n), sizeof n);
      out += s;
    }
    const char* p = out.data();
    size_t left = out.size();
    while (left > 0) {
      const ssize_t w = ::write(fds[1], p, left);
      if (w <= 0) ::_exit(2);
      p += w;
      left -= static_cast<size_t>(w);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string in;
  char buf[4096];
  ssize_t r;
  while ((r = ::read(fds[0], buf, sizeof buf)) > 0) in.append(buf, static_cast<size_t>(r));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return {"child failed"};
  std::vector<std::string> texts;
  size_t at = 0;
  while (at + sizeof(uint64_t) <= in.size()) {
    uint64_t n;
    std::memcpy(&n, in.data() + at, sizeof n);
    at += sizeof n;
    texts.push_back(in.substr(at, n));
    at += n;
  }
  return texts;
}

// In a private mount namespace of the calling (child) process, makes dir read-only.
bool MakeReadOnly(const std::string& dir) {
  return ::unshare(CLONE_NEWNS) == 0 &&
         ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
         ::mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) == 0 &&
         ::mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
}

TEST(LogWriterTest, FlushesRightAfterTheRecordThatReachesBufferSize) {
  struct Case {
    const char* name;
    int64_t bufferSize;
    int stored;   // records in one SaveLogEntry call
    int written;  // of them, in the file when the call returns
  };
  const Case cases[] = {
      {"zero writes each record", 0, 3, 3},
      {"length equal to size flushes", 2 * kPair, 3, 2},
      {"one byte short waits for the next record", 2 * kPair + 1, 3, 3},
      {"size of one record flushes each", kPair, 3, 3},
      {"below size writes nothing", 10 * kPair, 3, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    LogWriter writer(kDumpFileName, c.bufferSize, kLargeLimit, Options(dir));
    const std::vector<MsgdumpLog> logs = Records(c.stored);
    ASSERT_TRUE(writer.SaveLogEntry(logs).ok());
    const std::string all = Pairs(logs);
    EXPECT_EQ(dir.Exists(kDumpFileName), c.written > 0);
    EXPECT_EQ(dir.Read(kDumpFileName), all.substr(0, c.written * kPair));
    // What stayed in the buffer follows in order.
    ASSERT_TRUE(writer.Close().ok());
    EXPECT_EQ(dir.Read(kDumpFileName), all);
  }
}

TEST(LogWriterTest, UpdateValuesAppliesFromTheNextRecord) {
  TempDir dir;
  LogWriter writer(kDumpFileName, 10 * kPair, kLargeLimit, Options(dir));
  ASSERT_TRUE(writer.SaveLogEntry(Records(3)).ok());
  writer.UpdateValues(kPair, kLargeLimit);
  EXPECT_FALSE(dir.Exists(kDumpFileName));
  ASSERT_TRUE(writer.SaveLogEntry({Record("x")}).ok());
  EXPECT_EQ(dir.Read(kDumpFileName), Pairs(Records(3)) + Pairs({Record("x")}));

  // A file already over a lowered limit is rotated at the next flush.
  writer.UpdateValues(0, kPair);
  ASSERT_TRUE(writer.SaveLogEntry({Record("y")}).ok());
  EXPECT_EQ(dir.Read("msgdump.bin.1"), Pairs(Records(3)) + Pairs({Record("x")}));
  EXPECT_EQ(dir.Read(kDumpFileName), Pairs({Record("y")}));
}

TEST(LogWriterTest, RotationTakesLowestFreeNumber) {
  struct Case {
    std::vector<int> files;
    std::vector<int> directories;
    std::vector<int> symlinkLoops;  // a status query that fails with ELOOP
    int want;
  };
  const Case cases[] = {
      {{}, {}, {}, 1},  {{1}, {}, {}, 2}, {{1, 3}, {}, {}, 2}, {{1, 2}, {}, {}, 3},
      {{2}, {}, {}, 1}, {{}, {1}, {}, 2}, {{1}, {}, {2}, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.files) + ::testing::PrintToString(c.directories) +
                 ::testing::PrintToString(c.symlinkLoops));
    TempDir dir;
    for (int n : c.files) dir.Touch("msgdump.bin." + std::to_string(n));
    for (int n : c.directories) {
      std::filesystem::create_directory(dir.path() + "msgdump.bin." + std::to_string(n));
    }
    for (int n : c.symlinkLoops) {
      const std::string p = dir.path() + "msgdump.bin." + std::to_string(n);
      std::filesystem::create_symlink(p, p);
    }
    commonpkg::Result<std::string> got = detail::nextRotatedName(dir.path(), "msgdump.bin");
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(got.value(), dir.path() + "msgdump.bin." + std::to_string(c.want));
  }
}

TEST(LogWriterTest, SizeRotationBeforeTheWrite) {
  struct Case {
    const char* name;
    int64_t existing;  // bytes already in the dump file
    int64_t limit;
    bool rotated;
  };
  const Case cases[] = {
      {"below the limit appends", 99, 100, false},
      {"exactly at the limit rotates", 100, 100, true},
      {"limit zero rotates even an empty file", 0, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string old(static_cast<size_t>(c.existing), 'o');
    dir.Write(kDumpFileName, old);
    dir.Touch("msgdump.bin.1");
    LogWriter writer(kDumpFileName, 0, c.limit, Options(dir));
    ASSERT_TRUE(writer.SaveLogEntry({Record("a")}).ok());
    if (c.rotated) {
      EXPECT_EQ(dir.Read("msgdump.bin.2"), old);
      EXPECT_EQ(dir.Read(kDumpFileName), Pairs({Record("a")}));
    } else {
      EXPECT_FALSE(dir.Exists("msgdump.bin.2"));
      EXPECT_EQ(dir.Read(kDumpFileName), old + Pairs({Record("a")}));
    }
  }
}

TEST(LogWriterTest, ForcedRotation) {
  struct Case {
    const char* name;
    std::optional<std::string> dump;  // the dump file before, if any
    int buffered;
    int64_t limit;
    std::map<std::string, std::string> want;  // every file afterwards
  };
  const std::string old = "old bytes";
  const std::string two = Pairs(Records(2));
  const Case cases[] = {
      {"no dump file and nothing buffered creates an empty one",
       std::nullopt,
       0,
       100,
       {{"msgdump.bin", ""}}},
      {"an empty dump file stays", "", 0, 100, {{"msgdump.bin", ""}}},
      {"buffer and dump file end up in one rotated file",
       old,
       2,
       kLargeLimit,
       {{"msgdump.bin.1", old + two}}},
      {"a full dump file rotates in the flush, then the new one by force",
       old,
       2,
       static_cast<int64_t>(old.size()),
       {{"msgdump.bin.1", old}, {"msgdump.bin.2", two}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    if (c.dump) dir.Write(kDumpFileName, *c.dump);
    LogWriter writer(kDumpFileName, kLargeLimit, c.limit, Options(dir));
    ASSERT_TRUE(writer.SaveLogEntry(Records(c.buffered)).ok());
    const commonpkg::Error err = writer.InitiateForceRotate();
    EXPECT_TRUE(err.ok()) << err.text();
    std::map<std::string, std::string> got;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
      got[entry.path().filename()] = testing::ReadFile(entry.path());
    }
    EXPECT_EQ(got, c.want);
  }
}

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

TEST(LogWriterTest, HupHandlerLogsOneLinePerSignal) {
  struct Case {
    const char* name;
    std::function<std::string(const TempDir&)> setUp;  // returns the writer's directory
    std::function<std::string(const std::string&)> want;
  };
  const Case cases[] = {
      {"a non-empty dump file is rotated",
       [](const TempDir& d) {
         d.Write(kDumpFileName, "x");
         return d.path();
       },
       [](const std::string&) {
         return "HUP signal received, file backup proceeded successfully";
       }},
      {"a failed flush alone is not a failure",
       [](const TempDir& d) { return d.path() + "missing/"; },
       [](const std::string&) {
         return "HUP signal received, file backup proceeded successfully";
       }},
      {"a failing status query is", [](const TempDir& d) { return d.Touch("plain") + "/"; },
       [](const std::string& dump) {
         return "HUP signal received, file backup failed: failed to get file info: stat " + dump +
                ": Not a directory";
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    WriterOptions options = Options(dir);
    options.dir = c.setUp(dir);
    LogWriter writer(kDumpFileName, kLargeLimit, kLargeLimit, options);
    ASSERT_TRUE(writer.SaveLogEntry({Record("a")}).ok());
    CapturedLog log;
    SignalQueue signals;
    std::jthread hup([&](std::stop_token stop) { handleHUPSignal(writer, signals, stop); });
    ASSERT_TRUE(signals.TryPut(SIGHUP));
    ASSERT_TRUE(eventually([&] { return !log.Lines().empty(); }));
    hup.request_stop();
    hup.join();
    EXPECT_EQ(log.Lines(), std::vector<std::string>{c.want(options.dir + kDumpFileName)});
  }
}

TEST(LogWriterTest, HupRotationHoldsEverythingStoredSoFar) {
  TempDir dir;
  dir.Write(kDumpFileName, "x");
  LogWriter writer(kDumpFileName, kLargeLimit, kLargeLimit, Options(dir));
  ASSERT_TRUE(writer.SaveLogEntry({Record("a")}).ok());
  CapturedLog log;
  SignalQueue signals;
  std::jthread hup([&](std::stop_token stop) { handleHUPSignal(writer, signals, stop); });
  ASSERT_TRUE(signals.TryPut(SIGHUP));
  ASSERT_TRUE(eventually([&] { return dir.Exists("msgdump.bin.1"); }));
  EXPECT_EQ(dir.Read("msgdump.bin.1"), "x" + Pairs({Record("a")}));
  EXPECT_FALSE(dir.Exists(kDumpFileName));
}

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

TEST(LogWriterTest, LargeStoreReleasesItsScratchSpace) {
  TempDir dir;
  LogWriter writer(kDumpFileName, kDefaultBufferSize, kLargeLimit, Options(dir));
  // Many small records: both the encodings and their end offsets grow past 1 MiB.
  const std::vector<MsgdumpLog> large(200000, Record("a"));
  std::thread consumer([&] {
    ASSERT_TRUE(writer.SaveLogEntry({Record("a")}).ok());
    const size_t working = detail::storeScratchBytes();
    EXPECT_GT(working, 0u);  // small stores keep their room
    ASSERT_TRUE(writer.SaveLogEntry(large).ok());
    EXPECT_LE(detail::storeScratchBytes(), size_t{1} << 20);
  });
  consumer.join();
  ASSERT_TRUE(writer.Close().ok());
  EXPECT_EQ(dir.Read(kDumpFileName).size(), static_cast<size_t>(kPair) * (large.size() + 1));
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

TEST(LogWriterTest, CeilingBoundsTheBufferWhateverTheConfiguredSize) {
  // A peer may configure a buffer size of a terabyte: the buffer is still flushed when
  // it reaches the ceiling, and kept no larger than the ceiling while flushes fail.
  constexpr int64_t kHuge = int64_t{1} << 40;
  {
    TempDir dir;
    WriterOptions options = Options(dir);
    options.bufferCeiling = 3 * kPair;
    LogWriter writer(kDumpFileName, kHuge, kLargeLimit, options);
    ASSERT_TRUE(writer.SaveLogEntry(Records(4)).ok());
    EXPECT_EQ(dir.Read(kDumpFileName), Pairs(Records(3)));
  }
  {
    TempDir dir;
    const std::string dump = dir.path() + kDumpFileName;
    std::filesystem::create_directory(dump);
    WriterOptions options = Options(dir);
    options.bufferLimitFloor = 2 * kPair;
    options.bufferCeiling = 5 * kPair;
    LogWriter writer(kDumpFileName, kHuge, kLargeLimit, options);
    CapturedLog log;
    const std::vector<MsgdumpLog> logs = Records(8);
    for (const MsgdumpLog& l : logs) (void)writer.SaveLogEntry({l});  // fail from the fifth
    EXPECT_EQ(log.Lines().size(), 1u);                                // the drop line
    std::filesystem::remove(dump);
    ASSERT_TRUE(writer.Close().ok());
    EXPECT_EQ(dir.Read(kDumpFileName), Pairs(Records(5)));
  }
}

}  // namespace
}  // namespace vardok
