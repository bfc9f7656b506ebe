/*
 * Checks how a cycle run by compressLogFiles settles what earlier cycles left in the dump
 * directory: staging directories, half-written archives and the markers beside staged copies. The
 * tests write such leftovers by hand or produce them with moveRotatedFiles and detail::packStaged,
 * stopping before the steps that would clear them. They then run one or more cycles and compare
 * the archives, the remaining names and the captured log. Stamps in the names are minutes of the
 * writer's clock, so moving the clock on by a minute gives the next cycle fresh names.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <map>
#include <optional>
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

// A half-written archive goes only if its whole name fits: a leading dot, msgdump_, twelve digits,
// an optional counter, and .tar.gz.tmp at the very end. The staged copy is the real data, so it
// must come out in a complete archive under the stamp of its own directory.
TEST_F(ArchiveTest, ArchivesACrashLeftHalfWrittenAreRemovedAndTheirCopiesPackedAgain) {
  // A crash while packing left the staging directory and the unfinished archive; beside
  // them are names that only look alike.
  ASSERT_EQ(::mkdir((dir_.path() + "temp_202403051406").c_str(), 0755), 0);
  dir_.Write("temp_202403051406/msgdump.bin.1", "A");
  struct Case {
    std::string name;
    bool removed;
  };
  // Counter _2 fits but _02 does not, as a leading zero is not accepted. The other names that stay
  // lack the stamp, the .tmp ending or the dot, or carry something after .tmp.
  const std::vector<Case> cases = {
      {".msgdump_202403051406.tar.gz.tmp", true},
      {".msgdump_202403051406_2.tar.gz.tmp", true},
      {".msgdump_notes.tar.gz.tmp", false},
      {".msgdump_202403051406_02.tar.gz.tmp", false},
      {".msgdump_202403051406.tar.gz", false},
      {"msgdump_202403051406.tar.gz.tmp", false},
      {".msgdump_202403051406.tar.gz.tmp.keep", false},
  };
  for (const Case& c : cases) dir_.Write(c.name, "partial");
  // A directory whose name fits the pattern must survive too. Its stamp is a minute off the staged
  // one, so it does not stand where the leftover's own temporary archive goes.
  ASSERT_EQ(::mkdir((dir_.path() + ".msgdump_202403051405.tar.gz.tmp").c_str(), 0755), 0);

  std::unique_ptr<LogWriter> w = newWriter();
  CapturedLog log;
  ASSERT_TRUE(w->compressLogFiles(kDumpFileName).ok());
  for (const Case& c : cases) {
    EXPECT_EQ(dir_.Exists(c.name), !c.removed) << c.name;
  }
  EXPECT_TRUE(dir_.Exists(".msgdump_202403051405.tar.gz.tmp"));
  EXPECT_EQ(extract(dir_.path() + "msgdump_202403051406.tar.gz"),
            (std::map<std::string, std::string>{{"msgdump.bin.1", "A"}}));
  EXPECT_FALSE(dir_.Exists("temp_202403051406"));
  EXPECT_TRUE(log.Lines().empty());

  // The scheduler clears them at its start too, before any cycle.
  dir_.Write(".msgdump_202403051407.tar.gz.tmp", "partial");
  removePartialArchives(dir_.path());
  EXPECT_FALSE(dir_.Exists(".msgdump_202403051407.tar.gz.tmp"));
}

// A staging name is temp_, exactly twelve digits, then nothing or an underscore and a number
// without a leading zero. Ten digits, thirteen digits, a bare underscore and _01 all fail that,
// and such directories must keep both their place and their content.
TEST_F(ArchiveTest, OnlyStagingNamesCountAsLeftovers) {
  struct Case {
    const char* name;
    bool packed;
  };
  const Case cases[] = {
      {"temp_202401010000", true},    {"temp_202401010001_1", true},
      {"temp_202401010002_27", true}, {"temp_notes", false},
      {"temp_2024010100", false},     {"temp_2024010100000", false},
      {"temp_202401010000_", false},  {"temp_202401010000_01", false},
      {"temp_202401010000_x", false}, {"temp_202401010000.old", false},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(::mkdir((dir_.path() + c.name).c_str(), 0755), 0);
    dir_.Write(std::string(c.name) + "/msgdump.bin.1", c.name);
  }
  dir_.Write("msgdump.bin.1", "A");
  std::unique_ptr<LogWriter> w = newWriter();
  ASSERT_TRUE(w->compressLogFiles(kDumpFileName).ok());
  const auto all = archives();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(dir_.Exists(c.name), !c.packed);
    // Dropping the five characters of temp_ leaves stamp and counter: temp_202401010001_1 must
    // become msgdump_202401010001_1.tar.gz.
    const std::string archive = "msgdump_" + std::string(c.name).substr(5) + ".tar.gz";
    if (c.packed) {
      ASSERT_EQ(all.count(archive), 1u);
      EXPECT_EQ(all.at(archive).at("msgdump.bin.1"), c.name);
    } else {
      EXPECT_EQ(ReadFile(dir_.path() + c.name + "/msgdump.bin.1"), c.name);
    }
  }
}

// Replays a cycle by hand up to its publish, then lets later cycles find the remains. A copy the
// archive holds must not turn up in a second one, while a copy it lacks must still be packed, here
// as msgdump_202403051407_1.tar.gz because the plain name is taken.
TEST_F(ArchiveTest, CopiesAWholeArchiveHoldsAreNeverPackedAgain) {
  using Files = std::map<std::string, std::string>;
  const std::string kFirst = "msgdump_202403051407.tar.gz";
  struct Case {
    const char* name;
    std::vector<std::string> packed;  // the copies the first archive took
    bool published;                   // its rename reached the disk before the crash
    std::map<std::string, Files> want;
  };
  const Case cases[] = {
      {"killed between publishing and removing the staging directory",
       {"msgdump.bin.1", "msgdump.bin.2"},
       true,
       {{kFirst, Files{{"msgdump.bin.1", "A"}, {"msgdump.bin.2", "B"}}},
        {"msgdump_202403051408.tar.gz", Files{{"msgdump.bin.1", "C"}}}}},
      {"killed before the archive's name reached the disk",
       {"msgdump.bin.1", "msgdump.bin.2"},
       false,
       {{kFirst, Files{{"msgdump.bin.1", "A"}, {"msgdump.bin.2", "B"}}},
        {"msgdump_202403051408.tar.gz", Files{{"msgdump.bin.1", "C"}}}}},
      {"a copy the archive does not hold is still owed",
       {"msgdump.bin.1"},
       true,
       {{kFirst, Files{{"msgdump.bin.1", "A"}}},
        {"msgdump_202403051407_1.tar.gz", Files{{"msgdump.bin.2", "B"}}},
        {"msgdump_202403051408.tar.gz", Files{{"msgdump.bin.1", "C"}}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    WriterOptions o;
    o.dir = dir.path();
    system_clock::time_point now = kStampTime + std::chrono::seconds(30);
    o.now = [&now] { return now; };
    LogWriter w(kDumpFileName, kDefaultBufferSize, kDefaultMaxFileSize, o);
    // The cycle's steps up to its publish; then the process dies.
    dir.Write("msgdump.bin.1", "A");
    dir.Write("msgdump.bin.2", "B");
    const std::string staging = dir.path() + "temp_202403051407";
    ASSERT_TRUE(w.moveRotatedFiles(kDumpFileName, staging).ok());
    ASSERT_TRUE(detail::packStaged(dir.path(), staging, "202403051407", c.packed).ok());
    if (!c.published) {
      // Takes the publish back: the finished archive returns to its hidden temporary name, while
      // the staging directory still has both copies.
      ASSERT_EQ(::rename((dir.path() + kFirst).c_str(),
                         (dir.path() + ".msgdump_202403051407.tar.gz.tmp").c_str()),
                0);
    }

    // Reuses the name of a copy that is already staged. C must still be packed, so a matching file
    // name alone cannot count as being held by the older archive.
    dir.Write("msgdump.bin.1", "C");
    // The first cycle settles the leftover and packs C. The second has nothing to do and must
    // leave the same archives, which catches a copy being packed again one cycle late.
    for (int cycle = 1; cycle <= 2; ++cycle) {
      SCOPED_TRACE(cycle);
      now += std::chrono::minutes(1);
      CapturedLog log;
      ASSERT_TRUE(w.compressLogFiles(kDumpFileName).ok());
      EXPECT_TRUE(log.Lines().empty());
      EXPECT_EQ(archivesIn(dir.path()), c.want);
      for (const std::string& n : namesIn(dir.path())) {
        EXPECT_NE(n.substr(0, 5), "temp_") << n;
        EXPECT_NE(n.substr(0, 1), ".") << n;
      }
    }
  }
}

// A copy that is archived but cannot be deleted must not be taken for data still owed. The marker
// file, named archived, carries that knowledge from cycle to cycle, so it has to outlast the copy
// it speaks for.
TEST_F(ArchiveTest, HeldCopyThatCannotBeRemovedKeepsItsMarkerAndIsNeverPackedAgain) {
  dir_.Write("msgdump.bin.1", "A");
  std::unique_ptr<LogWriter> w = newWriter();
  const std::string staging = dir_.path() + "temp_202403051407";
  ASSERT_TRUE(w->moveRotatedFiles(kDumpFileName, staging).ok());
  ASSERT_TRUE(detail::packStaged(dir_.path(), staging, "202403051407", {"msgdump.bin.1"}).ok());
  using Files = std::map<std::string, std::string>;
  const std::map<std::string, Files> want = {
      {"msgdump_202403051407.tar.gz", Files{{"msgdump.bin.1", "A"}}}};
  {
    Immutable stuck(staging + "/msgdump.bin.1");
    if (!stuck.ok()) GTEST_SKIP() << "no such attribute on this file system";
    now_ += std::chrono::minutes(1);
    CapturedLog log;
    ASSERT_TRUE(w->compressLogFiles(kDumpFileName).ok());
    EXPECT_EQ(log.Lines(),
              std::vector<std::string>{"backup directory '" + staging + "'failed to be removed"});
    EXPECT_EQ(archives(), want);
    // Had the marker gone before the copy, the next cycle would find a bare copy and pack A a
    // second time.
    EXPECT_EQ(namesIn(staging), (std::vector<std::string>{"archived", "msgdump.bin.1"}));
  }
  now_ += std::chrono::minutes(1);
  CapturedLog log;
  ASSERT_TRUE(w->compressLogFiles(kDumpFileName).ok());
  EXPECT_TRUE(log.Lines().empty());
  EXPECT_EQ(archives(), want);
  EXPECT_FALSE(dir_.Exists("temp_202403051407"));
}

// The marker names an archive that does not exist, so copy L still has to be packed. If the
// current cycle gave that name to its own archive, a later cycle would find it there and could
// drop L as already held.
TEST_F(ArchiveTest, NoOtherArchiveTakesTheNameOfAMarkerWhoseArchiveIsMissing) {
  // A crash between the marker and the archive's rename, and a staging directory that
  // cannot be settled yet: its copy is owed, and its marker names a free archive name.
  const std::string leftover = dir_.path() + "temp_202403051407";
  ASSERT_EQ(::mkdir(leftover.c_str(), 0755), 0);
  dir_.Write("temp_202403051407/msgdump.bin.1", "L");
  dir_.Write("temp_202403051407/archived", "msgdump_202403051407.tar.gz\nmsgdump.bin.1\n");
  dir_.Write("msgdump.bin.1", "A");
  std::unique_ptr<LogWriter> w = newWriter();
  {
    // Nothing can be removed from an immutable directory, so the stale marker stays and the
    // leftover has to wait for the next cycle.
    Immutable stuck(leftover);
    if (!stuck.ok()) GTEST_SKIP() << "no such attribute on this file system";
    CapturedLog log;
    ASSERT_TRUE(w->compressLogFiles(kDumpFileName).ok());
    EXPECT_EQ(log.Lines(), std::vector<std::string>{"Error packing backup directory '" + leftover +
                                                    "': remove " + leftover +
                                                    "/archived: Operation not permitted"});
  }
  now_ += std::chrono::minutes(1);
  ASSERT_TRUE(w->compressLogFiles(kDumpFileName).ok());
  using Files = std::map<std::string, std::string>;
  // L gets the name in its marker although it is packed a cycle later; A, packed earlier, had to
  // make do with the _1 name.
  EXPECT_EQ(archives(), (std::map<std::string, Files>{
                            {"msgdump_202403051407.tar.gz", Files{{"msgdump.bin.1", "L"}}},
                            {"msgdump_202403051407_1.tar.gz", Files{{"msgdump.bin.1", "A"}}},
                        }));
  EXPECT_FALSE(dir_.Exists("temp_202403051407"));
}

// An episode starts with the first failed pack and lasts until packing works again; only its first
// failure is logged. The clock gives the four steps the stamps 1407 to 1410, so step two stages
// its files under 1408 and step four under 1410.
TEST_F(ArchiveTest, FailedPackIsLoggedOncePerEpisodeAndTheLeftoversReachALaterArchive) {
  // Each copy fits under the limit, an archive of two does not.
  const std::string big[] = {randomBytes(2 << 20, 21), randomBytes(2 << 20, 22),
                             randomBytes(2 << 20, 23), randomBytes(2 << 20, 24)};
  // Random bytes do not compress, so under the 3 MiB limit the first 2 MiB copy fits and the write
  // fails within the second. That is why the message names msgdump.bin.2.
  auto line = [this](const std::string& stamp) {
    return "Error packing backup directory '" + dir_.path() + "temp_" + stamp +
           "': failed to add /msgdump.bin.2 to tar archive: failed to write file to tar "
           "archive: write " +
           dir_.path() + ".msgdump_" + stamp + ".tar.gz.tmp: File too large";
  };
  // A cycle killed while it packed left its staging directory.
  ASSERT_EQ(::mkdir((dir_.path() + "temp_202403051406").c_str(), 0755), 0);
  dir_.Write("temp_202403051406/msgdump.bin.1", big[0]);
  dir_.Write("temp_202403051406/msgdump.bin.2", big[1]);
  struct Step {
    const char* what;
    bool limited;
    std::vector<std::string> rotated;
    std::vector<std::string> want;
  };
  const Step steps[] = {
      {"the leftover cannot be packed", true, {}, {line("202403051406")}},
      {"neither the leftover nor the new files: the same episode", true, {big[2], big[3]}, {}},
      {"room again: both are packed", false, {}, {}},
      {"a new episode", true, {big[0], big[1]}, {line("202403051410")}},
  };
  std::unique_ptr<LogWriter> w = newWriter();
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    for (size_t i = 0; i < s.rotated.size(); ++i) {
      dir_.Write("msgdump.bin." + std::to_string(i + 1), s.rotated[i]);
    }
    std::optional<FileSizeLimit> limit;
    if (s.limited) limit.emplace(3 << 20);
    CapturedLog log;
    (void)w->compressLogFiles(kDumpFileName);  // its failures are what the log shows
    EXPECT_EQ(log.Lines(), s.want);
    now_ += std::chrono::minutes(1);
  }
  using Files = std::map<std::string, std::string>;
  EXPECT_TRUE(archives() == (std::map<std::string, Files>{
                                {"msgdump_202403051406.tar.gz",
                                 Files{{"msgdump.bin.1", big[0]}, {"msgdump.bin.2", big[1]}}},
                                {"msgdump_202403051408.tar.gz",
                                 Files{{"msgdump.bin.1", big[2]}, {"msgdump.bin.2", big[3]}}},
                            }));
  // The failed pack loses nothing: both copies stay staged, with no archived marker beside them,
  // so they still count as owed.
  EXPECT_EQ(namesIn(dir_.path() + "temp_202403051410"),
            (std::vector<std::string>{"msgdump.bin.1", "msgdump.bin.2"}));
}

}  // namespace
}  // namespace vardok
