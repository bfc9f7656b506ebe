// The null consumer of the end-to-end benchmark: the service's dump topology on one
// connection of the bus layer (eight server-named, exclusive, auto-delete queues with a
// 5 s message TTL, bound to exgeDrovnDirect with MD_1 .. MD_8, auto-ack), one reader
// thread per queue that drops every delivery. It measures what the broker and the bus
// deliver without any work behind them.
//
// usage: e2e_null_consumer MESSAGES   (broker URI in $RABBITMQ)
// Prints, one line each, to standard output:
//   ready CPU_SECONDS SWITCHES        once every queue is consumed
//   progress MESSAGES                 every 500 messages
//   done LAST_NS MESSAGES CPU_SECONDS VMHWM_KIB SWITCHES
// LAST_NS is the steady clock (CLOCK_MONOTONIC, shared by every process) at the last
// delivery. It gives up 20 s after the last delivery with what it has.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench/e2e/proc_stats.h"
#include "common/bus.h"

namespace {

using std::chrono::steady_clock;

int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             steady_clock::now().time_since_epoch())
      .count();
}

int run(uint64_t expected) {
  const char* env = std::getenv("RABBITMQ");
  auto conn = commonpkg::Connection::Dial(env ? env : "");
  if (!conn.ok()) {
    std::fprintf(stderr, "null consumer: %s\n", conn.error().text().c_str());
    return 1;
  }
  auto ch = conn.value()->OpenChannel();
  if (!ch.ok()) {
    std::fprintf(stderr, "null consumer: %s\n", ch.error().text().c_str());
    return 1;
  }
  commonpkg::Channel& channel = *ch.value();
  if (auto err = commonpkg::Exchangedeclare(channel, "exgeDrovnDirect", "direct"); !err.ok()) {
    std::fprintf(stderr, "null consumer: %s\n", err.text().c_str());
    return 1;
  }
  std::vector<commonpkg::DeliveryQueue> queues;
  for (int k = 1; k <= 8; ++k) {
    auto q = commonpkg::Queuedeclare(channel, "", true);
    if (!q.ok()) {
      std::fprintf(stderr, "null consumer: %s\n", q.error().text().c_str());
      return 1;
    }
    const std::string key = "MD_" + std::to_string(k);
    if (auto err = commonpkg::Queuebind(channel, q.value().name, key, "exgeDrovnDirect");
        !err.ok()) {
      std::fprintf(stderr, "null consumer: %s\n", err.text().c_str());
      return 1;
    }
    auto consumed = commonpkg::Consume(channel, q.value().name, "");
    if (!consumed.ok()) {
      std::fprintf(stderr, "null consumer: %s\n", consumed.error().text().c_str());
      return 1;
    }
    queues.push_back(consumed.value());
  }

  std::atomic<uint64_t> received{0};
  std::atomic<int64_t> lastNs{0};
  std::vector<std::jthread> readers;
  for (const commonpkg::DeliveryQueue& q : queues) {
    readers.emplace_back([&received, &lastNs, q] {
      while (q->Receive()) {
        lastNs.store(nowNs());
        const uint64_t n = received.fetch_add(1) + 1;
        if (n % 500 == 0) {
          std::printf("progress %llu\n", static_cast<unsigned long long>(n));
          std::fflush(stdout);
        }
      }
    });
  }
  std::printf("ready %.3f %lld\n", vardok::bench::CpuSeconds(::getpid()),
              static_cast<long long>(vardok::bench::ContextSwitches(::getpid())));
  std::fflush(stdout);

  auto lastChange = steady_clock::now();
  uint64_t seen = 0;
  while (received.load() < expected) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    const uint64_t n = received.load();
    if (n != seen) {
      seen = n;
      lastChange = steady_clock::now();
    } else if (steady_clock::now() - lastChange > std::chrono::seconds(20)) {
      break;
    }
  }
  const double cpu = vardok::bench::CpuSeconds(::getpid());
  std::printf("done %lld %llu %.3f %lld %lld\n", static_cast<long long>(lastNs.load()),
              static_cast<unsigned long long>(received.load()), cpu,
              static_cast<long long>(vardok::bench::StatusKiB(::getpid(), "VmHWM")),
              static_cast<long long>(vardok::bench::ContextSwitches(::getpid())));
  std::fflush(stdout);
  for (const commonpkg::DeliveryQueue& q : queues) q->Close();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: e2e_null_consumer MESSAGES\n", stderr);
    return 2;
  }
  return run(std::strtoull(argv[1], nullptr, 10));
}
