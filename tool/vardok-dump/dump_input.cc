#include "tool/vardok-dump/dump_input.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <tuple>

#include "tool/vardok-dump/byte_source.h"

namespace vardok {

using commonpkg::Error;
using commonpkg::Result;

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

// Ends the stream early once the sink wants no more records.
class StoppableSource : public ByteSource {
 public:
  StoppableSource(ByteSource& in, const InputSink& sink) : in_(in), sink_(sink) {}
  Result<size_t> Read(char* buf, size_t n) override {
    if (sink_.Stopped()) return size_t{0};
    return in_.Read(buf, n);
  }
  bool Damaged() const override { return in_.Damaged(); }
  bool Growing() const override { return in_.Growing(); }

 private:
  ByteSource& in_;
  const InputSink& sink_;
};

// Reads src while it yields zero bytes: *zeros counts them, and *rest holds what that
// read gave from the first non-zero byte on (empty when src ended first).
Error skipZeros(ByteSource& src, uint64_t* zeros, std::string* rest) {
  *zeros = 0;
  rest->clear();
  char buf[1 << 16];
  for (;;) {
    Result<size_t> got = src.Read(buf, sizeof buf);
    if (!got.ok()) return got.error();
    if (got.value() == 0) return Error();
    const std::string_view chunk(buf, got.value());
    const size_t nonZero = chunk.find_first_not_of('\0');
    if (nonZero == chunk.npos) {
      *zeros += chunk.size();
      continue;
    }
    *zeros += nonZero;
    rest->assign(chunk.substr(nonZero));
    return Error();
  }
}

// A stream whose leading zero bytes were read already: gives them back, then the bytes
// read after them, then the rest of the stream.
class AfterZeros : public ByteSource {
 public:
  AfterZeros(uint64_t zeros, std::string rest, ByteSource* in)
      : zeros_(zeros), rest_(std::move(rest)), in_(in) {}
  Result<size_t> Read(char* buf, size_t n) override {
    if (zeros_ > 0) {
      const size_t k = static_cast<size_t>(std::min<uint64_t>(n, zeros_));
      std::memset(buf, 0, k);
      zeros_ -= k;
      return k;
    }
    if (pos_ < rest_.size()) {
      const size_t k = std::min(n, rest_.size() - pos_);
      std::memcpy(buf, rest_.data() + pos_, k);
      pos_ += k;
      return k;
    }
    return in_->Read(buf, n);
  }
  bool Damaged() const override { return in_->Damaged(); }

 private:
  uint64_t zeros_;
  std::string rest_;
  size_t pos_ = 0;
  ByteSource* in_;
};

}  // namespace

bool ReadStreamPairs(ByteSource& in, const std::string& file, const std::string& entry,
                     InputSink& sink, const std::function<bool()>& quiet, uint64_t base,
                     uint64_t* end) {
  const std::string name =
      entry.empty() ? Printable(file) : Printable(file) + ":" + Printable(entry);
  sink.Source(file, entry, base);
  StoppableSource src(in, sink);
  const Error err = ReadPairs(
      src,
      [&](const DumpRecord& rec) {
        if (end != nullptr) *end = base + rec.offset + rec.length;
        sink.Record(rec);
      },
      [&](uint64_t, const std::string& text) {
        if ((!quiet || !quiet()) && !sink.Stopped()) sink.Damage(name + ": " + text);
      });
  if (err.ok() || sink.Stopped()) return true;
  if (src.Damaged()) {
    sink.Damage(name + ": " + err.text());
  } else {
    sink.Failure(name + ": " + err.text());
  }
  return false;
}

std::string_view CompressionOf(std::string_view head) {
  if (head.substr(0, 2) == "\x1f\x8b") return "gzip";
  if (head.size() >= 4 && head.substr(0, 3) == "BZh" && head[3] >= '1' && head[3] <= '9') {
    return "bzip2";
  }
  if (head.substr(0, 6) == std::string_view("\xfd"
                                            "7zXZ\0",
                                            6))
    return "xz";
  if (head.substr(0, 4) == "\x28\xb5\x2f\xfd") return "zstd";
  return {};
}

namespace {

// Reads and drops n bytes of src; false when it ends or fails first.
bool discard(ByteSource& src, uint64_t n) {
  char buf[1 << 14];
  while (n > 0) {
    Result<size_t> got = src.Read(buf, static_cast<size_t>(std::min<uint64_t>(n, sizeof buf)));
    if (!got.ok() || got.value() == 0) return false;
    n -= got.value();
  }
  return true;
}

}  // namespace

namespace {

// Damage reported as such, any other failure as a failure.
void reportError(InputSink& sink, bool damaged, const std::string& text) {
  damaged ? sink.Damage(text) : sink.Failure(text);
}

// The file of path, or standard input; none after telling *result or the sink why.
std::unique_ptr<FileSource> openInput(const std::string& path, InputSink& sink,
                                      const ReadOptions& options, InputRead* result) {
  if (path == kStdinName) return FileSource::Borrow(options.stdinFd, "standard input");
  Result<std::unique_ptr<FileSource>> opened = FileSource::Open(path);
  if (opened.ok()) return std::move(opened.value());
  struct stat st;
  if (options.missingOk && ::lstat(path.c_str(), &st) != 0 && errno == ENOENT) {
    result->missing = true;
  } else {
    sink.Failure(Printable(opened.error().text()));
  }
  return nullptr;
}

// A plain dump file from options.from on; notes in *result what tells it again as an
// archive entry.
void readPlain(ByteSource& src, const FileSource& file, const std::string& path, InputSink& sink,
               const ReadOptions& options, InputRead* result) {
  struct stat st;
  if (path != kStdinName && ::fstat(file.fd(), &st) == 0) {
    result->plain = true;
    result->dev = st.st_dev;
    result->ino = st.st_ino;
  }
  result->end = options.from;
  ReadStreamPairs(src, path, "", sink, nullptr, options.from, &result->end);
  if (result->plain) {
    // The start of a dump file never changes: it is only appended to.
    result->head.resize(static_cast<size_t>(std::min<uint64_t>(kHeadBytes, result->end)));
    const ssize_t got = ::pread(file.fd(), result->head.data(), result->head.size(), 0);
    result->head.resize(got > 0 ? static_cast<size_t>(got) : 0);
  }
}

// A gzip stream whose first block is no tar header: a compressed dump file. A zero first
// block is an empty archive only when the whole stream is zero blocks: a dump file whose
// head a crash zero-filled starts the same way, and its records after the zeros are read
// and the zeros reported as damage.
void readCompressedDump(PeekSource& inner, const GzipSource& gz, std::string_view first,
                        const std::string& path, InputSink& sink) {
  if (first.size() < 512 || first.find_first_not_of('\0') != first.npos) {
    ReadStreamPairs(inner, path, "", sink);
    return;
  }
  uint64_t zeros = 0;
  std::string rest;
  if (Error err = skipZeros(inner, &zeros, &rest); !err.ok()) {
    reportError(sink, gz.Damaged(), Printable(path) + ": " + err.text());
    return;
  }
  if (rest.empty() && zeros % 512 == 0) return;  // an empty archive
  AfterZeros data(zeros, std::move(rest), &inner);
  ReadStreamPairs(data, path, "", sink);
}

// The entries of an archive, each after what options.readBefore says was read of it.
void readEntries(TarReader& tar, const std::string& path, InputSink& sink,
                 const ReadOptions& options) {
  const std::string name = Printable(path);
  for (;;) {
    Result<bool> next = tar.Next();
    if (!next.ok()) {
      reportError(sink, tar.Damaged(), name + ": " + next.error().text());
      return;
    }
    if (!next.value()) return;
    uint64_t skip = 0;
    PeekSource entry(&tar.entry());
    if (options.readBefore) {
      Result<std::string_view> entryHead =
          entry.Peek(static_cast<size_t>(std::min<uint64_t>(kHeadBytes, tar.size())));
      if (entryHead.ok()) skip = options.readBefore(tar.name(), entryHead.value(), tar.size());
      if (skip >= tar.size()) continue;
      if (skip > 0 && !discard(entry, skip)) {
        sink.Damage(name + ":" + Printable(tar.name()) + ": tar archive ends early");
        return;
      }
    }
    if (!ReadStreamPairs(entry, path, tar.name(), sink, nullptr, skip) || sink.Stopped()) return;
  }
}

}  // namespace

InputRead ReadInput(const std::string& path, InputSink& sink, const ReadOptions& options) {
  InputRead result;
  std::unique_ptr<FileSource> file = openInput(path, sink, options, &result);
  if (!file) return result;
  file->CountInto(options.bytesRead);
  const std::string name = Printable(path);
  if (options.from > 0) {
    if (::lseek(file->fd(), static_cast<off_t>(options.from), SEEK_SET) < 0) {
      sink.Failure(Printable(Error::Sys("seek", path, errno).text()));
      return result;
    }
    readPlain(*file, *file, path, sink, options, &result);
    return result;
  }
  PeekSource head(file.get());
  Result<std::string_view> magic = head.Peek(6);
  if (!magic.ok()) {
    sink.Failure(name + ": " + magic.error().text());
    return result;
  }
  const std::string_view compression = CompressionOf(magic.value());
  if (compression.empty()) {
    readPlain(head, *file, path, sink, options, &result);
    return result;
  }
  if (compression != "gzip") {
    sink.Failure(fmt::format("{}: {}-compressed data is not supported; decompress it first", name,
                             compression));
    return result;
  }
  GzipSource gz(&head);
  PeekSource inner(&gz);
  Result<std::string_view> block = inner.Peek(512);
  if (!block.ok()) {
    reportError(sink, gz.Damaged(), name + ": " + block.error().text());
  } else if (!IsTarHeader(block.value())) {
    readCompressedDump(inner, gz, block.value(), path, sink);
  } else {
    TarReader tar(&inner);
    readEntries(tar, path, sink, options);
  }
  return result;
}

namespace {

// A decimal number of at most 18 digits.
bool decimal(std::string_view s, uint64_t* out) {
  if (s.empty() || s.size() > 18) return false;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  *out = v;
  return true;
}

// Splits "<stamp>[_<k>]" into the stamp and the suffix k (0 without one).
std::pair<std::string_view, uint64_t> stampAndSuffix(std::string_view name) {
  uint64_t suffix = 0;
  if (const size_t us = name.find('_');
      us != std::string_view::npos && decimal(name.substr(us + 1), &suffix)) {
    return {name.substr(0, us), suffix};
  }
  return {name, 0};
}

// The staged copies of a staging directory that no whole archive holds and whose
// move into it was finished, as (number, name). A copy is held by an archive when the
// "archived" marker names it and the archive named on the marker's first line exists.
std::vector<std::pair<uint64_t, std::string>> unarchivedCopies(const std::string& dump,
                                                               const std::string& staging) {
  std::vector<std::pair<uint64_t, std::string>> copies;
  DIR* d = ::opendir(staging.c_str());
  if (d == nullptr) return copies;
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(d)) names.emplace_back(e->d_name);
  ::closedir(d);
  std::sort(names.begin(), names.end());
  std::vector<std::string> held;
  if (Result<std::unique_ptr<FileSource>> marker = FileSource::Open(staging + "/archived");
      marker.ok()) {
    std::string text;
    char buf[4096];
    for (;;) {
      Result<size_t> got = marker.value()->Read(buf, sizeof buf);
      if (!got.ok() || got.value() == 0) break;
      text.append(buf, got.value());
    }
    std::vector<std::string> lines;
    for (size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) {
      lines.push_back(text.substr(at, nl - at));
    }
    struct stat st;
    if (!lines.empty() && lines[0].find('/') == std::string::npos &&
        ::stat((dump + lines[0]).c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      held.assign(lines.begin() + 1, lines.end());
    }
  }
  constexpr std::string_view kRotated = "msgdump.bin.";
  for (const std::string& n : names) {
    uint64_t num = 0;
    if (n.compare(0, kRotated.size(), kRotated) != 0 ||
        !decimal(std::string_view(n).substr(kRotated.size()), &num)) {
      continue;
    }
    if (std::binary_search(names.begin(), names.end(), n + ".pending")) continue;
    if (std::find(held.begin(), held.end(), n) != held.end()) continue;
    struct stat st;
    if (::stat((staging + "/" + n).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    copies.emplace_back(num, n);
  }
  return copies;
}

}  // namespace

std::string StagingStamp(const std::string& path) {
  constexpr std::string_view kStaging = "temp_";
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return "";
  const size_t parent = path.rfind('/', slash - 1);
  const std::string_view dir =
      std::string_view(path).substr(parent == std::string::npos ? 0 : parent + 1,
                                    parent == std::string::npos ? slash : slash - parent - 1);
  if (dir.substr(0, kStaging.size()) != kStaging) return "";
  const std::string_view stamp = stampAndSuffix(dir.substr(kStaging.size())).first;
  uint64_t ignored = 0;
  return decimal(stamp, &ignored) ? std::string(stamp) : "";
}

Result<std::vector<std::string>> ListDumpDirectory(const std::string& dir, Staged staged) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return Error::Sys("open", dir, errno);
  const std::string prefix = dir.empty() || dir.back() == '/' ? dir : dir + "/";
  // Sort key: group (archives and staging directories, rotated files, the dump file),
  // then the stamp and suffix of an archive or staging directory, an archive before the
  // staging directory of the same name, and the number of a rotated file or staged copy.
  using Key = std::tuple<int, std::string, uint64_t, int, uint64_t, std::string>;
  std::vector<Key> found;
  // errno is cleared before each readdir: the stat of a name that vanished meanwhile sets
  // it, and only readdir's own failure counts.
  for (errno = 0; const dirent* e = ::readdir(d); errno = 0) {
    const std::string_view n = e->d_name;
    struct stat st;
    if (::stat((prefix + e->d_name).c_str(), &st) != 0) continue;
    constexpr std::string_view kArchive = "msgdump_", kSuffix = ".tar.gz", kDump = "msgdump.bin",
                               kStaging = "temp_";
    uint64_t n2 = 0;
    if (S_ISDIR(st.st_mode)) {
      if (staged == Staged::kRead && n.substr(0, kStaging.size()) == kStaging) {
        const auto [stamp, suffix] = stampAndSuffix(n.substr(kStaging.size()));
        if (decimal(stamp, &n2)) {
          for (auto& [num, name] : unarchivedCopies(prefix, prefix + std::string(n))) {
            found.emplace_back(0, std::string(stamp), suffix, 1, num, std::string(n) + "/" + name);
          }
        }
      }
      continue;
    }
    if (!S_ISREG(st.st_mode)) continue;
    if (n.size() > kArchive.size() + kSuffix.size() && n.substr(0, kArchive.size()) == kArchive &&
        n.substr(n.size() - kSuffix.size()) == kSuffix) {
      const auto [stamp, suffix] =
          stampAndSuffix(n.substr(kArchive.size(), n.size() - kArchive.size() - kSuffix.size()));
      found.emplace_back(0, std::string(stamp), suffix, 0, 0, std::string(n));
    } else if (n.size() > kDump.size() + 1 && n.substr(0, kDump.size() + 1) == "msgdump.bin." &&
               decimal(n.substr(kDump.size() + 1), &n2)) {
      found.emplace_back(1, "", n2, 0, 0, std::string(n));
    } else if (n == kDump) {
      found.emplace_back(2, "", 0, 0, 0, std::string(n));
    }
  }
  const int readErr = errno;
  ::closedir(d);
  if (readErr != 0) return Error::Sys("read", dir, readErr);
  std::sort(found.begin(), found.end());
  std::vector<std::string> paths;
  for (const Key& k : found) paths.push_back(prefix + std::get<5>(k));
  return paths;
}

}  // namespace vardok
