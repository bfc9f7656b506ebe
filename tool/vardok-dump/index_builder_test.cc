/*
 * Runs the indexer over temporary directories of dump files and checks what it leaves in the index
 * directory: which indexes exist, which leftovers are cleared, and what the summary line says. An
 * index is found by the identity of its source file, taken from stat, so a replaced file needs a
 * new index even under its old name. Two tests also go on to the search side, to see that the
 * indexes left behind can be used.
 */
#include "tool/vardok-dump/index_builder.h"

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
  // The rename puts another file under the rotated name, so both earlier indexes lose their source
  // and one new index is due: the count goes from 2 to 1.
  ASSERT_EQ(::rename((logs.logs + "msgdump.bin").c_str(), (logs.logs + "msgdump.bin.1").c_str()),
            0);
  // An indexer that died left a temporary file long ago; one at work now has a fresh one.
  const std::string old = logs.idx + "/.1-2.idx.tmp.99.0", fresh = logs.idx + "/.1-3.idx.tmp.98.0";
  logs.dir.Write("index/.1-2.idx.tmp.99.0", "x");
  logs.dir.Write("index/.1-3.idx.tmp.98.0", "x");
  // Only the modification time goes back, by two hours; UTIME_OMIT keeps the access time. This has
  // to follow the writes, which would set it to now again.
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
  // Static, so the clock runs on across both runs; two successive readings differ by 0.75 s,
  // printed as 0.8.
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
  // Equal bytes do not make the rotated files one: each gets its own index, while the live
  // msgdump.bin is not counted.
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
  // is_empty throws for a missing path, so the directory must have been made even with nothing to
  // index.
  EXPECT_TRUE(std::filesystem::is_empty(idx));
}

TEST(IndexedSearch, ConcurrentIndexersLeaveWholeIndexes) {
  Logs logs;
  std::vector<std::jthread> indexers;
  for (int i = 0; i < 3; ++i) {
    indexers.emplace_back([&] { EXPECT_EQ(index(logs.dir, {logs.logs}, logs.idx), 0); });
  }
  // Destroying a jthread joins it, so all three indexers are done before the directory is listed.
  indexers.clear();
  for (const auto& e : std::filesystem::directory_iterator(logs.idx)) {
    EXPECT_EQ(e.path().extension(), ".idx") << e.path();
  }
  // An id search also loads the id filters, so their checksum is tested along with the head.
  const std::vector<std::string> q = {"--tid", logs.tids[4000], "--index-dir", logs.idx, logs.logs};
  EXPECT_EQ(runTool(logs.dir, q).err.find("not used"), std::string::npos);
}

}  // namespace
}  // namespace vardok
