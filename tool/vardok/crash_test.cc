// The real service killed by SIGKILL, again and again, on one dump directory, while
// records flow on all eight queues, the dump file rotates by size and on SIGHUP and
// archive cycles run. Kills land at random instants and, through strace's fault
// injection, at chosen steps of an archive cycle, a rotation and a flush. The kills of
// vardok-dump --index are in indexer_crash_test.cc.
//
// What is checked: every record on disk right after a kill (dump file, rotated files,
// staged copies, whole archives), as vardok-dump reads it before the restart, is read
// exactly once from the directory at the end, and no record is read twice anywhere.
// Records still in the service's memory at a kill are legitimately lost. The run prints
// a table of kills, records checked, lost and doubled per instant.
//
// Staged copies are named to vardok-dump one by one, as its directory read does not
// print those a whole archive holds; that read, right after each kill, must print every
// record of the settled files and none more often than they hold it.
//
// Alone: ctest -L crash, or build/dev/tool/vardok/crash_test. VARDOK_CRASH_ROUNDS
// repeats the list of aimed kills that many times (default 2); VARDOK_CRASH_ONLY, a part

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

long envOr(const char* name, long fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::atol(v) : fallback;
}

// How an aimed kill is brought about.
enum class Trigger {
  kCycleAtStart,  // the service starts with a rotated file older than the interval
  kHup,           // SIGHUPs until the aimed step happens
  kFlow,          // records flow until the aimed step happens
};

// An instant kills are aimed at. rotatedNeeded: rotated files on disk before the start,
// which the cycle at the start moves together with the one its forced rotation makes.
struct Instant {
  std::string name;
  Trigger trigger;
  int rotatedNeeded = 0;
  // The aim, given the dump directory (as the test sees it) before the start.
  std::function<Aim(const std::string& dumpDir)> aim;
};

int countNamed(const std::string& dir, const std::function<bool(const std::string&)>& pred) {
  int n = 0;
  for (const auto& e : fs::directory_iterator(dir)) n += pred(e.path().filename().string());
  return n;
}

std::vector<Instant> aimedInstants() {
  const std::string dir = kServiceDumpDir;
  const std::string dumpFile = dir + "/msgdump.bin";
  std::vector<Instant> list;
  // The archive cycle, run at the start. Its thread renames with renameat2 only: the
  // moves into staging, then the publishing of each archive.
  list.push_back(
      {"cycle: staging made, nothing moved", Trigger::kCycleAtStart, 1, [](const std::string&) {
         return Aim{"renameat2", {}, 1, R"(msgdump\.bin\.1", .*/temp_[0-9_]+/)"};
       }});
  list.push_back(
      {"cycle: one file moved, more to move", Trigger::kCycleAtStart, 1, [](const std::string&) {
         return Aim{"renameat2", {}, 2, R"(msgdump\.bin\.2", .*/temp_[0-9_]+/)"};
       }});
  // The dump directory is synced after the staging directory once the files are moved.
  list.push_back({"cycle: files moved, dump directory not synced", Trigger::kCycleAtStart, 1,
                  [dir](const std::string&) {
                    return Aim{"fsync", {dir}, 1, R"(^fsync\(\d+</var/log/msgdump>\))"};
                  }});
  // Each staged copy is opened for packing with a read-ahead hint: the second one comes
  // once the first is in the archive's stream.
  list.push_back({"cycle: packing", Trigger::kCycleAtStart, 1, [](const std::string&) {
                    return Aim{"fadvise64", {}, 2, R"(/temp_[0-9_]+/msgdump\.bin\.\d+>)"};
                  }});
  // After every move (the files on disk plus the one the forced rotation makes) comes
  // the first archive's rename into place; a size rotation in between puts it one later,
  // and the kill then misses.
  list.push_back({"cycle: archive synced, not published", Trigger::kCycleAtStart, 1,
                  [](const std::string& hostDir) {
                    return Aim{
                        "renameat2",
                        {},
                        countRotated(hostDir) + 2,
                        R"(/\.msgdump_[0-9_]+\.tar\.gz\.tmp", .*/msgdump_[0-9_]+\.tar\.gz")"};
                  }});
  // The second sync of the dump directory follows the first archive's rename.
  list.push_back({"cycle: published, staging not removed", Trigger::kCycleAtStart, 1,
                  [dir](const std::string&) {
                    return Aim{"fsync", {dir}, 2, R"(^fsync\(\d+</var/log/msgdump>\))"};
                  }});
  // Staged copies are removed one by one by their paths (unlink), the directory's marker
  // last: the second removal comes once one copy is gone. Half-written archives a crash
  // left are removed first, when the scheduler starts.
  list.push_back({"cycle: a staged copy removed, the next not", Trigger::kCycleAtStart, 1,
                  [](const std::string& hostDir) {
                    const int partial = countNamed(hostDir, [](const std::string& n) {
                      return startsWith(n, ".msgdump_") && endsWith(n, ".tar.gz.tmp");
                    });
                    return Aim{"unlink",
                               {},
                               partial + 2,
                               R"(^unlink\("/var/log/msgdump/temp_[0-9_]+/msgdump\.bin\.\d+")"};
                  }});
  // Rotations: the kill at the rename leaves the dump file unrotated; the kill at the
  // SIGHUP handler's log line comes right after the rename.
  list.push_back({"rotation: before the rename", Trigger::kHup, 0, [dumpFile](const std::string&) {
                    return Aim{"rename", {dumpFile}, 1, R"(msgdump\.bin", .*msgdump\.bin\.\d+")"};
                  }});
  // strace counts per thread, and the main thread writes a line per queue bound at the
  // start: the count is above those, so only the SIGHUP handler's thread reaches it.
  list.push_back(
      {"rotation: renamed, not yet written to", Trigger::kHup, 0, [](const std::string&) {
         return Aim{"write", {"$STDERR"}, 20, "HUP signal received"};
       }});
  // Flushes of the buffer into the dump file.
  list.push_back(
      {"flush: before the write", Trigger::kFlow, 0, [dumpFile](const std::string&) {
         return Aim{"write", {dumpFile}, 1, R"(^write\(\d+</var/log/msgdump/msgdump\.bin>)"};
       }});
  list.push_back(
      {"flush: written, not synced", Trigger::kFlow, 0, [dumpFile](const std::string&) {
         return Aim{"fsync", {dumpFile}, 1, R"(^fsync\(\d+</var/log/msgdump/msgdump\.bin>)"};
       }});
  list.push_back(
      {"flush: synced, not closed", Trigger::kFlow, 0, [dumpFile](const std::string&) {
         return Aim{"close", {dumpFile}, 1, R"(^close\(\d+</var/log/msgdump/msgdump\.bin>)"};
       }});
  return list;
}

// The files that hold records in a dump directory, in two groups: the settled ones
// (whole archives, rotated files, the dump file), where each record belongs once, and
// the staged copies, which a whole archive may hold as well. A half-written archive
// (".msgdump_*.tar.gz.tmp") is no archive; a staged copy marked pending still has its
// source in the dump directory. vardok-dump's directory read leaves staging
// directories out, so their copies are named one by one.
struct DumpFiles {
  std::vector<std::string> settled;
  std::vector<std::string> staged;
};

DumpFiles dumpFiles(const std::string& dir) {
  DumpFiles files;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (e.is_regular_file() && (startsWith(name, "msgdump.bin") ||
                                (startsWith(name, "msgdump_") && endsWith(name, ".tar.gz")))) {
      files.settled.push_back(e.path().string());
    } else if (e.is_directory() && startsWith(name, "temp_")) {
      for (const auto& c : fs::directory_iterator(e.path())) {
        const std::string copy = c.path().filename().string();
        if (c.is_regular_file() && startsWith(copy, "msgdump.bin.") &&
            copy.find(".pending") == std::string::npos &&
            !fs::exists(c.path().string() + ".pending")) {
          files.staged.push_back(c.path().string());
        }
      }
    }
  }
  std::sort(files.settled.begin(), files.settled.end());
  std::sort(files.staged.begin(), files.staged.end());
  return files;
}

// The service killed again and again on one dump directory while the publishers run,
// and the ledger of what each kill left on disk, which the checks and the table at the
// end read.
class KillRun {
 public:
  KillRun(const ScopedVhost& vhost, const ConfigStandIn& cm)
      : vhost_(vhost), cm_(cm), svc_(vhost.Uri()), dir_(svc_.DumpDir()), publishers_(vhost.Uri()) {}

  // A kill at a random instant within a few seconds of the start, with SIGHUPs at random
  // instants; half of them start with an overdue cycle, so that some land in it.
  void randomKill(bool cycleAtStart) {
    const std::string name = "random instant";
    noteInstant(name);
    if (cycleAtStart) makeRotatedOverdue(dir_);
    ASSERT_TRUE(startAndWaitReady(nullptr)) << svc_.process().Stderr();
    const auto killAt = steady_clock::now() + randomMs(0, 2500);
    while (steady_clock::now() < killAt) {
      // Pacing of the scenario, not a wait for a condition: the kill comes at a random
      // instant, SIGHUPs at others.
      std::this_thread::sleep_until(std::min(killAt, steady_clock::now() + randomMs(50, 600)));
      if (steady_clock::now() < killAt) svc_.Signal(SIGHUP);
    }
    ++tally_[name].aimed;
    if (svc_.KillNow()) ++tally_[name].hit;
    snapshot(name);
  }

  // One kill aimed at the instant. False when strace killed another call than meant
  // (the counts moved, say by a size rotation within the cycle), which a second try may
  // avoid; a step that never came within the deadline is not tried again.
  bool aimedKill(const Instant& instant) {
    noteInstant(instant.name);
    // Rotated files for the cycle at the start, made by a run of SIGHUPs.
    for (int tries = 0; countRotated(dir_) < instant.rotatedNeeded && tries < 5; ++tries) {
      randomKill(true);
    }
    if (instant.trigger == Trigger::kCycleAtStart) makeRotatedOverdue(dir_);
    const Aim aim = instant.aim(dir_);
    Tally& t = tally_[instant.name];
    ++t.aimed;
    // A kill during the start (the aimed call came earlier than meant) is a kill too.
    (void)startAndWaitReady(&aim);
    const auto deadline = steady_clock::now() + 8s;
    bool died = false;
    while (!died && steady_clock::now() < deadline) {
      if (instant.trigger == Trigger::kHup) svc_.Signal(SIGHUP);
      died = svc_.process().WaitExit(200ms);
    }
    const bool missed = svc_.KillNow();
    const std::string call = missed ? "" : svc_.KilledCall();
    if (!missed && std::regex_search(call, std::regex(aim.expect))) {
      ++t.hit;
      snapshot(instant.name);
    } else {
      // The step did not come in time or another call was killed: a kill all the same.
      std::printf("crash: missed \"%s\": %s\n", instant.name.c_str(),
                  call.empty() ? "(not reached)" : call.c_str());
      snapshot("missed aimed kill");
      return call.empty();
    }
    return true;
  }

  // The end: one more start whose cycle packs what the kills left staged, then a clean
  // stop once the broker has delivered everything.
  void settle() {
    for (int tries = 0; tries < 3; ++tries) {
      if (countRotated(dir_) == 0) {
        ASSERT_TRUE(startAndWaitReady(nullptr));
        ASSERT_TRUE(eventually(
            [&] {
              svc_.Signal(SIGHUP);
              return countRotated(dir_) > 0;
            },
            10s));
        svc_.Stop();
      }
      makeRotatedOverdue(dir_);
      ASSERT_TRUE(startAndWaitReady(nullptr));
      const bool settled =
          eventually([&] { return countStaging() == 0 && countRotated(dir_) == 0; }, 20s);
      if (tries == 2 || settled) publishers_.Stop();
      if (tries == 2 || settled) {
        ASSERT_TRUE(eventually([&] { return testing::BrokerQueuesEmpty(vhost_); }, 30s));
      }
      svc_.Stop();
      if (settled) break;
    }
    EXPECT_FALSE(publishers_.failed());
    EXPECT_EQ(countStaging(), 0) << "staging directories left after the last cycle";
  }

  // The final read, the directory as vardok-dump reads it, against every look after a
  // kill; prints the table.
  void checkFinalRead() {
    const Read final = readWithVardokDump({dir_});
    EXPECT_LE(final.exitCode, 1) << final.errors;
    EXPECT_EQ(final.unknown, 0);
    std::set<std::string> now;
    for (const auto& [id, n] : final.ids) now.insert(id);
    account(final, now);
    long lost = 0, doubled = 0;
    for (const std::string& id : everOnDisk_) {
      const auto it = final.ids.find(id);
      lost += it == final.ids.end();
      doubled += it != final.ids.end() && it->second > 1;
    }
    long doubledAnywhere = 0;
    for (const auto& [id, n] : final.ids) doubledAnywhere += n > 1;
    std::printf("crash: %ld records published, %zu on disk after some kill, %zu read at the end\n",
                publishers_.published(), everOnDisk_.size(), final.ids.size());
    printTable();
    EXPECT_EQ(lost, 0) << "records on disk after a kill missing at the end";
    EXPECT_EQ(doubled, 0) << "records on disk after a kill read more than once at the end";
    EXPECT_EQ(doubledAnywhere, 0) << "records read more than once at the end";
  }

 private:
  bool startAndWaitReady(const Aim* aim) { return svc_.StartAndWaitReady(aim, cm_); }

  std::chrono::milliseconds randomMs(int lo, int hi) {
    return std::chrono::milliseconds(std::uniform_int_distribution<int>(lo, hi)(rng_));
  }

  int countStaging() const {
    return countNamed(dir_, [](const std::string& n) { return startsWith(n, "temp_"); });
  }

  void noteInstant(const std::string& name) {
    if (std::find(order_.begin(), order_.end(), name) == order_.end()) order_.push_back(name);
  }

  // Looks at the directory right after a kill, before the restart.
  void snapshot(const std::string& instant) {
    const DumpFiles files = dumpFiles(dir_);
    const Read settled = readWithVardokDump(files.settled);
    const Read staged = readWithVardokDump(files.staged);
    // A torn tail of the dump file is damage that vardok-dump reports (status 1).
    EXPECT_LE(settled.exitCode, 1) << settled.errors;
    EXPECT_LE(staged.exitCode, 1) << staged.errors;
    EXPECT_EQ(settled.unknown + staged.unknown, 0);
    std::set<std::string> now;
    for (const auto& [id, n] : settled.ids) now.insert(id);
    for (const auto& [id, n] : staged.ids) now.insert(id);
    account(settled, now);
    for (const auto& [id, n] : staged.ids) {
      if (settled.ids.count(id) != 0) stagedAndArchived_.emplace(id, instant);
    }
    lastInstant_ = instant;
    lastSnapshot_ = now;
    everOnDisk_.insert(now.begin(), now.end());
    tally_[instant].checked += static_cast<long>(now.size());
    checkDirectoryRead(instant, settled);
  }

  // The directory as an operator reads it right after the kill: every record of the
  // settled files, and none twice that the settled files hold once. A staged copy that
  // a whole archive holds (its staging directory's marker says so) must not be read
  // beside the archive.
  void checkDirectoryRead(const std::string& instant, const Read& settled) {
    const Read whole = readWithVardokDump({dir_});
    EXPECT_LE(whole.exitCode, 1) << whole.errors;
    long missing = 0;
    for (const auto& [id, n] : settled.ids) missing += whole.ids.count(id) == 0;
    EXPECT_EQ(missing, 0) << "records of the settled files a directory read leaves out after \""
                          << instant << "\"";
    std::string example;
    for (const auto& [id, n] : whole.ids) {
      const auto it = settled.ids.find(id);
      if (n > 1 && (it == settled.ids.end() || it->second < n)) {
        ++tally_[instant].readTwice;
        if (example.empty()) example = id;
      }
    }
    EXPECT_TRUE(example.empty()) << "a directory read after \"" << instant << "\" prints "
                                 << example << " twice";
  }

  // Compares a look at the directory with the look after the previous kill: what was
  // there and is gone is lost, put down to the previous kill, whose restart lost it;
  // what is read twice from settled files is doubled, put down to the kill that left
  // it staged and archived at once, else to the previous kill.
  void account(const Read& settled, const std::set<std::string>& now) {
    if (lastInstant_.empty()) return;
    Tally& t = tally_[lastInstant_];
    for (const std::string& id : lastSnapshot_) {
      if (now.count(id) == 0) {
        ++t.lost;
        ADD_FAILURE() << "record " << id << " on disk after a kill (" << lastInstant_
                      << ") is gone";
      }
    }
    std::string example;
    for (const auto& [id, n] : settled.ids) {
      if (n > 1 && doubledSeen_.insert(id).second) {
        const auto cause = stagedAndArchived_.find(id);
        ++tally_[cause != stagedAndArchived_.end() ? cause->second : lastInstant_].doubled;
        if (example.empty()) example = id;
      }
    }
    if (!example.empty()) {
      // Where one of them is, for whoever reads a failure.
      std::printf("crash: records read twice, e.g. %s in:\n%s", example.c_str(),
                  testing::RunCommand(testing::VardokDumpBinary() + " --with-source --tid " +
                                      example + " '" + dir_ + "' | sed 's/,\"ms\".*\"file\"/ /'")
                      .c_str());
    }
  }

  void printTable() {
    std::printf("crash: %-48s %6s %5s %9s %6s %8s %10s\n", "instant", "aimed", "hit", "checked",
                "lost", "doubled", "read twice");
    order_.push_back("missed aimed kill");
    for (const std::string& name : order_) {
      const Tally& t = tally_[name];
      if (t.aimed == 0 && t.checked == 0) continue;
      std::printf("crash: %-48s %6d %5d %9ld %6ld %8ld %10ld\n", name.c_str(), t.aimed, t.hit,
                  t.checked, t.lost, t.doubled, t.readTwice);
    }
  }

  const ScopedVhost& vhost_;
  const ConfigStandIn& cm_;
  CrashService svc_;
  const std::string dir_;
  Publishers publishers_;
  std::mt19937 rng_{std::random_device{}()};
  std::map<std::string, Tally> tally_;
  std::vector<std::string> order_;  // instants in the order of the table
  // The instant of the latest kill, and what was on disk right after it.
  std::string lastInstant_;
  std::set<std::string> lastSnapshot_;
  std::set<std::string> everOnDisk_;
  std::set<std::string> doubledSeen_;
  // Records that a kill left both in a whole archive and in a staged copy: the ones a
  // later cycle could pack again. By the instant of the first such kill.
  std::map<std::string, std::string> stagedAndArchived_;
};

TEST(ServiceCrash, EveryRecordOnDiskAtAKillIsReadOnceAtTheEnd) {
  ASSERT_TRUE(HaveStrace()) << "the aimed kills need strace (scripts/deps.sh installs it)";
  ScopedVhost vhost;
  ConfigStandIn cm(vhost.Uri(), kCrashConfig);
  KillRun run(vhost, cm);
  const long rounds = envOr("VARDOK_CRASH_ROUNDS", 2);
  const std::vector<Instant> instants = aimedInstants();
  // A part of an instant's name picks the aimed kills to make.
  const char* only = std::getenv("VARDOK_CRASH_ONLY");
  for (int i = 0; i < 3; ++i) run.randomKill(i % 2 == 1);
  for (long r = 0; r < rounds; ++r) {
    for (const Instant& instant : instants) {
      if (only != nullptr && instant.name.find(only) == std::string::npos) continue;
      // A kill of another call is tried once more.
      for (int attempt = 0; attempt < 2 && !run.aimedKill(instant); ++attempt) {
      }
      if (::testing::Test::HasFatalFailure()) return;
      run.randomKill(r % 2 == 0);
      if (::testing::Test::HasFatalFailure()) return;
    }
  }
  run.settle();
  if (::testing::Test::HasFatalFailure()) return;
  run.checkFinalRead();
}

// vardok-dump --index killed at the steps of writing an index (written, synced, renamed
// into place, the directory synced) and of removing a stale one, again and again on one
// index directory: after each kill a search through the indexes reads every record of
// the dump directory once, as a plain read does.

}  // namespace
}  // namespace vardok
