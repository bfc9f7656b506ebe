// The vardok-dump command: prints the records of dump files, rotated files and archives
// as JSON lines, with filters for hunting one transaction.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "tool/vardok-dump/dump_reader.h"

namespace vardok {

// Which records to print; every set condition must hold.
struct DumpFilter {
  std::optional<std::string> tid;
  std::optional<uint16_t> from;
  std::optional<uint16_t> to;
  std::optional<int64_t> since;  // nanoseconds since the epoch, inclusive
  std::optional<int64_t> until;  // nanoseconds since the epoch, exclusive

  bool Matches(const DumpRecord& rec) const;
};

// A module identifier from a number (0-65535) or a module name ("radius", "hc", ...).
commonpkg::Result<uint16_t> ParseModule(std::string_view text);

// Nanoseconds since the epoch from RFC 3339 ("2025-03-01T08:00:00Z",
// "2025-03-01T09:00:00.5+01:00") or from plain decimal nanoseconds.
commonpkg::Result<int64_t> ParseTimeArg(std::string_view text);

// text with control characters and backslashes written as \xNN, for names and other
// text that come from the files read.
std::string Printable(std::string_view text);

// Runs the command with its arguments (without the program name), writing records to
// outFd and reports to errFd. Returns the exit status: 0 clean, 1 damaged input, 2 usage
// or I/O errors.
int RunDump(const std::vector<std::string>& args, int outFd, int errFd);

}  // namespace vardok
