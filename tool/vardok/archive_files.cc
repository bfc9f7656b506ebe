/*
 * Gives the archive cycle its basic file steps and decides which names in the dump directory
 * belong to it. Failures are returned and never logged here: as an error holding the call and
 * path, as false, or as a bare error number. The name checks accept just the shapes the cycle
 * itself writes, because callers go on to pack or delete what matches. No state is kept between
 * calls.
 */
#include "tool/vardok/archive_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

namespace vardok::archiving {
namespace {

using commonpkg::Error;
using commonpkg::Result;
using commonpkg::UniqueFd;

bool allDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The twelve digits of a cycle's minute, optionally followed by "_" and a suffix number
// without leading zeros: what follows "temp_" in a staging directory's name and
// "msgdump_" in an archive's.
bool isStampWithSuffix(std::string_view name) {
  constexpr size_t kStampDigits = 12;
  // Digits are checked, not the calendar: "202413990000" passes as a stamp.
  if (name.size() < kStampDigits || !allDigits(name.substr(0, kStampDigits))) return false;
  name.remove_prefix(kStampDigits);
  if (name.empty()) return true;
  // A lone "_" leaves an empty rest, which allDigits refuses before name[1] is read. "_0" and
  // "_01" fail because withSuffix never produces them.
  return name[0] == '_' && allDigits(name.substr(1)) && name[1] != '0';
}

constexpr std::string_view kPartialPrefix = ".msgdump_", kPartialSuffix = ".tar.gz.tmp";

}  // namespace

UniqueFd openFile(const std::string& path, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return UniqueFd(fd);
}

Error syncDir(const std::string& dir) {
  UniqueFd fd = openFile(dir, O_RDONLY | O_DIRECTORY);
  if (!fd) return Error::Sys("open", dir, errno);
  // Makes names created, renamed or removed in dir durable; syncing a file does not cover its
  // directory entry.
  if (::fsync(fd.get()) != 0) return Error::Sys("fsync", dir, errno);
  return Error();
}

bool removeTree(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  return !ec;
}

bool exists(const std::string& path) {
  struct stat st;
  // lstat makes a dangling symbolic link count as present, so its name is not taken for free.
  return ::lstat(path.c_str(), &st) == 0 || errno != ENOENT;
}

std::string withSuffix(const std::string& base, int k) {
  return k == 0 ? base : base + "_" + std::to_string(k);
}

int renameNoReplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  // These two mean that the file system or the kernel lacks the no-replace flag; any other error,
  // EEXIST included, is final.
  if (errno != EINVAL && errno != ENOSYS) return errno;
  if (exists(to)) return EEXIST;
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

std::optional<uint64_t> rotatedNumber(std::string_view name, std::string_view fileName) {
  // The length test guarantees a character after the dot, so digits[0] below exists.
  if (name.size() <= fileName.size() + 1 || name.substr(0, fileName.size()) != fileName ||
      name[fileName.size()] != '.') {
    return std::nullopt;
  }
  const std::string_view digits = name.substr(fileName.size() + 1);
  // Nineteen digits stay below 2^64, so n cannot overflow; twenty could.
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
    // readdir returns null both at the end and on failure; only a cleared errno tells them apart.
    errno = 0;
    const dirent* e = ::readdir(d);
    if (e == nullptr) break;
    const std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  // Saved first, since closedir may change errno.
  const int err = errno;
  ::closedir(d);
  if (err != 0) return Error::Sys("readdirent", dir, err);
  std::sort(names.begin(), names.end());
  return names;
}

bool isStagingName(std::string_view name) {
  constexpr std::string_view kPrefix = "temp_";
  return name.substr(0, kPrefix.size()) == kPrefix &&
         isStampWithSuffix(name.substr(kPrefix.size()));
}

std::string partialArchiveName(const std::string& base) {
  return std::string(kPartialPrefix) + base + std::string(kPartialSuffix);
}

bool isPartialArchiveName(std::string_view name) {
  // The ends take 9 and 11 characters, so a name of 20 or fewer has no room for a stamp, and a
  // shorter one would wrap the unsigned subtraction below.
  if (name.size() <= kPartialPrefix.size() + kPartialSuffix.size() ||
      name.substr(0, kPartialPrefix.size()) != kPartialPrefix ||
      name.substr(name.size() - kPartialSuffix.size()) != kPartialSuffix) {
    return false;
  }
  return isStampWithSuffix(name.substr(
      kPartialPrefix.size(), name.size() - kPartialPrefix.size() - kPartialSuffix.size()));
}

}  // namespace vardok::archiving
