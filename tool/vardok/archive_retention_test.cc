#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "testing/test_support.h"
#include "tool/vardok/archive.h"
#include "tool/vardok/archive_fixture.h"
#include "tool/vardok/log_writer.h"

namespace vardok {
namespace {

using commonpkg::Error;
using std::chrono::system_clock;
using namespace testing;  // the archive fixture and the support of all tests

TEST_F(ArchiveTest, SweepRemovesOnlyOldTarGzFilesInByteOrder) {
  const system_clock::time_point cutoff = now_ - kRetentionAge;
  const auto old = cutoff - std::chrono::nanoseconds(1);
  struct Entry {
    std::string name;
    system_clock::time_point mtime;
    bool removed;
  };
  ASSERT_EQ(::mkdir((dir_.path() + "old.tar.gz").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((dir_.path() + "sub").c_str(), 0755), 0);
  const std::vector<Entry> entries = {
      {"msgdump_202401020000.tar.gz", old, true},
      {"msgdump_202401010000.tar.gz", old, true},
      {"at_cutoff.tar.gz", cutoff, false},
      {"x.TAR.GZ", old, false},
      {"x.gz", old, false},
      {"x.tar", old, false},
      {"tar.gz", old, false},
      {".tar.gz", old, true},
      {"young.tar.gz", now_, false},
      {"old.tar.gz/inner.tar.gz", old, true},
      {"sub/x.tar.gz", old, true},
  };
  for (const Entry& e : entries) {
    dir_.Write(e.name, "x");
    setMtime(dir_.path() + e.name, e.mtime);
  }
  // A symbolic link is not followed into its directory, but an old link named like an
  // archive is itself removed.
  TempDir elsewhere;
  const std::string kept = elsewhere.Write("kept.tar.gz", "x");
  setMtime(kept, old);
  ASSERT_EQ(::symlink(elsewhere.path().c_str(), (dir_.path() + "link").c_str()), 0);
  ASSERT_EQ(::symlink("nowhere", (dir_.path() + "dangling.tar.gz").c_str()), 0);
  setMtime(dir_.path() + "dangling.tar.gz", old);
  setMtime(dir_.path() + "old.tar.gz", old);

  CapturedLog log;
  ASSERT_TRUE(removeOldTarGzFiles(dir_.path(), now_).ok());
  const std::string p = dir_.path();
  EXPECT_EQ(log.Stdout(), "Removing old file: " + p + ".tar.gz\n" + "Removing old file: " + p +
                              "dangling.tar.gz\n" + "Removing old file: " + p +
                              "msgdump_202401010000.tar.gz\n" + "Removing old file: " + p +
                              "msgdump_202401020000.tar.gz\n" + "Removing old file: " + p +
                              "old.tar.gz/inner.tar.gz\n" + "Removing old file: " + p +
                              "sub/x.tar.gz\n");
  for (const Entry& e : entries) {
    EXPECT_EQ(dir_.Exists(e.name), !e.removed) << e.name;
  }
  EXPECT_TRUE(dir_.Exists("old.tar.gz"));
  EXPECT_FALSE(dir_.Exists("dangling.tar.gz"));
  EXPECT_TRUE(elsewhere.Exists("kept.tar.gz"));
  EXPECT_TRUE(log.Lines().empty());
}

TEST_F(ArchiveTest, SweepStopsAtFirstError) {
  const std::string missing = dir_.path() + "gone";
  EXPECT_EQ(
      removeOldTarGzFiles(missing, now_).text(),
      "error accessing path " + missing + ": lstat " + missing + ": No such file or directory");

  const auto old = now_ - kRetentionAge - std::chrono::seconds(1);
  const std::string first = dir_.Write("msgdump_202401010000.tar.gz", "a");
  const std::string second = dir_.Write("msgdump_202401020000.tar.gz", "b");
  setMtime(first, old);
  setMtime(second, old);
  Immutable stuck(first);
  if (!stuck.ok()) GTEST_SKIP() << "no immutable attribute on this file system";
  CapturedLog log;
  EXPECT_EQ(removeOldTarGzFiles(dir_.path(), now_).text(),
            "error removing file " + first + ": remove " + first + ": Operation not permitted");
  // The line comes before the deletion, so it is written for the failing one too.
  EXPECT_EQ(log.Stdout(), "Removing old file: " + first + "\n");
  EXPECT_TRUE(dir_.Exists("msgdump_202401020000.tar.gz"));
}

TEST_F(ArchiveTest, FailedSweepIsLoggedAndTheArchiveStays) {
  dir_.Write("msgdump.bin.1", "one");
  const std::string old = dir_.Write("msgdump_202401010000.tar.gz", "old");
  setMtime(old, now_ - std::chrono::hours(24 * 30));
  Immutable stuck(old);
  if (!stuck.ok()) GTEST_SKIP() << "no immutable attribute on this file system";
  std::unique_ptr<LogWriter> w = newWriter();
  CapturedLog log;
  ASSERT_TRUE(w->compressLogFiles(kDumpFileName).ok());
  EXPECT_EQ(log.Lines(),
            std::vector<std::string>{"Error removing old tar.gz file:  error removing "
                                     "file " +
                                     old + ": remove " + old + ": Operation not permitted"});
  EXPECT_EQ(extract(dir_.path() + "msgdump_202403051407.tar.gz").at("msgdump.bin.1"), "one");
}

}  // namespace
}  // namespace vardok
