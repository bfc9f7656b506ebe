// Message rates through the bus layer against the local broker ($RABBITMQ, default
// amqp://guest:guest@127.0.0.1:5672/): publishes on the shared channel and deliveries
// through a consumer's holding and hand-off queue.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "common/bus.h"

namespace {

using commonpkg::Channel;
using commonpkg::Connection;
using commonpkg::Delivery;
using commonpkg::DeliveryQueue;

struct Bus {
  std::unique_ptr<Connection> conn;
  Channel* ch = nullptr;
  std::string queue;
  DeliveryQueue deliveries;
};

// Connects and consumes a server-named queue, reached through the default exchange.
bool setUp(benchmark::State& state, Bus* bus) {
  const char* env = std::getenv("RABBITMQ");
  auto conn = Connection::Dial(env && *env ? env : "amqp://guest:guest@127.0.0.1:5672/");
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

}  // namespace

BENCHMARK_MAIN();
