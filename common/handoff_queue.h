// A queue between one filling side and its readers, in two modes of filling:
//   - Send() is a rendezvous: it returns only once a reader has taken the item, so the
//     queue holds nothing beyond the item of a sender that is still waiting;
//   - Hold() appends without waiting (the bus's I/O thread, which must never block):
//     the queue is then the holding of its consumer, and every held item carries a
//     weight that the release hook is told of once a reader has taken the item.
// One or more writers, one or more readers, each reader takes one item at a time.
// End() lets the readers take what is held and then reports the end; Close() ends it
// at once for both sides. Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <utility>

#include "common/mutex.h"

namespace commonpkg {

template <typename T>
class HandoffQueue {
 public:
  enum class Status { kItem, kTimeout, kClosed };

  HandoffQueue() = default;
  // released(weight) runs on the reader's thread, without the queue's lock, after a
  // reader took an item held with that weight, and in Close() for what it drops.
  explicit HandoffQueue(std::function<void(int64_t)> released) : released_(std::move(released)) {}
  HandoffQueue(const HandoffQueue&) = delete;
  HandoffQueue& operator=(const HandoffQueue&) = delete;

  // Blocks until a reader has taken item. Returns false when the queue was closed or
  // ended (before or while waiting), and the item is dropped.
  bool Send(T item) EXCLUDES(mu_) {
    uint64_t ticket = 0;
    bool wakeReader = false;
    {
      MutexLock lock(&mu_);
      while (!closed_ && !ended_ && !items_.empty()) waitAsSender();
      if (closed_ || ended_) return false;
      items_.push_back(Held{std::move(item), 0});
      ticket = ++sent_;
      wakeReader = readersWaiting_ > 0;
    }
    if (wakeReader) readerCv_.Signal();
    MutexLock lock(&mu_);
    while (taken_ < ticket && !closed_) waitAsSender();
    return taken_ >= ticket;
  }

  // Appends item without waiting; weight goes to the release hook once it is taken.
  // Returns true when a reader sleeps on the empty queue: Wake() must follow, and may
  // be put off until a batch is held, so that one wake-up serves the batch. False,
  // and the item is dropped, once the queue is closed or ended.
  [[nodiscard]] bool Hold(T item, int64_t weight, bool* wakeNeeded) EXCLUDES(mu_) {
    MutexLock lock(&mu_);
    if (closed_ || ended_) return false;
    *wakeNeeded = items_.empty() && readersWaiting_ > 0;
    items_.push_back(Held{std::move(item), weight});
    ++sent_;
    return true;
  }

  // Wakes a reader that sleeps on the queue. Called without the lock, so the woken
  // reader does not run into it.
  void Wake() { readerCv_.Signal(); }

  // Blocks until an item arrives; nullopt once the queue is closed, or ended and empty.
  std::optional<T> Receive() EXCLUDES(mu_) {
    T item;
    if (ReceiveUntil(std::chrono::steady_clock::time_point::max(), &item) == Status::kItem) {
      return item;
    }
    return std::nullopt;
  }

  // Waits at most d for an item.
  Status ReceiveFor(std::chrono::milliseconds d, T* out) EXCLUDES(mu_) {
    return ReceiveUntil(std::chrono::steady_clock::now() + d, out);
  }

  // A held item is taken at once, without sleeping; the reader sleeps only on an empty
  // queue.
  Status ReceiveUntil(std::chrono::steady_clock::time_point deadline, T* out) EXCLUDES(mu_) {
    int64_t weight = 0;
    bool wakeSenders = false;
    {
      MutexLock lock(&mu_);
      while (items_.empty() && !closed_ && !ended_) {
        ++readersWaiting_;
        bool woke = true;
        if (deadline == std::chrono::steady_clock::time_point::max()) {
          readerCv_.Wait(&mu_);
        } else {
          woke = readerCv_.WaitUntil(&mu_, deadline);
        }
        --readersWaiting_;
        if (!woke && items_.empty()) return closed_ || ended_ ? Status::kClosed : Status::kTimeout;
      }
      if (items_.empty() || closed_) return Status::kClosed;
      *out = std::move(items_.front().item);
      weight = items_.front().weight;
      items_.pop_front();
      ++taken_;
      // Senders wait for their item to be taken, or for room.
      wakeSenders = sendersWaiting_ > 0;
    }
    if (weight != 0 && released_) released_(weight);
    if (wakeSenders) senderCv_.SignalAll();
    return Status::kItem;
  }

  // Ends the filling: readers still take what is held, then see the end. Senders
  // waiting for room fail.
  void End() EXCLUDES(mu_) {
    {
      MutexLock lock(&mu_);
      ended_ = true;
    }
    readerCv_.SignalAll();
    senderCv_.SignalAll();
  }

  // Ends the queue at once: waiting and later Send() calls return false, Receive()
  // returns nullopt. What is held is dropped and its weight released.
  void Close() EXCLUDES(mu_) {
    int64_t weight = 0;
    {
      MutexLock lock(&mu_);
      closed_ = true;
      for (const Held& h : items_) weight += h.weight;
      items_.clear();
    }
    readerCv_.SignalAll();
    senderCv_.SignalAll();
    if (weight != 0 && released_) released_(weight);
  }

  // True once Close() or End() was called.
  bool closed() EXCLUDES(mu_) {
    MutexLock lock(&mu_);
    return closed_ || ended_;
  }

 private:
  struct Held {
    T item;
    int64_t weight;
  };

  void waitAsSender() REQUIRES(mu_) {
    ++sendersWaiting_;
    senderCv_.Wait(&mu_);
    --sendersWaiting_;
  }

  const std::function<void(int64_t)> released_;
  Mutex mu_;
  CondVar readerCv_;
  CondVar senderCv_;
  std::deque<Held> items_ GUARDED_BY(mu_);
  int readersWaiting_ GUARDED_BY(mu_) = 0;
  int sendersWaiting_ GUARDED_BY(mu_) = 0;
  uint64_t sent_ GUARDED_BY(mu_) = 0;
  uint64_t taken_ GUARDED_BY(mu_) = 0;
  bool ended_ GUARDED_BY(mu_) = false;
  bool closed_ GUARDED_BY(mu_) = false;
};

}  // namespace commonpkg
