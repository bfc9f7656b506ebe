#include "tool/vardok-dump/indexed_search.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/msgdump_log.h"
#include "testing/test_support.h"
#include "tool/vardok-dump/dump_command.h"
#include "tool/vardok-dump/index_builder.h"
#include "tool/vardok-dump/indexed_search_fixture.h"

namespace vardok {
namespace {

using namespace testing;  // the index tests' fixture

// Queries of every filter the index serves, alone and together, some with ids,
// subscribers or times that are in no record.
std::vector<std::vector<std::string>> randomQueries(const Logs& logs) {
  std::mt19937_64 rng(7);
  auto time = [&] {
    return std::to_string(
        logs.first + static_cast<int64_t>(rng() % static_cast<uint64_t>(logs.last - logs.first)));
  };
  auto tid = [&] { return logs.tids[rng() % logs.tids.size()]; };
  const std::vector<std::vector<std::string>> fixed = {
      {"--tid", logs.tids.front()},
      {"--tid", logs.tids.back()},
      {"--tid", "radius9-20250301000000-1"},
      {"--tid", logs.tids[3000]},  // the first record of the second rotated file
      {"--from", "301"},
      {"--to", "0", "--module", "tal"},
      {"--since", std::to_string(logs.last + 1)},
      {"--count", "--tid", logs.tids[5000]},
  };
  std::vector<std::vector<std::string>> queries = fixed;
  // Subscribers 40 to 47 are absent.
  auto sub = [&] { return rng() % 48; };
  for (int i = 0; i < 100; ++i) {
    std::vector<std::string> q;
    switch (i % 10) {
      case 0:
        q = {"--tid", tid()};
        break;
      case 1:
        q = {"--tid", tid(), "--tid", fmt::format("absent-{}", rng())};
        break;
      case 2: {
        std::string a = time(), b = time();
        if (std::stoll(a) > std::stoll(b)) std::swap(a, b);
        q = {"--since", a, "--until", b};
        break;
      }
      case 3: {
        const std::string t = time();
        q = {"--since", t, "--until", std::to_string(std::stoll(t) + 1)};
        break;
      }
      case 4:
        q = {"--tid", tid(), "--since", time(), "--from", std::to_string(1 + rng() % 8)};
        break;
      case 5:
        q = {"--module", std::to_string(rng() % 9), "--until", time(), "--local-time"};
        break;
      case 6:
        q = {"--grep", fmt::format("02:00:5e:00:00:{:02x}", sub()), "--since", time()};
        break;
      case 7:
        q = {"-i", "--grep", fmt::format("sub{}@isp.EXAMPLE", sub()), "-o", "short"};
        break;
      case 8:
        q = {fmt::format("User-Name=Sub{}@ISP.example", sub()),
             fmt::format("IP=100.64.0.{}", sub()), fmt::format("IP=100.64.0.{}", sub()),
             "--with-source"};
        break;
      case 9:
        q = {fmt::format("Vlan={}", 100 + rng() % 5), "--grep",
             fmt::format("at port {}", rng() % 8),    "--grep",
             fmt::format("Sub{}@ISP.example", sub()), fmt::format("Rate={}.5", rng() % 10)};
        break;
    }
    queries.push_back(q);
  }
  return queries;
}

TEST(IndexedSearch, GivesTheScansOutputForRandomQueries) {
  Logs logs;
  ASSERT_EQ(index(logs.dir, {logs.logs}, logs.idx), 0);
  // The index is there and used for the archive and the rotated file.
  for (const std::string name : {"msgdump_202503010800.tar.gz", "msgdump.bin.1"}) {
    struct stat st;
    ASSERT_EQ(::stat((logs.logs + name).c_str(), &st), 0);
    const IndexLookup found = LookupIndex(logs.idx, st);
    EXPECT_EQ(found.state, IndexLookup::State::kUsable) << name << ": " << found.why;
    EXPECT_FALSE(found.index.scanOnly);
    EXPECT_GE(found.index.blocks.size(), 8u) << name;
  }

  const std::vector<std::vector<std::string>> queries = randomQueries(logs);
  for (const std::vector<std::string>& q : queries) {
    SCOPED_TRACE(::testing::PrintToString(q));
    std::vector<std::string> indexed = q, scanned = q;
    indexed.insert(indexed.end(), {"--index-dir", logs.idx, logs.logs});
    scanned.insert(scanned.end(), {"--no-index", "--index-dir", logs.idx, logs.logs});
    const Outcome want = runTool(logs.dir, scanned);
    EXPECT_EQ(runTool(logs.dir, indexed), want);
    EXPECT_EQ(want.status, 1);  // the damage is reported either way
  }
}

// One file alone leaves the other readers idle: they read groups of its blocks, whose
// records and damage reports must still come out as the scan gives them.
TEST(IndexedSearch, GivesTheScansOutputReadingOneFileOnSeveralThreads) {
  Logs logs;
  ASSERT_EQ(index(logs.dir, {logs.logs}, logs.idx), 0);
  const std::string mid = std::to_string(logs.first + (logs.last - logs.first) / 3);
  const std::vector<std::vector<std::string>> queries = {
      {"--since", std::to_string(logs.first)},  // every block
      {"--until", mid},
      {"--module", "tal", "--since", std::to_string(logs.first + 1)},
      {"--from", "301"},
      {"--count", "--from", "2"},
      {"--tid", logs.tids[10], "--tid", logs.tids[4500], "--tid", logs.tids.back()},
      {"--since", mid, "--reverse", "-o", "short"},
      {"--since", mid, "--max-count", "900"},
      {"--with-source", "--since", mid},
      {"--with-source", "-o", "short", "--tid", logs.tids[4500]},
  };
  for (const std::string file : {"msgdump_202503010800.tar.gz", "msgdump.bin.1"}) {
    for (const unsigned jobs : {2u, 3u, 8u}) {
      for (const std::vector<std::string>& q : queries) {
        SCOPED_TRACE(::testing::PrintToString(q) + " " + file + " jobs " + std::to_string(jobs));
        std::vector<std::string> indexed = q, scanned = q;
        indexed.insert(indexed.end(), {"--index-dir", logs.idx, logs.logs + file});
        scanned.insert(scanned.end(), {"--no-index", logs.logs + file});
        EXPECT_EQ(runTool(logs.dir, indexed, jobs), runTool(logs.dir, scanned, jobs));
      }
    }
  }
}

TEST(IndexedSearch, FindsRecordsAfterDamageInTheMiddle) {
  TempDir dir;
  const std::string a = generate(1, 400, 1740816000000000000).bytes;
  Generated b = generate(2, 400, 1740817000000000000);
  const std::string file = dir.Write("msgdump.bin.1", a + "\x86\xa1t\xff damage" + b.bytes);
  const std::string idx = dir.path() + "index";
  ASSERT_EQ(index(dir, {file}, idx), 0);
  const Outcome got = runTool(dir, {"--tid", b.tids[1], "--index-dir", idx, file});
  EXPECT_EQ(got, runTool(dir, {"--tid", b.tids[1], "--no-index", file}));
  EXPECT_NE(got.out.find(b.tids[1]), std::string::npos);
  EXPECT_EQ(got.err, fmt::format("vardok-dump: {}: damaged data at byte {}: expected a text for "
                                 "\"t\", found the byte ff at byte +3; skipped 11 bytes\n",
                                 file, a.size()));
}

// An index written before indexes held words serves what it holds; a search by words
// over it scans or reads the blocks its other filters select, says once that --index
// would speed it up, and the next --index adds the words.
TEST(IndexedSearch, UsesIndexesWithoutWordsForWhatTheyHold) {
  Logs logs;
  ASSERT_EQ(index(logs.dir, {logs.logs}, logs.idx), 0);
  for (const std::string name : {"msgdump_202503010800.tar.gz", "msgdump.bin.1"}) {
    struct stat st;
    ASSERT_EQ(::stat((logs.logs + name).c_str(), &st), 0);
    IndexLookup found = LookupIndex(logs.idx, st);
    ASSERT_EQ(found.state, IndexLookup::State::kUsable);
    found.index.hasWords = false;
    std::FILE* f = std::fopen(found.indexPath.c_str(), "w");
    const std::string old = SerializeIndex(found.index);
    std::fwrite(old.data(), 1, old.size(), f);
    std::fclose(f);
    EXPECT_EQ(old.substr(8, 4), std::string("\x03\0\0\0", 4));
  }
  const std::string said =
      "vardok-dump: indexes built before they held the words of records were read in part or "
      "scanned; vardok-dump --index adds the words and speeds up this search\n";
  const std::vector<std::vector<std::string>> queries = {
      {"--grep", "02:00:5e:00:00:07"},
      {"User-Name=Sub3@ISP.example", "--tid", logs.tids[100]},
      {"--grep", "Sub5@ISP.example", "--since", std::to_string(logs.last - 1000000000000)},
  };
  for (const std::vector<std::string>& q : queries) {
    SCOPED_TRACE(::testing::PrintToString(q));
    std::vector<std::string> indexed = q, scanned = q;
    indexed.insert(indexed.end(), {"--index-dir", logs.idx, logs.logs});
    scanned.insert(scanned.end(), {"--no-index", logs.logs});
    const Outcome want = runTool(logs.dir, scanned);
    Outcome got = runTool(logs.dir, indexed);
    ASSERT_TRUE(got.err.ends_with(said)) << got.err;
    got.err.resize(got.err.size() - said.size());
    EXPECT_EQ(got, want);
  }
  // A search that asks no words says nothing.
  EXPECT_EQ(runTool(logs.dir, {"--tid", logs.tids[7], "--index-dir", logs.idx, logs.logs}).err,
            runTool(logs.dir, {"--tid", logs.tids[7], "--no-index", logs.logs}).err);
  std::string err;
  ASSERT_EQ(index(logs.dir, {logs.logs}, logs.idx, &err), 0);
  EXPECT_NE(err.find("indexed 2 files (2 new)"), std::string::npos) << err;
  EXPECT_EQ(runTool(logs.dir, {"--grep", "02:00:5e:00:00:07", "--index-dir", logs.idx, logs.logs})
                .err.find("--index adds"),
            std::string::npos);
}

// A search reads and checks only the access-point windows it starts from: damage in
// another window leaves its answer as it was, damage in one it needs makes it scan, and
// the next indexing run replaces the index either way.
TEST(IndexedSearch, ChecksEachWindowItReadsAndOnlyThose) {
  Logs logs;
  ASSERT_EQ(index(logs.dir, {logs.logs}, logs.idx), 0);
  const std::string archive = logs.logs + "msgdump_202503010800.tar.gz";
  struct stat st;
  ASSERT_EQ(::stat(archive.c_str(), &st), 0);
  const std::string indexFile = logs.idx + "/" + IndexFileName(SourceIdentity::Of(st));
  const std::string intact = testing::ReadFile(indexFile);
  const commonpkg::Result<IndexData> head = ParseIndexHead(intact, intact.size());
  ASSERT_TRUE(head.ok()) << head.error().text();
  // A window early in the first entry, before its damage, and the first block read
  // from it: a query for the time of that block reads it, one for the records before
  // does not (nor do the damaged blocks every query reads).
  const IndexData& data = head.value();
  ASSERT_GE(data.points.size(), 4u);
  const StoredPoint& spoiled = data.points[1];
  const auto block = std::find_if(data.blocks.begin(), data.blocks.end(), [&](const IndexBlock& b) {
    return data.entries[b.entry].dataStart + b.start >= spoiled.out;
  });
  ASSERT_NE(block, data.blocks.end());
  ASSERT_FALSE(block->damaged);
  const std::vector<std::string> other = {"--until", std::to_string(block->minTime)};
  const std::vector<std::string> needing = {"--since", std::to_string(block->minTime), "--until",
                                            std::to_string(block->minTime + 1)};
  for (const std::vector<std::string>& q : {other, needing}) {
    SCOPED_TRACE(::testing::PrintToString(q));
    std::string spoilt = intact;
    spoilt[spoiled.storedAt + spoiled.storedSize / 2] ^= 0x04;
    logs.dir.Write("index/" + IndexFileName(SourceIdentity::Of(st)), spoilt);
    std::vector<std::string> indexed = q, scanned = q;
    indexed.insert(indexed.end(), {"--index-dir", logs.idx, archive});
    scanned.insert(scanned.end(), {"--no-index", archive});
    Outcome want = runTool(logs.dir, scanned);
    ASSERT_NE(want.out, "");
    if (q == needing) {
      want.err = "vardok-dump: " + archive + ": index " + indexFile +
                 " not used (checksum mismatch); scanning instead\n" + want.err;
    }
    EXPECT_EQ(runTool(logs.dir, indexed), want);
    ASSERT_EQ(index(logs.dir, {logs.logs}, logs.idx), 0);
    EXPECT_EQ(testing::ReadFile(indexFile), intact);
  }
}

// An archive and the size of its uncompressed tar, made of two rotated files' records.
struct Archive {
  std::string gz, tar;
  uint64_t tarSize = 0;
  Generated a, b;
};

Archive makeArchive(const TempDir& dir) {
  Archive made;
  made.a = generate(11, 1500, 1740816000000000000);
  made.b = generate(12, 1500, made.a.last);
  std::filesystem::create_directories(dir.path() + "stage");
  dir.Write("stage/msgdump.bin.1", made.a.bytes);
  dir.Write("stage/msgdump.bin.2", made.b.bytes);
  const std::string tar = dir.path() + "made.tar";
  EXPECT_EQ(std::system(("tar --format=ustar -cf " + tar + " -C " + dir.path() +
                         "stage msgdump.bin.1 msgdump.bin.2")
                            .c_str()),
            0);
  made.tar = testing::ReadFile(tar);
  made.tarSize = made.tar.size();
  EXPECT_EQ(std::system(("gzip -n -k -f " + tar).c_str()), 0);
  made.gz = testing::ReadFile(tar + ".gz");
  return made;
}

// Whatever follows an archive's tar data or its first gzip member, the scan reads on and
// reports it; a search through the index prints the same, from every query, with the
// same status, and still reads the archive by blocks.
TEST(IndexedSearch, ReportsWhatFollowsAnArchivesEntriesAsTheScanDoes) {
  TempDir dir;
  const Archive archive = makeArchive(dir);
  const std::string records = generate(13, 50, archive.b.last).bytes;
  dir.Write("more", records);
  dir.Write("zeros", std::string(100000, '\0'));
  dir.Write("appended.tar", archive.tar + records);
  dir.Write("zero-head.tar", std::string(512, '\0') + archive.tar.substr(512));
  ASSERT_EQ(
      std::system(
          ("cd " + dir.path() + " && gzip -n -f more zeros appended.tar zero-head.tar").c_str()),
      0);
  const std::string more = dir.Read("more.gz"), zeros = dir.Read("zeros.gz");
  const std::string afterTar =
      fmt::format("data after the end of the tar archive at byte {}", archive.tarSize);
  const std::string afterGzip =
      fmt::format("data after the end of the gzip stream at byte {}", archive.gz.size());
  struct Case {
    std::string name;
    std::string content;
    std::optional<std::string> line;  // the one damage line; nullopt: not looked at
    bool byBlocks;                    // the index is read by blocks, not scanned
  };
  const Case cases[] = {
      {"records after the end blocks", dir.Read("appended.tar.gz"), afterTar, true},
      {"a second member", archive.gz + more, afterTar, true},
      {"a cut second member", archive.gz + more.substr(0, more.size() / 2), afterTar, true},
      {"a second member of zeros", archive.gz + zeros, "", true},
      {"a cut member of zeros", archive.gz + zeros.substr(0, zeros.size() - 10),
       "gzip stream ends early", true},
      {"bytes that are not gzip", archive.gz + "appended by hand\n", afterGzip, true},
      {"zeros", archive.gz + std::string(4096, '\0'), afterGzip, true},
      {"one byte", archive.gz + "\x1f", afterGzip, true},
      // Read as a dump file whose head was zero-filled, records and damage alike.
      {"a zero-filled head", dir.Read("zero-head.tar.gz"), std::nullopt, false},
      {"a zero-filled head and a second member", dir.Read("zero-head.tar.gz") + more, std::nullopt,
       false},
  };
  const Generated &a = archive.a, &b = archive.b;
  const std::vector<std::vector<std::string>> queries = {
      {"--tid", b.tids[700]},
      {"--since", std::to_string(a.last)},
      {"--since", std::to_string(b.last + 1)},  // no block
      {"--count", "--from", "301"},
      {"--max-count", "3", "--since", std::to_string(a.first)},
      {"--reverse", "--since", std::to_string(a.last), "-o", "short"},
  };
  for (size_t k = 0; k < std::size(cases); ++k) {
    const Case& c = cases[k];
    SCOPED_TRACE(c.name);
    const std::string file = dir.Write(fmt::format("msgdump_2025030108{:02}.tar.gz", k), c.content);
    const std::string idx = dir.path() + fmt::format("index{}", k);
    ASSERT_EQ(index(dir, {file}, idx), 0);
    struct stat st;
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    const IndexLookup found = LookupIndex(idx, st);
    ASSERT_EQ(found.state, IndexLookup::State::kUsable) << found.why;
    EXPECT_EQ(!found.index.scanOnly, c.byBlocks);
    for (const std::vector<std::string>& q : queries) {
      SCOPED_TRACE(::testing::PrintToString(q));
      const IndexedAndScanned r = runBothWays(dir, q, idx, file);
      const Outcome& want = r.scanned;
      EXPECT_EQ(r.indexed, want);
      if (c.line && q[0] != "--max-count") {
        EXPECT_EQ(want.status, c.line->empty() ? 0 : 1);
        EXPECT_EQ(want.err, c.line->empty() ? "" : "vardok-dump: " + file + ": " + *c.line + "\n");
      }
    }
  }
}

// content as a gzip member of one fixed-Huffman deflate block of literals: valid, and
// without a block boundary where an access point could be taken after the first.
std::string oneBlockGzip(const std::string& content) {
  std::string out("\x1f\x8b\x08\0\0\0\0\0\0\x03", 10);
  uint64_t acc = 0;
  int have = 0;
  auto bits = [&](uint32_t v, int n) {
    acc |= uint64_t{v} << have;
    for (have += n; have >= 8; have -= 8, acc >>= 8) out += static_cast<char>(acc & 0xff);
  };
  // Huffman codes go in most significant bit first.
  auto code = [&](uint32_t c, int n) {
    uint32_t r = 0;
    for (int i = 0; i < n; ++i) r |= ((c >> i) & 1) << (n - 1 - i);
    bits(r, n);
  };
  bits(1, 1);  // the last block
  bits(1, 2);  // fixed codes
  for (const unsigned char ch : content) {
    if (ch < 144) {
      code(0x30 + ch, 8);
    } else {
      code(0x190 + ch - 144, 9);
    }
  }
  code(0, 7);  // end of block
  if (have > 0) bits(0, 8 - have);
  const uint32_t crc = Crc32(content), size = static_cast<uint32_t>(content.size());
  out.append(reinterpret_cast<const char*>(&crc), 4);
  out.append(reinterpret_cast<const char*>(&size), 4);
  return out;
}

// A deflate block can run for gigabytes: the index's blocks, and what building one holds,
// stay small all the same, and searches read from the one access point.
TEST(IndexedSearch, BoundsBlocksWithoutAccessPoints) {
  TempDir dir;
  const Archive archive = makeArchive(dir);
  const std::string file = dir.Write("msgdump_202503010800.tar.gz", oneBlockGzip(archive.tar));
  const std::string idx = dir.path() + "index";
  ASSERT_EQ(index(dir, {file}, idx), 0);
  struct stat st;
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  const IndexLookup found = LookupIndex(idx, st);
  ASSERT_EQ(found.state, IndexLookup::State::kUsable) << found.why;
  EXPECT_EQ(found.index.points.size(), 1u);
  ASSERT_FALSE(found.index.blocks.empty());
  // The span of the points, and at most a record more.
  for (const IndexBlock& b : found.index.blocks) {
    EXPECT_LE(b.end - b.start, kSmall.pointSpan + 1024) << "entry " << b.entry << " at " << b.start;
  }
  const Generated &a = archive.a, &b = archive.b;
  const std::vector<std::vector<std::string>> queries = {
      {"--tid", a.tids[100]},
      {"--tid", b.tids.back()},
      {"--since", std::to_string(b.first), "--until", std::to_string(b.first + 600'000'000'000)},
  };
  for (const std::vector<std::string>& q : queries) {
    SCOPED_TRACE(::testing::PrintToString(q));
    const IndexedAndScanned r = runBothWays(dir, q, idx, file);
    EXPECT_EQ(r.scanned.status, 0);
    EXPECT_NE(r.scanned.out, "");
    EXPECT_EQ(r.indexed, r.scanned);
  }
}

}  // namespace
}  // namespace vardok
