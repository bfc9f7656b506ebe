#include "tool/vardok-dump/index_builder.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <deque>
#include <thread>

#include "common/dirs.h"
#include "common/fd.h"
#include "tool/vardok-dump/byte_source.h"
#include "tool/vardok-dump/dump_input.h"
#include "tool/vardok-dump/dump_reader.h"
#include "tool/vardok-dump/indexed_search.h"
#include "tool/vardok-dump/ordered_output.h"
#include "tool/vardok-dump/record_words.h"

namespace vardok {

using commonpkg::Error;
using commonpkg::Result;
using commonpkg::UniqueFd;

namespace {

// The dump directory the service writes, indexed when --index names nothing.
constexpr char kDefaultDumpDirectory[] = "/var/log/msgdump/";
// Temporary files older than this were left by an indexer that died.
constexpr auto kLeftoverAge = std::chrono::hours(1);

// Bits per word in the word filters: about 0.55 % of absent words pass a block's filter
// (10 bits let 1.1 % pass).
constexpr unsigned kWordBits = 12;

// The distinct hashes of a block's words, some tens of thousands among a few hundred
// thousand. They are gathered in 256 runs by their top byte, appended as they come, and
// told apart at the end of the block run by run in a table that stays in the first-level
// cache: one table for the whole block would take a cache miss for every word.
class HashSet {
 public:
  void Insert(uint64_t h) { runs_[h >> 56].push_back(h); }

  // Drops the repeats; size and ForEach count only after it.
  void Settle() {
    size_ = 0;
    for (std::vector<uint64_t>& run : runs_) {
      if (run.empty()) continue;
      size_t slots = 64;
      while (slots < 2 * run.size()) slots *= 2;
      table_.assign(slots, 0);
      const size_t mask = slots - 1;
      bool zero = false;
      size_t kept = 0;
      for (const uint64_t h : run) {
        if (h == 0) {  // 0 marks a free slot
          if (!zero) run[kept++] = h;
          zero = true;
          continue;
        }
        for (size_t i = static_cast<size_t>(h) & mask;; i = (i + 1) & mask) {
          if (table_[i] == h) break;
          if (table_[i] == 0) {
            table_[i] = h;
            run[kept++] = h;
            break;
          }
        }
      }
      run.resize(kept);
      size_ += kept;
    }
  }
  size_t size() const { return size_; }
  template <typename Fn>
  void ForEach(Fn&& fn) const {
    for (const std::vector<uint64_t>& run : runs_) {
      for (const uint64_t h : run) fn(h);
    }
  }
  void Clear() {
    for (std::vector<uint64_t>& run : runs_) run.clear();
    size_ = 0;
  }

 private:
  std::array<std::vector<uint64_t>, 256> runs_;
  std::vector<uint64_t> table_;
  size_t size_ = 0;
};

// Gathers the blocks of one entry from the records and damage a read reports.
class BlockCollector {
 public:
  // Blocks of about blockSize bytes; with points, also a block at the first record after
  // each access point (the uncompressed offsets of the points taken so far; the entry
  // starts at dataStart). A deflate block may run for gigabytes without a point, so the
  // size bounds what a block gathers in any case.
  BlockCollector(IndexData* index, uint32_t entry, uint64_t blockSize,
                 std::deque<uint64_t>* points = nullptr, uint64_t dataStart = 0)
      : index_(index),
        entry_(entry),
        blockSize_(blockSize),
        points_(points),
        dataStart_(dataStart) {}

  void Record(const DumpRecord& rec) {
    bool split = open_ && rec.offset - block_.start >= blockSize_;
    if (points_ != nullptr) {
      while (!points_->empty() && points_->front() <= dataStart_ + rec.offset) {
        split = split || (open_ && points_->front() > dataStart_ + block_.start);
        points_->pop_front();
      }
    }
    if (!open_) {
      openAt(0);
    } else if (split) {
      // A read that starts at a record goes on exactly as the read of the whole stream.
      close(rec.offset);
      openAt(rec.offset);
    }
    // The records of a transaction mostly follow each other.
    if (const uint64_t h = TidFilter::Hash(rec.tid); hashes_.empty() || hashes_.back() != h) {
      hashes_.push_back(h);
    }
    words_.clear();
    blockWords_.Add(rec, &words_);
    for (const uint64_t h : words_) wordSet_.Insert(h);
    block_.fromMask |= ModuleBit(rec.from);
    block_.toMask |= ModuleBit(rec.to);
    if (const std::optional<int64_t> t = RecordTime(rec.time)) {
      block_.minTime = block_.hasTime ? std::min(block_.minTime, *t) : *t;
      block_.maxTime = block_.hasTime ? std::max(block_.maxTime, *t) : *t;
      block_.hasTime = true;
    }
  }
  // Damage is reported before the record that follows it, so it belongs to the block
  // that record would close.
  void Damage() {
    if (!open_) openAt(0);
    block_.damaged = true;
  }
  void Finish(uint64_t end) {
    if (open_) close(end);
  }

 private:
  void openAt(uint64_t start) {
    block_ = IndexBlock();
    block_.entry = entry_;
    block_.start = start;
    block_.hasWords = true;
    hashes_.clear();
    wordSet_.Clear();
    blockWords_.Clear();
    open_ = true;
  }
  void close(uint64_t end) {
    std::sort(hashes_.begin(), hashes_.end());
    hashes_.erase(std::unique(hashes_.begin(), hashes_.end()), hashes_.end());
    block_.tids = TidFilter::ForCount(hashes_.size());
    for (const uint64_t h : hashes_) block_.tids.Add(h);
    wordSet_.Settle();
    block_.words = TidFilter::ForCount(wordSet_.size(), kWordBits);
    wordSet_.ForEach([&](uint64_t h) { block_.words.Add(h); });
    block_.end = end;
    index_->blocks.push_back(std::move(block_));
    open_ = false;
  }

  IndexData* index_;
  const uint32_t entry_;
  const uint64_t blockSize_;
  std::deque<uint64_t>* points_;
  const uint64_t dataStart_;
  IndexBlock block_;
  std::vector<uint64_t> hashes_;
  std::vector<uint64_t> words_;  // of the record at hand
  HashSet wordSet_;
  BlockWords blockWords_;
  bool open_ = false;
};

// Counts the bytes read through it.
class CountingSource : public ByteSource {
 public:
  explicit CountingSource(ByteSource* in) : in_(in) {}
  Result<size_t> Read(char* buf, size_t n) override {
    Result<size_t> got = in_->Read(buf, n);
    if (got.ok()) count_ += got.value();
    return got;
  }
  bool Damaged() const override { return in_->Damaged(); }
  uint64_t count() const { return count_; }

 private:
  ByteSource* in_;
  uint64_t count_ = 0;
};

Error readPairsInto(ByteSource& src, BlockCollector& blocks) {
  return ReadPairs(
      src, [&](const DumpRecord& rec) { blocks.Record(rec); },
      [&](uint64_t, const std::string&) { blocks.Damage(); });
}

void report(int fd, const std::string& text) {
  (void)WriteAll(fd, "vardok-dump: " + text + "\n");  // nothing more to do when stderr fails
}

std::string baseName(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string joined(const std::string& dir, const std::string& name) {
  return dir.empty() || dir.back() == '/' ? dir + name : dir + "/" + name;
}

// A temporary name in dir no other writer uses.
std::string temporaryName(const std::string& dir, const std::string& name) {
  static std::atomic<uint64_t> counter{0};
  return joined(
      dir, "." + name + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(counter++));
}

// Removes the indexes in dir whose file is gone or changed, the damaged ones, and
// temporary files an indexer left behind; counts the removed indexes in *removed.
Error sweep(const std::string& dir, size_t* removed) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return Error::Sys("open", dir, errno);
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(d)) names.emplace_back(e->d_name);
  ::closedir(d);
  const auto now = std::chrono::system_clock::now();
  for (const std::string& name : names) {
    const std::string path = joined(dir, name);
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (name[0] == '.') {
      const auto age = now - std::chrono::system_clock::from_time_t(st.st_mtim.tv_sec);
      if (name.find(".tmp.") != std::string::npos && age > kLeftoverAge) {
        (void)::unlink(path.c_str());  // another run tries again
      }
      continue;
    }
    if (name.size() < 4 || name.compare(name.size() - 4, 4, ".idx") != 0) continue;
    struct stat indexSt;
    Result<UniqueFd> fd = OpenIndexFile(path, &indexSt);
    if (!fd.ok() || !fd.value()) continue;  // not ours: replaced when its source is indexed
    Result<std::string> bytes = ReadIndexFile(fd.value().get(), path, indexSt);
    if (!bytes.ok()) continue;
    Result<IndexData> index = ParseIndex(bytes.value());
    bool stale = !index.ok();
    if (index.ok()) {
      struct stat source;
      if (::stat(index.value().sourcePath.c_str(), &source) != 0) {
        stale = errno == ENOENT || errno == ENOTDIR;
      } else {
        stale = !(SourceIdentity::Of(source) == index.value().source) ||
                IndexFileName(index.value().source) != name;
      }
    }
    if (stale) {
      if (::unlink(path.c_str()) == 0) {
        ++*removed;
      } else if (errno != ENOENT) {
        return Error::Sys("remove", path, errno);
      }
    }
  }
  return Error();
}

}  // namespace

Result<IndexData> BuildIndex(int fd, const std::string& path, const struct stat& st,
                             const IndexSettings& settings) {
  IndexData index;
  index.source = SourceIdentity::Of(st);
  char real[PATH_MAX];
  index.sourcePath = ::realpath(path.c_str(), real) != nullptr ? std::string(real) : path;
  std::unique_ptr<FileSource> file = FileSource::Borrow(fd, path);
  PeekSource head(file.get());
  Result<std::string_view> magic = head.Peek(2);
  if (!magic.ok()) return magic.error();
  if (magic.value() != "\x1f\x8b") {
    index.kind = IndexData::Kind::kPlain;
    index.entries.push_back({"", 0, index.source.size});
    CountingSource counted(&head);
    BlockCollector blocks(&index, 0, settings.blockSize);
    if (Error err = readPairsInto(counted, blocks); !err.ok()) return err;
    if (counted.count() != index.source.size) {
      return Error::Text(path + ": the file changed while it was indexed");
    }
    blocks.Finish(counted.count());
  } else {
    index.kind = IndexData::Kind::kArchive;
    std::deque<uint64_t> pending;  // points the blocks have not reached yet
    GzipSource gz(&head, {settings.pointSpan, [&](const AccessPoint& p) {
                            index.points.push_back(StoredPoint::From(p));
                            pending.push_back(p.out);
                          }});
    auto scanOnly = [&](const Error& err, bool damaged) -> Result<IndexData> {
      if (!damaged && !gz.MoreMembers()) return err;
      index.scanOnly = true;
      index.endDamage.clear();
      index.entries.clear();
      index.blocks.clear();
      index.points.clear();
      return index;
    };
    PeekSource inner(&gz);
    Result<std::string_view> first = inner.Peek(512);
    if (!first.ok()) return scanOnly(first.error(), gz.Damaged());
    // A gzip-compressed dump file that is no archive is scanned.
    if (!IsTarHeader(first.value()) &&
        !(first.value().size() == 512 &&
          first.value().find_first_not_of('\0') == first.value().npos)) {
      return scanOnly(Error(), true);
    }
    // Zeros first: an empty archive when all is zero, else a dump file whose head was
    // zero-filled, which the scan reads as such.
    const bool zeroHead = !IsTarHeader(first.value());
    CountingSource counted(&inner);
    TarReader tar(&counted);
    for (;;) {
      Result<bool> next = tar.Next();
      if (!next.ok() && !zeroHead && tar.PastEndBlock() && tar.Damaged()) {
        // Behind all the entries: the blocks stand, and searches report it after them.
        index.endDamage = next.error().text();
        break;
      }
      if (!next.ok()) return scanOnly(next.error(), tar.Damaged());
      if (!next.value()) break;
      const uint64_t dataStart = counted.count();
      index.entries.push_back({tar.name(), dataStart, 0});
      BlockCollector blocks(&index, static_cast<uint32_t>(index.entries.size() - 1),
                            settings.pointSpan, &pending, dataStart);
      if (Error err = readPairsInto(tar.entry(), blocks); !err.ok()) {
        return scanOnly(err, tar.Damaged());
      }
      index.entries.back().size = counted.count() - dataStart;
      blocks.Finish(index.entries.back().size);
    }
    if (index.endDamage.empty() && gz.MoreMembers()) {
      // Entries that go on into another member lie beyond the access points.
      if (zeroHead || !tar.PastEndBlock()) return scanOnly(Error(), true);
      // The scan reads the members after the end block as more of the tar's end; so
      // does the index, to note what it reports there.
      gz.ReadOn();
      if (Error err = tar.ReadRest(); !err.ok()) {
        if (!tar.Damaged()) return err;
        index.endDamage = err.text();
      }
    }
  }
  struct stat after;
  if (::fstat(fd, &after) != 0) return Error::Sys("stat", path, errno);
  if (!(SourceIdentity::Of(after) == index.source)) {
    return Error::Text(path + ": the file changed while it was indexed");
  }
  return index;
}

Error WriteIndexFile(const std::string& dir, const IndexData& index) {
  const std::string name = IndexFileName(index.source);
  const std::string temporary = temporaryName(dir, name);
  UniqueFd fd(
      ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return Error::Sys("open", temporary, errno);
  Error err = commonpkg::writeAll(fd.get(), SerializeIndex(index), temporary);
  if (err.ok() && ::fsync(fd.get()) != 0) err = Error::Sys("fsync", temporary, errno);
  if (err.ok() && fd.close() != 0) err = Error::Sys("close", temporary, errno);
  const std::string final = joined(dir, name);
  if (err.ok() && ::rename(temporary.c_str(), final.c_str()) != 0) {
    err = Error::Sys("rename", temporary, errno);
  }
  if (!err.ok()) {
    (void)::unlink(temporary.c_str());  // the error is what matters
    return err;
  }
  // The rename itself reaches the disk with the directory.
  UniqueFd dirFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dirFd && ::fsync(dirFd.get()) != 0) return Error::Sys("fsync", dir, errno);
  return Error();
}

int RunIndexCommand(const std::vector<std::string>& inputs, const std::string& dir, unsigned jobs,
                    int errFd, const IndexSettings& settings) {
  const std::chrono::steady_clock::time_point start = settings.now();
  if (Error err = commonpkg::makeDirs(dir, 0700); !err.ok()) {
    report(errFd, "cannot index: " + Printable(err.text()));
    return 2;
  }
  // Searches would refuse the indexes of a directory others can write.
  if (Error err = CheckIndexDirectory(dir); !err.ok()) {
    report(errFd, "cannot index: " + Printable(err.text()));
    return 2;
  }
  {
    const std::string probe = temporaryName(dir, "probe");
    UniqueFd fd(::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) {
      report(errFd, "cannot index: " + Printable(Error::Sys("open", probe, errno).text()));
      return 2;
    }
    (void)::unlink(probe.c_str());  // a leftover is swept later
  }
  std::atomic<bool> failed{false};
  std::atomic<size_t> indexed{0}, built{0};
  std::vector<std::string> files;
  const std::vector<std::string> given =
      inputs.empty() ? std::vector<std::string>{kDefaultDumpDirectory} : inputs;
  for (const std::string& in : given) {
    struct stat st;
    if (::stat(in.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      Result<std::vector<std::string>> listed = ListDumpDirectory(in);
      if (!listed.ok()) {
        report(errFd, "cannot index: " + Printable(listed.error().text()));
        failed = true;
        continue;
      }
      for (const std::string& f : listed.value()) {
        if (baseName(f) != "msgdump.bin") files.push_back(f);
      }
    } else if (const std::string base = baseName(in);
               !base.empty() && base[0] != '.' && base != "msgdump.bin" && in != kStdinName) {
      files.push_back(in);
    }
  }

  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i = next++; i < files.size(); i = next++) {
      const std::string& path = files[i];
      // Not blocking: a FIFO among the files is left out, not waited on.
      UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
      struct stat st;
      Error err;
      if (!fd) {
        err = Error::Sys("open", path, errno);
      } else if (::fstat(fd.get(), &st) != 0) {
        err = Error::Sys("stat", path, errno);
      } else if (!S_ISREG(st.st_mode)) {
        continue;
      } else if (const IndexLookup found = LookupIndex(dir, st);
                 found.state != IndexLookup::State::kUsable || !found.index.hasWords) {
        (void)::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);  // only a hint
        Result<IndexData> index = BuildIndex(fd.get(), path, st, settings);
        err = index.ok() ? WriteIndexFile(dir, index.value()) : index.error();
        if (err.ok()) ++built;
      }
      if (err.ok()) {
        ++indexed;
      } else {
        report(errFd, "cannot index: " + Printable(err.text()));
        failed = true;
      }
    }
  };
  {
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    const size_t workers = std::min<size_t>(jobs ? jobs : cores, files.size());
    std::vector<std::jthread> threads;
    for (size_t w = 1; w < workers; ++w) threads.emplace_back(work);
    work();
  }
  size_t removed = 0;
  if (Error err = sweep(dir, &removed); !err.ok()) {
    report(errFd, "cannot index: " + Printable(err.text()));
    failed = true;
  }
  const std::chrono::duration<double> took = settings.now() - start;
  report(errFd, fmt::format("indexed {} file{} ({} new), removed {} stale index{} in {:.1f} s",
                            indexed.load(), indexed == 1 ? "" : "s", built.load(), removed,
                            removed == 1 ? "" : "es", took.count()));
  return failed ? 2 : 0;
}

}  // namespace vardok
