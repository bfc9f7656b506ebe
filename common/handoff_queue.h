// An unbuffered (rendezvous) queue: Send() returns only once a reader has taken the
// item, so the queue itself never holds anything. One or more writers, one or more
// readers; Close() ends it for both sides. Thread-safe.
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
  bool Send(T item) EXCLUDES(mu_) {
    MutexLock lock(&mu_);
    while (!closed_ && (slot_.has_value() || readersWaiting_ == 0)) {
      senderCv_.Wait(&mu_);
    }
    if (closed_) return false;
    slot_ = std::move(item);
    const uint64_t ticket = ++sent_;
    readerCv_.SignalAll();
    while (taken_ < ticket && !closed_) {
      senderCv_.Wait(&mu_);
    }
    if (taken_ < ticket) {
      slot_.reset();
      return false;
    }
    return true;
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
    MutexLock lock(&mu_);
    ++readersWaiting_;
    senderCv_.SignalAll();
    while (!slot_.has_value() && !closed_) {
      if (deadline == std::chrono::steady_clock::time_point::max()) {
        readerCv_.Wait(&mu_);
      } else if (!readerCv_.WaitUntil(&mu_, deadline) && !slot_.has_value()) {
        --readersWaiting_;
        return closed_ ? Status::kClosed : Status::kTimeout;
      }
    }
    --readersWaiting_;
    if (!slot_.has_value()) return Status::kClosed;
    *out = std::move(*slot_);
    slot_.reset();
    ++taken_;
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
