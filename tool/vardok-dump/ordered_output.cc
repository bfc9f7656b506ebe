#include "tool/vardok-dump/ordered_output.h"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace vardok {

using commonpkg::Error;
using commonpkg::MutexLock;

Error WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::Sys("write", "standard output", errno);
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Error();
}

void OrderedOutput::writeNow(std::string_view out, const std::string& err) {
  if (!out.empty() && writeError_.ok()) writeError_ = lines_.Take(out);
  if (!err.empty()) {
    clearProgress();
    (void)WriteAll(errFd_, err);  // nothing more to do when standard error fails
  }
}

void OrderedOutput::Write(size_t index, std::string_view out, std::string* err, bool last) {
  MutexLock lock(&mu_);
  if (index != head_) {
    Held& h = held_[index];
    h.out += out;
    h.err += *err;
    out = {};  // written with what is held, once this input is the head
    err->clear();
    h.last = last;
    if (last || h.out.size() + h.err.size() < holdLimit_) return;
    while (index != head_) headMoved_.Wait(&mu_);
  }
  if (auto h = held_.find(index); h != held_.end()) {
    writeNow(h->second.out, h->second.err);
    held_.erase(h);
  }
  writeNow(out, *err);
  err->clear();
  if (!last) return;
  ++head_;
  // The inputs after it that finished meanwhile follow at once.
  for (auto h = held_.find(head_); h != held_.end() && h->second.last; h = held_.find(head_)) {
    writeNow(h->second.out, h->second.err);
    held_.erase(h);
    ++head_;
  }
  headMoved_.SignalAll();
}

void OrderedOutput::Release() {
  MutexLock lock(&mu_);
  if (Error err = lines_.Release(); !err.ok() && writeError_.ok()) writeError_ = err;
}

void OrderedOutput::WriteErr(std::string_view text) {
  MutexLock lock(&mu_);
  clearProgress();
  (void)WriteAll(errFd_, text);  // nothing more to do when standard error fails
}

void OrderedOutput::clearProgress() {
  if (!progressShown_) return;
  progressShown_ = false;
  (void)WriteAll(errFd_, "\r\x1b[K");  // nothing more to do when standard error fails
}

void OrderedOutput::Progress(std::string_view text) {
  MutexLock lock(&mu_);
  if (text.empty()) {
    clearProgress();
    return;
  }
  progressShown_ = true;
  std::string line = "\r";
  line.append(text);
  line.append("\x1b[K");
  (void)WriteAll(errFd_, line);  // nothing more to do when standard error fails
}

Error OrderedOutput::error() {
  MutexLock lock(&mu_);
  return writeError_;
}

}  // namespace vardok
