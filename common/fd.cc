#include "common/fd.h"

#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

namespace commonpkg {

int UniqueFd::release() { return std::exchange(fd_, -1); }

void UniqueFd::reset(int fd) {
  const int old = std::exchange(fd_, fd);
  if (old >= 0) (void)::close(old);  // see the class comment
}

int UniqueFd::close() { return ::close(release()); }

Error writeAll(int fd, std::string_view data, std::string_view path) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::Sys("write", path, errno);
    }
    // Only a zero-length request may write nothing; guard against a loop all the same.
    if (n == 0) return Error::Text(std::string("write ").append(path).append(": short write"));
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Error();
}

}  // namespace commonpkg
