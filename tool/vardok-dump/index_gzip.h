// The zlib side of the search index: a gzip reader that notes deflate access points as it
// goes, a reader that starts inflating at one of them (the window and bit position of a
// deflate block boundary, primed into a raw inflate), and the compression of windows and
// the index checksum. Not thread-safe; one reader per source.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"
#include "tool/vardok-dump/byte_source.h"

namespace vardok {

// Where inflating can start: before uncompressed byte `out`, compressed byte `in` of the
// file, of which the low `bits` bits of the byte before belong to the point; `window` is
// the 32 KiB (or less, near the start) of output before it.
struct AccessPoint {
  uint64_t out = 0;
  uint64_t in = 0;
  uint32_t bits = 0;
  std::string window;
};

// The decompressed content of the single gzip member in a file, read from its start,
// calling onPoint at deflate block boundaries at least span uncompressed bytes apart (and
// at the first). Stops with damage, as GzipSource does, and also (Damaged() then false,
// MoreMembers() true) when a second member follows, which access points do not cover.
class PointRecordingGzip : public ByteSource {
 public:
  PointRecordingGzip(ByteSource* in, uint64_t span, std::function<void(AccessPoint)> onPoint);
  ~PointRecordingGzip() override;
  PointRecordingGzip(const PointRecordingGzip&) = delete;
  PointRecordingGzip& operator=(const PointRecordingGzip&) = delete;
  commonpkg::Result<size_t> Read(char* buf, size_t n) override;
  bool Damaged() const override { return damaged_; }
  bool MoreMembers() const { return moreMembers_; }

 private:
  struct Stream;
  ByteSource* in_;
  std::unique_ptr<Stream> stream_;
  const uint64_t span_;
  std::function<void(AccessPoint)> onPoint_;
  uint64_t totalIn_ = 0, totalOut_ = 0, lastPoint_ = 0;
  bool havePoint_ = false, damaged_ = false, done_ = false, moreMembers_ = false;
};

// The uncompressed stream of a gzip file from an access point on, read with pread from
// fd (not owned): Read hands out bytes from point.out. The gzip trailer is not checked.
class PointGzip : public ByteSource {
 public:
  PointGzip(int fd, std::string path, const AccessPoint& point);
  ~PointGzip() override;
  PointGzip(const PointGzip&) = delete;
  PointGzip& operator=(const PointGzip&) = delete;
  commonpkg::Result<size_t> Read(char* buf, size_t n) override;
  bool Damaged() const override { return damaged_; }

 private:
  struct Stream;
  const int fd_;
  const std::string path_;
  std::unique_ptr<Stream> stream_;
  uint64_t fileAt_;
  bool damaged_ = false, done_ = false;
};

// A window compressed for storing in the index, and back (empty on damage: the caller
// holds the index's checksum, so this is only a second line of defence).
std::string CompressWindow(std::string_view window);
commonpkg::Result<std::string> UncompressWindow(std::string_view stored, size_t size);

// CRC-32 (the gzip one) of data, continuing from crc.
uint32_t Crc32(std::string_view data, uint32_t crc = 0);

}  // namespace vardok
