#include "common/bus_holding.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <utility>

namespace commonpkg::bus {

EventFd::EventFd() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

void EventFd::Notify() {
  const uint64_t one = 1;
  // Fails only when the counter is about to overflow, and then the thread is awake.
  (void)!::write(fd_.get(), &one, sizeof one);
}

void EventFd::Drain() {
  uint64_t count;
  (void)!::read(fd_.get(), &count, sizeof count);  // EAGAIN: nothing to drain
}

void Holding::Add(int64_t n) {
  const int64_t now = total_.fetch_add(n, std::memory_order_relaxed) + n;
  // Only the I/O thread adds, so the peak needs no compare-and-swap.
  if (now > peak_.load(std::memory_order_relaxed)) peak_.store(now, std::memory_order_relaxed);
}

void Holding::Remove(int64_t n) {
  const int64_t before = total_.fetch_sub(n, std::memory_order_relaxed);
  const int64_t low = max_ / 2;
  if (before >= low && before - n < low) wake_->Notify();
}

DeliveryQueue Holding::NewQueue(std::shared_ptr<Holding> self) {
  return std::make_shared<HandoffQueue<Delivery>>(
      [holding = std::move(self)](int64_t n) { holding->Remove(n); });
}

DeliveryPool& DeliveryPool::Shared() {
  static DeliveryPool* const pool = new DeliveryPool();  // lives as long as the process
  return *pool;
}

void DeliveryPool::Put(Delivery d) {
  if (d.body.capacity() > kMaxBodyKept) return;
  {
    MutexLock lock(&mu_);
    if (kept_.size() < kMaxKept) {
      if (kept_.capacity() < kMaxKept) kept_.reserve(kMaxKept);
      kept_.push_back(std::move(d));
      return;
    }
  }
  // Full: d is freed here, outside the lock.
}

void DeliveryPool::TakeAll(std::vector<Delivery>* out) {
  MutexLock lock(&mu_);
  for (Delivery& d : kept_) out->push_back(std::move(d));
  kept_.clear();
}

bool holdDelivery(Holding& holding, HandoffQueue<Delivery>& queue, Delivery d, bool* wakeNeeded) {
  const auto n = static_cast<int64_t>(d.body.size());
  // Counted first: a reader may take it, and remove it, as soon as it is held.
  holding.Add(n);
  if (queue.Hold(std::move(d), n, wakeNeeded)) return true;
  holding.Remove(n);
  return false;
}

}  // namespace commonpkg::bus

namespace commonpkg {

void RecycleDelivery(Delivery d) { bus::DeliveryPool::Shared().Put(std::move(d)); }

}  // namespace commonpkg
