// Message rates through the bus layer against the local broker ($RABBITMQ, default
// amqp://guest:guest@127.0.0.1:5672/): publishes on the shared channel and deliveries
// through a consumer's holding and hand-off queue.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "common/bus.h"

namespace {

using commonpkg::Channel;
using commonpkg::Connection;
using commonpkg::Delivery;
using commonpkg::DeliveryQueue;

std::string brokerUri() {
  const char* env = std::getenv("RABBITMQ");
  return env && *env ? env : "amqp://guest:guest@127.0.0.1:5672/";
}

struct Bus {
  std::unique_ptr<Connection> conn;
  Channel* ch = nullptr;
  std::string queue;
  DeliveryQueue deliveries;
};

// Connects and consumes a server-named queue, reached through the default exchange.
bool setUp(benchmark::State& state, Bus* bus,
           const commonpkg::ConnectOptions& options = commonpkg::ConnectOptions()) {
  auto conn = Connection::Dial(brokerUri(), options);
  if (!conn.ok()) {
    state.SkipWithError(conn.error().text().c_str());
    return false;
  }
  bus->conn = std::move(conn).value();
  auto ch = bus->conn->OpenChannel();
  if (!ch.ok()) {
    state.SkipWithError(ch.error().text().c_str());
    return false;
  }
  bus->ch = ch.value();
  auto q = commonpkg::Queuedeclare(*bus->ch, "", true);
  if (!q.ok()) {
    state.SkipWithError(q.error().text().c_str());
    return false;
  }
  bus->queue = q.value().name;
  auto deliveries = commonpkg::Consume(*bus->ch, bus->queue, "");
  if (!deliveries.ok()) {
    state.SkipWithError(deliveries.error().text().c_str());
    return false;
  }
  bus->deliveries = deliveries.value();
  return true;
}

// One message at a time: publish, then wait for its delivery.
void BM_PublishThenReceive(benchmark::State& state) {
  Bus bus;
  if (!setUp(state, &bus)) return;
  const std::string body(static_cast<size_t>(state.range(0)), 'x');
  for (auto _ : state) {
    if (!commonpkg::Publish(*bus.ch, "", bus.queue, body).ok() || !bus.deliveries->Receive()) {
      state.SkipWithError("publish or receive failed");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_PublishThenReceive)->Arg(100)->Arg(6000)->UseRealTime();

// A backlog of 1000 messages published first, then drained by the reader.
void BM_BacklogDrain(benchmark::State& state) {
  Bus bus;
  if (!setUp(state, &bus)) return;
  constexpr int kBacklog = 1000;
  const std::string body(static_cast<size_t>(state.range(0)), 'x');
  for (auto _ : state) {
    for (int i = 0; i < kBacklog; ++i) {
      if (!commonpkg::Publish(*bus.ch, "", bus.queue, body).ok()) {
        state.SkipWithError("publish failed");
        return;
      }
    }
    for (int i = 0; i < kBacklog; ++i) {
      if (!bus.deliveries->Receive()) {
        state.SkipWithError("delivery stream ended");
        return;
      }
    }
  }
  state.SetItemsProcessed(state.iterations() * kBacklog);
  state.SetBytesProcessed(state.iterations() * kBacklog * state.range(0));
}
BENCHMARK(BM_BacklogDrain)->Arg(100)->Arg(6000)->UseRealTime();

// VmRSS of this process in bytes.
int64_t residentBytes() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6)) * 1024;
  }
  return 0;
}

// A publisher on a second connection sends 6000-byte messages as fast as it can while
// the reader takes nothing for 10 s, then the reader drains what was held. Reports the
// peak resident size over the stall and what the holding peaked at. The argument is the
// holding's bound in MiB; 0 means practically unbounded (1 TiB). Run one case per
// process (--benchmark_filter), as freed memory is not always returned to the system.
void BM_StalledReaderMemory(benchmark::State& state) {
  commonpkg::ConnectOptions options;
  options.maxHeldBytes = state.range(0) > 0 ? state.range(0) << 20 : int64_t{1} << 40;
  Bus bus;
  if (!setUp(state, &bus, options)) return;
  auto pubConn = Connection::Dial(brokerUri());
  if (!pubConn.ok()) {
    state.SkipWithError(pubConn.error().text().c_str());
    return;
  }
  auto pubCh = pubConn.value()->OpenChannel();
  if (!pubCh.ok()) {
    state.SkipWithError(pubCh.error().text().c_str());
    return;
  }
  const std::string body(6000, 'x');
  const int64_t before = residentBytes();
  for (auto _ : state) {
    std::atomic<bool> stop{false};
    std::atomic<int64_t> published{0};
    std::thread publisher([&] {
      while (!stop.load()) {
        if (!commonpkg::Publish(*pubCh.value(), "", bus.queue, body).ok()) return;
        published.fetch_add(1);
      }
    });
    int64_t peak = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < end) {
      peak = std::max(peak, residentBytes());
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    stop.store(true);
    publisher.join();
    int64_t delivered = 0;
    Delivery d;
    while (bus.deliveries->ReceiveFor(std::chrono::seconds(2), &d) ==
           commonpkg::HandoffQueue<Delivery>::Status::kItem) {
      ++delivered;
    }
    const commonpkg::BusStats stats = bus.conn->Stats();
    state.counters["rss_before_MiB"] = static_cast<double>(before) / (1 << 20);
    state.counters["rss_peak_MiB"] = static_cast<double>(peak) / (1 << 20);
    state.counters["held_peak_MiB"] = static_cast<double>(stats.peakHeldBytes) / (1 << 20);
    state.counters["published"] = static_cast<double>(published.load());
    state.counters["delivered"] = static_cast<double>(delivered);
    state.counters["pauses"] = static_cast<double>(stats.pauses);
  }
}
BENCHMARK(BM_StalledReaderMemory)
    ->Arg(8)
    ->Arg(0)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
