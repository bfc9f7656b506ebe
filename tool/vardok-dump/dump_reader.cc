#include "tool/vardok-dump/dump_reader.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "common/json_text.h"

namespace vardok {
namespace {

// Deeper "ms" values are not something the service writes; they count as damage.
constexpr int kMaxNesting = 1000;

// A bounded cursor over the bytes of one pair. need is set with kNeedMore: the number of
// bytes from start the pair needs at least.
struct In {
  const unsigned char* p;
  const unsigned char* end;
  const unsigned char* start;
  std::string* why;
  size_t need = 0;

  size_t left() const { return static_cast<size_t>(end - p); }
  size_t at() const { return static_cast<size_t>(p - start); }
  PairStatus bad(std::string_view what) {
    *why = fmt::format("{} at byte +{}", what, at());
    return PairStatus::kBad;
  }
  // The bytes end n bytes too early for what starts at p.
  PairStatus more(uint64_t n) {
    need = static_cast<size_t>(std::min<uint64_t>(at() + n, SIZE_MAX));
    return PairStatus::kNeedMore;
  }
};

uint32_t big(const unsigned char* p, int n) {
  uint32_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}

// One MessagePack form of the kinds the service writes: nil, booleans, float 64, texts,
// lists and maps. Texts carry their bytes; lists and maps their element count.
struct Form {
  enum Kind { kNil, kFalse, kTrue, kFloat, kText, kList, kMap } kind = kNil;
  uint32_t count = 0;
  double number = 0;
  std::string_view text;
};

// The one reader of MessagePack forms in vardok-dump: reads the form at in.p (with a
// text's bytes) and moves past it; a list's or map's elements follow it. Anything but the
// forms above is kBad, with what the caller expected there.
PairStatus readForm(In& in, Form* f, std::string_view expected) {
  if (in.left() < 1) return in.more(1);
  const unsigned char c = *in.p;
  switch (c) {
    case 0xc0:
      f->kind = Form::kNil;
      ++in.p;
      return PairStatus::kOk;
    case 0xc2:
    case 0xc3:
      f->kind = c == 0xc2 ? Form::kFalse : Form::kTrue;
      ++in.p;
      return PairStatus::kOk;
    case 0xcb: {
      if (in.left() < 9) return in.more(9);
      const uint64_t bits = (uint64_t{big(in.p + 1, 4)} << 32) | big(in.p + 5, 4);
      std::memcpy(&f->number, &bits, 8);
      f->kind = Form::kFloat;
      in.p += 9;
      return PairStatus::kOk;
    }
    default:
      break;
  }
  size_t header = 1;
  uint32_t n = 0;
  if ((c & 0xe0) == 0xa0) {
    f->kind = Form::kText;
    n = c & 0x1f;
  } else if ((c & 0xf0) == 0x90 || (c & 0xf0) == 0x80) {
    f->kind = (c & 0xf0) == 0x80 ? Form::kMap : Form::kList;
    n = c & 0x0f;
  } else {
    int width = 0;
    switch (c) {
      case 0xd9:
        f->kind = Form::kText, width = 1;
        break;
      case 0xda:
        f->kind = Form::kText, width = 2;
        break;
      case 0xdb:
        f->kind = Form::kText, width = 4;
        break;
      case 0xdc:
        f->kind = Form::kList, width = 2;
        break;
      case 0xdd:
        f->kind = Form::kList, width = 4;
        break;
      case 0xde:
        f->kind = Form::kMap, width = 2;
        break;
      case 0xdf:
        f->kind = Form::kMap, width = 4;
        break;
      default:
        return in.bad(fmt::format("expected {}, found the byte {:02x}", expected, c));
    }
    header += static_cast<size_t>(width);
    if (in.left() < header) return in.more(header);
    n = big(in.p + 1, width);
  }
  if (f->kind == Form::kText) {
    if (in.left() - header < n) return in.more(uint64_t{header} + n);
    f->text = std::string_view(reinterpret_cast<const char*>(in.p + header), n);
    in.p += header + n;
    return PairStatus::kOk;
  }
  // Every element takes a byte at least, every map entry two: a count that cannot fit
  // is known at once, without walking the bytes that follow.
  const uint64_t least = uint64_t{header} + (f->kind == Form::kMap ? 2 * uint64_t{n} : n);
  f->count = n;
  if (in.left() < least) return in.more(least);
  in.p += header;
  return PairStatus::kOk;
}

void appendNumber(double d, std::string* out) {
  if (!std::isfinite(d)) {
    out->append("null");
  } else if (d == std::trunc(d)) {
    if (d == 0 && std::signbit(d)) {
      out->append("-0");
    } else if (std::fabs(d) < 9.2e18) {
      fmt::format_to(std::back_inserter(*out), "{}", static_cast<int64_t>(d));
    } else {
      fmt::format_to(std::back_inserter(*out), "{:.0f}", d);
    }
  } else {
    fmt::format_to(std::back_inserter(*out), "{}", d);
  }
}

// Walks one generic value: checks it, and appends it as JSON when json is set.
PairStatus walkValue(In& in, int depth, std::string* json) {
  Form f;
  if (PairStatus s = readForm(in, &f, "a value in \"ms\""); s != PairStatus::kOk) return s;
  switch (f.kind) {
    case Form::kNil:
      if (json) json->append("null");
      return PairStatus::kOk;
    case Form::kFalse:
      if (json) json->append("false");
      return PairStatus::kOk;
    case Form::kTrue:
      if (json) json->append("true");
      return PairStatus::kOk;
    case Form::kFloat:
      if (json) appendNumber(f.number, json);
      return PairStatus::kOk;
    case Form::kText:
      if (json) commonpkg::AppendJsonString(f.text, json);
      return PairStatus::kOk;
    case Form::kList:
    case Form::kMap:
      break;
  }
  if (depth >= kMaxNesting) return in.bad("nesting too deep");
  const bool map = f.kind == Form::kMap;
  if (json) json->push_back(map ? '{' : '[');
  for (uint32_t i = 0; i < f.count; ++i) {
    if (json && i > 0) json->push_back(',');
    if (map) {
      const unsigned char* const keyAt = in.p;
      Form key;
      if (PairStatus s = readForm(in, &key, "a text key"); s != PairStatus::kOk) return s;
      if (key.kind != Form::kText) {
        in.p = keyAt;
        return in.bad("expected a text key");
      }
      if (json) {
        commonpkg::AppendJsonString(key.text, json);
        json->push_back(':');
      }
    }
    if (PairStatus s = walkValue(in, depth + 1, json); s != PairStatus::kOk) return s;
  }
  if (json) json->push_back(map ? '}' : ']');
  return PairStatus::kOk;
}

PairStatus readText(In& in, std::string_view* out, std::string_view what) {
  const unsigned char* const at = in.p;
  Form f;
  if (PairStatus s = readForm(in, &f, what); s != PairStatus::kOk) return s;
  if (f.kind != Form::kText) {
    in.p = at;
    return in.bad(fmt::format("expected {}", what));
  }
  *out = f.text;
  return PairStatus::kOk;
}

PairStatus expectKey(In& in, std::string_view key) {
  const size_t n = 1 + key.size();
  const size_t have = std::min(n, in.left());
  // A mismatch already visible is damage, not a short read.
  for (size_t i = 0; i < have; ++i) {
    const unsigned char want = i == 0 ? static_cast<unsigned char>(0xa0 | key.size())
                                      : static_cast<unsigned char>(key[i - 1]);
    if (in.p[i] != want) return in.bad(fmt::format("expected the key \"{}\"", key));
  }
  if (have < n) return in.more(n);
  in.p += n;
  return PairStatus::kOk;
}

PairStatus readFixed(In& in, unsigned char marker, int width, uint32_t* out,
                     std::string_view what) {
  if (in.left() < 1) return in.more(1);
  if (*in.p != marker) return in.bad(fmt::format("expected {}", what));
  if (in.left() < 1 + static_cast<size_t>(width)) return in.more(1 + static_cast<size_t>(width));
  *out = big(in.p + 1, width);
  in.p += 1 + width;
  return PairStatus::kOk;
}

}  // namespace

PairStatus ParsePair(const char* data, size_t size, DumpRecord* rec, size_t* length,
                     std::string* why) {
  const auto* begin = reinterpret_cast<const unsigned char*>(data);
  In in{begin, begin + size, begin, why};
  auto result = [&](PairStatus s) {
    if (s == PairStatus::kNeedMore) *length = in.need;
    return s;
  };
  if (in.left() < 1) return result(in.more(1));
  if (*in.p != 0x86) return in.bad("expected a map of six entries");
  ++in.p;
  uint32_t from = 0, to = 0, porc = 0;
  PairStatus s;
  if ((s = expectKey(in, "t")) != PairStatus::kOk) return result(s);
  if ((s = readText(in, &rec->tid, "a text for \"t\"")) != PairStatus::kOk) return result(s);
  if ((s = expectKey(in, "tm")) != PairStatus::kOk) return result(s);
  if ((s = readText(in, &rec->time, "a text for \"tm\"")) != PairStatus::kOk) return result(s);
  if ((s = expectKey(in, "fr")) != PairStatus::kOk) return result(s);
  if ((s = readFixed(in, 0xcd, 2, &from, "uint 16 for \"fr\"")) != PairStatus::kOk) {
    return result(s);
  }
  if ((s = expectKey(in, "to")) != PairStatus::kOk) return result(s);
  if ((s = readFixed(in, 0xcd, 2, &to, "uint 16 for \"to\"")) != PairStatus::kOk) return result(s);
  if ((s = expectKey(in, "pc")) != PairStatus::kOk) return result(s);
  if ((s = readFixed(in, 0xcc, 1, &porc, "uint 8 for \"pc\"")) != PairStatus::kOk) {
    return result(s);
  }
  if ((s = expectKey(in, "ms")) != PairStatus::kOk) return result(s);
  if (in.left() < 1) return result(in.more(1));
  const unsigned char* ms = in.p;
  if (*in.p == 0xc0) {
    ++in.p;
    rec->message = {};
  } else {
    const unsigned char c = *in.p;
    if ((c & 0xf0) != 0x80 && c != 0xde && c != 0xdf) {
      return in.bad("expected nil or a map for \"ms\"");
    }
    if ((s = walkValue(in, 0, nullptr)) != PairStatus::kOk) return result(s);
    rec->message =
        std::string_view(reinterpret_cast<const char*>(ms), static_cast<size_t>(in.p - ms));
  }
  if ((s = expectKey(in, "$$")) != PairStatus::kOk) {
    if (s == PairStatus::kBad) {
      *why = fmt::format("expected the separator \"$$\" at byte +{}", in.p - begin);
    }
    return result(s);
  }
  rec->from = static_cast<uint16_t>(from);
  rec->to = static_cast<uint16_t>(to);
  rec->porc = static_cast<uint8_t>(porc);
  *length = in.at();
  return PairStatus::kOk;
}

namespace {

// Bytes read at a time when nothing asks for more.
constexpr size_t kReadAhead = size_t{1} << 20;

// The unread bytes of a source, [begin, end) of buf at source offset base + begin.
// Compacts only when the bytes already consumed are at least as many as those kept, so
// every byte is moved a bounded number of times on average.
class Window {
 public:
  explicit Window(ByteSource& src) : src_(src) {}

  const char* data() const { return buf_.data() + begin_; }
  size_t size() const { return end_ - begin_; }
  uint64_t offset() const { return base_ + begin_; }  // of data()[0] in the source
  bool eof() const { return eof_; }
  void Consume(size_t n) { begin_ += n; }

  // Reads until at least need bytes are unread, or the source ends, taking in up to want
  // bytes (at least need) as the reads bring them. The buffer grows with the bytes read,
  // never ahead of them: a damaged length may claim far more than the source holds.
  commonpkg::Error Fill(size_t need, size_t want) {
    want = std::max(need, want);
    reserve(std::min(want, std::max(2 * size(), size() + kReadAhead)));
    while (!eof_ && size() < need) {
      if (end_ == buf_.size()) reserve(std::min(need, 2 * size() + kReadAhead));
      commonpkg::Result<size_t> got = src_.Read(buf_.data() + end_, buf_.size() - end_);
      if (!got.ok()) return got.error();
      if (got.value() == 0) eof_ = true;
      end_ += got.value();
    }
    return commonpkg::Error();
  }

 private:
  // Room for n unread bytes.
  void reserve(size_t n) {
    if (buf_.size() - begin_ >= n) return;
    if (begin_ > 0 && (begin_ >= size() || buf_.size() >= n)) {
      std::memmove(buf_.data(), buf_.data() + begin_, size());
      base_ += begin_;
      end_ -= begin_;
      begin_ = 0;
    }
    if (buf_.size() - begin_ < n) buf_.resize(std::max(begin_ + n, buf_.size() + buf_.size() / 2));
  }

  ByteSource& src_;
  std::vector<char> buf_;
  size_t begin_ = 0, end_ = 0;
  uint64_t base_ = 0;
  bool eof_ = false;
};

}  // namespace

commonpkg::Error ReadPairs(ByteSource& src, const std::function<void(const DumpRecord&)>& onRecord,
                           const DamageFn& onDamage, size_t maxPair) {
  Window win(src);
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
        if (commonpkg::Error err = win.Fill(keep + 1, keep + kReadAhead); !err.ok()) return err;
        continue;
      }
      win.Consume(at);
    }
    if (win.size() == 0) {
      if (commonpkg::Error err = win.Fill(1, kReadAhead); !err.ok()) return err;
      if (win.size() == 0) return commonpkg::Error();
    }
    DumpRecord rec;
    size_t length = 0;
    // The parse never sees more than maxPair bytes, so what it finds does not depend on
    // how far the reads happened to get.
    PairStatus status = ParsePair(win.data(), std::min(win.size(), maxPair), &rec, &length, &why);
    if (status != PairStatus::kBad && length > maxPair) {
      status = PairStatus::kBad;
      why = fmt::format("record longer than {} bytes", maxPair);
    }
    if (status == PairStatus::kOk) {
      if (syncing) reportSkipped(win.offset(), true);
      onRecord(rec);
      win.Consume(length);
      continue;
    }
    if (status == PairStatus::kNeedMore && !win.eof()) {
      // Reading at least as much again as the pair already holds keeps a long pair that
      // arrives in small reads from being parsed once per read. A growing file gets no
      // such wait: its pair is parsed as soon as its bytes are there.
      const size_t need = src.Growing() ? length : std::max(length, 2 * win.size());
      if (commonpkg::Error err = win.Fill(need, win.size() + kReadAhead); !err.ok()) return err;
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
  out->append("{\"t\":");
  commonpkg::AppendJsonString(rec.tid, out);
  out->append(",\"tm\":");
  commonpkg::AppendJsonString(rec.time, out);
  fmt::format_to(std::back_inserter(*out), ",\"fr\":{},\"to\":{},\"pc\":{},\"ms\":", rec.from,
                 rec.to, rec.porc);
  if (rec.message.empty()) {
    out->append("null");
  } else {
    const auto* p = reinterpret_cast<const unsigned char*>(rec.message.data());
    std::string why;
    In in{p, p + rec.message.size(), p, &why};
    (void)walkValue(in, 0, out);  // checked when the pair was parsed
  }
  out->append("}\n");
}

}  // namespace vardok
