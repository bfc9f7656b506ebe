// A bounded soak run of the real service: eight publishers at a steady rate well below
// what the service can take, a 1 MiB file-size limit so the dump file rotates every few
// seconds, and an archive cycle every minute. Checks that every record published comes
// back exactly once from the dump file, the rotated files and the archives, that the
// resident set stays flat after warm-up and that no file descriptor leaks.
//
// VARDOK_SOAK_SECONDS sets the publishing time (default 180), VARDOK_SOAK_RATE the
// records per second over all eight queues (default 4000). A ten-minute run by hand:
//   VARDOK_SOAK_SECONDS=600 build/dev/tool/vardok/soak_test
// (through ctest: ctest -L soak --timeout 900).
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/bus.h"
#include "gtest/gtest.h"
#include "testing/config_standin.h"
#include "testing/service_process.h"

namespace vardok {
namespace {

using namespace std::chrono_literals;
using std::chrono::steady_clock;
using testing::ConfigStandIn;
using testing::eventually;
using testing::kSanitized;
using testing::ScopedVhost;
using testing::ServiceProcess;
using testing::TempDir;

constexpr int kKeys = 8;
constexpr int kRecordsPerDump = 20;

long envOr(const char* name, long fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::atol(v) : fallback;
}

// One publisher: its own connection, dumps of kRecordsPerDump records to MD_<key+1>,
// paced to dumpsPerSecond. Counts the records whose publish succeeded.
void publish(const std::string& uri, int key, double dumpsPerSecond, std::atomic<bool>& stop,
             std::atomic<int>& published) {
  auto conn = commonpkg::Connection::Dial(uri);
  if (!conn.ok()) return;
  auto ch = conn.value()->OpenChannel();
  if (!ch.ok()) return;
  const std::string routingKey = "MD_" + std::to_string(key + 1);
  const auto period = std::chrono::duration_cast<steady_clock::duration>(
      std::chrono::duration<double>(1.0 / dumpsPerSecond));
  auto next = steady_clock::now();
  int seq = 0;
  while (!stop.load()) {
    std::string body = "[";
    for (int i = 0; i < kRecordsPerDump; ++i) {
      if (i > 0) body += ",";
      body += R"({"t":"soak-)" + std::to_string(key) + "-" + std::to_string(seq + i) +
              R"(","tm":"1740816000000000000","fr":)" + std::to_string(key + 1) +
              R"(,"to":2,"pc":0,"ms":{"TID":"soak","From":1,"To":2,"Body":"0123456789abcdef"}})";
    }
    body += "]";
    if (!commonpkg::Publish(*ch.value(), "exgeDrovnDirect", routingKey, body).ok()) return;
    seq += kRecordsPerDump;
    published.store(seq);
    // A steady rate: the publisher keeps to its schedule rather than waiting on an event.
    next += period;
    std::this_thread::sleep_until(next);
  }
}

struct Sample {
  double at;  // seconds since the start of publishing
  long rssKiB;
  int fds;
};

// Every file vardok-dump should read after the run: archives, rotated files, the dump
// file, and fully staged copies of a cycle that the stop interrupted.
std::vector<std::string> dumpInputs(const std::string& dir) {
  namespace fs = std::filesystem;
  std::vector<std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    const std::string name = e.path().filename().string();
    const bool archive = name.size() > 7 && name.substr(name.size() - 7) == ".tar.gz";
    const bool dump =
        name.rfind("msgdump.bin", 0) == 0 && name.find(".pending") == std::string::npos;
    // A copy marked pending still has its source in the dump directory.
    if (dump && fs::exists(e.path().string() + ".pending")) continue;
    if (archive || dump) files.push_back(e.path().string());
  }
  std::sort(files.begin(), files.end());
  return files;
}

// Samples the service every five seconds from start for the given seconds, or until it
// ends.
std::vector<Sample> sampleRun(ServiceProcess& svc, steady_clock::time_point start, long seconds) {
  const auto end = start + std::chrono::seconds(seconds);
  std::vector<Sample> samples;
  for (auto next = start; next < end; next += 5s) {
    std::this_thread::sleep_until(next);  // sampling period
    if (!svc.running() || svc.WaitExit(0ms)) break;
    samples.push_back({std::chrono::duration<double>(steady_clock::now() - start).count(),
                       svc.RssKiB(), svc.OpenFds()});
  }
  return samples;
}

// Figures of the run, for the record.
void printRunFigures(const ServiceProcess& svc, long seconds, long rate,
                     const std::vector<Sample>& samples) {
  std::istringstream stat(testing::ReadFile("/proc/" + std::to_string(svc.pid()) + "/stat"));
  std::string field;
  long ticks = 0;
  for (int i = 1; stat >> field && i <= 15; ++i) {
    if (i >= 14) ticks += std::atol(field.c_str());  // utime and stime
  }
  std::printf("soak: %ld s at %ld records/s, service CPU %.1f s\n", seconds, rate,
              static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK)));
  for (const Sample& s : samples) {
    std::printf("soak: t=%5.1fs VmRSS=%ld KiB fds=%d\n", s.at, s.rssKiB, s.fds);
  }
}

// After warm-up (a third of the run, and at least the first archive cycle) the rest is
// split in two halves: the later one must not need more memory or hold more descriptors
// at rest than the earlier one.
void checkFlatMemoryAndDescriptors(const std::vector<Sample>& samples, long seconds) {
  const double warmUp = std::max(75.0, static_cast<double>(seconds) / 3);
  long refRss = 0, lateRss = 0;
  int refFds = 1 << 30, lateFds = 1 << 30, maxFds = 0;
  for (const Sample& s : samples) {
    if (s.at < warmUp) continue;
    if (s.at < (warmUp + static_cast<double>(seconds)) / 2) {
      refRss = std::max(refRss, s.rssKiB);
      refFds = std::min(refFds, s.fds);
    } else {
      lateRss = std::max(lateRss, s.rssKiB);
      lateFds = std::min(lateFds, s.fds);
    }
    maxFds = std::max(maxFds, s.fds);
  }
  ASSERT_GT(lateRss, 0) << "the run is too short to measure";
  if (!kSanitized) {
    EXPECT_LE(lateRss, refRss + std::max(8L << 10, refRss / 10))
        << "VmRSS grew from " << refRss << " KiB to " << lateRss << " KiB";
  }
  EXPECT_LE(lateFds, refFds) << "descriptors at rest grew from " << refFds << " to " << lateFds;
  // An archive cycle holds a few files open while it runs.
  EXPECT_LE(maxFds, refFds + 8) << "up to " << maxFds << " descriptors open";
}

// How often vardok-dump's output (the file at path) holds each published record, by key
// and sequence number; *unknown counts the lines of other records.
std::vector<std::vector<int>> countRecords(const std::string& path,
                                           const std::vector<std::atomic<int>>& published,
                                           long* unknown) {
  std::vector<std::vector<int>> seen(kKeys);
  for (int key = 0; key < kKeys; ++key) seen[key].assign(published[key].load(), 0);
  std::ifstream lines(path);
  std::string line;
  const std::string head = R"({"t":"soak-)";
  while (std::getline(lines, line)) {
    int key = -1, seq = -1;
    if (line.rfind(head, 0) != 0 ||
        std::sscanf(line.c_str() + head.size(), "%d-%d", &key, &seq) != 2 || key < 0 ||
        key >= kKeys || seq < 0 || seq >= static_cast<int>(seen[key].size())) {
      ++*unknown;
      continue;
    }
    ++seen[key][seq];
  }
  return seen;
}

// Records in == records out, from the dump directory's files after a run of the
// given seconds.
void checkEveryRecordOnce(const std::string& dir, const std::vector<std::atomic<int>>& published,
                          long seconds) {
  const std::vector<std::string> inputs = dumpInputs(dir);
  int archives = 0;
  for (const std::string& f : inputs) archives += f.find(".tar.gz") != std::string::npos;
  EXPECT_GE(archives, static_cast<int>(seconds / 60) - 1);
  TempDir out;
  std::string cmd = testing::VardokDumpBinary();
  for (const std::string& f : inputs) cmd += " '" + f + "'";
  cmd += " >" + out.path() + "out 2>" + out.path() + "err";
  const int status = std::system(cmd.c_str());
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out.Read("err");

  long unknown = 0;
  const std::vector<std::vector<int>> seen = countRecords(out.path() + "out", published, &unknown);
  EXPECT_EQ(unknown, 0);
  long total = 0;
  for (int key = 0; key < kKeys; ++key) {
    long missing = 0, repeated = 0;
    for (const int n : seen[key]) {
      missing += n == 0;
      repeated += n > 1;
    }
    total += static_cast<long>(seen[key].size());
    EXPECT_EQ(missing, 0) << "key " << key << " of " << seen[key].size();
    EXPECT_EQ(repeated, 0) << "key " << key;
  }
  std::printf("soak: %ld records published, %zu files read, %d archives\n", total, inputs.size(),
              archives);
}

TEST(ServiceSoak, EveryRecordOnceWithFlatMemoryAndNoDescriptorLeak) {
  const long seconds = envOr("VARDOK_SOAK_SECONDS", 180);
  const long rate = envOr("VARDOK_SOAK_RATE", 4000);
  ScopedVhost vhost;
  ConfigStandIn cm(
      vhost.Uri(),
      R"({"intervals-in-minutes-to-compress":1,"max-buff-size":64,"max-file-size":1})");
  ServiceProcess svc({{"RABBITMQ", vhost.Uri()}, {"SERVICE", "vardok"}, {"ID", "1"}});
  svc.Start();
  ASSERT_TRUE(eventually([&] { return cm.requests() >= 1; }, 30s)) << svc.Stderr();

  std::atomic<bool> stop{false};
  std::vector<std::atomic<int>> published(kKeys);
  std::vector<std::thread> publishers;
  const double dumpsPerSecond = static_cast<double>(rate) / kKeys / kRecordsPerDump;
  for (int key = 0; key < kKeys; ++key) {
    publishers.emplace_back(
        [&, key] { publish(vhost.Uri(), key, dumpsPerSecond, stop, published[key]); });
  }
  const std::vector<Sample> samples = sampleRun(svc, steady_clock::now(), seconds);
  stop = true;
  for (std::thread& t : publishers) t.join();
  ASSERT_FALSE(svc.WaitExit(0ms)) << "the service ended during the run:\n" << svc.Stderr();
  ASSERT_TRUE(eventually([&] { return testing::BrokerQueuesEmpty(vhost); }, 30s));
  printRunFigures(svc, seconds, rate, samples);
  svc.Signal(SIGTERM);
  ASSERT_TRUE(svc.WaitExit(10s));
  EXPECT_TRUE(WIFSIGNALED(svc.status()) && WTERMSIG(svc.status()) == SIGTERM) << svc.status();

  checkFlatMemoryAndDescriptors(samples, seconds);
  if (::testing::Test::HasFatalFailure()) return;
  checkEveryRecordOnce(svc.DumpDir(), published, seconds);
}

}  // namespace
}  // namespace vardok
