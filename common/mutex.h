// A mutex with clang thread-safety annotations. The macros are empty under g++;
// the clang build checks them with -Wthread-safety.
#pragma once

#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define VARDOK_TSA(x) __attribute__((x))
#else
#define VARDOK_TSA(x)
#endif

#define CAPABILITY(x) VARDOK_TSA(capability(x))
#define SCOPED_CAPABILITY VARDOK_TSA(scoped_lockable)
#define GUARDED_BY(x) VARDOK_TSA(guarded_by(x))
#define PT_GUARDED_BY(x) VARDOK_TSA(pt_guarded_by(x))
#define REQUIRES(...) VARDOK_TSA(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) VARDOK_TSA(acquire_capability(__VA_ARGS__))
#define RELEASE(...) VARDOK_TSA(release_capability(__VA_ARGS__))
#define EXCLUDES(...) VARDOK_TSA(locks_excluded(__VA_ARGS__))
#define NO_THREAD_SAFETY_ANALYSIS VARDOK_TSA(no_thread_safety_analysis)

namespace commonpkg {

// Not re-entrant. Thread-safe.
class CAPABILITY("mutex") Mutex {
 public:
  void Lock() ACQUIRE() { mu_.lock(); }
  void Unlock() RELEASE() { mu_.unlock(); }
  // For condition variables only.
  std::mutex& native() { return mu_; }

 private:
  std::mutex mu_;
};

// Holds a Mutex for its scope.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex* mu) ACQUIRE(mu) : mu_(mu) { mu_->Lock(); }
  ~MutexLock() RELEASE() { mu_->Unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex* const mu_;
};

// Condition variable over Mutex. Wait() must be called with the mutex held.
class CondVar {
 public:
  void Wait(Mutex* mu) REQUIRES(mu) {
    std::unique_lock<std::mutex> lk(mu->native(), std::adopt_lock);
    cv_.wait(lk);
    lk.release();
  }
  // Returns false on time-out.
  template <typename Clock, typename Duration>
  bool WaitUntil(Mutex* mu, const std::chrono::time_point<Clock, Duration>& deadline) REQUIRES(mu) {
    std::unique_lock<std::mutex> lk(mu->native(), std::adopt_lock);
    const bool woke = cv_.wait_until(lk, deadline) == std::cv_status::no_timeout;
    lk.release();
    return woke;
  }
  void Signal() { cv_.notify_one(); }
  void SignalAll() { cv_.notify_all(); }

 private:
  std::condition_variable cv_;
};

}  // namespace commonpkg
