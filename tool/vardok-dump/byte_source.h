// Inputs of vardok-dump, read as byte streams: plain files, gzip streams and the entries
// of a tar archive. Each keeps only a small window of its input in memory. Not
// thread-safe; one reader per source.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace vardok {

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Reads up to n bytes into buf; 0 at the end. An error is an I/O failure, or damaged
  // data when Damaged() says so afterwards.
  virtual commonpkg::Result<size_t> Read(char* buf, size_t n) = 0;
  virtual bool Damaged() const { return false; }
  // Whether Read waits for data still to be written (a followed file): readers then ask
  // only for the bytes they need, never for more ahead.
  virtual bool Growing() const { return false; }
};

// Bytes in memory, owned by the caller, handed out at most chunk bytes per read (as a
// gzip stream hands out what it inflated), so that readers meet every boundary.
class MemorySource : public ByteSource {
 public:
  explicit MemorySource(std::string_view data, size_t chunk = SIZE_MAX)
      : data_(data), chunk_(chunk) {}
  commonpkg::Result<size_t> Read(char* buf, size_t n) override {
    const size_t k = std::min({n, chunk_, data_.size() - pos_});
    if (k > 0) std::memcpy(buf, data_.data() + pos_, k);
    pos_ += k;
    return k;
  }

 private:
  std::string_view data_;
  size_t chunk_;
  size_t pos_ = 0;
};

// A file opened for reading; closes it on destruction.
class FileSource : public ByteSource {
 public:
  static commonpkg::Result<std::unique_ptr<FileSource>> Open(const std::string& path);
  // A descriptor opened elsewhere (standard input), left open on destruction.
  static std::unique_ptr<FileSource> Borrow(int fd, std::string name);
  ~FileSource() override;
  commonpkg::Result<size_t> Read(char* buf, size_t n) override;
  int fd() const { return fd_; }
  // Adds the bytes of every later read to *counter (a progress display reads it).
  void CountInto(std::atomic<uint64_t>* counter) { counter_ = counter; }

 private:
  FileSource(int fd, std::string path, bool owned)
      : fd_(fd), path_(std::move(path)), owned_(owned) {}
  int fd_;
  std::string path_;
  bool owned_;
  std::atomic<uint64_t>* counter_ = nullptr;
};

// Another source with its first bytes read ahead: Peek looks at them, Read then hands
// them out again before the rest.
class PeekSource : public ByteSource {
 public:
  explicit PeekSource(ByteSource* in) : in_(in) {}
  commonpkg::Result<std::string_view> Peek(size_t n);
  commonpkg::Result<size_t> Read(char* buf, size_t n) override;
  bool Damaged() const override { return in_->Damaged(); }

 private:
  ByteSource* in_;
  std::string head_;
  size_t pos_ = 0;
};

// CRC-32 (the gzip one) of data, continuing from crc; ISA-L's, several times zlib's
// speed, as a search checks the filters of every index it reads.
uint32_t Crc32(std::string_view data, uint32_t crc = 0);

// Whether a 512-byte block is a tar header: its checksum matches.
bool IsTarHeader(std::string_view block);

// Where inflating can start: before uncompressed byte `out`, compressed byte `in` of the
// file, of which the low `bits` bits of the byte before belong to the point; `window` is
// the 32 KiB (or less, near the start) of output before it.
struct AccessPoint {
  uint64_t out = 0;
  uint64_t in = 0;
  uint32_t bits = 0;
  std::string window;
};

// What a gzip reader does with the access points it passes: onPoint is called at deflate
// block boundaries at least span uncompressed bytes apart (and at the first).
struct PointRecorder {
  uint64_t span = 0;
  std::function<void(AccessPoint)> onPoint;
};

// The decompressed content of one or more gzip members read from another source; bytes
// after the last member that do not start another are damage ("data after the end of
// the gzip stream at byte N", N counted in the compressed input), reported after all
// the content. With a recorder it reads the first member only, from the start of the
// file, noting access points as it goes: it stops there (Damaged() false, MoreMembers()
// true) when a second member follows, which access points do not cover.
class GzipSource : public ByteSource {
 public:
  explicit GzipSource(ByteSource* in, PointRecorder recorder = {});
  // The rest of one member from an access point on: in hands out the compressed bytes
  // from point.in on, or from the byte before when point.bits is not 0, and Read hands
  // out bytes from point.out. The gzip trailer is not checked.
  GzipSource(ByteSource* in, AccessPoint point);
  ~GzipSource() override;
  GzipSource(const GzipSource&) = delete;
  GzipSource& operator=(const GzipSource&) = delete;
  commonpkg::Result<size_t> Read(char* buf, size_t n) override;
  bool Damaged() const override { return damaged_; }
  bool MoreMembers() const { return moreMembers_; }
  // After a recording read stopped at a second member: reads on through it and what
  // follows as a reader without a recorder does, noting no more points.
  void ReadOn();

 private:
  struct Stream;
  commonpkg::Error start();
  // One call of ISA-L into out with at most slice bytes of input (reading more when it
  // has none). Returns the bytes it inflated.
  commonpkg::Result<size_t> inflateStep(uint8_t* out, size_t room, uint32_t slice);
  void restartMember();
  commonpkg::Error readHeader();
  // The next byte of a gzip header, appended to head; -1 at the end of the input.
  commonpkg::Result<int> headerByte(std::string* head);
  void notePoint();
  // Reads until at least n compressed bytes are buffered, or the input ends.
  commonpkg::Error fillAtLeast(size_t n);

  ByteSource* in_;
  std::unique_ptr<Stream> stream_;
  const PointRecorder recorder_;
  std::optional<AccessPoint> from_;
  commonpkg::Error startError_;
  commonpkg::Error end_;  // damage, or bytes after the last member: reported once all is read
  uint64_t totalIn_ = 0, totalOut_ = 0, lastPoint_ = 0;
  uint64_t huntFrom_ = 0;  // input read when the hunt for a block boundary began
  bool havePoint_ = false, damaged_ = false, done_ = false, moreMembers_ = false;
  bool readOn_ = false;
};

// The regular-file entries of a ustar archive (with pax extended headers) in order.
class TarReader {
 public:
  explicit TarReader(ByteSource* in) : in_(in), entry_(this) {}
  // Moves to the next regular file; false at the end of the archive. Skips what is left
  // of the current entry. At the first zero block reads the rest of the stream: anything
  // but zero bytes there is damage.
  commonpkg::Result<bool> Next();
  const std::string& name() const { return name_; }
  // The current entry's size in bytes.
  uint64_t size() const { return size_; }
  // The current entry's content.
  ByteSource& entry() { return entry_; }
  bool Damaged() const { return damaged_ || in_->Damaged(); }
  // Whether Next met the first zero block: the entries are all read, and what Next
  // reports after it is damage behind them.
  bool PastEndBlock() const { return pastEnd_; }
  // Past the end block, when the source ended and now goes on (GzipSource::ReadOn):
  // reads the rest as Next does, anything but zero bytes being damage.
  commonpkg::Error ReadRest() { return checkEnd(); }

 private:
  class Entry : public ByteSource {
   public:
    explicit Entry(TarReader* tar) : tar_(tar) {}
    commonpkg::Result<size_t> Read(char* buf, size_t n) override;
    bool Damaged() const override { return tar_->Damaged(); }

   private:
    TarReader* tar_;
  };
  commonpkg::Error readFull(char* buf, size_t n, bool* atEnd);
  commonpkg::Error skip(uint64_t n);
  commonpkg::Error damage(std::string text);
  commonpkg::Error checkEnd();

  ByteSource* in_;
  Entry entry_;
  std::string name_;
  uint64_t size_ = 0;
  uint64_t remaining_ = 0;  // bytes of the current entry not yet read
  uint64_t padding_ = 0;    // zero bytes after the entry up to the next 512-byte block
  uint64_t offset_ = 0;     // bytes read from in_
  bool damaged_ = false;
  bool pastEnd_ = false;
};

}  // namespace vardok
