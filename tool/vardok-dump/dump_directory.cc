#include "tool/vardok-dump/dump_directory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

namespace vardok {
namespace {

bool isArchive(const std::string& path) {
  return path.size() > 7 && path.compare(path.size() - 7, 7, ".tar.gz") == 0;
}

std::string baseName(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// Whether path is still the file that read came from. A file number freed by a move is
// soon given to a new dump file, so the first bytes must match too: a dump file's start
// never changes once written.
bool sameFile(const std::string& path, const InputRead& read) {
  if (!read.plain) return false;
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || st.st_dev != read.dev || st.st_ino != read.ino) {
    return false;
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::string head(read.head.size(), '\0');
  const ssize_t got = ::pread(fd, head.data(), head.size(), 0);
  ::close(fd);
  return got == static_cast<ssize_t>(head.size()) && head == read.head;
}

}  // namespace

DirectoryRead::DirectoryRead(std::string dir, std::vector<std::string> listed)
    : dir_(std::move(dir)), listed_(std::move(listed)) {
  for (const std::string& path : listed_) {
    if (isArchive(path)) archives_.insert(baseName(path));
  }
}

void DirectoryRead::Read(size_t i, const InputRead& read) {
  if (isArchive(listed_[i])) return;
  Seen s;
  s.path = listed_[i];
  s.missing = read.missing;
  s.read = read;
  seen_.push_back(std::move(s));
}

// The stamp of an archive's name: "202503010800" for DIR/msgdump_202503010800_1.tar.gz.
std::string archiveStamp(const std::string& path) {
  std::string name = baseName(path);
  name = name.substr(8, name.size() - 8 - 7);  // "msgdump_" ... ".tar.gz"
  return name.substr(0, name.find('_'));
}

uint64_t DirectoryRead::readBefore(const std::string& archive, const std::string& entry,
                                   std::string_view head, uint64_t size) {
  // An entry is a former rotated file; one that was read here has the same first bytes
  // and at least as many bytes as were read (the dump file may have grown before it was
  // rotated).
  for (Seen& s : seen_) {
    if (s.missing || s.resolved || !s.read.plain || s.read.end == 0 || size < s.read.end) continue;
    const size_t n = std::min(s.read.head.size(), head.size());
    if (n == 0 || head.substr(0, n) != std::string_view(s.read.head).substr(0, n)) continue;
    s.resolved = true;
    return s.read.end;
  }
  for (Seen& s : seen_) {
    if (!s.missing || s.resolved || baseName(s.path) != entry) continue;
    // A staging directory is packed into an archive of its own stamp.
    const std::string stamp = StagingStamp(s.path);
    if (stamp.empty() || stamp == archiveStamp(archive)) s.resolved = true;
  }
  return 0;
}

bool DirectoryRead::changed(const std::vector<std::string>& now) const {
  for (const Seen& s : seen_) {
    if (s.missing || std::find(now.begin(), now.end(), s.path) == now.end()) return true;
  }
  for (const std::string& path : now) {
    if (isArchive(path)) {
      if (archives_.count(baseName(path)) == 0) return true;
      continue;
    }
    const auto s =
        std::find_if(seen_.begin(), seen_.end(), [&](const Seen& x) { return x.path == path; });
    struct stat st;
    if (s == seen_.end() || ::stat(path.c_str(), &st) != 0 || st.st_ino != s->read.ino ||
        st.st_dev != s->read.dev) {
      return true;
    }
  }
  return false;
}

DirectoryRead::Work DirectoryRead::planRound(const std::vector<std::string>& now) {
  Work work;
  for (const std::string& path : now) {
    const std::string name = baseName(path);
    if (isArchive(path)) {
      if (archives_.insert(name).second) {
        ReadOptions o;
        o.missingOk = true;
        o.readBefore = [this, path](const std::string& e, std::string_view h, uint64_t n) {
          return readBefore(path, e, h, n);
        };
        work.emplace_back(path, std::move(o));
      }
      continue;
    }
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) continue;  // moved meanwhile: the next round sees it
    auto same = std::find_if(seen_.begin(), seen_.end(),
                             [&](const Seen& s) { return sameFile(path, s.read); });
    ReadOptions o;
    o.missingOk = true;
    if (same != seen_.end()) {
      // Read before, maybe under another name (the dump file rotated): only its rest.
      same->resolved = true;
      if (static_cast<uint64_t>(st.st_size) <= same->read.end) continue;
      o.from = same->read.end;
      same->read.plain = false;  // its record is replaced by the new read's
    }
    work.emplace_back(path, std::move(o));
  }
  std::stable_partition(work.begin(), work.end(), [](const auto& w) { return isArchive(w.first); });
  return work;
}

std::vector<DirectoryRead::Seen> DirectoryRead::readRound(const Work& work, size_t round,
                                                          const ReadFn& read, const NoteFn& note) {
  std::vector<Seen> found;
  for (const auto& [path, o] : work) {
    const InputRead r = read(path, o);
    if (isArchive(path)) {
      if (!r.missing) {
        note(Printable(dir_) +
                 ": an archive cycle ran during the read; what it moved was read "
                 "from " +
                 Printable(path),
             false);
      }
      continue;
    }
    Seen s;
    s.path = path;
    s.missing = r.missing;
    s.read = r;
    s.resolved = !r.missing;
    s.round = round;
    found.push_back(std::move(s));
  }
  return found;
}

void DirectoryRead::keep(std::vector<Seen> found) {
  for (const Seen& f : found) {
    // A rotated file that vanished unread and now turns up in a staging directory was
    // read there.
    if (f.missing || StagingStamp(f.path).empty()) continue;
    for (Seen& s : seen_) {
      if (s.missing && !s.resolved && StagingStamp(s.path).empty() &&
          baseName(s.path) == baseName(f.path)) {
        s.resolved = true;
      }
    }
  }
  for (Seen& s : found) seen_.push_back(std::move(s));
}

std::vector<std::string> DirectoryRead::owedAfter(size_t round) {
  std::vector<std::string> owed;
  for (Seen& s : seen_) {
    if (s.resolved) continue;
    const bool gone = s.missing || !sameFile(s.path, s.read);
    if (!gone) {
      s.resolved = true;
      continue;
    }
    // A dump file that vanished before it was read, or was read empty, became a rotated
    // file before this round's listing: that listing's new files and archives, all read
    // by now, hold its records.
    const bool dumpFile = baseName(s.path) == "msgdump.bin";
    if (dumpFile && (s.missing || s.read.end == 0) && s.round < round) {
      s.resolved = true;
    } else if (s.missing || dumpFile) {
      owed.push_back(s.path);
    } else {
      s.resolved = true;  // a rotated file read whole: nothing of it is owed
    }
  }
  return owed;
}

void DirectoryRead::Settle(const ReadFn& read, const NoteFn& note, const SettleOptions& options) {
  const auto deadline = std::chrono::steady_clock::now() + options.wait;
  bool waitSaid = false;
  for (size_t round = 1;; ++round) {
    commonpkg::Result<std::vector<std::string>> now = ListDumpDirectory(dir_, Staged::kRead);
    if (!now.ok()) {
      note(Printable(now.error().text()), true);
      return;
    }
    // Nothing vanished, appeared or changed its file: no cycle ran during the read.
    if (round == 1 && !changed(now.value())) return;
    const Work work = planRound(now.value());
    keep(readRound(work, round, read, note));
    const std::vector<std::string> owed = owedAfter(round);
    if (owed.empty()) return;
    if (!work.empty()) continue;  // look again at once: the cycle may have ended meanwhile
    if (std::chrono::steady_clock::now() >= deadline) {
      for (const std::string& path : owed) {
        note(Printable(path) + ": vanished during the read, and no new archive holds it", true);
      }
      return;
    }
    if (!waitSaid) {
      note(Printable(dir_) + ": an archive cycle is moving files; waiting for its archive", false);
      waitSaid = true;
    }
    std::this_thread::sleep_for(options.poll);
  }
}

}  // namespace vardok
