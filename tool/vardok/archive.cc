#include "tool/vardok/archive.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "common/dirs.h"
#include "common/fd.h"
#include "common/mutex.h"
#include "common/plain_log.h"
#include "common/service_stats.h"
#include "tool/vardok/log_writer.h"

namespace vardok {
namespace {

using commonpkg::Error;
using commonpkg::Result;
using commonpkg::UniqueFd;

// Bytes read from a file per step when packing; compressed bytes collected per write.
constexpr size_t kReadBufferSize = 512 * 1024;
constexpr size_t kGzipOutSize = 256 * 1024;
// Suffixes tried after a taken archive or staging name.
constexpr int kMaxNameSuffix = 1000;

UniqueFd openFile(const std::string& path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return UniqueFd(fd);
}

Error syncDir(const std::string& dir) {
  UniqueFd fd = openFile(dir, O_RDONLY | O_DIRECTORY);
  if (!fd) return Error::Sys("open", dir, errno);
  if (::fsync(fd.get()) != 0) return Error::Sys("fsync", dir, errno);
  return Error();
}

// Removes path and everything under it, following no symbolic link. A missing path
// counts as removed.
bool removeTree(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  return !ec;
}

bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 || errno != ENOENT;
}

std::string withSuffix(const std::string& base, int k) {
  return k == 0 ? base : base + "_" + std::to_string(k);
}

// rename(2) that never replaces an existing name: 0, or the error number. Where the file
// system cannot refuse by itself, the name is looked at first; nothing else in the
// service makes names in the dump directory while the caller is at it.
int renameNoReplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  if (exists(to)) return EEXIST;
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

// The process's file-creation mask. umask(2) reads it only by changing it, which a file
// created by another thread at that moment would see, so the kernel's status line is
// read instead; the fallback is a moment's change while the caller holds the writer's
// lock, under which the service creates no file.
mode_t processUmask() {
  std::string status;
  if (UniqueFd fd = openFile("/proc/self/status", O_RDONLY)) {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd.get(), buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
      if (n > 0) status.append(buf, static_cast<size_t>(n));
    }
  }
  const size_t at = status.find("\nUmask:\t");
  if (at != std::string::npos) {
    mode_t mask = 0;
    size_t i = at + 8;
    for (; i < status.size() && status[i] >= '0' && status[i] <= '7'; ++i) {
      mask = static_cast<mode_t>(mask * 8 + static_cast<mode_t>(status[i] - '0'));
    }
    if (i > at + 8) return mask & 0777;
  }
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

// "<fileName>.<N>" with N a decimal number from 1 without leading zeros, else nullopt.
std::optional<uint64_t> rotatedNumber(std::string_view name, std::string_view fileName) {
  if (name.size() <= fileName.size() + 1 || name.substr(0, fileName.size()) != fileName ||
      name[fileName.size()] != '.') {
    return std::nullopt;
  }
  const std::string_view digits = name.substr(fileName.size() + 1);
  if (digits.size() > 19 || digits[0] == '0') return std::nullopt;
  uint64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  return n;
}

Result<std::vector<std::string>> listNames(const std::string& dir) {
  UniqueFd fd = openFile(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (!fd) return Error::Sys("open", dir, errno);
  DIR* d = ::fdopendir(fd.get());
  if (d == nullptr) return Error::Sys("open", dir, errno);
  (void)fd.release();  // closedir closes it
  std::vector<std::string> names;
  while (true) {
    errno = 0;
    const dirent* e = ::readdir(d);
    if (e == nullptr) break;
    const std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  const int err = errno;
  ::closedir(d);
  if (err != 0) return Error::Sys("readdirent", dir, err);
  std::sort(names.begin(), names.end());
  return names;
}

bool allDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The twelve digits of a cycle's minute, optionally followed by "_" and a suffix number
// without leading zeros: what follows "temp_" in a staging directory's name and
// "msgdump_" in an archive's.
bool isStampWithSuffix(std::string_view name) {
  constexpr size_t kStampDigits = 12;
  if (name.size() < kStampDigits || !allDigits(name.substr(0, kStampDigits))) return false;
  name.remove_prefix(kStampDigits);
  if (name.empty()) return true;
  return name[0] == '_' && allDigits(name.substr(1)) && name[1] != '0';
}

// The names a cycle gives its staging directory: "temp_" and a stamp with suffix.
bool isStagingName(std::string_view name) {
  constexpr std::string_view kPrefix = "temp_";
  return name.substr(0, kPrefix.size()) == kPrefix &&
         isStampWithSuffix(name.substr(kPrefix.size()));
}

// The name under which the archive msgdump_<base>.tar.gz is written until it is complete.
// The leading dot and the ending keep it from the retention sweep (names ending in
// ".tar.gz"), from the staging rules ("temp_") and from vardok-dump's listing of the
// dump directory ("msgdump_" and "msgdump.bin" names).
constexpr std::string_view kPartialPrefix = ".msgdump_", kPartialSuffix = ".tar.gz.tmp";

std::string partialArchiveName(const std::string& base) {
  return std::string(kPartialPrefix) + base + std::string(kPartialSuffix);
}

bool isPartialArchiveName(std::string_view name) {
  if (name.size() <= kPartialPrefix.size() + kPartialSuffix.size() ||
      name.substr(0, kPartialPrefix.size()) != kPartialPrefix ||
      name.substr(name.size() - kPartialSuffix.size()) != kPartialSuffix) {
    return false;
  }
  return isStampWithSuffix(name.substr(
      kPartialPrefix.size(), name.size() - kPartialPrefix.size() - kPartialSuffix.size()));
}

// The marker a staging directory carries from just before its archive takes its name:
// the archive's file name on the first line, then the staged copies it holds, one a
// line. Once that archive exists, those copies are held by a whole archive: they are
// never packed again, only removed. vardok-dump reads the marker the same way.
constexpr std::string_view kMarkerName = "archived", kMarkerTempName = "archived.tmp";

struct Marker {
  std::string archive;  // empty when the marker names no usable archive
  std::vector<std::string> copies;
};

// Writes the marker through a temporary name, so it is whole whenever it exists, and
// puts it and the staging directory on disk before it returns.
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

// The staging directory's marker, or none when it has none. A marker that names no plain
// file name (it cannot be the service's own) holds nothing: its copies are still owed.
Result<std::optional<Marker>> readMarker(const std::string& staging) {
  const std::string path = staging + "/" + std::string(kMarkerName);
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
  for (size_t nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) {
    std::string line = text.substr(at, nl - at);
    if (at == 0) {
      m.archive = std::move(line);
    } else {
      m.copies.push_back(std::move(line));
    }
  }
  if (m.archive.empty() || m.archive.find('/') != std::string::npos || m.archive == "." ||
      m.archive == "..") {
    m.archive.clear();
  }
  return std::optional<Marker>(std::move(m));
}

// The staged copies of a staging directory that a whole archive already holds: those its
// marker lists, when the archive it names exists in dir.
std::vector<std::string> heldCopies(const std::string& dir, const std::optional<Marker>& marker) {
  if (!marker || marker->archive.empty()) return {};
  // Only an archive seen to be there counts: copies are removed on its word.
  struct stat st;
  if (::lstat((dir + marker->archive).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  return marker->copies;
}

// The archive names that the markers of the staging directories in dir hold on to. Such
// a name is never given to another archive: should the marker's own archive be missing,
// another one under its name would make its copies look held.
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

// The staged copies of fileName among names that are owed to an archive, in increasing
// number: not held by a whole archive, and fully moved (no "<copy>.pending" beside).
std::vector<std::string> owedCopies(const std::vector<std::string>& names,
                                    const std::vector<std::string>& held,
                                    const std::string& fileName) {
  std::vector<std::pair<uint64_t, std::string>> copies;
  for (const std::string& n : names) {
    const std::optional<uint64_t> num = rotatedNumber(n, fileName);
    if (!num) continue;
    if (std::binary_search(names.begin(), names.end(), n + ".pending")) continue;
    if (std::find(held.begin(), held.end(), n) != held.end()) continue;
    copies.emplace_back(*num, n);
  }
  std::sort(copies.begin(), copies.end());
  std::vector<std::string> owed;
  for (auto& c : copies) owed.push_back(std::move(c.second));
  return owed;
}

// An archive being written: the file, the gzip stream on it and the tar stream on that.
// It is written under a temporary name (see partialArchiveName) and takes its final name
// only once complete and on disk, so that no reader and no later cycle ever sees part
// of an archive under an archive's name.
struct ArchiveFile {
  std::string dir;
  std::string stamp;  // the archive's name without suffix: msgdump_<stamp>.tar.gz
  int suffix = 0;     // the first suffix whose name was free when the file was created
  std::string tempPath;
  std::string path;  // the final name, once published
  UniqueFd fd;
  std::unique_ptr<GzipWriter> gz;
  std::unique_ptr<TarWriter> tar;

  // Closes the tar stream, the gzip stream and the file, in that order, also after a
  // failure; the file is synced first. Returns the first failure.
  Error close() {
    Error first;
    auto note = [&first](Error e) {
      if (first.ok() && !e.ok()) first = std::move(e);
    };
    if (tar) note(tar->Close());
    if (gz) note(gz->Close());
    if (fd) {
      if (::fsync(fd.get()) != 0) note(Error::Sys("fsync", tempPath, errno));
      if (fd.close() != 0) note(Error::Sys("close", tempPath, errno));
    }
    return first;
  }

  // Gives the closed file its final name, the first free one from suffix on, and syncs
  // the directory. The marker naming it and copies (names in staging) is on disk before
  // the rename, so a crash after the rename never leaves those copies looking unpacked.
  // On failure nothing is left under an archive's name.
  Error publish(const std::string& staging, const std::vector<std::string>& copies) {
    const std::set<std::string> marked = markedArchives(dir);
    for (int k = suffix;; ++k) {
      const std::string name = "msgdump_" + withSuffix(stamp, k) + ".tar.gz";
      const std::string final = dir + name;
      if (k < kMaxNameSuffix && (exists(final) || marked.count(name) > 0)) continue;
      if (Error e = writeMarker(staging, name, copies); !e.ok()) {
        dropMarker(staging);
        return e;
      }
      const int err = renameNoReplace(tempPath, final);
      if (err == EEXIST && k < kMaxNameSuffix) continue;  // the marker is written anew
      if (err != 0) {
        dropMarker(staging);
        return Error::Sys("rename", tempPath + " " + final, err);
      }
      if (Error e = syncDir(dir); !e.ok()) {
        (void)::unlink(final.c_str());  // not known to be on disk: its copies stay staged
        dropMarker(staging);
        return e;
      }
      path = final;
      return Error();
    }
  }

  // A marker whose archive was not published. Should its removal not reach the disk, it
  // names an archive that does not exist, which counts as no marker.
  static void dropMarker(const std::string& staging) {
    (void)::unlink((staging + "/" + std::string(kMarkerName)).c_str());
  }

  // Removes the file under its temporary name.
  void discard() { (void)::unlink(tempPath.c_str()); }
};

// Creates the file of the archive dir + "msgdump_" + stamp + ".tar.gz" under its
// temporary name; when that archive exists, the first free suffix after stamp is taken.
// The file is never one that existed before.
Result<std::unique_ptr<ArchiveFile>> createArchive(const std::string& dir,
                                                   const std::string& stamp) {
  auto a = std::make_unique<ArchiveFile>();
  a->dir = dir;
  a->stamp = stamp;
  for (int k = 0;; ++k) {
    const std::string base = withSuffix(stamp, k);
    const std::string final = dir + "msgdump_" + base + ".tar.gz";
    a->tempPath = dir + partialArchiveName(base);
    if (exists(final)) {
      if (k == kMaxNameSuffix) return Error::Sys("open", final, EEXIST);
      continue;
    }
    a->fd = openFile(a->tempPath, O_WRONLY | O_CREAT | O_EXCL, 0666);
    if (a->fd) {
      a->suffix = k;
      break;
    }
    if (errno != EEXIST || k == kMaxNameSuffix) return Error::Sys("open", a->tempPath, errno);
  }
  Result<std::unique_ptr<GzipWriter>> gz = GzipWriter::New(a->fd.get(), a->tempPath);
  if (!gz.ok()) {
    a->fd.reset();
    a->discard();  // empty, and never handed out
    return gz.error();
  }
  a->gz = std::move(gz.value());
  a->tar = std::make_unique<TarWriter>(*a->gz);
  return a;
}

// Whether packing in a dump directory is failing. A failure is logged once, and not again
// until a pack there succeeds. Kept by directory rather than by writer: one writer at a
// time uses a dump directory (the instance lock), and its cycles never overlap.
class PackEpisodes {
 public:
  void Failed(const std::string& dir, const std::string& staging, const Error& e) EXCLUDES(mu_) {
    {
      commonpkg::MutexLock lock(&mu_);
      if (!failing_.insert(dir).second) return;
    }
    commonpkg::LogLine(fmt::format("Error packing backup directory '{}': {}", staging, e.text()));
  }
  void Succeeded(const std::string& dir) EXCLUDES(mu_) {
    commonpkg::MutexLock lock(&mu_);
    failing_.erase(dir);
  }

 private:
  commonpkg::Mutex mu_;
  std::set<std::string> failing_ GUARDED_BY(mu_);
};

PackEpisodes& packEpisodes() {
  static PackEpisodes* episodes = new PackEpisodes;  // never destroyed: used up to the exit
  return *episodes;
}

// What packing one staging directory came to.
struct Packed {
  Error error;            // none, or why the copies stay staged
  bool allAdded = false;  // every copy went into the archive, whatever its close gave
  std::string path;       // the published archive
};

// Packs copies (names in staging, in this order) into a new archive named after stamp
// and publishes it with the marker. On failure the archive is removed and the copies
// stay staged; a failure to create or fill the archive reads as the cycle reports it.
Packed packCopies(const std::string& dir, const std::string& staging, const std::string& stamp,
                  const std::vector<std::string>& copies) {
  Packed p;
  Result<std::unique_ptr<ArchiveFile>> created = createArchive(dir, stamp);
  if (!created.ok()) {
    p.error = created.error().Wrap("failed to create tar.gz file: {}");
    return p;
  }
  ArchiveFile& a = *created.value();
  for (const std::string& c : copies) {
    if (Error e = addFileToTar(*a.tar, staging + "/" + c); !e.ok()) {
      p.error = Error::Text(fmt::format("failed to add /{} to tar archive: {}", c, e.text()));
      break;
    }
  }
  p.allAdded = p.error.ok();
  // The archive takes its name only once it is complete and on disk.
  Error closed = a.close();
  if (p.error.ok()) p.error = closed;
  if (p.error.ok()) p.error = a.publish(staging, copies);
  if (!p.error.ok()) {
    a.discard();
    return p;
  }
  p.path = a.path;
  return p;
}

// Removes a staging directory whose copies are all held by whole archives, and puts the
// removal on disk. The marker goes last, once the copies are gone on disk: a crash on
// the way never leaves a copy it held without it.
void removeStaging(const std::string& dir, const std::string& staging) {
  bool removed = true;
  if (Result<std::vector<std::string>> names = listNames(staging); names.ok()) {
    for (const std::string& n : names.value()) {
      if (n != kMarkerName) removed = removeTree(staging + "/" + n) && removed;
    }
    removed = removed && syncDir(staging).ok();
  }
  if (!removed || !removeTree(staging)) {
    commonpkg::LogLine(fmt::format("backup directory '{}'failed to be removed", staging));
    return;
  }
  (void)syncDir(dir);  // a removal lost to a crash is found again by the next cycle
}

// Settles a leftover staging directory's marker before its copies are looked at: the
// copies a whole archive holds are removed, and then the marker. A marker whose archive
// does not exist (its publish never happened) is removed, and its copies are owed
// again. Returns false, with the reason logged, when the directory must be left as it
// is for a later cycle.
bool settleMarker(const std::string& dir, const std::string& staging, const std::string& fileName) {
  Result<std::optional<Marker>> marker = readMarker(staging);
  if (!marker.ok()) {
    // Which copies are held cannot be told: none is packed or removed.
    packEpisodes().Failed(dir, staging, marker.error());
    return false;
  }
  if (!marker.value()) return true;
  const std::vector<std::string> held = heldCopies(dir, marker.value());
  bool removed = true;
  for (const std::string& c : held) {
    if (!rotatedNumber(c, fileName)) continue;  // only staged copies are ever listed
    removed = (::unlink((staging + "/" + c).c_str()) == 0 || errno == ENOENT) && removed;
  }
  // The copies must be gone on disk before the marker that says they are held.
  if (!removed || (!held.empty() && !syncDir(staging).ok())) {
    commonpkg::LogLine(fmt::format("backup directory '{}'failed to be removed", staging));
    return false;
  }
  const std::string path = staging + "/" + std::string(kMarkerName);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    const Error e = Error::Sys("remove", path, errno);
    if (held.empty()) {
      packEpisodes().Failed(dir, staging, e);  // its copies cannot be packed again yet
    } else {
      commonpkg::LogLine(fmt::format("backup directory '{}'failed to be removed", staging));
    }
    return false;
  }
  return true;
}

// Packs the staged copies of a staging directory left behind by an earlier cycle that no
// whole archive holds into an archive of its own, then removes the directory. On any
// failure the directory stays for the next cycle and an archive made on the way is
// removed, so each staged copy ends up in exactly one complete archive.
void packLeftover(const std::string& dir, const std::string& name, const std::string& fileName) {
  const std::string staging = dir + name;
  if (!settleMarker(dir, staging, fileName)) return;
  Result<std::vector<std::string>> names = listNames(staging);
  if (!names.ok()) {
    packEpisodes().Failed(dir, staging, names.error());
    return;
  }
  const std::vector<std::string> copies = owedCopies(names.value(), {}, fileName);
  if (!copies.empty()) {
    Packed p = packCopies(dir, staging, name.substr(std::string_view("temp_").size()), copies);
    if (!p.error.ok()) {
      packEpisodes().Failed(dir, staging, p.error);
      return;
    }
    packEpisodes().Succeeded(dir);
  }
  removeStaging(dir, staging);
}

// Staging directories of earlier cycles, other than current. Anything else named
// temp_* (an operator's notes, say) is none of the cycle's business.
void packLeftovers(const std::string& dir, const std::string& current,
                   const std::string& fileName) {
  Result<std::vector<std::string>> names = listNames(dir);
  if (!names.ok()) return;
  for (const std::string& n : names.value()) {
    if (!isStagingName(n) || dir + n == current) continue;
    struct stat st;
    if (::lstat((dir + n).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    packLeftover(dir, n, fileName);
  }
}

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

// The retention sweep as the cycle runs it: a failure is logged, and the cycle goes on.
void sweepOldArchives(const std::string& dir, std::chrono::system_clock::time_point now) {
  if (Error e = removeOldTarGzFiles(dir, now); !e.ok()) {
    commonpkg::LogLine("Error removing old tar.gz file:  " + e.text());
  }
}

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

Result<std::string> packStaged(const std::string& dir, const std::string& staging,
                               const std::string& stamp, const std::vector<std::string>& copies) {
  Packed p = packCopies(dir, staging, stamp, copies);
  if (!p.error.ok()) return p.error;
  return p.path;
}

int64_t roundedSeconds(int64_t sec, int64_t nsec) { return sec + (nsec >= 500000000 ? 1 : 0); }

Error copyFileData(int src, const std::string& srcPath, int dst, const std::string& dstPath,
                   CopyMethod method) {
  struct stat st;
  if (::fstat(src, &st) != 0) return Error::Sys("stat", srcPath, errno);
  const off_t start = ::lseek(src, 0, SEEK_CUR);
  int64_t left = start >= 0 && st.st_size > start ? st.st_size - start : 0;
  constexpr size_t kChunk = size_t{1} << 30;
  // copy_file_range lets the file system share or copy blocks in the kernel; it is
  // refused across file systems on older kernels and by some file systems.
  if (method == CopyMethod::kBest) {
    while (left > 0) {
      const ssize_t n = ::copy_file_range(src, nullptr, dst, nullptr, kChunk, 0);
      if (n > 0) {
        left -= n;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP &&
          errno != EPERM) {
        return Error::Sys("copy_file_range", srcPath + " to " + dstPath, errno);
      }
      break;  // refused, or an early end some file systems report: go on more plainly
    }
    method = CopyMethod::kSendfile;
  }
  if (method == CopyMethod::kSendfile) {
    while (left > 0) {
      const ssize_t n = ::sendfile(dst, src, nullptr, kChunk);
      if (n > 0) {
        left -= n;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EINVAL && errno != ENOSYS) {
        return Error::Sys("sendfile", srcPath + " to " + dstPath, errno);
      }
      break;
    }
  }
  // read/write also picks up whatever a faster method left, up to the real end of file.
  std::unique_ptr<char[]> buf(new char[kReadBufferSize]);
  while (true) {
    const ssize_t n = ::read(src, buf.get(), kReadBufferSize);
    if (n == 0) return Error();
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::Sys("read", srcPath, errno);
    }
    if (Error e =
            commonpkg::writeAll(dst, std::string_view(buf.get(), static_cast<size_t>(n)), dstPath);
        !e.ok()) {
      return e;
    }
  }
}

}  // namespace detail

struct GzipWriter::State {
  z_stream zs{};
  gz_header header{};
  int fd = -1;
  std::string path;
  bool ended = false;  // deflateEnd has run
  Error failed;        // the first failure; the stream is unusable from then on
  unsigned char out[kGzipOutSize];
};

GzipWriter::GzipWriter(std::unique_ptr<State> state) : s_(std::move(state)) {}

GzipWriter::~GzipWriter() {
  if (!s_->ended) (void)deflateEnd(&s_->zs);  // only after a failure or without Close()
}

Result<std::unique_ptr<GzipWriter>> GzipWriter::New(int fd, std::string path) {
  auto s = std::make_unique<State>();
  s->fd = fd;
  s->path = std::move(path);
  // windowBits 15 + 16 asks for the gzip wrapper; 8 is zlib's default memory level.
  const int rc = deflateInit2(&s->zs, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  if (rc != Z_OK) {
    return Error::Text("gzip: cannot start compressor: " + std::string(zError(rc)));
  }
  // A fixed header: no name, modification time 0, operating system "unknown".
  s->header.time = 0;
  s->header.xflags = 0;
  s->header.os = 255;
  s->header.hcrc = 0;
  if (deflateSetHeader(&s->zs, &s->header) != Z_OK) {
    s->ended = true;
    (void)deflateEnd(&s->zs);
    return Error::Text("gzip: cannot set header");
  }
  s->zs.next_out = s->out;
  s->zs.avail_out = kGzipOutSize;
  return std::unique_ptr<GzipWriter>(new GzipWriter(std::move(s)));
}

Error GzipWriter::drain() {
  const size_t n = kGzipOutSize - s_->zs.avail_out;
  Error e = commonpkg::writeAll(s_->fd, std::string_view(reinterpret_cast<const char*>(s_->out), n),
                                s_->path);
  s_->zs.next_out = s_->out;
  s_->zs.avail_out = kGzipOutSize;
  return e;
}

Error GzipWriter::Write(std::string_view data) {
  if (s_->ended) return Error::Text("gzip: write after close");
  if (!s_->failed.ok()) return s_->failed;
  Error e = deflateAll(data);
  // zlib must not keep pointing into the caller's buffer after the call.
  s_->zs.next_in = nullptr;
  s_->zs.avail_in = 0;
  if (!e.ok()) s_->failed = e;
  return e;
}

Error GzipWriter::deflateAll(std::string_view data) {
  while (!data.empty()) {
    const size_t take = std::min<size_t>(data.size(), UINT_MAX);
    s_->zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    s_->zs.avail_in = static_cast<uInt>(take);
    while (s_->zs.avail_in > 0) {
      if (s_->zs.avail_out == 0) {
        if (Error e = drain(); !e.ok()) return e;
      }
      const int rc = deflate(&s_->zs, Z_NO_FLUSH);
      if (rc != Z_OK && rc != Z_BUF_ERROR) {
        return Error::Text("gzip: deflate: " + std::string(zError(rc)));
      }
    }
    data.remove_prefix(take);
  }
  return Error();
}

Error GzipWriter::Close() {
  if (s_->ended) return Error::Text("gzip: already closed");
  Error first = s_->failed;
  while (first.ok()) {
    if (s_->zs.avail_out == 0) {
      if (Error e = drain(); !e.ok()) {
        first = e;
        break;
      }
    }
    const int rc = deflate(&s_->zs, Z_FINISH);
    if (rc == Z_STREAM_END) {
      first = drain();
      break;
    }
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      first = Error::Text("gzip: deflate: " + std::string(zError(rc)));
      break;
    }
  }
  s_->ended = true;
  const int rc = deflateEnd(&s_->zs);
  if (first.ok() && rc != Z_OK) first = Error::Text("gzip: end: " + std::string(zError(rc)));
  return first;
}

Error addFileToTar(TarWriter& tw, const std::string& path) {
  UniqueFd fd = openFile(path, O_RDONLY);
  if (!fd) return Error::Sys("open", path, errno).Wrap("failed to open file: {}");
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) {
    return Error::Sys("stat", path, errno).Wrap("failed to get file info: {}");
  }
  (void)::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);  // only a hint
  TarHeader h;
  const size_t slash = path.rfind('/');
  h.name = slash == std::string::npos ? path : path.substr(slash + 1);
  h.mode = st.st_mode & 0777;
  h.size = st.st_size;
  h.mtime = detail::roundedSeconds(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  if (Error e = tw.WriteHeader(h); !e.ok()) return e.Wrap("failed to write tar header: {}");
  std::unique_ptr<char[]> buf(new char[kReadBufferSize]);
  // Exactly the size in the header is copied: a file that shrank leaves the entry short,
  // which the tar stream reports.
  int64_t left = h.size;
  while (left > 0) {
    const ssize_t n =
        ::read(fd.get(), buf.get(), static_cast<size_t>(std::min<int64_t>(left, kReadBufferSize)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      return Error::Sys("read", path, errno).Wrap("failed to write file to tar archive: {}");
    }
    if (n == 0) {
      return Error::Text("tar: missed writing " + std::to_string(left) + " bytes")
          .Wrap("failed to write file to tar archive: {}");
    }
    if (Error e = tw.Write(std::string_view(buf.get(), static_cast<size_t>(n))); !e.ok()) {
      return e.Wrap("failed to write file to tar archive: {}");
    }
    left -= n;
  }
  return Error();
}

Error removeOldTarGzFiles(const std::string& dir, std::chrono::system_clock::time_point now) {
  return sweep(dir, now - kRetentionAge);
}

void removePartialArchives(const std::string& dir) {
  Result<std::vector<std::string>> names = listNames(dir);
  if (!names.ok()) return;
  for (const std::string& n : names.value()) {
    if (!isPartialArchiveName(n)) continue;
    struct stat st;
    if (::lstat((dir + n).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    // Its entries are still in their staging directory, which a cycle packs again.
    (void)::unlink((dir + n).c_str());  // tried again at the next cycle
  }
}

namespace {

// What a staging directory left behind in dir holds: whether it has a marker, and
// whether any staged copy is owed to an archive. None when it cannot be read (a cycle
// can do no more with it than now).
struct LeftoverState {
  bool marked = false;
  bool owed = false;
};

std::optional<LeftoverState> leftoverState(const std::string& dir, const std::string& name,
                                           const std::string& fileName) {
  const std::string staging = dir + name;
  struct stat st;
  if (::lstat(staging.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  Result<std::vector<std::string>> copies = listNames(staging);
  Result<std::optional<Marker>> marker = readMarker(staging);
  if (!copies.ok() || !marker.ok()) return std::nullopt;
  LeftoverState s;
  s.marked = marker.value().has_value();
  s.owed = !owedCopies(copies.value(), heldCopies(dir, marker.value()), fileName).empty();
  return s;
}

}  // namespace

bool leftoverOwed(const std::string& dir, const std::string& fileName) {
  Result<std::vector<std::string>> names = listNames(dir);
  if (!names.ok()) return false;
  for (const std::string& n : names.value()) {
    if (!isStagingName(n)) continue;
    const std::optional<LeftoverState> s = leftoverState(dir, n, fileName);
    if (s && s->owed) return true;
  }
  return false;
}

void removeHeldLeftovers(const std::string& dir, const std::string& fileName) {
  Result<std::vector<std::string>> names = listNames(dir);
  if (!names.ok()) return;
  for (const std::string& n : names.value()) {
    if (!isStagingName(n)) continue;
    const std::optional<LeftoverState> s = leftoverState(dir, n, fileName);
    // With nothing owed, packing the leftover only settles its marker and removes it.
    if (s && s->marked && !s->owed) packLeftover(dir, n, fileName);
  }
}

namespace {

// Moves source to dest by copying: the way across file systems. The staged copy carries
// a "<dest>.pending" marker while it is incomplete or its source still exists, so a copy
// is packed from a staging directory left behind only when its source is gone.
Error copyIntoStaging(const std::string& source, const std::string& dest) {
  UniqueFd src = openFile(source, O_RDONLY);
  if (!src) return Error::Sys("open", source, errno).Wrap("couldn't open source file: {}");
  const std::string marker = dest + ".pending";
  if (!openFile(marker, O_WRONLY | O_CREAT, 0666)) {
    return Error::Sys("open", marker, errno).Wrap("couldn't open dest file: {}");
  }
  UniqueFd dst = openFile(dest, O_WRONLY | O_CREAT | O_EXCL, 0666);
  if (!dst) {
    const Error e = Error::Sys("open", dest, errno).Wrap("couldn't open dest file: {}");
    (void)::unlink(marker.c_str());
    return e;
  }
  // The source goes next; its bytes must be on disk in the copy first. Each copy is
  // closed once synced, so a cycle needs the same few descriptors however many rotated
  // files it moves.
  Error copied = detail::copyFileData(src.get(), source, dst.get(), dest);
  if (copied.ok() && ::fdatasync(dst.get()) != 0) copied = Error::Sys("fsync", dest, errno);
  if (copied.ok() && dst.close() != 0) copied = Error::Sys("close", dest, errno);
  if (!copied.ok()) {
    // The source is still in place; the partial copy would only take the space a full
    // disk lacks.
    dst.reset();
    (void)::unlink(dest.c_str());
    (void)::unlink(marker.c_str());
    return copied.Wrap("couldn't copy to dest from source: {}");
  }
  src.reset();
  if (::unlink(marker.c_str()) != 0) {
    return Error::Sys("remove", marker, errno).Wrap("couldn't copy to dest from source: {}");
  }
  if (::unlink(source.c_str()) != 0) {
    const Error e = Error::Sys("remove", source, errno).Wrap("couldn't remove source file: {}");
    // The source stays, so the copy must not be packed from here.
    (void)openFile(marker, O_WRONLY | O_CREAT, 0666);
    return e;
  }
  return Error();
}

// A failed rename of a rotated file into the staging directory, worded by the step that
// failed: a file that cannot leave the dump directory (immutable or append-only, or the
// directory itself so) is a source that could not be removed, as with a copy.
Error renameError(int err, const std::string& source, const std::string& dest) {
  const Error e = Error::Sys("rename", source + " " + dest, err);
  switch (err) {
    case EPERM:
    case EACCES:
    case EROFS:
    case EBUSY:
      return e.Wrap("couldn't remove source file: {}");
    case ENOENT:
      return e.Wrap("couldn't open source file: {}");
    default:
      return e.Wrap("couldn't open dest file: {}");
  }
}

}  // namespace

Error LogWriter::moveRotatedFiles(const std::string& fileName, const std::string& stagingDir) {
  bool moved = false;
  Error result = [&]() -> Error {
    commonpkg::MutexLock lock(&mutex_);
    // A staged file looks as a fresh copy would: these permission bits, and the time of
    // its move as its modification time.
    const mode_t freshMode = 0666 & ~processUmask();
    for (uint64_t n = 1;; ++n) {
      // The service is stopping: what was staged waits there for a later cycle.
      if (archiveStopped_.load()) return Error();
      commonpkg::WriterBusyMark busy;  // one file's move, under the writer's lock
      const std::string name = fileName + "." + std::to_string(n);
      const std::string source = options_.dir + name;
      struct stat st;
      if (::stat(source.c_str(), &st) != 0) {
        if (errno == ENOENT) return Error();
        return Error::Sys("stat", source, errno);
      }
      if (Error e = commonpkg::makeDirs(stagingDir, 0755); !e.ok()) {
        return Error::Text(fmt::format("'{}' dir creation error: {}", stagingDir, e.text()));
      }
      const std::string dest = stagingDir + "/" + name;
      // The staging directory lies in the dump directory, so a rename moves the file in
      // a moment whatever its size, needs no room, and leaves it in exactly one place.
      // Anything but a regular file under a rotated name (a symbolic link, whose target
      // the bits and time below would change) is copied as before, and a directory fails
      // there, so it never reaches a staging directory to fail each later cycle's packing.
      struct stat own;
      const bool regular = ::lstat(source.c_str(), &own) == 0 && S_ISREG(own.st_mode);
      const int err = regular ? renameNoReplace(source, dest) : EXDEV;
      if (err == 0) {
        Error fresh;
        if (::chmod(dest.c_str(), freshMode) != 0) {
          fresh = Error::Sys("chmod", dest, errno);
        } else if (::utimensat(AT_FDCWD, dest.c_str(), nullptr, 0) != 0) {
          fresh = Error::Sys("utimensat", dest, errno);
        }
        if (fresh.ok()) {
          moved = true;
          continue;
        }
        // A file that is not the service's own keeps its bits and time: it goes back
        // and is copied instead. Should it not go back, it stays staged as it is, and
        // a later cycle packs it from there.
        if (::rename(dest.c_str(), source.c_str()) != 0) {
          moved = true;
          return fresh.Wrap("couldn't copy to dest from source: {}");
        }
      } else if (err != EXDEV) {
        return renameError(err, source, dest);
      }
      // Not a regular file, or the staging directory is on another file system
      // (something is mounted there).
      if (Error e = copyIntoStaging(source, dest); !e.ok()) return e;
      moved = true;
    }
  }();
  // Both directories reach the disk after the lock is released, so the lock is held
  // only for the renames. A crash before leaves each file in one of the two places.
  if (moved) {
    for (const std::string& d : {stagingDir, options_.dir}) {
      if (Error e = syncDir(d); !e.ok() && result.ok()) result = e;
    }
  }
  return result;
}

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
