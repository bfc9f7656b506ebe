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
  // Threads that stay alive after their work, as the consumers do, so that their arenas
  // are counted.
  struct Parked {
    Mutex mu;
    CondVar cv;
    int phase GUARDED_BY(mu) = 0;  // 1: large bodies, 2: ordinary traffic, 3: end
    int done GUARDED_BY(mu) = 0;
  } parked;
  std::vector<std::string> bodies;
  for (int c = 0; c < kConsumers; ++c)
    bodies.push_back(vardok::testing::LargeDumpBody(kBodySize, c + 1));
  auto waitPhase = [&](int phase) {
    MutexLock l(&parked.mu);
    while (parked.phase < phase) parked.cv.Wait(&parked.mu);
  };
  auto finishPhase = [&] {
    MutexLock l(&parked.mu);
    ++parked.done;
    parked.cv.SignalAll();
  };
  auto setPhase = [&](int phase) {
    MutexLock l(&parked.mu);
    parked.phase = phase;
    parked.done = 0;
    parked.cv.SignalAll();
  };
  auto awaitAll = [&] {
    MutexLock l(&parked.mu);
    while (parked.done < kConsumers) parked.cv.Wait(&parked.mu);
  };
  std::vector<std::thread> threads;
  for (int c = 0; c < kConsumers; ++c) {
    threads.emplace_back([&, c] {
      consume(small, &lists[c]);
      finishPhase();
      waitPhase(1);
      consume(bodies[c], &lists[c]);
      finishPhase();
      waitPhase(2);
      for (int k = 0; k < 20; ++k) consume(small, &lists[c]);
      finishPhase();
      waitPhase(3);
    });
  }
  awaitAll();
  const double before = statusMiB("VmRSS");
  {
    std::ofstream reset("/proc/self/clear_refs");
    reset << "5";  // restarts the peak (VmHWM) from the current resident set
  }
  const double total = kConsumers * (kBodySize >> 20);
  setPhase(1);
  awaitAll();
  const double peak = statusMiB("VmHWM");
  bodies.clear();
  bodies.shrink_to_fit();
  setPhase(2);
  awaitAll();
  const double after = statusMiB("VmRSS");
  setPhase(3);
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
