// GzipSource (ISA-L) against plain zlib on arbitrary bytes read as a gzip file, members
// one after another as the scan reads them. Undamaged input must give the same bytes
// and no damage; what follows the last member and a cut member must be reported with
// the same text (or, for a member cut inside a header that is wrong already, as that
// damage); damage inside a member must be reported by both, with one exception:
// a Huffman code that zlib rejects as incomplete, which ISA-L decodes, is accepted when
// the member's CRC-32 and length then hold (ISA-L checks them), as the bytes are then
// the writer's. Then the access points a recording read notes, and those zlib stops at
// (as indexes built with zlib hold them), must each read the rest of the first member
// as the scan read it. The input's size picks the read sizes, so that every way of
// cutting the stream between reads is tried.
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "tool/vardok-dump/byte_source.h"

namespace {

using vardok::AccessPoint;
using vardok::GzipSource;
using vardok::MemorySource;

// Output beyond this is not compared: a few bytes of input can inflate to gigabytes.
constexpr size_t kMaxOut = size_t{8} << 20;

// Names the failed check's line before aborting: the findings differ in kind.
void check(bool cond, int line = __builtin_LINE()) {
  if (cond) return;
  std::fprintf(stderr, "inflate_diff_fuzz.cc:%d: check failed\n", line);
  std::abort();
}

bool startsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

// Whether one is the start of the other.
bool agree(std::string_view a, std::string_view b) {
  const size_t n = std::min(a.size(), b.size());
  return a.substr(0, n) == b.substr(0, n);
}

struct Outcome {
  std::string bytes;
  std::string error;
  bool capped = false;
};

Outcome readAll(vardok::ByteSource& src, size_t bufSize) {
  Outcome o;
  std::string buf(bufSize, '\0');
  for (;;) {
    const commonpkg::Result<size_t> got = src.Read(buf.data(), buf.size());
    if (!got.ok()) {
      o.error = got.error().text();
      check(src.Damaged());
      break;
    }
    check(!src.Damaged());
    if (got.value() == 0) break;
    o.bytes.append(buf.data(), got.value());
    if (o.bytes.size() > kMaxOut) {
      o.capped = true;
      break;
    }
  }
  return o;
}

// The scan with zlib: members while the next two bytes are gzip's magic.
Outcome zlibScan(std::string_view in, size_t* firstMemberEnd) {
  Outcome o;
  z_stream z{};
  check(inflateInit2(&z, 16 + MAX_WBITS) == Z_OK);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  char buf[1 << 16];
  *firstMemberEnd = SIZE_MAX;
  for (;;) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    const int rc = inflate(&z, Z_NO_FLUSH);
    o.bytes.append(buf, sizeof buf - z.avail_out);
    if (o.bytes.size() > kMaxOut) {
      o.capped = true;
      break;
    }
    if (rc == Z_STREAM_END) {
      const size_t at = in.size() - z.avail_in;
      if (*firstMemberEnd == SIZE_MAX) *firstMemberEnd = o.bytes.size();
      if (z.avail_in >= 2 && z.next_in[0] == 0x1f && z.next_in[1] == 0x8b) {
        inflateReset(&z);
        continue;
      }
      if (z.avail_in > 0)
        o.error = "data after the end of the gzip stream at byte " + std::to_string(at);
      break;
    }
    if (rc == Z_BUF_ERROR && z.avail_in == 0) {
      o.error = "gzip stream ends early";
      break;
    }
    if (rc != Z_OK) {
      o.error = std::string("damaged gzip data: ") + (z.msg ? z.msg : "inflate failed");
      break;
    }
  }
  inflateEnd(&z);
  return o;
}

// The points zlib's Z_BLOCK stops at in the first member, every span bytes.
std::vector<AccessPoint> zlibPoints(std::string_view in, uint64_t span) {
  std::vector<AccessPoint> points;
  z_stream z{};
  check(inflateInit2(&z, 16 + MAX_WBITS) == Z_OK);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  std::string out;
  char buf[1 << 16];
  for (;;) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    const int rc = inflate(&z, Z_BLOCK);
    out.append(buf, sizeof buf - z.avail_out);
    if (rc != Z_OK || out.size() > kMaxOut) break;
    if ((z.data_type & 128) && !(z.data_type & 64) &&
        (points.empty() || out.size() - points.back().out >= span)) {
      const size_t keep = std::min<size_t>(out.size(), 32768);
      points.push_back({out.size(), z.total_in, static_cast<uint32_t>(z.data_type & 7),
                        out.substr(out.size() - keep)});
    }
  }
  inflateEnd(&z);
  return points;
}

// Reads from each point: the rest of the first member as `first` holds it. When that
// member is damaged, only as far as both go and up to validTo, where zlib saw the
// damage (a read from a point does not check the trailer, and ends at the damage).
void readFromPoints(std::string_view in, const std::vector<AccessPoint>& points,
                    std::string_view first, bool firstIntact, size_t validTo) {
  for (const AccessPoint& p : points) {
    check(p.out <= first.size() && p.in <= in.size() && p.bits < 8 && (p.bits == 0 || p.in > 0));
    MemorySource rest(in.substr(p.in - (p.bits > 0 ? 1 : 0)), 4096);
    GzipSource gz(&rest, p);
    const Outcome got = readAll(gz, 1000);
    const std::string_view want = first.substr(p.out);
    if (firstIntact && !got.capped) {
      check(got.error.empty());
      check(got.bytes == want);
    } else {
      check(agree(got.bytes, want.substr(0, validTo > p.out ? validTo - p.out : 0)));
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const size_t chunks[] = {1, 7, 300, SIZE_MAX};
  const size_t chunk = chunks[size % 4];
  const size_t bufSize = size % 3 == 0 ? 1 : (size % 3 == 1 ? 517 : 1 << 16);

  size_t firstEnd = SIZE_MAX;  // none: zlib did not read the first member to its end
  const Outcome ref = zlibScan(in, &firstEnd);
  MemorySource src(in, chunk);
  GzipSource gz(&src);
  const Outcome got = readAll(gz, bufSize);
  if (ref.capped || got.capped) {
    const size_t n = std::min(ref.bytes.size(), got.bytes.size());
    check(ref.bytes.compare(0, n, got.bytes, 0, n) == 0);
    return 0;
  }
  const bool refDamage = startsWith(ref.error, "damaged gzip data: ");
  const bool refCut = ref.error == "gzip stream ends early";
  if (!refDamage && !refCut) {
    // Undamaged members: the same bytes, and the same report of what follows them.
    check(got.bytes == ref.bytes);
    check(got.error == ref.error);
  } else if (refCut && got.error != ref.error) {
    // A stream cut inside a block header that is wrong already: ISA-L sees that with
    // fewer bits than zlib, which waits for the rest of the header.
    check(startsWith(got.error, "damaged gzip data: "));
    check(startsWith(ref.bytes, got.bytes));
  } else if (refCut) {
    check(got.bytes == ref.bytes);
  } else if (got.error.empty()) {
    // zlib's codes are complete or rejected; ISA-L takes some incomplete ones, and its
    // CRC-32 and length checks held.
    check(ref.error == "damaged gzip data: invalid code lengths set" ||
          ref.error == "damaged gzip data: invalid literal/lengths set" ||
          ref.error == "damaged gzip data: invalid distances set");
    check(startsWith(got.bytes, ref.bytes));
  } else {
    // Both damaged: ISA-L's bytes before the damage are zlib's, or zlib's ISA-L's; a
    // distance too far back both find at the same match.
    check(startsWith(got.error, "damaged gzip data: ") || got.error == "gzip stream ends early");
    check(agree(got.bytes, ref.bytes));
    if (got.error == ref.error && got.error == "damaged gzip data: invalid distance too far back") {
      check(got.bytes == ref.bytes);
    }
  }

  // The first member as a recording read takes it, and its access points.
  std::vector<AccessPoint> points;
  MemorySource again(in, chunk);
  GzipSource rec(&again, {1 + size % 2000, [&](AccessPoint p) { points.push_back(std::move(p)); }});
  const Outcome recorded = readAll(rec, bufSize);
  if (recorded.capped) return 0;
  const bool recordedIntact = recorded.error.empty() || startsWith(recorded.error, "data after");
  if (recordedIntact) {
    check(startsWith(got.bytes, recorded.bytes));
    check(rec.MoreMembers() || recorded.bytes == got.bytes);
  } else {
    // Damaged as the whole read is: the bytes before the damage agree with zlib's as
    // that read's do.
    check(agree(recorded.bytes, ref.bytes));
  }
  for (size_t i = 1; i < points.size(); ++i) check(points[i].out > points[i - 1].out);
  readFromPoints(in, points, recorded.bytes, recordedIntact, ref.bytes.size());
  if (firstEnd != SIZE_MAX) {
    readFromPoints(in, zlibPoints(in, 1 + size % 1000),
                   std::string_view(ref.bytes).substr(0, firstEnd), true, firstEnd);
  }
  return 0;
}
