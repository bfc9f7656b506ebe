// How the decoder treats large dump bodies: what counts as large, the byte budget that
// large bodies share while they are decoded, and handing their memory back to the system
// afterwards. Nothing here is on the path of ordinary bodies.
#pragma once

#include <cstddef>

#include "common/mutex.h"

namespace commonpkg {

// Buffers (and record lists) sized for bodies up to this stay from one body to the next;
// larger ones are released after their body.
inline constexpr size_t kWorkingSize = 1 << 20;

// Bytes of bodies above kWorkingSize that may be decoded at once, across all threads.
// Decoding takes a few times a body's size on top of it (a padded copy, the parser's
// index, the records), so eight 16 MiB bodies arriving together are decoded two at a
// time. A body larger than the budget is decoded when no other large one is.
inline constexpr size_t kDecodeBudget = 32 << 20;

// The share of kDecodeBudget that one large body holds while it is decoded.
class BudgetShare {
 public:
  explicit BudgetShare(size_t bytes) : bytes_(bytes > kWorkingSize ? bytes : 0) {
    if (bytes_ == 0) return;
    MutexLock lock(&mu_);
    while (inUse_ > 0 && inUse_ + bytes_ > kDecodeBudget) freed_.Wait(&mu_);
    inUse_ += bytes_;
  }
  ~BudgetShare() {
    if (bytes_ == 0) return;
    MutexLock lock(&mu_);
    inUse_ -= bytes_;
    freed_.SignalAll();
  }
  BudgetShare(const BudgetShare&) = delete;
  BudgetShare& operator=(const BudgetShare&) = delete;

 private:
  static inline Mutex mu_;
  static inline CondVar freed_;
  static inline size_t inUse_ GUARDED_BY(mu_) = 0;
  const size_t bytes_;
};

// Hands memory freed by the calling thread back to the system (see large_bodies.cc).
void returnFreedMemory();

// Fixes glibc's mmap threshold: blocks of kWorkingSize (1 MiB) and more are then always mapped on
// their own and unmapped when freed. Without it, glibc raises the threshold after the first such
// block is freed, and the later blocks of large bodies stay in the threads' arenas.
// main calls it before any thread starts.
void SetMallocForLargeBodies();

}  // namespace commonpkg
