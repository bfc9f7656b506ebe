// Writer options for tests that flush only when they say so: the dump directory is a
// test's scratch directory, the timed flushes wait an hour, and a failed flush may be
// retried at once.
#pragma once

#include <chrono>

#include "testing/test_support.h"
#include "tool/vardok/log_writer.h"

namespace vardok::testing {

inline WriterOptions ManualFlushOptions(const TempDir& dir) {
  WriterOptions o;
  o.dir = dir.path();
  o.quietWait = std::chrono::hours(1);
  o.idleWait = std::chrono::hours(1);
  o.maxAge = std::chrono::hours(1);
  o.flushRetryWait = std::chrono::milliseconds(0);
  return o;
}

}  // namespace vardok::testing
