// Memory that large dumps take while they are decoded and give back afterwards, read
// from this process's own status. A process of its own keeps other tests' memory out.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/large_bodies.h"
#include "common/msgdump_log.h"
#include "common/mutex.h"
#include "testing/test_support.h"

namespace commonpkg {
namespace {

// A "Vm..:" line of /proc/self/status in MiB.
double statusMiB(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stod(line.substr(field.size() + 1)) / 1024;
  }
  return -1;
}

// Threads that stay alive after their work, as the consumers do, so that their arenas
// are counted: they go through numbered phases together, parked in between. Thread-safe.
class Phases {
 public:
  explicit Phases(int threads) : threads_(threads) {}

  // Blocks until the phase has begun.
  void Await(int phase) EXCLUDES(mu_) {
    MutexLock l(&mu_);
    while (phase_ < phase) cv_.Wait(&mu_);
  }
  // Called by each thread at the end of its part of a phase.
  void Finish() EXCLUDES(mu_) {
    MutexLock l(&mu_);
    ++done_;
    cv_.SignalAll();
  }
  void Begin(int phase) EXCLUDES(mu_) {
    MutexLock l(&mu_);
    phase_ = phase;
    done_ = 0;
    cv_.SignalAll();
  }
  // Blocks until every thread has finished its part of the current phase.
  void AwaitAllDone() EXCLUDES(mu_) {
    MutexLock l(&mu_);
    while (done_ < threads_) cv_.Wait(&mu_);
  }

 private:
  const int threads_;
  Mutex mu_;
  CondVar cv_;
  int phase_ GUARDED_BY(mu_) = 0;  // 1: large bodies, 2: ordinary traffic, 3: end
  int done_ GUARDED_BY(mu_) = 0;
};

TEST(MsgdumpMemory, LargeDumpsStayWithinFewTimesTheirSizeAndGiveTheMemoryBack) {
  if (vardok::testing::kSanitized) GTEST_SKIP() << "the sanitizers' allocator holds memory";
  SetMallocForLargeBodies();
  constexpr int kConsumers = 4;
  constexpr size_t kBodySize = 16 << 20;
  const std::string small = vardok::testing::LargeDumpBody(4000, 0);

  // Consumers as the service runs them: each reuses its record list and trims it after
  // storing the records.
  // Each decodes an ordinary body first so that its thread's working set is in place.
  std::vector<std::vector<MsgdumpLog>> lists(kConsumers);
  auto consume = [](const std::string& body, std::vector<MsgdumpLog>* logs) {
    ASSERT_TRUE(DecodeMsgdumpLogs(body, logs).ok());
    TrimMsgdumpLogs(logs);
  };
  Phases parked(kConsumers);
  std::vector<std::string> bodies;
  for (int c = 0; c < kConsumers; ++c)
    bodies.push_back(vardok::testing::LargeDumpBody(kBodySize, c + 1));
  std::vector<std::thread> threads;
  for (int c = 0; c < kConsumers; ++c) {
    threads.emplace_back([&, c] {
      consume(small, &lists[c]);
      parked.Finish();
      parked.Await(1);
      consume(bodies[c], &lists[c]);
      parked.Finish();
      parked.Await(2);
      for (int k = 0; k < 20; ++k) consume(small, &lists[c]);
      parked.Finish();
      parked.Await(3);
    });
  }
  parked.AwaitAllDone();
  const double before = statusMiB("VmRSS");
  {
    std::ofstream reset("/proc/self/clear_refs");
    reset << "5";  // restarts the peak (VmHWM) from the current resident set
  }
  const double total = kConsumers * (kBodySize >> 20);
  parked.Begin(1);
  parked.AwaitAllDone();
  const double peak = statusMiB("VmHWM");
  bodies.clear();
  bodies.shrink_to_fit();
  parked.Begin(2);
  parked.AwaitAllDone();
  const double after = statusMiB("VmRSS");
  parked.Begin(3);
  for (std::thread& t : threads) t.join();

  // The bodies were resident from before the decoding to its end.
  const double base = before - total;
  std::printf(
      "large dumps: %.0f MiB of bodies; VmRSS %.1f MiB without them before, peak %.1f "
      "with them, %.1f after\n",
      total, base, peak, after);
  EXPECT_LT(peak - base, 3 * total);
  EXPECT_LT(after - base, 8);
}

}  // namespace
}  // namespace commonpkg
