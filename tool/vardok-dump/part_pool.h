// The readers of vardok-dump's inputs helping each other: an input read in parts (the
// blocks its index selects, in groups) offers them here, and readers with no input left
// take them. Each part runs on one thread; the input's own reader hands the parts' output
// on in order. Thread-safe.
#pragma once

#include <cstddef>
#include <functional>
#include <vector>

#include "common/mutex.h"

namespace vardok {

class PartPool {
 public:
  // ahead: how many parts past the next one to hand on a helper may start, which bounds
  // the output held back.
  explicit PartPool(size_t ahead = 4) : ahead_(ahead) {}

  // An input is being read: helpers wait for its parts. Takes mu_.
  void Begin() EXCLUDES(mu_);
  // Its reading ended. Takes mu_.
  void End() EXCLUDES(mu_);

  // Runs parts 0 .. n-1 of an input: run(k, direct) on this thread or on a helper, and
  // emit(k) on this thread in order of k. direct: k runs on this thread after every part
  // before it was handed on, so it may write straight to the input's output; emit(k) is
  // then not called. run returning false ends the input there: the parts after it are not
  // emitted (those running are waited for). Takes mu_.
  void Run(size_t n, const std::function<bool(size_t k, bool direct)>& run,
           const std::function<void(size_t k)>& emit) EXCLUDES(mu_);

  // Runs parts that others offer until no input is being read. Takes mu_.
  void Serve() EXCLUDES(mu_);

 private:
  enum class State { kOpen, kRunning, kDone };
  // One input's parts; its fields are guarded by mu_.
  struct Job {
    const std::function<bool(size_t, bool)>* run;
    std::vector<State> state;
    std::vector<bool> ok;
    size_t claim = 0;    // the next part to start
    size_t next = 0;     // the next part to hand on
    size_t helping = 0;  // parts running on helpers
    bool ended = false;  // a part failed: start no more
  };
  // A part of a job that a helper may start now.
  Job* offered() REQUIRES(mu_);

  const size_t ahead_;
  commonpkg::Mutex mu_;
  commonpkg::CondVar changed_;  // a part finished, was handed on or offered; an input ended
  std::vector<Job*> jobs_ GUARDED_BY(mu_);
  size_t reading_ GUARDED_BY(mu_) = 0;
};

}  // namespace vardok
