// The dump log writer: stores message-dump records in the dump file through one
// buffer, rotates the file by size and on demand, and runs the archive cycle's move
// of rotated files under its lock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/msgdump_log.h"
#include "common/mutex.h"
#include "tool/vardok/signals.h"

namespace vardok {

// The dump directory, with its trailing slash; paths in it are plain concatenations.
inline constexpr const char kDumpDirectory[] = "/var/log/msgdump/";
inline constexpr const char kDumpFileName[] = "msgdump.bin";
inline constexpr int64_t kDefaultBufferSize = 512000;
inline constexpr int64_t kDefaultMaxFileSize = 314572800;
// While flushes keep failing the buffer stops growing at four buffer sizes, but never
// below this many bytes; the newest records are dropped beyond it. What it holds is
// written in pieces of about a buffer size, so freed room is used as it comes.
inline constexpr size_t kBufferLimitFloor = size_t{64} << 20;
// The most the buffer ever holds, whatever the configured buffer size: a buffer that
// reaches it is flushed, and while flushes fail the bound above never exceeds it.
inline constexpr size_t kBufferCeiling = size_t{256} << 20;

// Directories, durations and clocks come from outside so tests can shrink them.
struct WriterOptions {
  std::string dir = kDumpDirectory;  // with its trailing slash
  std::chrono::milliseconds quietWait = std::chrono::seconds(10);
  std::chrono::milliseconds idleWait = std::chrono::hours(6);
  // The oldest record in the buffer is written at most this long after it was stored,
  // however closely stores follow one another.
  std::chrono::milliseconds maxAge = std::chrono::seconds(60);
  // After a failed flush, stores and the auto-flusher try the next one no sooner than
  // this; the auto-flusher tries it then if records wait.
  std::chrono::milliseconds flushRetryWait = std::chrono::seconds(1);
  // The least the buffer may hold while flushes keep failing (see kBufferLimitFloor).
  size_t bufferLimitFloor = kBufferLimitFloor;
  // Wall clock for archive names and the retention cutoff.
  std::function<std::chrono::system_clock::time_point()> now = [] {
    return std::chrono::system_clock::now();
  };
  // See kBufferCeiling.
  size_t bufferCeiling = kBufferCeiling;
  // While flushes fail, each consumer logs its store failure at most this often.
  std::chrono::milliseconds storeFailureLogEvery = std::chrono::seconds(1);
  // Flushes a file to stable storage; empty means fsync(2).
  std::function<int(int fd)> fsync = nullptr;
};

// Thread-safe: every operation that touches the buffer, the limits, the dump file or
// the rotated files holds mutex_ throughout.
class LogWriter {
 public:
  // NewLogWriter: touches no file.
  LogWriter(std::string fileName, int64_t bufferSize, int64_t maxFileSize,
            WriterOptions options = {});

  // Encodes the records and appends them, in order, to the buffer; flushes whenever the
  // buffer reaches bufferSize. Raises the activity signal. Takes mutex_. While flushes
  // fail, the whole list is kept up to the buffer bound, a flush is tried at most once
  // per call and once per flushRetryWait, and the call returns the flush error; a call
  // that finds the buffer at its bound tries one anyway and drops its newer records
  // only when that makes no room.
  commonpkg::Error SaveLogEntry(const std::vector<commonpkg::MsgdumpLog>& logs) EXCLUDES(mutex_);
  // Flushes, then renames a non-empty dump file to the next rotated name. Takes mutex_.
  commonpkg::Error InitiateForceRotate() EXCLUDES(mutex_);
  // Writes a non-empty buffer. Takes mutex_.
  commonpkg::Error Close() EXCLUDES(mutex_);
  // Sets both limits at once; they apply from the next test. Takes mutex_.
  void UpdateValues(int64_t bufferSize, int64_t maxFileSize) EXCLUDES(mutex_);
  // The auto-flusher loop; returns only when stop is requested. While flushes fail
  // and records wait, it tries again every flushRetryWait; it logs the first failure
  // of its own in an episode of failing flushes.
  void AutoFlushToFile(std::stop_token stop) EXCLUDES(mutex_);

  // Logs a consumer's store-failure line: while flushes fail, the first of each
  // consumer (who) and then at most one per storeFailureLogEvery; the others are
  // counted, and the good flush that ends the episode logs their number. Takes mutex_.
  void LogStoreFailure(std::string_view who, std::string_view line) EXCLUDES(mutex_);

  // The archive cycle (archive.cc): force a rotation, move the rotated files to a
  // staging directory under mutex_, pack them, sweep old archives.
  commonpkg::Error compressLogFiles(const std::string& fileName) EXCLUDES(mutex_);
  // Moves rotated files 1, 2, ... of fileName into stagingDir, holding mutex_ throughout.
  commonpkg::Error moveRotatedFiles(const std::string& fileName, const std::string& stagingDir)
      EXCLUDES(mutex_);

  // Makes archiving stop for good: a running move ends before its next file, its cycle
  // packs nothing more, and later cycles do nothing; what was staged is packed by a
  // cycle of the next run. Called by the service's stop, so that the writer's lock is
  // free within a file's copy. Never waits.
  void StopArchiving();

  // What the writer holds and has not written: the records and bytes in the buffer, and
  // the SaveLogEntry calls under way (each a delivery that may not be in the buffer yet).
  // Never waits: a stop that gives up on a hung writer reports it.
  struct Unwritten {
    uint64_t records = 0;
    uint64_t bytes = 0;
    uint64_t stores = 0;
  };
  Unwritten Pending() const;

  const std::string& filePath() const { return filePath_; }
  const WriterOptions& options() const { return options_; }

 private:
  commonpkg::Error flushToFile() REQUIRES(mutex_);
  // flushToFile, unless the last flush failed less than flushRetryWait ago: then that
  // failure, without touching the file. Sets *tried when it touched the file.
  commonpkg::Error flushFromStore(bool* tried) REQUIRES(mutex_);
  // Writes the buffer in pieces of whole pairs, rotating between pieces at the file
  // limit. *done: the bytes at the buffer's front that are in the files now, all of
  // them on success, the whole pairs that fitted on failure.
  commonpkg::Error writeBuffer(size_t* done) REQUIRES(mutex_);
  // Drops the buffer's first `bytes` bytes, which end on a pair: they are in the files.
  void consumeFront(size_t bytes) REQUIRES(mutex_);
  // The end of the piece that starts at `from`: about bufferSize bytes of whole pairs.
  size_t pieceEnd(size_t from) const REQUIRES(mutex_);
  // The last pair end at or before `at`, or 0.
  size_t pairEndAtOrBefore(size_t at) const REQUIRES(mutex_);
  // Notes that the buffer holds what it holds now, for Pending() and the status line.
  void noteBuffered(uint64_t records) REQUIRES(mutex_);
  void reserveForFailingFlushes() REQUIRES(mutex_);
  commonpkg::Error rotateFileIfNeeded() REQUIRES(mutex_);
  // Renames the dump file to the next rotated name; the error is the bare system text.
  commonpkg::Error renameToNextRotated() REQUIRES(mutex_);
  // Most bytes the buffer may hold while flushes keep failing.
  size_t bufferLimit() const REQUIRES(mutex_);
  // Whether a pair of this size would take the buffer past its bound (or records are
  // being dropped): only a flush that makes room lets it in.
  bool atBound(size_t pairSize) const REQUIRES(mutex_);
  // Whether the buffer has reached the size that makes a store flush it.
  bool bufferFull() const REQUIRES(mutex_);
  // A flush of the auto-flusher: logs its failure once per episode.
  void flushFromFlusher() REQUIRES(mutex_);
  // The failing flushes have ended with a good one: its lines, and a fresh count.
  void endFailureEpisode() REQUIRES(mutex_);
  // Ends the auto-flusher's wait early so that it looks at its deadlines again.
  void wakeFlusher() EXCLUDES(activityMu_);
  std::string dumpPath() const { return options_.dir + filePath_; }

  // Stamps the time of the latest store. Never waits for the auto-flusher: one clock
  // read and an atomic store, plus a moment on activityMu_ only while the flusher is in
  // its idle wait (a store must end that wait at once; the quiet wait looks at the
  // stamp when it runs out).
  void raiseActivity(int64_t now) EXCLUDES(activityMu_);
  // When the auto-flusher must flush for the age of the oldest record, given the
  // earliest time it may try again after an attempt of its own.
  std::chrono::steady_clock::time_point ageDeadline(
      std::chrono::steady_clock::time_point notBefore) const;
  // When the auto-flusher must try a failed flush again: never unless records wait.
  std::chrono::steady_clock::time_point retryDeadline() const;

  const std::string filePath_;
  const WriterOptions options_;
  commonpkg::Mutex mutex_;  // guards the fields below, the dump file and the rotated files
  std::string buffer_ GUARDED_BY(mutex_);
  // Pair ends in buffer_, ascending, at most one per min(bufferSize, kMarkSpacing)
  // bytes, each with the number of records before it: where a held buffer may be cut
  // into pieces, and how many records a written front held.
  struct PairMark {
    size_t end;
    uint64_t records;
  };
  std::vector<PairMark> marks_ GUARDED_BY(mutex_);
  int64_t bufferSize_ GUARDED_BY(mutex_);
  int64_t maxFileSize_ GUARDED_BY(mutex_);
  // Set when the buffer limit first refused a record; cleared by the next good flush,
  // so a dropping episode logs one line.
  bool dropping_ GUARDED_BY(mutex_) = false;
  // The error of the last flush, none once one succeeded, and when stores may try the
  // next one.
  commonpkg::Error flushError_ GUARDED_BY(mutex_);
  std::chrono::steady_clock::time_point retryAt_ GUARDED_BY(mutex_);
  // Within one episode of failing flushes: whether the auto-flusher logged its failure,
  // when each consumer last logged one, and how many store failures were not logged.
  bool flusherFailureLogged_ GUARDED_BY(mutex_) = false;
  std::map<std::string, std::chrono::steady_clock::time_point, std::less<>> storeFailureLoggedAt_
      GUARDED_BY(mutex_);
  uint64_t storeFailuresNotLogged_ GUARDED_BY(mutex_) = 0;

  // Taken while holding mutex_ (SaveLogEntry), never the other way round: the
  // auto-flusher releases activityMu_ before it takes mutex_, so this cannot deadlock.
  commonpkg::Mutex activityMu_;
  commonpkg::CondVar activityCv_;
  // Steady-clock nanoseconds of the latest store; 0 before the first.
  std::atomic<int64_t> lastActivity_{0};
  // True while the auto-flusher waits out idleWait, the only wait a store ends early.
  std::atomic<bool> flusherIdle_{false};
  // Steady-clock nanoseconds of the oldest record in the buffer; 0 when it is empty.
  // Written under mutex_, read by the auto-flusher without it.
  std::atomic<int64_t> oldestRecord_{0};
  // Steady-clock nanoseconds of retryAt_ while the last flush failed, else 0. Written
  // under mutex_, read by the auto-flusher without it.
  std::atomic<int64_t> retryFlushAt_{0};
  // Set once by StopArchiving.
  std::atomic<bool> archiveStopped_{false};
  // Mirrors of the buffer's content, written under mutex_, and the stores under way; for
  // Pending().
  std::atomic<uint64_t> bufferedRecords_{0};
  std::atomic<uint64_t> bufferedBytes_{0};
  std::atomic<uint64_t> storesUnderWay_{0};
};

namespace detail {
// The rotated name dir + fileName + "." + N with the lowest N >= 1 whose status query
// reports ENOENT; any other outcome counts the number as taken. Fails only when names
// grow too long for the file system, as every later number would too.
commonpkg::Result<std::string> nextRotatedName(const std::string& dir, const std::string& fileName);

// The bytes the calling thread's store scratch space keeps between two stores.
size_t storeScratchBytes();
}  // namespace detail

// The SIGHUP handler: a forced rotation per signal taken from signals, with its two log
// lines. Returns only when stop is requested.
void handleHUPSignal(LogWriter& writer, SignalQueue& signals, std::stop_token stop);

}  // namespace vardok
