/*
 * Keeps a record on disk of which staged copies went into which archive, so that packing cut short
 * can go on without packing a copy twice. writeMarker sets the record down and readMarker parses
 * it back. heldCopies accepts its list only while the named archive exists, and owedCopies leaves
 * those held names out of what is still to be packed. markedArchives gathers the archive names
 * from the markers of the staging directories. The functions share no state but these files.
 */
#include "tool/vardok/staging_marker.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "common/fd.h"
#include "tool/vardok/archive_files.h"

namespace vardok::archiving {
namespace {

using commonpkg::Error;
using commonpkg::Result;
using commonpkg::UniqueFd;

constexpr std::string_view kMarkerTempName = "archived.tmp";

}  // namespace

Error writeMarker(const std::string& staging, const std::string& archiveName,
                  const std::vector<std::string>& copies) {
  std::string text = archiveName + "\n";
  for (const std::string& c : copies) text += c + "\n";
  const std::string temp = staging + "/" + std::string(kMarkerTempName);
  const std::string marker = staging + "/" + std::string(kMarkerName);
  UniqueFd fd = openFile(temp, O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (!fd) return Error::Sys("open", temp, errno);
  Error e = commonpkg::writeAll(fd.get(), text, temp);
  if (e.ok() && ::fsync(fd.get()) != 0) e = Error::Sys("fsync", temp, errno);
  if (e.ok() && fd.close() != 0) e = Error::Sys("close", temp, errno);
  // The text was synced before this step, so a crash cannot leave the final name on contents that
  // never reached the disk. The directory sync below does the same for the rename itself.
  if (e.ok() && ::rename(temp.c_str(), marker.c_str()) != 0) {
    e = Error::Sys("rename", temp + " " + marker, errno);
  }
  if (!e.ok()) {
    fd.reset();
    (void)::unlink(temp.c_str());  // never read; only its room is at stake
    return e;
  }
  return syncDir(staging);
}

Result<std::optional<Marker>> readMarker(const std::string& staging) {
  const std::string path = staging + "/" + std::string(kMarkerName);
  // With O_NOFOLLOW a symbolic link in the marker's place is an error, not a missing marker.
  UniqueFd fd = openFile(path, O_RDONLY | O_NOFOLLOW);
  if (!fd) {
    if (errno == ENOENT) return std::optional<Marker>();
    return Error::Sys("open", path, errno);
  }
  std::string text;
  char buf[4096];
  while (true) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::Sys("read", path, errno);
    }
    text.append(buf, static_cast<size_t>(n));
  }
  Marker m;
  size_t at = 0;
  // A line counts only with its newline: "x.tar.gz\nc1\nc2" gives archive x.tar.gz and the copy
  // c1, and drops c2.
  for (size_t nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) {
    std::string line = text.substr(at, nl - at);
    if (at == 0) {
      m.archive = std::move(line);
    } else {
      m.copies.push_back(std::move(line));
    }
  }
  // The name is later appended to a directory path, so it must not lead out of that directory.
  if (m.archive.empty() || m.archive.find('/') != std::string::npos || m.archive == "." ||
      m.archive == "..") {
    m.archive.clear();
  }
  return std::optional<Marker>(std::move(m));
}

std::vector<std::string> heldCopies(const std::string& dir, const std::optional<Marker>& marker) {
  if (!marker || marker->archive.empty()) return {};
  // Only an archive seen to be there counts: copies are removed on its word.
  struct stat st;
  // The path is plain concatenation, so dir must end in a slash.
  if (::lstat((dir + marker->archive).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  return marker->copies;
}

std::set<std::string> markedArchives(const std::string& dir) {
  std::set<std::string> marked;
  Result<std::vector<std::string>> names = listNames(dir);
  if (!names.ok()) return marked;
  for (const std::string& n : names.value()) {
    if (!isStagingName(n)) continue;
    Result<std::optional<Marker>> marker = readMarker(dir + n);
    if (marker.ok() && marker.value() && !marker.value()->archive.empty()) {
      marked.insert(marker.value()->archive);
    }
  }
  return marked;
}

std::vector<std::string> owedCopies(const std::vector<std::string>& names,
                                    const std::vector<std::string>& held,
                                    const std::string& fileName) {
  std::vector<std::pair<uint64_t, std::string>> copies;
  for (const std::string& n : names) {
    const std::optional<uint64_t> num = rotatedNumber(n, fileName);
    if (!num) continue;
    // The binary search needs names in ascending order; unsorted, a pending mark could be missed.
    if (std::binary_search(names.begin(), names.end(), n + ".pending")) continue;
    if (std::find(held.begin(), held.end(), n) != held.end()) continue;
    copies.emplace_back(*num, n);
  }
  // Ordering by number puts 9 before 10, which sorting the names as text would not.
  std::sort(copies.begin(), copies.end());
  std::vector<std::string> owed;
  for (auto& c : copies) owed.push_back(std::move(c.second));
  return owed;
}

}  // namespace vardok::archiving
