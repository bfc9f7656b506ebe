// An unbuffered (rendezvous) queue: Send() returns only once a reader has taken the
// item, so the queue holds nothing beyond the item of a sender that is still waiting.
// One or more writers, one or more readers; Close() ends it for both sides. Thread-safe.
#pragma once

#include <chrono>
#include <optional>
#include <stop_token>
#include <utility>

#include "common/mutex.h"

namespace commonpkg {

template <typename T>
class HandoffQueue {
 public:
  enum class Status { kItem, kTimeout, kClosed };

  // Blocks until a reader has taken item. Returns false when the queue was closed
  // (before or while waiting), and the item is dropped.
  //
  // The item waits in the slot for its reader, so a reader that comes back while a
  // sender is waiting takes it at once, without sleeping: under load each item costs
  // one wake-up of the sender instead of a round of three. Wake-ups are made after the
  // lock is released, so the woken thread does not run into a held lock.
  bool Send(T item) EXCLUDES(mu_) {
    uint64_t ticket = 0;
    bool wakeReader = false;
    {
      MutexLock lock(&mu_);
      while (!closed_ && slot_.has_value()) senderCv_.Wait(&mu_);
      if (closed_) return false;
      slot_ = std::move(item);
      ticket = ++sent_;
      wakeReader = readersWaiting_ > 0;
    }
    if (wakeReader) readerCv_.Signal();
    MutexLock lock(&mu_);
    while (taken_ < ticket && !closed_) senderCv_.Wait(&mu_);
    if (taken_ >= ticket) return true;
    slot_.reset();  // still ours, untaken: dropped
    return false;
  }

  // Blocks until an item arrives; nullopt once the queue is closed.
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

  Status ReceiveUntil(std::chrono::steady_clock::time_point deadline, T* out) EXCLUDES(mu_) {
    {
      MutexLock lock(&mu_);
      while (!slot_.has_value() && !closed_) {
        ++readersWaiting_;
        bool woke = true;
        if (deadline == std::chrono::steady_clock::time_point::max()) {
          readerCv_.Wait(&mu_);
        } else {
          woke = readerCv_.WaitUntil(&mu_, deadline);
        }
        --readersWaiting_;
        if (!woke && !slot_.has_value()) return closed_ ? Status::kClosed : Status::kTimeout;
      }
      if (!slot_.has_value()) return Status::kClosed;
      *out = std::move(*slot_);
      slot_.reset();
      ++taken_;
    }
    // Its sender, and any other sender waiting for the slot.
    senderCv_.SignalAll();
    return Status::kItem;
  }

  // Ends the queue: waiting and later Send() calls return false, Receive() returns
  // nullopt. An item handed over but not yet taken is dropped.
  void Close() EXCLUDES(mu_) {
    MutexLock lock(&mu_);
    closed_ = true;
    readerCv_.SignalAll();
    senderCv_.SignalAll();
  }

  bool closed() EXCLUDES(mu_) {
    MutexLock lock(&mu_);
    return closed_;
  }

 private:
  Mutex mu_;
  CondVar readerCv_;
  CondVar senderCv_;
  std::optional<T> slot_ GUARDED_BY(mu_);
  int readersWaiting_ GUARDED_BY(mu_) = 0;
  uint64_t sent_ GUARDED_BY(mu_) = 0;
  uint64_t taken_ GUARDED_BY(mu_) = 0;
  bool closed_ GUARDED_BY(mu_) = false;
};

}  // namespace commonpkg
