// Output of inputs read in parallel, written in input order: the lowest unfinished input
// (the head) writes straight through, the others hold their output until they become the
// head, each up to a bound, beyond which its reader waits. Thread-safe.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/mutex.h"
#include "tool/vardok-dump/line_output.h"

namespace vardok {

class OrderedOutput {
 public:
  // Records go to lines, reports to errFd.
  OrderedOutput(LineOutput& lines, int errFd, size_t holdLimit = size_t{16} << 20)
      : lines_(lines), errFd_(errFd), holdLimit_(holdLimit) {}

  // Takes the records (out) and report lines (err, which it clears) of input index so
  // far; last marks the end of that input. Inputs must be started in index order. May
  // wait while index is not the head and holds more than the bound. Takes mu_.
  void Write(size_t index, std::string_view out, std::string* err, bool last) EXCLUDES(mu_);

  // The first failed write of the records; once set, records are dropped. Takes mu_.
  commonpkg::Error error() EXCLUDES(mu_);

  // Releases the records held back by the line output (LineOutput::Release). Takes mu_.
  void Release() EXCLUDES(mu_);

  // Writes a line to errFd between the reports. Takes mu_.
  void WriteErr(std::string_view text) EXCLUDES(mu_);

  // Shows text as the progress line of a terminal on errFd, replacing the one before;
  // reports written later clear it first. Empty text clears it. Takes mu_.
  void Progress(std::string_view text) EXCLUDES(mu_);

 private:
  struct Held {
    std::string out, err;
    bool last = false;
  };
  void writeNow(std::string_view out, const std::string& err) REQUIRES(mu_);

  LineOutput& lines_ GUARDED_BY(mu_);
  const int errFd_;
  const size_t holdLimit_;
  commonpkg::Mutex mu_;  // guards the fields below and the writes to both descriptors
  commonpkg::CondVar headMoved_;
  size_t head_ GUARDED_BY(mu_) = 0;
  std::map<size_t, Held> held_ GUARDED_BY(mu_);
  commonpkg::Error writeError_ GUARDED_BY(mu_);
  bool progressShown_ GUARDED_BY(mu_) = false;
  void clearProgress() REQUIRES(mu_);
};

// Writes all of data to fd; an error names the failed write.
commonpkg::Error WriteAll(int fd, std::string_view data);

}  // namespace vardok
