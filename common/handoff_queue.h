// A queue between one filling side and its readers, in two modes of filling:
//   - Send() is a rendezvous: it returns only once a reader has taken the item, so the
//     queue holds nothing beyond the item of a sender that is still waiting;
//   - Hold() appends without waiting (the bus's I/O thread, which must never block):
//     the queue is then the holding of its consumer, and every held item carries a
//     weight that the release hook is told of once a reader has taken the item.
// One or more writers, one or more readers, each reader takes one item at a time. A
// reader that finds the reading side empty moves everything held to it in one cycle of
// the filling side's lock, and the next calls hand those items out without touching that
// lock, so that the filling side and a busy reader seldom meet on it. Readers take turns
// on the reading side: while one waits for items, the others wait for it.
// End() lets the readers take what is held and then reports the end; Close() ends it
// at once for both sides. Thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "common/mutex.h"
#include "common/wake_word.h"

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
    if (wakeReader) readerWake_.WakeOne();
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
  void Wake() { readerWake_.WakeOne(); }

  // Blocks until an item arrives; nullopt once the queue is closed, or ended and empty.
  std::optional<T> Receive() EXCLUDES(mu_, readMu_) {
    T item;
    if (ReceiveUntil(std::chrono::steady_clock::time_point::max(), &item) == Status::kItem) {
      return item;
    }
    return std::nullopt;
  }

  // Waits at most d for an item.
  Status ReceiveFor(std::chrono::milliseconds d, T* out) EXCLUDES(mu_, readMu_) {
    return ReceiveUntil(std::chrono::steady_clock::now() + d, out);
  }

  // A held item is taken at once, without sleeping; the reader sleeps only when nothing
  // is held. Waits for another reader's turn however long that takes.
  Status ReceiveUntil(std::chrono::steady_clock::time_point deadline, T* out)
      EXCLUDES(mu_, readMu_) {
    int64_t weight = 0;
    {
      MutexLock reading(&readMu_);
      if (next_ == taking_.size()) {
        recycleTaking();
        // Lock order: readMu_, then mu_.
        if (Status s = takeHeld(deadline); s != Status::kItem) return s;
      } else if (dropped_.load(std::memory_order_acquire)) {
        // Closed while items were on the reading side: they are dropped with the rest.
        dropTaking();
        return Status::kClosed;
      }
      Held& h = taking_[next_++];
      *out = std::move(h.item);
      weight = h.weight;
    }
    if (weight != 0 && released_) released_(weight);
    return Status::kItem;
  }

  // Ends the filling: readers still take what is held, then see the end. Senders
  // waiting for room fail.
  void End() EXCLUDES(mu_) {
    {
      MutexLock lock(&mu_);
      ended_ = true;
    }
    readerWake_.WakeAll();
    senderCv_.SignalAll();
  }

  // Ends the queue at once: waiting and later Send() calls return false, Receive()
  // returns nullopt. What is held is dropped and its weight released, also what a
  // reader has taken in but not handed out yet; waits for a reader between two of its
  // lines on the reading side, never for one that waits for items.
  void Close() EXCLUDES(mu_, readMu_) {
    int64_t weight = 0;
    {
      MutexLock lock(&mu_);
      closed_ = true;
      dropped_.store(true, std::memory_order_release);
      for (const Held& h : items_) weight += h.weight;
      items_.clear();
    }
    readerWake_.WakeAll();
    senderCv_.SignalAll();
    if (weight != 0 && released_) released_(weight);
    // A reader waiting for items has seen the close by now and lets go of the reading
    // side; one between two items finds dropped_ set at its next call.
    MutexLock reading(&readMu_);
    dropTaking();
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

  // Waits until something is held, then moves all of it to the reading side.
  Status takeHeld(std::chrono::steady_clock::time_point deadline) REQUIRES(readMu_) EXCLUDES(mu_) {
    bool wakeSenders = false;
    {
      MutexLock lock(&mu_);
      while (items_.empty() && !closed_ && !ended_) {
        if (!sleepUntil(deadline) && items_.empty()) {
          return closed_ || ended_ ? Status::kClosed : Status::kTimeout;
        }
      }
      if (items_.empty() || closed_) return Status::kClosed;
      // The emptied reading side, with its storage, becomes the filling side.
      taking_.swap(items_);
      next_ = 0;
      taken_ += taking_.size();
      // Senders wait for their item to be taken, or for room.
      wakeSenders = sendersWaiting_ > 0;
    }
    if (wakeSenders) senderCv_.SignalAll();
    return Status::kItem;
  }

  // Sleeps, without mu_, until the filling side wakes the readers or the deadline
  // passes (then false). Only the reader whose turn it is sleeps here.
  bool sleepUntil(std::chrono::steady_clock::time_point deadline) REQUIRES(mu_) {
    ++readersWaiting_;
    // Read under mu_: whoever holds an item after this sees the waiting reader and
    // changes the word, so the sleep below ends, or does not begin.
    const uint32_t seen = readerWake_.Load();
    mu_.Unlock();
    const bool woke = readerWake_.WaitWhile(seen, deadline);
    mu_.Lock();
    --readersWaiting_;
    return woke;
  }

  // Empties the reading side, keeping its storage unless a burst inflated it.
  void recycleTaking() REQUIRES(readMu_) {
    if (taking_.capacity() > kKeptCapacity) {
      std::vector<Held>().swap(taking_);
    } else {
      taking_.clear();
    }
    next_ = 0;
  }

  // Drops what the reading side has not handed out, and releases its weight.
  void dropTaking() REQUIRES(readMu_) {
    int64_t weight = 0;
    for (size_t i = next_; i < taking_.size(); ++i) weight += taking_[i].weight;
    next_ = taking_.size();
    recycleTaking();
    if (weight != 0 && released_) released_(weight);
  }

  void waitAsSender() REQUIRES(mu_) {
    ++sendersWaiting_;
    senderCv_.Wait(&mu_);
    --sendersWaiting_;
  }

  const std::function<void(int64_t)> released_;
  Mutex mu_;
  WakeWord readerWake_;  // the reader whose turn it is sleeps on it
  CondVar senderCv_;
  // The filling side, in order.
  std::vector<Held> items_ GUARDED_BY(mu_);
  int readersWaiting_ GUARDED_BY(mu_) = 0;
  int sendersWaiting_ GUARDED_BY(mu_) = 0;
  uint64_t sent_ GUARDED_BY(mu_) = 0;
  uint64_t taken_ GUARDED_BY(mu_) = 0;
  bool ended_ GUARDED_BY(mu_) = false;
  bool closed_ GUARDED_BY(mu_) = false;
  // Set with closed_, for readers handing out the reading side without mu_.
  std::atomic<bool> dropped_{false};

  // Items per side kept between bursts.
  static constexpr size_t kKeptCapacity = 256;
  Mutex readMu_;  // the reading side: taken by the reader whose turn it is
  // Items moved from the filling side, handed out from next_ on, in order.
  std::vector<Held> taking_ GUARDED_BY(readMu_);
  size_t next_ GUARDED_BY(readMu_) = 0;
};

}  // namespace commonpkg
