#include "tool/vardok/archive_retention.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <vector>

#include "common/plain_log.h"
#include "tool/vardok/archive.h"
#include "tool/vardok/archive_files.h"

namespace vardok {
namespace {

using archiving::listNames;
using commonpkg::Error;
using commonpkg::Result;

bool isTarGz(std::string_view path) {
  auto ext = [](std::string_view p) -> std::string_view {
    for (size_t i = p.size(); i-- > 0 && p[i] != '/';) {
      if (p[i] == '.') return p.substr(i);
    }
    return {};
  };
  const std::string_view gz = ext(path);
  if (gz != ".gz") return false;
  return ext(path.substr(0, path.size() - gz.size())) == ".tar";
}

Error sweep(const std::string& path, std::chrono::system_clock::time_point cutoff) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    return Error::Text(
        fmt::format("error accessing path {}: {}", path, Error::Sys("lstat", path, errno).text()));
  }
  if (S_ISDIR(st.st_mode)) {
    Result<std::vector<std::string>> names = listNames(path);
    if (!names.ok()) {
      return Error::Text(fmt::format("error accessing path {}: {}", path, names.error().text()));
    }
    for (const std::string& name : names.value()) {
      const std::string child =
          !path.empty() && path.back() == '/' ? path + name : path + "/" + name;
      if (Error e = sweep(child, cutoff); !e.ok()) return e;
    }
    return Error();
  }
  if (!isTarGz(path)) return Error();
  const auto mtime = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  if (mtime >= cutoff) return Error();
  commonpkg::WriteStdout(fmt::format("Removing old file: {}\n", path));
  if (::unlink(path.c_str()) != 0) {
    return Error::Text(
        fmt::format("error removing file {}: {}", path, Error::Sys("remove", path, errno).text()));
  }
  return Error();
}

}  // namespace

Error removeOldTarGzFiles(const std::string& dir, std::chrono::system_clock::time_point now) {
  return sweep(dir, now - kRetentionAge);
}

namespace archiving {

void sweepOldArchives(const std::string& dir, std::chrono::system_clock::time_point now) {
  if (Error e = removeOldTarGzFiles(dir, now); !e.ok()) {
    commonpkg::LogLine("Error removing old tar.gz file:  " + e.text());
  }
}

}  // namespace archiving
}  // namespace vardok
