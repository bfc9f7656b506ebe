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
#include "tool/vardok-dump/indexed_search.h"
#include "tool/vardok-dump/indexed_search_fixture.h"

namespace vardok {
namespace {

using namespace testing;  // the index tests' fixture

// Writes an index that cannot be used in place of the valid one of path.
struct Spoil {
  std::string name;
  std::function<void(const std::string& path, const std::string& indexFile)> spoil;
  std::string why;
};

// A rotated file of generated records in dir, indexed into dir/index.
struct IndexedFile {
  Generated g;
  std::string file, idx, indexFile;
  struct stat st;
};

IndexedFile indexedFile(const TempDir& dir) {
  IndexedFile f;
  f.g = generate(5, 500, 1740816000000000000);
  f.file = dir.Write("msgdump.bin.3", f.g.bytes);
  f.idx = dir.path() + "index";
  EXPECT_EQ(index(dir, {f.file}, f.idx), 0);
  EXPECT_EQ(::stat(f.file.c_str(), &f.st), 0);
  f.indexFile = f.idx + "/" + IndexFileName(SourceIdentity::Of(f.st));
  return f;
}

// Flips a bit of the index file at path, in the middle of the part that starts at the
// offset part gives for its parsed index and is as long as its second.
void flipInPart(const std::string& path,
                std::pair<uint64_t, uint64_t> (*part)(const IndexData& index)) {
  std::string bytes = ReadFile(path);
  const commonpkg::Result<IndexData> parsed = ParseIndex(bytes);
  ASSERT_TRUE(parsed.ok());
  const auto [at, size] = part(parsed.value());
  ASSERT_GT(size, 0u);
  bytes[at + size / 2] ^= 0x20;
  std::FILE* f = std::fopen(path.c_str(), "w");
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
}

// Id and word filters are checked apart, each only by a search that reads it: damage in
// the word filters leaves an id search as it was, and makes a word search scan.
TEST(IndexedSearch, ChecksTheWordFiltersOnlyForWords) {
  TempDir dir;
  const IndexedFile f = indexedFile(dir);
  flipInPart(f.indexFile, [](const IndexData& i) {
    return std::pair<uint64_t, uint64_t>{i.wordsAt, i.wordsSize};
  });
  const std::vector<std::string> byId = {"--tid", f.g.tids[250]};
  const IndexedAndScanned ids = runBothWays(dir, byId, f.idx, f.file);
  EXPECT_EQ(ids.indexed, ids.scanned);
  IndexedAndScanned words = runBothWays(dir, {"--grep", "PADI"}, f.idx, f.file);
  words.scanned.err = "vardok-dump: " + f.file + ": index " + f.indexFile +
                      " not used (checksum mismatch); scanning instead\n" + words.scanned.err;
  EXPECT_EQ(words.indexed, words.scanned);
}

// Every way an index can be unusable, and what a search says of it.
std::vector<Spoil> spoils() {
  return {
      {"a flipped byte in the id filters",
       [](const std::string&, const std::string& idx) {
         flipInPart(idx, [](const IndexData& i) {
           return std::pair<uint64_t, uint64_t>{i.filtersAt, i.filtersSize};
         });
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
}

TEST(IndexedSearch, ScansWithOneLineWhenTheIndexCannotBeUsed) {
  for (const Spoil& s : spoils()) {
    SCOPED_TRACE(s.name);
    TempDir dir;
    const IndexedFile f = indexedFile(dir);
    const Generated& g = f.g;
    const std::string &file = f.file, &idx = f.idx, &indexFile = f.indexFile;
    struct stat st = f.st;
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

// The paths a trust case works on: the index directory idx, the directory above it, and
// the index file in it.
struct Paths {
  std::string parent, idx, indexFile;
};

struct TrustCase {
  std::string name;
  std::function<void(const Paths&)> plant;
  // Why the index (file or directory) is not used; empty when it is.
  std::function<std::string(const Paths&)> why;
  bool directory;  // the whole directory is refused, also for indexing
};

// What is planted where an index or its directory should be, and why each is refused.
std::vector<TrustCase> trustCases() {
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
  return {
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
}

// An index directory under dir/shared for file, holding a forged index in place of the
// true one, its checksums made to match: it says no block holds a time, so a search that
// trusted it would print nothing.
Paths plantForgedIndex(const TempDir& dir, const std::string& file) {
  char real[PATH_MAX];
  EXPECT_NE(::realpath(dir.path().c_str(), real), nullptr);
  Paths p;
  p.parent = std::string(real) + "/shared";
  p.idx = p.parent + "/index";
  EXPECT_EQ(index(dir, {file}, p.idx), 0);
  struct stat st;
  EXPECT_EQ(::stat(file.c_str(), &st), 0);
  const std::string name = IndexFileName(SourceIdentity::Of(st));
  p.indexFile = p.idx + "/" + name;
  commonpkg::Result<IndexData> forged = ParseIndex(testing::ReadFile(p.indexFile));
  EXPECT_TRUE(forged.ok()) << forged.error().text();
  for (IndexBlock& b : forged.value().blocks) b.hasTime = false;
  EXPECT_EQ(::unlink(p.indexFile.c_str()), 0);
  dir.Write("shared/index/" + name, SerializeIndex(forged.value()));
  EXPECT_EQ(::chmod(p.indexFile.c_str(), 0600), 0);
  return p;
}

// An index decides what a search prints: an index directory that others than its owner
// could have written, or one below such a directory, is not used, nor is anything under
// an index's name but a regular file of root's or the caller's that nobody else can
// write. The planted index has valid checksums and says that no block holds a time, so
// a search that trusted it would print nothing.
TEST(IndexedSearch, UsesOnlyIndexesNobodyElseCouldHaveWritten) {
  for (const TrustCase& c : trustCases()) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const Generated g = generate(5, 500, 1740816000000000000);
    const std::string file = dir.Write("msgdump.bin.3", g.bytes);
    const Paths p = plantForgedIndex(dir, file);
    struct stat st;
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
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

}  // namespace
}  // namespace vardok
