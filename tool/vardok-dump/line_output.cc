/*
 * Cuts, holds back or passes on whole lines on their way to a descriptor. Take counts lines before
 * it holds them, except under countPrinted, where held lines are counted at Release. Release
 * writes what is held and turns holding() off, so later lines go out at once.
 */
#include "tool/vardok-dump/line_output.h"

#include <cstring>

#include "tool/vardok-dump/ordered_output.h"

namespace vardok {

using commonpkg::Error;

Error LineOutput::write(std::string_view data) { return WriteAll(fd_, data); }

Error LineOutput::Take(std::string_view lines) {
  if (Full()) return Error();
  if (limits_.maxCount && !(limits_.countPrinted && holding())) {
    // Cut after the line that reaches the count.
    size_t end = 0;
    // With a maxCount of 3 and two lines already taken, "c\nd\n" is cut to "c\n" and full_ is set.
    while (end < lines.size() && taken_ < *limits_.maxCount) {
      const void* nl = std::memchr(lines.data() + end, '\n', lines.size() - end);
      end =
          nl ? static_cast<size_t>(static_cast<const char*>(nl) - lines.data()) + 1 : lines.size();
      ++taken_;
    }
    lines = lines.substr(0, end);
    if (taken_ >= *limits_.maxCount) full_.store(true, std::memory_order_relaxed);
  }
  if (!holding()) return write(lines);
  while (!lines.empty()) {
    const size_t nl = lines.find('\n');
    const size_t len = nl == std::string_view::npos ? lines.size() : nl + 1;
    held_.emplace_back(lines.substr(0, len));
    lines.remove_prefix(len);
    // Trimming after each line keeps at most N lines in memory, however long the input.
    if (limits_.last && held_.size() > *limits_.last) held_.pop_front();
  }
  return Error();
}

Error LineOutput::Release() {
  if (released_) return Error();
  released_ = true;
  std::string out;
  constexpr size_t kBlock = size_t{1} << 20;
  Error err;
  auto add = [&](const std::string& line) {
    out += line;
    if (out.size() >= kBlock && err.ok()) {
      err = write(out);
      out.clear();
    }
  };
  if (limits_.countPrinted && limits_.maxCount) {
    while (held_.size() > *limits_.maxCount - taken_) held_.pop_back();
    // Lines that follow draw on the remainder: 4 printed here under a maxCount of 10 leave 6 for
    // Take.
    taken_ += held_.size();
    if (taken_ >= *limits_.maxCount) full_.store(true, std::memory_order_relaxed);
  }
  if (limits_.reverse) {
    for (auto it = held_.rbegin(); it != held_.rend(); ++it) add(*it);
  } else {
    for (const std::string& line : held_) add(line);
  }
  held_.clear();
  if (err.ok()) err = write(out);
  return err;
}

}  // namespace vardok
