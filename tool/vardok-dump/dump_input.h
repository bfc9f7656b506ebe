// Reading the inputs of vardok-dump: one dump file, archive, gzip file or standard input
// into a sink, the dump files of a directory in time order, and following the live dump
// file across rotations. Each call works on its own sources; calls on different inputs may
// run on different threads.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "tool/vardok-dump/dump_reader.h"

namespace vardok {

// Receives what reading one input yields. Not shared between threads.
class InputSink {
 public:
  virtual ~InputSink() = default;
  virtual void Record(const DumpRecord& rec) = 0;
  // The stream the next records come from: a file, and an entry when file is an archive.
  // base is the offset of the stream's first byte read (records' offsets count from it).
  virtual void Source(const std::string& file, const std::string& entry, uint64_t base) {
    (void)file;
    (void)entry;
    (void)base;
  }
  // Whether the sink wants no more records; reading then ends early, without reports.
  virtual bool Stopped() const { return false; }
  // One report line (without the program name); damage sets damaged(), any other
  // failure failed().
  virtual void Report(const std::string& text) = 0;
  // Following: the reader is about to wait for the file to grow.
  virtual void Waiting() {}
  // The input's index was built before indexes held the words of records, so a search by
  // words reads more of it than a rebuilt index would.
  virtual void WithoutWords() {}

  void Damage(const std::string& text) {
    damaged_ = true;
    Report(text);
  }
  void Failure(const std::string& text) {
    failed_ = true;
    Report(text);
  }
  bool damaged() const { return damaged_; }
  bool failed() const { return failed_; }

  // Whether parts of the input may be read on other threads, each into a sink of its own
  // (Part) that holds what it gets until Merge hands it on.
  virtual bool CanSplit() const { return false; }
  virtual std::unique_ptr<InputSink> Part() { return nullptr; }
  // Hands on what part got, after what this sink got so far.
  void Merge(InputSink& part) {
    damaged_ = damaged_ || part.damaged_;
    failed_ = failed_ || part.failed_;
    mergePart(part);
  }

 protected:
  virtual void mergePart(InputSink& part) { (void)part; }

 private:
  bool damaged_ = false;
  bool failed_ = false;
};

// The name that stands for standard input.
inline constexpr char kStdinName[] = "-";

// The bytes of a dump file kept to recognise it again as an archive entry.
inline constexpr size_t kHeadBytes = 4096;

struct ReadOptions {
  int stdinFd = 0;
  // A missing file is told by the result (InputRead::missing), not reported to the sink.
  bool missingOk = false;
  // A plain dump file: start at this byte, where a whole pair starts.
  uint64_t from = 0;
  // An archive: how many bytes at the start of an entry were already read elsewhere,
  // given its name, its first bytes (up to kHeadBytes) and its size. They are skipped.
  std::function<uint64_t(const std::string& name, std::string_view head, uint64_t size)> readBefore;
  // When set, the bytes read from the file are added to it.
  std::atomic<uint64_t>* bytesRead = nullptr;
};

// What reading one input found.
struct InputRead {
  bool missing = false;  // the file did not exist (with ReadOptions::missingOk)
  bool plain = false;    // a dump file read as it is, not compressed
  dev_t dev = 0;         // the file read, when plain
  ino_t ino = 0;
  uint64_t end = 0;  // when plain: where the last whole pair read ends
  std::string head;  // when plain: its first bytes, up to kHeadBytes and end
};

// Reads one input: a dump or rotated file, a .tar.gz archive entry by entry, a plain
// gzip-compressed dump file, or standard input (kStdinName, read from stdinFd).
// bzip2, xz and zstd data is named as such and not read.
InputRead ReadInput(const std::string& path, InputSink& sink, const ReadOptions& options);
inline void ReadInput(const std::string& path, InputSink& sink, int stdinFd = 0) {
  ReadOptions options;
  options.stdinFd = stdinFd;
  (void)ReadInput(path, sink, options);
}

// The compression format named by a file's first bytes ("gzip", "bzip2", "xz", "zstd"),
// or empty for none of them.
std::string_view CompressionOf(std::string_view head);

// Whether a directory listing takes the staged copies of staging directories.
enum class Staged { kLeftOut, kRead };

// The dump files of a directory in time order: the archives msgdump_*.tar.gz by name
// (a _N suffix after the one without), then msgdump.bin.1 ... N by number, then
// msgdump.bin. With Staged::kRead, the staged copies temp_<stamp>[_N]/msgdump.bin.N that
// no whole archive holds come, by number, right after the archive of the same name or
// where it would sort; copies with a "<copy>.pending" beside them (their source is
// still in the directory) and those that the staging directory's "archived" marker
// gives to an existing archive are left out. Other entries are left out.
commonpkg::Result<std::vector<std::string>> ListDumpDirectory(const std::string& dir,
                                                              Staged staged = Staged::kLeftOut);

// The stamp of the staging directory that holds path ("202503010800" for
// DIR/temp_202503010800_1/msgdump.bin.2), or empty when path is not a staged copy.
std::string StagingStamp(const std::string& path);

// Reads the pairs of one dump stream (a file, or an entry of the archive file) into the
// sink, naming file and entry in reports; quiet silences damage reports while it says so.
// base is the offset of in's first byte; *end is set to where the last whole pair ends.
// False when the source failed, after reporting it.
bool ReadStreamPairs(ByteSource& in, const std::string& file, const std::string& entry,
                     InputSink& sink, const std::function<bool()>& quiet = nullptr,
                     uint64_t base = 0, uint64_t* end = nullptr);

// text with control characters and backslashes written as \xNN, for names and other
// text that come from the files read.
std::string Printable(std::string_view text);

}  // namespace vardok
