/*
 * Exercises the step that takes rotated files out of the dump directory into a staging directory,
 * both on its own and within whole cycles. Regular files go by rename; a source of another kind,
 * or a staging directory on another file system, forces a byte copy, and the tests reach that path
 * with directories, a FIFO and a tmpfs mount. Failures are checked for their wording and for
 * leaving the source in place, so that a later cycle can still take it.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "testing/test_support.h"
#include "testing/tmpfs.h"
#include "tool/vardok/archive.h"
#include "tool/vardok/archive_fixture.h"
#include "tool/vardok/log_writer.h"

namespace vardok {
namespace {

using commonpkg::Error;
using std::chrono::system_clock;
using namespace testing;  // the archive fixture and the support of all tests

// The method is only where copyFileData starts: kBest falls back to sendfile, and whatever is left
// then goes through read and write. Each combination must therefore give the same bytes, whether
// or not the kernel accepts the faster calls between these file systems.
TEST_F(ArchiveTest, CopyFileDataCopiesEveryByteWithEachMethod) {
  std::vector<std::string> sourceDirs = {dir_.path()};
  struct stat shm;
  if (::stat("/dev/shm", &shm) == 0) sourceDirs.push_back("/dev/shm/");  // another file system
  const std::string data = randomBytes(3 * 1024 * 1024 + 7, 2);
  for (const std::string& srcDir : sourceDirs) {
    for (detail::CopyMethod m : {detail::CopyMethod::kBest, detail::CopyMethod::kSendfile,
                                 detail::CopyMethod::kReadWrite}) {
      // With size 0 the loops of the kernel methods are never entered, and the first read reports
      // the end of the file.
      for (size_t size : {size_t{0}, size_t{1}, data.size()}) {
        SCOPED_TRACE(srcDir + " method " + std::to_string(static_cast<int>(m)) + " size " +
                     std::to_string(size));
        const std::string src = srcDir + "vardok-copy-src-" + std::to_string(::getpid());
        {
          FILE* f = fopen(src.c_str(), "wb");
          ASSERT_NE(f, nullptr);
          fwrite(data.data(), 1, size, f);
          fclose(f);
        }
        const std::string dst = dir_.path() + "dst";
        const int in = ::open(src.c_str(), O_RDONLY);
        // The same destination serves each round, so without O_TRUNC a short copy would keep the
        // tail of a longer one before it.
        const int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(in, 0);
        ASSERT_GE(out, 0);
        EXPECT_TRUE(detail::copyFileData(in, src, out, dst, m).ok());
        ::close(in);
        ::close(out);
        ::unlink(src.c_str());
        EXPECT_TRUE(ReadFile(dst) == data.substr(0, size));
      }
    }
  }
}

// Numbers are tried from 1 upwards, and the first missing one ends the move with success. With 1,
// 2 and 4 present, the lookup of 3 fails and 4 is never looked at.
TEST_F(ArchiveTest, MoveTakesRotatedFilesUpToTheFirstGap) {
  std::unique_ptr<LogWriter> w = newWriter();
  dir_.Write("msgdump.bin.1", "one");
  dir_.Write("msgdump.bin.2", "two");
  dir_.Write("msgdump.bin.4", "four");
  const std::string staging = dir_.path() + "temp_x";
  ASSERT_TRUE(w->moveRotatedFiles(kDumpFileName, staging).ok());
  EXPECT_EQ(namesIn(staging), (std::vector<std::string>{"msgdump.bin.1", "msgdump.bin.2"}));
  EXPECT_EQ(ReadFile(staging + "/msgdump.bin.1"), "one");
  EXPECT_EQ(ReadFile(staging + "/msgdump.bin.2"), "two");
  EXPECT_EQ(namesIn(dir_.path()), (std::vector<std::string>{"msgdump.bin.4", "temp_x"}));
  struct stat st;
  ASSERT_EQ(::stat((staging + "/msgdump.bin.1").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // Nothing to move: no staging directory at all.
  const std::string unused = dir_.path() + "temp_y";
  ::unlink((dir_.path() + "msgdump.bin.4").c_str());
  // The staging directory is created only once a rotated file has been found, so an idle cycle
  // leaves no empty directory behind.
  ASSERT_TRUE(w->moveRotatedFiles(kDumpFileName, unused).ok());
  EXPECT_FALSE(dir_.Exists("temp_y"));
}

TEST_F(ArchiveTest, MoveFailuresNameTheirStepAndKeepTheSource) {
  struct Case {
    std::string name;
    std::function<std::string(const std::string& dir)> setup;  // returns the staging dir
    std::function<std::string(const std::string& dir, const std::string& staging)> want;
  };
  const std::vector<Case> cases = {
      {"staging under a regular file",
       [](const std::string& d) {
         FILE* f = fopen((d + "plain").c_str(), "w");
         fclose(f);
         return d + "plain/temp_x";
       },
       [](const std::string& d, const std::string& s) {
         return "'" + s + "' dir creation error: mkdir " + d + "plain: Not a directory";
       }},
      {"staged copy name taken by a directory",
       [](const std::string& d) {
         ::mkdir((d + "temp_x").c_str(), 0755);
         ::mkdir((d + "temp_x/msgdump.bin.1").c_str(), 0755);
         // The rename refuses to replace an existing name, and EEXIST falls to the default branch
         // of renameError, which blames the destination.
         return d + "temp_x";
       },
       [](const std::string& d, const std::string& s) {
         return "couldn't open dest file: rename " + d + "msgdump.bin.1 " + s +
                "/msgdump.bin.1: File exists";
       }},
      {"source is a directory",
       [](const std::string& d) {
         ::unlink((d + "msgdump.bin.1").c_str());
         ::mkdir((d + "msgdump.bin.1").c_str(), 0755);
         // A directory is not a regular file, so it skips the rename and goes to the copy. Opening
         // it for reading works, but copy_file_range answers EISDIR, which is not among the errors
         // that lead on to a slower method.
         return d + "temp_x";
       },
       [](const std::string& d, const std::string& s) {
         return "couldn't copy to dest from source: copy_file_range " + d + "msgdump.bin.1 to " +
                s + "/msgdump.bin.1: Is a directory";
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    dir.Write("msgdump.bin.1", "one");
    const std::string staging = c.setup(dir.path());
    WriterOptions o;
    o.dir = dir.path();
    LogWriter w(kDumpFileName, kDefaultBufferSize, kDefaultMaxFileSize, o);
    EXPECT_EQ(w.moveRotatedFiles(kDumpFileName, staging).text(), c.want(dir.path(), staging));
    EXPECT_TRUE(dir.Exists("msgdump.bin.1"));
  }
}

// Both attributes make the rename fail with EPERM, which is reported as a source that could not be
// removed. The cycle then ends without packing; the next one packs what was already staged under
// the old stamp and the rest under its own.
TEST_F(ArchiveTest, RotatedFileThatCannotLeaveTheDumpDirectoryStaysAndALaterCycleTakesIt) {
  using Files = std::map<std::string, std::string>;
  using Archives = std::map<std::string, Files>;
  struct Case {
    const char* name;
    const char* stuck;  // what gets the attribute, in the dump directory
    int flag;
    const char* failing;  // the rotated file that cannot leave
    std::vector<std::string> staged;
    Archives later;  // after a second cycle, once the attribute is gone
  };
  // The file rotated in the second cycle gets the first free number. In the immutable case 1 has
  // already left, so C becomes msgdump.bin.1 beside the stuck 2. In the append-only case 1 and 2
  // are both still there, so C becomes 3.
  const Case cases[] = {
      {"immutable file",
       "msgdump.bin.2",
       FS_IMMUTABLE_FL,
       "msgdump.bin.2",
       {"msgdump.bin.1"},
       {{"msgdump_202403051407.tar.gz", {{"msgdump.bin.1", "A"}}},
        {"msgdump_202403051408.tar.gz", {{"msgdump.bin.1", "C"}, {"msgdump.bin.2", "B"}}}}},
      // A file may come into the directory, none may leave it.
      {"append-only directory",
       "",
       FS_APPEND_FL,
       "msgdump.bin.1",
       {},
       {{"msgdump_202403051408.tar.gz",
         {{"msgdump.bin.1", "A"}, {"msgdump.bin.2", "B"}, {"msgdump.bin.3", "C"}}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    dir.Write("msgdump.bin.1", "A");
    dir.Write("msgdump.bin.2", "B");
    system_clock::time_point now = now_;
    WriterOptions o;
    o.dir = dir.path();
    o.now = [&now] { return now; };
    LogWriter w(kDumpFileName, kDefaultBufferSize, kDefaultMaxFileSize, o);
    const std::string staging = dir.path() + "temp_202403051407";
    const std::string failing = dir.path() + c.failing;
    {
      Immutable stuck(dir.path() + c.stuck, c.flag);
      if (!stuck.ok()) GTEST_SKIP() << "no such attribute on this file system";
      CapturedLog log;
      const Error e = w.compressLogFiles(kDumpFileName);
      const std::string text = "couldn't remove source file: rename " + failing + " " + staging +
                               "/" + c.failing + ": Operation not permitted";
      EXPECT_EQ(e.text(), text);
      EXPECT_EQ(log.Lines(), std::vector<std::string>{"Error moving backup directory: " + text});
      // In the append-only case the staging directory could be created but nothing could be moved
      // into it, so it stands empty.
      EXPECT_EQ(namesIn(staging), c.staged);
      EXPECT_TRUE(archivesIn(dir.path()).empty());
    }
    for (const std::string& n : c.staged) EXPECT_FALSE(dir.Exists(n));
    EXPECT_EQ(ReadFile(failing), c.failing == std::string("msgdump.bin.1") ? "A" : "B");
    // Next cycle, a minute later: new records, and the stuck file now goes.
    now += std::chrono::minutes(1);
    dir.Write("msgdump.bin", "C");
    CapturedLog log;
    ASSERT_TRUE(w.compressLogFiles(kDumpFileName).ok());
    EXPECT_EQ(archivesIn(dir.path()), c.later);
    for (const std::string& n : namesIn(dir.path())) EXPECT_NE(n.substr(0, 5), "temp_") << n;
    EXPECT_TRUE(log.Lines().empty());
  }
}

TEST_F(ArchiveTest, FailedCopyLeavesNoPartialCopyAndItsSourceReachesALaterArchive) {
  dir_.Write("msgdump.bin.1", "A");
  ASSERT_EQ(::mkdir((dir_.path() + "msgdump.bin.2").c_str(), 0755), 0);
  std::unique_ptr<LogWriter> w = newWriter();
  {
    CapturedLog log;
    EXPECT_FALSE(w->compressLogFiles(kDumpFileName).ok());
    ASSERT_EQ(log.Lines().size(), 1u);
    // Only the renamed first file is here. The failed copy must take both its partial file and its
    // .pending marker away again, since a later cycle packs this directory.
    EXPECT_EQ(namesIn(dir_.path() + "temp_202403051407"),
              std::vector<std::string>{"msgdump.bin.1"});
  }
  ASSERT_EQ(::rmdir((dir_.path() + "msgdump.bin.2").c_str()), 0);
  dir_.Write("msgdump.bin.2", "B");
  now_ += std::chrono::minutes(1);
  dir_.Write("msgdump.bin", "C");
  ASSERT_TRUE(w->compressLogFiles(kDumpFileName).ok());
  using Files = std::map<std::string, std::string>;
  EXPECT_EQ(
      archives(),
      (std::map<std::string, Files>{
          {"msgdump_202403051407.tar.gz", Files{{"msgdump.bin.1", "A"}}},
          {"msgdump_202403051408.tar.gz", Files{{"msgdump.bin.1", "C"}, {"msgdump.bin.2", "B"}}},
      }));
  EXPECT_FALSE(dir_.Exists("temp_202403051407"));
}

// A rename carries the old mode and time along, so the move sets both afterwards: the mode to 0666
// without the umask's bits, the time to now. Umask 077 gives 0600, and 002 gives 0664.
TEST_F(ArchiveTest, MoveRenamesEachFileAndGivesItWhatAFreshCopyWouldHave) {
  struct Case {
    mode_t umask;
    mode_t want;
  };
  const Case cases[] = {{022, 0644}, {077, 0600}, {002, 0664}, {0, 0666}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.umask);
    TempDir dir;
    const std::string source = dir.Write("msgdump.bin.1", "one");
    ASSERT_EQ(::chmod(source.c_str(), 0400), 0);
    setMtime(source, system_clock::now() - std::chrono::hours(72));
    struct stat before;
    ASSERT_EQ(::stat(source.c_str(), &before), 0);
    ::umask(c.umask);
    WriterOptions o;
    o.dir = dir.path();
    LogWriter w(kDumpFileName, kDefaultBufferSize, kDefaultMaxFileSize, o);
    const system_clock::time_point start = system_clock::now();
    const Error e = w.moveRotatedFiles(kDumpFileName, dir.path() + "temp_x");
    const system_clock::time_point end = system_clock::now();
    ::umask(022);
    // Checked only after the umask is back at 022: a failed ASSERT leaves the test at once, and
    // the umask belongs to the whole process.
    ASSERT_TRUE(e.ok()) << e.text();
    struct stat after;
    ASSERT_EQ(::stat((dir.path() + "temp_x/msgdump.bin.1").c_str(), &after), 0);
    EXPECT_FALSE(dir.Exists("msgdump.bin.1"));
    EXPECT_EQ(after.st_ino, before.st_ino);  // the same file: moved, not copied
    EXPECT_EQ(after.st_mode & 07777, c.want);
    // File times come from a coarse clock, a tick behind the fine one.
    const system_clock::time_point mtime{std::chrono::duration_cast<system_clock::duration>(
        std::chrono::seconds(after.st_mtim.tv_sec) +
        std::chrono::nanoseconds(after.st_mtim.tv_nsec))};
    EXPECT_GE(mtime, start - std::chrono::milliseconds(20));
    EXPECT_LE(mtime, end);
  }
}

// With a tmpfs mounted on the staging directory the rename fails with EXDEV, which sends the move
// through copyIntoStaging; the staged file must look just as a renamed one would.
TEST_F(ArchiveTest, MoveCopiesIntoAStagingDirectoryOnAnotherFileSystem) {
  const std::string data = randomBytes(300 << 10, 11);
  const std::string source = dir_.Write("msgdump.bin.1", data);
  ASSERT_EQ(::chmod(source.c_str(), 0400), 0);
  setMtime(source, system_clock::now() - std::chrono::hours(72));
  const std::string staging = dir_.path() + "temp_x";
  testing::TmpfsMount tmpfs(staging, "4m");
  ASSERT_TRUE(tmpfs.ok()) << "mount tmpfs: " << std::strerror(errno);
  std::unique_ptr<LogWriter> w = newWriter();
  const system_clock::time_point start = system_clock::now();
  ASSERT_TRUE(w->moveRotatedFiles(kDumpFileName, staging).ok());
  EXPECT_FALSE(dir_.Exists("msgdump.bin.1"));
  // There is no msgdump.bin.1.pending either: the marker is removed once the copy is synced, just
  // before the source goes.
  EXPECT_EQ(namesIn(staging), std::vector<std::string>{"msgdump.bin.1"});
  EXPECT_TRUE(ReadFile(staging + "/msgdump.bin.1") == data);
  struct stat st;
  ASSERT_EQ(::stat((staging + "/msgdump.bin.1").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  // A second of slack, because file times can lag the system clock by a tick and that tick may
  // cross a second boundary.
  EXPECT_GE(st.st_mtim.tv_sec + 1, system_clock::to_time_t(start));
}

TEST_F(ArchiveTest, CycleOfManyRotatedFilesNeedsFewDescriptors) {
  constexpr int kFiles = 100;
  for (int n = 1; n <= kFiles; ++n) dir_.Write("msgdump.bin." + std::to_string(n), "r");
  std::unique_ptr<LogWriter> w = newWriter();
  // The limit of 64 holds for a whole process, so it is set in a child and leaves the other tests
  // alone. The child ends through _exit, which runs no destructors, so the dump directory is still
  // there for the parent to inspect.
  const pid_t pid = ::fork();
  if (pid == 0) {
    const rlimit few = {64, 64};
    if (::setrlimit(RLIMIT_NOFILE, &few) != 0) ::_exit(2);
    ::_exit(w->compressLogFiles(kDumpFileName).ok() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(extract(dir_.path() + "msgdump_202403051407.tar.gz").size(),
            static_cast<size_t>(kFiles));
}

// A stop takes effect between files: the one in progress is finished, the next is not begun, and
// the cycle reports success without packing.
TEST_F(ArchiveTest, StopEndsTheMoveBeforeItsNextFileAndFreesTheLock) {
  // A rotated file that is a FIFO holds the move in its copy, as a hung disk would,
  // until the test writes to it.
  dir_.Write("msgdump.bin.1", "A");
  const std::string fifo = dir_.path() + "msgdump.bin.2";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  dir_.Write("msgdump.bin.3", "C");
  std::unique_ptr<LogWriter> w = newWriter();
  std::thread cycle([&] { EXPECT_TRUE(w->compressLogFiles(kDumpFileName).ok()); });
  int writeEnd = -1;
  // A non-blocking open for writing fails while the FIFO has no reader, so success proves that
  // msgdump.bin.1 is already staged and the move is at the second file.
  ASSERT_TRUE(testing::eventually([&] {
    writeEnd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    return writeEnd >= 0;  // the move has opened the FIFO for reading
  }));
  // This has to return while the move still holds the writer's lock. Were it to wait for that
  // lock, the test would hang, as the FIFO is fed only afterwards.
  w->StopArchiving();
  // A FIFO reports size 0, so the copy relies on its read loop, which gets this byte and then the
  // end of file once the write end is closed.
  ASSERT_EQ(::write(writeEnd, "B", 1), 1);
  ::close(writeEnd);
  cycle.join();
  // The lock is free, the staged copies wait for a later run, and nothing was packed.
  ASSERT_TRUE(w->Close().ok());
  EXPECT_EQ(ReadFile(dir_.path() + "temp_202403051407/msgdump.bin.1"), "A");
  EXPECT_EQ(ReadFile(dir_.path() + "temp_202403051407/msgdump.bin.2"), "B");
  EXPECT_EQ(ReadFile(dir_.path() + "msgdump.bin.3"), "C");
  EXPECT_TRUE(archives().empty());
  // Later cycles do nothing.
  now_ += std::chrono::minutes(1);
  // The stop stays in force for this writer, so msgdump.bin.3 is not taken even under a fresh
  // stamp.
  ASSERT_TRUE(w->compressLogFiles(kDumpFileName).ok());
  EXPECT_TRUE(archives().empty());
  EXPECT_TRUE(dir_.Exists("msgdump.bin.3"));
}

}  // namespace
}  // namespace vardok
