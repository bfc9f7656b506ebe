// The deliveries that the bus's I/O thread has read and its consumers have not yet
// taken. Each consumed queue's deliveries wait in that queue's hand-off queue, in
// broker order, and its reader takes them straight from there; the Holding counts their
// body bytes over every consumer of a connection, which decides whether the I/O thread
// reads the socket.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "common/bus.h"
#include "common/fd.h"
#include "common/mutex.h"

namespace commonpkg::bus {

// The I/O thread's wake-up: other threads write it after queueing work, or after
// taking the holding below its low-water mark.
class EventFd {
 public:
  EventFd();
  EventFd(const EventFd&) = delete;
  EventFd& operator=(const EventFd&) = delete;

  int fd() const { return fd_.get(); }
  void Notify();
  void Drain();

 private:
  const UniqueFd fd_;
};

// The body bytes held over all consumers of one connection. The I/O thread adds, the
// readers remove as they take deliveries. Thread-safe. Shared with the hand-off queues,
// which may outlive the connection.
class Holding {
 public:
  Holding(int64_t max, std::shared_ptr<EventFd> wake) : max_(max), wake_(std::move(wake)) {}

  int64_t max() const { return max_; }
  int64_t total() const { return total_.load(std::memory_order_relaxed); }
  int64_t peak() const { return peak_.load(std::memory_order_relaxed); }

  // I/O thread.
  void Add(int64_t n);
  // Readers. Crossing below the low-water mark (half the bound) wakes the I/O thread,
  // which may be waiting for exactly that to read again.
  void Remove(int64_t n);

  // A hand-off queue whose held deliveries count here.
  DeliveryQueue NewQueue(std::shared_ptr<Holding> self);

 private:
  const int64_t max_;
  const std::shared_ptr<EventFd> wake_;
  std::atomic<int64_t> total_{0};
  std::atomic<int64_t> peak_{0};
};

// Deliveries given back by their readers (RecycleDelivery), whose storage the I/O
// threads fill again: a received body then costs no allocation on the I/O thread and
// no free on the reader's thread. Bounded in count and in the size of a body kept: with
// the I/O thread's own spares, at most 2 * kMaxKept deliveries of kMaxBodyKept (2 MiB).
// Thread-safe; one per process.
class DeliveryPool {
 public:
  static constexpr size_t kMaxKept = 32;
  static constexpr size_t kMaxBodyKept = size_t{32} << 10;

  static DeliveryPool& Shared();

  void Put(Delivery d) EXCLUDES(mu_);
  // Moves every pooled delivery to *out, in one cycle of the lock. I/O threads.
  void TakeAll(std::vector<Delivery>* out) EXCLUDES(mu_);

 private:
  Mutex mu_;
  std::vector<Delivery> kept_ GUARDED_BY(mu_);
};

// Holds d in queue and counts its body in holding. False when the queue has ended (the
// delivery is dropped). *wakeNeeded: the queue's reader sleeps and must be woken with
// queue->Wake(), which may wait until the rest of a batch is held. I/O thread.
bool holdDelivery(Holding& holding, HandoffQueue<Delivery>& queue, Delivery d, bool* wakeNeeded);

}  // namespace commonpkg::bus
