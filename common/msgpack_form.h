// The MessagePack forms of the dump file: the writers of headers and texts, a growable
// byte buffer for them, and one bounded reader of the forms, shared by the codec and the
// dump file's readers. Everything is inline: the codec's speed depends on it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>

namespace commonpkg {

// ---- Writers: each puts a form at p, which has room for it, and returns its end. ----

// The size of a text's header (fix 0xa0, 0xd9, 0xda, 0xdb) for n bytes.
inline size_t TextHeaderSize(size_t n) { return n < 32 ? 1 : n <= 0xff ? 2 : n <= 0xffff ? 3 : 5; }

inline char* PutBig16(char* p, uint32_t v) {
  p[0] = static_cast<char>(v >> 8);
  p[1] = static_cast<char>(v);
  return p + 2;
}

inline char* PutBig32(char* p, uint32_t v) {
  p[0] = static_cast<char>(v >> 24);
  p[1] = static_cast<char>(v >> 16);
  p[2] = static_cast<char>(v >> 8);
  p[3] = static_cast<char>(v);
  return p + 4;
}

inline char* PutTextHeader(char* p, size_t n) {
  if (n < 32) {
    *p = static_cast<char>(0xa0 | n);
    return p + 1;
  }
  if (n <= 0xff) {
    p[0] = static_cast<char>(0xd9);
    p[1] = static_cast<char>(n);
    return p + 2;
  }
  if (n <= 0xffff) {
    *p = static_cast<char>(0xda);
    return PutBig16(p + 1, static_cast<uint32_t>(n));
  }
  *p = static_cast<char>(0xdb);
  return PutBig32(p + 1, static_cast<uint32_t>(n));
}

// The size of the header of a list (fix 0x90, 0xdc, 0xdd) or an object (fix 0x80, 0xde,
// 0xdf) of n elements or entries.
inline size_t ContainerHeaderSize(size_t n) { return n < 16 ? 1 : n <= 0xffff ? 3 : 5; }

inline char* PutContainerHeader(char* p, size_t n, bool object) {
  if (n < 16) {
    *p = static_cast<char>((object ? 0x80 : 0x90) | n);
    return p + 1;
  }
  if (n <= 0xffff) {
    *p = static_cast<char>(object ? 0xde : 0xdc);
    return PutBig16(p + 1, static_cast<uint32_t>(n));
  }
  *p = static_cast<char>(object ? 0xdf : 0xdd);
  return PutBig32(p + 1, static_cast<uint32_t>(n));
}

inline char* PutText(char* p, std::string_view s) {
  p = PutTextHeader(p, s.size());
  if (!s.empty()) std::memcpy(p, s.data(), s.size());
  return p + s.size();
}

// A growable byte buffer that does not zero what it hands out. Not thread-safe.
class Bytes {
 public:
  static constexpr size_t kSlack = 32;

  char* data() { return data_.get(); }
  size_t size() const { return size_; }
  size_t capacity() const { return cap_; }
  void clear() { size_ = 0; }
  void truncate(size_t n) { size_ = n; }
  // Empties the buffer and frees its storage.
  void release() {
    data_.reset();
    size_ = 0;
    cap_ = 0;
  }
  // Extends the buffer by n bytes and returns where they start.
  // At least kSlack bytes past the returned ones stay writable, for copies in whole words.
  char* grow(size_t n) {
    if (size_ + n + kSlack > cap_) reserve(size_ + n + kSlack);
    char* p = data_.get() + size_;
    size_ += n;
    return p;
  }
  // Opens a gap of n bytes at pos, moving what follows.
  void insertGap(size_t pos, size_t n) {
    grow(n);
    std::memmove(data_.get() + pos + n, data_.get() + pos, size_ - n - pos);
  }

 private:
  void reserve(size_t need) {
    size_t cap = std::max<size_t>(need, cap_ * 2);
    cap = std::max<size_t>(cap, 4096);
    std::unique_ptr<char[]> bigger(new char[cap]);
    if (size_ > 0) std::memcpy(bigger.get(), data_.get(), size_);
    data_ = std::move(bigger);
    cap_ = cap;
  }
  std::unique_ptr<char[]> data_;
  size_t size_ = 0;
  size_t cap_ = 0;
};

// ---- The reader ------------------------------------------------------------------------

// Walks the forms of one record, or of any value the codec writes, from a byte span that
// may end early. Each read that succeeds moves past its form. One that fails says
// whether the span ended inside the form (kNeedMore: the position stays where the form
// starts; read again with more bytes) or the bytes are not the expected form (kBad:
// offset() is where the damage starts and why() names what was expected there).
// Not thread-safe.
class MsgpackReader {
 public:
  enum class Status { kOk, kNeedMore, kBad };

  // Nesting deeper than this inside one value counts as damage.
  static constexpr int kMaxNesting = 1000;

  MsgpackReader(const char* data, size_t size)
      : start_(reinterpret_cast<const unsigned char*>(data)), p_(start_), end_(start_ + size) {}

  // Bytes read so far: where the next form starts, or where the damage is.
  size_t offset() const { return static_cast<size_t>(p_ - start_); }
  size_t left() const { return static_cast<size_t>(end_ - p_); }
  // What was expected where the last kBad was found.
  std::string_view why() const { return why_; }

  // A text (fix 0xa0, 0xd9, 0xda, 0xdb): its content into *out.
  Status Text(std::string_view* out) {
    if (left() < 1) return Status::kNeedMore;
    const unsigned char c = *p_;
    size_t header = 1, len = 0;
    if ((c & 0xe0) == 0xa0) {
      len = c & 0x1f;
    } else if (c == 0xd9 || c == 0xda || c == 0xdb) {
      const size_t width = c == 0xd9 ? 1 : c == 0xda ? 2 : 4;
      header = 1 + width;
      if (left() < header) return Status::kNeedMore;
      len = big(p_ + 1, width);
    } else {
      return bad("a text");
    }
    if (left() - header < len) return Status::kNeedMore;
    *out = std::string_view(reinterpret_cast<const char*>(p_ + header), len);
    p_ += header + len;
    return Status::kOk;
  }

  // The fix text that holds key (shorter than 32 bytes). A mismatch already visible in a
  // short span is damage, not a short read.
  Status Key(std::string_view key) {
    const size_t n = 1 + key.size();
    for (size_t i = 0; i < n && i < left(); ++i) {
      const unsigned char want =
          i == 0 ? static_cast<unsigned char>(0xa0 | key.size()) : key[i - 1];
      if (p_[i] != want) return bad("a key");
    }
    if (left() < n) return Status::kNeedMore;
    p_ += n;
    return Status::kOk;
  }

  // An unsigned integer in the fixed form marker (0xcc: 1 byte, 0xcd: 2, 0xce: 4).
  Status Uint(unsigned char marker, uint32_t* out) {
    const size_t width = marker == 0xcc ? 1 : marker == 0xcd ? 2 : 4;
    if (left() < 1) return Status::kNeedMore;
    if (*p_ != marker) return bad("an unsigned integer");
    if (left() < 1 + width) return Status::kNeedMore;
    *out = big(p_ + 1, width);
    p_ += 1 + width;
    return Status::kOk;
  }

  // One complete value of the forms the codec writes: nil, false, true, float 64, texts,
  // lists, and objects whose keys are texts.
  Status Value() {
    const unsigned char* const start = p_;
    const Status s = value(0);
    if (s == Status::kNeedMore) p_ = start;
    return s;
  }

 private:
  static uint32_t big(const unsigned char* p, size_t n) {
    uint32_t v = 0;
    for (size_t i = 0; i < n; ++i) v = (v << 8) | p[i];
    return v;
  }

  Status bad(std::string_view what) {
    why_ = what;
    return Status::kBad;
  }

  Status value(int depth) {
    if (left() < 1) return Status::kNeedMore;
    const unsigned char c = *p_;
    if (c == 0xc0 || c == 0xc2 || c == 0xc3) {
      ++p_;
      return Status::kOk;
    }
    if (c == 0xcb) {
      if (left() < 9) return Status::kNeedMore;
      p_ += 9;
      return Status::kOk;
    }
    if ((c & 0xe0) == 0xa0 || c == 0xd9 || c == 0xda || c == 0xdb) {
      std::string_view text;
      return Text(&text);
    }
    const bool object = (c & 0xf0) == 0x80 || c == 0xde || c == 0xdf;
    const bool list = (c & 0xf0) == 0x90 || c == 0xdc || c == 0xdd;
    if (!object && !list) return bad("a value");
    if (depth >= kMaxNesting) return bad("a value nested less deeply");
    uint32_t count = c & 0x0f;
    size_t header = 1;
    if (c == 0xde || c == 0xdc || c == 0xdf || c == 0xdd) {
      const size_t width = (c == 0xde || c == 0xdc) ? 2 : 4;
      header += width;
      if (left() < header) return Status::kNeedMore;
      count = big(p_ + 1, width);
    }
    p_ += header;
    for (uint32_t i = 0; i < count; ++i) {
      if (object) {
        std::string_view key;
        if (Status s = Text(&key); s != Status::kOk) return s;
      }
      if (Status s = value(depth + 1); s != Status::kOk) return s;
    }
    return Status::kOk;
  }

  const unsigned char* start_;
  const unsigned char* p_;
  const unsigned char* end_;
  std::string_view why_;
};

}  // namespace commonpkg
