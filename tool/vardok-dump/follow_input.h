// Following the live dump file as tail -F does, across rotations: every generation of
// the file is read once, from its own name, its rotated name, a staging directory or the
// archive it went into. One follower per call; it runs on the caller's thread.
#pragma once

#include <chrono>
#include <stop_token>
#include <string>

#include "tool/vardok-dump/dump_input.h"

namespace vardok {

struct FollowOptions {
  std::chrono::milliseconds poll = std::chrono::milliseconds(200);
  std::stop_token stop;  // tests end the follow with it; the command runs until killed
};

// Prints the records of path and then those that flushes append, like tail -F: when the
// file is renamed away by a rotation, reads what is left of it, then waits for the new
// file of that name and reads it from its start. A missing file is waited for.
void FollowInput(const std::string& path, InputSink& sink, const FollowOptions& options);

}  // namespace vardok
