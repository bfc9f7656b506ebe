#include "tool/vardok-dump/dump_command.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

namespace vardok {

using commonpkg::Error;
using commonpkg::Result;

namespace {

constexpr char kUsage[] =
    R"(Usage: vardok-dump [options] FILE...

Prints the records of message-dump files as JSON lines, one record per line, with the
keys "t" (transaction id), "tm" (nanoseconds since the epoch), "fr" and "to" (module
identifiers), "pc" (0 published, 1 consumed) and "ms" (the message, or null).

FILE is a dump file (msgdump.bin), a rotated file (msgdump.bin.N) or an archive
(msgdump_*.tar.gz); files are read in the order given, archives entry by entry.

Options:
  --tid TID      only records of this transaction id (exact match)
  --from M       only records sent by module M
  --to M         only records addressed to module M
                 M is a number or a name: nm 1, radius 2, honeycomb or hc 3, pppoe 4,
                 coa 5, dhcpproxy 6, fsl 7, tal 8
  --since T      only records at or after T
  --until T      only records before T
                 T is RFC 3339 (2025-03-01T08:00:00Z, 2025-03-01T09:00:00.250+01:00)
                 or nanoseconds since the epoch (1740816000000000000)
  --help         this text

Damaged or truncated data is reported on standard error with the file, the archive
entry and the byte offset; reading goes on at the next intact record.
Exit status: 0 all input intact, 1 damaged input, 2 usage or I/O error.

Examples:
  vardok-dump /var/log/msgdump/msgdump.bin
  vardok-dump --tid 5f0c2a1e-77b3-4c1d-9a57-0b7d4f1e2c3a /var/log/msgdump/msgdump_*.tar.gz
  vardok-dump --from radius --to pppoe --since 2025-03-01T08:00:00Z \
      --until 2025-03-01T09:00:00Z msgdump.bin.3 msgdump.bin
)";

// Collects output and writes it in large blocks.
class Output {
 public:
  explicit Output(int fd) : fd_(fd) { buf_.reserve(kBlock + 4096); }
  std::string* buffer() { return &buf_; }
  Error MaybeFlush() { return buf_.size() >= kBlock ? Flush() : Error(); }
  Error Flush() {
    size_t done = 0;
    while (done < buf_.size()) {
      const ssize_t n = ::write(fd_, buf_.data() + done, buf_.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Error::Sys("write", "", errno);
      done += static_cast<size_t>(n);
    }
    buf_.clear();
    return Error();
  }

 private:
  static constexpr size_t kBlock = 1 << 20;
  int fd_;
  std::string buf_;
};

}  // namespace

std::string Printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f || c == '\\') {
      out += fmt::format("\\x{:02x}", b);
    } else {
      out += c;
    }
  }
  return out;
}

namespace {

void report(int fd, const std::string& text) {
  const std::string line = "vardok-dump: " + text + "\n";
  (void)!::write(fd, line.data(), line.size());  // nothing more to do when stderr fails
}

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

// Days from 1970-01-01 to the given civil date (proleptic Gregorian).
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

}  // namespace

Result<uint16_t> ParseModule(std::string_view text) {
  static constexpr std::pair<std::string_view, uint16_t> kNames[] = {
      {"nm", 1},  {"radius", 2},    {"honeycomb", 3}, {"hc", 3}, {"pppoe", 4},
      {"coa", 5}, {"dhcpproxy", 6}, {"fsl", 7},       {"tal", 8}};
  for (const auto& [name, id] : kNames) {
    if (text == name) return id;
  }
  uint64_t v = 0;
  if (parseDecimal(text, 65535, &v)) return static_cast<uint16_t>(v);
  return Error::Text(
      "unknown module \"" + std::string(text) +
      "\" (want a number or nm, radius, honeycomb, hc, pppoe, coa, dhcpproxy, fsl, tal)");
}

Result<int64_t> ParseTimeArg(std::string_view text) {
  uint64_t ns = 0;
  if (parseDecimal(text, INT64_MAX, &ns)) return static_cast<int64_t>(ns);
  const Error bad = Error::Text("invalid time \"" + std::string(text) +
                                "\" (want RFC 3339 such as 2025-03-01T08:00:00Z, or nanoseconds)");
  auto num = [&](size_t at, size_t len, unsigned* out) {
    uint64_t v = 0;
    if (at + len > text.size() || !parseDecimal(text.substr(at, len), 9999, &v)) return false;
    *out = static_cast<unsigned>(v);
    return true;
  };
  unsigned year, month, day, hour, minute, second;
  if (text.size() < 20 || !num(0, 4, &year) || text[4] != '-' || !num(5, 2, &month) ||
      text[7] != '-' || !num(8, 2, &day) ||
      (text[10] != 'T' && text[10] != 't' && text[10] != ' ') || !num(11, 2, &hour) ||
      text[13] != ':' || !num(14, 2, &minute) || text[16] != ':' || !num(17, 2, &second)) {
    return bad;
  }
  static constexpr unsigned kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12 || day < 1 || day > kDays[month - 1] || hour > 23 || minute > 59 ||
      second > 60) {
    return bad;
  }
  size_t i = 19;
  int64_t fraction = 0;
  if (text[i] == '.') {
    ++i;
    int64_t scale = 100000000;
    const size_t start = i;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
      fraction += (text[i] - '0') * scale;
      scale /= 10;
    }
    if (i == start) return bad;
  }
  int64_t offset = 0;
  if (i < text.size() && (text[i] == 'Z' || text[i] == 'z')) {
    ++i;
  } else if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    unsigned oh, om;
    if (!num(i + 1, 2, &oh) || i + 3 >= text.size() || text[i + 3] != ':' || !num(i + 4, 2, &om) ||
        oh > 23 || om > 59) {
      return bad;
    }
    offset = (text[i] == '+' ? 1 : -1) * static_cast<int64_t>(oh * 3600 + om * 60);
    i += 6;
  } else {
    return bad;
  }
  if (i != text.size()) return bad;
  const int64_t seconds =
      daysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second - offset;
  return seconds * 1000000000 + fraction;
}

bool DumpFilter::Matches(const DumpRecord& rec) const {
  if (tid && rec.tid != *tid) return false;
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

struct Run {
  DumpFilter filter;
  Output out;
  int errFd;
  bool damaged = false;
  bool failed = false;
  Error writeError;

  Run(int outFd, int err) : out(outFd), errFd(err) {}

  // Reads the pairs of one dump file or archive entry; name is what reports call it.
  // False when the source failed.
  bool readDump(ByteSource& src, const std::string& name) {
    const Error err = ReadPairs(
        src,
        [&](const DumpRecord& rec) {
          if (!filter.Matches(rec) || !writeError.ok()) return;
          AppendRecordJson(rec, out.buffer());
          writeError = out.MaybeFlush();
        },
        [&](uint64_t, const std::string& text) {
          damaged = true;
          report(errFd, name + ": " + text);
        });
    if (!err.ok()) {
      if (src.Damaged()) {
        damaged = true;
      } else {
        failed = true;
      }
      report(errFd, name + ": " + err.text());
      return false;
    }
    return true;
  }

  void readFile(const std::string& path) {
    Result<std::unique_ptr<FileSource>> file = FileSource::Open(path);
    if (!file.ok()) {
      failed = true;
      report(errFd, file.error().text());
      return;
    }
    FileSource& src = *file.value();
    Result<std::string> head = src.Peek(2);
    if (!head.ok()) {
      failed = true;
      report(errFd, head.error().text());
      return;
    }
    if (head.value() != "\x1f\x8b") {
      readDump(src, path);
      return;
    }
    GzipSource gz(&src);
    TarReader tar(&gz);
    for (;;) {
      Result<bool> next = tar.Next();
      if (!next.ok()) {
        (tar.Damaged() ? damaged : failed) = true;
        report(errFd, path + ": " + next.error().text());
        return;
      }
      if (!next.value()) return;
      if (!readDump(tar.entry(), path + ":" + Printable(tar.name()))) return;
    }
  }
};

}  // namespace

int RunDump(const std::vector<std::string>& args, int outFd, int errFd) {
  Run run(outFd, errFd);
  std::vector<std::string> files;
  auto usage = [&](const std::string& text) {
    report(errFd, text + " (see vardok-dump --help)");
    return 2;
  };
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--help" || a == "-h") {
      Output help(outFd);
      help.buffer()->append(kUsage);
      return help.Flush().ok() ? 0 : 2;
    }
    if (a == "--") {
      files.insert(files.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
      break;
    }
    if (a.size() < 2 || a.compare(0, 2, "--") != 0) {
      files.push_back(a);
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
      return usage("option " + a + " needs a value");
    }
    if (name == "--tid") {
      run.filter.tid = value;
    } else if (name == "--from" || name == "--to") {
      Result<uint16_t> m = ParseModule(value);
      if (!m.ok()) return usage(name + ": " + m.error().text());
      (name == "--from" ? run.filter.from : run.filter.to) = m.value();
    } else if (name == "--since" || name == "--until") {
      Result<int64_t> t = ParseTimeArg(value);
      if (!t.ok()) return usage(name + ": " + t.error().text());
      (name == "--since" ? run.filter.since : run.filter.until) = t.value();
    } else {
      return usage("unknown option " + name);
    }
  }
  if (files.empty()) return usage("no input files");
  for (const std::string& f : files) {
    run.readFile(f);
    if (!run.writeError.ok()) break;
  }
  if (run.writeError.ok()) run.writeError = run.out.Flush();
  if (!run.writeError.ok()) {
    report(errFd, run.writeError.text());
    return 2;
  }
  if (run.failed) return 2;
  return run.damaged ? 1 : 0;
}

}  // namespace vardok
