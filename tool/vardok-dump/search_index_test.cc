/*
 * Checks that an index file reads back as written, that a changed or cut file is noticed, that an
 * id filter passes the ids added to it and few others, and that blocks are matched against queries
 * without losing possible hits. The first two tests serialize one small sample index and read it
 * twice over: whole with ParseIndex, and in parts with readParts, which needs the head first
 * because the head says where the filters and windows lie. The matching test queries the first
 * block of the same sample, so a change to the sample's values can change the answers expected
 * there.
 */
#include "tool/vardok-dump/search_index.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vardok {
namespace {

// Gives three blocks, and the tests pick them by position: 0 and 1 split entry 0 at byte 60000, 2
// is the whole of entry 1.
IndexData sample() {
  IndexData index;
  index.source = {0x803, 0x1a2b, 123456, 1740816000123456789, 1740816000987654321};
  index.sourcePath = "/var/log/msgdump/msgdump_202503010800.tar.gz";
  index.kind = IndexData::Kind::kArchive;
  index.endDamage = "data after the end of the gzip stream at byte 123456";
  // The offsets follow tar's 512-byte units: the first entry's 100000 bytes end at 100512, padding
  // takes them to 100864, and the next header puts the second entry's data at 101376.
  index.entries = {{"msgdump.bin.1", 512, 100000}, {"msgdump.bin.2", 101376, 5000}};
  for (uint32_t e = 0; e < 2; ++e) {
    IndexBlock b;
    b.entry = e;
    b.end = e == 0 ? 60000 : 5000;
    b.hasTime = true;
    b.minTime = 1740816000000000000;
    b.maxTime = 1740816001000000000;
    // Sets bit 2 and, since 400 is beyond 62, the shared bit 63.
    b.fromMask = ModuleBit(2) | ModuleBit(400);
    b.toMask = ModuleBit(0);
    b.tids = TidFilter::ForCount(3);
    for (const char* t : {"a", "b", "c"}) b.tids.Add(TidFilter::Hash(t));
    index.blocks.push_back(b);
    // Reuses the same times, masks and filter, so this block differs from the first only in its
    // bounds and its damage.
    if (e == 0) {
      b.start = 60000;
      b.end = 100000;
      b.damaged = true;
      index.blocks.push_back(b);
    }
  }
  index.points.push_back(StoredPoint::From({0, 10, 0, ""}));
  // A full 32 KiB deflate window, with a bit offset other than zero, next to the empty window of
  // the first point.
  index.points.push_back(StoredPoint::From({70000, 9000, 5, std::string(32768, 'w')}));
  return index;
}

// What a search reads of an index file, part by part as it needs them: the head, then the
// filters, then each window; nullopt for a part whose check failed.
struct Parts {
  std::optional<IndexData> head;
  std::optional<std::vector<std::string>> filters;  // in stored form
  std::vector<std::optional<std::string>> windows;
};

// All that a head holds, also where its parts lie and their checksums.
std::string describe(const IndexData& head) {
  // IndexData has no comparison of its own, so two heads are compared through this text.
  std::string text = SerializeIndex(head);
  text += fmt::format("filters {} {} {} {}\n", head.filtersAt, head.filtersSize, head.filtersCrc,
                      fmt::join(head.filterWords, ","));
  for (const StoredPoint& p : head.points) {
    text += fmt::format("point {} {} {}\n", p.storedAt, p.storedSize, p.storedCrc);
  }
  return text;
}

// A head that fails its check ends the reading, which leaves the filters unset and the windows
// empty.
Parts readParts(std::string_view bytes) {
  Parts parts;
  const commonpkg::Result<uint64_t> size = IndexHeadSize(bytes.substr(0, kIndexPrefix));
  if (!size.ok()) return parts;
  commonpkg::Result<IndexData> head = ParseIndexHead(bytes.substr(0, size.value()), bytes.size());
  if (!head.ok()) return parts;
  // Copied before the move: the filters and windows are loaded into this copy, while the returned
  // head stays as parsed, with nothing loaded.
  IndexData index = head.value();
  parts.head = std::move(head.value());
  // As a search loads them: read where they lie, in a copy of the file the index holds.
  const auto held = std::make_shared<const std::string>(bytes);
  // substr throws when its offset lies past the end, so this relies on ParseIndexHead having
  // accepted the offsets for this file size.
  if (LoadIndexFilters(std::string_view(*held).substr(index.filtersAt, index.filtersSize), &index,
                       held)
          .ok()) {
    parts.filters.emplace();
    // Stored returns a view, so the bytes are copied into strings that outlive the index and its
    // holder.
    for (const IndexBlock& b : index.blocks) parts.filters->emplace_back(b.tids.Stored());
  }
  for (StoredPoint& p : index.points) {
    if (LoadIndexWindow(bytes.substr(p.storedAt, p.storedSize), &p).ok()) {
      parts.windows.push_back(p.window);
    } else {
      // Keeps the place of a failed window, so that positions still agree with those of the
      // points.
      parts.windows.push_back(std::nullopt);
    }
  }
  return parts;
}

TEST(SearchIndex, ReadsBackWhatItWroteWholeOrInParts) {
  const IndexData index = sample();
  const std::string bytes = SerializeIndex(index);
  const commonpkg::Result<IndexData> back = ParseIndex(bytes);
  ASSERT_TRUE(back.ok()) << back.error().text();
  // Serializing again compares in one step all that the file holds, including fields not checked
  // one by one below.
  EXPECT_EQ(SerializeIndex(back.value()), bytes);
  EXPECT_EQ(back.value().source, index.source);
  EXPECT_EQ(back.value().sourcePath, index.sourcePath);
  EXPECT_EQ(back.value().endDamage, index.endDamage);
  ASSERT_EQ(back.value().blocks.size(), 3u);
  EXPECT_TRUE(back.value().blocks[1].damaged);
  EXPECT_TRUE(back.value().blocks[2].tids.MayContain("c"));
  const commonpkg::Result<AccessPoint> point = back.value().points[1].Load();
  ASSERT_TRUE(point.ok());
  EXPECT_EQ(point.value().window, std::string(32768, 'w'));
  EXPECT_EQ(point.value().bits, 5u);

  // The head alone has the blocks' bounds and masks, no filter and no window.
  const Parts parts = readParts(bytes);
  ASSERT_TRUE(parts.head);
  ASSERT_EQ(parts.head->blocks.size(), 3u);
  EXPECT_EQ(parts.head->blocks[1].start, 60000u);
  EXPECT_EQ(parts.head->blocks[1].fromMask, index.blocks[1].fromMask);
  EXPECT_FALSE(parts.head->filtersLoaded);
  EXPECT_EQ(parts.head->points[1].Load().error().text(), "window not read");
  ASSERT_TRUE(parts.filters);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ((*parts.filters)[i], index.blocks[i].tids.Stored());
  // Filters that read the file's bytes where they lie (at any alignment) answer as built.
  IndexData held = *parts.head;
  // Guards the sample itself: if a longer name or path moved the filters to a multiple of 8, the
  // reads below would no longer cover unaligned bytes.
  EXPECT_NE(held.filtersAt % 8, 0u) << "the sample's filters lie on 8-byte boundaries";
  {
    // This pointer ends with the scope, so the lookups after it depend on the holder that the
    // index kept.
    const auto file = std::make_shared<const std::string>(bytes);
    ASSERT_TRUE(LoadIndexFilters(std::string_view(*file).substr(held.filtersAt, held.filtersSize),
                                 &held, file)
                    .ok());
  }
  // The last two ids were not added. A bloom filter may still pass them, so the answers are
  // compared with the built filter's, not with false.
  for (const char* t : {"a", "b", "c", "d", "zzz"}) {
    EXPECT_EQ(held.blocks[2].tids.MayContain(t), index.blocks[2].tids.MayContain(t)) << t;
  }
  ASSERT_EQ(parts.windows.size(), 2u);
  EXPECT_EQ(parts.windows[1], index.points[1].window);
}

// Every part a search reads is checked before use: a changed byte anywhere, also in a
// part a query does not read, makes the whole parse fail, and each part read alone either
// fails its check or is the part as written.
TEST(SearchIndex, NoChangedOrMissingByteGoesUnnoticed) {
  const std::string bytes = SerializeIndex(sample());
  const Parts intact = readParts(bytes);
  ASSERT_TRUE(intact.head && intact.filters);
  for (size_t i = 0; i < bytes.size(); ++i) {
    SCOPED_TRACE(i);
    std::string flipped = bytes;
    // Flips one bit per byte, a different one from byte to byte: byte 10 has bit 2 flipped, an XOR
    // with 4.
    flipped[i] ^= static_cast<char>(1 << (i % 8));
    EXPECT_FALSE(ParseIndex(flipped).ok());
    const Parts got = readParts(flipped);
    if (got.head) {
      EXPECT_EQ(describe(*got.head), describe(*intact.head));
    }
    if (got.filters) {
      EXPECT_EQ(*got.filters, *intact.filters);
    }
    for (size_t w = 0; w < got.windows.size(); ++w) {
      if (got.windows[w]) {
        EXPECT_EQ(got.windows[w], intact.windows[w]);
      }
    }
    // A bad head counts twice, as the filters are then missing too; a bad window counts once.
    size_t failed = !got.head + !got.filters;
    for (const auto& w : got.windows) failed += !w;
    EXPECT_GE(failed, 1u) << "the changed byte went unnoticed";
  }
  for (size_t n = 0; n < bytes.size(); n += 7) {
    EXPECT_FALSE(ParseIndex(bytes.substr(0, n)).ok()) << "first " << n << " bytes";
    // Holds also where the cut leaves the head whole, because readParts passes the shortened
    // length as the file size.
    EXPECT_FALSE(readParts(bytes.substr(0, n)).head) << "first " << n << " bytes";
  }
  // These 9 bytes are fewer than kIndexPrefix, yet the error names the wrong format, not a
  // truncation.
  EXPECT_EQ(ParseIndex("{\"t\":\"x\"}").error().text(), "not an index file");
  EXPECT_EQ(ParseIndex(bytes.substr(0, bytes.size() - 1)).error().text(), "truncated");
  std::string older = bytes;
  // Changes the version byte without renewing the head's checksum, so the version must be judged
  // before the checksum for this error to appear.
  older[8] = 1;
  EXPECT_EQ(ParseIndex(older).error().text(), "unknown index version 1");
}

TEST(SearchIndex, FilterKeepsEveryIdAndFewOthers) {
  for (const size_t n : {1, 100, 5000}) {
    SCOPED_TRACE(n);
    TidFilter f = TidFilter::ForCount(n);
    for (size_t i = 0; i < n; ++i)
      f.Add(TidFilter::Hash(fmt::format("radius1-20250301080000-{}", i)));
    // A single miss would be an error, not a matter of rate: a search would skip a block that
    // holds the id.
    for (size_t i = 0; i < n; ++i) {
      ASSERT_TRUE(f.MayContain(fmt::format("radius1-20250301080000-{}", i))) << i;
    }
    size_t passed = 0;
    constexpr size_t kTries = 100000;
    // The other prefix makes all of these ids absent. About 300 of 100000 are expected to pass at
    // the default 14 bits, and the limit is below 400.
    for (size_t i = 0; i < kTries; ++i) passed += f.MayContain(fmt::format("pppoe2-{}", i));
    EXPECT_LT(passed, kTries / 250) << "more than 0.4 % of absent ids let through";
  }
  EXPECT_FALSE(TidFilter::ForCount(0).MayContain(""));
}

TEST(SearchIndex, BlocksMatchQueriesConservatively) {
  IndexBlock b = sample().blocks[0];
  struct Case {
    IndexQuery q;
    bool want;
  };
  // The time window includes since and excludes until: since = hi still matches and hi + 1 does
  // not, until = lo + 1 matches and lo does not.
  const int64_t lo = b.minTime, hi = b.maxTime;
  // The fields are tids, modules, froms, tos, since, until. Values in one list are alternatives,
  // while different fields must all hold, as the last case shows. Module 0 matches through toMask
  // alone, so modules looks at both directions. The checks after the loop use positions in this
  // table, so new cases belong at its end.
  const Case cases[] = {
      {{{"a"}, {}, {}, {}, {}, {}}, true},    {{{"zzz", "b"}, {}, {}, {}, {}, {}}, true},
      {{{"zzz"}, {}, {}, {}, {}, {}}, false}, {{{}, {0}, {}, {}, {}, {}}, true},
      {{{}, {3}, {}, {}, {}, {}}, false},     {{{}, {}, {2}, {0}, {}, {}}, true},
      {{{}, {}, {401}, {}, {}, {}}, true},  // modules from 63 on share one bit
      {{{}, {}, {0}, {}, {}, {}}, false},     {{{}, {}, {}, {2}, {}, {}}, false},
      {{{}, {}, {0, 2}, {}, {}, {}}, true},   {{{}, {}, {}, {2, 0}, {}, {}}, true},
      {{{}, {}, {}, {}, hi, {}}, true},       {{{}, {}, {}, {}, hi + 1, {}}, false},
      {{{}, {}, {}, {}, {}, lo + 1}, true},   {{{}, {}, {}, {}, {}, lo}, false},
      {{{"a"}, {}, {}, {}, {}, lo}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.q.MayMatch(b), c.want) << &c - cases;
  }
  b.damaged = true;
  EXPECT_TRUE(cases[2].q.MayMatch(b)) << "damage is always read";
  // Must be reset first, or the damage alone would make the next query match.
  b.damaged = false;
  b.hasTime = false;
  // The same query, since = hi, matched in the loop while the block had times.
  EXPECT_FALSE(cases[11].q.MayMatch(b)) << "no time: no time window matches";
}

}  // namespace
}  // namespace vardok
