/*
 * Shares the parts of several inputs between their readers and idle helpers under one lock,
 * dropped while run and emit work. Raising claim takes a part, and only the thread in Run advances
 * next, so output is handed on in order whoever ran the part. A reader calls Begin before Run, or
 * Serve may see reading_ at zero and leave.
 */
#include "tool/vardok-dump/part_pool.h"

#include <algorithm>

namespace vardok {

using commonpkg::MutexLock;

void PartPool::Begin() {
  MutexLock lock(&mu_);
  ++reading_;
}

void PartPool::End() {
  MutexLock lock(&mu_);
  --reading_;
  changed_.SignalAll();
}

PartPool::Job* PartPool::offered() {
  for (Job* job : jobs_) {
    // With next at 2 and ahead_ at 4, a helper may start parts up to 6; part 7 waits until next is
    // 3.
    if (!job->ended && job->claim < job->state.size() && job->claim <= job->next + ahead_) {
      return job;
    }
  }
  return nullptr;
}

void PartPool::Run(size_t n, const std::function<bool(size_t, bool)>& run,
                   const std::function<void(size_t)>& emit) {
  Job job{&run, std::vector<State>(n, State::kOpen), std::vector<bool>(n, false)};
  mu_.Lock();
  jobs_.push_back(&job);
  changed_.SignalAll();
  std::vector<bool> direct(n, false);
  while (job.next < n && !job.ended) {
    if (job.state[job.next] == State::kDone) {
      const size_t k = job.next;
      if (!job.ok[k]) job.ended = true;
      mu_.Unlock();
      if (!direct[k]) emit(k);
      mu_.Lock();
      ++job.next;
      changed_.SignalAll();
    } else if (job.claim < n) {
      const size_t k = job.claim++;
      job.state[k] = State::kRunning;
      // Stays true for the whole run, since no other thread moves next.
      direct[k] = k == job.next;
      mu_.Unlock();
      const bool ok = run(k, direct[k]);
      mu_.Lock();
      job.state[k] = State::kDone;
      job.ok[k] = ok;
    } else {
      changed_.Wait(&mu_);
    }
  }
  job.ended = true;
  // No helper can claim from here on. The job lives on this stack frame, so those still counted in
  // helping must finish before the return.
  jobs_.erase(std::find(jobs_.begin(), jobs_.end(), &job));
  while (job.helping > 0) changed_.Wait(&mu_);
  mu_.Unlock();
}

void PartPool::Serve() {
  mu_.Lock();
  for (;;) {
    if (Job* job = offered()) {
      const size_t k = job->claim++;
      job->state[k] = State::kRunning;
      ++job->helping;
      mu_.Unlock();
      const bool ok = (*job->run)(k, false);
      mu_.Lock();
      job->state[k] = State::kDone;
      job->ok[k] = ok;
      --job->helping;
      changed_.SignalAll();
    } else if (reading_ == 0) {
      break;
    } else {
      changed_.Wait(&mu_);
    }
  }
  mu_.Unlock();
}

}  // namespace vardok
