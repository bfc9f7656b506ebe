#include "tool/vardok-dump/byte_source.h"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace vardok {

using commonpkg::Error;
using commonpkg::Result;

Result<std::unique_ptr<FileSource>> FileSource::Open(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error::Sys("open", path, errno);
  (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);  // only a hint
  return std::unique_ptr<FileSource>(new FileSource(fd, path, true));
}

std::unique_ptr<FileSource> FileSource::Borrow(int fd, std::string name) {
  return std::unique_ptr<FileSource>(new FileSource(fd, std::move(name), false));
}

FileSource::~FileSource() {
  if (owned_) ::close(fd_);
}

Result<std::string_view> PeekSource::Peek(size_t n) {
  while (head_.size() < n) {
    char buf[4096];
    Result<size_t> got = in_->Read(buf, std::min(sizeof buf, n - head_.size()));
    if (!got.ok()) return got.error();
    if (got.value() == 0) break;
    head_.append(buf, got.value());
  }
  return std::string_view(head_);
}

Result<size_t> PeekSource::Read(char* buf, size_t n) {
  if (pos_ < head_.size()) {
    const size_t k = std::min(n, head_.size() - pos_);
    std::memcpy(buf, head_.data() + pos_, k);
    pos_ += k;
    return k;
  }
  return in_->Read(buf, n);
}

Result<size_t> FileSource::Read(char* buf, size_t n) {
  for (;;) {
    const ssize_t got = ::read(fd_, buf, n);
    if (got >= 0) {
      if (counter_ != nullptr) counter_->fetch_add(static_cast<uint64_t>(got));
      return static_cast<size_t>(got);
    }
    if (errno != EINTR) return Error::Sys("read", path_, errno);
  }
}

// The zlib stream and its input window.
struct GzipSource::Stream {
  z_stream z{};
  bool live = false;
  char in[1 << 16];
  ~Stream() {
    if (live) inflateEnd(&z);
  }
};

GzipSource::GzipSource(ByteSource* in, PointRecorder recorder)
    : in_(in), stream_(std::make_unique<Stream>()), recorder_(std::move(recorder)) {}

GzipSource::GzipSource(ByteSource* in, AccessPoint point)
    : in_(in), stream_(std::make_unique<Stream>()), from_(std::move(point)) {}

GzipSource::~GzipSource() = default;

Error GzipSource::start() {
  Stream& s = *stream_;
  // 16 + window bits: a gzip wrapper, not zlib's own; from an access point raw deflate,
  // as the point lies inside the member, past its header.
  if (inflateInit2(&s.z, from_ ? -MAX_WBITS : 16 + MAX_WBITS) != Z_OK) {
    return Error::Text("cannot start gzip decompression");
  }
  s.live = true;
  if (!from_) return Error();
  if (const uint32_t bits = from_->bits; bits > 0) {
    char c = 0;
    Result<size_t> got = in_->Read(&c, 1);
    if (!got.ok()) return got.error();
    if (got.value() == 0) {
      damaged_ = true;
      return Error::Text("gzip stream ends early");
    }
    (void)inflatePrime(&s.z, static_cast<int>(bits),
                       static_cast<unsigned char>(c) >> (8 - bits));  // cannot fail
  }
  const std::string& window = from_->window;
  if (!window.empty() && inflateSetDictionary(&s.z, reinterpret_cast<const Bytef*>(window.data()),
                                              static_cast<uInt>(window.size())) != Z_OK) {
    return Error::Text("cannot set the gzip window");
  }
  from_->window = std::string();  // inflate holds its own copy
  return Error();
}

Result<size_t> GzipSource::Read(char* buf, size_t n) {
  Stream& s = *stream_;
  if (!s.live) startError_ = start();
  if (!startError_.ok()) return startError_;
  const bool recording = recorder_.onPoint && !readOn_;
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
    const int rc = inflate(&s.z, recording ? Z_BLOCK : Z_NO_FLUSH);
    totalIn_ += inBefore - s.z.avail_in;
    const size_t produced = room - s.z.avail_out;
    totalOut_ += produced;
    if (rc == Z_STREAM_END && from_) {
      // A read from an access point ends with its member.
      done_ = true;
    } else if (rc == Z_STREAM_END) {
      // Another member may follow; anything else after the last member is damage, as it
      // may be a member whose head was overwritten, and its records would go unseen.
      if (Error err = fillAtLeast(2); !err.ok()) return err;
      const bool more = s.z.avail_in >= 2 && s.z.next_in[0] == 0x1f && s.z.next_in[1] == 0x8b;
      if (more && !recording) {
        inflateReset(&s.z);
      } else {
        done_ = true;
        moreMembers_ = more;
        if (!more && s.z.avail_in > 0) {
          trailing_ = Error::Text("data after the end of the gzip stream at byte " +
                                  std::to_string(totalIn_));
        }
      }
    } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
      damaged_ = true;
      return Error::Text(std::string("damaged gzip data: ") +
                         (s.z.msg ? s.z.msg : "inflate failed"));
    } else if (recording && (s.z.data_type & 128) && !(s.z.data_type & 64) &&
               (!havePoint_ || totalOut_ - lastPoint_ >= recorder_.span)) {
      notePoint();
    }
    if (produced > 0) return produced;
  }
  if (!trailing_.ok()) {
    damaged_ = true;
    return trailing_;
  }
  return size_t{0};
}

Error GzipSource::fillAtLeast(size_t n) {
  Stream& s = *stream_;
  if (s.z.avail_in >= n) return Error();
  // What is left moves to the front, and the rest of the buffer fills behind it.
  std::memmove(s.in, s.z.next_in, s.z.avail_in);
  s.z.next_in = reinterpret_cast<Bytef*>(s.in);
  while (s.z.avail_in < n) {
    Result<size_t> got = in_->Read(s.in + s.z.avail_in, sizeof s.in - s.z.avail_in);
    if (!got.ok()) return got.error();
    if (got.value() == 0) break;
    s.z.avail_in += static_cast<uInt>(got.value());
  }
  return Error();
}

void GzipSource::ReadOn() {
  if (!done_ || !moreMembers_ || !stream_->live) return;
  readOn_ = true;
  done_ = moreMembers_ = false;
  inflateReset(&stream_->z);
}

void GzipSource::notePoint() {
  z_stream& z = stream_->z;
  AccessPoint p;
  p.out = totalOut_;
  p.in = totalIn_;
  p.bits = static_cast<uint32_t>(z.data_type & 7);
  p.window.resize(32768);
  uInt have = 0;
  if (inflateGetDictionary(&z, reinterpret_cast<Bytef*>(p.window.data()), &have) == Z_OK) {
    p.window.resize(have);
    havePoint_ = true;
    lastPoint_ = totalOut_;
    recorder_.onPoint(std::move(p));
  }
}

Error TarReader::damage(std::string text) {
  damaged_ = true;
  return Error::Text(std::move(text));
}

Error TarReader::readFull(char* buf, size_t n, bool* atEnd) {
  size_t have = 0;
  while (have < n) {
    Result<size_t> got = in_->Read(buf + have, n - have);
    if (!got.ok()) return got.error();
    if (got.value() == 0) break;
    have += got.value();
    offset_ += got.value();
  }
  if (atEnd != nullptr) *atEnd = have == 0;
  if (have == 0 && atEnd != nullptr) return Error();
  if (have < n) return damage("tar archive ends early");
  return Error();
}

Error TarReader::checkEnd() {
  // The second end block and any padding up to a record size are zeros; a lone zero
  // block followed by headers, or bytes appended to an archive, would hide records.
  char buf[1 << 14];
  for (;;) {
    const uint64_t at = offset_;
    Result<size_t> got = in_->Read(buf, sizeof buf);
    if (!got.ok()) return got.error();
    if (got.value() == 0) return Error();
    offset_ += got.value();
    const std::string_view chunk(buf, got.value());
    if (const size_t nonZero = chunk.find_first_not_of('\0'); nonZero != chunk.npos) {
      return damage("data after the end of the tar archive at byte " +
                    std::to_string(at + nonZero));
    }
  }
}

Error TarReader::skip(uint64_t n) {
  char buf[1 << 14];
  while (n > 0) {
    const size_t k = static_cast<size_t>(std::min<uint64_t>(n, sizeof buf));
    if (Error err = readFull(buf, k, nullptr); !err.ok()) return err;
    n -= k;
  }
  return Error();
}

namespace {

// An octal number field of a tar header (NUL or space terminated), or the base-256 form.
bool tarNumber(const char* field, size_t len, uint64_t* out) {
  const auto* f = reinterpret_cast<const unsigned char*>(field);
  uint64_t v = 0;
  if (f[0] & 0x80) {
    for (size_t i = 1; i < len; ++i) v = (v << 8) | f[i];
    *out = v;
    return true;
  }
  size_t i = 0;
  while (i < len && f[i] == ' ') ++i;
  bool any = false;
  for (; i < len && f[i] >= '0' && f[i] <= '7'; ++i) {
    v = v * 8 + (f[i] - '0');
    any = true;
  }
  if (i < len && f[i] != 0 && f[i] != ' ') return false;
  *out = v;
  return any;
}

std::string cString(const char* p, size_t max) { return std::string(p, strnlen(p, max)); }

// The "path" record of a pax extended header ("<len> path=<value>\n" records).
std::string paxPath(std::string_view data) {
  std::string path;
  while (!data.empty()) {
    const size_t space = data.find(' ');
    if (space == std::string_view::npos) break;
    size_t len = 0;
    for (char c : data.substr(0, space)) {
      if (c < '0' || c > '9') return path;
      len = len * 10 + static_cast<size_t>(c - '0');
    }
    if (len <= space + 1 || len > data.size()) break;
    const std::string_view record = data.substr(space + 1, len - space - 2);
    if (record.substr(0, 5) == "path=") path = std::string(record.substr(5));
    data.remove_prefix(len);
  }
  return path;
}

}  // namespace

bool IsTarHeader(std::string_view block) {
  if (block.size() < 512) return false;
  uint64_t sum = 0, want = 0;
  for (size_t i = 0; i < 512; ++i) {
    sum += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(block[i]);
  }
  return tarNumber(block.data() + 148, 8, &want) && want == sum;
}

Result<bool> TarReader::Next() {
  if (Error err = skip(remaining_ + padding_); !err.ok()) return err;
  remaining_ = padding_ = 0;
  std::string paxName;
  for (;;) {
    char header[512];
    bool atEnd = false;
    if (Error err = readFull(header, sizeof header, &atEnd); !err.ok()) return err;
    if (atEnd) return false;  // end of the archive without the two zero blocks
    if (std::all_of(header, header + 512, [](char c) { return c == 0; })) {
      pastEnd_ = true;
      if (Error err = checkEnd(); !err.ok()) return err;
      return false;
    }
    if (!IsTarHeader(std::string_view(header, sizeof header))) {
      return damage("damaged tar header (checksum mismatch)");
    }
    uint64_t size = 0;
    if (!tarNumber(header + 124, 12, &size)) return damage("damaged tar header (bad size)");
    const uint64_t pad = (512 - size % 512) % 512;
    const char type = header[156];
    if (type == 'x') {
      if (size > (1u << 20)) return damage("pax header too large");
      std::string data(size, '\0');
      if (Error err = readFull(data.data(), data.size(), nullptr); !err.ok()) return err;
      if (Error err = skip(pad); !err.ok()) return err;
      paxName = paxPath(data);
      continue;
    }
    if (type != '0' && type != '\0' && type != '7') {
      // Directories, links, global headers and the like hold no dump data.
      if (Error err = skip(size + pad); !err.ok()) return err;
      paxName.clear();
      continue;
    }
    if (!paxName.empty()) {
      name_ = paxName;
    } else {
      const std::string prefix =
          std::memcmp(header + 257, "ustar", 5) == 0 ? cString(header + 345, 155) : "";
      name_ = prefix.empty() ? cString(header, 100) : prefix + "/" + cString(header, 100);
    }
    size_ = remaining_ = size;
    padding_ = pad;
    return true;
  }
}

Result<size_t> TarReader::Entry::Read(char* buf, size_t n) {
  TarReader& t = *tar_;
  if (t.remaining_ == 0) return size_t{0};
  Result<size_t> got = t.in_->Read(buf, static_cast<size_t>(std::min<uint64_t>(n, t.remaining_)));
  if (!got.ok()) return got;
  if (got.value() == 0) return t.damage("tar archive ends early");
  t.remaining_ -= got.value();
  t.offset_ += got.value();
  return got;
}

}  // namespace vardok
