/*
 * Checks when records leave the buffer, how the dump file is rotated and how much memory is held,
 * judging by the files left in a temporary directory and by captured log lines. Records go from
 * SaveLogEntry() into the buffer and on to msgdump.bin when the buffer reaches its size, on
 * Close() or on a forced rotation; the file's size limit is checked just before such a write. The
 * tests steer this with the two sizes: a buffer size of zero puts a record on disk at once, while
 * kLargeLimit holds it back until the test asks for it. The HUP tests run handleHUPSignal() on its
 * own thread and wait with eventually() for its effect.
 */
#include "tool/vardok/log_writer.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <thread>

#include "testing/test_support.h"
#include "tool/vardok/log_writer_fixture.h"

namespace vardok {
namespace {

using commonpkg::MsgdumpLog;
using namespace std::chrono_literals;
using namespace testing;  // the writer's fixture and the support of all tests

// The size is checked after each record of a list, not once per call. At 2 * kPair the second
// record meets the size, so two are written and the third stays buffered. One byte more and two
// pairs fall short, so the third record takes all three to the file.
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
    // Checked apart from the contents, because reading a missing file also gives an empty string
    // here.
    EXPECT_EQ(dir.Exists(kDumpFileName), c.written > 0);
    // Cutting at a multiple of kPair lands between records only because one-letter Tids make pairs
    // of equal length.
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
  // Three pairs are already held, over the new size of one, yet the change itself writes nothing.
  // The next record triggers the flush, which takes all four.
  writer.UpdateValues(kPair, kLargeLimit);
  EXPECT_FALSE(dir.Exists(kDumpFileName));
  ASSERT_TRUE(writer.SaveLogEntry({Record("x")}).ok());
  EXPECT_EQ(dir.Read(kDumpFileName), Pairs(Records(3)) + Pairs({Record("x")}));

  // A file already over a lowered limit is rotated at the next flush.
  writer.UpdateValues(0, kPair);
  // The file holds four pairs against a limit of one, so it moves aside first and y starts a new
  // file.
  ASSERT_TRUE(writer.SaveLogEntry({Record("y")}).ok());
  EXPECT_EQ(dir.Read("msgdump.bin.1"), Pairs(Records(3)) + Pairs({Record("x")}));
  EXPECT_EQ(dir.Read(kDumpFileName), Pairs({Record("y")}));
}

// Gaps are reused: with 1 and 3 present the answer is 2. A name counts as taken whatever holds it,
// be it a file, a directory or a link that cannot be resolved.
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
      // A link to itself exists as a name but cannot be followed, so the search has to pass over
      // this number instead of failing or choosing it.
      std::filesystem::create_symlink(p, p);
    }
    commonpkg::Result<std::string> got = detail::nextRotatedName(dir.path(), "msgdump.bin");
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(got.value(), dir.path() + "msgdump.bin." + std::to_string(c.want));
  }
}

// The limit is compared with the size before the write, not with the size the write would give. A
// file of 99 bytes under a limit of 100 therefore still takes the whole record and ends up over
// the limit.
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
    // With number 1 taken, a rotation has to use 2, which also shows that it does not overwrite an
    // earlier file.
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

// A forced rotation flushes the buffer first and then moves the dump file aside unless it is
// empty. In the last case the nine old bytes meet a limit of nine: the flush moves them to .1 and
// writes two records to a new file, which the forced step moves to .2, leaving no msgdump.bin.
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
    // The large buffer size keeps the records in memory, so the forced rotation is what writes
    // them.
    LogWriter writer(kDumpFileName, kLargeLimit, c.limit, Options(dir));
    ASSERT_TRUE(writer.SaveLogEntry(Records(c.buffered)).ok());
    const commonpkg::Error err = writer.InitiateForceRotate();
    EXPECT_TRUE(err.ok()) << err.text();
    std::map<std::string, std::string> got;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
      got[entry.path().filename()] = testing::ReadFile(entry.path());
    }
    // Comparing the whole directory catches a stray file as well as a missing one.
    EXPECT_EQ(got, c.want);
  }
}

// Under a missing directory the status query finds no file, which is not reported as a failure
// even though the record could not be written. Under a regular file the query itself fails with
// ENOTDIR, and that is reported.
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
    // Once the handler is joined it can log nothing more, so the comparison below would also catch
    // a second line for the same signal.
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
  // Declared last, so it is destroyed first: its destructor requests a stop and joins before the
  // queue, the log and the writer it uses go away.
  std::jthread hup([&](std::stop_token stop) { handleHUPSignal(writer, signals, stop); });
  ASSERT_TRUE(signals.TryPut(SIGHUP));
  // The rename follows the flush, so once the rotated name exists its contents are complete and
  // the old name is gone.
  ASSERT_TRUE(eventually([&] { return dir.Exists("msgdump.bin.1"); }));
  EXPECT_EQ(dir.Read("msgdump.bin.1"), "x" + Pairs({Record("a")}));
  EXPECT_FALSE(dir.Exists(kDumpFileName));
}

TEST(LogWriterTest, LargeStoreReleasesItsScratchSpace) {
  TempDir dir;
  LogWriter writer(kDumpFileName, kDefaultBufferSize, kLargeLimit, Options(dir));
  // Many small records: both the encodings and their end offsets grow past 1 MiB.
  const std::vector<MsgdumpLog> large(200000, Record("a"));
  // The scratch size is read on the same thread that makes the stores.
  std::thread consumer([&] {
    ASSERT_TRUE(writer.SaveLogEntry({Record("a")}).ok());
    const size_t working = detail::storeScratchBytes();
    EXPECT_GT(working, 0u);  // small stores keep their room
    ASSERT_TRUE(writer.SaveLogEntry(large).ok());
    EXPECT_LE(detail::storeScratchBytes(), size_t{1} << 20);
  });
  consumer.join();
  // Writes whatever the last size-triggered flush left behind, so the file must hold all 200001
  // pairs.
  ASSERT_TRUE(writer.Close().ok());
  EXPECT_EQ(dir.Read(kDumpFileName).size(), static_cast<size_t>(kPair) * (large.size() + 1));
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
    // The third record reaches the ceiling and flushes three pairs; the fourth stays in the
    // buffer.
    ASSERT_TRUE(writer.SaveLogEntry(Records(4)).ok());
    EXPECT_EQ(dir.Read(kDumpFileName), Pairs(Records(3)));
  }
  {
    TempDir dir;
    const std::string dump = dir.path() + kDumpFileName;
    // A directory in the dump file's place makes each open fail until it is removed.
    std::filesystem::create_directory(dump);
    WriterOptions options = Options(dir);
    options.bufferLimitFloor = 2 * kPair;
    options.bufferCeiling = 5 * kPair;
    LogWriter writer(kDumpFileName, kHuge, kLargeLimit, options);
    CapturedLog log;
    const std::vector<MsgdumpLog> logs = Records(8);
    // The first four records stay below the ceiling, so no flush is tried. The fifth reaches it
    // and is kept although its flush fails; the last three are dropped, with one log line for all
    // of them.
    for (const MsgdumpLog& l : logs) (void)writer.SaveLogEntry({l});  // fail from the fifth
    EXPECT_EQ(log.Lines().size(), 1u);                                // the drop line
    std::filesystem::remove(dump);
    ASSERT_TRUE(writer.Close().ok());
    EXPECT_EQ(dir.Read(kDumpFileName), Pairs(Records(5)));
  }
}

}  // namespace
}  // namespace vardok
