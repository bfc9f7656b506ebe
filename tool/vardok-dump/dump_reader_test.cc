/*
 * Checks that a binary dump is read back and printed as exact JSON lines. Input comes from the
 * msgdump encoder through Pairs or is written byte by byte, then goes through ReadPairs, ParsePair
 * or the JSON writers. The first tests cover parsing: whole, cut, damaged, too deeply nested and
 * oversized records, and the byte positions named in the reports. The later ones compare the
 * writers with a second way to the same text, such as fmt, the JSON string writer or the walk.
 * Random inputs use fixed seeds, so a failure repeats.
 */
#include "tool/vardok-dump/dump_reader.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "common/json_text.h"
#include "common/msgdump_log.h"

namespace vardok {
namespace {

using commonpkg::MsgdumpLog;

// Encodes a JSON list of logs as the bytes of a dump, one pair directly after the other. Fields
// left out are still written with their defaults, so {"t":"a"} gives all six entries in 33 bytes.
// EXPECT is used because ASSERT needs a function that returns void.
std::string Pairs(const std::string& body) {
  std::vector<MsgdumpLog> logs;
  EXPECT_TRUE(commonpkg::DecodeMsgdumpLogs(body, &logs).ok()) << body;
  std::string out;
  for (const MsgdumpLog& log : logs) commonpkg::AppendMsgdumpPair(log, &out);
  return out;
}

struct Seen {
  std::string json;
  std::vector<std::string> damage;
};

// Runs a whole dump through ReadPairs, collecting the printed records and the damage texts in
// order. Damage is not an error: the call must return ok even when reports were made. The offset
// given to the report callback is dropped, as the texts the tests compare name the position
// themselves.
Seen ReadAll(const std::string& data, size_t chunk = 7, size_t maxPair = 64u << 20) {
  Seen seen;
  MemorySource src(data, chunk);
  const commonpkg::Error err = ReadPairs(
      src, [&](const DumpRecord& rec) { AppendRecordJson(rec, &seen.json); },
      [&](uint64_t, const std::string& text) { seen.damage.push_back(text); }, maxPair);
  EXPECT_TRUE(err.ok()) << err.text();
  return seen;
}

TEST(DumpReader, PrintsRecordsAsJsonLinesInFileOrder) {
  const std::string file = Pairs(R"([
    {"t":"abc","tm":"1740816000123456789","fr":1,"to":3,"pc":1,"ms":{"k":2}},
    {},
    {"t":"q\"\\\n\u0001\u00e9","ms":{"n":[1.5,-0,1e20,9007199254740993,-7,true,false,null],"o":{"e":{},"l":[]}}},
    {"ms":{"s":"x"},"fr":65535,"to":0,"pc":255}
  ])");
  const Seen seen = ReadAll(file);
  EXPECT_TRUE(seen.damage.empty());
  // Numbers pass through a double, which the expected text shows: 9007199254740993 is 2^53 + 1 and
  // comes back as 9007199254740992, while -0 keeps its sign and 1e20 is written out in full.
  // Entries print in a fixed order whatever the order in the input, and an empty log prints "ms"
  // as null.
  EXPECT_EQ(
      seen.json,
      "{\"t\":\"abc\",\"tm\":\"1740816000123456789\",\"fr\":1,\"to\":3,\"pc\":1,\"ms\":{\"k\":2}}\n"
      "{\"t\":\"\",\"tm\":\"\",\"fr\":0,\"to\":0,\"pc\":0,\"ms\":null}\n"
      "{\"t\":\"q\\\"\\\\\\n\\u0001\xc3\xa9\",\"tm\":\"\",\"fr\":0,\"to\":0,\"pc\":0,\"ms\":{\"n\":"
      "[1.5,-0,"
      "100000000000000000000,9007199254740992,-7,true,false,null],\"o\":{\"e\":{},\"l\":[]}}}\n"
      "{\"t\":\"\",\"tm\":\"\",\"fr\":65535,\"to\":0,\"pc\":255,\"ms\":{\"s\":\"x\"}}\n");
}

TEST(DumpReader, EveryPrefixOfAPairNeedsMoreAndNeverLooksDamaged) {
  const std::string pair =
      Pairs(R"([{"t":"abc","tm":"1","fr":1,"to":2,"pc":1,"ms":{"a":[1,"x",{"b":null}]}}])");
  // Starts at zero bytes and stops one short of the whole pair, so even a pair that lacks just its
  // last separator byte must ask for more. A reader that waits for more input relies on this to
  // tell a cut record from a damaged one.
  for (size_t n = 0; n < pair.size(); ++n) {
    SCOPED_TRACE(n);
    DumpRecord rec;
    size_t length = 0;
    std::string why;
    EXPECT_EQ(ParsePair(pair.data(), n, &rec, &length, &why), PairStatus::kNeedMore);
  }
  DumpRecord rec;
  size_t length = 0;
  std::string why;
  ASSERT_EQ(ParsePair(pair.data(), pair.size(), &rec, &length, &why), PairStatus::kOk);
  EXPECT_EQ(length, pair.size());
  EXPECT_EQ(rec.tid, "abc");
  EXPECT_EQ(rec.from, 1);
  EXPECT_EQ(rec.to, 2);
}

TEST(DumpReader, RejectsWhatTheServiceNeverWrites) {
  const std::string good = Pairs(R"([{"t":"a","ms":{"k":1}}])");
  struct Case {
    std::string name;
    size_t at;         // byte to overwrite
    std::string with;  // new bytes
    std::string why;
  };
  // 86 a1 74 a1 61 a2 74 6d a0 a2 66 72 cd 00 00 a2 74 6f cd 00 00 a2 70 63 cc 00 a2 6d 73 81 a1 6b
  // cb ...
  const Case cases[] = {
      {"five entries", 0, "\x85", "expected a map of six entries at byte +0"},
      {"key out of order", 2, "u", "expected the key \"t\" at byte +1"},
      {"number as text", 3, "\x01", "expected a text for \"t\", found the byte 01 at byte +3"},
      {"nil as text", 3, "\xc0", "expected a text for \"t\" at byte +3"},
      {"fr as fixint", 12, "\x01", "expected uint 16 for \"fr\" at byte +12"},
      {"pc as uint 16", 24, "\xcd", "expected uint 8 for \"pc\" at byte +24"},
      {"ms as a list", 29, "\x91", "expected nil or a map for \"ms\" at byte +29"},
      {"ms key as nil", 30, "\xc0", "expected a text key at byte +30"},
      {"ms key as int", 30, "\x01", "expected a text key, found the byte 01 at byte +30"},
      {"ms number as int", 32, "\xd3", "expected a value in \"ms\", found the byte d3 at byte +32"},
      {"wrong separator", good.size() - 1, "#",
       "expected the separator \"$$\" at byte +" + std::to_string(good.size() - 3)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each replacement is as long as what it overwrites, so the other bytes keep their offsets.
    // For example, byte 12 is the uint 16 marker cd after the key a2 66 72, and a bad value there
    // is reported at +12. The separator is the exception: its last byte is changed at 43, but the
    // report names its start at 41.
    std::string bad = good;
    bad.replace(c.at, c.with.size(), c.with);
    DumpRecord rec;
    size_t length = 0;
    std::string why;
    EXPECT_EQ(ParsePair(bad.data(), bad.size(), &rec, &length, &why), PairStatus::kBad);
    EXPECT_EQ(why, c.why);
  }

  // "ms" holds lists nested one to a thousand deep in place of its number; the thousandth
  // is too deep, and shown where its elements would start.
  for (const int depth : {999, 1000}) {
    SCOPED_TRACE(depth);
    // The first 32 bytes end after the key "k" in "ms", where the number's marker stood. Each 0x91
    // opens a list of one element, the innermost holding nil. With 1000 lists they fill bytes 32
    // to 1031, so the elements of the last one would start at 1032.
    std::string deep = good.substr(0, 32) + std::string(depth, '\x91') + "\xc0\xa2$$";
    DumpRecord rec;
    size_t length = 0;
    std::string why;
    const PairStatus status = ParsePair(deep.data(), deep.size(), &rec, &length, &why);
    if (depth == 999) {
      EXPECT_EQ(status, PairStatus::kOk);
      EXPECT_EQ(length, deep.size());
    } else {
      EXPECT_EQ(status, PairStatus::kBad);
      EXPECT_EQ(why, "nesting too deep at byte +1032");
    }
  }
}

TEST(DumpReader, ReportsDamageAndResumesAtTheNextPair) {
  // The expected positions follow from the encoded lengths: "one" and "two" take 35 bytes each and
  // "three" takes 37. A second pair therefore starts at byte 35, or at 36 when a stray byte comes
  // first.
  const std::string one = Pairs(R"([{"t":"one"}])");
  const std::string two = Pairs(R"([{"t":"two"}])");
  const std::string three = Pairs(R"([{"t":"three"}])");
  std::string hit = two;
  hit[14] = '\x01';  // "fr" loses its uint 16 marker
  struct Case {
    std::string name;
    std::string data;
    std::string wantTids;
    std::vector<std::string> wantDamage;
  };
  // The first case ends its garbage with 86 a1 74, the true opening bytes of a record, so the
  // search must give up that false start and still find the real pair right behind it. All 10
  // bytes count as skipped.
  const Case cases[] = {
      {"garbage between pairs",
       one + "garbage\x86\xa1t" + two,
       "one two",
       {"damaged data at byte 35: expected a map of six entries at byte +0; skipped 10 bytes"}},
      {"damaged pair",
       one + hit + three,
       "one three",
       {"damaged data at byte 35: expected uint 16 for \"fr\" at byte +14; skipped 35 bytes"}},
      {"garbage at the start",
       "xx" + one,
       "one",
       {"damaged data at byte 0: expected a map of six entries at byte +0; skipped 2 bytes"}},
      {"garbage at the end",
       one + "zzzz",
       "one",
       {"damaged data at byte 35: expected a map of six entries at byte +0; nothing readable in "
        "the last 4 bytes"}},
      {"truncated last pair",
       one + two.substr(0, 20),
       "one",
       {"truncated record at byte 35: the file ends 20 bytes into it"}},
      {"separator cut",
       one + two.substr(0, two.size() - 1),
       "one",
       {"truncated record at byte 35: the file ends 34 bytes into it"}},
      {"two damaged places",
       "?" + one + "?" + two,
       "one two",
       {"damaged data at byte 0: expected a map of six entries at byte +0; skipped 1 bytes",
        "damaged data at byte 36: expected a map of six entries at byte +0; skipped 1 bytes"}},
      {"empty file", "", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The records and reports must not depend on the chunk size, from single bytes up to a chunk
    // larger than the whole input.
    for (size_t chunk : {size_t{1}, size_t{5}, size_t{4096}}) {
      const Seen seen = ReadAll(c.data, chunk);
      std::string tids;
      // Collects the "t" of each printed record. The 6 added to pos steps over the opening {"t":"
      // and the text then runs to the next quote, which works because these values hold no escaped
      // quotes.
      for (size_t pos = 0; (pos = seen.json.find("{\"t\":\"", pos)) != std::string::npos;) {
        pos += 6;
        tids += (tids.empty() ? "" : " ") + seen.json.substr(pos, seen.json.find('"', pos) - pos);
      }
      EXPECT_EQ(tids, c.wantTids);
      EXPECT_EQ(seen.damage, c.wantDamage);
    }
  }
}

TEST(DumpReader, OversizedRecordCountsAsDamage) {
  const std::string small = Pairs(R"([{"t":"a"}])");
  // A text of 300 bytes needs a three-byte header instead of one, so this pair takes 33 - 2 + 303
  // = 334 bytes. That is over the limit of 128 passed below, and the pairs on either side, 33
  // bytes each, must still be printed.
  const std::string big = Pairs("[{\"t\":\"" + std::string(300, 'x') + "\"}]");
  const Seen seen = ReadAll(small + big + small, 64, 128);
  EXPECT_EQ(
      seen.json.size(),
      2 * std::string("{\"t\":\"a\",\"tm\":\"\",\"fr\":0,\"to\":0,\"pc\":0,\"ms\":null}\n").size());
  ASSERT_EQ(seen.damage.size(), 1u);
  EXPECT_EQ(seen.damage[0],
            "damaged data at byte 33: record longer than 128 bytes; skipped 334 bytes");
}

TEST(DumpReader, ReadsPairsLongerThanTheBrokersLargestBody) {
  // A 65 MiB text: longer than any window a reader could keep for ordinary pairs.
  const std::string text((65u << 20) + 1, 'x');
  const std::string small = Pairs(R"([{"t":"a"}])");
  std::vector<commonpkg::MsgdumpLog> logs(1);
  logs[0].Tid = text;
  std::string file = small;
  commonpkg::AppendMsgdumpPair(logs[0], &file);
  file += small;
  // The limit has to be given here, since the 64 MiB default of ReadAll is smaller than this
  // record and would turn it into damage.
  const Seen seen = ReadAll(file, 1 << 16, kMaxPair);
  EXPECT_TRUE(seen.damage.empty());
  auto line = [](const std::string& tid) {
    return "{\"t\":\"" + tid + "\",\"tm\":\"\",\"fr\":0,\"to\":0,\"pc\":0,\"ms\":null}\n";
  };
  // Compared inside EXPECT_TRUE so that a failure does not print both texts of 65 MiB.
  EXPECT_TRUE(seen.json == line("a") + line(text) + line("a"));
}

// Texts and keys of any length are written whole, whatever straddles the pieces they are
// written in, and a value of some megabytes whole past where the writer hands its room
// on: the same text as the JSON text writer gives on its own.
TEST(DumpReader, PrintsLongTextsAndKeysWhole) {
  // The repeated unit is 14 bytes: characters of one, three and four bytes, three that need
  // escaping, and a lone 0x80 that is not valid UTF-8. As 14 shares no factor with powers of two
  // beyond 2, the unit's parts shift against pieces of such sizes. The literal is split before "c"
  // because c is a hex digit and would be taken into the escape.
  std::string text;
  while (text.size() < 1000000)
    text +=
        "ab\xe2\x82\xac\"\\\n\xf0\x9f\x98\x80"
        "c\x80";
  const std::string key = text.substr(0, 9001);
  std::string ms = "\x82";
  for (const std::string& k : {std::string("k"), key}) {
    // 0xdb marks a text with a four-byte length, most significant byte first. The same header
    // serves for the one-byte key "k", so a length need not be in its shortest form.
    ms += "\xdb";
    for (int i = 3; i >= 0; --i) ms.push_back(static_cast<char>(k.size() >> (8 * i)));
    ms += k;
    ms += "\xdb";
    for (int i = 3; i >= 0; --i) ms.push_back(static_cast<char>(text.size() >> (8 * i)));
    ms += text;
  }
  std::string want = "{";
  commonpkg::AppendJsonString("k", &want);
  want += ':';
  commonpkg::AppendJsonString(text, &want);
  want += ',';
  commonpkg::AppendJsonString(key, &want);
  want += ':';
  commonpkg::AppendJsonString(text, &want);
  want += '}';
  // The leading "x" shows that the writer appends and leaves what is already there alone.
  std::string out = "x";
  AppendMessageJson(ms, &out);
  EXPECT_TRUE(out == "x" + want);
}

// Records written into an output block go over the room earlier records left there,
// also a record larger than that room: the block holds what appending them gives.
TEST(DumpReader, RecordsWrittenIntoABlockTakeItsRoom) {
  const std::string text(300000, 'q');
  std::string large = "\x81\xa1k\xdb";
  for (int i = 3; i >= 0; --i) large.push_back(static_cast<char>(text.size() >> (8 * i)));
  large += text;
  const DumpRecord records[] = {
      {"t1", "1740787200000000000", 2, 4, 0, "\x81\xa1n\xc0"},
      {"t2", "1740787200000000001", 3, 5, 1, large},
      {"t3", "", 1, 2, 0, ""},
  };
  // Only the first two bytes count as written; the other 98 are stale and must be overwritten. The
  // second record has a text of 300000 bytes, so the block has to grow while keeping the first
  // record, and the third follows on from there.
  BufferString block(100, '#');  // room an earlier record left
  size_t used = 2;
  std::string want = "##";
  for (const DumpRecord& rec : records) {
    PutRecordJson(rec, &block, &used);
    AppendRecordJson(rec, &want);
  }
  // Just the first used bytes are compared, because the block may be longer than what was written.
  EXPECT_TRUE(std::string_view(block.data(), used) == want);
}

TEST(DumpReader, WritesIntegralNumbersBeyondInt64InFull) {
  // Every exponent from the int64 limit to the largest double, with the smallest, the
  // largest and an uneven mantissa, both signs: the digits the general formatter gives.
  std::vector<double> values{9.2e18, 9223372036854775807.0, 1e20, 1.7e308,
                             std::numeric_limits<double>::max()};
  // Exponents run from 63 to 1023, so the largest mantissa at the last step gives the largest
  // finite double. The list above adds 9.2e18, which still fits an int64, and
  // 9223372036854775807.0, which rounds up to 2^63 and no longer does.
  for (int e = 0; e <= 1023 - 63; ++e) {
    for (const double m : {1.0, 2.0 - 0x1p-52, 1.4142135623730951}) {
      values.push_back(std::ldexp(m, 63 + e));
    }
  }
  for (const double v : values) {
    for (const double d : {v, -v}) {
      // 0xcb marks a double, followed by its eight bytes with the most significant first. The
      // number stands alone as the message, without a map around it.
      std::string ms(1, '\xcb');
      uint64_t bits = 0;
      std::memcpy(&bits, &d, sizeof bits);
      for (int i = 7; i >= 0; --i) ms.push_back(static_cast<char>(bits >> (8 * i)));
      std::string out;
      AppendMessageJson(ms, &out);
      EXPECT_EQ(out, fmt::format("{:.0f}", d));
    }
  }
}

// A random value of the codec's forms, nesting at most depth deep below it.
std::string RandomValue(std::mt19937_64& rng, int depth) {
  auto big = [](std::string* out, uint64_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) out->push_back(static_cast<char>(v >> (8 * i)));
  };
  auto text = [&](bool key) {
    // The sizes lie on both sides of the limits of the length forms: 31 and 32 for the one-byte
    // header, 255 and 256 for a one-byte length, and 70000, which needs four bytes. Keys draw from
    // the first six, so they stay at 255 bytes or fewer.
    static const size_t kSizes[] = {0, 1, 5, 31, 32, 255, 256, 4097, 70000};
    const size_t n = kSizes[rng() % (key ? 6 : std::size(kSizes))];
    // The literal has nine bytes and its terminator, so an index up to 9 also picks a NUL. The two
    // bytes of \xc3\xa9 are drawn singly, which often leaves invalid UTF-8.
    std::string t;
    while (t.size() < n) t += "ab\"\\\n\xc3\xa9/\x01"[rng() % 10];
    t.resize(n);
    std::string out;
    if (n < 32 && rng() % 2 == 0) {
      out.push_back(static_cast<char>(0xa0 | n));
    } else {
      // A wider length than needed is chosen at random: 31 may be written as bf, d9 1f, da 00 1f
      // or db 00 00 00 1f. A size is never given a form too narrow for it.
      const int width = n <= 0xff && rng() % 2 == 0 ? 1 : n <= 0xffff && rng() % 2 == 0 ? 2 : 4;
      out.push_back(static_cast<char>(width == 1 ? 0xd9 : width == 2 ? 0xda : 0xdb));
      big(&out, n, width);
    }
    return out + t;
  };
  // At depth 0 only kinds 0 to 4 are drawn, the ones without children, which ends the recursion.
  // Kind 5 is a list and kind 6 an object.
  const int kind = static_cast<int>(rng() % (depth > 0 ? 7 : 5));
  if (kind == 0) return text(false);
  if (kind == 1) return std::string(1, "\xc0\xc2\xc3"[rng() % 3]);
  if (kind <= 4) {
    const double values[] = {0.0, -0.0, 3.43, -1e-7, 1e21, 5e-324, 123456789.0, 0.1 + 0.2};
    double d = values[rng() % std::size(values)];
    if (kind == 4) {
      const uint64_t bits = rng();
      std::memcpy(&d, &bits, sizeof d);
      // JSON has no form for infinities or NaN, so random bits that give one are replaced.
      if (!std::isfinite(d)) d = 1.5;
    }
    uint64_t bits = 0;
    std::memcpy(&bits, &d, sizeof bits);
    std::string out(1, '\xcb');
    big(&out, bits, 8);
    return out;
  }
  const bool object = kind == 6;
  const size_t n = rng() % 4 == 0 ? rng() % 20 : rng() % 3;
  std::string out;
  if (n < 16 && rng() % 2 == 0) {
    out.push_back(static_cast<char>((object ? 0x80 : 0x90) | n));
  } else {
    const bool wide = rng() % 2 == 0;
    out.push_back(static_cast<char>(object ? (wide ? 0xdf : 0xde) : (wide ? 0xdd : 0xdc)));
    big(&out, n, wide ? 4 : 2);
  }
  // Mostly narrow, now and then one chain far deeper, past the depth of one flat pass.
  const int below = rng() % 8 == 0 ? depth - 1 : std::min(depth - 1, 2);
  // The first child may always use the full remaining depth; only its later siblings are held to
  // the smaller limit, which keeps the size of the tree down.
  for (size_t i = 0; i < n; ++i) {
    if (object) out += text(true);
    out += RandomValue(rng, i == 0 ? depth - 1 : below);
  }
  return out;
}

// The writer's one flat pass over a shallow message gives what the walk gives, for every
// form, length and depth; deeper ones are left to the walk.
TEST(DumpReader, WritesShallowMessagesAsTheWalkDoes) {
  std::mt19937_64 rng(7);
  int shallow = 0, deep = 0;
  for (int i = 0; i < 3000; ++i) {
    std::string pair =
        "\x86\xa1t\xa2t1\xa2tm\xa2"
        "12";
    // The length is given because the bytes include zeros, at which a plain literal would end.
    pair += std::string(
        "\xa2"
        "fr\xcd\x00\x01\xa2to\xcd\x00\x02\xa2pc\xcc\x00\xa2ms",
        20);
    std::string ms(1, '\x81');
    ms += "\xa1k";
    // Now and then the value deep down a chain of lists and objects, near the depth one
    // flat pass takes on either side.
    const int chain = i % 8 == 0 ? 58 + static_cast<int>(rng() % 10) : 0;
    for (int k = 0; k < chain; ++k) ms += rng() % 2 == 0 ? "\x91" : "\x81\xa1k";
    ms += RandomValue(rng, 4);
    pair += ms + "\xa2$$";
    DumpRecord rec;
    size_t length = 0;
    ASSERT_EQ(ParsePair(pair.data(), pair.size(), &rec, &length, nullptr), PairStatus::kOk);
    // The parsed message is the encoded bytes of "ms" themselves, so both writers below start from
    // the same input.
    ASSERT_EQ(rec.message, ms);
    std::string flat, walked;
    AppendRecordJson(rec, &flat);
    (rec.shallow ? shallow : deep)++;
    // ParsePair sets this flag when the message suits the flat pass. Clearing it sends the same
    // record through the walk, and for a deep record both outputs come from the walk.
    rec.shallow = false;
    AppendRecordJson(rec, &walked);
    ASSERT_TRUE(flat == walked) << i;
  }
  // Guards the test itself: without enough records of both kinds the comparison would prove
  // little.
  EXPECT_GT(shallow, 1000);
  EXPECT_GT(deep, 50);
}

// Numbers that are no integers are written in the shortest form that reads back as
// them, as the general formatter writes them.
TEST(DumpReader, WritesFractionsInTheShortestForm) {
  std::mt19937_64 rng(11);
  for (int i = 0; i < 20000; ++i) {
    // Half of the draws are shifted right by one, which clears the sign bit.
    const uint64_t bits = rng() >> (rng() % 2);
    double d = 0;
    std::memcpy(&d, &bits, sizeof d);
    // Doubles from 2^52 up have no fraction, so nearly half of the draws are skipped here.
    if (!std::isfinite(d) || d == std::trunc(d)) continue;
    std::string ms = "\x81\xa1n\xcb";
    for (int k = 7; k >= 0; --k) ms.push_back(static_cast<char>(bits >> (8 * k)));
    std::string out;
    AppendMessageJson(ms, &out);
    ASSERT_EQ(out, fmt::format("{{\"n\":{}}}", d));
  }
}

}  // namespace
}  // namespace vardok
