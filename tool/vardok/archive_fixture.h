// The fixture of the archive code's tests: a scratch dump directory with a writer on a
// fixed clock, and the readers of archives (GNU tar, Python's zlib and tarfile) and
// file helpers they share.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "testing/service_process.h"
#include "testing/test_support.h"
#include "tool/vardok/log_writer.h"

namespace vardok::testing {

// 2024-03-05 14:07:00 UTC.
inline constexpr int64_t kStampSeconds = 1709647620;
inline const std::chrono::system_clock::time_point kStampTime{std::chrono::seconds(kStampSeconds)};

// Runs a shell command; returns its standard output, and its exit status in *status.
inline std::string run(const std::string& cmd, int* status = nullptr) {
  ShellResult r = RunShell(cmd);
  if (status != nullptr) *status = r.status;
  return r.out;
}

// Reads an archive with Python's zlib and tarfile: one line per entry (name, mode, size,
// mtime, uid, gid, type, uname, gname), then "tar <bytes>" with the length of the tar
// data. Fails unless the file is exactly one gzip member.
inline std::string pythonInspect(const std::string& archive) {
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
  return status == 0 ? out : "python failed: " + out;
}

// Entry contents, extracted with GNU tar.
inline std::map<std::string, std::string> extract(const std::string& archive) {
  TempDir out;
  int status = -1;
  run("tar xzf " + archive + " -C " + out.path(), &status);
  std::map<std::string, std::string> files;
  if (status != 0) return files;
  for (const auto& e : std::filesystem::directory_iterator(out.path())) {
    files[e.path().filename().string()] = ReadFile(e.path().string());
  }
  return files;
}

inline std::vector<std::string> namesIn(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec))
    names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// Every archive in a dump directory, and its entries' contents.
inline std::map<std::string, std::map<std::string, std::string>> archivesIn(
    const std::string& dir) {
  std::map<std::string, std::map<std::string, std::string>> all;
  for (const std::string& n : namesIn(dir)) {
    if (n.size() > 7 && n.substr(n.size() - 7) == ".tar.gz") all[n] = extract(dir + n);
  }
  return all;
}

inline void setMtime(const std::string& path, std::chrono::system_clock::time_point t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch());
  timespec ts[2];
  ts[0].tv_sec = ts[1].tv_sec = ns.count() / 1000000000;
  ts[0].tv_nsec = ts[1].tv_nsec = ns.count() % 1000000000;
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << path;
}

inline std::string randomBytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

// Writes a whole file; false when it cannot.
inline bool writeFile(const std::string& path, const std::string& content) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) return false;
  const bool ok = std::fwrite(content.data(), 1, content.size(), f) == content.size();
  return std::fclose(f) == 0 && ok;
}

// Sets the immutable attribute (or another inode flag, such as append-only) while
// alive, when the file system supports it; even root cannot then delete or change the
// file, or remove anything from a directory so marked.
class Immutable {
 public:
  explicit Immutable(std::string path, int flag = FS_IMMUTABLE_FL)
      : path_(std::move(path)), flag_(flag) {
    ok_ = set(true);
  }
  ~Immutable() {
    if (ok_) (void)set(false);
  }
  bool ok() const { return ok_; }

 private:
  bool set(bool on) {
    const int fd = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (done) {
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
  explicit FileSizeLimit(rlim_t bytes) {
    ::signal(SIGXFSZ, SIG_IGN);  // the write then fails with EFBIG instead
    ::getrlimit(RLIMIT_FSIZE, &old_);
    rlimit r = old_;
    r.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &r);
  }
  ~FileSizeLimit() { ::setrlimit(RLIMIT_FSIZE, &old_); }

 private:
  rlimit old_;
};

class ArchiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TZ", "UTC0", 1);
    ::tzset();
    ::umask(022);
  }

  std::unique_ptr<LogWriter> newWriter() {
    WriterOptions o;
    o.dir = dir_.path();
    o.now = [this] { return now_; };
    return std::make_unique<LogWriter>(kDumpFileName, kDefaultBufferSize, kDefaultMaxFileSize, o);
  }

  std::map<std::string, std::map<std::string, std::string>> archives() const {
    return archivesIn(dir_.path());
  }

  TempDir dir_;
  std::chrono::system_clock::time_point now_ = kStampTime + std::chrono::seconds(30);
};

}  // namespace vardok::testing
