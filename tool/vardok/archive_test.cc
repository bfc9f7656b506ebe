/*
 * Tests the archive cycle on real files: rotated dump files move into a staging directory named
 * after the minute, are packed into a hidden temporary archive that is renamed once complete, and
 * old archives are swept. Direct calls first cover gzip and tar output, time stamps, copying, the
 * sweep and the move. Whole cycles follow, with failures made by inode flags, size limits, small
 * mounts, a FIFO and hand-made crash remains. The fixture owns the writer's clock, so archive
 * names are known in advance and adding a minute gives the next cycle its own name. Python and tar
 * read many of the archives back.
 */
#include "tool/vardok/archive.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "testing/service_process.h"
#include "testing/test_support.h"
#include "testing/tmpfs.h"
#include "tool/vardok/log_writer.h"

namespace vardok {
namespace {

using commonpkg::Error;
using std::chrono::system_clock;
using testing::CapturedLog;
using testing::ReadFile;
using testing::TempDir;

namespace fs = std::filesystem;

// 2024-03-05 14:07:00 UTC.
constexpr int64_t kStampSeconds = 1709647620;
// Falls exactly on a minute, so up to 59 seconds can be added and the UTC stamp stays
// 202403051407.
const system_clock::time_point kStampTime{std::chrono::seconds(kStampSeconds)};

// Runs a shell command; returns its standard output, and its exit status in *status.
std::string run(const std::string& cmd, int* status = nullptr) {
  testing::ShellResult r = testing::RunShell(cmd);
  if (status != nullptr) *status = r.status;
  return r.out;
}

// Reads an archive with Python's zlib and tarfile: one line per entry (name, mode, size,
// mtime, uid, gid, type, uname, gname), then "tar <bytes>" with the length of the tar
// data. Fails unless the file is exactly one gzip member.
std::string pythonInspect(const std::string& archive) {
  // The 31 makes zlib expect a gzip wrapper with a 32 KiB window (16 + 15). d.eof fails on a
  // truncated member, and unused_data on a second member or trailing bytes.
  int status = -1;
  const std::string out =
      run("python3 -c 'import io, sys, tarfile, zlib\n"
          "d = zlib.decompressobj(31)\n"
          "raw = d.decompress(open(sys.argv[1], \"rb\").read())\n"
          "assert d.eof and not d.unused_data, \"not exactly one member\"\n"
          "with tarfile.open(fileobj=io.BytesIO(raw)) as t:\n"
          "  for m in t.getmembers():\n"
          "    print(m.name, oct(m.mode), m.size, m.mtime, m.uid, m.gid, m.type.decode(), "
          "repr(m.uname), repr(m.gname))\n"
          "print(\"tar\", len(raw))' " +
              archive + " 2>&1",
          &status);
  // The output of a failed run includes the error stream, so a test that prints the listing shows
  // why Python refused the archive.
  return status == 0 ? out : "python failed: " + out;
}

// Entry contents, extracted with GNU tar.
std::map<std::string, std::string> extract(const std::string& archive) {
  TempDir out;
  int status = -1;
  run("tar xzf " + archive + " -C " + out.path(), &status);
  std::map<std::string, std::string> files;
  // An archive that tar cannot read gives an empty map instead of an error, and the caller's check
  // of sizes or contents then fails. Keys are bare file names, so entries are expected at the top
  // level of the archive.
  if (status != 0) return files;
  for (const auto& e : fs::directory_iterator(out.path())) {
    files[e.path().filename().string()] = ReadFile(e.path().string());
  }
  return files;
}

// Sorted because directory order is unspecified and the tests compare whole lists. Hidden names
// and subdirectories are included. A directory that cannot be opened gives an empty list, which
// looks the same as an empty directory.
std::vector<std::string> namesIn(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// Every archive in a dump directory, and its entries' contents.
std::map<std::string, std::map<std::string, std::string>> archivesIn(const std::string& dir) {
  std::map<std::string, std::map<std::string, std::string>> all;
  for (const std::string& n : namesIn(dir)) {
    // Names are appended straight to dir, which must therefore end in a slash. An unfinished
    // archive ends in .tmp and is not picked up.
    if (n.size() > 7 && n.substr(n.size() - 7) == ".tar.gz") all[n] = extract(dir + n);
  }
  return all;
}

// Returns void because ASSERT_EQ needs that; a failure ends this helper but not the calling test.
// A symbolic link gets the time itself, not its target, which the sweep test needs for a link that
// points nowhere.
void setMtime(const std::string& path, system_clock::time_point t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch());
  timespec ts[2];
  ts[0].tv_sec = ts[1].tv_sec = ns.count() / 1000000000;
  ts[0].tv_nsec = ts[1].tv_nsec = ns.count() % 1000000000;
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// One seed gives the same bytes in each run, and different seeds keep files apart, so a mix-up
// shows. Such bytes hardly compress, which lets a test predict the size of an archive from its
// input.
std::string randomBytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

// Writes a whole file; false when it cannot.
bool writeFile(const std::string& path, const std::string& content) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) return false;
  const bool ok = std::fwrite(content.data(), 1, content.size(), f) == content.size();
  // fclose stands first so that the file is closed even after a short write. Its result counts as
  // well, since buffered bytes may meet a full disk only at that point.
  return std::fclose(f) == 0 && ok;
}

// Sets the immutable attribute (or another inode flag, such as append-only) while
// alive, when the file system supports it; even root cannot then delete or change the
// file, or remove anything from a directory so marked.
class Immutable {
 public:
  explicit Immutable(std::string path, int flag = FS_IMMUTABLE_FL)
      : path_(std::move(path)), flag_(flag) {
    // Stays false when the file system has no such flag or the process may not set it; the tests
    // then skip what depends on it.
    ok_ = set(true);
  }
  ~Immutable() {
    // The flag has to go before the temporary directory is deleted, or the file could not be
    // removed. An Immutable must therefore be destroyed before its directory.
    if (ok_) (void)set(false);
  }
  bool ok() const { return ok_; }

 private:
  bool set(bool on) {
    // Changing inode flags needs no write access to the contents, so a read-only descriptor will
    // do, which also works for directories. O_NONBLOCK keeps the open from waiting on a FIFO.
    const int fd = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (done) {
      // Starts from the flags just read, so the others on the inode stay as they were.
      flags = on ? flags | flag_ : flags & ~flag_;
      done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ::close(fd);
    return done;
  }
  std::string path_;
  int flag_;
  bool ok_ = false;
};

// Limits the size of files this process writes while alive.
class FileSizeLimit {
 public:
  // The limit holds for the whole process, so files the test itself writes meanwhile fall under it
  // too. SIGXFSZ stays ignored after this object is gone.
  explicit FileSizeLimit(rlim_t bytes) {
    ::signal(SIGXFSZ, SIG_IGN);  // the write then fails with EFBIG instead
    ::getrlimit(RLIMIT_FSIZE, &old_);
    rlimit r = old_;
    // Lowers the soft limit alone. The hard limit stays, so the destructor can go back to the old
    // value without special rights.
    r.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &r);
  }
  ~FileSizeLimit() { ::setrlimit(RLIMIT_FSIZE, &old_); }

 private:
  rlimit old_;
};

// Each test gets an empty dump directory and fixes the process state that archive names and file
// modes depend on: UTC, so 14:07 UTC gives the stamp 202403051407, and umask 022, so new files get
// mode 0644.
class ArchiveTest : public ::testing::Test {
 protected:
  // Runs before each test, so a time zone or umask changed by one test does not reach the next.
  void SetUp() override {
    ::setenv("TZ", "UTC0", 1);
    ::tzset();
    ::umask(022);
  }

  std::unique_ptr<LogWriter> newWriter() {
    WriterOptions o;
    o.dir = dir_.path();
    // The writer asks for the time through this, so changing now_ moves its clock at once. The
    // writer must not outlive the fixture.
    o.now = [this] { return now_; };
    return std::make_unique<LogWriter>(kDumpFileName, kDefaultBufferSize, kDefaultMaxFileSize, o);
  }

  std::map<std::string, std::map<std::string, std::string>> archives() const {
    return archivesIn(dir_.path());
  }

  TempDir dir_;
  // Half a minute past 14:07: the stamp drops the seconds, and one added minute gives
  // 202403051408.
  system_clock::time_point now_ = kStampTime + std::chrono::seconds(30);
};

TEST(GzipWriterTest, EmptyMemberIsGoldenBytes) {
  TempDir dir;
  const std::string path = dir.path() + "e.gz";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  {
    commonpkg::Result<std::unique_ptr<GzipWriter>> gz = GzipWriter::New(fd, path);
    ASSERT_TRUE(gz.ok());
    ASSERT_TRUE(gz.value()->Close().ok());
    // After the first Close, another Close and a Write both fail, and neither may add bytes, which
    // the comparison with the golden bytes would reveal.
    EXPECT_FALSE(gz.value()->Close().ok());
    EXPECT_FALSE(gz.value()->Write("x").ok());
  }
  ::close(fd);
  // ID1 ID2 CM FLG, MTIME 0, XFL 0, OS 255; an empty final block; CRC-32 0, length 0.
  const std::string golden(
      "\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff\x03\x00"
      "\x00\x00\x00\x00\x00\x00\x00\x00",
      20);
  // The 20 bytes are 10 of header, 2 of data and 8 of trailer. The length is passed explicitly
  // because the literal contains NUL bytes, at the first of which the string would otherwise end.
  EXPECT_EQ(ReadFile(path), golden);
}

TEST(GzipWriterTest, LargeStreamIsOneMemberThatGzipReads) {
  TempDir dir;
  const std::string path = dir.path() + "big.gz";
  // The random part makes the compressor put out about as much as it takes in; the run of z makes
  // it take in much and put out little.
  const std::string data = randomBytes(700000, 1) + std::string(3000000, 'z');
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  {
    commonpkg::Result<std::unique_ptr<GzipWriter>> gz = GzipWriter::New(fd, path);
    ASSERT_TRUE(gz.ok());
    // The pieces do not divide the data evenly: 3700000 bytes make 29 pieces of 123457 and a last
    // one of 119747, which substr cuts to what is left.
    for (size_t off = 0; off < data.size(); off += 123457) {
      ASSERT_TRUE(gz.value()->Write(std::string_view(data).substr(off, 123457)).ok());
    }
    ASSERT_TRUE(gz.value()->Close().ok());
  }
  ::close(fd);
  const std::string raw = dir.Write("raw", data);
  int status = -1;
  // The status is that of cmp, the last command in the pipe, so both a wrong byte and an early end
  // of the stream make it non-zero.
  run("gzip -dc " + path + " | cmp -s - " + raw, &status);
  EXPECT_EQ(status, 0);
  // One member, no trailing bytes.
  run("python3 -c 'import sys, zlib\nd = zlib.decompressobj(31)\nd.decompress(open(sys.argv[1], "
      "\"rb\").read())\nassert d.eof and not d.unused_data' " +
          path,
      &status);
  EXPECT_EQ(status, 0);
}

TEST(GzipWriterTest, WriteFailureNamesTheFile) {
  TempDir dir;
  const std::string path = dir.Touch("ro.gz");
  // A read-only descriptor makes each write fail with EBADF, whose text is the end of the expected
  // message.
  const int fd = ::open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  commonpkg::Result<std::unique_ptr<GzipWriter>> gz = GzipWriter::New(fd, path);
  ASSERT_TRUE(gz.ok());
  const std::string want = "write " + path + ": Bad file descriptor";
  // Compressed output reaches the file only when the buffer fills or at the end.
  ASSERT_TRUE(gz.value()->Write("abc").ok());
  EXPECT_EQ(gz.value()->Close().text(), want);

  // A failure inside Write stays: the data given to it is gone once it returns.
  commonpkg::Result<std::unique_ptr<GzipWriter>> gz2 = GzipWriter::New(fd, path);
  ASSERT_TRUE(gz2.ok());
  {
    // A megabyte that does not compress overflows the output buffer, so the file is written to,
    // and fails, within this very call.
    const std::string incompressible = randomBytes(1 << 20, 9);
    EXPECT_EQ(gz2.value()->Write(incompressible).text(), want);
  }
  // These few bytes would merely be buffered, as "abc" was above, so the error returned here can
  // only be the one kept from before.
  EXPECT_EQ(gz2.value()->Write("more").text(), want);
  EXPECT_EQ(gz2.value()->Close().text(), want);
  ::close(fd);
}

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

TEST_F(ArchiveTest, AddFileToTarTakesNameModeSizeAndRoundedTime) {
  struct Case {
    int64_t nsec;
    int64_t want;
  };
  // Times are rounded to the nearest second, halves upward: 1000.499999999 s gives 1000 and 1000.5
  // s gives 1001.
  const Case cases[] = {{0, 1000}, {499999999, 1000}, {500000000, 1001}, {999999999, 1001}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.nsec);
    const std::string path = dir_.Write("msgdump.bin.7", std::string(700, 'q'));
    // Differs from the 0644 of a new file under umask 022, so the header must take its mode from
    // the file.
    ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
    setMtime(path, system_clock::time_point(std::chrono::seconds(1000) +
                                            std::chrono::nanoseconds(c.nsec)));
    // Collects the tar bytes in memory, without compression, so header and data can be compared
    // directly.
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
    // The expected block comes from the project's own header function, so this checks which values
    // reach the header, not how a header is laid out.
    commonpkg::Result<std::string> want =
        detail::ustarHeaderBlock({"msgdump.bin.7", 0640, 700, c.want});
    ASSERT_TRUE(want.ok());
    // A tar header fills one block of 512 bytes, so the file's 700 bytes start at offset 512.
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
    // A directory can be opened for reading and fails only at the first read, so the error belongs
    // to the data step.
    EXPECT_EQ(addFileToTar(tw, subdir).text(),
              "failed to write file to tar archive: read " + subdir + ": Is a directory");
  }
  {
    TarWriter tw(failing);
    // The header is the first thing written for a file, so a sink that refuses everything fails at
    // that step.
    EXPECT_EQ(addFileToTar(tw, file).text(), "failed to write tar header: sink broken");
  }
}

TEST_F(ArchiveTest, SweepRemovesOnlyOldTarGzFilesInByteOrder) {
  const system_clock::time_point cutoff = now_ - kRetentionAge;
  // One nanosecond before the cutoff. Together with the entry exactly at the cutoff, which stays,
  // it shows that the age comparison is strict.
  const auto old = cutoff - std::chrono::nanoseconds(1);
  struct Entry {
    std::string name;
    system_clock::time_point mtime;
    bool removed;
  };
  // A directory named like an archive is entered but not removed, however old it is.
  ASSERT_EQ(::mkdir((dir_.path() + "old.tar.gz").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((dir_.path() + "sub").c_str(), 0755), 0);
  // The suffix is matched with its dot and in lower case: "tar.gz" and "x.TAR.GZ" stay, while
  // ".tar.gz", which is nothing but the suffix, goes. The two newest dumps are listed in reverse,
  // so the log order cannot come from the order of creation.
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
  // kept.tar.gz is old enough to be swept, so it survives only if the sweep does not walk through
  // this link.
  ASSERT_EQ(::symlink(elsewhere.path().c_str(), (dir_.path() + "link").c_str()), 0);
  ASSERT_EQ(::symlink("nowhere", (dir_.path() + "dangling.tar.gz").c_str()), 0);
  setMtime(dir_.path() + "dangling.tar.gz", old);
  // Set last, because writing inner.tar.gz into the directory renewed its time.
  setMtime(dir_.path() + "old.tar.gz", old);

  CapturedLog log;
  ASSERT_TRUE(removeOldTarGzFiles(dir_.path(), now_).ok());
  const std::string p = dir_.path();
  // Names are compared byte by byte: "." sorts before letters, and the contents of old.tar.gz and
  // sub come at the place of their directory.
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
  // Unlinking an immutable file fails with EPERM even for root, and the file sorts first, so the
  // sweep meets it before the other one.
  Immutable stuck(first);
  if (!stuck.ok()) GTEST_SKIP() << "no immutable attribute on this file system";
  CapturedLog log;
  EXPECT_EQ(removeOldTarGzFiles(dir_.path(), now_).text(),
            "error removing file " + first + ": remove " + first + ": Operation not permitted");
  // The line comes before the deletion, so it is written for the failing one too.
  EXPECT_EQ(log.Stdout(), "Removing old file: " + first + "\n");
  // Just as old as the first one, so it is still there only because the sweep ended at the error.
  EXPECT_TRUE(dir_.Exists("msgdump_202401020000.tar.gz"));
}

TEST_F(ArchiveTest, CopyFileDataCopiesEveryByteWithEachMethod) {
  std::vector<std::string> sourceDirs = {dir_.path()};
  struct stat shm;
  // From another file system copy_file_range may refuse to work on some kernels, so the copy can
  // need another way there.
  if (::stat("/dev/shm", &shm) == 0) sourceDirs.push_back("/dev/shm/");  // another file system
  // An odd length, so no power-of-two chunk size divides it and a short last piece has to be
  // copied as well.
  const std::string data = randomBytes(3 * 1024 * 1024 + 7, 2);
  for (const std::string& srcDir : sourceDirs) {
    for (detail::CopyMethod m : {detail::CopyMethod::kBest, detail::CopyMethod::kSendfile,
                                 detail::CopyMethod::kReadWrite}) {
      // Size 0 must succeed and leave an empty destination; size 1 ends within the first chunk.
      for (size_t size : {size_t{0}, size_t{1}, data.size()}) {
        SCOPED_TRACE(srcDir + " method " + std::to_string(static_cast<int>(m)) + " size " +
                     std::to_string(size));
        // /dev/shm is shared by the whole machine, so the process id keeps test runs in parallel
        // apart.
        const std::string src = srcDir + "vardok-copy-src-" + std::to_string(::getpid());
        {
          FILE* f = fopen(src.c_str(), "wb");
          ASSERT_NE(f, nullptr);
          fwrite(data.data(), 1, size, f);
          fclose(f);
        }
        const std::string dst = dir_.path() + "dst";
        const int in = ::open(src.c_str(), O_RDONLY);
        // dst is reused in each round. O_TRUNC drops the earlier, longer content, which would
        // otherwise stay behind a short copy.
        const int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(in, 0);
        ASSERT_GE(out, 0);
        EXPECT_TRUE(detail::copyFileData(in, src, out, dst, m).ok());
        ::close(in);
        ::close(out);
        ::unlink(src.c_str());
        // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of random bytes.
        EXPECT_TRUE(ReadFile(dst) == data.substr(0, size));
      }
    }
  }
}

TEST_F(ArchiveTest, MoveTakesRotatedFilesUpToTheFirstGap) {
  std::unique_ptr<LogWriter> w = newWriter();
  dir_.Write("msgdump.bin.1", "one");
  dir_.Write("msgdump.bin.2", "two");
  dir_.Write("msgdump.bin.4", "four");
  const std::string staging = dir_.path() + "temp_x";
  // The move counts up from .1 and ends at the first missing number. Here .3 is missing, so .4
  // stays, and that is no error.
  ASSERT_TRUE(w->moveRotatedFiles(kDumpFileName, staging).ok());
  EXPECT_EQ(namesIn(staging), (std::vector<std::string>{"msgdump.bin.1", "msgdump.bin.2"}));
  EXPECT_EQ(ReadFile(staging + "/msgdump.bin.1"), "one");
  EXPECT_EQ(ReadFile(staging + "/msgdump.bin.2"), "two");
  EXPECT_EQ(namesIn(dir_.path()), (std::vector<std::string>{"msgdump.bin.4", "temp_x"}));
  struct stat st;
  ASSERT_EQ(::stat((staging + "/msgdump.bin.1").c_str(), &st), 0);
  // 0666 less the umask of 022.
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // Nothing to move: no staging directory at all.
  const std::string unused = dir_.path() + "temp_y";
  ::unlink((dir_.path() + "msgdump.bin.4").c_str());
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
         // The mkdir part names the path component that stopped it, while the quoted path is the
         // whole staging directory.
         return "'" + s + "' dir creation error: mkdir " + d + "plain: Not a directory";
       }},
      {"staged copy name taken by a directory",
       [](const std::string& d) {
         ::mkdir((d + "temp_x").c_str(), 0755);
         ::mkdir((d + "temp_x/msgdump.bin.1").c_str(), 0755);
         return d + "temp_x";
       },
       [](const std::string& d, const std::string& s) {
         // Renaming a file onto a directory would normally fail with EISDIR. "File exists" shows
         // that the move refuses a name already taken instead of replacing what is there.
         return "couldn't open dest file: rename " + d + "msgdump.bin.1 " + s +
                "/msgdump.bin.1: File exists";
       }},
      {"source is a directory",
       [](const std::string& d) {
         ::unlink((d + "msgdump.bin.1").c_str());
         ::mkdir((d + "msgdump.bin.1").c_str(), 0755);
         return d + "temp_x";
       },
       [](const std::string& d, const std::string& s) {
         // A rename would carry a directory along without an error, so the move does not treat it
         // like a regular file. It goes the way of copying, which fails with EISDIR.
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
    // The source may be the last copy of its records, so it has to stay in place whichever step
    // failed.
    EXPECT_TRUE(dir.Exists("msgdump.bin.1"));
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

TEST_F(ArchiveTest, FailedSweepIsLoggedAndTheArchiveStays) {
  dir_.Write("msgdump.bin.1", "one");
  const std::string old = dir_.Write("msgdump_202401010000.tar.gz", "old");
  setMtime(old, now_ - std::chrono::hours(24 * 30));
  Immutable stuck(old);
  if (!stuck.ok()) GTEST_SKIP() << "no immutable attribute on this file system";
  std::unique_ptr<LogWriter> w = newWriter();
  CapturedLog log;
  // The archive is already published when the sweep fails, so the sweep's error goes to the log
  // and not into the cycle's result.
  ASSERT_TRUE(w->compressLogFiles(kDumpFileName).ok());
  EXPECT_EQ(log.Lines(),
            std::vector<std::string>{"Error removing old tar.gz file:  error removing "
                                     "file " +
                                     old + ": remove " + old + ": Operation not permitted"});
  EXPECT_EQ(extract(dir_.path() + "msgdump_202403051407.tar.gz").at("msgdump.bin.1"), "one");
}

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
  // In the first case A is staged at 14:07 and B is stuck at .2. The next cycle packs A under its
  // own minute; new records C rotate to the free .1 and go with B into the 14:08 archive. In the
  // second case nothing can leave the directory, so A and B keep .1 and .2, and C rotates to .3
  // behind them.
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
      // An empty c.stuck means the dump directory itself. The flag is lifted at the end of this
      // block, before the second cycle.
      Immutable stuck(dir.path() + c.stuck, c.flag);
      if (!stuck.ok()) GTEST_SKIP() << "no such attribute on this file system";
      CapturedLog log;
      const Error e = w.compressLogFiles(kDumpFileName);
      const std::string text = "couldn't remove source file: rename " + failing + " " + staging +
                               "/" + c.failing + ": Operation not permitted";
      EXPECT_EQ(e.text(), text);
      EXPECT_EQ(log.Lines(), std::vector<std::string>{"Error moving backup directory: " + text});
      EXPECT_EQ(namesIn(staging), c.staged);
      // A failed move ends the cycle before packing, so even the copy already staged has no
      // archive yet.
      EXPECT_TRUE(archivesIn(dir.path()).empty());
    }
    // A staged file has left the dump directory, so its records exist in one place and cannot be
    // archived twice.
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
  // A directory in the place of .2 makes the copy fail after .1 has already been staged.
  ASSERT_EQ(::mkdir((dir_.path() + "msgdump.bin.2").c_str(), 0755), 0);
  std::unique_ptr<LogWriter> w = newWriter();
  {
    CapturedLog log;
    EXPECT_FALSE(w->compressLogFiles(kDumpFileName).ok());
    ASSERT_EQ(log.Lines().size(), 1u);
    // The failed copy must not stay behind: a later cycle would pack it as if it were whole.
    EXPECT_EQ(namesIn(dir_.path() + "temp_202403051407"),
              std::vector<std::string>{"msgdump.bin.1"});
  }
  ASSERT_EQ(::rmdir((dir_.path() + "msgdump.bin.2").c_str()), 0);
  dir_.Write("msgdump.bin.2", "B");
  now_ += std::chrono::minutes(1);
  dir_.Write("msgdump.bin", "C");
  ASSERT_TRUE(w->compressLogFiles(kDumpFileName).ok());
  using Files = std::map<std::string, std::string>;
  // A is packed under the minute it was staged in. C, rotated to .1, joins the real .2 in the
  // archive of the next minute.
  EXPECT_EQ(
      archives(),
      (std::map<std::string, Files>{
          {"msgdump_202403051407.tar.gz", Files{{"msgdump.bin.1", "A"}}},
          {"msgdump_202403051408.tar.gz", Files{{"msgdump.bin.1", "C"}, {"msgdump.bin.2", "B"}}},
      }));
  EXPECT_FALSE(dir_.Exists("temp_202403051407"));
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

TEST_F(ArchiveTest, MoveRenamesEachFileAndGivesItWhatAFreshCopyWouldHave) {
  struct Case {
    mode_t umask;
    mode_t want;
  };
  // The wanted mode is 0666 without the bits of the umask: 077 leaves 0600 and 002 leaves 0664.
  const Case cases[] = {{022, 0644}, {077, 0600}, {002, 0664}, {0, 0666}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.umask);
    TempDir dir;
    const std::string source = dir.Write("msgdump.bin.1", "one");
    // A mode of 0400 and a time three days back both differ from what a fresh copy has, so the
    // move has to set both.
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
    // Checked after the umask is back at 022, so a failed assertion does not leave the case's mask
    // behind.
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
    // The coarse clock may lag by one tick, which is 10 ms at 100 Hz, so 20 ms leaves some room.
    EXPECT_GE(mtime, start - std::chrono::milliseconds(20));
    EXPECT_LE(mtime, end);
  }
}

TEST_F(ArchiveTest, MoveCopiesIntoAStagingDirectoryOnAnotherFileSystem) {
  const std::string data = randomBytes(300 << 10, 11);
  const std::string source = dir_.Write("msgdump.bin.1", data);
  ASSERT_EQ(::chmod(source.c_str(), 0400), 0);
  setMtime(source, system_clock::now() - std::chrono::hours(72));
  const std::string staging = dir_.path() + "temp_x";
  // Mounting over the staging path puts it on another file system than the dump directory. A
  // rename then fails with EXDEV, so the move has to copy the data and remove the source.
  testing::TmpfsMount tmpfs(staging, "4m");
  ASSERT_TRUE(tmpfs.ok()) << "mount tmpfs: " << std::strerror(errno);
  std::unique_ptr<LogWriter> w = newWriter();
  const system_clock::time_point start = system_clock::now();
  ASSERT_TRUE(w->moveRotatedFiles(kDumpFileName, staging).ok());
  EXPECT_FALSE(dir_.Exists("msgdump.bin.1"));
  EXPECT_EQ(namesIn(staging), std::vector<std::string>{"msgdump.bin.1"});
  EXPECT_TRUE(ReadFile(staging + "/msgdump.bin.1") == data);
  struct stat st;
  ASSERT_EQ(::stat((staging + "/msgdump.bin.1").c_str(), &st), 0);
  // The copy gets a new file's mode, not the 0400 of its source, so the two ways of moving give
  // the same result.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  // The extra second covers the comparison of whole seconds with a coarse clock: a start at 10.001
  // s may meet a file time of 9.998 s.
  EXPECT_GE(st.st_mtim.tv_sec + 1, system_clock::to_time_t(start));
}

TEST_F(ArchiveTest, ArchiveTakesItsNameOnlyWhenComplete) {
  // What a reader of the directory sees during a cycle: the archive's name appears by a
  // rename of a finished file, never by creating or writing under it.
  const int in = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(in, 0);
  // The watch is in place before the first write, and the kernel queues the events, so they can be
  // read after the cycle without losing its beginning.
  ASSERT_GE(::inotify_add_watch(in, dir_.path().c_str(),
                                IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO | IN_DELETE),
            0);
  dir_.Write("msgdump.bin.1", randomBytes(2 << 20, 12));
  std::unique_ptr<LogWriter> w = newWriter();
  ASSERT_TRUE(w->compressLogFiles(kDumpFileName).ok());
  std::map<std::string, std::vector<uint32_t>> events;
  // Aligned because the bytes are read in place as inotify_event structures.
  alignas(inotify_event) char buf[1 << 16];
  ssize_t n;
  // The descriptor does not block, so once the queue is empty the read returns -1 and ends the
  // loop.
  while ((n = ::read(in, buf, sizeof buf)) > 0) {
    for (char* p = buf; p < buf + n;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(p);
      // IN_ISDIR marks events on directories and says nothing about what happened, so it is
      // removed before the comparison.
      if (ev->len > 0) events[ev->name].push_back(ev->mask & ~IN_ISDIR);
      // Records vary in length: a fixed header, then ev->len bytes of name including its padding.
      p += sizeof(inotify_event) + ev->len;
    }
  }
  ::close(in);
  // A single event under the final name: no creation, write or close was seen there, so a reader
  // who finds the name finds a finished file.
  EXPECT_EQ(events["msgdump_202403051407.tar.gz"], std::vector<uint32_t>{IN_MOVED_TO});
  const std::vector<uint32_t>& temp = events[".msgdump_202403051407.tar.gz.tmp"];
  ASSERT_FALSE(temp.empty());
  EXPECT_EQ(temp.front(), IN_CREATE);
  EXPECT_EQ(namesIn(dir_.path()),
            (std::vector<std::string>{"msgdump.bin", "msgdump_202403051407.tar.gz"}));
}

TEST_F(ArchiveTest, ArchivesACrashLeftHalfWrittenAreRemovedAndTheirCopiesPackedAgain) {
  // A crash while packing left the staging directory and the unfinished archive; beside
  // them are names that only look alike.
  ASSERT_EQ(::mkdir((dir_.path() + "temp_202403051406").c_str(), 0755), 0);
  dir_.Write("temp_202403051406/msgdump.bin.1", "A");
  struct Case {
    std::string name;
    bool removed;
  };
  // The whole name has to match: a leading dot, a stamp of twelve digits, perhaps a suffix such as
  // _2 without a leading zero, and .tar.gz.tmp at the very end.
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
  // The name matches, but it is a directory, and only files may be removed.
  ASSERT_EQ(::mkdir((dir_.path() + ".msgdump_202403051405.tar.gz.tmp").c_str(), 0755), 0);

  std::unique_ptr<LogWriter> w = newWriter();
  CapturedLog log;
  ASSERT_TRUE(w->compressLogFiles(kDumpFileName).ok());
  for (const Case& c : cases) {
    EXPECT_EQ(dir_.Exists(c.name), !c.removed) << c.name;
  }
  EXPECT_TRUE(dir_.Exists(".msgdump_202403051405.tar.gz.tmp"));
  // The partial archive is not repaired. A is packed afresh from the staging directory, whose
  // minute gives the archive its name.
  EXPECT_EQ(extract(dir_.path() + "msgdump_202403051406.tar.gz"),
            (std::map<std::string, std::string>{{"msgdump.bin.1", "A"}}));
  EXPECT_FALSE(dir_.Exists("temp_202403051406"));
  EXPECT_TRUE(log.Lines().empty());

  // The scheduler clears them at its start too, before any cycle.
  dir_.Write(".msgdump_202403051407.tar.gz.tmp", "partial");
  removePartialArchives(dir_.path());
  EXPECT_FALSE(dir_.Exists(".msgdump_202403051407.tar.gz.tmp"));
}

TEST_F(ArchiveTest, CycleOfManyRotatedFilesNeedsFewDescriptors) {
  constexpr int kFiles = 100;
  for (int n = 1; n <= kFiles; ++n) dir_.Write("msgdump.bin." + std::to_string(n), "r");
  std::unique_ptr<LogWriter> w = newWriter();
  // The descriptor limit is set in a child process, so the test itself keeps its own.
  const pid_t pid = ::fork();
  if (pid == 0) {
    // 64 descriptors are fewer than the 100 files, so a cycle that kept each of them open would
    // fail.
    const rlimit few = {64, 64};
    if (::setrlimit(RLIMIT_NOFILE, &few) != 0) ::_exit(2);
    ::_exit(w->compressLogFiles(kDumpFileName).ok() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // The child leaves through _exit, which skips the fixture's clean-up; otherwise it could delete
  // the directory that the parent still checks. Exit code 2 means the limit could not be set, 1
  // that the cycle failed.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(extract(dir_.path() + "msgdump_202403051407.tar.gz").size(),
            static_cast<size_t>(kFiles));
}

TEST_F(ArchiveTest, OnlyStagingNamesCountAsLeftovers) {
  struct Case {
    const char* name;
    bool packed;
  };
  // A staging name is temp_ and exactly twelve digits, so ten or thirteen digits do not count,
  // with an optional number that has no leading zero. The rest may be somebody's own directories
  // and must stay untouched.
  const Case cases[] = {
      {"temp_202401010000", true},    {"temp_202401010001_1", true},
      {"temp_202401010002_27", true}, {"temp_notes", false},
      {"temp_2024010100", false},     {"temp_2024010100000", false},
      {"temp_202401010000_", false},  {"temp_202401010000_01", false},
      {"temp_202401010000_x", false}, {"temp_202401010000.old", false},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(::mkdir((dir_.path() + c.name).c_str(), 0755), 0);
    // The content repeats the directory's name, so each archive can be traced to the directory it
    // came from.
    dir_.Write(std::string(c.name) + "/msgdump.bin.1", c.name);
  }
  dir_.Write("msgdump.bin.1", "A");
  std::unique_ptr<LogWriter> w = newWriter();
  ASSERT_TRUE(w->compressLogFiles(kDumpFileName).ok());
  const auto all = archives();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(dir_.Exists(c.name), !c.packed);
    // Dropping the five characters of temp_ leaves stamp and suffix: temp_202401010001_1 becomes
    // msgdump_202401010001_1.tar.gz.
    const std::string archive = "msgdump_" + std::string(c.name).substr(5) + ".tar.gz";
    if (c.packed) {
      ASSERT_EQ(all.count(archive), 1u);
      EXPECT_EQ(all.at(archive).at("msgdump.bin.1"), c.name);
    } else {
      EXPECT_EQ(ReadFile(dir_.path() + c.name + "/msgdump.bin.1"), c.name);
    }
  }
}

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
  ASSERT_TRUE(testing::eventually([&] {
    // Without O_NONBLOCK this open would block until there is a reader. With it the open fails
    // until the move has the FIFO open, so success shows that the copy of .2 is under way.
    writeEnd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    return writeEnd >= 0;  // the move has opened the FIFO for reading
  }));
  // Called while the copy hangs. It must not wait for the move, because only the write below lets
  // the move go on.
  w->StopArchiving();
  // One byte and then the close, which the copy sees as the end of the file. .2 is therefore
  // staged completely, and the stop takes effect before .3.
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
  // A stopped writer reports success, so the unchanged directory is what shows that nothing ran.
  ASSERT_TRUE(w->compressLogFiles(kDumpFileName).ok());
  EXPECT_TRUE(archives().empty());
  EXPECT_TRUE(dir_.Exists("msgdump.bin.3"));
}

TEST_F(ArchiveTest, FailedPackingKeepsStagedCopiesForTheNextCycle) {
  // Each copy fits under the limit, the archive of both does not.
  const std::string one = randomBytes(2 << 20, 4), two = randomBytes(2 << 20, 5);
  dir_.Write("msgdump.bin.1", one);
  dir_.Write("msgdump.bin.2", two);
  std::unique_ptr<LogWriter> w = newWriter();
  {
    // Under 3 MiB the first incompressible entry of 2 MiB fits and the second goes past the limit,
    // so the error names .2.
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
  // Both the staged copies and their staging name survived the failure, so the archive gets the
  // minute of the first cycle.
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
    // A failure while a file is added is returned to the caller, as in the test above. A failure
    // at the close is logged, and the cycle still reports success.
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
  // The leftover L owns the plain name of its minute. A takes the first free suffix, _1, and B,
  // archived within the same minute, takes _2.
  EXPECT_EQ(archives(), (std::map<std::string, Files>{
                            {"msgdump_202403051407.tar.gz", Files{{"msgdump.bin.1", "L"}}},
                            {"msgdump_202403051407_1.tar.gz", Files{{"msgdump.bin.1", "A"}}},
                            {"msgdump_202403051407_2.tar.gz", Files{{"msgdump.bin.1", "B"}}},
                        }));
  for (const std::string& n : namesIn(dir_.path())) EXPECT_NE(n.substr(0, 5), "temp_") << n;
}

TEST_F(ArchiveTest, ArchiveThatCannotBeCreatedKeepsTheStagedCopies) {
  // Takes the plain name and the suffixes _1 to _1000. The search for a free name gives up there,
  // and the error names the last one tried.
  for (int k = 0; k <= 1000; ++k) {
    dir_.Touch(k == 0 ? "msgdump_202403051407.tar.gz"
                      : "msgdump_202403051407_" + std::to_string(k) + ".tar.gz");
  }
  dir_.Write("msgdump.bin.1", "A");
  std::unique_ptr<LogWriter> w = newWriter();
  const std::string last = dir_.path() + "msgdump_202403051407_1000.tar.gz";
  EXPECT_EQ(w->compressLogFiles(kDumpFileName).text(),
            "failed to create tar.gz file: open " + last + ": File exists");
  // The rotated file has already left the dump directory, so this copy is the only one left.
  EXPECT_EQ(ReadFile(dir_.path() + "temp_202403051407/msgdump.bin.1"), "A");
}

TEST_F(ArchiveTest, MarkerNamesTheArchiveAndItsCopiesOnceTheArchiveIsPublished) {
  dir_.Write("msgdump.bin.1", "A");
  dir_.Write("msgdump.bin.2", "B");
  std::unique_ptr<LogWriter> w = newWriter();
  const std::string staging = dir_.path() + "temp_202403051407";
  ASSERT_TRUE(w->moveRotatedFiles(kDumpFileName, staging).ok());
  // Called directly, without the rest of the cycle, to see what it leaves behind before the
  // staging directory is removed.
  const commonpkg::Result<std::string> published =
      detail::packStaged(dir_.path(), staging, "202403051407", {"msgdump.bin.1", "msgdump.bin.2"});
  ASSERT_TRUE(published.ok()) << published.error().text();
  EXPECT_EQ(published.value(), dir_.path() + "msgdump_202403051407.tar.gz");
  EXPECT_EQ(ReadFile(staging + "/archived"),
            "msgdump_202403051407.tar.gz\nmsgdump.bin.1\nmsgdump.bin.2\n");
  // Packing leaves the copies in place beside the marker; removing them is a later step. A process
  // killed between the two leaves exactly this state.
  EXPECT_EQ(namesIn(staging),
            (std::vector<std::string>{"archived", "msgdump.bin.1", "msgdump.bin.2"}));
}

TEST_F(ArchiveTest, CopiesAWholeArchiveHoldsAreNeverPackedAgain) {
  using Files = std::map<std::string, std::string>;
  const std::string kFirst = "msgdump_202403051407.tar.gz";
  struct Case {
    const char* name;
    std::vector<std::string> packed;  // the copies the first archive took
    bool published;                   // its rename reached the disk before the crash
    std::map<std::string, Files> want;
  };
  // With marker and archive both present, A and B are settled and only C is packed. Without the
  // archive the marker proves nothing, so A and B are packed again and get the same name. In the
  // last case the marker lists .1 alone, so B is still owed, and it takes the suffix _1 because
  // the plain name is in use.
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
      // Puts the archive back under its temporary name, as if the rename had been lost while the
      // marker was kept.
      ASSERT_EQ(::rename((dir.path() + kFirst).c_str(),
                         (dir.path() + ".msgdump_202403051407.tar.gz.tmp").c_str()),
                0);
    }

    dir.Write("msgdump.bin.1", "C");
    // The second cycle finds nothing new. The same expected archives must hold after it, so
    // nothing is packed twice and no archive for 14:09 appears.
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
    // The copy cannot be deleted, so removing the staging directory fails halfway.
    Immutable stuck(staging + "/msgdump.bin.1");
    if (!stuck.ok()) GTEST_SKIP() << "no such attribute on this file system";
    now_ += std::chrono::minutes(1);
    CapturedLog log;
    ASSERT_TRUE(w->compressLogFiles(kDumpFileName).ok());
    EXPECT_EQ(log.Lines(),
              std::vector<std::string>{"backup directory '" + staging + "'failed to be removed"});
    EXPECT_EQ(archives(), want);
    // The marker has to outlast the copies it lists. If it went first, the remaining copy would
    // look owed and be packed a second time.
    EXPECT_EQ(namesIn(staging), (std::vector<std::string>{"archived", "msgdump.bin.1"}));
  }
  now_ += std::chrono::minutes(1);
  CapturedLog log;
  ASSERT_TRUE(w->compressLogFiles(kDumpFileName).ok());
  EXPECT_TRUE(log.Lines().empty());
  EXPECT_EQ(archives(), want);
  EXPECT_FALSE(dir_.Exists("temp_202403051407"));
}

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
    // Nothing can be created in or removed from an immutable directory, so the stale marker cannot
    // be cleared and L cannot be packed in this cycle.
    Immutable stuck(leftover);
    if (!stuck.ok()) GTEST_SKIP() << "no such attribute on this file system";
    CapturedLog log;
    // The trouble with the leftover is logged but does not stop the cycle, which still archives
    // the new file A.
    ASSERT_TRUE(w->compressLogFiles(kDumpFileName).ok());
    EXPECT_EQ(log.Lines(), std::vector<std::string>{"Error packing backup directory '" + leftover +
                                                    "': remove " + leftover +
                                                    "/archived: Operation not permitted"});
  }
  now_ += std::chrono::minutes(1);
  ASSERT_TRUE(w->compressLogFiles(kDumpFileName).ok());
  using Files = std::map<std::string, std::string>;
  // A went to _1 although the plain name was free. Had it taken that name, the old marker would
  // have found its archive, and L would have been deleted as archived although no archive held it.
  EXPECT_EQ(archives(), (std::map<std::string, Files>{
                            {"msgdump_202403051407.tar.gz", Files{{"msgdump.bin.1", "L"}}},
                            {"msgdump_202403051407_1.tar.gz", Files{{"msgdump.bin.1", "A"}}},
                        }));
  EXPECT_FALSE(dir_.Exists("temp_202403051407"));
}

TEST_F(ArchiveTest, FailedPackIsLoggedOncePerEpisodeAndTheLeftoversReachALaterArchive) {
  // Each copy fits under the limit, an archive of two does not.
  const std::string big[] = {randomBytes(2 << 20, 21), randomBytes(2 << 20, 22),
                             randomBytes(2 << 20, 23), randomBytes(2 << 20, 24)};
  // The log line expected for the staging directory with the given stamp. The failing file is .2
  // in each case, since the first entry fits under the limit.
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
  // The cycles run at 14:07, 14:08, 14:09 and 14:10. The first failure is logged and the second
  // stays silent. The success at 14:09 ends the episode, so the failure at 14:10 is logged again.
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
      // Numbering starts again at .1 in each step, because the files of the step before have left
      // the dump directory for staging.
      dir_.Write("msgdump.bin." + std::to_string(i + 1), s.rotated[i]);
    }
    // Lives for one step, so the old limit is back before the next one begins.
    std::optional<FileSizeLimit> limit;
    if (s.limited) limit.emplace(3 << 20);
    CapturedLog log;
    (void)w->compressLogFiles(kDumpFileName);  // its failures are what the log shows
    EXPECT_EQ(log.Lines(), s.want);
    now_ += std::chrono::minutes(1);
  }
  using Files = std::map<std::string, std::string>;
  // The files staged at 14:08 were packed a minute later but keep their own stamp. The maps are
  // compared inside EXPECT_TRUE so that a failure does not print megabytes.
  EXPECT_TRUE(archives() == (std::map<std::string, Files>{
                                {"msgdump_202403051406.tar.gz",
                                 Files{{"msgdump.bin.1", big[0]}, {"msgdump.bin.2", big[1]}}},
                                {"msgdump_202403051408.tar.gz",
                                 Files{{"msgdump.bin.1", big[2]}, {"msgdump.bin.2", big[3]}}},
                            }));
  EXPECT_EQ(namesIn(dir_.path() + "temp_202403051410"),
            (std::vector<std::string>{"msgdump.bin.1", "msgdump.bin.2"}));
}

}  // namespace
}  // namespace vardok
