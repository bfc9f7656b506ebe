#include "tool/vardok/archive_pack.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <set>
#include <utility>

#include "common/fd.h"
#include "common/plain_log.h"
#include "tool/vardok/archive.h"
#include "tool/vardok/archive_files.h"
#include "tool/vardok/staging_marker.h"

namespace vardok {
namespace archiving {
namespace {

using commonpkg::Error;
using commonpkg::Result;
using commonpkg::UniqueFd;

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

}  // namespace

void PackEpisodes::Failed(const std::string& dir, const std::string& staging, const Error& e) {
  {
    commonpkg::MutexLock lock(&mu_);
    if (!failing_.insert(dir).second) return;
  }
  commonpkg::LogLine(fmt::format("Error packing backup directory '{}': {}", staging, e.text()));
}

void PackEpisodes::Succeeded(const std::string& dir) {
  commonpkg::MutexLock lock(&mu_);
  failing_.erase(dir);
}

PackEpisodes& packEpisodes() {
  static PackEpisodes* episodes = new PackEpisodes;  // never destroyed: used up to the exit
  return *episodes;
}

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

}  // namespace archiving

using archiving::kReadBufferSize;
using archiving::openFile;
using archiving::packCopies;
using archiving::Packed;
using commonpkg::Error;
using commonpkg::Result;
using commonpkg::UniqueFd;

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

namespace detail {

Result<std::string> packStaged(const std::string& dir, const std::string& staging,
                               const std::string& stamp, const std::vector<std::string>& copies) {
  Packed p = packCopies(dir, staging, stamp, copies);
  if (!p.error.ok()) return p.error;
  return p.path;
}

int64_t roundedSeconds(int64_t sec, int64_t nsec) { return sec + (nsec >= 500000000 ? 1 : 0); }

}  // namespace detail
}  // namespace vardok
