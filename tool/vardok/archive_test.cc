#include "tool/vardok/archive.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "testing/test_support.h"
#include "testing/tmpfs.h"
#include "tool/vardok/archive_fixture.h"
#include "tool/vardok/log_writer.h"

namespace vardok {
namespace {

using commonpkg::Error;
using std::chrono::system_clock;
using namespace testing;  // the archive fixture and the support of all tests

namespace fs = std::filesystem;

TEST_F(ArchiveTest, TimestampIsLocalTimeToTheMinute) {
  struct Case {
    const char* tz;
    int64_t seconds;
    const char* want;
  };
  // In a POSIX zone string the offset counts westward, so XYZ-5:30 lies five and a half hours
  // ahead of UTC and 14:07 becomes 19:37. 1704067199 is the last second of 2023 and gives 23:59,
  // so seconds are cut off and not rounded.
  const Case cases[] = {
      {"UTC0", kStampSeconds + 59, "202403051407"},
      {"UTC0", 0, "197001010000"},
      {"UTC0", 1704067199, "202312312359"},
      {"XYZ-5:30", kStampSeconds, "202403051937"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    ::setenv("TZ", c.tz, 1);
    ::tzset();
    EXPECT_EQ(detail::archiveTimestamp(system_clock::time_point(std::chrono::seconds(c.seconds))),
              c.want);
  }
}

TEST_F(ArchiveTest, CycleWithNothingToArchiveLeavesNoTrace) {
  dir_.Touch("msgdump.bin");
  const std::string old = dir_.Write("msgdump_202401010000.tar.gz", "old");
  // At thirty days a sweep would delete it, as it does in
  // CyclePacksRotatedFilesInOrderUpToTheGapAndSweeps, so finding it afterwards shows that none
  // ran.
  setMtime(old, now_ - std::chrono::hours(24 * 30));
  std::unique_ptr<LogWriter> w = newWriter();
  CapturedLog log;
  EXPECT_TRUE(w->compressLogFiles(kDumpFileName).ok());
  // The empty archive was created and removed again; the sweep did not run.
  EXPECT_EQ(namesIn(dir_.path()),
            (std::vector<std::string>{"msgdump.bin", "msgdump_202401010000.tar.gz"}));
  EXPECT_TRUE(log.Lines().empty());
  EXPECT_EQ(log.Stdout(), "");
}

TEST_F(ArchiveTest, CyclePacksTheDumpFileAsTheOnlyEntry) {
  const std::string records = randomBytes(5000, 3);
  dir_.Write("msgdump.bin", records);
  std::unique_ptr<LogWriter> w = newWriter();
  const int64_t before =
      std::chrono::duration_cast<std::chrono::seconds>(system_clock::now().time_since_epoch())
          .count();
  ASSERT_TRUE(w->compressLogFiles(kDumpFileName).ok());
  // The tar header rounds the time to the nearest second, possibly upward, so the upper bound is
  // one second later.
  const int64_t after =
      std::chrono::duration_cast<std::chrono::seconds>(system_clock::now().time_since_epoch())
          .count() +
      1;
  const std::string archive = dir_.path() + "msgdump_202403051407.tar.gz";
  ASSERT_TRUE(dir_.Exists("msgdump_202403051407.tar.gz"));
  EXPECT_FALSE(dir_.Exists("temp_202403051407"));
  EXPECT_FALSE(dir_.Exists("msgdump.bin.1"));

  EXPECT_EQ(ReadFile(archive).substr(0, 10), std::string("\x1f\x8b\x08\x00\0\0\0\0\x00\xff", 10));
  const std::string listing = pythonInspect(archive);
  int64_t mtime = 0;
  char name[64] = {};
  size_t tarBytes = 0;
  // The format spells out mode, size, owners and empty owner names. The third conversion succeeds
  // only if the text before it matches, so a result of 3 checks those fields too.
  ASSERT_EQ(
      sscanf(listing.c_str(), "%63s 0o644 5000 %ld 0 0 0 '' ''\ntar %zu", name, &mtime, &tarBytes),
      3)
      << listing;
  // The cycle rotated msgdump.bin to .1 before moving it, so the entry carries the rotated name.
  EXPECT_STREQ(name, "msgdump.bin.1");
  // One header block, 5000 bytes padded to ten blocks of 512, and the two zero blocks that end a
  // tar archive.
  EXPECT_EQ(tarBytes, 512u + 5120u + 1024u);
  // The entry's time is that of its copy in this cycle.
  EXPECT_GE(mtime, before);
  EXPECT_LE(mtime, after);
  const auto files = extract(archive);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(files.at("msgdump.bin.1") == records);
  EXPECT_NE(run("tar tvzf " + archive).find("-rw-r--r-- 0/0            5000 "), std::string::npos);
}

TEST_F(ArchiveTest, CyclePacksRotatedFilesInOrderUpToTheGapAndSweeps) {
  dir_.Write("msgdump.bin.1", std::string(100, '1'));
  dir_.Write("msgdump.bin.2", std::string(1000, '2'));
  dir_.Write("msgdump.bin.4", "four");
  const std::string old = dir_.Write("msgdump_202401010000.tar.gz", "old");
  setMtime(old, now_ - std::chrono::hours(24 * 30));
  std::unique_ptr<LogWriter> w = newWriter();
  CapturedLog log;
  ASSERT_TRUE(w->compressLogFiles(kDumpFileName).ok());

  const std::string archive = dir_.path() + "msgdump_202403051407.tar.gz";
  const std::string listing = pythonInspect(archive);
  EXPECT_EQ(listing.substr(0, 24), "msgdump.bin.1 0o644 100 ") << listing;
  EXPECT_NE(listing.find("\nmsgdump.bin.2 0o644 1000 "), std::string::npos) << listing;
  // 512 + 512 for the 100 bytes, 512 + 1024 for the 1000 bytes and 1024 for the end make 3584. An
  // entry for .4 would add another 1024.
  EXPECT_NE(listing.find("\ntar 3584\n"), std::string::npos) << listing;
  EXPECT_TRUE(dir_.Exists("msgdump.bin.4"));
  EXPECT_FALSE(dir_.Exists("temp_202403051407"));
  EXPECT_EQ(log.Stdout(), "Removing old file: " + old + "\n");
  EXPECT_TRUE(log.Lines().empty());
}

TEST_F(ArchiveTest, FullDiskCycleSweepsAndTheNextCycleSucceeds) {
  const std::string mount = dir_.path() + "small/";
  // Of 1024 KiB the two files take 800, which leaves about 224 KiB for an archive that needs over
  // 400.
  testing::TmpfsMount tmpfs(mount, "1m");
  ASSERT_TRUE(tmpfs.ok()) << "mount tmpfs: " << std::strerror(errno);
  // An archive past retention and a rotated file, each 400 KiB of incompressible bytes:
  // the new archive does not fit beside them.
  const std::string old = mount + "msgdump_202301010000.tar.gz";
  ASSERT_TRUE(writeFile(old, randomBytes(400 << 10, 7)));
  setMtime(old, kStampTime - std::chrono::hours(24 * 8));
  const std::string data = randomBytes(400 << 10, 8);
  ASSERT_TRUE(writeFile(mount + "msgdump.bin.1", data));
  WriterOptions o;
  o.dir = mount;
  o.now = [this] { return now_; };
  LogWriter w(kDumpFileName, kDefaultBufferSize, kDefaultMaxFileSize, o);
  {
    CapturedLog log;
    const Error e = w.compressLogFiles(kDumpFileName);
    EXPECT_NE(e.text().find("No space left on device"), std::string::npos) << e.text();
    EXPECT_EQ(log.Lines(), std::vector<std::string>{"Error packing backup directory '" + mount +
                                                    "temp_202403051407': " + e.text()});
    // The sweep runs although packing failed. Deleting the old archive frees the 400 KiB without
    // which each later cycle would fail in the same way.
    EXPECT_EQ(log.Stdout(), "Removing old file: " + old + "\n");
  }
  // The unfinished archive is gone; the rotated file waits in the staging directory.
  EXPECT_EQ(namesIn(mount), (std::vector<std::string>{"msgdump.bin", "temp_202403051407"}));

  now_ += std::chrono::minutes(1);
  ASSERT_TRUE(w.compressLogFiles(kDumpFileName).ok());
  // The archive bears 14:07, the minute of its staging directory, although it was packed a minute
  // later.
  EXPECT_EQ(namesIn(mount),
            (std::vector<std::string>{"msgdump.bin", "msgdump_202403051407.tar.gz"}));
  EXPECT_TRUE(extract(mount + "msgdump_202403051407.tar.gz").at("msgdump.bin.1") == data);
}

// Dump data as the service writes it compresses well; its archive takes a fraction of
// the rotated files' room.
std::string compressibleDump(size_t size) {
  std::string s;
  for (int i = 0; s.size() < size; ++i) {
    // A counter and a number below 10007 are what varies between records, so the compressor finds
    // long repeats. The literal is split before "fr" because the f would otherwise be read as
    // another digit of the hex escape.
    s += "\x86\xa1t\xb8radius1-20250301080000-" + std::to_string(i) +
         "\xa2tm\xd3\x18\x2a\x7c\x11\x05\x01\x02\x03\xa2"
         "fr\x02\xa2to\x04\xa2pc\x01\xa2ms\x81\xa3TID\xa1x" +
         std::to_string(i * 7919 % 10007) + "\xa2$$";
  }
  // Cuts the last record short so that the size is exact, which the test's sum of free room relies
  // on.
  s.resize(size);
  return s;
}

TEST_F(ArchiveTest, NearlyFullDiskArchivesRotatedFilesLargerThanTheRoomLeft) {
  // Two rotated files of 3.2 MB with 1.6 MB free: a copy of either does not fit, their
  // archive does.
  const std::string mount = dir_.path() + "small/";
  testing::TmpfsMount tmpfs(mount, "8000000");
  ASSERT_TRUE(tmpfs.ok()) << "mount tmpfs: " << std::strerror(errno);
  // Dropping the first byte and adding one at the end keeps the length but changes the content, so
  // swapped entries would show.
  const std::string one = compressibleDump(3200000),
                    two = compressibleDump(3200000).substr(1) + "!";
  ASSERT_TRUE(writeFile(mount + "msgdump.bin.1", one));
  ASSERT_TRUE(writeFile(mount + "msgdump.bin.2", two));
  struct statvfs fs;
  ASSERT_EQ(::statvfs(mount.c_str(), &fs), 0);
  const uint64_t free = uint64_t{fs.f_bavail} * fs.f_frsize;
  // Checks the premise: 8000000 bytes less two files of 3200000 leave about 1600000. With far more
  // room a move by copying would pass unnoticed; with far less the archive itself might not fit.
  ASSERT_GT(free, 1500000u);
  ASSERT_LT(free, 1700000u);
  WriterOptions o;
  o.dir = mount;
  o.now = [this] { return now_; };
  LogWriter w(kDumpFileName, kDefaultBufferSize, kDefaultMaxFileSize, o);
  CapturedLog log;
  // Succeeds only if the move takes no extra room, that is, if it renames the files into the
  // staging directory.
  ASSERT_TRUE(w.compressLogFiles(kDumpFileName).ok());
  EXPECT_TRUE(log.Lines().empty());
  EXPECT_EQ(namesIn(mount),
            (std::vector<std::string>{"msgdump.bin", "msgdump_202403051407.tar.gz"}));
  const auto files = extract(mount + "msgdump_202403051407.tar.gz");
  ASSERT_EQ(files.size(), 2u);
  EXPECT_TRUE(files.at("msgdump.bin.1") == one);
  EXPECT_TRUE(files.at("msgdump.bin.2") == two);
}

}  // namespace
}  // namespace vardok
