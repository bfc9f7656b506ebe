// The options of vardok-dump: the option table, the parsing of the arguments into
// DumpOptions, the usage text, and what a filter can ask of the search index. Thread-safe
// as values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "tool/vardok-dump/dump_reader.h"
#include "tool/vardok-dump/line_output.h"
#include "tool/vardok-dump/record_format.h"
#include "tool/vardok-dump/record_words.h"
#include "tool/vardok-dump/search_index.h"

namespace vardok {

// Which records to print; every set condition must hold, and a list holds when any of
// its values matches.
struct DumpFilter {
  std::vector<std::string> tids;
  std::vector<uint16_t> modules;   // the record's "fr" or "to"
  std::vector<uint16_t> froms;     // the record's "fr"
  std::vector<uint16_t> tos;       // the record's "to"
  std::vector<GrepPattern> greps;  // a text of the record holds one (GrepMatches)
  std::vector<FieldMatch> fields;  // FIELD=VALUE (FieldsMatch)
  std::optional<int64_t> since;    // nanoseconds since the epoch, inclusive
  std::optional<int64_t> until;    // nanoseconds since the epoch, exclusive

  bool Matches(const DumpRecord& rec) const;
};

// A module identifier from a number (0-65535) or a module name ("radius", "hc", ...).
commonpkg::Result<uint16_t> ParseModule(std::string_view text);

// Where --follow starts without --lines: as tail -f and journalctl -f, the last 10.
inline constexpr uint64_t kFollowLines = 10;

// What the arguments ask for.
struct DumpOptions {
  DumpFilter filter;
  FormatOptions format;
  LineLimits limits;
  bool follow = false;
  bool count = false;
  bool help = false;
  bool version = false;
  unsigned jobs = 0;
  std::vector<std::string> inputs;
  std::vector<std::string> grepTexts;  // made into filter.greps once -i is known
  bool ignoreCase = false;
  // The search index: --index builds, --no-index scans, --index-dir names the directory.
  bool buildIndex = false;
  bool noIndex = false;
  std::optional<std::string> indexDir;
};

// What --help prints.
extern const char kDumpUsage[];

// Parses the arguments (without the program name) into *options, with relative times
// from now; an error is a usage error. As getopt takes them: "--name=value", "--name
// value", "-x value", "-xvalue", and letters without a value together, the last of them
// perhaps taking one ("-rn 5", "-fn10"); FIELD=VALUE as journalctl takes them.
commonpkg::Error ParseDumpArgs(const std::vector<std::string>& args, int64_t now,
                               DumpOptions* options);

// What the block filters of an index can tell about the filter.
IndexQuery IndexQueryOf(const DumpFilter& filter);

}  // namespace vardok
