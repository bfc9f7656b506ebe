// A directory read while the service's own archive cycle moves its files: every record
// is printed exactly once, and a cycle is told apart from damage.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "common/msgdump_log.h"
#include "testing/test_support.h"
#include "tool/vardok-dump/dump_command.h"
#include "tool/vardok/log_writer.h"

namespace vardok {
namespace {

using std::chrono::system_clock;

std::vector<commonpkg::MsgdumpLog> records(const std::string& tid) {
  std::vector<commonpkg::MsgdumpLog> out;
  const std::string body = R"([{"t":")" + tid + R"(","tm":"1740816000000000000","fr":1,"to":2},)" +
                           R"({"t":")" + tid + R"(","tm":"1740816000000000001","fr":2,"to":1}])";
  EXPECT_TRUE(commonpkg::DecodeMsgdumpLogs(body, &out).ok());
  return out;
}

std::string tids(const std::string& out) {
  std::string t;
  for (size_t pos = 0; (pos = out.find("{\"t\":\"", pos)) != std::string::npos;) {
    pos += 6;
    t += (t.empty() ? "" : " ") + out.substr(pos, out.find('"', pos) - pos);
  }
  return t;
}

// A read of the dump directory that an archive cycle or a rotation overtakes.
struct CycleCase {
  std::string name;
  // Stores before the read (tids, "|" for a forced rotation).
  std::vector<std::string> before;
  size_t after;  // the input after which the writer acts
  std::function<void(LogWriter&, const std::string& dir)> act;
  std::string want;
  bool cycled;
};

void runCycle(LogWriter& w) { ASSERT_TRUE(w.compressLogFiles(kDumpFileName).ok()); }

std::vector<CycleCase> cycleCases() {
  return {
      // The cycle takes .2 before it is read, and the dump file (rotated to .3); what it
      // moved comes after the new dump file.
      {"rotated file moved before it was read",
       {"r1", "|", "r2", "|", "r3"},
       0,
       [](LogWriter& w, const std::string&) {
         runCycle(w);
         ASSERT_TRUE(w.SaveLogEntry(records("r4")).ok());
       },
       "r1 r1 r4 r4 r2 r2 r3 r3",
       true},
      // The dump file grows after it was read, then the cycle rotates and packs it.
      {"dump file grown and packed after it was read",
       {"r1", "|", "r2"},
       1,
       [](LogWriter& w, const std::string&) {
         ASSERT_TRUE(w.SaveLogEntry(records("r3")).ok());
         runCycle(w);
         ASSERT_TRUE(w.SaveLogEntry(records("r4")).ok());
       },
       "r1 r1 r2 r2 r3 r3 r4 r4",
       true},
      // A size or SIGHUP rotation without a cycle: the rest is read from the new name.
      {"dump file rotated after it was read",
       {"r1", "|", "r2"},
       1,
       [&](LogWriter& w, const std::string&) {
         ASSERT_TRUE(w.SaveLogEntry(records("r3")).ok());
         ASSERT_TRUE(w.InitiateForceRotate().ok());
       },
       "r1 r1 r2 r2 r3 r3",
       false},
      // A SIGHUP rotation between the listing and the read of the dump file: its records
      // are in the new rotated file, and no archive is waited for.
      {"dump file rotated before it was read",
       {"r1", "|", "r2"},
       0,
       [&](LogWriter& w, const std::string&) {
         ASSERT_TRUE(w.SaveLogEntry(records("r3")).ok());
         ASSERT_TRUE(w.InitiateForceRotate().ok());
       },
       "r1 r1 r2 r2 r3 r3",
       false},
      // The dump file was read empty, then filled, rotated and packed by a cycle.
      {"empty dump file filled and packed after it was read",
       {"r1", "|", "|"},
       1,
       [](LogWriter& w, const std::string&) {
         ASSERT_TRUE(w.SaveLogEntry(records("r2")).ok());
         runCycle(w);
         ASSERT_TRUE(w.SaveLogEntry(records("r3")).ok());
       },
       "r1 r1 r2 r2 r3 r3",
       true},
      // No cycle: records stored after the read are not chased.
      {"no cycle",
       {"r1", "|", "r2"},
       1,
       [&](LogWriter& w, const std::string&) { ASSERT_TRUE(w.SaveLogEntry(records("r3")).ok()); },
       "r1 r1 r2 r2",
       false},
  };
}

TEST(DirectoryCycle, EveryRecordOnceWhenACycleMovesFilesDuringTheRead) {
  for (const CycleCase& c : cycleCases()) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    WriterOptions wo;
    wo.dir = dir.path();
    wo.now = [] { return system_clock::time_point{std::chrono::seconds(1740816000)}; };
    LogWriter writer(kDumpFileName, 0, kDefaultMaxFileSize, wo);
    for (const std::string& step : c.before) {
      if (step == "|") {
        ASSERT_TRUE(writer.InitiateForceRotate().ok());
      } else {
        ASSERT_TRUE(writer.SaveLogEntry(records(step)).ok());
      }
    }
    DumpEnv env;
    env.jobs = 1;
    // Nothing is owed in any case: a wait for an archive would end in a failure.
    env.settle.poll = std::chrono::milliseconds(1);
    env.settle.wait = std::chrono::milliseconds(100);
    env.outFd = ::open((dir.path() + "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    env.errFd = ::open((dir.path() + "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    env.afterInput = [&](size_t i) {
      if (i == c.after) c.act(writer, dir.path());
    };
    const int status = RunDump({dir.path()}, env);
    ::close(env.outFd);
    ::close(env.errFd);
    const std::string err = testing::ReadFile(dir.path() + "err");
    EXPECT_EQ(status, 0) << err;
    EXPECT_EQ(tids(testing::ReadFile(dir.path() + "out")), c.want);
    const std::string note = "vardok-dump: " + dir.path() +
                             ": an archive cycle ran during the read; what it moved was read "
                             "from " +
                             dir.path() + "msgdump_202503010800.tar.gz\n";
    EXPECT_EQ(err, c.cycled ? note : "");
  }
}

TEST(DirectoryCycle, AFileThatVanishesWithoutAnArchiveIsAFailure) {
  testing::TempDir dir;
  LogWriter writer(kDumpFileName, 0, kDefaultMaxFileSize, WriterOptions{.dir = dir.path()});
  ASSERT_TRUE(writer.SaveLogEntry(records("r1")).ok());
  ASSERT_TRUE(writer.InitiateForceRotate().ok());
  ASSERT_TRUE(writer.SaveLogEntry(records("r2")).ok());
  ASSERT_TRUE(writer.InitiateForceRotate().ok());
  DumpEnv env;
  env.jobs = 1;
  env.settle.poll = std::chrono::milliseconds(1);
  env.settle.wait = std::chrono::milliseconds(30);
  env.outFd = ::open((dir.path() + "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  env.errFd = ::open((dir.path() + "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  env.afterInput = [&](size_t i) {
    if (i == 0) {
      ASSERT_EQ(::unlink((dir.path() + "msgdump.bin.2").c_str()), 0);
    }
  };
  EXPECT_EQ(RunDump({dir.path()}, env), 2);
  ::close(env.outFd);
  ::close(env.errFd);
  EXPECT_EQ(tids(testing::ReadFile(dir.path() + "out")), "r1 r1");
  EXPECT_EQ(testing::ReadFile(dir.path() + "err"),
            "vardok-dump: " + dir.path() +
                ": an archive cycle is moving files; waiting for its archive\n"
                "vardok-dump: " +
                dir.path() +
                "msgdump.bin.2: vanished during the read, and no new archive holds it\n");
}

TEST(DirectoryCycle, StagedCopiesAreReadOnceWhileACyclePacksThem) {
  // A staging directory left behind by a cycle that did not finish: a later cycle packs
  // it into an archive of its own name while the reader goes through it.
  struct Case {
    std::string name;
    size_t after;  // the input after which the cycle runs
  };
  const Case cases[] = {
      {"packed after its first copy was read", 0},
      {"packed after both copies were read", 1},
      {"packed after the dump file was read", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    WriterOptions wo;
    wo.dir = dir.path();
    wo.now = [] { return system_clock::time_point{std::chrono::seconds(1740819600)}; };
    LogWriter writer(kDumpFileName, 0, kDefaultMaxFileSize, wo);
    for (const std::string tid : {"r1", "r2"}) {
      ASSERT_TRUE(writer.SaveLogEntry(records(tid)).ok());
      ASSERT_TRUE(writer.InitiateForceRotate().ok());
    }
    const std::string staging = dir.path() + "temp_202503010800";
    ASSERT_EQ(::mkdir(staging.c_str(), 0755), 0);
    for (const std::string n : {"/msgdump.bin.1", "/msgdump.bin.2"}) {
      ASSERT_EQ(::rename((dir.path() + n).c_str(), (staging + n).c_str()), 0);
    }
    ASSERT_TRUE(writer.SaveLogEntry(records("r3")).ok());
    DumpEnv env;
    env.jobs = 1;
    env.settle.poll = std::chrono::milliseconds(1);
    env.settle.wait = std::chrono::milliseconds(100);
    env.outFd = ::open((dir.path() + "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    env.errFd = ::open((dir.path() + "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    env.afterInput = [&](size_t i) {
      if (i == c.after) {
        ASSERT_TRUE(writer.compressLogFiles(kDumpFileName).ok());
      }
    };
    const int status = RunDump({dir.path()}, env);
    ::close(env.outFd);
    ::close(env.errFd);
    const std::string err = testing::ReadFile(dir.path() + "err");
    EXPECT_EQ(status, 0) << err;
    // The leftover went into an archive named after it.
    EXPECT_EQ(::access((dir.path() + "msgdump_202503010800.tar.gz").c_str(), F_OK), 0);
    EXPECT_EQ(::access(staging.c_str(), F_OK), -1);
    const std::string out = tids(testing::ReadFile(dir.path() + "out"));
    EXPECT_EQ(out.substr(0, 5), "r1 r1");
    std::vector<std::string> all;
    for (size_t at = 0; at < out.size(); at += 3) all.push_back(out.substr(at, 2));
    std::sort(all.begin(), all.end());
    EXPECT_EQ(all, (std::vector<std::string>{"r1", "r1", "r2", "r2", "r3", "r3"})) << out;
  }
}

}  // namespace
}  // namespace vardok
