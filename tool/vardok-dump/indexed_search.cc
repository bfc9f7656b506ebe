#include "tool/vardok-dump/indexed_search.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>

#include "common/fd.h"
#include "tool/vardok-dump/dump_reader.h"

namespace vardok {

using commonpkg::Error;
using commonpkg::Result;
using commonpkg::UniqueFd;

namespace {

// Past the end of the blocks asked for, bytes are handed out in small reads, so that the
// reader stops soon after the first record beyond them.
constexpr size_t kTrailingRead = size_t{64} << 10;

// The bytes of a group of blocks read on its own thread: a few of a plain file's blocks,
// or one archive block (from one access point to the next, 8 MiB), so that the output a
// group read ahead holds stays small; its fresh memory costs page faults, while starting
// at another access point costs nearly nothing.
constexpr uint64_t kGroupBytes = uint64_t{4} << 20;

// n bytes of a file from offset at; fewer only at the file's end.
Result<std::string> readAt(int fd, const std::string& path, uint64_t at, uint64_t n) {
  std::string data(static_cast<size_t>(n), '\0');
  size_t have = 0;
  while (have < data.size()) {
    const ssize_t got =
        ::pread(fd, data.data() + have, data.size() - have, static_cast<off_t>(at + have));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return Error::Sys("read", path, errno);
    if (got == 0) break;
    have += static_cast<size_t>(got);
  }
  data.resize(have);
  return data;
}

// Bytes of a file mapped from the page cache, as long as the holder lives.
class MappedBytes {
 public:
  MappedBytes(void* base, size_t length, std::string_view bytes)
      : base_(base), length_(length), bytes_(bytes) {}
  ~MappedBytes() {
    if (base_ != nullptr) ::munmap(base_, length_);
  }
  MappedBytes(const MappedBytes&) = delete;
  MappedBytes& operator=(const MappedBytes&) = delete;
  std::string_view bytes() const { return bytes_; }

 private:
  void* const base_;
  const size_t length_;
  const std::string_view bytes_;
};

// n bytes of the file open as fd (fileSize bytes long) from offset at, mapped: a search
// reads the filters of every index, some MiB each, and copying them into fresh memory
// cost more than checking them. The indexer only renames whole files into place, so no
// index is cut short under a search that maps it.
Result<std::shared_ptr<const MappedBytes>> mapAt(int fd, const std::string& path, uint64_t at,
                                                 uint64_t n, uint64_t fileSize) {
  if (at > fileSize || n > fileSize - at) {
    return Error::Text("inconsistent contents");
  }
  if (n == 0) return std::make_shared<const MappedBytes>(nullptr, 0, std::string_view());
  const uint64_t page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
  const uint64_t start = at / page * page;
  const size_t length = static_cast<size_t>(at + n - start);
  void* base =
      ::mmap(nullptr, length, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, static_cast<off_t>(start));
  if (base == MAP_FAILED) return Error::Sys("map", path, errno);
  return std::make_shared<const MappedBytes>(
      base, length,
      std::string_view(static_cast<const char*>(base) + (at - start), static_cast<size_t>(n)));
}

// The bytes a read of an index's head starts with: most heads fit (a few hundred bytes
// per block), so one read is enough.
constexpr uint64_t kHeadRead = uint64_t{64} << 10;

// The head of the index open as fd (whose status is st), checked.
Result<IndexData> readIndexHead(int fd, const std::string& path, const struct stat& st) {
  const uint64_t fileSize = static_cast<uint64_t>(std::max<off_t>(st.st_size, 0));
  Result<std::string> bytes = readAt(fd, path, 0, std::min(fileSize, kHeadRead));
  if (!bytes.ok()) return bytes.error();
  Result<uint64_t> head = IndexHeadSize(bytes.value());
  if (!head.ok()) return head.error();
  if (head.value() > bytes.value().size() && head.value() <= fileSize) {
    Result<std::string> more =
        readAt(fd, path, bytes.value().size(), head.value() - bytes.value().size());
    if (!more.ok()) return more.error();
    bytes.value() += more.value();
  }
  return ParseIndexHead(bytes.value(), fileSize);
}

// The whole index open as fd (whose status is st), checked.
Result<IndexData> readWholeIndex(int fd, const std::string& path, const struct stat& st) {
  Result<std::string> bytes = ReadIndexFile(fd, path, st);
  if (!bytes.ok()) return bytes.error();
  return ParseIndex(bytes.value());
}

// Who may have written a file or directory the index directory's contents depend on:
// root or the caller, and nobody else (for a parent directory, others only when its
// sticky bit keeps them from renaming or removing what is not theirs).
Error checkOwner(const std::string& path, const struct stat& st, bool parent) {
  if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
    return Error::Text(path + ": owned by uid " + std::to_string(st.st_uid) +
                       ", not by root or the caller");
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && !(parent && (st.st_mode & S_ISVTX) != 0)) {
    return Error::Text(path + ": writable by others than its owner");
  }
  return Error();
}

// Reads and checks the windows of the access points at the given positions.
Error loadWindows(int fd, const std::string& path, const std::vector<size_t>& which,
                  IndexData* index) {
  for (const size_t i : which) {
    StoredPoint& p = index->points[i];
    if (p.loaded) continue;
    Result<std::string> bytes = readAt(fd, path, p.storedAt, p.storedSize);
    if (!bytes.ok()) return bytes.error();
    if (Error err = LoadIndexWindow(bytes.value(), &p); !err.ok()) return err;
  }
  return Error();
}

// A plain file from an offset on, read with pread.
class PreadSource : public ByteSource {
 public:
  PreadSource(int fd, std::string path, uint64_t at) : fd_(fd), path_(std::move(path)), at_(at) {}
  Result<size_t> Read(char* buf, size_t n) override {
    for (;;) {
      const ssize_t got = ::pread(fd_, buf, n, static_cast<off_t>(at_));
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return Error::Sys("read", path_, errno);
      at_ += static_cast<uint64_t>(got);
      return static_cast<size_t>(got);
    }
  }
  bool Damaged() const override { return false; }

 private:
  const int fd_;
  const std::string path_;
  uint64_t at_;
};

// One entry's bytes from the position of `in` on, up to the entry's end: up to softEnd in
// reads as large as asked, then in small ones; once stopped, every read fails.
class RangeSource : public ByteSource {
 public:
  RangeSource(ByteSource* in, uint64_t at, uint64_t end, uint64_t softEnd, const bool* stopped)
      : in_(in), at_(at), end_(end), softEnd_(softEnd), stopped_(stopped) {}
  Result<size_t> Read(char* buf, size_t n) override {
    if (*stopped_) return Error::Text("stopped");
    if (at_ >= end_) return size_t{0};
    size_t k = static_cast<size_t>(std::min<uint64_t>(n, end_ - at_));
    k = at_ < softEnd_ ? static_cast<size_t>(std::min<uint64_t>(k, softEnd_ - at_))
                       : std::min(k, kTrailingRead);
    Result<size_t> got = in_->Read(buf, k);
    if (!got.ok()) return got;
    if (got.value() == 0) return Error::Text("the file is shorter than its index says");
    at_ += got.value();
    return got;
  }
  bool Damaged() const override { return in_->Damaged(); }

 private:
  ByteSource* in_;
  uint64_t at_;
  const uint64_t end_, softEnd_;
  const bool* stopped_;
};

// Discards n bytes of src.
Error skip(ByteSource& src, uint64_t n) {
  std::unique_ptr<char[]> buf(new char[1 << 16]);
  while (n > 0) {
    Result<size_t> got = src.Read(buf.get(), static_cast<size_t>(std::min<uint64_t>(n, 1 << 16)));
    if (!got.ok()) return got.error();
    if (got.value() == 0) return Error::Text("the file is shorter than its index says");
    n -= got.value();
  }
  return Error();
}

// Reads the records of [start, end) of one entry from src, which stands at start, and
// hands them to the sink as the scan would. False when reading failed.
bool readRange(ByteSource& src, uint64_t start, uint64_t softEnd, uint64_t entryEnd,
               const std::string& name, InputSink& sink) {
  bool stopped = false;
  RangeSource range(&src, start, entryEnd, softEnd, &stopped);
  const Error err = ReadPairs(
      range,
      [&](const DumpRecord& rec) {
        if (stopped) return;
        // Past the range, or the sink has enough (--max-count): as the scan, no more.
        if (rec.offset >= softEnd || sink.Stopped()) {
          stopped = true;
          return;
        }
        sink.Record(rec);
      },
      [&](uint64_t offset, const std::string& text) {
        if (sink.Stopped()) stopped = true;
        if (!stopped && offset < softEnd) sink.Damage(name + ": " + text);
      },
      kMaxPair, start);
  if (err.ok() || stopped) return true;
  if (range.Damaged()) {
    sink.Damage(name + ": " + err.text());
  } else {
    sink.Failure(name + ": " + err.text());
  }
  return false;
}

// The runs of consecutive blocks of one entry that the query may match.
struct Run {
  uint32_t entry;
  uint64_t start, end;
};

// The selected blocks in groups of about the same number of bytes, each group as its
// runs; the groups follow each other in the file, and so do their runs. At least n groups
// (1: one for all), and with n > 1 none much above kGroupBytes, as a group read ahead of
// its turn holds its output.
std::vector<std::vector<Run>> groupsOf(const IndexData& index, const IndexQuery& query, size_t n) {
  std::vector<const IndexBlock*> selected;
  uint64_t total = 0;
  for (const IndexBlock& b : index.blocks) {
    if (!query.MayMatch(b)) continue;
    selected.push_back(&b);
    total += b.end - b.start;
  }
  if (n > 1) n = std::max<size_t>(n, static_cast<size_t>((total + kGroupBytes - 1) / kGroupBytes));
  n = std::max<size_t>(1, std::min(n, selected.size()));
  std::vector<std::vector<Run>> groups(1);
  uint64_t done = 0;
  for (const IndexBlock* b : selected) {
    // A new group once this one has its share of the bytes, counting this block by its
    // middle: blocks of about the same size each start one when n allows.
    const uint64_t size = b->end - b->start;
    if (!groups.back().empty() && groups.size() < n &&
        (2 * done + size) * n >= 2 * total * groups.size()) {
      groups.emplace_back();
    }
    std::vector<Run>& runs = groups.back();
    if (!runs.empty() && runs.back().entry == b->entry && runs.back().end == b->start) {
      runs.back().end = b->end;
    } else {
      runs.push_back({b->entry, b->start, b->end});
    }
    done += size;
  }
  return groups;
}

// The access point a read of the run starts from: the last one at or before it.
size_t pointBefore(const IndexData& index, const Run& run) {
  const uint64_t from = index.entries[run.entry].dataStart + run.start;
  auto point = std::upper_bound(index.points.begin(), index.points.end(), from,
                                [](uint64_t v, const StoredPoint& p) { return v < p.out; });
  return static_cast<size_t>(point - index.points.begin()) - 1;  // the first point is at 0
}

// False when reading stopped before the end of the runs (after reporting why).
bool readPlain(int fd, const std::string& path, const IndexData& index,
               const std::vector<Run>& runs, InputSink& sink) {
  const std::string name = Printable(path);
  for (const Run& run : runs) {
    if (sink.Stopped()) break;
    sink.Source(path, "", 0);
    PreadSource src(fd, path, run.start);
    if (!readRange(src, run.start, run.end, index.entries[run.entry].size, name, sink)) {
      return false;
    }
  }
  return true;
}

// The uncompressed stream of an archive from an access point on.
struct PointStream {
  PointStream(int fd, const std::string& path, AccessPoint point)
      : file(fd, path, point.in - (point.bits > 0 ? 1 : 0)), gz(&file, std::move(point)) {}
  PreadSource file;
  GzipSource gz;
};

// False when reading stopped before the end of the runs (after reporting why).
bool readArchive(int fd, const std::string& path, const IndexData& index,
                 const std::vector<Run>& runs, InputSink& sink) {
  const std::string name = Printable(path);
  std::unique_ptr<PointStream> stream;
  uint64_t at = 0;  // where stream stands in the uncompressed stream
  for (const Run& run : runs) {
    if (sink.Stopped()) break;
    const IndexEntry& entry = index.entries[run.entry];
    const uint64_t from = entry.dataStart + run.start;
    const StoredPoint* point = &index.points[pointBefore(index, run)];
    // Going on from where the last run stopped is cheaper than a later access point.
    if (!stream || at > from || point->out > at) {
      Result<AccessPoint> loaded = point->Load();
      if (!loaded.ok()) {
        sink.Failure(name + ": index: " + loaded.error().text());
        return false;
      }
      stream = std::make_unique<PointStream>(fd, path, std::move(loaded.value()));
      at = point->out;
    }
    if (Error err = skip(stream->gz, from - at); !err.ok()) {
      (stream->gz.Damaged() ? sink.Damage(name + ": " + err.text())
                            : sink.Failure(name + ": " + err.text()));
      return false;
    }
    at = from;
    sink.Source(path, entry.name, 0);
    // A stream that stands inside an entry after a run: where the range stopped reading.
    class Counting : public ByteSource {
     public:
      Counting(ByteSource* in, uint64_t* at) : in_(in), at_(at) {}
      Result<size_t> Read(char* buf, size_t n) override {
        Result<size_t> got = in_->Read(buf, n);
        if (got.ok()) *at_ += got.value();
        return got;
      }
      bool Damaged() const override { return in_->Damaged(); }

     private:
      ByteSource* in_;
      uint64_t* at_;
    } counting(&stream->gz, &at);
    if (!readRange(counting, run.start, run.end, entry.size, name + ":" + Printable(entry.name),
                   sink)) {
      return false;
    }
  }
  return true;
}

}  // namespace

IndexLookup LookupIndex(const std::string& dir, const struct stat& st, IndexParts parts) {
  IndexLookup found;
  const SourceIdentity source = SourceIdentity::Of(st);
  found.indexPath = (dir.empty() || dir.back() == '/' ? dir : dir + "/") + IndexFileName(source);
  struct stat indexSt;
  Result<UniqueFd> opened = OpenIndexFile(found.indexPath, &indexSt);
  if (!opened.ok()) {
    found.state = IndexLookup::State::kUnusable;
    found.why = opened.error().text();
    return found;
  }
  UniqueFd fd = std::move(opened.value());
  if (!fd) return found;  // none
  Result<IndexData> index = parts == IndexParts::kWhole
                                ? readWholeIndex(fd.get(), found.indexPath, indexSt)
                                : readIndexHead(fd.get(), found.indexPath, indexSt);
  // Maps one part of the file and hands it to load, which keeps the mapping.
  const auto loadPart =
      [&](uint64_t IndexData::*at, uint64_t IndexData::*size,
          Error (*load)(std::string_view, IndexData*, std::shared_ptr<const void>)) {
        IndexData& data = index.value();
        Result<std::shared_ptr<const MappedBytes>> mapped =
            mapAt(fd.get(), found.indexPath, data.*at, data.*size,
                  static_cast<uint64_t>(std::max<off_t>(indexSt.st_size, 0)));
        if (Error err =
                mapped.ok() ? load(mapped.value()->bytes(), &data, mapped.value()) : mapped.error();
            !err.ok()) {
          index = err;
        }
      };
  if (index.ok() && (parts == IndexParts::kFilters || parts == IndexParts::kFiltersAndWords)) {
    loadPart(&IndexData::filtersAt, &IndexData::filtersSize, &LoadIndexFilters);
  }
  if (index.ok() && (parts == IndexParts::kWords || parts == IndexParts::kFiltersAndWords)) {
    loadPart(&IndexData::wordsAt, &IndexData::wordsSize, &LoadIndexWords);
  }
  if (!index.ok()) {
    found.state = IndexLookup::State::kUnusable;
    found.why = index.error().text();
    return found;
  }
  if (!(index.value().source == source)) {
    found.state = IndexLookup::State::kUnusable;
    found.why = "stale: the file changed since it was indexed";
    return found;
  }
  found.state = IndexLookup::State::kUsable;
  found.index = std::move(index.value());
  found.fd = std::move(fd);
  return found;
}

Result<UniqueFd> OpenIndexFile(const std::string& path, struct stat* st) {
  // Not following a link, not waiting on a FIFO: whatever stands under the name, only a
  // regular file of root's or the caller's is read.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return UniqueFd();
    if (errno == ELOOP) return Error::Text("not a regular file");
    return Error::Sys("open", path, errno);
  }
  if (::fstat(fd.get(), st) != 0) return Error::Sys("stat", path, errno);
  if (!S_ISREG(st->st_mode)) return Error::Text("not a regular file");
  if (Error err = checkOwner(path, *st, false); !err.ok()) return err;
  return fd;
}

Result<std::string> ReadIndexFile(int fd, const std::string& path, const struct stat& st) {
  // As long as its status says: a file that grows meanwhile is not read without end (the
  // parse finds its parts do not fit).
  return readAt(fd, path, 0, static_cast<uint64_t>(std::max<off_t>(st.st_size, 0)));
}

Error CheckIndexDirectory(const std::string& dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) return Error::Sys("stat", dir, errno);
  if (!S_ISDIR(st.st_mode)) return Error::Sys("open", dir, ENOTDIR);
  if (Error err = checkOwner(dir, st, false); !err.ok()) return err;
  // The directories above it could replace it: they are checked the same way, up to /.
  char real[PATH_MAX];
  if (::realpath(dir.c_str(), real) == nullptr) return Error::Sys("resolve", dir, errno);
  std::string parent = real;
  while (parent.size() > 1) {
    const size_t slash = parent.find_last_of('/');
    parent.resize(slash == 0 ? 1 : slash);
    if (::stat(parent.c_str(), &st) != 0) return Error::Sys("stat", parent, errno);
    if (Error err = checkOwner(parent, st, true); !err.ok()) return err;
  }
  return Error();
}

bool SearchIndexed(const std::string& path, const IndexQuery& query, const std::string& dir,
                   InputSink& sink, PartPool* pool, size_t parts) {
  if (query.Empty() || path == kStdinName) return false;
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat st;
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  // The id filters only for ids, the word filters only for words; the windows only of
  // the points the reads start at.
  const IndexParts needed =
      query.tids.empty()
          ? (query.words.empty() ? IndexParts::kHead : IndexParts::kWords)
          : (query.words.empty() ? IndexParts::kFilters : IndexParts::kFiltersAndWords);
  IndexLookup found = LookupIndex(dir, st, needed);
  auto unusable = [&](const std::string& why) {
    sink.Report(Printable(path) + ": index " + Printable(found.indexPath) + " not used (" +
                Printable(why) + "); scanning instead");
    return false;
  };
  if (found.state == IndexLookup::State::kUnusable) return unusable(found.why);
  if (found.state == IndexLookup::State::kNone || found.index.scanOnly) return false;
  if (!found.index.hasWords && !query.words.empty()) {
    sink.WithoutWords();
    if (query.OnlyWords()) return false;
  }
  const std::vector<std::vector<Run>> groups =
      groupsOf(found.index, query, pool != nullptr && sink.CanSplit() ? parts : 1);
  if (found.index.kind == IndexData::Kind::kArchive) {
    std::vector<size_t> points;
    for (const std::vector<Run>& runs : groups) {
      for (const Run& run : runs) points.push_back(pointBefore(found.index, run));
    }
    if (Error err = loadWindows(found.fd.get(), found.indexPath, points, &found.index); !err.ok()) {
      return unusable(err.text());
    }
  }
  std::atomic<bool> stopped{false};  // a read reported why it stopped early
  auto read = [&](const std::vector<Run>& runs, InputSink& to) {
    const bool whole = found.index.kind == IndexData::Kind::kArchive
                           ? readArchive(fd.get(), path, found.index, runs, to)
                           : readPlain(fd.get(), path, found.index, runs, to);
    if (!whole) stopped = true;
    return whole;
  };
  // The damage behind the entries comes last, unless the sink has all it wants, as in
  // the scan.
  auto finish = [&] {
    if (!found.index.endDamage.empty() && !stopped && !sink.Stopped()) {
      sink.Damage(Printable(path) + ": " + Printable(found.index.endDamage));
    }
    return true;
  };
  if (groups.size() == 1) {
    read(groups[0], sink);
    return finish();
  }
  // Each group from its own access point, on whichever reader comes first; what a group
  // read on another thread yields waits in a sink of its own for its turn.
  std::vector<std::unique_ptr<InputSink>> held(groups.size());
  pool->Run(
      groups.size(),
      [&](size_t k, bool direct) {
        if (direct) return read(groups[k], sink);
        held[k] = sink.Part();
        return read(groups[k], *held[k]);
      },
      [&](size_t k) {
        sink.Merge(*held[k]);
        held[k].reset();
      });
  return finish();
}

}  // namespace vardok
