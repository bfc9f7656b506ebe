/*
 * Runs the command's follow mode against files that change while it reads. Each test starts
 * RunDump on a second thread with its output sent to a file, then appends to, renames or creates
 * the dump file from the test thread and compares the record ids found in that output with the
 * whole expected list. The environment, the stop source and the status are shared with the
 * follower by reference, so a test requests the stop and joins the thread before it closes the
 * output descriptors or reads the status.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "common/msgdump_log.h"
#include "testing/test_support.h"
#include "tool/vardok-dump/dump_command.h"
#include "tool/vardok-dump/dump_command_fixture.h"

namespace vardok {
namespace {

using namespace testing;  // the command's fixture

// Every check compares the output from its beginning, so a record lost, repeated or out of order
// around the rotation makes a later comparison fail.
TEST(DumpCommand, FollowPrintsAppendedRecordsAcrossRotations) {
  TempDir dir;
  const std::string live = dir.Write("msgdump.bin", Pairs(R"([{"t":"one"}])"));
  const std::string outPath = dir.path() + "stdout";
  DumpEnv env;
  env.outFd = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  env.follow.poll = std::chrono::milliseconds(2);
  std::stop_source stop;
  env.follow.stop = stop.get_token();
  // Written by the follower without a lock; only the join below makes it readable here.
  int status = -1;
  std::thread follower([&] { status = RunDump({"--follow", dir.path()}, env); });
  auto printed = [&](const std::string& want) {
    return testing::eventually([&] { return Tids(testing::ReadFile(outPath)) == want; });
  };
  EXPECT_TRUE(printed("one"));
  // A flush in two writes: the record is printed once it is whole.
  const std::string two = Pairs(R"([{"t":"two"}])");
  auto append = [&](const std::string& path, const std::string& bytes) {
    // O_CREAT matters after the rename: the old name is gone by then, and the next append makes a
    // new file under it. A failed ASSERT leaves only this lambda, not the test.
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0644);
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
  };
  append(live, two.substr(0, 10));
  append(live, two.substr(10));
  EXPECT_TRUE(printed("one two"));
  // A rotation: the last flush before it, then a new file under the old name.
  append(live, Pairs(R"([{"t":"three"}])"));
  // Nothing waits for "three" to be printed first, so the follower may still have to take it from
  // the renamed file before it turns to the new one.
  ASSERT_EQ(::rename(live.c_str(), (live + ".1").c_str()), 0);
  append(live, Pairs(R"([{"t":"four"}])"));
  EXPECT_TRUE(printed("one two three four"));
  stop.request_stop();
  follower.join();
  ::close(env.outFd);
  EXPECT_EQ(status, 0);
}

// The refused inputs end by themselves with status 2 and no output, so they need no thread; only
// the missing dump file has to be followed.
TEST(DumpCommand, FollowRefusesWhatCannotGrowAndWaitsForAMissingFile) {
  TempDir dir;
  const std::string plain = dir.Write("copy.bin", Pairs(R"([{"t":"z"}])"));
  // -k keeps copy.bin beside the new copy.bin.gz.
  ASSERT_EQ(std::system(("gzip -k " + plain).c_str()), 0);
  // Gzip bytes under the live file's name: the name is acceptable, so only the content can cause
  // the refusal.
  const std::string disguised = dir.Write("msgdump.bin", dir.Read("copy.bin.gz"));
  const std::string rotated = dir.Write("msgdump.bin.3", Pairs(R"([{"t":"z"}])"));
  struct Case {
    std::string path;
    std::string err;
  };
  // The .tar.gz archive and msgdump.bin.12 are not created, so their messages must come from the
  // name alone. The last case lacks the directory itself, which is refused, while a file missing
  // from an existing directory is waited for.
  const Case cases[] = {
      {"-", "vardok-dump: --follow cannot follow standard input\n"},
      {plain + ".gz",
       "vardok-dump: --follow cannot follow " + plain + ".gz: a compressed file does not grow\n"},
      {dir.path() + "msgdump_202503010800.tar.gz",
       "vardok-dump: --follow cannot follow " + dir.path() +
           "msgdump_202503010800.tar.gz: a compressed file does not grow\n"},
      {disguised, "vardok-dump: --follow cannot follow " + disguised +
                      ": gzip-compressed data does not grow\n"},
      {rotated,
       "vardok-dump: --follow cannot follow " + rotated + ": a rotated file does not grow\n"},
      {dir.path() + "msgdump.bin.12", "vardok-dump: --follow cannot follow " + dir.path() +
                                          "msgdump.bin.12: a rotated file does not grow\n"},
      {dir.path() + "gone/msgdump.bin", "vardok-dump: --follow cannot follow " + dir.path() +
                                            "gone/msgdump.bin: stat " + dir.path() +
                                            "gone/: No such file or directory\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const Outcome got = RunTool(dir, {"--follow", c.path});
    EXPECT_EQ(got.status, 2);
    EXPECT_EQ(got.out, "");
    EXPECT_EQ(got.err, c.err);
  }

  // A dump file missing at the start: said once, then waited for.
  TempDir logs;
  // Both outputs lie outside logs, so the followed directory stays empty until the dump file is
  // written.
  const std::string errPath = dir.path() + "follow.err", outPath = dir.path() + "follow.out";
  DumpEnv env;
  env.outFd = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  env.errFd = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  env.follow.poll = std::chrono::milliseconds(2);
  std::stop_source stop;
  env.follow.stop = stop.get_token();
  int status = -1;
  std::thread follower([&] { status = RunDump({"-f", logs.path()}, env); });
  const std::string want = "vardok-dump: open " + logs.path() +
                           "msgdump.bin: No such file or directory; waiting for it\n";
  EXPECT_TRUE(testing::eventually([&] { return testing::ReadFile(errPath) == want; }));
  // At a poll of 2 ms this leaves room for about ten polls; a notice repeated on each would show
  // in the final comparison of the error output.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // many polls
  logs.Write("msgdump.bin", Pairs(R"([{"t":"late"}])"));
  EXPECT_TRUE(testing::eventually([&] { return Tids(testing::ReadFile(outPath)) == "late"; }));
  stop.request_stop();
  follower.join();
  ::close(env.outFd);
  ::close(env.errFd);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(testing::ReadFile(errPath), want);
}

// Of four records, -n 2 must print 3 and 4 only, and the count must not hold back record 5,
// appended later.
TEST(DumpCommand, FollowStartsFromTheLastLines) {
  TempDir dir;
  const std::string live =
      dir.Write("msgdump.bin", Pairs(R"([{"t":"1"},{"t":"2"},{"t":"3"},{"t":"4"}])"));
  const std::string outPath = dir.path() + "stdout";
  DumpEnv env;
  env.outFd = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  env.follow.poll = std::chrono::milliseconds(2);
  std::stop_source stop;
  env.follow.stop = stop.get_token();
  std::thread follower([&] { RunDump({"--follow", "-n", "2", live}, env); });
  EXPECT_TRUE(testing::eventually([&] { return Tids(testing::ReadFile(outPath)) == "3 4"; }));
  const int fd = ::open(live.c_str(), O_WRONLY | O_APPEND);
  const std::string more = Pairs(R"([{"t":"5"}])");
  ASSERT_EQ(::write(fd, more.data(), more.size()), static_cast<ssize_t>(more.size()));
  ::close(fd);
  EXPECT_TRUE(testing::eventually([&] { return Tids(testing::ReadFile(outPath)) == "3 4 5"; }));
  stop.request_stop();
  follower.join();
  ::close(env.outFd);
}

// Whether the follower has read path up to size bytes: its descriptor's offset says so.
bool readUpTo(const std::string& path, off_t size) {
  // The follower is a thread of this process, so its descriptors are listed here too. Numbers from
  // 1024 up are not looked at.
  for (int fd = 0; fd < 1024; ++fd) {
    char target[PATH_MAX];
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    // readlink adds no terminating zero, so the string is built from the returned length. The link
    // holds the resolved path, which path must equal exactly.
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0 || std::string(target, static_cast<size_t>(n)) != path) continue;
    // Moving by 0 from the current position only reports the offset. On a mismatch the scan goes
    // on, as another descriptor may have the same file open.
    if (::lseek(fd, 0, SEEK_CUR) == size) return true;
  }
  return false;
}

TEST(DumpCommand, FollowStartsFromTheLastTenUnlessLinesSaysOtherwise) {
  struct Case {
    std::vector<std::string> options;
    std::string first;  // printed from what the file holds
    bool follows;       // then prints what is appended
  };
  // The file holds records 1 to 12, so the default of ten starts at 3, and 20 prints them all.
  // With -m 3 the run ends by itself after 3, 4 and 5. With -n 0 -m 1 nothing old counts, so the
  // one record is the appended 13.
  const Case cases[] = {
      {{"-f"}, "3 4 5 6 7 8 9 10 11 12", true},
      {{"-fn", "2"}, "11 12", true},
      {{"-fn2"}, "11 12", true},
      {{"-f", "-n", "0"}, "", true},
      {{"-fn0"}, "", true},
      {{"--follow", "--lines=20"}, "1 2 3 4 5 6 7 8 9 10 11 12", true},
      // A count is of the printed records, which the last ten start.
      {{"-fm", "3"}, "3 4 5", false},
      {{"-fn", "0", "-m", "1"}, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.options));
    TempDir dir;
    std::string body = "[";
    for (int r = 1; r <= 12; ++r)
      body += std::string(r > 1 ? "," : "") + R"({"t":")" + std::to_string(r) + R"("})";
    const std::string live = dir.Write("msgdump.bin", Pairs(body + "]"));
    const std::string outPath = dir.path() + "stdout";
    DumpEnv env;
    env.outFd = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    env.follow.poll = std::chrono::milliseconds(2);
    std::stop_source stop;
    env.follow.stop = stop.get_token();
    // Atomic because the test thread polls it while the follower still runs.
    std::atomic<bool> done{false};
    int status = -1;
    std::vector<std::string> args = c.options;
    args.push_back(live);
    std::thread follower([&] {
      status = RunDump(args, env);
      done = true;
    });
    struct stat st;
    ASSERT_EQ(::stat(live.c_str(), &st), 0);
    // Needed where no old record is printed: the empty output matches at once, and a record
    // appended before the follower had passed the old end could be taken for an old one. A run
    // that ended at its count may have closed the file, hence done.
    EXPECT_TRUE(testing::eventually([&] { return done || readUpTo(live, st.st_size); }));
    EXPECT_TRUE(testing::eventually([&] { return Tids(testing::ReadFile(outPath)) == c.first; }));
    if (c.follows) {
      const int fd = ::open(live.c_str(), O_WRONLY | O_APPEND);
      const std::string more = Pairs(R"([{"t":"13"}])");
      ASSERT_EQ(::write(fd, more.data(), more.size()), static_cast<ssize_t>(more.size()));
      ::close(fd);
      // Without earlier records there is no separating space: "13", but "11 12 13" after "11 12".
      const std::string want = c.first.empty() ? "13" : c.first + " 13";
      EXPECT_TRUE(testing::eventually([&] { return Tids(testing::ReadFile(outPath)) == want; }));
    } else {
      // The run must end before any stop is requested, which shows that the count ended it.
      EXPECT_TRUE(testing::eventually([&] { return done.load(); }));
    }
    stop.request_stop();
    follower.join();
    ::close(env.outFd);
    EXPECT_EQ(status, 0);
  }
}

}  // namespace
}  // namespace vardok
