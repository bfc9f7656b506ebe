// vardok-dump --index killed by SIGKILL at the steps of writing an index, through
// strace's fault injection, while the real service keeps records flowing into its dump
// directory: after each kill, a search through the indexes must print every record of
// the directory exactly once.
//
// Alone: ctest -L crash, or build/dev/tool/vardok/indexer_crash_test.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/bus.h"
#include "gtest/gtest.h"
#include "testing/config_standin.h"
#include "testing/service_process.h"
#include "tool/vardok/crash_fixture.h"

namespace vardok {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using std::chrono::steady_clock;
using namespace testing;  // the crash fixture and the support of all tests

// A step of writing or removing an index that a kill is aimed at.
struct IndexInstant {
  std::string name;
  Aim aim;
};

// The service on its dump directory, an index directory beside it, and the tally of the
// indexer's kills and the searches after them.
class IndexerRun {
 public:
  IndexerRun(const ScopedVhost& vhost, const ConfigStandIn& cm)
      : cm_(cm),
        svc_(vhost.Uri()),
        dir_(svc_.DumpDir()),
        indexDir_(indexes_.path() + "idx"),
        publishers_(vhost.Uri()) {}

  const std::string& indexDir() const { return indexDir_; }

  bool start() { return svc_.StartAndWaitReady(nullptr, cm_); }
  void stop() { svc_.Stop(); }
  void stopPublishers() { publishers_.Stop(); }

  // Rotations by SIGHUP, each once the dump file holds some records, until there are n
  // rotated files.
  bool rotateUntil(int n) {
    return eventually(
        [&] {
          struct stat st;
          if (::stat((dir_ + "msgdump.bin").c_str(), &st) == 0 && st.st_size > (64 << 10)) {
            svc_.Signal(SIGHUP);
          }
          return countRotated(dir_) >= n;
        },
        30s);
  }

  // Archives made by a cycle from the rotated files.
  void archiveRotated() {
    makeRotatedOverdue(dir_);
    ASSERT_TRUE(start());
    ASSERT_TRUE(eventually([&] { return countRotated(dir_) == 0; }, 20s));
  }

  // Runs the indexer on one thread, so that strace's per-thread count names one step.
  void aimedKill(const IndexInstant& instant) {
    noteInstant(instant.name);
    const std::string trace = traces_.path() + "trace";
    std::string cmd =
        "strace -f -q -e signal=none -y -s 200 -o '" + trace + "' -e trace=" + instant.aim.syscall;
    for (const std::string& p : instant.aim.paths) cmd += " -P '" + p + "'";
    cmd += " -e inject=" + instant.aim.syscall +
           ":signal=KILL:when=" + std::to_string(instant.aim.when) + " " +
           testing::VardokDumpBinary() + " --index --jobs 1 --index-dir '" + indexDir_ + "' '" +
           dir_ + "' >/dev/null 2>&1";
    // Killed, or done when the step never came: either status is fine. (glibc marks
    // system() warn_unused_result under _FORTIFY_SOURCE; a cast to void does not do.)
    if (std::system(cmd.c_str()) != 0) {
    }
    ++tally_[instant.name].aimed;
    const std::string call = killedCall(trace);
    if (std::regex_search(call, std::regex(instant.aim.expect))) {
      ++tally_[instant.name].hit;
    } else {
      std::printf("crash: missed \"%s\": %s\n", instant.name.c_str(),
                  call.empty() ? "(not reached)" : call.c_str());
    }
    check(instant.name);
  }

  void fullRun(const std::string& name) {
    noteInstant(name);
    const testing::ShellResult r =
        testing::RunShell(testing::VardokDumpBinary() + " --index --index-dir '" + indexDir_ +
                          "' '" + dir_ + "' 2>&1");
    EXPECT_TRUE(r.ok()) << r.out;
    check(name);
  }

  // A search through the indexes against a plain read of the directory.
  void check(const std::string& instant) {
    const Read plain = readWithVardokDump({dir_});
    ASSERT_EQ(plain.exitCode, 0) << plain.errors;
    const std::map<std::string, int> found = searchIds();
    Tally& t = tally_[instant];
    t.checked += static_cast<long>(plain.ids.size());
    for (const auto& [id, n] : plain.ids) {
      const auto it = found.find(id);
      t.lost += it == found.end();
      t.doubled += it != found.end() && it->second > n;
    }
    EXPECT_EQ(found, plain.ids) << "a search after \"" << instant << "\" differs from a read";
    // A lookup by transaction id uses the indexes' filters.
    const std::string& some = plain.ids.begin()->first;
    const ShellTidCount lookup = tidCount(indexDir_, dir_, some);
    EXPECT_EQ(lookup.count, 1) << "--tid " << some << " after \"" << instant << "\"\n"
                               << lookup.errors;
  }

  void printTable() {
    std::printf("crash: %-56s %6s %5s %9s %6s %8s\n", "instant", "aimed", "hit", "checked", "lost",
                "doubled");
    for (const std::string& name : order_) {
      const Tally& t = tally_[name];
      std::printf("crash: %-56s %6d %5d %9ld %6ld %8ld\n", name.c_str(), t.aimed, t.hit, t.checked,
                  t.lost, t.doubled);
    }
  }

 private:
  // The transaction ids a search from the start of time prints, with how often.
  std::map<std::string, int> searchIds() {
    TempDir out;
    const std::string search = testing::VardokDumpBinary() + " --index-dir '" + indexDir_ +
                               "' --since 2000-01-01T00:00:00Z '" + dir_ + "' >" + out.path() +
                               "out 2>" + out.path() + "err";
    const int status = std::system(search.c_str());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out.Read("err");
    std::map<std::string, int> found;
    std::istringstream lines(out.Read("out"));
    std::string line;
    const std::string head = R"({"t":")";
    while (std::getline(lines, line)) {
      if (startsWith(line, head)) {
        ++found[line.substr(head.size(), line.find('"', head.size()) - head.size())];
      }
    }
    return found;
  }

  void noteInstant(const std::string& name) {
    if (std::find(order_.begin(), order_.end(), name) == order_.end()) order_.push_back(name);
  }

  const ConfigStandIn& cm_;
  CrashService svc_;
  const std::string dir_;
  TempDir indexes_;
  const std::string indexDir_;
  Publishers publishers_;
  TempDir traces_;
  std::map<std::string, Tally> tally_;
  std::vector<std::string> order_;
};

TEST(IndexerCrash, SearchesReadEveryRecordOnceAfterEachKill) {
  ASSERT_TRUE(HaveStrace()) << "the aimed kills need strace (scripts/deps.sh installs it)";
  ScopedVhost vhost;
  ConfigStandIn cm(vhost.Uri(), kCrashConfig);
  IndexerRun run(vhost, cm);
  // The directory: archives made by a cycle, rotated files, the dump file.
  ASSERT_TRUE(run.start());
  ASSERT_TRUE(run.rotateUntil(3));
  run.stop();
  run.archiveRotated();
  ASSERT_TRUE(run.rotateUntil(3));
  run.stop();

  const std::vector<IndexInstant> instants = {
      {"index: written, not synced",
       {"fsync", {}, 1, R"(^fsync\(\d+<.*/\.[^/]*\.tmp\.\d+\.\d+>\))"}},
      {"index: synced, not renamed", {"rename", {}, 1, R"(\.tmp\.\d+\.\d+", ")"}},
      {"index: one renamed, the next not", {"rename", {}, 2, R"(\.tmp\.\d+\.\d+", ")"}},
      {"index: renamed, directory not synced",
       {"fsync", {run.indexDir()}, 1, R"(^fsync\(\d+<.*/idx>\))"}},
  };
  for (int round = 0; round < 2; ++round) {
    for (const IndexInstant& instant : instants) {
      run.aimedKill(instant);
      if (::testing::Test::HasFatalFailure()) return;
    }
  }
  run.fullRun("index: complete run");
  // The rotated files go into an archive: their indexes are stale, and an indexer
  // removes them; killed there, and at the first index it writes after.
  run.archiveRotated();
  run.stopPublishers();
  ASSERT_TRUE(eventually([&] { return testing::BrokerQueuesEmpty(vhost); }, 30s));
  run.stop();
  run.check("index: after the indexed files were archived");
  // An indexer writes the missing indexes first and then removes the stale ones.
  run.aimedKill({"index: new archive's not renamed, stale ones kept",
                 {"rename", {}, 1, R"(\.tmp\.\d+\.\d+", ")"}});
  run.aimedKill({"index: a stale index removed, the next not", {"unlink", {}, 2, R"(\.idx")"}});
  run.fullRun("index: complete run");
  run.printTable();
}

}  // namespace
}  // namespace vardok
