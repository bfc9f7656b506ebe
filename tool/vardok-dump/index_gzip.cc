#include "tool/vardok-dump/index_gzip.h"

#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>

namespace vardok {

using commonpkg::Error;
using commonpkg::Result;

namespace {

constexpr size_t kWindow = 32768;

Error damagedData(const z_stream& z) {
  return Error::Text(std::string("damaged gzip data: ") + (z.msg ? z.msg : "inflate failed"));
}

}  // namespace

struct PointRecordingGzip::Stream {
  z_stream z{};
  bool live = false;
  char in[1 << 16];
  ~Stream() {
    if (live) inflateEnd(&z);
  }
};

PointRecordingGzip::PointRecordingGzip(ByteSource* in, uint64_t span,
                                       std::function<void(AccessPoint)> onPoint)
    : in_(in), stream_(std::make_unique<Stream>()), span_(span), onPoint_(std::move(onPoint)) {}

PointRecordingGzip::~PointRecordingGzip() = default;

Result<size_t> PointRecordingGzip::Read(char* buf, size_t n) {
  Stream& s = *stream_;
  if (!s.live) {
    if (inflateInit2(&s.z, 16 + MAX_WBITS) != Z_OK) {
      return Error::Text("cannot start gzip decompression");
    }
    s.live = true;
  }
  while (!done_) {
    if (s.z.avail_in == 0) {
      Result<size_t> got = in_->Read(s.in, sizeof s.in);
      if (!got.ok()) return got.error();
      if (got.value() == 0) {
        damaged_ = true;
        return Error::Text("gzip stream ends early");
      }
      s.z.next_in = reinterpret_cast<Bytef*>(s.in);
      s.z.avail_in = static_cast<uInt>(got.value());
    }
    const uInt room = static_cast<uInt>(std::min<size_t>(n, 1u << 30));
    const uInt inBefore = s.z.avail_in;
    s.z.next_out = reinterpret_cast<Bytef*>(buf);
    s.z.avail_out = room;
    // Z_BLOCK returns at each deflate block boundary, where an access point can be taken.
    const int rc = inflate(&s.z, Z_BLOCK);
    totalIn_ += inBefore - s.z.avail_in;
    const size_t produced = room - s.z.avail_out;
    totalOut_ += produced;
    if (rc == Z_STREAM_END) {
      done_ = true;
      if (s.z.avail_in == 0) {
        Result<size_t> got = in_->Read(s.in, sizeof s.in);
        if (!got.ok()) return got.error();
        s.z.next_in = reinterpret_cast<Bytef*>(s.in);
        s.z.avail_in = static_cast<uInt>(got.value());
      }
      moreMembers_ = s.z.avail_in >= 2 && s.z.next_in[0] == 0x1f && s.z.next_in[1] == 0x8b;
    } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
      damaged_ = true;
      return damagedData(s.z);
    } else if ((s.z.data_type & 128) && !(s.z.data_type & 64) &&
               (!havePoint_ || totalOut_ - lastPoint_ >= span_)) {
      AccessPoint p;
      p.out = totalOut_;
      p.in = totalIn_;
      p.bits = static_cast<uint32_t>(s.z.data_type & 7);
      p.window.resize(kWindow);
      uInt have = 0;
      if (inflateGetDictionary(&s.z, reinterpret_cast<Bytef*>(p.window.data()), &have) == Z_OK) {
        p.window.resize(have);
        havePoint_ = true;
        lastPoint_ = totalOut_;
        onPoint_(std::move(p));
      }
    }
    if (produced > 0) return produced;
  }
  return size_t{0};
}

struct PointGzip::Stream {
  z_stream z{};
  bool live = false;
  Error failed;
  char in[1 << 16];
  ~Stream() {
    if (live) inflateEnd(&z);
  }
};

PointGzip::PointGzip(int fd, std::string path, const AccessPoint& point)
    : fd_(fd), path_(std::move(path)), stream_(std::make_unique<Stream>()), fileAt_(point.in) {
  Stream& s = *stream_;
  // Raw deflate: the point lies inside the member, past its header.
  if (inflateInit2(&s.z, -MAX_WBITS) != Z_OK) {
    s.failed = Error::Text("cannot start gzip decompression");
    return;
  }
  s.live = true;
  if (point.bits > 0) {
    unsigned char c = 0;
    const ssize_t got = ::pread(fd_, &c, 1, static_cast<off_t>(point.in - 1));
    if (got != 1) {
      s.failed = got < 0 ? Error::Sys("read", path_, errno) : Error::Text("gzip stream ends early");
      damaged_ = got == 0;
      return;
    }
    (void)inflatePrime(&s.z, static_cast<int>(point.bits), c >> (8 - point.bits));  // cannot fail
  }
  if (!point.window.empty() &&
      inflateSetDictionary(&s.z, reinterpret_cast<const Bytef*>(point.window.data()),
                           static_cast<uInt>(point.window.size())) != Z_OK) {
    s.failed = Error::Text("cannot set the gzip window");
  }
}

PointGzip::~PointGzip() = default;

Result<size_t> PointGzip::Read(char* buf, size_t n) {
  Stream& s = *stream_;
  if (!s.failed.ok()) return s.failed;
  while (!done_) {
    if (s.z.avail_in == 0) {
      ssize_t got;
      do {
        got = ::pread(fd_, s.in, sizeof s.in, static_cast<off_t>(fileAt_));
      } while (got < 0 && errno == EINTR);
      if (got < 0) return Error::Sys("read", path_, errno);
      if (got == 0) {
        damaged_ = true;
        return Error::Text("gzip stream ends early");
      }
      fileAt_ += static_cast<uint64_t>(got);
      s.z.next_in = reinterpret_cast<Bytef*>(s.in);
      s.z.avail_in = static_cast<uInt>(got);
    }
    const uInt room = static_cast<uInt>(std::min<size_t>(n, 1u << 30));
    s.z.next_out = reinterpret_cast<Bytef*>(buf);
    s.z.avail_out = room;
    const int rc = inflate(&s.z, Z_NO_FLUSH);
    const size_t produced = room - s.z.avail_out;
    if (rc == Z_STREAM_END) {
      done_ = true;
    } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
      damaged_ = true;
      return damagedData(s.z);
    }
    if (produced > 0) return produced;
  }
  return size_t{0};
}

std::string CompressWindow(std::string_view window) {
  uLongf size = compressBound(static_cast<uLong>(window.size()));
  std::string out(size, '\0');
  if (compress2(reinterpret_cast<Bytef*>(out.data()), &size,
                reinterpret_cast<const Bytef*>(window.data()), static_cast<uLong>(window.size()),
                Z_BEST_SPEED) != Z_OK) {
    return std::string(window);  // cannot happen with compressBound's room
  }
  out.resize(size);
  return out;
}

Result<std::string> UncompressWindow(std::string_view stored, size_t size) {
  if (size == 0) return std::string();
  std::string out(size, '\0');
  uLongf got = static_cast<uLongf>(size);
  if (size > kWindow ||
      uncompress(reinterpret_cast<Bytef*>(out.data()), &got,
                 reinterpret_cast<const Bytef*>(stored.data()),
                 static_cast<uLong>(stored.size())) != Z_OK ||
      got != size) {
    return Error::Text("damaged window");
  }
  return out;
}

uint32_t Crc32(std::string_view data, uint32_t crc) {
  uLong c = crc;
  while (!data.empty()) {
    const uInt k = static_cast<uInt>(std::min<size_t>(data.size(), 1u << 30));
    c = crc32(c, reinterpret_cast<const Bytef*>(data.data()), k);
    data.remove_prefix(k);
  }
  return static_cast<uint32_t>(c);
}

}  // namespace vardok
