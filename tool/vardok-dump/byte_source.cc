#include "tool/vardok-dump/byte_source.h"

#include <fcntl.h>
#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace vardok {

using commonpkg::Error;
using commonpkg::Result;

uint32_t Crc32(std::string_view data, uint32_t crc) {
  return crc32_gzip_refl(crc, reinterpret_cast<const unsigned char*>(data.data()), data.size());
}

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

namespace {

// Recording inflates into a buffer of its own: the window of an access point is the
// output before it, which the caller may already have taken.
constexpr size_t kWindow = size_t{1} << 15;
constexpr size_t kHistory = kWindow + (size_t{1} << 18);
// Room for each call while recording: with less, ISA-L parks output in its own buffer,
// and a block boundary with output pending there is no access point.
constexpr size_t kMinRoom = size_t{1} << 16;
// Bytes per call while looking for a block boundary. ISA-L has no way to stop at one;
// it stops inside a block header when the input runs out there, so the input goes in
// slices shorter than a header. Each call costs ISA-L a shift of its 32 KiB history, so
// the hunt starts with slices shorter than the dynamic headers of text (their code
// lengths take some 60 to 120 bytes); a shorter header passes unseen and the next block
// serves. Where none was seen after kCoarseHunt bytes of input, slices shorter than any
// header follow: a dynamic one takes more than 6 bytes, a stored one more than 4, and a
// fixed one (3 bits) is seen only by chance.
constexpr uint32_t kHuntSlice = 64;
constexpr uint32_t kFineHuntSlice = 4;
constexpr uint64_t kCoarseHunt = uint64_t{1} << 16;
// Bytes per call while a distance may reach back before the output: few enough that
// ISA-L decodes them on its checked path (see inflateStep).
constexpr uint32_t kCheckedSlice = 8;

// zlib's texts where ISA-L's code means the same fault, so that reports read as before.
// ISA-L checks the trailer's CRC-32 and length with one code.
std::string damageText(int rc) {
  switch (rc) {
    case ISAL_INVALID_BLOCK:
      return "invalid block type";
    case ISAL_INVALID_SYMBOL:
      return "invalid literal/length code";
    case ISAL_INVALID_LOOKBACK:
      return "invalid distance too far back";
    case ISAL_INCORRECT_CHECKSUM:
      return "incorrect data check";
    default:
      return "inflate failed (" + std::to_string(rc) + ")";
  }
}

}  // namespace

// ISA-L's stream and its input window. The buffered input is st.next_in/st.avail_in.
struct GzipSource::Stream {
  inflate_state st;
  bool live = false;
  bool outFull = false;    // the last call filled its room: call again before reading input
  bool drained = false;    // the last call took all the input it was given
  bool needHeader = true;  // a member starts: its gzip header is read first
  char in[1 << 16];
  std::unique_ptr<char[]> history;  // recording only: output, kWindow of it before handed
  size_t historyEnd = 0, handed = 0;
  std::string tail;  // output that was still in ISA-L's buffer at damage
  size_t tailAt = 0;
};

GzipSource::GzipSource(ByteSource* in, PointRecorder recorder)
    : in_(in), stream_(std::make_unique<Stream>()), recorder_(std::move(recorder)) {}

GzipSource::GzipSource(ByteSource* in, AccessPoint point)
    : in_(in), stream_(std::make_unique<Stream>()), from_(std::move(point)) {}

GzipSource::~GzipSource() = default;

Error GzipSource::start() {
  Stream& s = *stream_;
  isal_inflate_init(&s.st);
  s.live = true;
  // The gzip trailer is checked; the header is read here (readHeader). From an access
  // point raw deflate, as the point lies inside the member, past its header.
  s.st.crc_flag = from_ ? ISAL_DEFLATE : ISAL_GZIP_NO_HDR_VER;
  s.needHeader = !from_;
  s.st.next_in = reinterpret_cast<uint8_t*>(s.in);
  s.st.avail_in = 0;
  if (recorder_.onPoint) s.history = std::make_unique<char[]>(kHistory);
  if (!from_) return Error();
  if (const uint32_t bits = from_->bits; bits > 0) {
    char c = 0;
    Result<size_t> got = in_->Read(&c, 1);
    if (!got.ok()) return got.error();
    if (got.value() == 0) {
      damaged_ = true;
      return Error::Text("gzip stream ends early");
    }
    // ISA-L takes the low bits of read_in first: the point's bits are the byte's high ones.
    s.st.read_in = static_cast<unsigned char>(c) >> (8 - bits);
    s.st.read_in_length = static_cast<int32_t>(bits);
  }
  std::string& window = from_->window;
  const size_t keep = std::min(window.size(), kWindow);
  if (keep > 0 &&
      isal_inflate_set_dict(&s.st, reinterpret_cast<uint8_t*>(window.data() + window.size() - keep),
                            static_cast<uint32_t>(keep)) != COMP_OK) {
    return Error::Text("cannot set the gzip window");
  }
  from_->window = std::string();  // ISA-L holds its own copy
  return Error();
}

Result<size_t> GzipSource::Read(char* buf, size_t n) {
  Stream& s = *stream_;
  if (!s.live) startError_ = start();
  if (!startError_.ok()) return startError_;
  const bool recording = recorder_.onPoint && !readOn_;
  for (;;) {
    if (s.handed < s.historyEnd) {
      const size_t k = std::min(n, s.historyEnd - s.handed);
      std::memcpy(buf, s.history.get() + s.handed, k);
      s.handed += k;
      return k;
    }
    if (s.tailAt < s.tail.size()) {
      const size_t k = std::min(n, s.tail.size() - s.tailAt);
      std::memcpy(buf, s.tail.data() + s.tailAt, k);
      s.tailAt += k;
      return k;
    }
    if (done_) break;
    if (!recording) {
      Result<size_t> got = inflateStep(reinterpret_cast<uint8_t*>(buf), n, UINT32_MAX);
      if (!got.ok()) return got;
      if (got.value() > 0) return got;
      continue;
    }
    if (kHistory - s.historyEnd < kMinRoom) {
      const size_t keep = std::min(s.historyEnd, kWindow);
      std::memmove(s.history.get(), s.history.get() + s.historyEnd - keep, keep);
      s.historyEnd = s.handed = keep;
    }
    const auto due = [&] { return !havePoint_ || totalOut_ - lastPoint_ >= recorder_.span; };
    if (!due()) huntFrom_ = totalIn_;
    uint32_t slice = totalIn_ - huntFrom_ < kCoarseHunt ? kHuntSlice : kFineHuntSlice;
    if (!due()) {
      // Short of the span, input for about a quarter of what is left of it at the ratio
      // so far: a call that ran past the span would pass block boundaries unseen.
      const double left = static_cast<double>(lastPoint_ + recorder_.span - totalOut_);
      const double ratio =
          std::min(1.0, static_cast<double>(totalIn_) / static_cast<double>(totalOut_ + 1));
      slice = static_cast<uint32_t>(std::clamp(left * ratio / 4, double{kHuntSlice}, 65536.0));
    }
    Result<size_t> got = inflateStep(reinterpret_cast<uint8_t*>(s.history.get() + s.historyEnd),
                                     kHistory - s.historyEnd, slice);
    if (!got.ok()) return got;
    s.historyEnd += got.value();
    totalOut_ += got.value();
    // Stopped inside a block header for want of input, with all output before it written:
    // a block boundary.
    if (due() && !done_ && s.drained && s.st.block_state == ISAL_BLOCK_HDR &&
        s.st.tmp_out_valid == s.st.tmp_out_processed) {
      notePoint();
    }
  }
  if (!end_.ok()) {
    damaged_ = true;
    return end_;
  }
  return size_t{0};
}

Result<size_t> GzipSource::inflateStep(uint8_t* out, size_t room, uint32_t slice) {
  Stream& s = *stream_;
  inflate_state& st = s.st;
  if (s.needHeader) {
    if (Error err = readHeader(); !err.ok()) return err;
    s.needHeader = false;
    // The first block starts right after the header of the first member.
    if (recorder_.onPoint && !readOn_ && !havePoint_) notePoint();
  }
  if (st.avail_in == 0 && !s.outFull) {
    Result<size_t> got = in_->Read(s.in, sizeof s.in);
    if (!got.ok()) return got.error();
    if (got.value() == 0) {
      damaged_ = true;
      return Error::Text("gzip stream ends early");
    }
    st.next_in = reinterpret_cast<uint8_t*>(s.in);
    st.avail_in = static_cast<uint32_t>(got.value());
  }
  // While a member's output and the window before it are shorter than a deflate
  // window, a distance may reach back before them. ISA-L's fast loop copies such a match
  // into the output and only then reports the damage, where zlib reports it first: input
  // in short slices keeps ISA-L on its checked path until then.
  if (st.dict_length + st.total_out < kWindow) slice = std::min(slice, kCheckedSlice);
  const uint32_t given = std::min(st.avail_in, slice);
  const uint32_t held = st.avail_in - given;
  const uint32_t space = static_cast<uint32_t>(std::min<size_t>(room, 1u << 30));
  st.avail_in = given;
  st.next_out = out;
  st.avail_out = space;
  const int rc = isal_inflate(&st);
  s.drained = st.avail_in == 0;
  totalIn_ += given - st.avail_in;
  st.avail_in += held;
  const size_t produced = space - st.avail_out;
  s.outFull = st.avail_out == 0;
  if (rc != ISAL_DECOMP_OK) {
    // The bytes inflated before the damage are handed out first, also those ISA-L
    // inflated into its own buffer and had no room left to copy: what comes out before
    // damage does not depend on the size of the reads.
    s.tail.assign(reinterpret_cast<const char*>(st.tmp_out_buffer) + st.tmp_out_processed,
                  static_cast<size_t>(std::max(0, st.tmp_out_valid - st.tmp_out_processed)));
    done_ = true;
    end_ = Error::Text("damaged gzip data: " + damageText(rc));
  } else if (st.block_state == ISAL_BLOCK_FINISH && from_) {
    // A read from an access point ends with its member.
    done_ = true;
  } else if (st.block_state == ISAL_BLOCK_FINISH) {
    // ISA-L hands back the input it read ahead past the trailer, so totalIn_ stands
    // right after the member. Another member may follow; anything else after the last
    // member is damage, as it may be a member whose head was overwritten, and its records
    // would go unseen.
    if (Error err = fillAtLeast(2); !err.ok()) return err;
    const bool more = st.avail_in >= 2 && st.next_in[0] == 0x1f && st.next_in[1] == 0x8b;
    const bool recording = recorder_.onPoint && !readOn_;
    if (more && !recording) {
      restartMember();
    } else {
      done_ = true;
      moreMembers_ = more;
      if (!more && st.avail_in > 0) {
        end_ = Error::Text("data after the end of the gzip stream at byte " +
                           std::to_string(totalIn_));
      }
    }
  }
  return produced;
}

void GzipSource::restartMember() {
  inflate_state& st = stream_->st;
  // The reset keeps the buffered input, which holds the next member.
  isal_inflate_reset(&st);
  st.crc_flag = ISAL_GZIP_NO_HDR_VER;
  stream_->outFull = false;
  stream_->needHeader = true;
}

Result<int> GzipSource::headerByte(std::string* head) {
  inflate_state& st = stream_->st;
  if (st.avail_in == 0) {
    if (Error err = fillAtLeast(1); !err.ok()) return err;
    if (st.avail_in == 0) return -1;
  }
  const uint8_t b = *st.next_in++;
  --st.avail_in;
  ++totalIn_;
  head->push_back(static_cast<char>(b));
  return b;
}

// The gzip header is read here, not by ISA-L, which checks the header's CRC only when
// the whole header comes in one piece, and lets reserved flags pass; the texts are
// zlib's.
Error GzipSource::readHeader() {
  std::string head;
  auto damage = [&](const char* what) {
    damaged_ = true;
    done_ = true;
    end_ = Error::Text(std::string("damaged gzip data: ") + what);
    return end_;
  };
  // The header's next n bytes, or up to a NUL when n is 0.
  auto take = [&](size_t n) {
    for (size_t i = 0; n == 0 || i < n; ++i) {
      Result<int> b = headerByte(&head);
      if (!b.ok()) return b.error();
      if (b.value() < 0) {
        damaged_ = true;
        return Error::Text("gzip stream ends early");
      }
      if (n == 0 && b.value() == 0) break;
    }
    return Error();
  };
  auto at = [&](size_t i) { return static_cast<unsigned char>(head[i]); };
  if (Error err = take(2); !err.ok()) return err;
  if (at(0) != 0x1f || at(1) != 0x8b) return damage("incorrect header check");
  if (Error err = take(2); !err.ok()) return err;
  if (at(2) != 8) return damage("unknown compression method");
  const unsigned flags = at(3);
  if (flags & 0xe0) return damage("unknown header flags set");
  if (Error err = take(6); !err.ok()) return err;  // time, extra flags, system
  if (flags & 0x04) {
    if (Error err = take(2); !err.ok()) return err;
    const size_t extra = at(head.size() - 2) | (size_t{at(head.size() - 1)} << 8);
    if (extra > 0) {
      if (Error err = take(extra); !err.ok()) return err;
    }
  }
  for (const unsigned text : {0x08u, 0x10u}) {  // name, comment
    if (flags & text) {
      if (Error err = take(0); !err.ok()) return err;
    }
  }
  if (flags & 0x02) {
    const uint32_t crc =
        crc32_gzip_refl(0, reinterpret_cast<const uint8_t*>(head.data()), head.size()) & 0xffff;
    if (Error err = take(2); !err.ok()) return err;
    if ((at(head.size() - 2) | (uint32_t{at(head.size() - 1)} << 8)) != crc) {
      return damage("header crc mismatch");
    }
  }
  return Error();
}

Error GzipSource::fillAtLeast(size_t n) {
  Stream& s = *stream_;
  if (s.st.avail_in >= n) return Error();
  // What is left moves to the front, and the rest of the buffer fills behind it.
  std::memmove(s.in, s.st.next_in, s.st.avail_in);
  s.st.next_in = reinterpret_cast<uint8_t*>(s.in);
  while (s.st.avail_in < n) {
    Result<size_t> got = in_->Read(s.in + s.st.avail_in, sizeof s.in - s.st.avail_in);
    if (!got.ok()) return got.error();
    if (got.value() == 0) break;
    s.st.avail_in += static_cast<uint32_t>(got.value());
  }
  return Error();
}

void GzipSource::ReadOn() {
  if (!done_ || !moreMembers_ || !stream_->live) return;
  readOn_ = true;
  done_ = moreMembers_ = false;
  restartMember();
}

void GzipSource::notePoint() {
  const Stream& s = *stream_;
  // The header starts read_in_length bits before the bytes ISA-L has taken but not yet
  // decoded (tmp_in_buffer holds those of the header read so far).
  const uint64_t bit = (totalIn_ - static_cast<uint64_t>(s.st.tmp_in_size)) * 8 -
                       static_cast<uint64_t>(s.st.read_in_length);
  AccessPoint p;
  p.out = totalOut_;
  p.in = (bit + 7) / 8;
  p.bits = static_cast<uint32_t>((8 - bit % 8) % 8);
  const size_t have = std::min(s.historyEnd, kWindow);
  p.window.assign(s.history.get() + s.historyEnd - have, have);
  havePoint_ = true;
  lastPoint_ = totalOut_;
  recorder_.onPoint(std::move(p));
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
