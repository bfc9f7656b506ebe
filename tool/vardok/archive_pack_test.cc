#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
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

TEST_F(ArchiveTest, AddFileToTarTakesNameModeSizeAndRoundedTime) {
  struct Case {
    int64_t nsec;
    int64_t want;
  };
  const Case cases[] = {{0, 1000}, {499999999, 1000}, {500000000, 1001}, {999999999, 1001}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.nsec);
    const std::string path = dir_.Write("msgdump.bin.7", std::string(700, 'q'));
    ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
    setMtime(path, system_clock::time_point(std::chrono::seconds(1000) +
                                            std::chrono::nanoseconds(c.nsec)));
    class Sink : public ByteSink {
     public:
      Error Write(std::string_view d) override {
        data.append(d);
        return Error();
      }
      std::string data;
    } sink;
    TarWriter tw(sink);
    ASSERT_TRUE(addFileToTar(tw, path).ok());
    ASSERT_TRUE(tw.Close().ok());
    commonpkg::Result<std::string> want =
        detail::ustarHeaderBlock({"msgdump.bin.7", 0640, 700, c.want});
    ASSERT_TRUE(want.ok());
    EXPECT_EQ(sink.data.substr(0, 512), want.value());
    EXPECT_EQ(sink.data.substr(512, 700), std::string(700, 'q'));
  }
}

TEST_F(ArchiveTest, AddFileToTarErrorsCarryTheirStep) {
  class Failing : public ByteSink {
   public:
    Error Write(std::string_view) override { return Error::Text("sink broken"); }
  } failing;
  class Null : public ByteSink {
   public:
    Error Write(std::string_view) override { return Error(); }
  } null;
  const std::string missing = dir_.path() + "none";
  const std::string subdir = dir_.path() + "sub";
  ASSERT_EQ(::mkdir(subdir.c_str(), 0755), 0);
  const std::string file = dir_.Write("f", "data");
  {
    TarWriter tw(null);
    EXPECT_EQ(addFileToTar(tw, missing).text(),
              "failed to open file: open " + missing + ": No such file or directory");
  }
  {
    TarWriter tw(null);
    EXPECT_EQ(addFileToTar(tw, subdir).text(),
              "failed to write file to tar archive: read " + subdir + ": Is a directory");
  }
  {
    TarWriter tw(failing);
    EXPECT_EQ(addFileToTar(tw, file).text(), "failed to write tar header: sink broken");
  }
}

TEST_F(ArchiveTest, ArchiveTakesItsNameOnlyWhenComplete) {
  // What a reader of the directory sees during a cycle: the archive's name appears by a
  // rename of a finished file, never by creating or writing under it.
  const int in = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(in, 0);
  ASSERT_GE(::inotify_add_watch(in, dir_.path().c_str(),
                                IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO | IN_DELETE),
            0);
  dir_.Write("msgdump.bin.1", randomBytes(2 << 20, 12));
  std::unique_ptr<LogWriter> w = newWriter();
  ASSERT_TRUE(w->compressLogFiles(kDumpFileName).ok());
  std::map<std::string, std::vector<uint32_t>> events;
  alignas(inotify_event) char buf[1 << 16];
  ssize_t n;
  while ((n = ::read(in, buf, sizeof buf)) > 0) {
    for (char* p = buf; p < buf + n;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(p);
      if (ev->len > 0) events[ev->name].push_back(ev->mask & ~IN_ISDIR);
      p += sizeof(inotify_event) + ev->len;
    }
  }
  ::close(in);
  EXPECT_EQ(events["msgdump_202403051407.tar.gz"], std::vector<uint32_t>{IN_MOVED_TO});
  const std::vector<uint32_t>& temp = events[".msgdump_202403051407.tar.gz.tmp"];
  ASSERT_FALSE(temp.empty());
  EXPECT_EQ(temp.front(), IN_CREATE);
  EXPECT_EQ(namesIn(dir_.path()),
            (std::vector<std::string>{"msgdump.bin", "msgdump_202403051407.tar.gz"}));
}

TEST_F(ArchiveTest, FailedPackingKeepsStagedCopiesForTheNextCycle) {
  // Each copy fits under the limit, the archive of both does not.
  const std::string one = randomBytes(2 << 20, 4), two = randomBytes(2 << 20, 5);
  dir_.Write("msgdump.bin.1", one);
  dir_.Write("msgdump.bin.2", two);
  std::unique_ptr<LogWriter> w = newWriter();
  {
    FileSizeLimit limit(3 << 20);
    const Error e = w->compressLogFiles(kDumpFileName);
    EXPECT_EQ(e.text(),
              "failed to add /msgdump.bin.2 to tar archive: failed to write file to tar "
              "archive: write " +
                  dir_.path() + ".msgdump_202403051407.tar.gz.tmp: File too large");
  }
  EXPECT_TRUE(dir_.Exists("temp_202403051407/msgdump.bin.1"));
  EXPECT_TRUE(dir_.Exists("temp_202403051407/msgdump.bin.2"));
  EXPECT_FALSE(dir_.Exists("msgdump_202403051407.tar.gz"));  // no incomplete archive stays
  EXPECT_FALSE(dir_.Exists(".msgdump_202403051407.tar.gz.tmp"));

  now_ += std::chrono::minutes(1);
  ASSERT_TRUE(w->compressLogFiles(kDumpFileName).ok());
  const auto packed = extract(dir_.path() + "msgdump_202403051407.tar.gz");
  ASSERT_EQ(packed.size(), 2u);
  EXPECT_TRUE(packed.at("msgdump.bin.1") == one);
  EXPECT_TRUE(packed.at("msgdump.bin.2") == two);
  EXPECT_FALSE(dir_.Exists("temp_202403051407"));
  EXPECT_FALSE(dir_.Exists("msgdump_202403051408.tar.gz"));  // nothing new to archive
}

TEST_F(ArchiveTest, FailedCloseKeepsStagedCopiesAndDropsTheArchive) {
  // The staged copy fits, and so does what the archive writes before its close (whole
  // buffers of compressed data); the rest of the incompressible archive does not.
  const std::string data = randomBytes(300 << 10, 6);
  dir_.Write("msgdump.bin.1", data);
  std::unique_ptr<LogWriter> w = newWriter();
  {
    FileSizeLimit limit(data.size() + 100);
    CapturedLog log;
    EXPECT_TRUE(w->compressLogFiles(kDumpFileName).ok());
    EXPECT_EQ(log.Lines(),
              std::vector<std::string>{"Error packing backup directory '" + dir_.path() +
                                       "temp_202403051407': write " + dir_.path() +
                                       ".msgdump_202403051407.tar.gz.tmp: File too large"});
  }
  EXPECT_TRUE(dir_.Exists("temp_202403051407/msgdump.bin.1"));
  EXPECT_TRUE(archives().empty());

  now_ += std::chrono::minutes(1);
  ASSERT_TRUE(w->compressLogFiles(kDumpFileName).ok());
  const auto all = archives();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_TRUE(all.at("msgdump_202403051407.tar.gz").at("msgdump.bin.1") == data);
  EXPECT_FALSE(dir_.Exists("temp_202403051407"));
}

TEST_F(ArchiveTest, CyclesInTheSameMinuteNeverOverwriteEachOther) {
  // A staging directory of this minute left by a failed cycle, and the clock set back
  // into a minute that already has an archive.
  ASSERT_EQ(::mkdir((dir_.path() + "temp_202403051407").c_str(), 0755), 0);
  dir_.Write("temp_202403051407/msgdump.bin.1", "L");
  std::unique_ptr<LogWriter> w = newWriter();
  dir_.Write("msgdump.bin.1", "A");
  ASSERT_TRUE(w->compressLogFiles(kDumpFileName).ok());
  dir_.Write("msgdump.bin.1", "B");
  ASSERT_TRUE(w->compressLogFiles(kDumpFileName).ok());
  using Files = std::map<std::string, std::string>;
  EXPECT_EQ(archives(), (std::map<std::string, Files>{
                            {"msgdump_202403051407.tar.gz", Files{{"msgdump.bin.1", "L"}}},
                            {"msgdump_202403051407_1.tar.gz", Files{{"msgdump.bin.1", "A"}}},
                            {"msgdump_202403051407_2.tar.gz", Files{{"msgdump.bin.1", "B"}}},
                        }));
  for (const std::string& n : namesIn(dir_.path())) EXPECT_NE(n.substr(0, 5), "temp_") << n;
}

TEST_F(ArchiveTest, ArchiveThatCannotBeCreatedKeepsTheStagedCopies) {
  for (int k = 0; k <= 1000; ++k) {
    dir_.Touch(k == 0 ? "msgdump_202403051407.tar.gz"
                      : "msgdump_202403051407_" + std::to_string(k) + ".tar.gz");
  }
  dir_.Write("msgdump.bin.1", "A");
  std::unique_ptr<LogWriter> w = newWriter();
  const std::string last = dir_.path() + "msgdump_202403051407_1000.tar.gz";
  EXPECT_EQ(w->compressLogFiles(kDumpFileName).text(),
            "failed to create tar.gz file: open " + last + ": File exists");
  EXPECT_EQ(ReadFile(dir_.path() + "temp_202403051407/msgdump.bin.1"), "A");
}

TEST_F(ArchiveTest, MarkerNamesTheArchiveAndItsCopiesOnceTheArchiveIsPublished) {
  dir_.Write("msgdump.bin.1", "A");
  dir_.Write("msgdump.bin.2", "B");
  std::unique_ptr<LogWriter> w = newWriter();
  const std::string staging = dir_.path() + "temp_202403051407";
  ASSERT_TRUE(w->moveRotatedFiles(kDumpFileName, staging).ok());
  const commonpkg::Result<std::string> published =
      detail::packStaged(dir_.path(), staging, "202403051407", {"msgdump.bin.1", "msgdump.bin.2"});
  ASSERT_TRUE(published.ok()) << published.error().text();
  EXPECT_EQ(published.value(), dir_.path() + "msgdump_202403051407.tar.gz");
  EXPECT_EQ(ReadFile(staging + "/archived"),
            "msgdump_202403051407.tar.gz\nmsgdump.bin.1\nmsgdump.bin.2\n");
  EXPECT_EQ(namesIn(staging),
            (std::vector<std::string>{"archived", "msgdump.bin.1", "msgdump.bin.2"}));
}

}  // namespace
}  // namespace vardok
