#include "tool/vardok-dump/search_index.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

namespace vardok {
namespace {

IndexData sample() {
  IndexData index;
  index.source = {0x803, 0x1a2b, 123456, 1740816000123456789};
  index.sourcePath = "/var/log/msgdump/msgdump_202503010800.tar.gz";
  index.kind = IndexData::Kind::kArchive;
  index.entries = {{"msgdump.bin.1", 512, 100000}, {"msgdump.bin.2", 101376, 5000}};
  for (uint32_t e = 0; e < 2; ++e) {
    IndexBlock b;
    b.entry = e;
    b.end = e == 0 ? 60000 : 5000;
    b.hasTime = true;
    b.minTime = 1740816000000000000;
    b.maxTime = 1740816001000000000;
    b.fromMask = ModuleBit(2) | ModuleBit(400);
    b.toMask = ModuleBit(0);
    b.tids = TidFilter::ForCount(3);
    for (const char* t : {"a", "b", "c"}) b.tids.Add(TidFilter::Hash(t));
    index.blocks.push_back(b);
    if (e == 0) {
      b.start = 60000;
      b.end = 100000;
      b.damaged = true;
      index.blocks.push_back(b);
    }
  }
  index.points.push_back(StoredPoint::From({0, 10, 0, ""}));
  index.points.push_back(StoredPoint::From({70000, 9000, 5, std::string(32768, 'w')}));
  return index;
}

TEST(SearchIndex, ReadsBackWhatItWrote) {
  const IndexData index = sample();
  const std::string bytes = SerializeIndex(index);
  const commonpkg::Result<IndexData> back = ParseIndex(bytes);
  ASSERT_TRUE(back.ok()) << back.error().text();
  EXPECT_EQ(SerializeIndex(back.value()), bytes);
  EXPECT_EQ(back.value().source, index.source);
  EXPECT_EQ(back.value().sourcePath, index.sourcePath);
  ASSERT_EQ(back.value().blocks.size(), 3u);
  EXPECT_TRUE(back.value().blocks[1].damaged);
  EXPECT_TRUE(back.value().blocks[2].tids.MayContain("c"));
  const commonpkg::Result<AccessPoint> point = back.value().points[1].Load();
  ASSERT_TRUE(point.ok());
  EXPECT_EQ(point.value().window, std::string(32768, 'w'));
  EXPECT_EQ(point.value().bits, 5u);
}

TEST(SearchIndex, NoChangedOrMissingByteGoesUnnoticed) {
  const std::string bytes = SerializeIndex(sample());
  for (size_t i = 0; i < bytes.size(); ++i) {
    std::string flipped = bytes;
    flipped[i] ^= static_cast<char>(1 << (i % 8));
    EXPECT_FALSE(ParseIndex(flipped).ok()) << "byte " << i;
  }
  for (size_t n = 0; n < bytes.size(); n += 7) {
    EXPECT_FALSE(ParseIndex(bytes.substr(0, n)).ok()) << "first " << n << " bytes";
  }
  EXPECT_EQ(ParseIndex("{\"t\":\"x\"}").error().text(), "not an index file");
  std::string later = bytes;
  later[8] = 2;
  EXPECT_EQ(ParseIndex(later).error().text(), "unknown index version 2");
}

TEST(SearchIndex, FilterKeepsEveryIdAndFewOthers) {
  for (const size_t n : {1, 100, 5000}) {
    SCOPED_TRACE(n);
    TidFilter f = TidFilter::ForCount(n);
    for (size_t i = 0; i < n; ++i)
      f.Add(TidFilter::Hash(fmt::format("radius1-20250301080000-{}", i)));
    for (size_t i = 0; i < n; ++i) {
      ASSERT_TRUE(f.MayContain(fmt::format("radius1-20250301080000-{}", i))) << i;
    }
    size_t passed = 0;
    constexpr size_t kTries = 100000;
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
  const int64_t lo = b.minTime, hi = b.maxTime;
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
  b.damaged = false;
  b.hasTime = false;
  EXPECT_FALSE(cases[11].q.MayMatch(b)) << "no time: no time window matches";
}

}  // namespace
}  // namespace vardok
