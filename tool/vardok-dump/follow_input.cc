#include "tool/vardok-dump/follow_input.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <thread>
#include <tuple>

#include "tool/vardok-dump/byte_source.h"
#include "tool/vardok-dump/dump_reader.h"

namespace vardok {

using commonpkg::Error;
using commonpkg::Result;

namespace {

// The followed file: at its end, waits for it to grow, and ends once the name points to
// another file (a rotation) and everything written to this one was read.
class FollowSource : public ByteSource {
 public:
  FollowSource(int fd, const std::string& path, const struct stat& st, InputSink& sink,
               const FollowOptions& options, std::function<void()> wait)
      : fd_(fd), path_(path), st_(st), sink_(sink), options_(options), wait_(std::move(wait)) {}

  bool Growing() const override { return true; }
  Result<size_t> Read(char* buf, size_t n) override {
    for (;;) {
      const ssize_t got = ::read(fd_, buf, n);
      if (got > 0) return static_cast<size_t>(got);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return Error::Sys("read", path_, errno);
      if (options_.stop.stop_requested() || sink_.Stopped()) return size_t{0};
      struct stat now;
      if (::stat(path_.c_str(), &now) != 0 || now.st_ino != st_.st_ino ||
          now.st_dev != st_.st_dev) {
        // Rotated: what the writer appended before the rename is still to be read.
        const ssize_t rest = ::read(fd_, buf, n);
        if (rest < 0) return Error::Sys("read", path_, errno);
        return static_cast<size_t>(rest);
      }
      // A flush that failed part-way is cut back by the writer; go on from the cut.
      const off_t at = ::lseek(fd_, 0, SEEK_CUR);
      if (::fstat(fd_, &now) == 0 && at > now.st_size) (void)::lseek(fd_, now.st_size, SEEK_SET);
      sink_.Waiting();
      wait_();
    }
  }

 private:
  int fd_;
  const std::string& path_;
  struct stat st_;
  InputSink& sink_;
  const FollowOptions& options_;
  std::function<void()> wait_;
};

// One generation of the dump file: the file, and its first bytes (they never change,
// and tell its entry in an archive).
struct Generation {
  dev_t dev = 0;
  ino_t ino = 0;
  std::string head;
};

// Whether entry head h (of a file, or an archive entry) starts like generation g.
bool sameStart(const Generation& g, std::string_view h) {
  const size_t n = std::min(g.head.size(), h.size());
  return n > 0 && h.substr(0, n) == std::string_view(g.head).substr(0, n);
}

std::string headOf(const std::string& path) {
  std::string head(kHeadBytes, '\0');
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  const ssize_t got = ::pread(fd, head.data(), head.size(), 0);
  ::close(fd);
  head.resize(got > 0 ? static_cast<size_t>(got) : 0);
  return head;
}

// Follows the dump file across rotations so that every generation is read once: the
// generations that were created and rotated between two looks at the directory are
// read from their rotated name, from a staging directory or from the new archive.
// inotify on the directory wakes the follower at once and counts the rotations, so a
// generation that is gone from everywhere is known to be missing; the poll stays as a
// fallback.
class Follower {
 public:
  Follower(const std::string& path, InputSink& sink, const FollowOptions& options)
      : path_(path), sink_(sink), options_(options) {
    const size_t slash = path.rfind('/');
    dir_ = slash == std::string::npos ? "./" : path.substr(0, slash + 1);
    const std::string base = path.substr(slash == std::string::npos ? 0 : slash + 1);
    rotatedPrefix_ = base + ".";
    // Only the service's dump file has its generations where a directory listing finds
    // them; any other file is followed from name to name.
    dumpFile_ = base == "msgdump.bin";
    notify_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (notify_ >= 0 &&
        ::inotify_add_watch(notify_, dir_.c_str(),
                            IN_MODIFY | IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM) < 0) {
      ::close(notify_);
      notify_ = -1;
    }
  }
  ~Follower() {
    if (notify_ >= 0) ::close(notify_);
  }

  void Run() {
    bool said = false;
    while (!options_.stop.stop_requested() && !sink_.Stopped()) {
      const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) {
        if (errno != ENOENT) {
          sink_.Failure(Printable(Error::Sys("open", path_, errno).text()));
          return;
        }
        if (!started_ && !said) {
          // Between a rotation and the next flush the file is missing too; only its
          // absence at the start is news.
          sink_.Report(Printable(Error::Sys("open", path_, errno).text()) + "; waiting for it");
          said = true;
        }
        if (started_) catchUp(0);
        sink_.Waiting();
        wait();
        continue;
      }
      struct stat st;
      if (::fstat(fd, &st) != 0) {
        sink_.Failure(Printable(Error::Sys("stat", path_, errno).text()));
        ::close(fd);
        return;
      }
      if (!started_) {
        start(st);
      } else {
        catchUp(st.st_ino);  // generations rotated before this one was opened come first
      }
      FollowSource src(fd, path_, st, sink_, options_, [this] { wait(); });
      uint64_t end = 0;
      const bool ok = ReadStreamPairs(
          src, path_, "", sink_, [&] { return options_.stop.stop_requested(); }, 0, &end);
      Generation g{st.st_dev, st.st_ino, std::string(std::min<uint64_t>(kHeadBytes, end), '\0')};
      const ssize_t got = ::pread(fd, g.head.data(), g.head.size(), 0);
      g.head.resize(got > 0 ? static_cast<size_t>(got) : 0);
      known_.push_back(std::move(g));
      ::close(fd);
      if (!ok) return;
      --owed_;  // this generation was rotated
    }
  }

 private:
  // What is there when following starts is not followed: the rotated files, staged
  // copies and archives, except the file opened (it may have been rotated already).
  void start(const struct stat& opened) {
    started_ = true;
    drain();
    owed_ = 0;
    if (!dumpFile_) return;
    if (Result<std::vector<std::string>> listed = ListDumpDirectory(dir_, Staged::kRead);
        listed.ok()) {
      for (const std::string& p : listed.value()) {
        if (p.ends_with(".tar.gz")) {
          archives_.push_back(p);
          continue;
        }
        struct stat st;
        if (p.ends_with("/msgdump.bin") || ::stat(p.c_str(), &st) != 0) continue;
        if (st.st_dev == opened.st_dev && st.st_ino == opened.st_ino) {
          owed_ = 1;  // its rotation was counted before the start
          continue;
        }
        known_.push_back(Generation{st.st_dev, st.st_ino, headOf(p)});
      }
    }
  }

  bool isKnown(const struct stat& st, const std::string& path) const {
    std::string head;
    for (const Generation& g : known_) {
      if (g.dev != st.st_dev || g.ino != st.st_ino) continue;
      if (head.empty()) head = headOf(path);
      // A number freed by an archive cycle can give a new file the same inode.
      if (sameStart(g, head) || (g.head.empty() && head.empty())) return true;
    }
    return false;
  }

  // Reads the generations rotated and not read yet, oldest first, then looks for the
  // ones still missing in the archives that appeared meanwhile.
  void catchUp(ino_t opened) {
    drain();
    if (!dumpFile_) return;
    std::vector<std::string> newArchives;
    for (int round = 0; round < 8; ++round) {
      Result<std::vector<std::string>> listed = ListDumpDirectory(dir_, Staged::kRead);
      if (!listed.ok()) return;
      struct Unread {
        struct timespec mtime, ctime;
        std::string path;
      };
      std::vector<Unread> unread;
      newArchives.clear();
      for (const std::string& p : listed.value()) {
        if (p.ends_with(".tar.gz")) {
          if (std::find(archives_.begin(), archives_.end(), p) == archives_.end()) {
            newArchives.push_back(p);
          }
          continue;
        }
        struct stat st;
        if (p.ends_with("/msgdump.bin") || ::stat(p.c_str(), &st) != 0 || st.st_ino == opened ||
            isKnown(st, p)) {
          continue;
        }
        unread.push_back(Unread{st.st_mtim, st.st_ctim, p});
      }
      if (unread.empty()) break;
      // Generations are written one after the other; the rename of a rotation sets the
      // change time, and rotations happen in order too.
      auto key = [](const Unread& u) {
        return std::make_tuple(u.mtime.tv_sec, u.mtime.tv_nsec, u.ctime.tv_sec, u.ctime.tv_nsec);
      };
      std::sort(unread.begin(), unread.end(),
                [&](const Unread& a, const Unread& b) { return key(a) < key(b); });
      for (const Unread& u : unread) {
        ReadOptions o;
        o.missingOk = true;
        const InputRead r = ReadInput(u.path, sink_, o);
        if (r.missing) continue;  // moved on: the next round finds it
        known_.push_back(Generation{r.dev, r.ino, r.head});
        --owed_;
      }
    }
    if (newArchives.empty()) return;
    for (const std::string& a : newArchives) {
      archives_.push_back(a);
      if (owed_ <= 0) continue;
      // A generation rotated and archived before it could be read: its entry is the one
      // that starts like no generation known.
      bool found = false;
      ReadOptions o;
      o.missingOk = true;
      o.readBefore = [&](const std::string&, std::string_view head, uint64_t size) -> uint64_t {
        for (const Generation& g : known_) {
          if (sameStart(g, head)) return size;
        }
        if (size == 0) return 0;
        found = true;
        --owed_;
        known_.push_back(Generation{0, 0, std::string(head)});
        return 0;
      };
      (void)ReadInput(a, sink_, o);
      if (found) {
        sink_.Report(Printable(dir_) +
                     ": a rotated file was archived before it could be read; its records were "
                     "read from " +
                     Printable(a));
      }
    }
    if (owed_ > 0) {
      sink_.Report(Printable(dir_) +
                   ": a rotated file vanished before it could be read; its records are not "
                   "printed");
      owed_ = 0;
    }
  }

  // Counts the rotations: a rename to a rotated name in the directory.
  void drain() {
    if (notify_ < 0) return;
    alignas(struct inotify_event) char buf[16384];
    for (;;) {
      const ssize_t got = ::read(notify_, buf, sizeof buf);
      if (got <= 0) return;
      for (ssize_t at = 0; at < got;) {
        const auto* e = reinterpret_cast<const struct inotify_event*>(buf + at);
        at += static_cast<ssize_t>(sizeof(struct inotify_event) + e->len);
        if ((e->mask & IN_MOVED_TO) == 0 || e->len == 0) continue;
        const std::string_view name(e->name);
        if (name.size() > rotatedPrefix_.size() && name.starts_with(rotatedPrefix_) &&
            name.substr(rotatedPrefix_.size()).find_first_not_of("0123456789") ==
                std::string_view::npos) {
          ++owed_;
        }
      }
    }
  }

  // Waits for a change in the directory or the poll, whichever comes first.
  void wait() {
    if (notify_ < 0) {
      std::this_thread::sleep_for(options_.poll);
      return;
    }
    struct pollfd p = {notify_, POLLIN, 0};
    (void)::poll(&p, 1, static_cast<int>(options_.poll.count()));
    drain();
  }

  const std::string& path_;
  InputSink& sink_;
  const FollowOptions& options_;
  std::string dir_;
  std::string rotatedPrefix_;  // "msgdump.bin."
  bool dumpFile_ = false;
  int notify_ = -1;
  bool started_ = false;
  std::vector<Generation> known_;      // read, or there at the start
  std::vector<std::string> archives_;  // there at the start, or looked into
  // Rotations seen less generations read: more than zero while one is missing.
  int64_t owed_ = 0;
};

}  // namespace

void FollowInput(const std::string& path, InputSink& sink, const FollowOptions& options) {
  Follower(path, sink, options).Run();
}

}  // namespace vardok
