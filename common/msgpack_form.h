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
#include <utility>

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

// A float 64 (0xcb), the double's bits most significant byte first.
inline char* PutFloat64(char* p, double d) {
  uint64_t bits;
  std::memcpy(&bits, &d, 8);
  bits = __builtin_bswap64(bits);
  p[0] = static_cast<char>(0xcb);
  std::memcpy(p + 1, &bits, 8);
  return p + 9;
}

inline char* PutText(char* p, std::string_view s) {
  p = PutTextHeader(p, s.size());
  if (!s.empty()) std::memcpy(p, s.data(), s.size());
  return p + s.size();
}

// A growable byte buffer that does not zero what it hands out. A copy holds the bytes
// only, without room to spare. Not thread-safe.
class Bytes {
 public:
  static constexpr size_t kSlack = 32;

  Bytes() = default;
  // A buffer that, once it grows, holds at least minCapacity bytes.
  explicit Bytes(size_t minCapacity) : minCap_(minCapacity) {}
  Bytes(const Bytes& other) : minCap_(other.minCap_) { assign(other.data(), other.size()); }
  Bytes& operator=(const Bytes& other) {
    if (this != &other) assign(other.data(), other.size());
    return *this;
  }
  // A moved-from buffer is empty and holds no storage.
  Bytes(Bytes&& other) noexcept
      : data_(std::move(other.data_)),
        size_(std::exchange(other.size_, 0)),
        cap_(std::exchange(other.cap_, 0)),
        minCap_(other.minCap_) {}
  Bytes& operator=(Bytes&& other) noexcept {
    data_ = std::move(other.data_);
    size_ = std::exchange(other.size_, 0);
    cap_ = std::exchange(other.cap_, 0);
    minCap_ = other.minCap_;
    return *this;
  }
  friend void swap(Bytes& a, Bytes& b) noexcept {
    std::swap(a.data_, b.data_);
    std::swap(a.size_, b.size_);
    std::swap(a.cap_, b.cap_);
    std::swap(a.minCap_, b.minCap_);
  }

  char* data() { return data_.get(); }
  const char* data() const { return data_.get(); }
  size_t size() const { return size_; }
  size_t capacity() const { return cap_; }
  bool empty() const { return size_ == 0; }
  std::string_view view() const { return {data_.get(), size_}; }
  void clear() { size_ = 0; }
  void truncate(size_t n) { size_ = n; }
  // Empties the buffer and frees its storage.
  void release() {
    data_.reset();
    size_ = 0;
    cap_ = 0;
  }
  // Replaces the content with the n bytes at p; grows to exactly n when it must.
  void assign(const char* p, size_t n) {
    if (n > cap_) {
      data_.reset(new char[n]);
      cap_ = n;
    }
    if (n > 0) std::memcpy(data_.get(), p, n);
    size_ = n;
  }
  // Equal content.
  bool operator==(const Bytes& other) const { return view() == other.view(); }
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
    cap = std::max<size_t>(cap, minCap_);
    std::unique_ptr<char[]> bigger(new char[cap]);
    if (size_ > 0) std::memcpy(bigger.get(), data_.get(), size_);
    data_ = std::move(bigger);
    cap_ = cap;
  }
  std::unique_ptr<char[]> data_;
  size_t size_ = 0;
  size_t cap_ = 0;
  size_t minCap_ = 4096;
};

// ---- The reader ------------------------------------------------------------------------

// Walks the forms of one record, or of any value the codec writes, from a byte span that
// may end early. Each read that succeeds moves past its form. One that fails says
// whether the span ended inside the form (kNeedMore: the position stays where the form
// starts, need() is how many bytes from the span's start it needs at least; read again
// with more bytes) or the bytes are not the expected form (kBad: offset() is where the
// damage starts and why() names what was expected there).
// Not thread-safe.
class MsgpackReader {
 public:
  enum class Status { kOk, kNeedMore, kBad };

  // The forms the codec writes; kNone for a byte that starts none of them.
  enum class Kind { kNone, kNil, kFalse, kTrue, kFloat, kText, kList, kObject };

  // One form as Head reads it: a text with its bytes, a float with its number, a list or
  // an object with its count of elements or entries.
  struct Form {
    Kind kind = Kind::kNone;
    uint32_t count = 0;
    double number = 0;
    std::string_view text;
  };

  // What why() names.
  static constexpr std::string_view kWantValue = "a value";
  static constexpr std::string_view kWantText = "a text";
  static constexpr std::string_view kWantShallower = "a value nested less deeply";

  // Nesting deeper than this inside one value counts as damage.
  static constexpr int kMaxNesting = 1000;

  MsgpackReader(const char* data, size_t size)
      : start_(reinterpret_cast<const unsigned char*>(data)), p_(start_), end_(start_ + size) {}

  // Bytes read so far: where the next form starts, or where the damage is.
  size_t offset() const { return static_cast<size_t>(p_ - start_); }
  size_t left() const { return static_cast<size_t>(end_ - p_); }
  // The bytes from the position on, and a move past n of them that were checked by hand.
  const unsigned char* here() const { return p_; }
  void Advance(size_t n) { p_ += std::min(n, left()); }
  // What was expected where the last kBad was found.
  std::string_view why() const { return why_; }
  // After kNeedMore: the bytes from the span's start that the read needs at least.
  size_t need() const { return need_; }

  // The kind of the form at the position, by its first byte; kNone when nothing is left.
  Kind Peek() const { return left() < 1 ? Kind::kNone : kindOf(*p_); }

  // The head of one form: a scalar or a text whole, a list or an object up to its first
  // element. Every element takes a byte at least and every entry two, so a count that
  // cannot fit in the span needs more at once, without walking what follows. Inlined
  // into every caller: each walk calls it once per form.
  [[gnu::always_inline]] Status Head(Form* f) {
    if (left() < 1) return more(1);
    const unsigned char c = *p_;
    size_t header = 1;
    uint32_t n = 0;
    if (c >= 0x80 && c <= 0xbf) {
      f->kind = c >= 0xa0 ? Kind::kText : c >= 0x90 ? Kind::kList : Kind::kObject;
      n = c & (c >= 0xa0 ? 0x1f : 0x0f);
    } else if (c >= 0xd9 && c <= 0xdf) {
      f->kind = c <= 0xdb ? Kind::kText : c <= 0xdd ? Kind::kList : Kind::kObject;
      // 0xd9: 1 byte of length; 0xda, 0xdc, 0xde: 2; 0xdb, 0xdd, 0xdf: 4.
      const size_t width = c == 0xd9 ? 1 : (c - 0xda) % 2 == 0 ? 2 : 4;
      header += width;
      if (left() < header) return more(header);
      n = big(p_ + 1, width);
    } else {
      f->kind = kindOf(c);
      if (f->kind == Kind::kNone) return bad(kWantValue);
      if (f->kind != Kind::kFloat) {
        ++p_;
        return Status::kOk;
      }
      if (left() < 9) return more(9);
      const uint64_t bits = (uint64_t{big(p_ + 1, 4)} << 32) | big(p_ + 5, 4);
      std::memcpy(&f->number, &bits, 8);
      p_ += 9;
      return Status::kOk;
    }
    if (f->kind == Kind::kText) {
      if (left() - header < n) return more(uint64_t{header} + n);
      f->text = std::string_view(reinterpret_cast<const char*>(p_ + header), n);
      p_ += header + n;
      return Status::kOk;
    }
    const uint64_t least = uint64_t{header} + (f->kind == Kind::kObject ? 2 * uint64_t{n} : n);
    if (left() < least) return more(least);
    f->count = n;
    p_ += header;
    return Status::kOk;
  }

  // A text (fix 0xa0, 0xd9, 0xda, 0xdb): its content into *out.
  [[gnu::always_inline]] Status Text(std::string_view* out) {
    if (left() < 1) return more(1);
    if (Peek() != Kind::kText) return bad(kWantText);
    Form f;
    const Status s = Head(&f);
    if (s == Status::kOk) *out = f.text;
    return s;
  }

  // The fix text that holds key (shorter than 32 bytes). A mismatch already visible in a
  // short span is damage, not a short read.
  Status Key(std::string_view key) {
    return match(static_cast<unsigned char>(0xa0 | key.size()), key, "a key");
  }

  // The one-byte form c, such as the header of an object of a known count, like Key.
  Status Byte(unsigned char c) { return match(c, {}, "a header"); }

  // An unsigned integer in the fixed form marker (0xcc: 1 byte, 0xcd: 2, 0xce: 4).
  Status Uint(unsigned char marker, uint32_t* out) {
    const size_t width = marker == 0xcc ? 1 : marker == 0xcd ? 2 : 4;
    if (left() < 1) return more(1);
    if (*p_ != marker) return bad("an unsigned integer");
    if (left() < 1 + width) return more(1 + width);
    *out = big(p_ + 1, width);
    p_ += 1 + width;
    return Status::kOk;
  }

  // One complete value of the forms the codec writes: nil, false, true, float 64, texts,
  // lists, and objects whose keys are texts. With shallow, also whether it nests less
  // than kShallow deep and so was read in one pass (see skipShallow).
  static constexpr int kShallow = 64;
  Status Value(bool* shallow = nullptr) {
    const bool once = skipShallow();
    if (shallow != nullptr) *shallow = once;
    if (once) return Status::kOk;
    Skip skip;
    return Walk(skip);
  }

  // Value, telling v of each form in file order: v.Visit(f) for every value (a list or an
  // object before its elements), v.Key(i, key) before the value of an object's entry i,
  // v.Element(i) before a list's element i, and v.Close(f) after a list's or object's last.
  template <typename Visitor>
  Status Walk(Visitor& v) {
    const unsigned char* const start = p_;
    const Status s = walk(v, 0);
    if (s == Status::kNeedMore) p_ = start;
    return s;
  }

 private:
  // Moves past one value of the codec's forms that the span holds whole and that nests
  // less than kShallow deep, without the walk's calls; false, with the position where it
  // was, for anything else, which the walk then reads and names. Every record's message
  // is checked so.
  bool skipShallow() {
    const unsigned char* p = p_;
    // The list or object being read: the values it has left (an object's entries count
    // twice, key and value, read in one step), and those around it.
    uint64_t left = 1;
    bool object = false;
    uint64_t outerLeft[kShallow];
    bool outerObject[kShallow];
    int depth = 0;
    for (;;) {
      while (left == 0) {
        if (depth == 0) {
          p_ = p;
          return true;
        }
        --depth;
        left = outerLeft[depth];
        object = outerObject[depth];
      }
      if (object) {
        // An entry: its key, a text, then its value below.
        if (p == end_) return false;
        const unsigned char k = *p;
        size_t size = 1 + (k & 0x1f);
        if (k < 0xa0 || k > 0xbf) {
          if (k < 0xd9 || k > 0xdb) return false;
          const size_t width = k == 0xd9 ? 1 : k == 0xda ? 2 : 4;
          if (static_cast<size_t>(end_ - p) <= width) return false;
          size = 1 + width + big(p + 1, width);
        }
        if (static_cast<size_t>(end_ - p) < size) return false;
        p += size;
        left -= 2;
      } else {
        --left;
      }
      if (p == end_) return false;
      const unsigned char c = *p;
      if (c >= 0xa0 && c <= 0xbf) {  // most values: a short text
        const size_t size = 1 + (c & 0x1f);
        if (static_cast<size_t>(end_ - p) < size) return false;
        p += size;
        continue;
      }
      uint64_t size = 1, n = 0;
      if (c >= 0xd9 && c <= 0xdb) {
        const size_t width = c == 0xd9 ? 1 : c == 0xda ? 2 : 4;
        if (static_cast<size_t>(end_ - p) <= width) return false;
        size += width + big(p + 1, width);
      } else if (c >= 0x80 && c <= 0x9f) {
        n = (c & 0x0f) * (c < 0x90 ? 2 : 1);
      } else if (c >= 0xdc && c <= 0xdf) {
        const size_t width = c == 0xdc || c == 0xde ? 2 : 4;
        if (static_cast<size_t>(end_ - p) <= width) return false;
        size += width;
        n = uint64_t{big(p + 1, width)} * (c >= 0xde ? 2 : 1);
      } else if (c == 0xcb) {
        size = 9;
      } else if (c != 0xc0 && c != 0xc2 && c != 0xc3) {
        return false;
      }
      if (static_cast<uint64_t>(end_ - p) < size) return false;
      p += size;
      if ((c >= 0x80 && c <= 0x9f) || (c >= 0xdc && c <= 0xdf)) {
        if (depth + 1 == kShallow) return false;
        outerLeft[depth] = left;
        outerObject[depth] = object;
        ++depth;
        left = n;
        object = c < 0x90 || c >= 0xde;
      }
    }
  }

  struct Skip {
    void Visit(const Form&) {}
    void Key(uint32_t, std::string_view) {}
    void Element(uint32_t) {}
    void Close(const Form&) {}
  };

  static Kind kindOf(unsigned char c) {
    if (c >= 0x80 && c <= 0x8f) return Kind::kObject;
    if (c >= 0x90 && c <= 0x9f) return Kind::kList;
    if (c >= 0xa0 && c <= 0xbf) return Kind::kText;
    switch (c) {
      case 0xc0:
        return Kind::kNil;
      case 0xc2:
        return Kind::kFalse;
      case 0xc3:
        return Kind::kTrue;
      case 0xcb:
        return Kind::kFloat;
      case 0xd9:
      case 0xda:
      case 0xdb:
        return Kind::kText;
      case 0xdc:
      case 0xdd:
        return Kind::kList;
      case 0xde:
      case 0xdf:
        return Kind::kObject;
      default:
        return Kind::kNone;
    }
  }

  static uint32_t big(const unsigned char* p, size_t n) {
    uint32_t v = 0;
    for (size_t i = 0; i < n; ++i) v = (v << 8) | p[i];
    return v;
  }

  Status bad(std::string_view what) {
    why_ = what;
    return Status::kBad;
  }

  Status match(unsigned char first, std::string_view rest, std::string_view what) {
    const size_t n = 1 + rest.size();
    for (size_t i = 0; i < n && i < left(); ++i) {
      const unsigned char want = i == 0 ? first : static_cast<unsigned char>(rest[i - 1]);
      if (p_[i] != want) return bad(what);
    }
    if (left() < n) return more(n);
    p_ += n;
    return Status::kOk;
  }

  // The span ends n bytes too early for the form at the position.
  Status more(uint64_t n) {
    need_ = static_cast<size_t>(std::min<uint64_t>(offset() + n, SIZE_MAX));
    return Status::kNeedMore;
  }

  template <typename Visitor>
  Status walk(Visitor& v, int depth) {
    const unsigned char* const at = p_;
    Form f;
    if (Status s = Head(&f); s != Status::kOk) return s;
    const bool object = f.kind == Kind::kObject;
    const bool container = object || f.kind == Kind::kList;
    if (container && depth >= kMaxNesting) {
      p_ = at;
      return bad(kWantShallower);
    }
    v.Visit(f);
    if (!container) return Status::kOk;
    for (uint32_t i = 0; i < f.count; ++i) {
      if (object) {
        const unsigned char* const keyAt = p_;
        Form key;
        const Status s = Head(&key);
        if (s == Status::kNeedMore) return s;
        if (s == Status::kBad || key.kind != Kind::kText) {
          p_ = keyAt;
          return bad(kWantText);
        }
        v.Key(i, key.text);
      } else {
        v.Element(i);
      }
      if (Status s = walk(v, depth + 1); s != Status::kOk) return s;
    }
    v.Close(f);
    return Status::kOk;
  }

  const unsigned char* start_;
  const unsigned char* p_;
  const unsigned char* end_;
  std::string_view why_;
  size_t need_ = 0;
};

}  // namespace commonpkg
