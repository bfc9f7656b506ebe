#include "tool/vardok/log_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/fd.h"
#include "common/plain_log.h"
#include "common/service_stats.h"

namespace vardok {

using commonpkg::Error;
using commonpkg::MutexLock;
using commonpkg::Result;

namespace {

// Cuts the dump file back after a failed write or sync; the callers say what a failed
// cut leaves. glibc marks ftruncate warn_unused_result under _FORTIFY_SOURCE, which a
// cast to void does not silence, hence the empty branch.
void truncateBestEffort(int fd, off_t size) {
  if (::ftruncate(fd, size) != 0) {
  }
}

// Encodings made outside the writer's lock: the pairs of one call, back to back, and
// where each pair ends. Under the lock a record then costs one append.
struct Scratch {
  std::string bytes;
  std::vector<size_t> ends;
};

// A large delivery should not pin its scratch memory on the consumer for ever.
constexpr size_t kScratchKeep = size_t{1} << 20;

// One per consumer thread, reused from store to store.
thread_local Scratch scratch;

// The most bytes between two pair marks of the buffer: a held buffer is cut into pieces
// no coarser than this, and a write that stopped part-way keeps all but this much of
// what reached the file.
constexpr size_t kMarkSpacing = size_t{64} << 10;

}  // namespace

namespace detail {

Result<std::string> nextRotatedName(const std::string& dir, const std::string& fileName) {
  for (uint64_t n = 1;; ++n) {
    std::string candidate = dir + fileName + "." + std::to_string(n);
    struct stat st;
    if (::stat(candidate.c_str(), &st) == 0) continue;
    if (errno == ENOENT) return candidate;
    // Longer numbers cannot get shorter names; everything else marks the number taken.
    if (errno == ENAMETOOLONG) return Error::Sys("stat", candidate, errno);
  }
}

size_t storeScratchBytes() {
  return scratch.bytes.capacity() + scratch.ends.capacity() * sizeof(size_t);
}

}  // namespace detail

LogWriter::LogWriter(std::string fileName, int64_t bufferSize, int64_t maxFileSize,
                     WriterOptions options)
    : filePath_(std::move(fileName)),
      options_(std::move(options)),
      bufferSize_(bufferSize),
      maxFileSize_(maxFileSize) {}

// The buffer grows past bufferSize only while flushes fail. Four buffers, or 64 MiB
// when that is more, hold several minutes of a busy gateway's dumps while an operator
// frees the disk, yet stay far from exhausting the memory of the host; the ceiling
// keeps a huge configured size from lifting the bound.
size_t LogWriter::bufferLimit() const {
  const size_t floor = options_.bufferLimitFloor;
  const size_t ceiling = options_.bufferCeiling;
  if (bufferSize_ <= 0) return std::min(floor, ceiling);
  const uint64_t size = static_cast<uint64_t>(bufferSize_);
  if (size > ceiling / 4) return ceiling;
  return std::min(ceiling, std::max(floor, static_cast<size_t>(size * 4)));
}

bool LogWriter::atBound(size_t pairSize) const {
  return !buffer_.empty() && (dropping_ || buffer_.size() + pairSize > bufferLimit());
}

bool LogWriter::bufferFull() const {
  if (bufferSize_ <= 0) return true;
  return buffer_.size() >= std::min(static_cast<uint64_t>(bufferSize_),
                                    static_cast<uint64_t>(options_.bufferCeiling));
}

// While flushes fail the buffer fills up to its bound. Growing it by doubling would copy
// a buffer close to the bound into one twice as large, so its room is taken at once,
// while it is still small; pages are touched only as records arrive.
void LogWriter::reserveForFailingFlushes() {
  constexpr size_t kMaxEagerReserve = size_t{512} << 20;
  const size_t limit = bufferLimit();
  if (buffer_.capacity() < limit && limit <= kMaxEagerReserve) buffer_.reserve(limit);
}

LogWriter::Unwritten LogWriter::Pending() const {
  return {bufferedRecords_.load(), bufferedBytes_.load(), storesUnderWay_.load()};
}

Error LogWriter::SaveLogEntry(const std::vector<commonpkg::MsgdumpLog>& logs) {
  storesUnderWay_.fetch_add(1);
  struct Done {
    std::atomic<uint64_t>& count;
    ~Done() { count.fetch_sub(1); }
  } done{storesUnderWay_};
  scratch.bytes.clear();
  scratch.ends.clear();
  for (const commonpkg::MsgdumpLog& log : logs) {
    commonpkg::AppendMsgdumpPair(log, &scratch.bytes);
    scratch.ends.push_back(scratch.bytes.size());
  }
  struct Trim {
    ~Trim() {
      if (scratch.bytes.capacity() > kScratchKeep) std::string().swap(scratch.bytes);
      if (scratch.ends.capacity() * sizeof(size_t) > kScratchKeep) {
        std::vector<size_t>().swap(scratch.ends);
      }
    }
  } trim;

  MutexLock lock(&mutex_);
  const int64_t now = commonpkg::steadyNanos();
  raiseActivity(now);
  commonpkg::StoreTally tally(scratch.ends.size());
  // The failure this call reports. Once it has one, the call tries no further flush but
  // the one at the bound below: a full disk costs one attempt per call at most, and
  // one per flushRetryWait besides.
  Error failed;
  // Whether this call has touched the file.
  bool tried = false;
  const size_t spacing = bufferSize_ <= 0 ? 0 : std::min<uint64_t>(bufferSize_, kMarkSpacing);
  size_t begin = 0;
  for (const size_t end : scratch.ends) {
    const std::string_view pair(scratch.bytes.data() + begin, end - begin);
    begin = end;
    if (atBound(pair.size())) {
      // Flushes have been failing; only a flush makes room. Room may have come back
      // since the last try, retry wait or not, so the disk is tried once before records
      // are dropped: on a disk still full that costs one failed write.
      if (!tried) {
        tried = true;
        failed = flushToFile();
      }
      if (atBound(pair.size())) {
        // The newest records are the ones dropped, so the file keeps every record its
        // callers were told was stored, in order, and every lost record made its caller
        // report an error.
        if (!dropping_) {
          dropping_ = true;
          commonpkg::LogLine(
              fmt::format("buffer limit reached, dropping log entries: {}", failed.text()));
        }
        return failed.Wrap("failed to flush buffer to file: {}");
      }
    }
    if (buffer_.empty()) {
      oldestRecord_.store(now);
      // Records wait again behind a failed flush: the auto-flusher retries it soon.
      if (!flushError_.ok()) wakeFlusher();
    }
    buffer_.append(pair);
    const uint64_t records = bufferedRecords_.load(std::memory_order_relaxed) + 1;
    noteBuffered(records);
    const size_t lastMark = marks_.empty() ? 0 : marks_.back().end;
    if (buffer_.size() - lastMark >= spacing) marks_.push_back({buffer_.size(), records});
    tally.Stored();
    if (failed.ok() && bufferFull()) {
      failed = flushFromStore(&tried);
      if (!failed.ok()) reserveForFailingFlushes();
    }
  }
  if (!failed.ok()) return failed.Wrap("failed to flush buffer to file: {}");
  return Error();
}

void LogWriter::noteBuffered(uint64_t records) {
  // Written only under mutex_: plain stores, no locked read-modify-write per record.
  bufferedRecords_.store(records, std::memory_order_relaxed);
  bufferedBytes_.store(buffer_.size(), std::memory_order_relaxed);
  commonpkg::TheServiceStats().unwrittenBytes.store(buffer_.size(), std::memory_order_relaxed);
}

size_t LogWriter::pairEndAtOrBefore(size_t at) const {
  if (at >= buffer_.size()) return buffer_.size();
  auto it = std::upper_bound(marks_.begin(), marks_.end(), at,
                             [](size_t a, const PairMark& m) { return a < m.end; });
  return it == marks_.begin() ? 0 : std::prev(it)->end;
}

size_t LogWriter::pieceEnd(size_t from) const {
  const uint64_t size = std::clamp<int64_t>(bufferSize_, 1, std::numeric_limits<int64_t>::max());
  const size_t target = from + std::min<uint64_t>(size, options_.bufferCeiling);
  if (target >= buffer_.size()) return buffer_.size();
  if (const size_t end = pairEndAtOrBefore(target); end > from) return end;
  // One span between marks is longer than a piece: it goes whole.
  auto it = std::upper_bound(marks_.begin(), marks_.end(), from,
                             [](size_t a, const PairMark& m) { return a < m.end; });
  return it == marks_.end() ? buffer_.size() : it->end;
}

void LogWriter::consumeFront(size_t bytes) {
  if (bytes == 0) return;
  auto it = std::lower_bound(marks_.begin(), marks_.end(), bytes,
                             [](const PairMark& m, size_t b) { return m.end < b; });
  const uint64_t records = it == marks_.end() ? bufferedRecords_.load() : it->records;
  if (it != marks_.end()) ++it;
  marks_.erase(marks_.begin(), it);
  for (PairMark& m : marks_) {
    m.end -= bytes;
    m.records -= records;
  }
  buffer_.erase(0, bytes);
  noteBuffered(bufferedRecords_.load(std::memory_order_relaxed) - records);
}

Error LogWriter::flushFromStore(bool* tried) {
  if (!flushError_.ok() && std::chrono::steady_clock::now() < retryAt_) return flushError_;
  *tried = true;
  return flushToFile();
}

Error LogWriter::flushToFile() {
  size_t done = 0;
  Error err = writeBuffer(&done);
  if (!err.ok()) {
    if (done > 0) {
      // Room for part of the buffer: those pairs are in the files, and stores may fill
      // the room they leave.
      commonpkg::TheServiceStats().NoteWritten(done);
      consumeFront(done);
      dropping_ = false;
    }
    commonpkg::TheServiceStats().flushFailures.fetch_add(1);
    const bool first = flushError_.ok();
    flushError_ = err;
    retryAt_ = std::chrono::steady_clock::now() + options_.flushRetryWait;
    retryFlushAt_.store(std::max<int64_t>(
        1,
        std::chrono::duration_cast<std::chrono::nanoseconds>(retryAt_.time_since_epoch()).count()));
    // The auto-flusher may be in a wait far longer than the retry wait.
    if (first) wakeFlusher();
    return err;
  }
  commonpkg::TheServiceStats().NoteFlush(done);
  if (!flushError_.ok()) endFailureEpisode();
  flushError_ = Error();
  retryFlushAt_.store(0);
  buffer_.clear();
  marks_.clear();
  noteBuffered(0);
  oldestRecord_.store(0);
  dropping_ = false;
  // Keep the storage for the next records, unless a failing episode inflated it.
  if (buffer_.capacity() > 2 * static_cast<size_t>(std::max<int64_t>(bufferSize_, 0)) &&
      buffer_.capacity() > kScratchKeep) {
    std::string().swap(buffer_);
  }
  return Error();
}

// A held buffer (flushes failed while stores went on) is written in pieces of about a
// buffer size, each a run of whole pairs, and the dump file is rotated between pieces
// by the usual rule: so a file passes the limit by about one buffer size at most, and
// room freed on a full disk is used as soon as a piece fits, not only once the whole
// backlog does. A normal flush is one piece.
Error LogWriter::writeBuffer(size_t* done) {
  commonpkg::WriterBusyMark busy;
  const std::string path = dumpPath();
  const auto sync = [&](int fd) { return options_.fsync ? options_.fsync(fd) : ::fsync(fd); };
  *done = 0;
  while (true) {
    if (Error err = rotateFileIfNeeded(); !err.ok()) return err.Wrap("failed to rotate file: {}");

    commonpkg::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
    if (!fd) {
      commonpkg::TheServiceStats().NoteWriteError(errno);
      return Error::Sys("open", path, errno).Wrap("failed to open file: {}");
    }
    // A write that stops part-way must not leave a cut pair behind: the file is cut back
    // to the last whole pair that reached it, and the rest is written by a later flush.
    struct stat st;
    const off_t sizeBefore = ::fstat(fd.get(), &st) == 0 ? st.st_size : -1;
    const size_t start = *done;
    size_t end = start;
    int64_t size = std::max<off_t>(sizeBefore, 0);
    Error failed;
    int failedErrno = 0;
    // Pieces go to this file until it reaches the limit; the next round rotates it.
    do {
      const size_t next = pieceEnd(end);
      failed =
          commonpkg::writeAll(fd.get(), std::string_view(buffer_).substr(end, next - end), path);
      if (!failed.ok()) {
        failedErrno = errno;
        break;
      }
      size += static_cast<int64_t>(next - end);
      end = next;
    } while (end < buffer_.size() && size < maxFileSize_);

    if (!failed.ok()) {
      commonpkg::TheServiceStats().NoteWriteError(failedErrno);
      size_t keep = start;
      if (sizeBefore >= 0) {
        struct stat now;
        if (::fstat(fd.get(), &now) == 0 && now.st_size > sizeBefore) {
          keep = std::max(start,
                          pairEndAtOrBefore(start + static_cast<size_t>(now.st_size - sizeBefore)));
        }
        truncateBestEffort(fd.get(), sizeBefore + static_cast<off_t>(keep - start));
        // What is kept must be on the disk like any flush's bytes; else none of it is.
        if (keep > start && sync(fd.get()) != 0) {
          truncateBestEffort(fd.get(), sizeBefore);
          keep = start;
        }
      }
      *done = keep;
      return failed.Wrap("failed to write buffer to file: {}");
    }
    // After a failed fsync Linux marks the pages it could not write clean and reports
    // the error once: the bytes may be gone from the disk while reads still show them,
    // and a second fsync would succeed without writing them. So the flush fails like a
    // failed write: the file is cut back, which drops those pages, and those pairs are
    // written afresh, and synced, by the next flush. Should the cut fail too, the records
    // may appear twice in the file; that is preferred to losing them.
    if (sync(fd.get()) != 0) {
      const int err = errno;
      commonpkg::TheServiceStats().NoteWriteError(err);
      if (sizeBefore >= 0) truncateBestEffort(fd.get(), sizeBefore);
      return Error::Sys("fsync", path, err).Wrap("failed to sync file: {}");
    }
    *done = end;
    if (end >= buffer_.size()) return Error();
  }
}

Error LogWriter::rotateFileIfNeeded() {
  const std::string path = dumpPath();
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return Error();
    return Error::Sys("stat", path, errno).Wrap("failed to get file info: {}");
  }
  // A file exactly at the limit is rotated before the write.
  if (st.st_size < maxFileSize_) return Error();
  if (Error err = renameToNextRotated(); !err.ok()) return err.Wrap("failed to rotate file: {}");
  return Error();
}

Error LogWriter::renameToNextRotated() {
  Result<std::string> target = detail::nextRotatedName(options_.dir, filePath_);
  if (!target.ok()) return target.error();
  const std::string path = dumpPath();
  if (::rename(path.c_str(), target.value().c_str()) != 0) {
    return Error::Sys("rename", path + " " + target.value(), errno);
  }
  return Error();
}

Error LogWriter::InitiateForceRotate() {
  MutexLock lock(&mutex_);
  (void)flushToFile();  // the forced rotation goes on even if the flush failed
  const std::string path = dumpPath();
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return Error();
    return Error::Sys("stat", path, errno).Wrap("failed to get file info: {}");
  }
  // An empty dump file is never rotated by force.
  if (st.st_size == 0) return Error();
  if (Error err = renameToNextRotated(); !err.ok()) return err.Wrap("failed to rotate file: {}");
  return Error();
}

Error LogWriter::Close() {
  MutexLock lock(&mutex_);
  if (buffer_.empty()) return Error();
  return flushToFile();
}

void LogWriter::UpdateValues(int64_t bufferSize, int64_t maxFileSize) {
  MutexLock lock(&mutex_);
  bufferSize_ = bufferSize;
  maxFileSize_ = maxFileSize;
}

void LogWriter::raiseActivity(int64_t now) {
  lastActivity_.store(now);
  // Ordered with the flusher's store of flusherIdle_ and its look at the stamp: either
  // it sees this stamp before it waits, or this sees it idle and wakes it.
  if (!flusherIdle_.load()) return;
  MutexLock lock(&activityMu_);
  activityCv_.SignalAll();
}

void LogWriter::wakeFlusher() {
  MutexLock lock(&activityMu_);
  activityCv_.SignalAll();
}

std::chrono::steady_clock::time_point LogWriter::retryDeadline() const {
  using std::chrono::steady_clock;
  const int64_t at = retryFlushAt_.load();
  if (at == 0 || oldestRecord_.load() == 0) return steady_clock::time_point::max();
  return steady_clock::time_point(std::chrono::nanoseconds(at));
}

void LogWriter::flushFromFlusher() {
  Error err = flushToFile();
  if (err.ok() || flusherFailureLogged_) return;
  flusherFailureLogged_ = true;
  commonpkg::LogLine("Error auto flush saving log entries: " +
                     err.Wrap("failed to flush buffer to file: {}").text());
}

void LogWriter::endFailureEpisode() {
  commonpkg::LogLine("buffer flushed to file again after failures");
  if (storeFailuresNotLogged_ > 0) {
    commonpkg::LogLine(
        fmt::format("Error msgdumplog saving log entries: {} more failures, not logged",
                    storeFailuresNotLogged_));
  }
  flusherFailureLogged_ = false;
  storeFailureLoggedAt_.clear();
  storeFailuresNotLogged_ = 0;
}

void LogWriter::LogStoreFailure(std::string_view who, std::string_view line) {
  MutexLock lock(&mutex_);
  // A failure whose episode a good flush has ended since is logged as it is.
  if (!flushError_.ok()) {
    const auto now = std::chrono::steady_clock::now();
    auto it = storeFailureLoggedAt_.find(who);
    if (it == storeFailureLoggedAt_.end()) {
      storeFailureLoggedAt_.emplace(std::string(who), now);
    } else if (now - it->second < options_.storeFailureLogEvery) {
      ++storeFailuresNotLogged_;
      return;
    } else {
      it->second = now;
    }
  }
  commonpkg::LogLine(line);
}

std::chrono::steady_clock::time_point LogWriter::ageDeadline(
    std::chrono::steady_clock::time_point notBefore) const {
  using std::chrono::steady_clock;
  const int64_t oldest = oldestRecord_.load();
  if (oldest == 0) return steady_clock::time_point::max();
  return std::max(notBefore,
                  steady_clock::time_point(std::chrono::nanoseconds(oldest)) + options_.maxAge);
}

// Under a steady flow this wakes once per quiet wait, not once per store: the quiet
// wait runs to its deadline and then restarts from the latest store's stamp, so the
// timed flush still comes a quiet wait after the last store. Apart from that, the
// buffer is flushed once its oldest record is maxAge old; such a flush leaves the
// waits as they were. A new oldest record is seen at the latest when the quiet wait
// ends (a store ends the idle wait), well before its age is due.
void LogWriter::AutoFlushToFile(std::stop_token stop) {
  using std::chrono::steady_clock;
  std::stop_callback wake(stop, [this] {
    MutexLock lock(&activityMu_);
    activityCv_.SignalAll();
  });
  int64_t seen = lastActivity_.load();
  steady_clock::time_point deadline = steady_clock::now() + options_.quietWait;
  // After a flush for age that failed, the next one waits a maxAge again.
  steady_clock::time_point ageRetry;
  bool idle = false;
  while (true) {
    {
      MutexLock lock(&activityMu_);
      if (idle) flusherIdle_.store(true);
      while (true) {
        const steady_clock::time_point wakeAt =
            std::min({deadline, ageDeadline(ageRetry), retryDeadline()});
        if (stop.stop_requested() || steady_clock::now() >= wakeAt ||
            (idle && lastActivity_.load() != seen)) {
          break;
        }
        (void)activityCv_.WaitUntil(&activityMu_, wakeAt);
      }
      flusherIdle_.store(false);
    }
    if (stop.stop_requested()) return;
    const int64_t latest = lastActivity_.load();
    if (latest != seen) {
      // Stores came during the wait: the quiet period starts again from the latest.
      seen = latest;
      deadline = steady_clock::time_point(std::chrono::nanoseconds(latest)) + options_.quietWait;
      idle = false;
    }
    const steady_clock::time_point now = steady_clock::now();
    if (now >= deadline) {
      MutexLock lock(&mutex_);
      flushFromFlusher();
      deadline = now + options_.idleWait;
      idle = true;
      ageRetry = now + options_.maxAge;
    } else if (now >= ageDeadline(ageRetry)) {
      MutexLock lock(&mutex_);
      flushFromFlusher();
      ageRetry = now + options_.maxAge;
    } else if (now >= retryDeadline()) {
      // Records wait behind a failed flush: try again, so that they reach the file
      // about a retry wait after the disk recovers. The waits stay as they were.
      MutexLock lock(&mutex_);
      if (!flushError_.ok() && !buffer_.empty() && steady_clock::now() >= retryAt_) {
        flushFromFlusher();
      }
    }
  }
}

void handleHUPSignal(LogWriter& writer, SignalQueue& signals, std::stop_token stop) {
  while (signals.Receive(stop).has_value()) {
    if (Error err = writer.InitiateForceRotate(); !err.ok()) {
      commonpkg::LogLine(fmt::format("HUP signal received, file backup failed: {}", err.text()));
    } else {
      commonpkg::LogLine("HUP signal received, file backup proceeded successfully");
    }
  }
}

}  // namespace vardok
