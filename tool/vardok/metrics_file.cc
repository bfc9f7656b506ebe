#include "tool/vardok/metrics_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "common/fd.h"
#include "common/plain_log.h"
#include "common/service_stats.h"
#include "fmt/format.h"

namespace vardok {

using commonpkg::Error;
using std::chrono::system_clock;

namespace {

// Seconds since the epoch, to the millisecond; 0 for "never".
std::string secondsText(system_clock::time_point t) {
  if (t == system_clock::time_point()) return "0";
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  return fmt::format("{}.{:03}", ms / 1000, ms % 1000);
}

class Exposition {
 public:
  // One family with a single sample.
  template <typename T>
  void Add(std::string_view name, std::string_view type, std::string_view help, const T& value) {
    Family(name, type, help);
    Sample(name, "", value);
  }
  void Family(std::string_view name, std::string_view type, std::string_view help) {
    text_ += fmt::format("# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
  }
  template <typename T>
  void Sample(std::string_view name, std::string_view labels, const T& value) {
    text_ += fmt::format("{}{} {}\n", name, labels, value);
  }
  std::string Take() { return std::move(text_); }

 private:
  std::string text_;
};

}  // namespace

std::string MetricsText(const StatusSnapshot& s) {
  Exposition e;
  e.Add("vardok_records_stored_total", "counter", "Records taken into the writer's buffer.",
        s.recordsStored);
  e.Add("vardok_written_bytes_total", "counter", "Bytes of whole records written to the dump file.",
        s.bytesWritten);
  e.Add("vardok_records_dropped_total", "counter",
        "Records refused at the buffer limit while flushes kept failing.", s.recordsDropped);
  e.Add("vardok_undecodable_bodies_total", "counter",
        "Message-dump bodies that were not valid and were dropped whole.", s.decodeFailures);
  e.Add("vardok_store_failures_total", "counter",
        "Deliveries whose records the writer could not store at once (a failed flush).",
        s.storeFailures);
  e.Add("vardok_flush_failures_total", "counter",
        "Writes of the buffer to the dump file that failed.", s.flushFailures);
  e.Add("vardok_last_flush_timestamp_seconds", "gauge",
        "When the latest flush that wrote bytes succeeded; 0 before the first.",
        secondsText(s.lastFlush));
  e.Family("vardok_archive_cycles_total", "counter", "Archive cycles, by outcome.");
  e.Sample("vardok_archive_cycles_total", "{result=\"ok\"}", s.archiveCyclesOk);
  e.Sample("vardok_archive_cycles_total", "{result=\"failed\"}", s.archiveCyclesFailed);
  e.Add("vardok_last_archive_timestamp_seconds", "gauge",
        "When the latest archive cycle that succeeded ended; 0 before the first.",
        secondsText(s.lastArchive));
  e.Add("vardok_last_archive_size_bytes", "gauge",
        "Size of the newest archive a cycle wrote; 0 before the first.", s.lastArchiveBytes);
  e.Add("vardok_held_bytes", "gauge", "Bytes received from the broker and not yet stored.",
        std::max<int64_t>(s.heldBytes, 0));
  e.Add("vardok_unwritten_bytes", "gauge",
        "Bytes of stored records in the writer's buffer, not yet written to the dump file.",
        s.unwrittenBytes);
  e.Add("vardok_reading_paused", "gauge",
        "1 while the held bytes are at their bound and the broker is not read.",
        s.readingPaused ? 1 : 0);
  e.Add("vardok_disk_full", "gauge", "1 when the latest failed write found no space.",
        s.diskFull ? 1 : 0);
  e.Add("vardok_config_requests_unsent_total", "counter",
        "Configuration requests that could not be published.", s.configRequestsUnsent);
  e.Add("vardok_buffer_size_bytes", "gauge", "The writer's buffer size in effect.", s.bufferSize);
  e.Add("vardok_max_file_size_bytes", "gauge",
        "The dump file's size limit in effect; it is rotated when it reaches it.", s.maxFileSize);
  e.Add("vardok_compress_interval_seconds", "gauge",
        "The compress interval in effect: time between two archive cycles.",
        s.compressInterval * 60);
  e.Add("vardok_start_time_seconds", "gauge", "When the process started, since the epoch.",
        secondsText(s.startTime));
  return e.Take();
}

namespace {

// Whether only root and the service's user can change dir's entries: the owner is one
// of them, and others cannot write it, or it is sticky so they cannot replace names
// they do not own.
bool onlyTrustedCanWrite(const struct stat& st) {
  if (st.st_uid != 0 && st.st_uid != ::geteuid()) return false;
  return (st.st_mode & (S_IWGRP | S_IWOTH)) == 0 || (st.st_mode & S_ISVTX) != 0;
}

}  // namespace

// Anyone who can write the directory may plant a link, or a file of their own, at
// either name: the service, as root, would then truncate or chmod what it points at.
// So nothing here follows a link or reuses a file: the temporary file is created anew
// (O_EXCL) relative to the directory opened once, a name found in the way is removed
// (the name, never its target), and the rename replaces whatever stood at the final name.
Error WriteMetricsFile(const std::string& dir, const std::string& text, bool* refused) {
  if (refused != nullptr) *refused = false;
  const std::string base = dir.empty() || dir.back() == '/' ? dir : dir + "/";
  const std::string temp = base + kMetricsTempName;
  const std::string path = base + kMetricsFileName;
  // A trailing slash would make the kernel follow a link in the directory's place.
  const size_t last = dir.find_last_not_of('/');
  const std::string dirPath = dir.empty()                 ? std::string(".")
                              : last == std::string::npos ? std::string("/")
                                                          : dir.substr(0, last + 1);
  // A failure to open the directory names the file that could not be written.
  commonpkg::UniqueFd dirFd(::open(dirPath.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dirFd) return Error::Sys("open", temp, errno);
  struct stat st;
  if (::fstat(dirFd.get(), &st) != 0) return Error::Sys("stat", dir, errno);
  if (!onlyTrustedCanWrite(st)) {
    if (refused != nullptr) *refused = true;
    return Error::Text(fmt::format(
        "directory {} can be written by users other than root and the service's user (owner "
        "{}, mode {:04o})",
        dir, st.st_uid, st.st_mode & 07777));
  }
  const auto create = [&] {
    return commonpkg::UniqueFd(::openat(
        dirFd.get(), kMetricsTempName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  };
  commonpkg::UniqueFd fd = create();
  if (!fd && errno == EEXIST) {
    // Left by a write that died, or planted.
    if (::unlinkat(dirFd.get(), kMetricsTempName, 0) != 0 && errno != ENOENT) {
      return Error::Sys("unlink", temp, errno);
    }
    fd = create();
  }
  if (!fd) return Error::Sys("open", temp, errno);
  // The file was just made by this call: mode 0644 whatever the umask, as the collector
  // runs as another user.
  if (::fchmod(fd.get(), 0644) != 0) return Error::Sys("chmod", temp, errno);
  if (Error err = commonpkg::writeAll(fd.get(), text, temp); !err.ok()) return err;
  if (fd.close() != 0) return Error::Sys("close", temp, errno);
  if (::renameat(dirFd.get(), kMetricsTempName, dirFd.get(), kMetricsFileName) != 0) {
    return Error::Sys("rename", temp + " " + path, errno);
  }
  return Error();
}

void RunMetricsWriter(const std::string& dir, std::chrono::milliseconds every,
                      const std::function<StatusSnapshot()>& snapshot, std::stop_token stop) {
  std::mutex mu;
  std::condition_variable_any cv;
  bool failing = false;
  while (!stop.stop_requested()) {
    bool refused = false;
    const Error err = WriteMetricsFile(dir, MetricsText(snapshot()), &refused);
    if (refused) {
      commonpkg::LogLine("Failed to write metrics file. Error: " + err.text() +
                         "; metrics file turned off");
      return;
    }
    if (!err.ok() && !failing) {
      commonpkg::LogLine("Failed to write metrics file. Error: " + err.text());
    }
    failing = !err.ok();
    std::unique_lock lock(mu);
    (void)cv.wait_for(lock, stop, every, [] { return false; });
  }
}

void StartMetrics(commonpkg::Connection* conn) {
  const char* dir = ::getenv(kMetricsDirVariable);
  if (dir == nullptr || *dir == '\0') return;
  std::thread([conn, dir = std::string(dir)] {
    const commonpkg::ServiceStats& stats = commonpkg::TheServiceStats();
    RunMetricsWriter(
        dir, kMetricsEvery, [&] { return TakeSnapshot(stats, conn->Stats()); }, std::stop_token());
  }).detach();
}

}  // namespace vardok
