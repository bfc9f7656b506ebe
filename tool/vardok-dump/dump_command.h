// The vardok-dump command: prints the records of dump files, rotated files and archives
// as JSON lines (or short lines, or the messages alone), with filters for hunting
// transactions, a count table, and a follow mode for the live dump file.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "tool/vardok-dump/dump_directory.h"
#include "tool/vardok-dump/dump_input.h"
#include "tool/vardok-dump/dump_options.h"
#include "tool/vardok-dump/dump_reader.h"
#include "tool/vardok-dump/follow_input.h"
#include "tool/vardok-dump/time_arg.h"

namespace vardok {

// "2025-03-01T09:00:00.123456789+01:00": nanoseconds since the epoch in the local zone.
std::string LocalTimeText(int64_t nanos);

// Read when no file is named, as journalctl reads its journal.
inline constexpr char kDefaultDumpDir[] = "/var/log/msgdump";

// Whether the progress line may be shown: only when both standard output and standard
// error are terminals, never when the records go to a pipe or a file (jq, less).
bool ProgressWanted(int outFd, int errFd);

// What the command takes from its surroundings besides its arguments.
struct DumpEnv {
  int outFd = 1;
  int errFd = 2;
  int stdinFd = 0;
  unsigned jobs = 0;  // inputs read at once; 0: one per core
  int64_t now = 0;    // nanoseconds since the epoch for relative times; 0: the clock
  FollowOptions follow;
  std::string indexDir;  // searches use the indexes there; empty: only with --index-dir
  std::string dumpDir = kDefaultDumpDir;  // read or indexed when no file is named
  SettleOptions settle;                   // a directory read during an archive cycle
  // Whether to show the progress line; unset: when outFd and errFd are terminals.
  std::optional<bool> terminal;
  std::chrono::milliseconds progressDelay = std::chrono::seconds(1);  // shown after this
  std::chrono::milliseconds progressEvery = std::chrono::milliseconds(250);
  // Called after each input of the first pass is read (tests run an archive cycle there).
  std::function<void(size_t index)> afterInput;
};

// Runs the command with its arguments (without the program name). Returns the exit
// status: 0 clean, 1 damaged input, 2 usage or I/O errors.
int RunDump(const std::vector<std::string>& args, const DumpEnv& env);
inline int RunDump(const std::vector<std::string>& args, int outFd, int errFd) {
  DumpEnv env;
  env.outFd = outFd;
  env.errFd = errFd;
  return RunDump(args, env);
}

}  // namespace vardok
