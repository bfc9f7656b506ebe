#include "tool/vardok-dump/dump_reader.h"

#include <fmt/format.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "common/json_text.h"

namespace vardok {
namespace {

// Deeper "ms" values are not something the service writes; they count as damage.
constexpr int kMaxNesting = 1000;

// A bounded cursor over the bytes of one pair.
struct In {
  const unsigned char* p;
  const unsigned char* end;
  const unsigned char* start;
  std::string* why;

  size_t left() const { return static_cast<size_t>(end - p); }
  PairStatus bad(std::string_view what) {
    *why = fmt::format("{} at byte +{}", what, p - start);
    return PairStatus::kBad;
  }
};

uint32_t big(const unsigned char* p, int n) {
  uint32_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}

PairStatus readText(In& in, std::string_view* out, std::string_view what) {
  if (in.left() < 1) return PairStatus::kNeedMore;
  const unsigned char c = *in.p;
  size_t header = 1, len = 0;
  if ((c & 0xe0) == 0xa0) {
    len = c & 0x1f;
  } else if (c == 0xd9 || c == 0xda || c == 0xdb) {
    const int width = c == 0xd9 ? 1 : c == 0xda ? 2 : 4;
    header = 1 + static_cast<size_t>(width);
    if (in.left() < header) return PairStatus::kNeedMore;
    len = big(in.p + 1, width);
  } else {
    return in.bad(fmt::format("expected {}", what));
  }
  if (in.left() - header < len) return PairStatus::kNeedMore;
  *out = std::string_view(reinterpret_cast<const char*>(in.p + header), len);
  in.p += header + len;
  return PairStatus::kOk;
}

PairStatus expectKey(In& in, std::string_view key) {
  const size_t n = 1 + key.size();
  if (in.left() < n) {
    // A mismatch already visible is damage, not a short read.
    for (size_t i = 0; i < in.left(); ++i) {
      const unsigned char want =
          i == 0 ? static_cast<unsigned char>(0xa0 | key.size()) : key[i - 1];
      if (in.p[i] != want) return in.bad(fmt::format("expected the key \"{}\"", key));
    }
    return PairStatus::kNeedMore;
  }
  if (in.p[0] != (0xa0 | key.size()) || std::memcmp(in.p + 1, key.data(), key.size()) != 0) {
    return in.bad(fmt::format("expected the key \"{}\"", key));
  }
  in.p += n;
  return PairStatus::kOk;
}

PairStatus readFixed(In& in, unsigned char marker, int width, uint32_t* out,
                     std::string_view what) {
  if (in.left() < 1) return PairStatus::kNeedMore;
  if (*in.p != marker) return in.bad(fmt::format("expected {}", what));
  if (in.left() < 1 + static_cast<size_t>(width)) return PairStatus::kNeedMore;
  *out = big(in.p + 1, width);
  in.p += 1 + width;
  return PairStatus::kOk;
}

PairStatus skipValue(In& in, int depth);

PairStatus skipContainer(In& in, uint32_t count, bool object, int depth) {
  if (depth >= kMaxNesting) return in.bad("nesting too deep");
  for (uint32_t i = 0; i < count; ++i) {
    if (object) {
      std::string_view key;
      if (PairStatus s = readText(in, &key, "a text key"); s != PairStatus::kOk) return s;
    }
    if (PairStatus s = skipValue(in, depth + 1); s != PairStatus::kOk) return s;
  }
  return PairStatus::kOk;
}

// The forms the service writes for generic values: nil, booleans, float 64, texts,
// lists and objects with text keys.
PairStatus skipValue(In& in, int depth) {
  if (in.left() < 1) return PairStatus::kNeedMore;
  const unsigned char c = *in.p;
  if (c == 0xc0 || c == 0xc2 || c == 0xc3) {
    ++in.p;
    return PairStatus::kOk;
  }
  if (c == 0xcb) {
    if (in.left() < 9) return PairStatus::kNeedMore;
    in.p += 9;
    return PairStatus::kOk;
  }
  if ((c & 0xe0) == 0xa0 || c == 0xd9 || c == 0xda || c == 0xdb) {
    std::string_view s;
    return readText(in, &s, "a text");
  }
  const bool object = (c & 0xf0) == 0x80 || c == 0xde || c == 0xdf;
  const bool list = (c & 0xf0) == 0x90 || c == 0xdc || c == 0xdd;
  if (!object && !list) return in.bad(fmt::format("unexpected byte {:02x} in \"ms\"", c));
  uint32_t count = c & 0x0f;
  size_t header = 1;
  if (c == 0xde || c == 0xdc || c == 0xdf || c == 0xdd) {
    const int width = (c == 0xde || c == 0xdc) ? 2 : 4;
    header += static_cast<size_t>(width);
    if (in.left() < header) return PairStatus::kNeedMore;
    count = big(in.p + 1, width);
  }
  in.p += header;
  return skipContainer(in, count, object, depth);
}

}  // namespace

PairStatus ParsePair(const char* data, size_t size, DumpRecord* rec, size_t* length,
                     std::string* why) {
  const auto* begin = reinterpret_cast<const unsigned char*>(data);
  In in{begin, begin + size, begin, why};
  if (in.left() < 1) return PairStatus::kNeedMore;
  if (*in.p != 0x86) return in.bad("expected a map of six entries");
  ++in.p;
  uint32_t from = 0, to = 0, porc = 0;
  PairStatus s;
  if ((s = expectKey(in, "t")) != PairStatus::kOk) return s;
  if ((s = readText(in, &rec->tid, "a text for \"t\"")) != PairStatus::kOk) return s;
  if ((s = expectKey(in, "tm")) != PairStatus::kOk) return s;
  if ((s = readText(in, &rec->time, "a text for \"tm\"")) != PairStatus::kOk) return s;
  if ((s = expectKey(in, "fr")) != PairStatus::kOk) return s;
  if ((s = readFixed(in, 0xcd, 2, &from, "uint 16 for \"fr\"")) != PairStatus::kOk) return s;
  if ((s = expectKey(in, "to")) != PairStatus::kOk) return s;
  if ((s = readFixed(in, 0xcd, 2, &to, "uint 16 for \"to\"")) != PairStatus::kOk) return s;
  if ((s = expectKey(in, "pc")) != PairStatus::kOk) return s;
  if ((s = readFixed(in, 0xcc, 1, &porc, "uint 8 for \"pc\"")) != PairStatus::kOk) return s;
  if ((s = expectKey(in, "ms")) != PairStatus::kOk) return s;
  if (in.left() < 1) return PairStatus::kNeedMore;
  const unsigned char* ms = in.p;
  if (*in.p == 0xc0) {
    ++in.p;
    rec->message = {};
  } else {
    const unsigned char c = *in.p;
    if ((c & 0xf0) != 0x80 && c != 0xde && c != 0xdf)
      return in.bad("expected nil or a map for \"ms\"");
    if ((s = skipValue(in, 0)) != PairStatus::kOk) return s;
    rec->message =
        std::string_view(reinterpret_cast<const char*>(ms), static_cast<size_t>(in.p - ms));
  }
  if ((s = expectKey(in, "$$")) != PairStatus::kOk) {
    if (s == PairStatus::kBad)
      *why = fmt::format("expected the separator \"$$\" at byte +{}", in.p - begin);
    return s;
  }
  rec->from = static_cast<uint16_t>(from);
  rec->to = static_cast<uint16_t>(to);
  rec->porc = static_cast<uint8_t>(porc);
  *length = static_cast<size_t>(in.p - begin);
  return PairStatus::kOk;
}

commonpkg::Error ReadPairs(ByteSource& src, const std::function<void(const DumpRecord&)>& onRecord,
                           const DamageFn& onDamage, size_t maxPair) {
  std::vector<char> buf(std::min<size_t>(1u << 20, std::max<size_t>(maxPair, 64)));
  size_t begin = 0, end = 0;  // unread bytes in buf
  uint64_t base = 0;          // file offset of buf[0]
  bool eof = false;
  bool syncing = false;  // inside damaged bytes, looking for the next pair
  uint64_t damageAt = 0;
  std::string damageWhy, why;

  // Makes room and reads more; false when nothing more can come (end, or window full).
  auto fill = [&](bool* full) -> commonpkg::Result<bool> {
    *full = false;
    if (begin > 0) {
      std::memmove(buf.data(), buf.data() + begin, end - begin);
      base += begin;
      end -= begin;
      begin = 0;
    }
    if (end == buf.size()) {
      if (buf.size() >= maxPair) {
        *full = true;
        return false;
      }
      buf.resize(std::min(maxPair, buf.size() * 2));
    }
    commonpkg::Result<size_t> got = src.Read(buf.data() + end, buf.size() - end);
    if (!got.ok()) return got.error();
    if (got.value() == 0) {
      eof = true;
      return false;
    }
    end += got.value();
    return true;
  };
  auto reportSkipped = [&](uint64_t upTo, bool resumed) {
    onDamage(damageAt,
             fmt::format("damaged data at byte {}: {}; {} {} bytes", damageAt, damageWhy,
                         resumed ? "skipped" : "nothing readable in the last", upTo - damageAt));
    syncing = false;
  };

  static constexpr std::string_view kPairStart{"\x86\xa1t", 3};
  for (;;) {
    if (syncing) {
      // Candidates start like every pair: the map header and the key "t".
      const std::string_view window(buf.data() + begin, end - begin);
      const size_t at = window.find(kPairStart);
      if (at == std::string_view::npos) {
        begin = end - std::min<size_t>(end - begin, kPairStart.size() - 1);
        if (eof) {
          reportSkipped(base + end, false);
          return commonpkg::Error();
        }
        bool full = false;
        commonpkg::Result<bool> more = fill(&full);
        if (!more.ok()) return more.error();
        continue;
      }
      begin += at;
    }
    if (begin == end && eof) return commonpkg::Error();
    DumpRecord rec;
    size_t length = 0;
    const PairStatus status = ParsePair(buf.data() + begin, end - begin, &rec, &length, &why);
    if (status == PairStatus::kOk) {
      if (syncing) reportSkipped(base + begin, true);
      onRecord(rec);
      begin += length;
      continue;
    }
    if (status == PairStatus::kNeedMore && !eof) {
      bool full = false;
      commonpkg::Result<bool> more = fill(&full);
      if (!more.ok()) return more.error();
      if (!full) continue;
      why = fmt::format("record longer than {} bytes", maxPair);
    }
    if (status == PairStatus::kNeedMore && eof) {
      if (syncing) {
        reportSkipped(base + end, false);
      } else {
        onDamage(base + begin,
                 fmt::format("truncated record at byte {}: the file ends {} bytes into it",
                             base + begin, end - begin));
      }
      return commonpkg::Error();
    }
    if (!syncing) {
      syncing = true;
      damageAt = base + begin;
      damageWhy = why;
    }
    ++begin;
  }
}

namespace {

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

// Writes one validated generic value as JSON and returns the bytes after it.
const unsigned char* appendValueJson(const unsigned char* p, std::string* out) {
  const unsigned char c = *p;
  switch (c) {
    case 0xc0:
      out->append("null");
      return p + 1;
    case 0xc2:
      out->append("false");
      return p + 1;
    case 0xc3:
      out->append("true");
      return p + 1;
    case 0xcb: {
      const uint64_t bits = (uint64_t(big(p + 1, 4)) << 32) | big(p + 5, 4);
      double d;
      std::memcpy(&d, &bits, 8);
      appendNumber(d, out);
      return p + 9;
    }
    default:
      break;
  }
  if ((c & 0xe0) == 0xa0 || c == 0xd9 || c == 0xda || c == 0xdb) {
    const int width = (c & 0xe0) == 0xa0 ? 0 : c == 0xd9 ? 1 : c == 0xda ? 2 : 4;
    const size_t len = width == 0 ? (c & 0x1f) : big(p + 1, width);
    commonpkg::AppendJsonString(std::string_view(reinterpret_cast<const char*>(p + 1 + width), len),
                                out);
    return p + 1 + width + len;
  }
  const bool object = (c & 0xf0) == 0x80 || c == 0xde || c == 0xdf;
  uint32_t count = c & 0x0f;
  int width = 0;
  if (c == 0xde || c == 0xdc) width = 2;
  if (c == 0xdf || c == 0xdd) width = 4;
  if (width > 0) count = big(p + 1, width);
  p += 1 + width;
  out->push_back(object ? '{' : '[');
  for (uint32_t i = 0; i < count; ++i) {
    if (i > 0) out->push_back(',');
    if (object) {
      p = appendValueJson(p, out);
      out->push_back(':');
    }
    p = appendValueJson(p, out);
  }
  out->push_back(object ? '}' : ']');
  return p;
}

}  // namespace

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
    appendValueJson(reinterpret_cast<const unsigned char*>(rec.message.data()), out);
  }
  out->append("}\n");
}

}  // namespace vardok
