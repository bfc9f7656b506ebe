/*
 * Exercises reading, listing and following dump inputs on real files in a temporary directory.
 * Small helpers encode records with known TIDs and pack them with the gzip and tar commands, so
 * both must be on the host. The bytes then go through ReadInput or FollowInput into a sink that
 * gathers TIDs and report lines, and the tests compare these in order with what they expect. The
 * listing tests compare paths instead. In the follow test the sink also moves the files, on the
 * follower's thread, so its lists are guarded by a mutex while the test thread polls them.
 */
#include "tool/vardok-dump/dump_input.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/msgdump_log.h"
#include "testing/test_support.h"
#include "tool/vardok-dump/follow_input.h"

namespace vardok {
namespace {

using testing::TempDir;

// What reading one input gave: the records' TIDs in order and every report line.
class Collected : public InputSink {
 public:
  void Record(const DumpRecord& rec) override { tids.emplace_back(rec.tid); }
  void Report(const std::string& text) override { reports.push_back(text); }
  std::vector<std::string> tids;
  std::vector<std::string> reports;
};

// Goes through the overload that leaves ReadOptions at its defaults and drops the InputRead, so a
// missing file would show up as a report here. The returned sink still carries its damaged and
// failed flags.
Collected readInput(const std::string& path) {
  Collected c;
  ReadInput(path, c);
  return c;
}

// n records with TIDs r0, r1, ...
std::string records(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) {
    std::vector<commonpkg::MsgdumpLog> logs;
    // For i = 7 the pieces join to [{"t":"r7","fr":1,"to":2,"ms":{"k":"v"}}], a list of one log,
    // hence logs[0] below. EXPECT is used because ASSERT does not compile in a function that
    // returns a value.
    EXPECT_TRUE(
        commonpkg::DecodeMsgdumpLogs(
            R"([{"t":"r)" + std::to_string(i) + R"(","fr":1,"to":2,"ms":{"k":"v"}}])", &logs)
            .ok());
    commonpkg::AppendMsgdumpPair(logs[0], &out);
  }
  return out;
}

// Writes content to dir + name + ".gz" as one gzip member; returns that path.
std::string writeGzip(const TempDir& dir, const std::string& name, const std::string& content) {
  const std::string plain = dir.Write(name, content);
  // The path reaches the shell unquoted, so name must hold no spaces or shell characters. gzip
  // replaces the plain file with the .gz one, and -f lets a later case overwrite the result of an
  // earlier one under the same name.
  EXPECT_EQ(std::system(("gzip -n -f " + plain).c_str()), 0);
  return plain + ".gz";
}

// The uncompressed tar data of an archive holding the given entries, in GNU tar's own
// layout: the two end blocks, then zeros up to its 10240-byte record size.
std::string tarOf(const TempDir& dir,
                  const std::vector<std::pair<std::string, std::string>>& files) {
  const std::string stage = dir.path() + "stage";
  ::mkdir(stage.c_str(), 0755);
  std::string names;
  for (const auto& [name, content] : files) {
    dir.Write("stage/" + name, content);
    names += " " + name;
  }
  const std::string tar = dir.path() + "made.tar";
  // -C makes the entry names bare, without "stage/", and the entries follow the order of files.
  // The ustar format gives each of these short names a single 512-byte header, which the offset
  // arithmetic of the caller counts on.
  EXPECT_EQ(std::system(("tar --format=ustar -cf " + tar + " -C " + stage + names).c_str()), 0);
  return testing::ReadFile(tar);
}

// A gzip stream that starts with a zero block may be an empty tar archive or a dump whose head was
// lost. Only the rest of the stream can tell, and taking a damaged dump for an empty archive would
// silently drop its records.
TEST(DumpInput, ZeroFirstBlockIsAnEmptyArchiveOnlyWhenAllOfTheStreamIsZero) {
  TempDir dir;
  const std::string dump = records(150);
  ASSERT_GT(dump.size(), 4096u);
  std::string zeroHead = dump;
  zeroHead.replace(0, 512, std::string(512, '\0'));

  // The same bytes read plainly are the reference: what survives the zeroed head, and
  // one report of damage at byte 0.
  const std::string plain = dir.Write("plain.bin", zeroHead);
  const Collected want = readInput(plain);
  // Guards the reference itself: of 150 records fewer than 30 may be lost to the zeroed 512 bytes.
  // Otherwise the comparisons below could pass on nearly empty lists.
  ASSERT_GT(want.tids.size(), 120u);
  ASSERT_EQ(want.reports.size(), 1u);
  ASSERT_EQ(want.reports[0].rfind(plain + ": damaged data at byte 0: ", 0), 0u) << want.reports[0];

  struct Case {
    std::string name;
    std::string content;
    bool empty;  // an empty archive: nothing read, nothing reported
  };
  // 1000 zeros are one 512-byte block and 488 bytes over, so they are no archive and count as
  // damage. 1024 and 10240 are 2 and 20 whole blocks. The 3 << 20 zeros are 6144 whole blocks, so
  // there it is the later data, not the length, that rules out an archive.
  const std::vector<Case> cases = {
      {"zero_head.bin", zeroHead, false},
      // Zero blocks up to the middle of the data, so the non-zero byte is found past the
      // first read of the stream.
      {"zeros_then_records.bin", std::string(3 << 20, '\0') + dump, false},
      {"zeros_not_whole_blocks.bin", std::string(1000, '\0'), false},
      {"two_end_blocks.bin", std::string(1024, '\0'), true},
      {"gnu_empty_archive.bin", std::string(10240, '\0'), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string gz = writeGzip(dir, c.name, c.content);
    const Collected got = readInput(gz);
    if (c.empty) {
      EXPECT_TRUE(got.tids.empty());
      // The text after << is evaluated only when the check fails, so reports[0] is not touched on
      // an empty list.
      EXPECT_TRUE(got.reports.empty()) << got.reports[0];
      EXPECT_FALSE(got.damaged());
      continue;
    }
    EXPECT_TRUE(got.damaged());
    EXPECT_FALSE(got.failed());
    const std::string plainCopy = dir.Write(c.name + ".plain", c.content);
    const Collected ref = readInput(plainCopy);
    EXPECT_EQ(got.tids, ref.tids);
    ASSERT_EQ(got.reports.size(), 1u);
    // Both sizes must be asserted before the line below indexes the two lists.
    ASSERT_EQ(ref.reports.size(), 1u);
    // The same report, naming the compressed file.
    EXPECT_EQ(got.reports[0].substr(gz.size()), ref.reports[0].substr(plainCopy.size()));
  }
}

// Two zero blocks end a tar archive, and more zeros after them are padding. Anything else after
// the end must be reported with its offset in the uncompressed data, while the entries before it
// are still delivered.
TEST(DumpInput, DataAfterAnArchivesEndBlocksIsDamage) {
  TempDir dir;
  const std::string one = records(3), two = records(2);
  const std::string tar = tarOf(dir, {{"msgdump.bin.1", one}, {"msgdump.bin.2", two}});
  // Where the second entry's header and the end blocks begin.
  const size_t second = 512 + (one.size() + 511) / 512 * 512;
  const size_t end = second + 512 + (two.size() + 511) / 512 * 512;
  // Confirms the computed offset against what tar really wrote, since the cases below cut and
  // splice the archive at these positions.
  ASSERT_EQ(tar.substr(end, 1024), std::string(1024, '\0'));
  const std::string at = std::to_string(end + 1024);

  struct Case {
    std::string name;
    std::string content;
    std::vector<std::string> tids;
    std::string report;  // after the file's name; empty for none
  };
  // In the last case a single zero block already ends the reading: r0 and r1 of the second entry
  // are not delivered, and the reported offset is that of the header moved 512 bytes on. The case
  // after the padding shows that the zeros before tar.size() are not what is reported.
  const std::vector<Case> cases = {
      {"intact", tar, {"r0", "r1", "r2", "r0", "r1"}, ""},
      {"end blocks only", tar.substr(0, end + 1024), {"r0", "r1", "r2", "r0", "r1"}, ""},
      {"records after the end",
       tar.substr(0, end + 1024) + records(1),
       {"r0", "r1", "r2", "r0", "r1"},
       ": data after the end of the tar archive at byte " + at},
      {"records after the padding",
       tar + records(1),
       {"r0", "r1", "r2", "r0", "r1"},
       ": data after the end of the tar archive at byte " + std::to_string(tar.size())},
      {"a header after one zero block",
       tar.substr(0, second) + std::string(512, '\0') + tar.substr(second),
       {"r0", "r1", "r2"},
       ": data after the end of the tar archive at byte " + std::to_string(second + 512)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fixed file name, because the case names contain spaces and writeGzip passes the path to a
    // shell.
    const std::string gz = writeGzip(dir, "archive.tar", c.content);
    const Collected got = readInput(gz);
    EXPECT_EQ(got.tids, c.tids);
    if (c.report.empty()) {
      EXPECT_TRUE(got.reports.empty()) << got.reports[0];
      EXPECT_FALSE(got.damaged());
    } else {
      // Comparing the whole list also fails on a second report about the same damage.
      EXPECT_EQ(got.reports, std::vector<std::string>{gz + c.report});
      EXPECT_TRUE(got.damaged());
    }
  }
}

TEST(DumpInput, DirectoryListingLeavesOutArchivesBeingWritten) {
  // The service packs an archive under a dot name and renames it once complete.
  TempDir dir;
  dir.Write(".msgdump_202503010800.tar.gz.tmp", "half an archive");
  dir.Write(".msgdump_202503010700.tar.gz", "a hidden look-alike");
  dir.Write(".msgdump.bin.1", "a hidden look-alike");
  const std::string archive = dir.Write("msgdump_202503010700.tar.gz", "");
  const std::string rotated = dir.Write("msgdump.bin.1", "");
  commonpkg::Result<std::vector<std::string>> listed = ListDumpDirectory(dir.path());
  ASSERT_TRUE(listed.ok());
  EXPECT_EQ(listed.value(), (std::vector<std::string>{archive, rotated}));
}

TEST(DumpInput, DirectoryListingTakesStagedCopiesNoArchiveHolds) {
  struct Case {
    std::string name;
    std::vector<std::string> dirs;
    std::vector<std::pair<std::string, std::string>> files;  // name, content
    std::vector<std::string> want;                           // names in the listing
  };
  const std::string a7 = "msgdump_202503010700.tar.gz", a8 = "msgdump_202503010800.tar.gz",
                    a9 = "msgdump_202503010900.tar.gz", t8 = "temp_202503010800/";
  // The first case writes its files out of order and has copies 2 and 10, which sort the other way
  // round as text. A marker holds the archive's name on its first line and then the copies packed
  // into it; it counts only while that archive exists. In the last case temp_202503010900 is a
  // plain file, so a fitting name alone is not enough.
  const Case cases[] = {
      {"between the archives, by stamp, before the rotated files",
       {t8},
       {{a9, ""},
        {a7, ""},
        {"msgdump.bin", ""},
        {"msgdump.bin.1", ""},
        {t8 + "msgdump.bin.10", ""},
        {t8 + "msgdump.bin.2", ""}},
       {a7, t8 + "msgdump.bin.2", t8 + "msgdump.bin.10", a9, "msgdump.bin.1", "msgdump.bin"}},
      {"after the archive of the same name, with suffixes",
       {"temp_202503010800_1/"},
       {{"msgdump_202503010800_1.tar.gz", ""}, {a8, ""}, {"temp_202503010800_1/msgdump.bin.1", ""}},
       {a8, "msgdump_202503010800_1.tar.gz", "temp_202503010800_1/msgdump.bin.1"}},
      {"a copy still being moved is left out",
       {t8},
       {{t8 + "msgdump.bin.1", ""}, {t8 + "msgdump.bin.1.pending", ""}, {t8 + "msgdump.bin.2", ""}},
       {t8 + "msgdump.bin.2"}},
      {"copies the marker gives to an existing archive are left out",
       {t8},
       {{a8, ""},
        {t8 + "archived", a8 + "\nmsgdump.bin.1\n"},
        {t8 + "msgdump.bin.1", ""},
        {t8 + "msgdump.bin.2", ""}},
       {a8, t8 + "msgdump.bin.2"}},
      {"a marker whose archive was never published holds nothing",
       {t8},
       {{t8 + "archived", a8 + "\nmsgdump.bin.1\n"}, {t8 + "msgdump.bin.1", ""}},
       {t8 + "msgdump.bin.1"}},
      {"other names in and beside staging directories",
       {t8, "temp_notes/", "temp_202503010800.d/"},
       {{t8 + "archived.tmp", ""},
        {t8 + "msgdump.bin", ""},
        {t8 + "notes", ""},
        {"temp_notes/msgdump.bin.1", ""},
        {"temp_202503010800.d/msgdump.bin.1", ""},
        {"temp_202503010900", ""}},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // The directories must exist before the files are written into them.
    for (const std::string& d : c.dirs) ASSERT_EQ(::mkdir((dir.path() + d).c_str(), 0755), 0);
    for (const auto& [name, content] : c.files) dir.Write(name, content);
    commonpkg::Result<std::vector<std::string>> listed =
        ListDumpDirectory(dir.path(), Staged::kRead);
    ASSERT_TRUE(listed.ok()) << listed.error().text();
    std::vector<std::string> want;
    for (const std::string& n : c.want) want.push_back(dir.path() + n);
    EXPECT_EQ(listed.value(), want);
    // The indexer's listing leaves staging directories out.
    commonpkg::Result<std::vector<std::string>> plain = ListDumpDirectory(dir.path());
    ASSERT_TRUE(plain.ok());
    // The search covers the full path, so the temporary directory's own path must not contain
    // "/temp_" either.
    for (const std::string& path : plain.value()) EXPECT_EQ(path.find("/temp_"), path.npos);
  }
}

// Records what following gives, and runs the test's rotations on the follower's thread
// the first time it is about to wait, so that they all fall within one poll.
class FollowCollected : public InputSink {
 public:
  explicit FollowCollected(std::function<void()> act) : act_(std::move(act)) {}
  void Record(const DumpRecord& rec) override {
    std::lock_guard lock(mu_);
    tids_.emplace_back(rec.tid);
  }
  void Report(const std::string& text) override {
    std::lock_guard lock(mu_);
    reports_.push_back(text);
  }
  void Waiting() override {
    // The exchange empties act_ before the call, so later waits do not repeat the rotations. No
    // lock is needed, as act_ is set before the follower starts and then used only on its thread.
    if (act_) std::exchange(act_, nullptr)();
  }
  std::vector<std::string> tids() const {
    // Returns a copy made under the lock, so the caller can compare it while the follower goes on
    // adding.
    std::lock_guard lock(mu_);
    return tids_;
  }
  std::vector<std::string> reports() const {
    std::lock_guard lock(mu_);
    return reports_;
  }

 private:
  std::function<void()> act_;
  mutable std::mutex mu_;
  std::vector<std::string> tids_;
  std::vector<std::string> reports_;
};

std::string named(const std::string& tid) {
  std::vector<commonpkg::MsgdumpLog> logs;
  EXPECT_TRUE(
      commonpkg::DecodeMsgdumpLogs(R"([{"t":")" + tid + R"(","fr":1,"to":2}])", &logs).ok());
  std::string out;
  commonpkg::AppendMsgdumpPair(logs[0], &out);
  return out;
}

// The generation holding "three" is created and renamed between two looks at the live file, so the
// follower never sees it under the live name. It must find it in each place it may have gone,
// without repeating or missing a record.
TEST(DumpInput, FollowReadsEveryGenerationOnce) {
  // Where the generation made and rotated within one poll is when the follower looks.
  enum class Then { kRotated, kStaged, kArchived };
  struct Case {
    std::string name;
    Then then;
    bool archived;  // said on standard error
  };
  const Case cases[] = {
      {"still under its rotated name", Then::kRotated, false},
      {"moved to a staging directory", Then::kStaged, false},
      {"packed into an archive", Then::kArchived, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // A rotated file from before the follow started is not printed, wherever it goes.
    dir.Write("msgdump.bin.1", named("old"));
    const std::string live = dir.Write("msgdump.bin", named("one"));
    const std::string staging = dir.path() + "temp_202503010800";
    const std::string archive = dir.path() + "msgdump_202503010800.tar.gz";
    FollowCollected sink([&] {
      auto append = [&](const std::string& tid) {
        const std::string bytes = named(tid);
        // The first call extends the existing live file. After each rename the live name is free,
        // so O_CREAT starts a new generation with the next call.
        const int fd = ::open(live.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0644);
        ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        ::close(fd);
      };
      append("two");
      ASSERT_EQ(::rename(live.c_str(), (live + ".2").c_str()), 0);
      append("three");
      ASSERT_EQ(::rename(live.c_str(), (live + ".3").c_str()), 0);
      append("four");
      if (c.then == Then::kRotated) return;
      ASSERT_EQ(::mkdir(staging.c_str(), 0755), 0);
      for (const std::string n : {"/msgdump.bin.1", "/msgdump.bin.2", "/msgdump.bin.3"}) {
        ASSERT_EQ(::rename((dir.path() + n).c_str(), (staging + n).c_str()), 0);
      }
      if (c.then == Then::kStaged) return;
      // The archive also holds "old" and, in msgdump.bin.2, the "one" already printed, so printing
      // it whole would break the expected list. The staging directory is removed only if tar
      // succeeded.
      ASSERT_EQ(std::system(("tar --format=ustar -czf " + archive + " -C " + staging +
                             " msgdump.bin.1 msgdump.bin.2 msgdump.bin.3 && rm -r " + staging)
                                .c_str()),
                0);
    });
    FollowOptions options;
    options.poll = std::chrono::milliseconds(5);
    std::stop_source stop;
    options.stop = stop.get_token();
    // From here to the join use only EXPECT: a failing ASSERT would return while the thread is
    // still joinable, and its destructor would then call std::terminate.
    std::thread follower([&] { FollowInput(live, sink, options); });
    const std::vector<std::string> want = {"one", "two", "three", "four"};
    EXPECT_TRUE(testing::eventually([&] { return sink.tids() == want; }));
    stop.request_stop();
    follower.join();
    // Checked again after the join to catch a surplus record that came in after the wait was
    // satisfied.
    EXPECT_EQ(sink.tids(), want);
    std::vector<std::string> reports;
    if (c.archived) {
      // This report names the directory, not the live file, and is expected just once although the
      // archive holds several generations.
      reports.push_back(dir.path() +
                        ": a rotated file was archived before it could be read; its records "
                        "were read from " +
                        archive);
    }
    EXPECT_EQ(sink.reports(), reports);
  }
}

}  // namespace
}  // namespace vardok
