#include "tool/vardok-dump/byte_source.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "testing/test_support.h"
#include "tool/vardok-dump/index_gzip.h"

namespace vardok {
namespace {

using testing::TempDir;

// content as one gzip member.
std::string gzipped(const TempDir& dir, const std::string& content) {
  const std::string plain = dir.Write("member", content);
  EXPECT_EQ(std::system(("gzip -n -f " + plain).c_str()), 0);
  return testing::ReadFile(plain + ".gz");
}

// What a whole read of a gzip source gave: its content, and the error that ended it.
struct ReadAll {
  std::string content;
  std::string error;
  bool damaged = false;
};

ReadAll readAll(ByteSource& src, size_t bufSize = 1000) {
  ReadAll r;
  std::string buf(bufSize, '\0');
  for (;;) {
    commonpkg::Result<size_t> got = src.Read(buf.data(), buf.size());
    if (!got.ok()) {
      r.error = got.error().text();
      break;
    }
    if (got.value() == 0) break;
    r.content.append(buf.data(), got.value());
  }
  r.damaged = src.Damaged();
  return r;
}

// Whatever follows the last gzip member is read on as another member or reported, after
// all the content, as damage at its first byte.
TEST(GzipSource, ReportsWhatFollowsTheLastMemberAfterTheContent) {
  TempDir dir;
  std::string content;
  for (int i = 0; i < 3000; ++i) content += "record " + std::to_string(i * 7919 % 10007) + "\n";
  const std::string one = gzipped(dir, content);
  const std::string two = gzipped(dir, "second member\n");
  const std::string end =
      "data after the end of the gzip stream at byte " + std::to_string(one.size());
  struct Case {
    std::string name;
    std::string tail;
    std::string content;  // after the first member's
    std::string error;
  };
  const Case cases[] = {
      {"nothing", "", "", ""},
      {"a second member", two, "second member\n", ""},
      {"a cut second member", two.substr(0, 10), "", "gzip stream ends early"},
      {"text", "appended by hand\n", "", end},
      {"zeros", std::string(1024, '\0'), "", end},
      {"one byte of a gzip magic", "\x1f", "", end},
      {"the magic alone", "\x1f\x8b", "", "gzip stream ends early"},
  };
  for (const Case& c : cases) {
    for (const size_t step : {size_t{1}, size_t{7}, size_t{1} << 20}) {
      SCOPED_TRACE(c.name + ", step " + std::to_string(step));
      const std::string bytes = one + c.tail;
      MemorySource in(bytes, step);
      GzipSource gz(&in);
      const ReadAll got = readAll(gz);
      EXPECT_EQ(got.content.size(), content.size() + c.content.size());
      EXPECT_TRUE(got.content == content + c.content);
      EXPECT_EQ(got.error, c.error);
      EXPECT_EQ(got.damaged, !c.error.empty());
    }
  }
}

// content as one gzip member made by zlib with the given level and strategy, the
// deflate block ended every flushEvery bytes (a sync flush, which adds an empty stored
// block behind it). A memory level of 1 ends a block every 128 symbols.
std::string deflated(const std::string& content, int level, int strategy, size_t flushEvery,
                     int memLevel = 8) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, level, Z_DEFLATED, 16 + MAX_WBITS, memLevel, strategy), Z_OK);
  std::string out;
  char buf[1 << 14];
  size_t at = 0;
  int rc = Z_OK;
  do {
    const size_t k = std::min(flushEvery, content.size() - at);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(content.data() + at));
    z.avail_in = static_cast<uInt>(k);
    at += k;
    const int flush = at == content.size() ? Z_FINISH : Z_SYNC_FLUSH;
    do {
      z.next_out = reinterpret_cast<Bytef*>(buf);
      z.avail_out = sizeof buf;
      rc = deflate(&z, flush);
      out.append(buf, sizeof buf - z.avail_out);
    } while (z.avail_out == 0);
  } while (rc != Z_STREAM_END);
  deflateEnd(&z);
  return out;
}

// The access points zlib stops at (inflate's Z_BLOCK), as indexes built with zlib hold
// them: at each block boundary span bytes after the last, and at the first block.
std::vector<AccessPoint> zlibPoints(const std::string& gz, uint64_t span) {
  std::vector<AccessPoint> points;
  z_stream z{};
  EXPECT_EQ(inflateInit2(&z, 16 + MAX_WBITS), Z_OK);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  z.avail_in = static_cast<uInt>(gz.size());
  std::string out(64 << 20, '\0');
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  for (;;) {
    const int rc = inflate(&z, Z_BLOCK);
    if (rc != Z_OK) break;
    if ((z.data_type & 128) && !(z.data_type & 64) &&
        (points.empty() || z.total_out - points.back().out >= span)) {
      AccessPoint p{z.total_out, z.total_in, static_cast<uint32_t>(z.data_type & 7), ""};
      p.window = out.substr(z.total_out - std::min<uint64_t>(z.total_out, 32768),
                            std::min<uint64_t>(z.total_out, 32768));
      points.push_back(std::move(p));
    }
  }
  inflateEnd(&z);
  return points;
}

// Records of a few thousand distinct lines, and of a narrow alphabet, whose Huffman
// tables (and so the blocks' headers) are small.
std::string records(int n) {
  std::string out;
  for (int i = 0; i < n; ++i)
    out += "record " + std::to_string(i * 7919 % 10007) + " of the dump\n";
  return out;
}
std::string digits(size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += static_cast<char>('0' + (i * i + i / 7) % 3);
  return out;
}

// Every access point a recording read notes, and every one zlib noted for indexes built
// before, reads the rest of the member exactly: whatever the blocks' kinds, their
// headers' sizes, and the bit a block starts at.
TEST(GzipSource, ReadsFromEveryAccessPointAsFromTheStart) {
  TempDir dir;
  const uint64_t span = 2000;
  struct Case {
    std::string name;
    std::string content;
    std::string gz;
    // The points are those zlib stops at: every block boundary is seen, as no header
    // is one the hunt can pass unseen (a fixed-Huffman one, or a stored one while the
    // slices are still coarse).
    bool likeZlib;
  };
  const std::string text = records(4000), narrow = digits(100000);
  const Case cases[] = {
      {"nothing", "", gzipped(dir, ""), true},
      {"a few bytes, one fixed block", "a\n", gzipped(dir, "a\n"), true},
      {"gzip -1 of a tiny file", "tiny\n",
       [&] {
         const std::string plain = dir.Write("tiny", "tiny\n");
         EXPECT_EQ(std::system(("gzip -1 -n -f " + plain).c_str()), 0);
         return testing::ReadFile(plain + ".gz");
       }(),
       true},
      {"gzip's dynamic blocks", text, gzipped(dir, text), true},
      {"fixed blocks", text, deflated(text, 6, Z_FIXED, SIZE_MAX, 1), false},
      {"fixed blocks, each with an empty stored one behind", text, deflated(text, 6, Z_FIXED, 3000),
       false},
      {"stored blocks", text, deflated(text, 0, Z_DEFAULT_STRATEGY, 3000), true},
      {"many small dynamic headers", narrow, deflated(narrow, 9, Z_HUFFMAN_ONLY, SIZE_MAX, 1),
       true},
      {"dynamic blocks and empty stored ones", narrow,
       deflated(narrow, 9, Z_DEFAULT_STRATEGY, 2500), false},
      {"fixed blocks of a byte each", digits(3000),
       deflated(digits(3000), 6, Z_DEFAULT_STRATEGY, 1), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<AccessPoint> points;
    MemorySource in(c.gz, 7);
    GzipSource gz(&in, {span, [&](AccessPoint p) { points.push_back(std::move(p)); }});
    const ReadAll recorded = readAll(gz);
    EXPECT_EQ(recorded.error, "");
    EXPECT_TRUE(recorded.content == c.content);
    ASSERT_FALSE(points.empty());
    EXPECT_EQ(points[0].out, 0u);
    EXPECT_EQ(points[0].in, 10u);  // right after the gzip header
    EXPECT_EQ(points[0].bits, 0u);
    for (size_t i = 1; i < points.size(); ++i) {
      EXPECT_GE(points[i].out, points[i - 1].out + span) << "point " << i;
    }
    std::vector<AccessPoint> all = zlibPoints(c.gz, span);
    if (c.likeZlib) {
      ASSERT_EQ(points.size(), all.size());
      for (size_t i = 0; i < points.size(); ++i) {
        EXPECT_EQ(points[i].out, all[i].out) << "point " << i;
        EXPECT_EQ(points[i].in, all[i].in) << "point " << i;
        EXPECT_EQ(points[i].bits, all[i].bits) << "point " << i;
        EXPECT_TRUE(points[i].window == all[i].window) << "point " << i;
      }
    }
    all.insert(all.end(), points.begin(), points.end());
    for (const AccessPoint& p : all) {
      SCOPED_TRACE("from out " + std::to_string(p.out) + ", in " + std::to_string(p.in) +
                   ", bits " + std::to_string(p.bits));
      const std::string from = c.gz.substr(p.in - (p.bits > 0 ? 1 : 0));
      MemorySource rest(from, 1000);
      GzipSource fromPoint(&rest, p);
      const ReadAll got = readAll(fromPoint);
      EXPECT_EQ(got.error, "");
      EXPECT_EQ(got.content.size(), c.content.size() - p.out);
      EXPECT_TRUE(got.content == c.content.substr(p.out));
    }
  }
}

// A gzip header and deflate data built bit by bit, for damage gzip itself never writes.
class BitWriter {
 public:
  explicit BitWriter(std::string head) : out_(std::move(head)) {}
  void Bits(uint32_t v, int n) {
    acc_ |= uint64_t{v} << have_;
    for (have_ += n; have_ >= 8; have_ -= 8, acc_ >>= 8) out_ += static_cast<char>(acc_ & 0xff);
  }
  // Huffman codes go in most significant bit first.
  void Code(uint32_t c, int n) {
    uint32_t r = 0;
    for (int i = 0; i < n; ++i) r |= ((c >> i) & 1) << (n - 1 - i);
    Bits(r, n);
  }
  std::string Done() {
    if (have_ > 0) Bits(0, 8 - have_);
    return out_ + std::string(8, '\0');  // a trailer, never reached
  }

 private:
  std::string out_;
  uint64_t acc_ = 0;
  int have_ = 0;
};

// Damage is reported with zlib's name for it where ISA-L tells the fault apart, after
// all that was inflated before it, whatever the size of the reads; a header is read
// past whatever optional fields it has.
TEST(GzipSource, NamesTheDamage) {
  TempDir dir;
  const std::string content = records(3000);
  const std::string good = gzipped(dir, content);
  const std::string head("\x1f\x8b\x08\0\0\0\0\0\0\x03", 10);
  auto changed = [&](size_t at, char to) {
    std::string bad = good;
    bad[at] = to;
    return bad;
  };
  auto fixedBlock = [&](const std::function<void(BitWriter&)>& body) {
    BitWriter w(head);
    w.Bits(1, 1);  // the last block
    w.Bits(1, 2);  // fixed codes
    for (const char ch : std::string("ok")) w.Code(0x30 + static_cast<unsigned char>(ch), 8);
    body(w);
    w.Code(0, 7);  // end of block
    return w.Done();
  };
  // good's deflate data behind a header with the given flags and fields, and the
  // header's CRC when crc is set.
  auto withHead = [&](const std::string& flags, const std::string& fields, bool crc = false) {
    std::string h =
        std::string("\x1f\x8b\x08", 3) + flags + std::string("\0\0\0\0\0\x03", 6) + fields;
    if (crc) {
      h[3] = static_cast<char>(h[3] | 0x02);
      const uint32_t sum = Crc32(h) & 0xffff;
      h += static_cast<char>(sum & 0xff);
      h += static_cast<char>(sum >> 8);
    }
    return h + good.substr(10);
  };
  struct Case {
    std::string name;
    std::string gz;
    std::string content;  // what comes out before the damage, when it is known
    std::string error;
  };
  const Case cases[] = {
      {"not a gzip header", changed(1, '\x8c'), "", "damaged gzip data: incorrect header check"},
      {"another method", changed(2, 7), "", "damaged gzip data: unknown compression method"},
      {"a block of type 3", changed(10, static_cast<char>(good[10] | 0x06)), "",
       "damaged gzip data: invalid block type"},
      {"a distance before the start", fixedBlock([](BitWriter& w) {
         w.Code(1, 7);     // length 3
         w.Code(0x1e, 5);  // distance code 30, which deflate does not have
       }),
       "ok", "damaged gzip data: invalid literal/length code"},
      {"a length code deflate does not have", fixedBlock([](BitWriter& w) { w.Code(0xc6, 8); }),
       "ok", "damaged gzip data: invalid literal/length code"},
      {"the same after more than a read holds", fixedBlock([](BitWriter& w) {
         for (int i = 0; i < 5000; ++i) w.Code(0x30 + 'x', 8);
         w.Code(0xc6, 8);
       }),
       "ok" + std::string(5000, 'x'), "damaged gzip data: invalid literal/length code"},
      {"a distance too far back", fixedBlock([](BitWriter& w) {
         w.Code(1, 7);  // length 3
         w.Code(4, 5);  // distances 5 and 6
         w.Bits(0, 1);
       }),
       "ok", "damaged gzip data: invalid distance too far back"},
      {"a wrong CRC", changed(good.size() - 8, static_cast<char>(good[good.size() - 8] ^ 1)),
       content, "damaged gzip data: incorrect data check"},
      {"a wrong length", changed(good.size() - 4, static_cast<char>(good[good.size() - 4] ^ 1)),
       content, "damaged gzip data: incorrect data check"},
      {"a wrong header CRC", withHead("\x02", "\x12\x34"), "",
       "damaged gzip data: header crc mismatch"},
      {"reserved flags", withHead("\x20", ""), "", "damaged gzip data: unknown header flags set"},
      {"a header cut in its name", std::string("\x1f\x8b\x08\x08\0\0\0\0\0\x03name", 14), "",
       "gzip stream ends early"},
      // Not damage: every optional field of the header, read past.
      {"extra field, name, comment and header CRC",
       withHead("\x1e", std::string("\x03\0abcname\0comment\0", 18), true), content, ""},
      {"an empty extra field", withHead("\x04", std::string("\0\0", 2)), content, ""},
  };
  for (const Case& c : cases) {
    for (const auto& [step, bufSize] :
         {std::pair<size_t, size_t>{1, 1000}, {1 << 20, 1000}, {1 << 20, 1}, {1 << 20, 1 << 16}}) {
      SCOPED_TRACE(c.name + ", step " + std::to_string(step) + ", reads of " +
                   std::to_string(bufSize));
      MemorySource in(c.gz, step);
      GzipSource gz(&in);
      const ReadAll got = readAll(gz, bufSize);
      EXPECT_EQ(got.error, c.error);
      EXPECT_EQ(got.damaged, !c.error.empty());
      EXPECT_TRUE(got.content == c.content) << got.content.size();
    }
  }
}

// A distance that reaches back before a member's output is damage there, as zlib finds
// it: what comes out before it is the member's bytes before the match, with nothing of
// ISA-L's buffers or of a member before (which would be read again as its records),
// whatever the reads' sizes, in a recording read too.
TEST(GzipSource, StopsAtADistanceTooFarBackAsZlibDoes) {
  TempDir dir;
  const std::string content = records(3000);
  const std::string first = gzipped(dir, content);
  // The distance code and its extra bits (deflate's table: code c >= 4 starts at
  // 2^(c/2-1)*(2+c%2)+1 and has c/2-1 extra bits).
  auto putDistance = [](BitWriter& w, uint32_t distance) {
    uint32_t code = 0;
    auto extraOf = [](uint32_t c) { return c < 4 ? 0 : c / 2 - 1; };
    auto startOf = [&](uint32_t c) { return c < 4 ? c + 1 : (1u << extraOf(c)) * (2 + c % 2) + 1; };
    while (code + 1 < 30 && distance >= startOf(code + 1)) ++code;
    w.Code(code, 5);
    if (extraOf(code) > 0) w.Bits(distance - startOf(code), static_cast<int>(extraOf(code)));
  };
  struct Case {
    uint32_t literals, distance;
  };
  const Case cases[] = {{1, 5},     {1, 40},     {1, 1000},      {1, 20000},
                        {300, 301}, {300, 4000}, {31000, 31001}, {31000, 32768}};
  for (const Case& c : cases) {
    BitWriter w(std::string("\x1f\x8b\x08\0\0\0\0\0\0\x03", 10));
    w.Bits(1, 1);  // the last block
    w.Bits(1, 2);  // fixed codes
    std::string literals;
    for (uint32_t i = 0; i < c.literals; ++i) literals += static_cast<char>('a' + i % 26);
    for (const char ch : literals) w.Code(0x30 + static_cast<unsigned char>(ch), 8);
    w.Code(8, 7);  // length 10
    putDistance(w, c.distance);
    for (const char ch : std::string("after")) w.Code(0x30 + static_cast<unsigned char>(ch), 8);
    w.Code(0, 7);
    const std::string member = w.Done();
    for (const bool later : {false, true}) {
      const std::string gz = later ? first + member : member;
      const std::string want = (later ? content : "") + literals;
      for (const auto& [step, bufSize] :
           {std::pair<size_t, size_t>{1 << 20, 1 << 16}, {1 << 20, 1}, {7, 1000}, {100, 1 << 16}}) {
        for (const bool recording : {false, true}) {
          if (recording && later) continue;  // a recording read stops at a second member
          SCOPED_TRACE(std::to_string(c.literals) + " literals, distance " +
                       std::to_string(c.distance) + (later ? ", later member" : "") + ", step " +
                       std::to_string(step) + ", reads of " + std::to_string(bufSize) +
                       (recording ? ", recording" : ""));
          MemorySource in(gz, step);
          GzipSource src = recording ? GzipSource(&in, PointRecorder{1000, [](AccessPoint) {}})
                                     : GzipSource(&in);
          const ReadAll got = readAll(src, bufSize);
          EXPECT_EQ(got.error, "damaged gzip data: invalid distance too far back");
          EXPECT_TRUE(got.content == want) << got.content.size() << " bytes, want " << want.size();
        }
      }
    }
  }
}

}  // namespace
}  // namespace vardok
