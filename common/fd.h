// File descriptors: one owner type and one loop that writes a whole buffer.
#pragma once

#include <string_view>

#include "common/error.h"

namespace commonpkg {

// Owns one file descriptor, or none (-1), and closes it on destruction; a close error
// there has no one to go to. Move-only. Not thread-safe; one owner.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Hands the descriptor over to a new owner; this one then holds none.
  int release();
  // Closes the descriptor held, if any, and takes fd.
  void reset(int fd = -1);
  // Closes now and returns close's own result (0, or -1 with errno set), for callers
  // that must know whether the data reached the file.
  int close();

 private:
  int fd_ = -1;
};

// Writes all of data to fd, going on after short writes and EINTR. The error names the
// write and path: "write /var/log/msgdump/msgdump.bin: No space left on device" (with an
// empty path: "write: ..."). What was written before a failure stays written.
Error writeAll(int fd, std::string_view data, std::string_view path = {});

}  // namespace commonpkg
