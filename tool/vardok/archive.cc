#include "tool/vardok/archive.h"

#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include "common/plain_log.h"
#include "common/service_stats.h"
#include "tool/vardok/archive_files.h"
#include "tool/vardok/archive_leftovers.h"
#include "tool/vardok/archive_pack.h"
#include "tool/vardok/archive_retention.h"
#include "tool/vardok/log_writer.h"

namespace vardok {
namespace {

using archiving::exists;
using archiving::kMaxNameSuffix;
using archiving::packCopies;
using archiving::Packed;
using archiving::packEpisodes;
using archiving::packLeftovers;
using archiving::removeStaging;
using archiving::sweepOldArchives;
using archiving::withSuffix;
using commonpkg::Error;

bool endsWith(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// Whether an error of the cycle came from a file system without room: every file error
// ends with the system's own text.
bool lacksSpace(const Error& e) {
  return endsWith(e.text(), std::strerror(ENOSPC)) || endsWith(e.text(), std::strerror(EDQUOT));
}

}  // namespace

namespace detail {

std::optional<std::chrono::system_clock::time_point> oldestRotatedTime(
    const std::string& dir, const std::string& fileName) {
  std::optional<std::chrono::system_clock::time_point> oldest;
  for (uint64_t n = 1;; ++n) {
    struct stat st;
    if (::stat((dir + fileName + "." + std::to_string(n)).c_str(), &st) != 0) return oldest;
    const auto mtime = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(st.st_mtim.tv_sec) +
            std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    if (!oldest || mtime < *oldest) oldest = mtime;
  }
}

std::string archiveTimestamp(std::chrono::system_clock::time_point now) {
  const time_t t = std::chrono::system_clock::to_time_t(now);
  struct tm tm;
  ::localtime_r(&t, &tm);
  char buf[32];
  const size_t n = ::strftime(buf, sizeof buf, "%Y%m%d%H%M", &tm);
  return std::string(buf, n);
}

}  // namespace detail

void LogWriter::StopArchiving() { archiveStopped_.store(true); }

Error LogWriter::compressLogFiles(const std::string& fileName) {
  if (archiveStopped_.load()) return Error();
  removePartialArchives(options_.dir);  // cycles never overlap: these are a crash's
  (void)InitiateForceRotate();          // the cycle archives whatever rotated files exist
  const std::string& dir = options_.dir;
  const std::string stamp = detail::archiveTimestamp(options_.now());
  // A staging directory of that minute may still exist from a failed cycle: take a
  // fresh name, so its copies are neither mixed with ours nor overwritten.
  std::string staging;
  for (int k = 0; k <= kMaxNameSuffix; ++k) {
    staging = dir + "temp_" + withSuffix(stamp, k);
    if (!exists(staging)) break;
  }

  if (Error e = moveRotatedFiles(fileName, staging); !e.ok()) {
    commonpkg::LogLine(fmt::format("Error moving backup directory: {}", e.text()));
    (void)::rmdir(staging.c_str());  // only when nothing was staged
    if (lacksSpace(e)) sweepOldArchives(dir, options_.now());
    return e;
  }
  // The service is stopping: it will not finish packing, and the staged copies reach an
  // archive of a later cycle.
  if (archiveStopped_.load()) return Error();
  packLeftovers(dir, staging, fileName);
  // Nothing was moved: no archive is made, and the retention sweep does not run.
  if (!exists(staging)) return Error();

  // The staged copies, from 1 up to the first that is missing or cannot be examined.
  std::vector<std::string> copies;
  Error unexamined;
  for (uint64_t n = 1;; ++n) {
    const std::string name = fileName + "." + std::to_string(n);
    const std::string candidate = staging + "/" + name;
    struct stat st;
    if (::stat(candidate.c_str(), &st) != 0) {
      if (errno != ENOENT) unexamined = Error::Sys("stat", candidate, errno);
      break;
    }
    copies.push_back(name);
  }
  if (copies.empty()) {
    // Nothing to pack (the first copy cannot be examined): it waits for a later cycle.
    if (!unexamined.ok()) packEpisodes().Failed(dir, staging, unexamined);
    return Error();
  }

  Packed packed = packCopies(dir, staging, stamp, copies);
  if (packed.allAdded || lacksSpace(packed.error)) sweepOldArchives(dir, options_.now());
  if (!packed.error.ok()) {
    // The staging directory stays, and a later cycle packs it as a leftover.
    packEpisodes().Failed(dir, staging, packed.error);
    // A failure to close or publish a complete archive is not the cycle's failure.
    return packed.allAdded ? Error() : packed.error;
  }
  packEpisodes().Succeeded(dir);
  struct stat st;
  if (::stat(packed.path.c_str(), &st) == 0) {
    commonpkg::TheServiceStats().lastArchiveBytes.store(static_cast<uint64_t>(st.st_size));
  }
  if (!unexamined.ok()) {
    // A staged copy could not be examined: it stays for a later cycle, which packs it
    // as a leftover; the marker tells that cycle which copies this archive holds.
    packEpisodes().Failed(dir, staging, unexamined);
    return Error();
  }
  removeStaging(dir, staging);
  return Error();
}

}  // namespace vardok
