#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "common/dirs.h"
#include "common/fd.h"
#include "common/mutex.h"
#include "common/service_stats.h"
#include "tool/vardok/archive.h"
#include "tool/vardok/archive_files.h"
#include "tool/vardok/log_writer.h"

namespace vardok {
namespace {

using archiving::kReadBufferSize;
using archiving::openFile;
using archiving::renameNoReplace;
using archiving::syncDir;
using commonpkg::Error;
using commonpkg::UniqueFd;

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

namespace detail {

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

}  // namespace vardok
