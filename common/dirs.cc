#include "common/dirs.h"

#include <sys/stat.h>

#include <cerrno>

namespace commonpkg {

namespace {

bool isDirectory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

Error makeDirs(const std::string& path, mode_t mode) {
  // Examined without its trailing slashes: with one, a regular file would read as "not
  // there" and then as "already exists".
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  struct stat st;
  if (::stat(trimmed.c_str(), &st) == 0) {
    return S_ISDIR(st.st_mode) ? Error() : Error::Sys("mkdir", path, ENOTDIR);
  }
  // Parents first, from the longest existing prefix down.
  const size_t slash = trimmed.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    if (Error e = makeDirs(trimmed.substr(0, slash), mode); !e.ok()) return e;
  }
  if (::mkdir(trimmed.c_str(), mode) != 0) {
    const int err = errno;
    if (err == EEXIST && isDirectory(trimmed)) return Error();
    return Error::Sys("mkdir", path, err);
  }
  return Error();
}

}  // namespace commonpkg
