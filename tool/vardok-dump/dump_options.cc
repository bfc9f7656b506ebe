/*
 * Turns the command line of vardok-dump into DumpOptions, tests records against the resulting
 * filter, and reduces that filter to a query for the search index. ParseDumpArgs walks the
 * arguments once and looks options up in a table whose rows write into the shared DumpOptions;
 * other arguments become field conditions or input files. After the last argument, settle builds
 * the grep patterns, refuses combinations that do not go together and fills in implied limits.
 * Matches and IndexQueryOf read the same filter and must agree: the query may let too much
 * through, but must not exclude a record that Matches accepts.
 */
#include "tool/vardok-dump/dump_options.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "common/control_modules.h"
#include "tool/vardok-dump/time_arg.h"

namespace vardok {

using commonpkg::Error;
using commonpkg::Result;

// Nothing ties this text to the code: a new row in kOptions, a new module or another kFollowLines
// has to be written here by hand. The raw string ends at the first closing parenthesis followed by
// a double quote, so the text must not contain that pair.
extern const char kDumpUsage[] =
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
  --match FIELD=VALUE, or FIELD=VALUE alone
                    records whose "ms" holds the key FIELD at any depth with the text
                    VALUE exactly, or a number equal to it (User-Name=sub1@isp.example,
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

namespace {

// Parses a whole decimal number of at most max.
bool parseDecimal(std::string_view s, uint64_t max, uint64_t* out) {
  // The largest uint64_t has 20 digits, so longer texts are refused at once, even those that are
  // long only through leading zeros. Signs and spaces fail the digit test below, and *out is
  // written only on success.
  if (s.empty() || s.size() > 20) return false;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, so v never wraps. With max 65535 and the text 65536, v is 6553 and
    // d is 6 at the last digit: (65535 - 6) / 10 is 6552, which is less than v, so the number is
    // refused; with a last digit of 5 the bound is 6553 and it passes. The subtraction is
    // unsigned, so max must be at least 9.
    if (v > (max - d) / 10) return false;
    v = v * 10 + d;
  }
  *out = v;
  return true;
}

}  // namespace

// Tries the names first and then a decimal number, so an identifier that has no name, such as 0 or
// 300, is still accepted. The error lists the names from kControlModules and therefore follows
// that table by itself.
Result<uint16_t> ParseModule(std::string_view text) {
  if (const commonpkg::ControlModule* m = commonpkg::FindControlModule(text)) return m->id;
  uint64_t v = 0;
  // The bound 65535 is what makes the cast to uint16_t lossless; 65536 ends up in the error below.
  if (parseDecimal(text, 65535, &v)) return static_cast<uint16_t>(v);
  std::string names;
  for (const commonpkg::ControlModule& m : commonpkg::kControlModules) {
    names += ", " + std::string(m.name);
    // A module whose short name equals its name is listed once.
    if (m.shortName != m.name) names += ", " + std::string(m.shortName);
  }
  // Every entry was added with ", " in front, and substr(2) drops the first of these.
  return Error::Text("unknown module \"" + std::string(text) + "\" (want a number or " +
                     names.substr(2) + ")");
}

// Each block can only refuse the record, and an empty list or unset bound is skipped, so a default
// filter has no condition on ids, modules or times. Different conditions must all hold: --from nm
// --to tal needs both in one record, while --from nm --from hc accepts either sender.
bool DumpFilter::Matches(const DumpRecord& rec) const {
  if (!tids.empty() && std::find(tids.begin(), tids.end(), rec.tid) == tids.end()) return false;
  // One list is checked against both ends of the record, so a record is refused only if neither
  // its sender nor its receiver is listed.
  if (!modules.empty() && std::find(modules.begin(), modules.end(), rec.from) == modules.end() &&
      std::find(modules.begin(), modules.end(), rec.to) == modules.end()) {
    return false;
  }
  if (!froms.empty() && std::find(froms.begin(), froms.end(), rec.from) == froms.end()) {
    return false;
  }
  if (!tos.empty() && std::find(tos.begin(), tos.end(), rec.to) == tos.end()) return false;
  // A record whose time RecordNanos cannot convert is refused as soon as one bound is given, but
  // passes this block when there is none.
  if (since || until) {
    int64_t t = 0;
    if (!RecordNanos(rec.time, &t)) return false;
    if (since && t < *since) return false;
    // The range is half-open: with an until of 1000, a record at 999 passes and one at 1000 does
    // not, so two adjoining ranges never select the same record twice.
    if (until && t >= *until) return false;
  }
  // The text conditions come last, so the record's message is not searched once an id, module or
  // time has refused it.
  return (greps.empty() || GrepMatches(rec, greps)) && FieldsMatch(rec, fields);
}

namespace {

// Appends, so repeating the option adds an alternative. The option name is put before
// ParseModule's message because --module, --from and --to share it.
Error moduleOption(std::string_view name, const std::string& value,
                   std::vector<uint16_t>* modules) {
  Result<uint16_t> m = ParseModule(value);
  if (!m.ok()) return Error::Text(std::string(name) + ": " + m.error().text());
  modules->push_back(m.value());
  return Error();
}

// Overwrites *out, so the last --since or --until counts. A failed parse leaves the earlier value
// in place.
Error timeOption(std::string_view name, const std::string& value, int64_t now,
                 std::optional<int64_t>* out) {
  Result<int64_t> t = ParseTimeArg(value, now);
  if (!t.ok()) return Error::Text(std::string(name) + ": " + t.error().text());
  *out = t.value();
  return Error();
}

Error countOption(std::string_view name, const std::string& value, uint64_t max, uint64_t* out) {
  // parseDecimal accepts 0, so zero is refused here. The order matters: *out is looked at only
  // after parseDecimal has written it.
  if (!parseDecimal(value, max, out) || *out == 0) {
    return Error::Text(fmt::format("{}: want a number from 1 to {}, not \"{}\"", name, max, value));
  }
  return Error();
}

// One command-line option: its long name, its one-letter name (or none), whether it
// takes a value, and what it sets.
struct OptionRow {
  std::string_view name;
  // 0 means that the option has no one-letter form; letterOption relies on it.
  char letter;
  bool takesValue;
  // A plain function pointer, so the lambdas in the table must not capture anything. What they
  // need comes in as arguments: the options to change, the value (empty when takesValue is false)
  // and the time that relative times count from.
  Error (*apply)(DumpOptions& o, const std::string& value, int64_t now);
};

// Both spellings of an option lead to the same row, so messages made in a row name the long form
// even when the letter was typed. Lookups return the first row that fits, which means names and
// letters must be unique. Rows that fill a list append, the others overwrite, so the last value
// given wins. Checks that involve a second option belong in settle, as the other option may not
// have been read yet.
constexpr OptionRow kOptions[] = {
    {"--help", 'h', false,
     [](DumpOptions& o, const std::string&, int64_t) {
       o.help = true;
       return Error();
     }},
    {"--version", 0, false,
     [](DumpOptions& o, const std::string&, int64_t) {
       o.version = true;
       return Error();
     }},
    {"--tid", 0, true,
     [](DumpOptions& o, const std::string& v, int64_t) {
       o.filter.tids.push_back(v);
       return Error();
     }},
    {"--module", 0, true,
     [](DumpOptions& o, const std::string& v, int64_t) {
       return moduleOption("--module", v, &o.filter.modules);
     }},
    {"--from", 0, true,
     [](DumpOptions& o, const std::string& v, int64_t) {
       return moduleOption("--from", v, &o.filter.froms);
     }},
    {"--to", 0, true,
     [](DumpOptions& o, const std::string& v, int64_t) {
       return moduleOption("--to", v, &o.filter.tos);
     }},
    {"--grep", 'g', true,
     [](DumpOptions& o, const std::string& v, int64_t) {
       if (v.empty()) return Error::Text("--grep: want a text that is not empty");
       // The text is kept raw here because --ignore-case may still follow; settle makes the
       // pattern from it.
       o.grepTexts.push_back(v);
       return Error();
     }},
    {"--ignore-case", 'i', false,
     [](DumpOptions& o, const std::string&, int64_t) {
       o.ignoreCase = true;
       return Error();
     }},
    {"--match", 0, true,
     [](DumpOptions& o, const std::string& v, int64_t) {
       FieldMatch m;
       if (!FieldMatch::Parse(v, &m)) {
         return Error::Text("--match: want FIELD=VALUE, not \"" + v + "\"");
       }
       o.filter.fields.push_back(std::move(m));
       return Error();
     }},
    {"--since", 'S', true,
     [](DumpOptions& o, const std::string& v, int64_t now) {
       return timeOption("--since", v, now, &o.filter.since);
     }},
    {"--until", 'U', true,
     [](DumpOptions& o, const std::string& v, int64_t now) {
       return timeOption("--until", v, now, &o.filter.until);
     }},
    {"--max-count", 'm', true,
     [](DumpOptions& o, const std::string& v, int64_t) {
       uint64_t n = 0;
       // On a bad value n is still 0 and is stored all the same; the returned error ends the
       // parsing before settle looks at the limits.
       Error err = countOption("--max-count", v, UINT64_MAX, &n);
       o.limits.maxCount = n;
       return err;
     }},
    {"--lines", 'n', true,
     [](DumpOptions& o, const std::string& v, int64_t) {
       uint64_t n = 0;
       // Unlike countOption this accepts 0, which asks for no records. It is stored as a set
       // value, distinct from the unset one that --follow replaces by its default.
       if (!parseDecimal(v, uint64_t{1} << 32, &n)) {
         return Error::Text(
             fmt::format("--lines: want a number from 0 to {}, not \"{}\"", uint64_t{1} << 32, v));
       }
       o.limits.last = n;
       return Error();
     }},
    {"--reverse", 'r', false,
     [](DumpOptions& o, const std::string&, int64_t) {
       o.limits.reverse = true;
       return Error();
     }},
    {"--output", 'o', true,
     [](DumpOptions& o, const std::string& v, int64_t) {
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
     [](DumpOptions& o, const std::string&, int64_t) {
       o.format.localTime = true;
       return Error();
     }},
    {"--with-source", 0, false,
     [](DumpOptions& o, const std::string&, int64_t) {
       o.format.withSource = true;
       return Error();
     }},
    {"--count", 0, false,
     [](DumpOptions& o, const std::string&, int64_t) {
       o.count = true;
       return Error();
     }},
    {"--follow", 'f', false,
     [](DumpOptions& o, const std::string&, int64_t) {
       o.follow = true;
       return Error();
     }},
    {"--index", 0, false,
     [](DumpOptions& o, const std::string&, int64_t) {
       o.buildIndex = true;
       return Error();
     }},
    {"--no-index", 0, false,
     [](DumpOptions& o, const std::string&, int64_t) {
       o.noIndex = true;
       return Error();
     }},
    {"--index-dir", 0, true,
     [](DumpOptions& o, const std::string& v, int64_t) {
       if (v.empty()) return Error::Text("--index-dir: want a directory");
       o.indexDir = v;
       return Error();
     }},
    {"--jobs", 0, true,
     [](DumpOptions& o, const std::string& v, int64_t) {
       uint64_t n = 0;
       Error err = countOption("--jobs", v, 1024, &n);
       // The cast loses nothing, since countOption refuses numbers above 1024.
       o.jobs = static_cast<unsigned>(n);
       return err;
     }},
};

// Needs the full name: an abbreviation such as --rev is not found. The pointer refers to the
// static table, so it stays valid, and it is null when there is no such option.
const OptionRow* longOption(std::string_view name) {
  for (const OptionRow& o : kOptions) {
    if (o.name == name) return &o;
  }
  return nullptr;
}

const OptionRow* letterOption(char letter) {
  for (const OptionRow& o : kOptions) {
    // Without the test for 0, a NUL character among the letters would match the first row that has
    // no letter.
    if (o.letter != 0 && o.letter == letter) return &o;
  }
  return nullptr;
}

// args[*i], "--name" or "--name=value"; moves *i past a value taken from the next one.
Error applyLong(const std::vector<std::string>& args, size_t* i, int64_t now,
                DumpOptions* options) {
  const std::string& a = args[*i];
  // Only the first "=" separates name and value, so --match=Vlan=100 gives the name --match and
  // the value Vlan=100. Without "=", eq is npos and substr takes the whole argument as the name.
  const size_t eq = a.find('=');
  const std::string name = a.substr(0, eq);
  const OptionRow* row = longOption(name);
  if (row == nullptr) return Error::Text("unknown option " + name);
  std::string value;
  if (!row->takesValue) {
    if (eq != std::string::npos) return Error::Text("option " + name + " takes no value");
  } else if (eq != std::string::npos) {
    // "--name=" passes an empty value and does not reach for the next argument; whether empty is
    // allowed is up to the row.
    value = a.substr(eq + 1);
  } else if (*i + 1 < args.size()) {
    // The next argument is taken whatever it looks like, which lets --since -1h work and turns
    // --lines -1 into a complaint about the number. Moving *i keeps the loop in ParseDumpArgs from
    // reading the value again as an argument.
    value = args[++*i];
  } else {
    return Error::Text("option " + name + " needs a value");
  }
  return row->apply(*options, value, now);
}

// args[*i], letters together, the last perhaps with its value ("-rn5", "-rn 5").
Error applyLetters(const std::vector<std::string>& args, size_t* i, int64_t now,
                   DumpOptions* options) {
  const std::string& a = args[*i];
  // Starts after the dash. For "-rn5", r is applied at k = 1, then n at k = 2 takes the rest, "5".
  // Letters before a wrong one have already been applied when the error returns.
  for (size_t k = 1; k < a.size(); ++k) {
    const std::string name = std::string("-") + a[k];
    const OptionRow* row = letterOption(a[k]);
    if (row == nullptr) return Error::Text("unknown option " + name);
    std::string value;
    if (row->takesValue) {
      if (k + 1 < a.size()) {
        // Everything after the letter is the value, an "=" included: "-n=5" passes "=5", which
        // --lines refuses.
        value = a.substr(k + 1);
      } else if (*i + 1 < args.size()) {
        value = args[++*i];
      } else {
        return Error::Text("option " + name + " needs a value");
      }
      // The remaining characters, if any, were the value, so this ends the loop before they are
      // read as letters.
      k = a.size();
    }
    if (Error err = row->apply(*options, value, now); !err.ok()) return err;
  }
  return Error();
}

// An argument that is no option: FIELD=VALUE, as journalctl takes them, or a file. A file
// whose name holds "=" before any "/" is named after "--", or as ./NAME.
void takeOperand(const std::string& a, DumpOptions* options) {
  FieldMatch m;
  // Without a "/" find returns npos, which is greater than any eq, so "a=b" is a field. In "./a=b"
  // the slash comes first and it is a file; in "Path=/x" it comes later and it is a field. Text
  // that FieldMatch::Parse refuses, such as "=x", is taken as a file.
  if (const size_t eq = a.find('=');
      eq != std::string::npos && a.find('/') > eq && FieldMatch::Parse(a, &m)) {
    options->filter.fields.push_back(std::move(m));
  } else {
    options->inputs.push_back(a);
  }
}

// The options that go together, and what some imply for others.
Error settle(DumpOptions* options) {
  // Runs after all arguments are read, so -i applies to each --grep, whether it stands before or
  // after it.
  for (const std::string& g : options->grepTexts) {
    options->filter.greps.push_back(GrepPattern::Of(g, options->ignoreCase));
  }
  // Returns ahead of the checks, so --help and --version work together with options that would
  // otherwise conflict. Errors found while reading the arguments have been reported before this
  // point.
  if (options->help || options->version) return Error();
  if (options->buildIndex && (options->follow || options->noIndex)) {
    return Error::Text("--index takes no --follow or --no-index");
  }
  // Building an index prints no records, so the checks and defaults for printing below are
  // skipped.
  if (options->buildIndex) return Error();
  LineLimits& l = options->limits;
  // Tests whether a limit is set, not its value, so --count -n 0 is refused too. An explicit -o
  // json cannot be told from the default and is accepted.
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
  // Equal times are let through; as the lower bound is inclusive and the upper one exclusive, they
  // select nothing.
  if (options->filter.since && options->filter.until &&
      *options->filter.since > *options->filter.until) {
    return Error::Text("--since is later than --until: no record can match");
  }
  // Newest first, a count is of the newest records.
  if (l.reverse && l.maxCount) {
    // Both options now ask for the newest records, so the smaller one wins: -r -n 5 -m 3 gives 3,
    // and -r -m 3 alone also gives 3 because a missing --lines counts as the largest number. The
    // count is then cleared, leaving a single limit.
    l.last = std::min(l.last.value_or(UINT64_MAX), *l.maxCount);
    l.maxCount.reset();
  }
  // As tail -f, following starts from the last records, and counts those it prints.
  if (options->follow) {
    // Only an unset limit gets the default, so -fn0 starts with no old records.
    if (!l.last) l.last = kFollowLines;
    l.countPrinted = true;
  }
  return Error();
}

}  // namespace

// Stops at the first error, with *options filled as far as the arguments were read; it is meant to
// be used only after success. The index is passed on by pointer because an option may use up the
// argument after it.
Error ParseDumpArgs(const std::vector<std::string>& args, int64_t now, DumpOptions* options) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") {
      // What follows "--" goes straight to the inputs, past both the option table and takeOperand,
      // so names with a leading dash or an "=" are taken as they are.
      options->inputs.insert(options->inputs.end(),
                             args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
      break;
    }
    Error err;
    // The length test sends a lone "-", which stands for standard input, to the operands instead
    // of reading it as an option without letters.
    if (a.size() < 2 || a[0] != '-') {
      takeOperand(a, options);
    } else if (a[1] == '-') {
      err = applyLong(args, &i, now, options);
    } else {
      err = applyLetters(args, &i, now, options);
    }
    if (!err.ok()) return err;
  }
  return settle(options);
}

// Copies the plain conditions and turns the text conditions into words. Each entry of q.words is
// one condition with its alternatives in anyOf. A condition that cannot be told by words is left
// out, which makes the query wider but loses no record.
IndexQuery IndexQueryOf(const DumpFilter& f) {
  IndexQuery q{f.tids, f.modules, f.froms, f.tos, f.since, f.until, {}};
  // Patterns are alternatives: the filter tells only when each of them has words.
  WordQuery grep;
  for (const GrepPattern& p : f.greps) grep.anyOf.push_back(p.IndexWords());
  // One pattern without index words could match in any block, so the whole grep condition is
  // dropped; keeping just the other patterns would lose its records. The test for empty is needed
  // because none_of is true for an empty list and would add a condition without alternatives.
  if (!grep.anyOf.empty() &&
      std::none_of(grep.anyOf.begin(), grep.anyOf.end(), [](const auto& w) { return w.empty(); })) {
    q.words.push_back(std::move(grep));
  }
  // Values of one field are alternatives, fields must all hold.
  std::vector<bool> done(f.fields.size(), false);
  // Gathers the values of one field at its first appearance. For User=a, Vlan=1, User=b, the pass
  // at i = 0 takes entries 0 and 2, the pass at i = 1 takes Vlan, and i = 2 is skipped as done.
  for (size_t i = 0; i < f.fields.size(); ++i) {
    if (done[i]) continue;
    WordQuery field;
    bool tells = true;
    for (size_t k = i; k < f.fields.size(); ++k) {
      if (f.fields[k].field != f.fields[i].field) continue;
      // Marked even if the group turns out not to tell anything; otherwise a later pass would
      // build a condition from the remaining values alone and exclude records that match the
      // earlier one.
      done[k] = true;
      field.anyOf.push_back(f.fields[k].IndexWords());
      tells = tells && !field.anyOf.back().empty();
    }
    if (tells) q.words.push_back(std::move(field));
  }
  return q;
}

}  // namespace vardok
