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

namespace vardok {
namespace {

using testing::TempDir;

// Small blocks and close access points, so that a few hundred kilobytes make many.
const IndexSettings kSmall{8 << 10, 32 << 10};

struct Outcome {
  int status;
  std::string out;
  std::string err;
  bool operator==(const Outcome&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Outcome& o) {
  return os << "status " << o.status << "\nstdout " << o.out.size() << " bytes\nstderr:\n" << o.err;
}

Outcome runTool(const TempDir& dir, const std::vector<std::string>& args, unsigned jobs = 2) {
  const std::string outPath = dir.path() + "stdout", errPath = dir.path() + "stderr";
  const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  DumpEnv env;
  env.outFd = out;
  env.errFd = err;
  env.jobs = jobs;
  const int status = RunDump(args, env);
  ::close(out);
  ::close(err);
  return {status, testing::ReadFile(outPath), testing::ReadFile(errPath)};
}

int index(const TempDir& dir, const std::vector<std::string>& inputs, const std::string& idx,
          std::string* err = nullptr) {
  const std::string errPath = dir.path() + "index-stderr";
  const int fd = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const int status = RunIndexCommand(inputs, idx, 2, fd, kSmall);
  ::close(fd);
  if (err != nullptr) *err = testing::ReadFile(errPath);
  return status;
}

// The query q over file, once through the indexes in idx and once scanned.
struct IndexedAndScanned {
  Outcome indexed, scanned;
};
IndexedAndScanned runBothWays(const TempDir& dir, const std::vector<std::string>& q,
                              const std::string& idx, const std::string& file) {
  std::vector<std::string> indexed = q, scanned = q;
  indexed.insert(indexed.end(), {"--index-dir", idx, file});
  scanned.insert(scanned.end(), {"--no-index", file});
  IndexedAndScanned r;
  r.scanned = runTool(dir, scanned);
  r.indexed = runTool(dir, indexed);
  return r;
}

// Dump data as the modules make it: transaction ids of an instance, the time and a
// number, each in one to five records a few minutes apart, sent between the eight
// modules and a few others.
struct Generated {
  std::string bytes;
  std::vector<std::string> tids;  // of the records, in order
  int64_t first = 0, last = 0;    // "tm" range
};

Generated generate(uint64_t seed, size_t records, int64_t start) {
  std::mt19937_64 rng(seed);
  Generated g;
  std::vector<std::pair<std::string, int>> open;  // ids still to appear, and how often
  int64_t t = start;
  g.first = t;
  for (size_t i = 0; i < records; ++i) {
    t += static_cast<int64_t>(rng() % 200'000'000);
    commonpkg::MsgdumpLog log;
    if (!open.empty() && rng() % 3 != 0) {
      const size_t k = rng() % open.size();
      log.Tid = open[k].first;
      if (--open[k].second == 0) open.erase(open.begin() + static_cast<std::ptrdiff_t>(k));
    } else {
      log.Tid = fmt::format("radius{}-20250301{:06}-{}", rng() % 3, rng() % 240000, rng() % 9999);
      if (const int more = static_cast<int>(rng() % 5); more > 0) open.emplace_back(log.Tid, more);
    }
    log.Time = rng() % 97 == 0 ? "not a time" : std::to_string(t);
    log.From = static_cast<uint16_t>(rng() % 10 == 0 ? 300 + rng() % 3 : 1 + rng() % 8);
    log.To = static_cast<uint16_t>(rng() % 9);
    log.Porc = static_cast<uint8_t>(rng() % 2);
    std::string hex;
    for (size_t n = rng() % 160; n > 0; --n) hex += "0123456789abcdef"[rng() % 16];
    // Half the records name one of a few dozen subscribers, as a gateway's dumps do.
    std::string subscriber;
    if (const uint64_t sub = rng() % 80; sub < 40) {
      subscriber = fmt::format(
          R"(,"User-Name":"Sub{}@ISP.example","Session":{{"MAC":"02:00:5e:00:00:{:02x}",)"
          R"("IP":["100.64.0.{}","seen at port {}"]}},"Vlan":{},"Rate":{}.5)",
          sub, sub, sub, sub % 7, 100 + sub % 4, sub % 9);
    }
    log.Message = commonpkg::MsgdumpMessage::FromJson(R"({"Type":"PADI","Blob":")" + hex + "\"" +
                                                      subscriber + "}")
                      .value();
    commonpkg::AppendMsgdumpPair(log, &g.bytes);
    g.tids.push_back(log.Tid);
  }
  g.last = t;
  return g;
}

// A directory of what the archive cycle leaves: an archive of two rotated files, the
// first damaged in its middle and the second cut inside its last record, with a second
// gzip member of records appended, a rotated file with damage, and the live dump file.
struct Logs {
  TempDir dir;
  std::string logs = dir.path() + "logs/";
  std::string idx = dir.path() + "index";
  std::vector<std::string> tids;
  int64_t first = 0, last = 0;

  Logs() {
    std::filesystem::create_directories(logs);
    std::filesystem::create_directories(dir.path() + "stage");
    Generated a = generate(1, 3000, 1740816000000000000);
    Generated b = generate(2, 3000, a.last);
    Generated c = generate(3, 2000, b.last);
    Generated live = generate(4, 100, c.last);
    a.bytes.insert(a.bytes.size() / 2, "damage\x86\xa1t in the middle");
    b.bytes.resize(b.bytes.size() - 7);
    c.bytes.insert(c.bytes.size() / 3, std::string(300, '\x86'));
    dir.Write("stage/msgdump.bin.1", a.bytes);
    dir.Write("stage/msgdump.bin.2", b.bytes);
    EXPECT_EQ(std::system(("tar -czf " + logs + "msgdump_202503010800.tar.gz -C " + dir.path() +
                           "stage msgdump.bin.1 msgdump.bin.2")
                              .c_str()),
              0);
    dir.Write("stage/appended", generate(5, 40, c.last).bytes);
    EXPECT_EQ(std::system(("gzip -n -f " + dir.path() + "stage/appended").c_str()), 0);
    dir.Write("logs/msgdump_202503010800.tar.gz",
              dir.Read("logs/msgdump_202503010800.tar.gz") + dir.Read("stage/appended.gz"));
    dir.Write("logs/msgdump.bin.1", c.bytes);
    dir.Write("logs/msgdump.bin", live.bytes);
    for (const Generated* g : {&a, &b, &c, &live})
      tids.insert(tids.end(), g->tids.begin(), g->tids.end());
    first = a.first;
    last = live.last;
  }
};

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

// Rewrites the file at path with change applied to its bytes.
void changeByte(const std::string& path, void (*change)(std::string&)) {
  std::string bytes = testing::ReadFile(path);
  change(bytes);
  std::FILE* f = std::fopen(path.c_str(), "w");
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
}

// Writes an index that cannot be used in place of the valid one of path.
struct Spoil {
  std::string name;
  std::function<void(const std::string& path, const std::string& indexFile)> spoil;
  std::string why;
};

TEST(IndexedSearch, ScansWithOneLineWhenTheIndexCannotBeUsed) {
  const Spoil spoils[] = {
      {"a flipped byte",
       [](const std::string&, const std::string& idx) {
         changeByte(idx, [](std::string& b) { b[b.size() / 2] ^= 0x20; });
       },
       "checksum mismatch"},
      {"cut short",
       [](const std::string&, const std::string& idx) {
         ASSERT_EQ(::truncate(idx.c_str(), 100), 0);
       },
       "truncated"},
      {"an older version",
       [](const std::string&, const std::string& idx) {
         changeByte(idx, [](std::string& b) { b[8] = 1; });
       },
       "unknown index version 1"},
      {"a foreign file",
       [](const std::string&, const std::string& idx) {
         std::FILE* f = std::fopen(idx.c_str(), "w");
         std::fputs("{\"t\":\"not an index\"}", f);
         std::fclose(f);
       },
       "not an index file"},
      {"a later version",
       [](const std::string&, const std::string& idx) {
         changeByte(idx, [](std::string& b) { b[8] = 9; });
       },
       "unknown index version 9"},
      {"the file rewritten in place, its modification time put back",
       [](const std::string& path, const std::string&) {
         struct stat before;
         ASSERT_EQ(::stat(path.c_str(), &before), 0);
         // Another id of the same length: the size stays too.
         changeByte(path, [](std::string& b) { b[b.find("radius") + 6] ^= 1; });
         const struct timespec times[2] = {{0, UTIME_OMIT}, before.st_mtim};
         ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
         // The change time moves with the clock's tick, which the writes may not have
         // crossed yet.
         ASSERT_TRUE(testing::eventually([&] {
           struct stat now;
           return ::chmod(path.c_str(), before.st_mode & 07777) == 0 &&
                  ::stat(path.c_str(), &now) == 0 &&
                  (now.st_ctim.tv_sec != before.st_ctim.tv_sec ||
                   now.st_ctim.tv_nsec != before.st_ctim.tv_nsec);
         }));
       },
       "stale: the file changed since it was indexed"},
      {"the file rewritten in place",
       [](const std::string& path, const std::string&) {
         const std::string more = generate(9, 50, 1740900000000000000).bytes;
         std::FILE* f = std::fopen(path.c_str(), "a");
         std::fwrite(more.data(), 1, more.size(), f);
         std::fclose(f);
       },
       "stale: the file changed since it was indexed"},
  };
  for (const Spoil& s : spoils) {
    SCOPED_TRACE(s.name);
    TempDir dir;
    const Generated g = generate(5, 500, 1740816000000000000);
    const std::string file = dir.Write("msgdump.bin.3", g.bytes);
    const std::string idx = dir.path() + "index";
    ASSERT_EQ(index(dir, {file}, idx), 0);
    struct stat st;
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    const std::string indexFile = idx + "/" + IndexFileName(SourceIdentity::Of(st));
    s.spoil(file, indexFile);
    const std::vector<std::string> query = {"--tid", g.tids[250], file};
    Outcome want = runTool(dir, {"--tid", g.tids[250], "--no-index", file});
    want.err = "vardok-dump: " + file + ": index " + indexFile + " not used (" + s.why +
               "); scanning instead\n" + want.err;
    std::vector<std::string> args = {"--index-dir", idx};
    args.insert(args.end(), query.begin(), query.end());
    EXPECT_EQ(runTool(dir, args), want);
    // The next indexing run replaces it.
    ASSERT_EQ(index(dir, {file}, idx), 0);
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(LookupIndex(idx, st).state, IndexLookup::State::kUsable);
    EXPECT_EQ(runTool(dir, args).err, "");
  }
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

TEST(IndexedSearch, IndexingRemovesIndexesOfFilesGoneOrReplaced) {
  Logs logs;
  ASSERT_EQ(index(logs.dir, {logs.logs}, logs.idx), 0);
  auto count = [&] {
    size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator(logs.idx))
      n += e.path().extension() == ".idx";
    return n;
  };
  EXPECT_EQ(count(), 2u);  // the archive and the rotated file, not the live dump file
  struct stat st;
  ASSERT_EQ(::stat(logs.idx.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // The sweep deleted the archive; the rotated file was replaced by another of its name.
  ASSERT_EQ(::unlink((logs.logs + "msgdump_202503010800.tar.gz").c_str()), 0);
  ASSERT_EQ(::rename((logs.logs + "msgdump.bin").c_str(), (logs.logs + "msgdump.bin.1").c_str()),
            0);
  // An indexer that died left a temporary file long ago; one at work now has a fresh one.
  const std::string old = logs.idx + "/.1-2.idx.tmp.99.0", fresh = logs.idx + "/.1-3.idx.tmp.98.0";
  logs.dir.Write("index/.1-2.idx.tmp.99.0", "x");
  logs.dir.Write("index/.1-3.idx.tmp.98.0", "x");
  const struct timespec times[2] = {{0, UTIME_OMIT}, {::time(nullptr) - 7200, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, old.c_str(), times, 0), 0);
  ASSERT_EQ(index(logs.dir, {logs.logs}, logs.idx), 0);
  EXPECT_EQ(count(), 1u);
  ASSERT_EQ(::stat((logs.logs + "msgdump.bin.1").c_str(), &st), 0);
  EXPECT_EQ(LookupIndex(logs.idx, st).state, IndexLookup::State::kUsable);
  EXPECT_FALSE(std::filesystem::exists(old));
  EXPECT_TRUE(std::filesystem::exists(fresh));
}

TEST(IndexedSearch, IndexingEndsWithASummaryLine) {
  TempDir dir;
  const std::string bytes = generate(8, 50, 1740816000000000000).bytes;
  const std::string first = dir.Write("msgdump.bin.1", bytes);
  dir.Write("msgdump.bin.2", bytes);
  dir.Write("msgdump.bin", bytes);
  const std::string idx = dir.path() + "index";
  // Each reading of the clock is 0.75 s after the one before.
  IndexSettings settings = kSmall;
  settings.now = [] {
    static std::chrono::steady_clock::time_point t;
    return t += std::chrono::milliseconds(750);
  };
  auto run = [&] {
    const std::string errPath = dir.path() + "index-stderr";
    const int fd = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    EXPECT_EQ(RunIndexCommand({dir.path()}, idx, 2, fd, settings), 0);
    ::close(fd);
    return testing::ReadFile(errPath);
  };
  EXPECT_EQ(run(), "vardok-dump: indexed 2 files (2 new), removed 0 stale indexes in 0.8 s\n");
  ASSERT_EQ(::unlink(first.c_str()), 0);
  EXPECT_EQ(run(), "vardok-dump: indexed 1 file (0 new), removed 1 stale index in 0.8 s\n");
}

TEST(IndexedSearch, LeavesOutDotNamesAndTheLiveFile) {
  TempDir dir;
  const std::string bytes = generate(6, 50, 1740816000000000000).bytes;
  const std::string packing = dir.Write(".msgdump_202503010800.tar.gz", bytes);
  const std::string live = dir.Write("msgdump.bin", bytes);
  const std::string idx = dir.path() + "index";
  ASSERT_EQ(index(dir, {dir.path(), packing, live}, idx), 0);
  EXPECT_TRUE(std::filesystem::is_empty(idx));
}

TEST(IndexedSearch, SearchesWithoutAUsableIndexDirectory) {
  TempDir dir;
  const Generated g = generate(5, 200, 1740816000000000000);
  const std::string file = dir.Write("msgdump.bin.1", g.bytes);
  const std::string notDir = dir.Write("plain", "");
  struct Case {
    std::string idx;
    std::string line;
  };
  const Case cases[] = {
      {dir.path() + "missing", "stat " + dir.path() + "missing: No such file or directory"},
      {notDir, "open " + notDir + ": Not a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.idx);
    Outcome want = runTool(dir, {"--tid", g.tids[5], "--no-index", file});
    want.err = "vardok-dump: index directory " + c.idx + " not used (" + c.line +
               "); scanning instead\n" + want.err;
    EXPECT_EQ(runTool(dir, {"--tid", g.tids[5], "--index-dir", c.idx, file}), want);
  }
  // Indexing into a file, or below one, fails with one line.
  std::string err;
  EXPECT_EQ(index(dir, {file}, notDir + "/index", &err), 2);
  EXPECT_EQ(err, "vardok-dump: cannot index: mkdir " + notDir + ": Not a directory\n");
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

// An index decides what a search prints: an index directory that others than its owner
// could have written, or one below such a directory, is not used, nor is anything under
// an index's name but a regular file of root's or the caller's that nobody else can
// write. The planted index has valid checksums and says that no block holds a time, so
// a search that trusted it would print nothing.
TEST(IndexedSearch, UsesOnlyIndexesNobodyElseCouldHaveWritten) {
  // The paths a case works on: the index directory idx, the directory above it, and the
  // index file in it.
  struct Paths {
    std::string parent, idx, indexFile;
  };
  struct Case {
    std::string name;
    std::function<void(const Paths&)> plant;
    // Why the index (file or directory) is not used; empty when it is.
    std::function<std::string(const Paths&)> why;
    bool directory;  // the whole directory is refused, also for indexing
  };
  const auto replace = [](mode_t type, const char* link) {
    return [=](const Paths& p) {
      ASSERT_EQ(::unlink(p.indexFile.c_str()), 0);
      if (link != nullptr) {
        ASSERT_EQ(::symlink(link, p.indexFile.c_str()), 0);
      } else {
        ASSERT_EQ(::mknod(p.indexFile.c_str(), type | 0600, makedev(1, 5)), 0);
      }
    };
  };
  const auto notRegular = [](const Paths&) { return std::string("not a regular file"); };
  const Case cases[] = {
      {"a directory others can write",
       [](const Paths& p) { ASSERT_EQ(::chmod(p.idx.c_str(), 0777), 0); },
       [](const Paths& p) { return p.idx + ": writable by others than its owner"; }, true},
      {"a directory of another user",
       [](const Paths& p) { ASSERT_EQ(::chown(p.idx.c_str(), 4321, 4321), 0); },
       [](const Paths& p) { return p.idx + ": owned by uid 4321, not by root or the caller"; },
       true},
      {"below a directory others can write",
       [](const Paths& p) { ASSERT_EQ(::chmod(p.parent.c_str(), 0777), 0); },
       [](const Paths& p) { return p.parent + ": writable by others than its owner"; }, true},
      {"below a sticky directory others can write, as /tmp",
       [](const Paths& p) { ASSERT_EQ(::chmod(p.parent.c_str(), 01777), 0); },
       [](const Paths&) { return std::string(); }, true},
      {"a FIFO", replace(S_IFIFO, nullptr), notRegular, false},
      {"a link to an endless file", replace(0, "/dev/zero"), notRegular, false},
      {"an endless device", replace(S_IFCHR, nullptr), notRegular, false},
      {"a file of another user",
       [](const Paths& p) { ASSERT_EQ(::chown(p.indexFile.c_str(), 4321, 4321), 0); },
       [](const Paths& p) {
         return p.indexFile + ": owned by uid 4321, not by root or the caller";
       },
       false},
      {"a file others can write",
       [](const Paths& p) { ASSERT_EQ(::chmod(p.indexFile.c_str(), 0666), 0); },
       [](const Paths& p) { return p.indexFile + ": writable by others than its owner"; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const Generated g = generate(5, 500, 1740816000000000000);
    const std::string file = dir.Write("msgdump.bin.3", g.bytes);
    char real[PATH_MAX];
    ASSERT_NE(::realpath(dir.path().c_str(), real), nullptr);
    Paths p;
    p.parent = std::string(real) + "/shared";
    p.idx = p.parent + "/index";
    ASSERT_EQ(index(dir, {file}, p.idx), 0);
    struct stat st;
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    const std::string name = IndexFileName(SourceIdentity::Of(st));
    p.indexFile = p.idx + "/" + name;
    // A forged index in place of the true one, its checksums made to match: it says no
    // block holds a time.
    commonpkg::Result<IndexData> forged = ParseIndex(testing::ReadFile(p.indexFile));
    ASSERT_TRUE(forged.ok()) << forged.error().text();
    for (IndexBlock& b : forged.value().blocks) b.hasTime = false;
    ASSERT_EQ(::unlink(p.indexFile.c_str()), 0);
    dir.Write("shared/index/" + name, SerializeIndex(forged.value()));
    ASSERT_EQ(::chmod(p.indexFile.c_str(), 0600), 0);
    c.plant(p);

    const std::string since = std::to_string(g.first);
    Outcome want = runTool(dir, {"--since", since, "--no-index", file});
    ASSERT_EQ(want.status, 0);
    ASSERT_NE(want.out, "");
    const std::string why = c.why(p);
    const Outcome got = runTool(dir, {"--index-dir", p.idx, "--since", since, file});
    if (why.empty()) {
      EXPECT_EQ(got.out, "")
          << "the directory was refused: its index, which hides all, was not used";
      continue;
    }
    want.err = "vardok-dump: " +
               (c.directory ? "index directory " + p.idx : file + ": index " + p.indexFile) +
               " not used (" + why + "); scanning instead\n";
    EXPECT_EQ(got, want);

    // Indexing refuses such a directory; it replaces whatever stands under an index's
    // name with a true index.
    std::string err;
    if (c.directory) {
      EXPECT_EQ(index(dir, {file}, p.idx, &err), 2);
      EXPECT_EQ(err, "vardok-dump: cannot index: " + why + "\n");
    } else {
      EXPECT_EQ(index(dir, {file}, p.idx, &err), 0) << err;
      struct stat indexSt;
      ASSERT_EQ(::lstat(p.indexFile.c_str(), &indexSt), 0);
      EXPECT_TRUE(S_ISREG(indexSt.st_mode));
      EXPECT_EQ(LookupIndex(p.idx, st).state, IndexLookup::State::kUsable);
      want.err = "";
      EXPECT_EQ(runTool(dir, {"--index-dir", p.idx, "--since", since, file}), want);
    }
  }
}

TEST(IndexedSearch, ConcurrentIndexersLeaveWholeIndexes) {
  Logs logs;
  std::vector<std::jthread> indexers;
  for (int i = 0; i < 3; ++i) {
    indexers.emplace_back([&] { EXPECT_EQ(index(logs.dir, {logs.logs}, logs.idx), 0); });
  }
  indexers.clear();
  for (const auto& e : std::filesystem::directory_iterator(logs.idx)) {
    EXPECT_EQ(e.path().extension(), ".idx") << e.path();
  }
  const std::vector<std::string> q = {"--tid", logs.tids[4000], "--index-dir", logs.idx, logs.logs};
  EXPECT_EQ(runTool(logs.dir, q).err.find("not used"), std::string::npos);
}

}  // namespace
}  // namespace vardok
