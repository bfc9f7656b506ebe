#include "tool/vardok-dump/dump_command.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <map>
#include <memory>
#include <thread>

#include "common/control_modules.h"
#include "common/rfc3339.h"
#include "tool/vardok-dump/index_builder.h"
#include "tool/vardok-dump/indexed_search.h"
#include "tool/vardok-dump/ordered_output.h"

namespace vardok {

using commonpkg::Error;
using commonpkg::Result;

namespace {

constexpr char kUsage[] =
    R"(Usage: vardok-dump [options] FILE...
       vardok-dump --index [--index-dir D] [DIR|FILE...]

Prints the records of message-dump files as JSON lines, one record per line, with the
keys "t" (transaction id), "tm" (nanoseconds since the epoch), "fr" and "to" (module
identifiers), "pc" (0 published, 1 consumed) and "ms" (the message, or null).

FILE is a dump file (msgdump.bin), a rotated file (msgdump.bin.N), an archive
(msgdump_*.tar.gz, read entry by entry), a gzip-compressed dump file (*.gz), - for
standard input, or a directory: everything in it in time order, the archives by name,
then msgdump.bin.1 ... N, then msgdump.bin. Files are read in the order given, several
at once (one per core); the output keeps that order.

Options:
  --tid TID      only records of this transaction id (exact match); may be repeated
  --module M     only records sent by or addressed to module M; may be repeated
  --from M       only records sent by module M
  --to M         only records addressed to module M
                 M is a number or a name: nm 1, radius 2, honeycomb or hc 3, pppoe 4,
                 coa 5, dhcpproxy 6, fsl 7, tal 8
  --since T      only records at or after T
  --until T      only records before T
                 T is RFC 3339 (2025-03-01T08:00:00Z, 2025-03-01 09:00:00.250+01:00;
                 T or t or a space between date and time, Z or z or an offset)
                 or nanoseconds since the epoch (1740816000000000000)
  --count        instead of the records, a table of the selected records per hour and
                 per sending module ("fr")
  --local-time   "tm" (and the hours of --count) in the local time zone, as RFC 3339
  --follow       like tail -F: print the records of one dump file (or of msgdump.bin in
                 a directory) and then those that flushes append, across rotations,
                 until interrupted
  --jobs N       read at most N files at once (default: one per core)
  --index [DIR|FILE...]
                 build the missing search indexes of the archives and rotated files
                 (default: /var/log/msgdump), then remove the indexes of files that
                 changed or are gone
  --index-dir D  keep the indexes in D (default: /var/cache/vardok)
  --no-index     scan every file whole even where an index could be used
  --help         this text

Searches (--tid, --module, --from, --to, --since, --until) read only the parts of a file
its index says may match, with the same output as a scan; files without a valid index
are scanned.

Damaged or truncated data is reported on standard error with the file, the archive
entry and the byte offset; reading goes on at the next intact record.
Exit status: 0 all input intact, 1 damaged input, 2 usage or I/O error.

Examples:
  vardok-dump /var/log/msgdump/msgdump.bin
  vardok-dump --tid 5f0c2a1e-77b3-4c1d-9a57-0b7d4f1e2c3a --tid 0b7d4f1e /var/log/msgdump
  vardok-dump --from radius --to pppoe --since 2025-03-01T08:00:00Z \
      --until 2025-03-01T09:00:00Z msgdump.bin.3 msgdump.bin
  vardok-dump --follow --module coa /var/log/msgdump/msgdump.bin
)";

// Parses a whole decimal number of at most max.
bool parseDecimal(std::string_view s, uint64_t max, uint64_t* out) {
  if (s.empty() || s.size() > 20) return false;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    if (v > (max - d) / 10) return false;
    v = v * 10 + d;
  }
  *out = v;
  return true;
}

}  // namespace

Result<uint16_t> ParseModule(std::string_view text) {
  if (const commonpkg::ControlModule* m = commonpkg::FindControlModule(text)) return m->id;
  uint64_t v = 0;
  if (parseDecimal(text, 65535, &v)) return static_cast<uint16_t>(v);
  std::string names;
  for (const commonpkg::ControlModule& m : commonpkg::kControlModules) {
    names += ", " + std::string(m.name);
    if (m.shortName != m.name) names += ", " + std::string(m.shortName);
  }
  return Error::Text("unknown module \"" + std::string(text) + "\" (want a number or " +
                     names.substr(2) + ")");
}

Result<int64_t> ParseTimeArg(std::string_view text) {
  uint64_t ns = 0;
  if (parseDecimal(text, INT64_MAX, &ns)) return static_cast<int64_t>(ns);
  const Result<commonpkg::Rfc3339Time> t =
      commonpkg::ParseRfc3339(text, commonpkg::Rfc3339Grammar::kLoose);
  // Nanoseconds since the epoch fit 64 bits from 1677 to 2262.
  constexpr int64_t kLimit = INT64_MAX / 1000000000 - 1;
  if (!t.ok() || t.value().UnixSeconds() < -kLimit || t.value().UnixSeconds() > kLimit) {
    return Error::Text("invalid time \"" + std::string(text) +
                       "\" (want RFC 3339 such as 2025-03-01T08:00:00Z, or nanoseconds)");
  }
  return t.value().UnixSeconds() * 1000000000 + t.value().nanos;
}

std::string LocalTimeText(int64_t nanos) {
  int64_t seconds = nanos / 1000000000, fraction = nanos % 1000000000;
  if (fraction < 0) {
    fraction += 1000000000;
    --seconds;
  }
  const time_t when = static_cast<time_t>(seconds);
  struct tm local;
  if (::localtime_r(&when, &local) == nullptr) return std::to_string(nanos);
  char date[32];
  ::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &local);
  const long offset = local.tm_gmtoff;
  const long abs = offset < 0 ? -offset : offset;
  return fmt::format("{}.{:09}{}{:02}:{:02}", date, fraction, offset < 0 ? '-' : '+', abs / 3600,
                     abs / 60 % 60);
}

bool DumpFilter::Matches(const DumpRecord& rec) const {
  if (!tids.empty() && std::find(tids.begin(), tids.end(), rec.tid) == tids.end()) return false;
  if (!modules.empty() && std::find(modules.begin(), modules.end(), rec.from) == modules.end() &&
      std::find(modules.begin(), modules.end(), rec.to) == modules.end()) {
    return false;
  }
  if (from && rec.from != *from) return false;
  if (to && rec.to != *to) return false;
  if (since || until) {
    uint64_t t = 0;
    if (!parseDecimal(rec.time, INT64_MAX, &t)) return false;
    if (since && static_cast<int64_t>(t) < *since) return false;
    if (until && static_cast<int64_t>(t) >= *until) return false;
  }
  return true;
}

namespace {

// The columns of --count: the eight modules by identifier, others, and the total.
constexpr std::string_view kModuleColumns[] = {"nm",  "radius",    "honeycomb", "pppoe",
                                               "coa", "dhcpproxy", "fsl",       "tal"};
constexpr size_t kColumns = std::size(kModuleColumns) + 2;
// Records per hour: the hour's first second since the epoch (kNoTime for records whose
// "tm" is no number) -> counts by column.
constexpr int64_t kNoTime = INT64_MIN;
using Counts = std::map<int64_t, std::array<uint64_t, kColumns>>;

struct Options {
  DumpFilter filter;
  bool follow = false;
  bool count = false;
  bool localTime = false;
  unsigned jobs = 0;
  std::vector<std::string> inputs;
  // The search index: --index builds, --no-index scans, --index-dir names the directory.
  bool buildIndex = false;
  bool noIndex = false;
  std::optional<std::string> indexDir;
};

// Where one input's records and reports go.
class CommandSink : public InputSink {
 public:
  CommandSink(const Options& options, OrderedOutput& output, size_t index, bool flushOnWait)
      : options_(options), output_(output), index_(index), flushOnWait_(flushOnWait) {}

  void Record(const DumpRecord& rec) override {
    if (!options_.filter.Matches(rec)) return;
    if (options_.count) {
      count(rec);
      return;
    }
    if (!options_.localTime) {
      AppendRecordJson(rec, &out_);
    } else {
      uint64_t t = 0;
      DumpRecord local = rec;
      std::string text;
      if (parseDecimal(rec.time, INT64_MAX, &t)) {
        text = LocalTimeText(static_cast<int64_t>(t));
        local.time = text;
      }
      AppendRecordJson(local, &out_);
    }
    if (out_.size() >= kBlock) output_.Write(index_, &out_, &err_, false);
  }
  void Report(const std::string& text) override {
    err_ += "vardok-dump: " + text + "\n";
    output_.Write(index_, &out_, &err_, false);
  }
  void Waiting() override {
    if (flushOnWait_) output_.Write(index_, &out_, &err_, false);
  }
  void Finish() { output_.Write(index_, &out_, &err_, true); }
  const Counts& counts() const { return counts_; }

 private:
  static constexpr size_t kBlock = 1 << 20;

  void count(const DumpRecord& rec) {
    uint64_t t = 0;
    int64_t hour = kNoTime;
    if (parseDecimal(rec.time, INT64_MAX, &t)) {
      const int64_t seconds = static_cast<int64_t>(t / 1000000000);
      if (seconds >= lastHour_ && seconds < lastHour_ + 3600) {
        hour = lastHour_;
      } else if (!options_.localTime) {
        hour = seconds - seconds % 3600;
      } else {
        // The local hour may start off the UTC hour (offsets like +05:30).
        const time_t when = static_cast<time_t>(seconds);
        struct tm local;
        hour = ::localtime_r(&when, &local) != nullptr ? seconds - local.tm_min * 60 - local.tm_sec
                                                       : seconds - seconds % 3600;
      }
      if (hour != kNoTime) lastHour_ = hour;
    }
    std::array<uint64_t, kColumns>& row = counts_[hour];
    const size_t column = rec.from >= 1 && rec.from <= std::size(kModuleColumns)
                              ? rec.from - 1u
                              : std::size(kModuleColumns);
    ++row[column];
    ++row[kColumns - 1];
  }

  const Options& options_;
  OrderedOutput& output_;
  const size_t index_;
  const bool flushOnWait_;
  std::string out_, err_;
  Counts counts_;
  int64_t lastHour_ = kNoTime;
};

std::string countTable(const Counts& counts, bool localTime) {
  std::vector<std::vector<std::string>> rows;
  std::vector<std::string> head = {localTime ? "hour (local)" : "hour (UTC)"};
  head.insert(head.end(), std::begin(kModuleColumns), std::end(kModuleColumns));
  head.push_back("other");
  head.push_back("total");
  rows.push_back(head);
  std::array<uint64_t, kColumns> total{};
  for (const auto& [hour, row] : counts) {
    std::vector<std::string> line;
    if (hour == kNoTime) {
      line.push_back("no time");
    } else if (localTime) {
      line.push_back(LocalTimeText(hour * 1000000000).substr(0, 13) + ":00" +
                     LocalTimeText(hour * 1000000000).substr(29));
    } else {
      const time_t when = static_cast<time_t>(hour);
      struct tm utc;
      char text[32] = "?";
      if (::gmtime_r(&when, &utc) != nullptr)
        ::strftime(text, sizeof text, "%Y-%m-%dT%H:00Z", &utc);
      line.push_back(text);
    }
    for (size_t c = 0; c < kColumns; ++c) {
      line.push_back(std::to_string(row[c]));
      total[c] += row[c];
    }
    rows.push_back(line);
  }
  std::vector<std::string> last = {"total"};
  for (uint64_t t : total) last.push_back(std::to_string(t));
  rows.push_back(last);
  std::vector<size_t> width(rows[0].size(), 0);
  for (const auto& row : rows) {
    for (size_t c = 0; c < row.size(); ++c) width[c] = std::max(width[c], row[c].size());
  }
  std::string out;
  for (const auto& row : rows) {
    for (size_t c = 0; c < row.size(); ++c) {
      if (c == 0) {
        out += fmt::format("{:<{}}", row[c], width[c]);
      } else {
        out += fmt::format("  {:>{}}", row[c], width[c]);
      }
    }
    out += '\n';
  }
  return out;
}

// What the block filters of an index can tell about the filter.
IndexQuery indexQueryOf(const DumpFilter& f) {
  return IndexQuery{f.tids, f.modules, f.from, f.to, f.since, f.until};
}

void report(int fd, const std::string& text) {
  (void)WriteAll(fd, "vardok-dump: " + text + "\n");  // nothing more to do when stderr fails
}

// Parses the arguments into *options; an error is a usage error.
Error parseArgs(const std::vector<std::string>& args, Options* options, bool* help) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--help" || a == "-h") {
      *help = true;
      return Error();
    }
    if (a == "--") {
      options->inputs.insert(options->inputs.end(),
                             args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
      break;
    }
    if (a.size() < 2 || a.compare(0, 2, "--") != 0) {
      options->inputs.push_back(a);
      continue;
    }
    if (a == "--index" || a == "--no-index") {
      (a == "--index" ? options->buildIndex : options->noIndex) = true;
      continue;
    }
    if (a == "--follow" || a == "--count" || a == "--local-time") {
      (a == "--follow"  ? options->follow
       : a == "--count" ? options->count
                        : options->localTime) = true;
      continue;
    }
    std::string name = a, value;
    const size_t eq = a.find('=');
    if (eq != std::string::npos) {
      name = a.substr(0, eq);
      value = a.substr(eq + 1);
    } else if (i + 1 < args.size()) {
      value = args[++i];
    } else {
      return Error::Text("option " + a + " needs a value");
    }
    DumpFilter& f = options->filter;
    if (name == "--tid") {
      f.tids.push_back(value);
    } else if (name == "--from" || name == "--to" || name == "--module") {
      Result<uint16_t> m = ParseModule(value);
      if (!m.ok()) return Error::Text(name + ": " + m.error().text());
      if (name == "--module") {
        f.modules.push_back(m.value());
      } else {
        (name == "--from" ? f.from : f.to) = m.value();
      }
    } else if (name == "--since" || name == "--until") {
      Result<int64_t> t = ParseTimeArg(value);
      if (!t.ok()) return Error::Text(name + ": " + t.error().text());
      (name == "--since" ? f.since : f.until) = t.value();
    } else if (name == "--index-dir") {
      if (value.empty()) return Error::Text("--index-dir: want a directory");
      options->indexDir = value;
    } else if (name == "--jobs") {
      uint64_t n = 0;
      if (!parseDecimal(value, 1024, &n) || n == 0) {
        return Error::Text("--jobs: want a number from 1 to 1024, not \"" + value + "\"");
      }
      options->jobs = static_cast<unsigned>(n);
    } else {
      return Error::Text("unknown option " + name);
    }
  }
  if (options->buildIndex && (options->follow || options->noIndex)) {
    return Error::Text("--index takes no --follow or --no-index");
  }
  if (options->inputs.empty() && !options->buildIndex) return Error::Text("no input files");
  if (options->follow && (options->inputs.size() != 1 || options->count)) {
    return Error::Text("--follow takes one file and no --count");
  }
  return Error();
}

}  // namespace

int RunDump(const std::vector<std::string>& args, const DumpEnv& env) {
  Options options;
  bool help = false;
  if (Error err = parseArgs(args, &options, &help); !err.ok()) {
    report(env.errFd, err.text() + " (see vardok-dump --help)");
    return 2;
  }
  if (help) return WriteAll(env.outFd, kUsage).ok() ? 0 : 2;
  const std::string indexDir = options.indexDir.value_or(env.indexDir);
  if (options.buildIndex) {
    if (indexDir.empty()) {
      report(env.errFd, "--index needs --index-dir (see vardok-dump --help)");
      return 2;
    }
    return RunIndexCommand(options.inputs, indexDir, options.jobs ? options.jobs : env.jobs,
                           env.errFd);
  }

  bool failed = false;
  std::vector<std::string> inputs;
  for (const std::string& in : options.inputs) {
    struct stat st;
    if (in == kStdinName || ::stat(in.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      inputs.push_back(in);
    } else if (options.follow) {
      inputs.push_back(in + (in.back() == '/' ? "" : "/") + "msgdump.bin");
    } else if (Result<std::vector<std::string>> files = ListDumpDirectory(in); files.ok()) {
      inputs.insert(inputs.end(), files.value().begin(), files.value().end());
    } else {
      report(env.errFd, Printable(files.error().text()));
      failed = true;
    }
  }

  OrderedOutput output(env.outFd, env.errFd);
  if (options.follow) {
    CommandSink sink(options, output, 0, true);
    FollowInput(inputs[0], sink, env.follow);
    sink.Finish();
    failed = failed || sink.failed();
    if (Error err = output.error(); !err.ok()) {
      report(env.errFd, err.text());
      return 2;
    }
    return failed ? 2 : sink.damaged() ? 1 : 0;
  }

  const IndexQuery query = indexQueryOf(options.filter);
  bool useIndex = !options.noIndex && !indexDir.empty() && !query.Empty();
  if (useIndex) {
    if (Error err = CheckIndexDirectory(indexDir); !err.ok()) {
      report(env.errFd, "index directory " + Printable(indexDir) + " not used (" +
                            Printable(err.text()) + "); scanning instead");
      useIndex = false;
    }
  }

  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  const unsigned jobs = options.jobs ? options.jobs : env.jobs ? env.jobs : cores;
  const size_t workers = std::min<size_t>(jobs, inputs.size());
  std::atomic<size_t> next{0};
  std::atomic<bool> damaged{false}, inputFailed{false};
  commonpkg::Mutex countsMu;
  Counts counts;  // guarded by countsMu
  auto work = [&] {
    for (size_t i = next++; i < inputs.size(); i = next++) {
      CommandSink sink(options, output, i, false);
      if (!useIndex || !SearchIndexed(inputs[i], query, indexDir, sink)) {
        ReadInput(inputs[i], sink, env.stdinFd);
      }
      sink.Finish();
      if (sink.damaged()) damaged = true;
      if (sink.failed()) inputFailed = true;
      if (options.count) {
        commonpkg::MutexLock lock(&countsMu);
        for (const auto& [hour, row] : sink.counts()) {
          for (size_t c = 0; c < kColumns; ++c) counts[hour][c] += row[c];
        }
      }
    }
  };
  {
    std::vector<std::jthread> threads;
    for (size_t w = 1; w < workers; ++w) threads.emplace_back(work);
    work();
  }
  Error err = output.error();
  if (err.ok() && options.count) err = WriteAll(env.outFd, countTable(counts, options.localTime));
  if (!err.ok()) {
    report(env.errFd, err.text());
    return 2;
  }
  if (failed || inputFailed) return 2;
  return damaged ? 1 : 0;
}

}  // namespace vardok
