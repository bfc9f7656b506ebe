#include "tool/vardok-dump/dump_reader.h"

#include <fmt/compile.h>
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "common/json_text.h"
#include "common/msgpack_form.h"

namespace vardok {
namespace {

using commonpkg::MsgpackReader;
using Kind = MsgpackReader::Kind;
using Status = MsgpackReader::Status;

// Writes an integral double beyond int64 in full, digit for digit as "{:.0f}" does. The
// value is a 53-bit mantissa times a power of two: doubling it in steps of up to 2^29 over
// base-1e9 limbs takes a few hundred multiplications even at the largest double, where
// the general float formatter divides big numbers once per digit.
void appendBigIntegral(double d, std::string* out) {
  int exp = 0;
  const double fraction = std::frexp(std::fabs(d), &exp);  // |d| = fraction * 2^exp
  const auto mantissa = static_cast<uint64_t>(std::ldexp(fraction, 53));
  static constexpr uint64_t kBase = 1000000000;
  uint32_t limbs[40];  // little-endian; the largest double has 309 digits, 35 limbs
  size_t n = 0;
  for (uint64_t m = mantissa; m != 0; m /= kBase) limbs[n++] = static_cast<uint32_t>(m % kBase);
  for (int shift = exp - 53; shift > 0;) {
    const int step = std::min(shift, 29);  // a limb times 2^29 plus a carry fits in 64 bits
    uint64_t carry = 0;
    for (size_t i = 0; i < n; ++i) {
      const uint64_t v = (uint64_t{limbs[i]} << step) + carry;
      limbs[i] = static_cast<uint32_t>(v % kBase);
      carry = v / kBase;
    }
    for (; carry != 0; carry /= kBase) limbs[n++] = static_cast<uint32_t>(carry % kBase);
    shift -= step;
  }
  if (d < 0) out->push_back('-');
  fmt::format_to(std::back_inserter(*out), "{}", limbs[n - 1]);
  for (size_t i = n - 1; i-- > 0;) fmt::format_to(std::back_inserter(*out), "{:09}", limbs[i]);
}

// Compact JSON written into a buffer whose size is its room: each value first makes room
// for the most it can write, then writes without a check per byte or a call per piece.
class JsonWriter {
 public:
  // Writes into *room from at on, growing it as needed. With out, appends what it wrote
  // to *out once room holds a mebibyte, and at Finish, so a large value never sits in
  // full in both; without, what it wrote stays in *room, before Finish's result.
  JsonWriter(BufferString* room, size_t at, std::string* out = nullptr)
      : room_(*room), out_(out), at_(at) {}

  size_t Finish() {
    if (out_ == nullptr) return at_;
    out_->append(room_.data(), at_);
    at_ = 0;
    return 0;
  }

  void Put(std::string_view s) {
    std::memcpy(room(s.size()), s.data(), s.size());
    at_ += s.size();
  }
  void Put(char c) {
    *room(1) = c;
    ++at_;
  }

  // A JSON string; a long one a piece at a time, so its room stays small.
  void Text(std::string_view s) {
    if (s.size() <= kPiece) {
      wrote(commonpkg::PutJsonString(s, room(commonpkg::JsonStringBound(s.size()))));
      return;
    }
    Put('"');
    for (size_t at = 0; at < s.size();) {
      wrote(commonpkg::PutJsonChars(s, &at, std::min(s.size(), at + kPiece),
                                    room(commonpkg::JsonStringBound(kPiece))));
    }
    Put('"');
  }

  // The decimal digits of v, as "{}" formats them, without a formatting pass.
  void Integer(int64_t v) {
    const fmt::format_int digits(v);
    Put(std::string_view(digits.data(), digits.size()));
  }

  void Number(double d) {
    if (!std::isfinite(d)) {
      Put("null");
    } else if (d == std::trunc(d)) {
      if (d == 0 && std::signbit(d)) {
        Put("-0");
      } else if (std::fabs(d) < 9.2e18) {
        Integer(static_cast<int64_t>(d));
      } else {
        std::string digits;
        appendBigIntegral(d, &digits);
        Put(digits);
      }
    } else {
      // The shortest form that reads back as d: at most 24 characters, as in
      // -2.2250738585072014e-308.
      constexpr size_t kShortest = 32;
      wrote(fmt::format_to(room(kShortest), FMT_COMPILE("{}"), d));
    }
  }

  // A record's "ms" (MessagePack, checked when its pair was parsed), null when absent.
  // shallow: as ParsePair found it.
  void Message(std::string_view message, bool shallow) {
    if (message.empty()) {
      Put("null");
    } else if (shallow) {
      flatMessage(message);
    } else {
      MsgpackReader in(message.data(), message.size());
      (void)in.Walk(*this);  // checked when the pair was parsed
    }
  }

  // The walk's visitor.
  void Visit(const MsgpackReader::Form& f) {
    switch (f.kind) {
      case Kind::kNone:
      case Kind::kNil:
        Put("null");
        break;
      case Kind::kFalse:
        Put("false");
        break;
      case Kind::kTrue:
        Put("true");
        break;
      case Kind::kFloat:
        Number(f.number);
        break;
      case Kind::kText:
        Text(f.text);
        break;
      case Kind::kList:
        Put('[');
        break;
      case Kind::kObject:
        Put('{');
        break;
    }
  }
  void Key(uint32_t i, std::string_view key) {
    if (key.size() > kPiece) {
      if (i > 0) Put(',');
      Text(key);
      Put(':');
      return;
    }
    char* p = room(commonpkg::JsonStringBound(key.size()) + 2);
    if (i > 0) *p++ = ',';
    p = commonpkg::PutJsonString(key, p);
    *p++ = ':';
    wrote(p);
  }
  void Element(uint32_t i) {
    if (i > 0) Put(',');
  }
  void Close(const MsgpackReader::Form& f) { Put(f.kind == Kind::kObject ? '}' : ']'); }

 private:
  // Texts longer than this are written in pieces of it.
  static constexpr size_t kPiece = 4096;

  // A message ParsePair found shallow, in one pass over its bytes without the walk's
  // calls, as the walk would write it: the forms were checked then, so every length lies
  // within the bytes and every key is a text.
  void flatMessage(std::string_view message) {
    const auto* p = reinterpret_cast<const unsigned char*>(message.data());
    const unsigned char* const end = p + message.size();
    // The open lists and objects: the values each has left (an object's entries count
    // twice, a key where an even number is left), and those it had.
    struct Open {
      uint64_t left, count;
      bool object;
    };
    Open open[MsgpackReader::kShallow + 1];
    int depth = 0;
    open[0] = {1, 1, false};  // the message itself, as a list of one
    auto big = [&](size_t width) {
      uint64_t v = 0;
      for (size_t i = 1; i <= width; ++i) v = (v << 8) | p[i];
      return v;
    };
    for (;;) {
      while (open[depth].left == 0) {
        if (depth == 0) return;
        Put(open[depth].object ? '}' : ']');
        --depth;
      }
      Open& o = open[depth];
      const uint64_t i = o.count - o.left--;
      if (p >= end) return;  // cannot be: the forms were checked
      const unsigned char c = *p;
      std::string_view text;
      bool isText = true;
      if (c >= 0xa0 && c <= 0xbf) {
        text = std::string_view(reinterpret_cast<const char*>(p + 1), c & 0x1f);
        p += 1 + (c & 0x1f);
      } else if (c >= 0xd9 && c <= 0xdb) {
        const size_t width = c == 0xd9 ? 1 : c == 0xda ? 2 : 4;
        const uint64_t n = big(width);
        text = std::string_view(reinterpret_cast<const char*>(p + 1 + width), n);
        p += 1 + width + n;
      } else {
        isText = false;
      }
      if (o.object && i % 2 == 0) {
        Key(static_cast<uint32_t>(i / 2), text);  // a key is a text
        continue;
      }
      if (!o.object && i > 0) Put(',');
      if (isText) {
        Text(text);
      } else if (c == 0xcb) {
        const uint64_t bits = big(8);
        double d;
        std::memcpy(&d, &bits, 8);
        Number(d);
        p += 9;
      } else if (c == 0xc0 || c == 0xc2 || c == 0xc3) {
        Put(c == 0xc0 ? std::string_view("null") : c == 0xc2 ? "false" : "true");
        ++p;
      } else {
        const bool object = c < 0x90 || c >= 0xde;
        uint64_t n = 0;
        if (c >= 0x80 && c <= 0x9f) {
          n = c & 0x0f;
          ++p;
        } else {
          const size_t width = c == 0xdc || c == 0xde ? 2 : 4;
          n = big(width);
          p += 1 + width;
        }
        Put(object ? '{' : '[');
        open[++depth] = {n * (object ? 2 : 1), n * (object ? 2 : 1), object};
      }
    }
  }

  [[gnu::always_inline]] char* room(size_t n) {
    if (room_.size() - at_ < n) [[unlikely]]
      grow(n);
    return room_.data() + at_;
  }
  [[gnu::noinline]] void grow(size_t n) {
    constexpr size_t kHandedOn = size_t{1} << 20;
    if (out_ != nullptr && at_ >= kHandedOn) {
      Finish();
      if (room_.size() >= n) return;
    }
    // All the room the buffer already holds at once: it is filled only once.
    room_.resize(std::max({at_ + n, 2 * room_.size(), room_.capacity()}));
  }
  void wrote(char* end) { at_ = static_cast<size_t>(end - room_.data()); }

  BufferString& room_;
  std::string* const out_;
  size_t at_;
};

// Writes one value with a JsonWriter and appends it to *out. The room is the thread's,
// kept from value to value.
template <typename Write>
void appendWritten(std::string* out, const Write& write) {
  thread_local BufferString room;
  JsonWriter w(&room, 0, out);
  write(w);
  w.Finish();
}

void writeRecord(JsonWriter& w, const DumpRecord& rec) {
  w.Put("{\"t\":");
  w.Text(rec.tid);
  w.Put(",\"tm\":");
  w.Text(rec.time);
  w.Put(",\"fr\":");
  w.Integer(rec.from);
  w.Put(",\"to\":");
  w.Integer(rec.to);
  w.Put(",\"pc\":");
  w.Integer(rec.porc);
  w.Put(",\"ms\":");
  w.Message(rec.message, rec.shallow);
  w.Put("}\n");
}

// Reads the fields of one pair in turn and words the damage it finds: what was expected,
// and the byte of the pair where it starts.
class PairParser {
 public:
  PairParser(const char* data, size_t size, std::string* why)
      : data_(data), in_(data, size), why_(why) {}

  size_t at() const { return in_.offset(); }
  // With kNeedMore: the bytes from the start the pair needs at least.
  size_t need() const { return in_.need(); }

  // "fr", "to" and "pc" with their numbers and the key "ms", as the service writes them
  // (a2 'f' 'r' cd hi lo, a2 't' 'o' cd hi lo, a2 'p' 'c' cc n, a2 'm' 's'): one look at
  // 20 bytes where most pairs hold them so; false, having moved past nothing, otherwise.
  bool FixedFields(uint32_t* from, uint32_t* to, uint32_t* porc) {
    static constexpr unsigned char kForm[20] = {0xa2, 'f',  'r',  0xcd, 0,   0,    0xa2,
                                                't',  'o',  0xcd, 0,    0,   0xa2, 'p',
                                                'c',  0xcc, 0,    0xa2, 'm', 's'};
    static constexpr bool kData[20] = {false, false, false, false, true,  true,  false,
                                       false, false, false, true,  true,  false, false,
                                       false, false, true,  false, false, false};
    if (in_.left() < sizeof kForm) return false;
    const unsigned char* p = in_.here();
    for (size_t i = 0; i < sizeof kForm; ++i) {
      if (!kData[i] && p[i] != kForm[i]) return false;
    }
    *from = static_cast<uint32_t>(p[4] << 8 | p[5]);
    *to = static_cast<uint32_t>(p[10] << 8 | p[11]);
    *porc = p[16];
    in_.Advance(sizeof kForm);
    return true;
  }

  PairStatus Byte(unsigned char c, std::string_view what) {
    const Status s = in_.Byte(c);
    return s == Status::kBad ? bad(at(), "expected {}", what) : status(s);
  }

  PairStatus Key(std::string_view key) {
    const Status s = in_.Key(key);
    return s == Status::kBad ? bad(at(), "expected the key \"{}\"", key) : status(s);
  }

  PairStatus Uint(unsigned char marker, uint32_t* out, std::string_view what) {
    const Status s = in_.Uint(marker, out);
    return s == Status::kBad ? bad(at(), "expected {}", what) : status(s);
  }

  PairStatus Text(std::string_view* out, std::string_view what) {
    const size_t start = at();
    MsgpackReader::Form f;
    const Status s = in_.Head(&f);
    if (s == Status::kBad) {
      return bad(start, "expected {}, found the byte {:02x}", what, byteAt(start));
    }
    if (s == Status::kNeedMore) return PairStatus::kNeedMore;
    if (f.kind != Kind::kText) return bad(start, "expected {}", what);
    *out = f.text;
    return PairStatus::kOk;
  }

  // The value of "ms": nil, or an object checked to its end, whose bytes go to *out.
  PairStatus Message(std::string_view* out, bool* shallow) {
    const size_t start = at();
    MsgpackReader::Form f;
    const Kind kind = in_.Peek();
    if (kind == Kind::kNil || in_.left() < 1) {  // nil, or the bytes end before the value
      const Status s = in_.Head(&f);
      *out = {};
      return status(s);
    }
    if (kind != Kind::kObject) return bad(start, "expected nil or a map for \"ms\"");
    const Status s = in_.Value(shallow);
    if (s == Status::kOk) *out = std::string_view(data_ + start, at() - start);
    if (s != Status::kBad) return status(s);
    const size_t damage = at();
    if (in_.why() == MsgpackReader::kWantShallower) {
      // Shown past the header of the list or object nested too deeply.
      (void)in_.Head(&f);  // its header was read whole before its depth was checked
      return bad(at(), "nesting too deep");
    }
    if (in_.why() == MsgpackReader::kWantText) {
      if (in_.Peek() != Kind::kNone) return bad(damage, "expected a text key");
      return bad(damage, "expected a text key, found the byte {:02x}", byteAt(damage));
    }
    return bad(damage, "expected a value in \"ms\", found the byte {:02x}", byteAt(damage));
  }

  // The wording is made only when it is wanted: a search for the next pair after damage
  // tries every candidate and words none of them.
  template <typename... Args>
  PairStatus bad(size_t where, fmt::format_string<Args...> what, Args&&... args) {
    if (why_ != nullptr) {
      *why_ = fmt::format(what, std::forward<Args>(args)...);
      fmt::format_to(std::back_inserter(*why_), " at byte +{}", where);
    }
    return PairStatus::kBad;
  }

 private:
  static PairStatus status(Status s) {
    return s == Status::kOk         ? PairStatus::kOk
           : s == Status::kNeedMore ? PairStatus::kNeedMore
                                    : PairStatus::kBad;
  }

  unsigned byteAt(size_t where) const { return static_cast<unsigned char>(data_[where]); }

  const char* data_;
  MsgpackReader in_;
  std::string* why_;
};

}  // namespace

PairStatus ParsePair(const char* data, size_t size, DumpRecord* rec, size_t* length,
                     std::string* why) {
  PairParser in(data, size, why);
  auto result = [&](PairStatus s) {
    if (s == PairStatus::kNeedMore) *length = in.need();
    return s;
  };
  uint32_t from = 0, to = 0, porc = 0;
  PairStatus s;
  if ((s = in.Byte(0x86, "a map of six entries")) != PairStatus::kOk) return result(s);
  if ((s = in.Key("t")) != PairStatus::kOk) return result(s);
  if ((s = in.Text(&rec->tid, "a text for \"t\"")) != PairStatus::kOk) return result(s);
  if ((s = in.Key("tm")) != PairStatus::kOk) return result(s);
  if ((s = in.Text(&rec->time, "a text for \"tm\"")) != PairStatus::kOk) return result(s);
  if (!in.FixedFields(&from, &to, &porc)) {
    if ((s = in.Key("fr")) != PairStatus::kOk) return result(s);
    if ((s = in.Uint(0xcd, &from, "uint 16 for \"fr\"")) != PairStatus::kOk) return result(s);
    if ((s = in.Key("to")) != PairStatus::kOk) return result(s);
    if ((s = in.Uint(0xcd, &to, "uint 16 for \"to\"")) != PairStatus::kOk) return result(s);
    if ((s = in.Key("pc")) != PairStatus::kOk) return result(s);
    if ((s = in.Uint(0xcc, &porc, "uint 8 for \"pc\"")) != PairStatus::kOk) return result(s);
    if ((s = in.Key("ms")) != PairStatus::kOk) return result(s);
  }
  bool shallow = false;
  if ((s = in.Message(&rec->message, &shallow)) != PairStatus::kOk) return result(s);
  if ((s = in.Key("$$")) != PairStatus::kOk) {
    if (s == PairStatus::kBad && why != nullptr) {
      *why = fmt::format("expected the separator \"$$\" at byte +{}", in.at());
    }
    return result(s);
  }
  rec->from = static_cast<uint16_t>(from);
  rec->to = static_cast<uint16_t>(to);
  rec->porc = static_cast<uint8_t>(porc);
  rec->bytes = std::string_view(data, in.at());
  rec->shallow = shallow;
  *length = in.at();
  return PairStatus::kOk;
}

namespace {

// Bytes read at a time when nothing asks for more: from the first to the most, doubled
// each time a read fills all the room it was given. A short input (a small file, an
// entry, a fuzz input) so costs a small buffer, a long one soon reads in large blocks.
constexpr size_t kFirstReadAhead = 256;
constexpr size_t kReadAhead = size_t{1} << 20;

// The unread bytes of a source, [begin, end) of buf at source offset base + begin.
// Compacts only when the bytes already consumed are at least as many as those kept, so
// every byte is moved a bounded number of times on average.
class Window {
 public:
  Window(ByteSource& src, uint64_t base) : src_(src), base_(base) {
    // The thread's last window's buffer: a search reads many parts of its inputs, each
    // through a window of its own, and fresh memory costs a fault per page.
    Kept& kept = keptBuffer();
    buf_ = std::exchange(kept.buf, nullptr);
    cap_ = std::exchange(kept.cap, 0);
  }
  ~Window() {
    if (cap_ > kKeptBuffer) {
      FreeBuffer(buf_, cap_);
      return;
    }
    Kept& kept = keptBuffer();
    if (kept.buf != nullptr) FreeBuffer(kept.buf, kept.cap);
    kept.buf = buf_;
    kept.cap = cap_;
  }
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  const char* data() const { return buf_ + begin_; }
  size_t size() const { return end_ - begin_; }
  uint64_t offset() const { return base_ + begin_; }  // of data()[0] in the source
  bool eof() const { return eof_; }
  void Consume(size_t n) { begin_ += n; }

  // Reads until at least need bytes are unread, or the source ends, taking in up to the
  // read-ahead more as the reads bring them. The buffer grows with the bytes read, never
  // ahead of them: a damaged length may claim far more than the source holds.
  commonpkg::Error Fill(size_t need) {
    const size_t want = std::max(need, size() + readAhead_);
    reserve(std::min(want, std::max(2 * size(), size() + readAhead_)));
    while (!eof_ && size() < need) {
      if (end_ == cap_) reserve(std::min(need, 2 * size() + readAhead_));
      const size_t room = cap_ - end_;
      commonpkg::Result<size_t> got = src_.Read(buf_ + end_, room);
      if (!got.ok()) return got.error();
      if (got.value() == 0) eof_ = true;
      if (got.value() == room && readAhead_ < kReadAhead) readAhead_ *= 2;
      end_ += got.value();
    }
    return commonpkg::Error();
  }

 private:
  // Room for n unread bytes.
  void reserve(size_t n) {
    if (cap_ - begin_ >= n) return;
    if (begin_ > 0 && (begin_ >= size() || cap_ >= n)) {
      std::memmove(buf_, buf_ + begin_, size());
      base_ += begin_;
      end_ -= begin_;
      begin_ = 0;
    }
    if (cap_ - begin_ >= n) return;
    // Left uninitialised: only the bytes that reads bring are ever looked at.
    const size_t cap = BufferRoom(std::max(begin_ + n, cap_ + cap_ / 2));
    char* const grown = AllocateBuffer(cap);
    if (end_ > 0) std::memcpy(grown, buf_, end_);
    if (buf_ != nullptr) FreeBuffer(buf_, cap_);
    buf_ = grown;
    cap_ = cap;
  }

  // Buffers up to this size are kept for the thread's next window.
  static constexpr size_t kKeptBuffer = size_t{4} << 20;
  struct Kept {
    ~Kept() {
      if (buf != nullptr) FreeBuffer(buf, cap);
    }
    char* buf = nullptr;
    size_t cap = 0;
  };
  static Kept& keptBuffer() {
    thread_local Kept kept;
    return kept;
  }

  ByteSource& src_;
  char* buf_ = nullptr;
  size_t cap_ = 0;
  size_t begin_ = 0, end_ = 0;
  uint64_t base_ = 0;
  size_t readAhead_ = kFirstReadAhead;
  bool eof_ = false;
};

}  // namespace

commonpkg::Error ReadPairs(ByteSource& src, const std::function<void(const DumpRecord&)>& onRecord,
                           const DamageFn& onDamage, size_t maxPair, uint64_t startOffset) {
  Window win(src, startOffset);
  bool syncing = false;  // inside damaged bytes, looking for the next pair
  bool torn = false;     // the damage is a pair that runs past the end of src
  uint64_t damageAt = 0;
  size_t tornLength = 0;
  std::string damageWhy, why;

  auto reportSkipped = [&](uint64_t upTo, bool resumed) {
    if (torn && !resumed) {
      onDamage(damageAt, fmt::format("truncated record at byte {}: the file ends {} bytes into it",
                                     damageAt, upTo - damageAt));
    } else if (torn) {
      onDamage(damageAt, fmt::format("damaged data at byte {}: record of at least {} bytes runs "
                                     "past the end of the file; skipped {} bytes",
                                     damageAt, tornLength, upTo - damageAt));
    } else {
      onDamage(damageAt,
               fmt::format("damaged data at byte {}: {}; {} {} bytes", damageAt, damageWhy,
                           resumed ? "skipped" : "nothing readable in the last", upTo - damageAt));
    }
    syncing = false;
  };

  static constexpr std::string_view kPairStart{"\x86\xa1t", 3};
  for (;;) {
    if (syncing) {
      // Candidates start like every pair: the map header and the key "t".
      const std::string_view window(win.data(), win.size());
      const size_t at = window.find(kPairStart);
      if (at == std::string_view::npos) {
        const size_t keep = std::min(win.size(), kPairStart.size() - 1);
        if (win.eof()) {
          reportSkipped(win.offset() + win.size(), false);
          return commonpkg::Error();
        }
        win.Consume(win.size() - keep);
        if (commonpkg::Error err = win.Fill(keep + 1); !err.ok()) return err;
        continue;
      }
      win.Consume(at);
    }
    if (win.size() == 0) {
      if (commonpkg::Error err = win.Fill(1); !err.ok()) return err;
      if (win.size() == 0) return commonpkg::Error();
    }
    DumpRecord rec;
    size_t length = 0;
    // The parse never sees more than maxPair bytes, so what it finds does not depend on
    // how far the reads happened to get.
    PairStatus status = ParsePair(win.data(), std::min(win.size(), maxPair), &rec, &length,
                                  syncing ? nullptr : &why);
    if (status != PairStatus::kBad && length > maxPair) {
      status = PairStatus::kBad;
      if (!syncing) why = fmt::format("record longer than {} bytes", maxPair);
    }
    if (status == PairStatus::kOk) {
      if (syncing) reportSkipped(win.offset(), true);
      rec.offset = win.offset();
      rec.length = length;
      onRecord(rec);
      win.Consume(length);
      continue;
    }
    if (status == PairStatus::kNeedMore && !win.eof()) {
      // Reading at least as much again as the pair already holds keeps a long pair that
      // arrives in small reads from being parsed once per read. A growing file gets no
      // such wait: its pair is parsed as soon as its bytes are there.
      const size_t need = src.Growing() ? length : std::max(length, 2 * win.size());
      if (commonpkg::Error err = win.Fill(need); !err.ok()) return err;
      continue;
    }
    if (!syncing) {
      syncing = true;
      damageAt = win.offset();
      torn = status == PairStatus::kNeedMore;
      tornLength = length;
      damageWhy = why;
    }
    win.Consume(1);
  }
}

void AppendRecordJson(const DumpRecord& rec, std::string* out) {
  appendWritten(out, [&](JsonWriter& w) { writeRecord(w, rec); });
}

void PutRecordJson(const DumpRecord& rec, BufferString* block, size_t* used) {
  JsonWriter w(block, *used);
  writeRecord(w, rec);
  *used = w.Finish();
}

void AppendMessageJson(std::string_view message, std::string* out) {
  appendWritten(out, [&](JsonWriter& w) { w.Message(message, false); });
}

}  // namespace vardok
