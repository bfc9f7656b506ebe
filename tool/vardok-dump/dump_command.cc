#include "tool/vardok-dump/dump_command.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "common/control_modules.h"
#include "tool/vardok-dump/byte_source.h"
#include "tool/vardok-dump/dump_directory.h"
#include "tool/vardok-dump/fresh_memory.h"
#include "tool/vardok-dump/index_builder.h"
#include "tool/vardok-dump/indexed_search.h"
#include "tool/vardok-dump/line_output.h"
#include "tool/vardok-dump/ordered_output.h"
#include "tool/vardok-dump/record_format.h"
#include "tool/vardok-dump/time_arg.h"

namespace vardok {

using commonpkg::Error;
using commonpkg::Result;

namespace {

constexpr char kUsage[] =
    R"(Usage: vardok-dump [options] [FIELD=VALUE...] [FILE...]
       vardok-dump --index [--index-dir D] [DIR|FILE...]

Prints the records of message-dump files, one record per line: by default as JSON with
the keys "t" (transaction id), "tm" (nanoseconds since the epoch), "fr" and "to" (module
identifiers), "pc" (0 published, 1 consumed) and "ms" (the message, or null).

FILE is a directory (/var/log/msgdump, read when no FILE is given: everything in it
in time order, the archives by name with the staged copies of unfinished archive
cycles (temp_*/) among them, then msgdump.bin.1 ... N, then msgdump.bin; files that an
archive cycle moves during the read are read from their new archive), a dump file
(msgdump.bin), a rotated file (msgdump.bin.N), an archive (msgdump_*.tar.gz, read
entry by entry), a gzip-compressed dump file (*.gz) or - for standard input. Files are
read in the order given, several at once (one per core); the output keeps that order.

Selecting records (every given condition must hold; a repeated option holds when any of
its values does):
  --tid TID         records of this transaction id (exact match)
  --module M        records sent by or addressed to module M
  --from M          records sent by module M
  --to M            records addressed to module M
                    M is a number or a name: nm 1, radius 2, honeycomb or hc 3, pppoe 4,
                    coa 5, dhcpproxy 6, fsl 7, tal 8
  -g, --grep TEXT   records with TEXT in one of their texts: "t", "tm", or a key or
                    text value of "ms". TEXT of one word (letters, digits, bytes from
                    0x80 and . : @ - _ /, as a MAC, an IP address, a user name or a
                    session id) matches that whole word; any other TEXT matches any
                    part of a text. Whole words are found through the index
  -i, --ignore-case --grep folds ASCII letters (A-Z as a-z)
  FIELD=VALUE       records whose "ms" holds the key FIELD at any depth with the text
  --match FIELD=VALUE  VALUE exactly, or a number equal to it (User-Name=sub1@isp.example,
                    Vlan=100); several of one FIELD: any of them, of different FIELDs:
                    all. Found through the index
  -S, --since T     records at or after T (the last --since given counts)
  -U, --until T     records before T (the last --until given counts)
                    T is 2025-03-01T08:00:00Z or any RFC 3339 time with a zone;
                    2025-03-01 09:00:00, 2025-03-01 09:00, 2025-03-01 or 09:00 in
                    local time; today, yesterday, tomorrow, now; -1h, -30min,
                    "-1h 30min", +2d or "2h ago" from now; @SECONDS since the epoch
                    (@1740816000, @1740816000.25); or nanoseconds since the epoch
                    (1740816000000000000); --since must not be later than --until
  -m, --max-count N stop after N records (with --reverse: the newest N; with
                    --follow: after N printed records)
  -n, --lines N     only the last N records, 0 for none (with --follow: start from
                    them; 10 when not given)
  -r, --reverse     newest first (holds the selected records in memory)
Short options combine: -rn 5, -fn10, -fm 3.

Printing:
  -o, --output F    json (the default), json-time (json with "time", "tm" in RFC 3339),
                    short (local time, modules, sent or received, TID, message) or
                    cat (the message only)
  --local-time      "tm" (and the hours of --count, and "time") in the local time zone
  --with-source     the file, archive entry and byte offset of each record ("file",
                    "entry", "offset" in JSON; FILE:ENTRY@OFFSET: before short and cat)
  --count           instead of the records, a table of the selected records per hour
                    and per sending module ("fr")
  -f, --follow      like tail -F: print the last 10 records of one dump file (or of
                    msgdump.bin in a directory; -n sets how many) and then those that
                    flushes append, across rotations, until interrupted; a file
                    missing at the start is reported once and waited for; rotated
                    and compressed files are refused
  --jobs N          read on at most N threads, N files at once (default: one per
                    core); with an index, threads with no file left help read the
                    blocks of the others
  -h, --help        this text
  --version         the version

Search index:
  --index [DIR|FILE...]
                    build the missing search indexes of the archives and rotated files
                    (default: /var/log/msgdump), then remove the indexes of files that
                    changed or are gone; ends with one line on standard error
  --index-dir D     keep the indexes in D (default: /var/cache/vardok)
  --no-index        scan every file whole even where an index could be used
Searches (--tid, --module, --from, --to, --since, --until) read only the parts of an
archive or a rotated file that its index says may match, with the same output as a
scan; files without a valid index are scanned.

When standard output and standard error are terminals, a search that takes more than
a second shows its progress on standard error. Damaged or truncated data is reported
on standard error with the file, the archive entry and the byte offset; reading goes on
at the next intact record.
Exit status: 0 all input intact (also when no record matched), 1 damaged input,
2 usage or I/O error.

Examples:
  vardok-dump -rn 20
  vardok-dump --tid 5f0c2a1e-77b3-4c1d-9a57-0b7d4f1e2c3a --tid 0b7d4f1e /var/log/msgdump
  vardok-dump --grep 00:1b:21:3a:4f:5e --since yesterday -o short /var/log/msgdump
  vardok-dump --from radius --to pppoe --since 2025-03-01T08:00:00Z \
      --until 2025-03-01T09:00:00Z /var/log/msgdump
  vardok-dump --follow --module coa /var/log/msgdump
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

std::string LocalTimeText(int64_t nanos) { return TimeText(nanos, true); }

bool ProgressWanted(int outFd, int errFd) { return ::isatty(outFd) == 1 && ::isatty(errFd) == 1; }

bool DumpFilter::Matches(const DumpRecord& rec) const {
  if (!tids.empty() && std::find(tids.begin(), tids.end(), rec.tid) == tids.end()) return false;
  if (!modules.empty() && std::find(modules.begin(), modules.end(), rec.from) == modules.end() &&
      std::find(modules.begin(), modules.end(), rec.to) == modules.end()) {
    return false;
  }
  if (!froms.empty() && std::find(froms.begin(), froms.end(), rec.from) == froms.end()) {
    return false;
  }
  if (!tos.empty() && std::find(tos.begin(), tos.end(), rec.to) == tos.end()) return false;
  if (since || until) {
    int64_t t = 0;
    if (!RecordNanos(rec.time, &t)) return false;
    if (since && t < *since) return false;
    if (until && t >= *until) return false;
  }
  return (greps.empty() || GrepMatches(rec, greps)) && FieldsMatch(rec, fields);
}

namespace {

// Where --follow starts without --lines: as tail -f and journalctl -f, the last 10.
constexpr uint64_t kFollowLines = 10;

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

// Where one input's records and reports go.
class CommandSink : public InputSink {
 public:
  // holding: a part of the input read on another thread, which holds its records and
  // reports until merged into the input's sink.
  CommandSink(const Options& options, OrderedOutput& output, const LineOutput& lines, size_t index,
              bool following, bool holding = false)
      : options_(options),
        output_(output),
        lines_(lines),
        index_(index),
        following_(following),
        holding_(holding) {}

  void Source(const std::string& file, const std::string& entry, uint64_t base) override {
    file_ = file;
    entry_ = entry;
    base_ = base;
  }
  void Record(const DumpRecord& rec) override {
    if (Stopped() || !options_.filter.Matches(rec)) return;
    ++matched_;
    if (options_.count) {
      count(rec);
      return;
    }
    if (out_.capacity() < kBlockRoom) out_.reserve(kBlockRoom);
    PutRecord(rec, RecordSource{file_, entry_, base_ + rec.offset}, options_.format, &out_, &used_);
    if (used_ < kBlock) return;
    if (!holding_) {
      writeOut();
    } else {
      // Held in blocks of buffers used again: one growing string, or new blocks each
      // time, would be copied and faulted in over and over.
      held_.push_back({std::move(out_), used_, ""});
      out_ = spares_->Take();
      used_ = 0;
    }
  }
  // Enough records for --max-count: those of this input alone, or of the whole output.
  bool Stopped() const override {
    // Following, the count is of the printed records, which the last lines of the file
    // start: the file is read to its end whatever it matched.
    return options_.limits.maxCount &&
           (lines_.Full() || (!following_ && matched_ >= *options_.limits.maxCount));
  }
  void Report(const std::string& text) override {
    if (holding_) {
      // The records before it go with it; the block stays for those after it (many
      // reports must not each take a block).
      held_.push_back({BufferString(out_.data(), used_), used_, "vardok-dump: " + text + "\n"});
      used_ = 0;
      return;
    }
    err_ += "vardok-dump: " + text + "\n";
    writeOut();
  }
  // Parts need no --max-count: each would stop on its own count.
  bool CanSplit() const override { return !following_ && !options_.limits.maxCount; }
  // Called on the part's thread: takes nothing from this sink but what never changes.
  std::unique_ptr<InputSink> Part() override {
    auto part = std::make_unique<CommandSink>(options_, output_, lines_, index_, false, true);
    part->spares_ = spares_;
    part->out_ = spares_->Take();
    return part;
  }
  void Waiting() override {
    if (!following_) return;
    writeOut();
    // What the file held at the start is read: -n prints its last records now.
    output_.Release();
  }
  void WithoutWords() override { withoutWords_ = true; }
  void Finish() { writeOut(true); }
  const Counts& counts() const { return counts_; }
  bool withoutWords() const { return withoutWords_; }

 protected:
  void mergePart(InputSink& part) override {
    auto& p = static_cast<CommandSink&>(part);
    writeOut();
    for (Held& h : p.held_) {
      output_.Write(index_, std::string_view(h.out.data(), h.used), &h.err, false);
      spares_->Give(std::move(h.out));
    }
    p.held_.clear();
    p.writeOut();
    spares_->Give(std::move(p.out_));
    matched_ += p.matched_;
    for (const auto& [hour, row] : p.counts_) {
      for (size_t c = 0; c < kColumns; ++c) counts_[hour][c] += row[c];
    }
  }

 private:
  // Output blocks of one huge page each (with the string's terminator): records are
  // handed on once a block holds kBlock bytes, and the rest takes the record that fills
  // it, mostly without the block growing.
  static constexpr size_t kBlockRoom = (size_t{2} << 20) - 1;
  static constexpr size_t kBlock = kBlockRoom - (64 << 10);
  // Hands the records and reports so far on to the output.
  void writeOut(bool last = false) {
    output_.Write(index_, std::string_view(out_.data(), used_), &err_, last);
    used_ = 0;
  }
  // Records (the first used bytes of out) and the report after them, held by a part.
  struct Held {
    BufferString out;
    size_t used = 0;
    std::string err;
  };
  // Emptied output blocks of the parts of one input, for its parts to fill again.
  class Spares {
   public:
    BufferString Take() EXCLUDES(mu_) {
      {
        commonpkg::MutexLock lock(&mu_);
        if (!free_.empty()) {
          BufferString s = std::move(free_.back());
          free_.pop_back();
          return s;
        }
      }
      BufferString s;
      s.reserve(kBlockRoom);
      return s;
    }
    // Its bytes stay: they are the room the next records are written over.
    void Give(BufferString s) EXCLUDES(mu_) {
      commonpkg::MutexLock lock(&mu_);
      free_.push_back(std::move(s));
    }

   private:
    commonpkg::Mutex mu_;
    std::vector<BufferString> free_ GUARDED_BY(mu_);
  };

  void count(const DumpRecord& rec) {
    int64_t t = 0;
    int64_t hour = kNoTime;
    if (RecordNanos(rec.time, &t)) {
      const int64_t seconds = t / 1000000000;
      if (seconds >= lastHour_ && seconds < lastHour_ + 3600) {
        hour = lastHour_;
      } else if (!options_.format.localTime) {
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
  const LineOutput& lines_;
  const size_t index_;
  const bool following_;
  const bool holding_;
  std::vector<Held> held_;
  // Shared by the input's sink and its parts.
  std::shared_ptr<Spares> spares_ = std::make_shared<Spares>();
  std::string file_, entry_;
  uint64_t base_ = 0;
  // The records so far are the first used_ bytes of out_; the rest is room (PutRecord).
  BufferString out_;
  size_t used_ = 0;
  std::string err_;
  uint64_t matched_ = 0;
  Counts counts_;
  int64_t lastHour_ = kNoTime;
  bool withoutWords_ = false;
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

// "12.3 MiB"
std::string sizeText(uint64_t bytes) {
  static constexpr std::string_view kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  double v = static_cast<double>(bytes);
  size_t u = 0;
  while (v >= 1024 && u + 1 < std::size(kUnits)) {
    v /= 1024;
    ++u;
  }
  return u == 0 ? fmt::format("{} B", bytes) : fmt::format("{:.1f} {}", v, kUnits[u]);
}

// What the block filters of an index can tell about the filter.
IndexQuery indexQueryOf(const DumpFilter& f) {
  IndexQuery q{f.tids, f.modules, f.froms, f.tos, f.since, f.until, {}};
  // Patterns are alternatives: the filter tells only when each of them has words.
  WordQuery grep;
  for (const GrepPattern& p : f.greps) grep.anyOf.push_back(p.IndexWords());
  if (!grep.anyOf.empty() &&
      std::none_of(grep.anyOf.begin(), grep.anyOf.end(), [](const auto& w) { return w.empty(); })) {
    q.words.push_back(std::move(grep));
  }
  // Values of one field are alternatives, fields must all hold.
  std::vector<bool> done(f.fields.size(), false);
  for (size_t i = 0; i < f.fields.size(); ++i) {
    if (done[i]) continue;
    WordQuery field;
    bool tells = true;
    for (size_t k = i; k < f.fields.size(); ++k) {
      if (f.fields[k].field != f.fields[i].field) continue;
      done[k] = true;
      field.anyOf.push_back(f.fields[k].IndexWords());
      tells = tells && !field.anyOf.back().empty();
    }
    if (tells) q.words.push_back(std::move(field));
  }
  return q;
}

void report(int fd, const std::string& text) {
  (void)WriteAll(fd, "vardok-dump: " + text + "\n");  // nothing more to do when stderr fails
}

Error moduleOption(std::string_view name, const std::string& value,
                   std::vector<uint16_t>* modules) {
  Result<uint16_t> m = ParseModule(value);
  if (!m.ok()) return Error::Text(std::string(name) + ": " + m.error().text());
  modules->push_back(m.value());
  return Error();
}

Error timeOption(std::string_view name, const std::string& value, int64_t now,
                 std::optional<int64_t>* out) {
  Result<int64_t> t = ParseTimeArg(value, now);
  if (!t.ok()) return Error::Text(std::string(name) + ": " + t.error().text());
  *out = t.value();
  return Error();
}

Error countOption(std::string_view name, const std::string& value, uint64_t max, uint64_t* out) {
  if (!parseDecimal(value, max, out) || *out == 0) {
    return Error::Text(fmt::format("{}: want a number from 1 to {}, not \"{}\"", name, max, value));
  }
  return Error();
}

// One command-line option: its long name, its one-letter name (or none), whether it
// takes a value, and what it sets.
struct OptionRow {
  std::string_view name;
  char letter;
  bool takesValue;
  Error (*apply)(Options& o, const std::string& value, int64_t now);
};

constexpr OptionRow kOptions[] = {
    {"--help", 'h', false,
     [](Options& o, const std::string&, int64_t) {
       o.help = true;
       return Error();
     }},
    {"--version", 0, false,
     [](Options& o, const std::string&, int64_t) {
       o.version = true;
       return Error();
     }},
    {"--tid", 0, true,
     [](Options& o, const std::string& v, int64_t) {
       o.filter.tids.push_back(v);
       return Error();
     }},
    {"--module", 0, true,
     [](Options& o, const std::string& v, int64_t) {
       return moduleOption("--module", v, &o.filter.modules);
     }},
    {"--from", 0, true,
     [](Options& o, const std::string& v, int64_t) {
       return moduleOption("--from", v, &o.filter.froms);
     }},
    {"--to", 0, true,
     [](Options& o, const std::string& v, int64_t) {
       return moduleOption("--to", v, &o.filter.tos);
     }},
    {"--grep", 'g', true,
     [](Options& o, const std::string& v, int64_t) {
       if (v.empty()) return Error::Text("--grep: want a text that is not empty");
       o.grepTexts.push_back(v);
       return Error();
     }},
    {"--ignore-case", 'i', false,
     [](Options& o, const std::string&, int64_t) {
       o.ignoreCase = true;
       return Error();
     }},
    {"--match", 0, true,
     [](Options& o, const std::string& v, int64_t) {
       FieldMatch m;
       if (!FieldMatch::Parse(v, &m)) {
         return Error::Text("--match: want FIELD=VALUE, not \"" + v + "\"");
       }
       o.filter.fields.push_back(std::move(m));
       return Error();
     }},
    {"--since", 'S', true,
     [](Options& o, const std::string& v, int64_t now) {
       return timeOption("--since", v, now, &o.filter.since);
     }},
    {"--until", 'U', true,
     [](Options& o, const std::string& v, int64_t now) {
       return timeOption("--until", v, now, &o.filter.until);
     }},
    {"--max-count", 'm', true,
     [](Options& o, const std::string& v, int64_t) {
       uint64_t n = 0;
       Error err = countOption("--max-count", v, UINT64_MAX, &n);
       o.limits.maxCount = n;
       return err;
     }},
    {"--lines", 'n', true,
     [](Options& o, const std::string& v, int64_t) {
       uint64_t n = 0;
       if (!parseDecimal(v, uint64_t{1} << 32, &n)) {
         return Error::Text(
             fmt::format("--lines: want a number from 0 to {}, not \"{}\"", uint64_t{1} << 32, v));
       }
       o.limits.last = n;
       return Error();
     }},
    {"--reverse", 'r', false,
     [](Options& o, const std::string&, int64_t) {
       o.limits.reverse = true;
       return Error();
     }},
    {"--output", 'o', true,
     [](Options& o, const std::string& v, int64_t) {
       static constexpr std::pair<std::string_view, OutputFormat> kFormats[] = {
           {"json", OutputFormat::kJson},
           {"json-time", OutputFormat::kJsonTime},
           {"short", OutputFormat::kShort},
           {"cat", OutputFormat::kCat},
       };
       for (const auto& [name, format] : kFormats) {
         if (v == name) {
           o.format.output = format;
           return Error();
         }
       }
       return Error::Text("--output: want json, json-time, short or cat, not \"" + v + "\"");
     }},
    {"--local-time", 0, false,
     [](Options& o, const std::string&, int64_t) {
       o.format.localTime = true;
       return Error();
     }},
    {"--with-source", 0, false,
     [](Options& o, const std::string&, int64_t) {
       o.format.withSource = true;
       return Error();
     }},
    {"--count", 0, false,
     [](Options& o, const std::string&, int64_t) {
       o.count = true;
       return Error();
     }},
    {"--follow", 'f', false,
     [](Options& o, const std::string&, int64_t) {
       o.follow = true;
       return Error();
     }},
    {"--index", 0, false,
     [](Options& o, const std::string&, int64_t) {
       o.buildIndex = true;
       return Error();
     }},
    {"--no-index", 0, false,
     [](Options& o, const std::string&, int64_t) {
       o.noIndex = true;
       return Error();
     }},
    {"--index-dir", 0, true,
     [](Options& o, const std::string& v, int64_t) {
       if (v.empty()) return Error::Text("--index-dir: want a directory");
       o.indexDir = v;
       return Error();
     }},
    {"--jobs", 0, true,
     [](Options& o, const std::string& v, int64_t) {
       uint64_t n = 0;
       Error err = countOption("--jobs", v, 1024, &n);
       o.jobs = static_cast<unsigned>(n);
       return err;
     }},
};

// Parses the arguments into *options; an error is a usage error. As getopt takes them:
// "--name=value", "--name value", "-x value", "-xvalue", and letters without a value
// together, the last of them perhaps taking one ("-rn 5", "-fn10").
Error parseArgs(const std::vector<std::string>& args, int64_t now, Options* options) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") {
      options->inputs.insert(options->inputs.end(),
                             args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
      break;
    }
    if (a.size() < 2 || a[0] != '-') {
      // FIELD=VALUE, as journalctl takes them; a file whose name holds "=" before any
      // "/" is named after "--", or as ./NAME.
      FieldMatch m;
      if (const size_t eq = a.find('=');
          eq != std::string::npos && a.find('/') > eq && FieldMatch::Parse(a, &m)) {
        options->filter.fields.push_back(std::move(m));
      } else {
        options->inputs.push_back(a);
      }
      continue;
    }
    if (a[1] == '-') {
      const size_t eq = a.find('=');
      const std::string name = a.substr(0, eq);
      const OptionRow* row = nullptr;
      for (const OptionRow& o : kOptions) {
        if (o.name == name) row = &o;
      }
      if (row == nullptr) return Error::Text("unknown option " + name);
      std::string value;
      if (!row->takesValue) {
        if (eq != std::string::npos) return Error::Text("option " + name + " takes no value");
      } else if (eq != std::string::npos) {
        value = a.substr(eq + 1);
      } else if (i + 1 < args.size()) {
        value = args[++i];
      } else {
        return Error::Text("option " + name + " needs a value");
      }
      if (Error err = row->apply(*options, value, now); !err.ok()) return err;
      continue;
    }
    for (size_t k = 1; k < a.size(); ++k) {
      const std::string name = std::string("-") + a[k];
      const OptionRow* row = nullptr;
      for (const OptionRow& o : kOptions) {
        if (o.letter != 0 && o.letter == a[k]) row = &o;
      }
      if (row == nullptr) return Error::Text("unknown option " + name);
      std::string value;
      if (row->takesValue) {
        if (k + 1 < a.size()) {
          value = a.substr(k + 1);
        } else if (i + 1 < args.size()) {
          value = args[++i];
        } else {
          return Error::Text("option " + name + " needs a value");
        }
        k = a.size();
      }
      if (Error err = row->apply(*options, value, now); !err.ok()) return err;
    }
  }
  for (const std::string& g : options->grepTexts) {
    options->filter.greps.push_back(GrepPattern::Of(g, options->ignoreCase));
  }
  if (options->help || options->version) return Error();
  if (options->buildIndex && (options->follow || options->noIndex)) {
    return Error::Text("--index takes no --follow or --no-index");
  }
  if (options->buildIndex) return Error();
  LineLimits& l = options->limits;
  if (options->count && (l.last || l.maxCount || l.reverse || options->format.withSource ||
                         options->format.output != OutputFormat::kJson)) {
    return Error::Text(
        "--count prints a table; it takes no --lines, --max-count, --reverse, --output or "
        "--with-source");
  }
  // Without a file, the dump directory's msgdump.bin is followed.
  if (options->follow && (options->inputs.size() > 1 || options->count || l.reverse)) {
    return Error::Text("--follow takes one file and no --count or --reverse");
  }
  if (options->filter.since && options->filter.until &&
      *options->filter.since > *options->filter.until) {
    return Error::Text("--since is later than --until: no record can match");
  }
  // Newest first, a count is of the newest records.
  if (l.reverse && l.maxCount) {
    l.last = std::min(l.last.value_or(UINT64_MAX), *l.maxCount);
    l.maxCount.reset();
  }
  // As tail -f, following starts from the last records, and counts those it prints.
  if (options->follow) {
    if (!l.last) l.last = kFollowLines;
    l.countPrinted = true;
  }
  return Error();
}

// Why path cannot be followed, or empty when it can: standard input and compressed files
// never grow by flushes, and a file in a missing directory never appears.
std::string whyNotFollowable(const std::string& path) {
  if (path == kStdinName) return "--follow cannot follow standard input";
  const std::string name = Printable(path);
  // msgdump.bin.N, beside the dump file or in a staging directory.
  const std::string_view base = std::string_view(path).substr(path.rfind('/') + 1);
  if (const std::string_view n = base.substr(std::min(base.size(), sizeof "msgdump.bin." - 1));
      base.starts_with("msgdump.bin.") && !n.empty() &&
      n.find_first_not_of("0123456789") == std::string_view::npos) {
    return "--follow cannot follow " + name + ": a rotated file does not grow";
  }
  if (path.size() >= 3 && path.compare(path.size() - 3, 3, ".gz") == 0) {
    return "--follow cannot follow " + name + ": a compressed file does not grow";
  }
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) {
    return "--follow cannot follow " + name + ": " +
           Printable(Error::Sys("stat", dir, errno).text());
  }
  if (!S_ISDIR(st.st_mode))
    return "--follow cannot follow " + name + ": " + dir + " is no directory";
  if (Result<std::unique_ptr<FileSource>> file = FileSource::Open(path); file.ok()) {
    PeekSource head(file.value().get());
    if (Result<std::string_view> magic = head.Peek(6); magic.ok()) {
      if (const std::string_view c = CompressionOf(magic.value()); !c.empty()) {
        return "--follow cannot follow " + name + ": " + std::string(c) +
               "-compressed data does not grow";
      }
    }
  }
  return "";
}

}  // namespace

int RunDump(const std::vector<std::string>& args, const DumpEnv& env) {
  Options options;
  if (Error err = parseArgs(args, env.now ? env.now : NowNanos(), &options); !err.ok()) {
    report(env.errFd, err.text() + " (see vardok-dump --help)");
    return 2;
  }
  if (options.help) return WriteAll(env.outFd, kUsage).ok() ? 0 : 2;
  KeepFreedMemory();
  if (options.version) return WriteAll(env.outFd, "vardok-dump " VARDOK_VERSION "\n").ok() ? 0 : 2;
  const std::string indexDir = options.indexDir.value_or(env.indexDir);
  if (options.inputs.empty()) options.inputs.push_back(env.dumpDir);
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
  // The directories read, and for each input the directory that listed it.
  std::vector<DirectoryRead> dirs;
  std::vector<std::pair<size_t, size_t>> listedBy;  // input index -> (directory, position)
  for (const std::string& in : options.inputs) {
    struct stat st;
    if (in == kStdinName || ::stat(in.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      inputs.push_back(in);
    } else if (options.follow) {
      inputs.push_back(in + (in.back() == '/' ? "" : "/") + "msgdump.bin");
    } else if (Result<std::vector<std::string>> files = ListDumpDirectory(in, Staged::kRead);
               !files.ok()) {
      report(env.errFd, Printable(files.error().text()));
      failed = true;
    } else if (files.value().empty()) {
      report(env.errFd,
             Printable(in) + ": no dump files here (msgdump.bin, msgdump.bin.N, msgdump_*.tar.gz)");
    } else {
      for (size_t k = 0; k < files.value().size(); ++k) {
        listedBy.resize(inputs.size(), {SIZE_MAX, 0});
        listedBy.emplace_back(dirs.size(), k);
        inputs.push_back(files.value()[k]);
      }
      dirs.emplace_back(in, files.value());
    }
  }
  listedBy.resize(inputs.size(), {SIZE_MAX, 0});

  LineOutput lines(env.outFd, options.limits);
  OrderedOutput output(lines, env.errFd);
  if (options.follow) {
    if (const std::string why = whyNotFollowable(inputs[0]); !why.empty()) {
      report(env.errFd, why);
      return 2;
    }
    CommandSink sink(options, output, lines, 0, true);
    FollowInput(inputs[0], sink, env.follow);
    sink.Finish();
    output.Release();
    if (Error err = output.error(); !err.ok()) {
      report(env.errFd, err.text());
      return 2;
    }
    return failed || sink.failed() ? 2 : sink.damaged() ? 1 : 0;
  }

  const IndexQuery query = indexQueryOf(options.filter);
  bool useIndex = !options.noIndex && !indexDir.empty() && !query.Empty();
  if (useIndex) {
    struct stat st;
    if (!options.indexDir && ::stat(indexDir.c_str(), &st) != 0 && errno == ENOENT) {
      // No index was built yet: nothing to say, as the directory named by default has
      // no other use.
      useIndex = false;
    } else if (Error err = CheckIndexDirectory(indexDir); !err.ok()) {
      report(env.errFd, "index directory " + Printable(indexDir) + " not used (" +
                            Printable(err.text()) + "); scanning instead");
      useIndex = false;
    }
  }

  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  const unsigned jobs = options.jobs ? options.jobs : env.jobs ? env.jobs : cores;
  // With an index, readers that have no input left help read the blocks of the others.
  const size_t workers = useIndex ? jobs : std::min<size_t>(jobs, inputs.size());
  PartPool pool(jobs);
  std::atomic<size_t> next{0};
  std::atomic<bool> damaged{false}, inputFailed{false}, oldIndexes{false};
  commonpkg::Mutex countsMu;
  Counts counts;  // guarded by countsMu
  // Progress on a terminal: bytes read of the inputs' total, and inputs done.
  std::atomic<uint64_t> bytesRead{0};
  std::atomic<size_t> inputsDone{0};
  uint64_t totalBytes = 0;
  for (const std::string& in : inputs) {
    struct stat st;
    if (in != kStdinName && ::stat(in.c_str(), &st) == 0)
      totalBytes += static_cast<uint64_t>(st.st_size);
  }
  std::jthread progress;
  if (env.terminal.value_or(ProgressWanted(env.outFd, env.errFd))) {
    progress = std::jthread([&](std::stop_token stop) {
      std::mutex m;
      std::condition_variable_any cv;
      std::unique_lock lock(m);
      if (cv.wait_for(lock, stop, env.progressDelay, [] { return false; })) return;
      while (!stop.stop_requested()) {
        output.Progress(fmt::format("vardok-dump: {} of {} read, {} of {} files done",
                                    sizeText(bytesRead.load()), sizeText(totalBytes),
                                    inputsDone.load(), inputs.size()));
        if (cv.wait_for(lock, stop, env.progressEvery, [] { return false; })) break;
      }
    });
  }
  // Reads input index from path into the output.
  auto readOne = [&](size_t index, const std::string& path, const ReadOptions& given) {
    CommandSink sink(options, output, lines, index, false);
    ReadOptions o = given;
    o.bytesRead = &bytesRead;
    InputRead read;
    // A rotated file listed by a directory is scanned: if a cycle moves it during the
    // read, what was read of it must be known to skip it in the archive.
    const bool indexable =
        useIndex && o.from == 0 && !o.readBefore && (!o.missingOk || path.ends_with(".tar.gz"));
    if (!lines.Full() &&
        !(indexable && SearchIndexed(path, query, indexDir, sink, &pool, size_t{jobs} * 2))) {
      read = ReadInput(path, sink, o);
    }
    ++inputsDone;
    if (sink.withoutWords()) oldIndexes = true;
    sink.Finish();
    if (sink.damaged()) damaged = true;
    if (sink.failed()) inputFailed = true;
    if (options.count) {
      commonpkg::MutexLock lock(&countsMu);
      for (const auto& [hour, row] : sink.counts()) {
        for (size_t c = 0; c < kColumns; ++c) counts[hour][c] += row[c];
      }
    }
    return read;
  };
  std::vector<InputRead> reads(inputs.size());
  auto work = [&] {
    for (;;) {
      pool.Begin();
      const size_t i = next++;
      if (i >= inputs.size()) {
        pool.End();
        break;
      }
      ReadOptions o;
      o.stdinFd = env.stdinFd;
      o.missingOk = listedBy[i].first != SIZE_MAX;
      reads[i] = readOne(i, inputs[i], o);
      if (env.afterInput) env.afterInput(i);
      pool.End();
    }
    pool.Serve();
  };
  {
    std::vector<std::jthread> threads;
    for (size_t w = 1; w < workers; ++w) threads.emplace_back(work);
    work();
  }
  // Archive cycles that ran meanwhile: what they moved is read from their archives.
  size_t index = inputs.size();
  for (size_t i = 0; i < inputs.size(); ++i) {
    if (listedBy[i].first != SIZE_MAX) dirs[listedBy[i].first].Read(listedBy[i].second, reads[i]);
  }
  for (DirectoryRead& dir : dirs) {
    if (lines.Full()) break;
    dir.Settle(
        [&](const std::string& path, const ReadOptions& o) { return readOne(index++, path, o); },
        [&](const std::string& text, bool failure) {
          output.WriteErr("vardok-dump: " + text + "\n");
          if (failure) failed = true;
        },
        env.settle);
  }
  if (progress.joinable()) {
    progress.request_stop();
    progress.join();
    output.Progress("");
  }
  if (oldIndexes) {
    output.WriteErr(
        "vardok-dump: indexes built before they held the words of records were read in "
        "part or scanned; vardok-dump --index adds the words and speeds up this search\n");
  }
  output.Release();
  Error err = output.error();
  if (err.ok() && options.count) {
    err = WriteAll(env.outFd, countTable(counts, options.format.localTime));
  }
  if (!err.ok()) {
    report(env.errFd, err.text());
    return 2;
  }
  if (failed || inputFailed) return 2;
  return damaged ? 1 : 0;
}

}  // namespace vardok
