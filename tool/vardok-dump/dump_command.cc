#include "tool/vardok-dump/dump_command.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "tool/vardok-dump/byte_source.h"
#include "tool/vardok-dump/dump_directory.h"
#include "tool/vardok-dump/dump_sink.h"
#include "tool/vardok-dump/fresh_memory.h"
#include "tool/vardok-dump/index_builder.h"
#include "tool/vardok-dump/indexed_search.h"
#include "tool/vardok-dump/line_output.h"
#include "tool/vardok-dump/ordered_output.h"
#include "tool/vardok-dump/part_pool.h"
#include "tool/vardok-dump/record_format.h"

namespace vardok {

using commonpkg::Error;
using commonpkg::Result;

std::string LocalTimeText(int64_t nanos) { return TimeText(nanos, true); }

// Both must be terminals: progress goes to standard error, but would mix with records on the same
// screen or be pointless in a log if only one of them were.
bool ProgressWanted(int outFd, int errFd) { return ::isatty(outFd) == 1 && ::isatty(errFd) == 1; }

namespace {

// "12.3 MiB"
std::string sizeText(uint64_t bytes) {
  static constexpr std::string_view kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  double v = static_cast<double>(bytes);
  size_t u = 0;
  // Stops at the last unit, so huge sizes stay in TiB instead of running off the table. 1536
  // becomes 1.5 KiB; anything below 1024 is printed as a whole number of bytes.
  while (v >= 1024 && u + 1 < std::size(kUnits)) {
    v /= 1024;
    ++u;
  }
  return u == 0 ? fmt::format("{} B", bytes) : fmt::format("{:.1f} {}", v, kUnits[u]);
}

void report(int fd, const std::string& text) {
  (void)WriteAll(fd, "vardok-dump: " + text + "\n");  // nothing more to do when stderr fails
}

// Why path cannot be followed, or empty when it can: standard input and compressed files
// never grow by flushes, and a file in a missing directory never appears.
std::string whyNotFollowable(const std::string& path) {
  if (path == kStdinName) return "--follow cannot follow standard input";
  const std::string name = Printable(path);
  // msgdump.bin.N, beside the dump file or in a staging directory.
  const std::string_view base = std::string_view(path).substr(path.rfind('/') + 1);
  // The min keeps substr from throwing when the name is shorter than the 12 characters of the
  // prefix. "msgdump.bin.2" leaves "2" and is refused, "msgdump.bin" leaves nothing and goes on,
  // and "msgdump.bin.old" is not all digits and goes on as well.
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
  // Only the directory has to exist. The file itself may be missing, since --follow waits for it
  // to appear.
  if (::stat(dir.c_str(), &st) != 0) {
    return "--follow cannot follow " + name + ": " +
           Printable(Error::Sys("stat", dir, errno).text());
  }
  if (!S_ISDIR(st.st_mode))
    return "--follow cannot follow " + name + ": " + dir + " is no directory";
  // Looks at the first bytes to catch compressed data under a name without ".gz". Failing to open
  // or read the file is no reason to refuse here, as it may not exist yet.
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

// The files to read: the inputs, with each directory listed (its files in time order),
// and for each file the directory that listed it and its place there.
struct Inputs {
  std::vector<std::string> paths;
  std::vector<DirectoryRead> dirs;
  std::vector<std::pair<size_t, size_t>> listedBy;  // (directory, position), or SIZE_MAX
  bool failed = false;

  bool Listed(size_t i) const { return listedBy[i].first != SIZE_MAX; }
};

Inputs listInputs(const DumpOptions& options, int errFd) {
  Inputs inputs;
  for (const std::string& in : options.inputs) {
    struct stat st;
    if (in == kStdinName || ::stat(in.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      inputs.paths.push_back(in);
    } else if (options.follow) {
      inputs.paths.push_back(in + (in.back() == '/' ? "" : "/") + "msgdump.bin");
    } else if (Result<std::vector<std::string>> files = ListDumpDirectory(in, Staged::kRead);
               !files.ok()) {
      report(errFd, Printable(files.error().text()));
      inputs.failed = true;
    } else if (files.value().empty()) {
      report(errFd,
             Printable(in) + ": no dump files here (msgdump.bin, msgdump.bin.N, msgdump_*.tar.gz)");
    } else {
      for (size_t k = 0; k < files.value().size(); ++k) {
        inputs.listedBy.resize(inputs.paths.size(), {SIZE_MAX, 0});
        inputs.listedBy.emplace_back(inputs.dirs.size(), k);
        inputs.paths.push_back(files.value()[k]);
      }
      inputs.dirs.emplace_back(in, files.value());
    }
  }
  inputs.listedBy.resize(inputs.paths.size(), {SIZE_MAX, 0});
  return inputs;
}

// --follow: the one file, its last lines and then what is flushed to it.
int follow(const DumpOptions& options, const DumpEnv& env, const Inputs& inputs) {
  if (const std::string why = whyNotFollowable(inputs.paths[0]); !why.empty()) {
    report(env.errFd, why);
    return 2;
  }
  LineOutput lines(env.outFd, options.limits);
  OrderedOutput output(lines, env.errFd);
  CommandSink sink(options, output, lines, 0, true);
  FollowInput(inputs.paths[0], sink, env.follow);
  sink.Finish();
  output.Release();
  if (Error err = output.error(); !err.ok()) {
    report(env.errFd, err.text());
    return 2;
  }
  return inputs.failed || sink.failed() ? 2 : sink.damaged() ? 1 : 0;
}

// Whether searches may use the indexes in dir; says why not where that is news.
bool indexesUsable(const DumpOptions& options, const std::string& dir, const IndexQuery& query,
                   int errFd) {
  if (options.noIndex || dir.empty() || query.Empty()) return false;
  struct stat st;
  if (!options.indexDir && ::stat(dir.c_str(), &st) != 0 && errno == ENOENT) {
    // No index was built yet: nothing to say, as the directory named by default has no
    // other use.
    return false;
  }
  if (Error err = CheckIndexDirectory(dir); !err.ok()) {
    report(errFd, "index directory " + Printable(dir) + " not used (" + Printable(err.text()) +
                      "); scanning instead");
    return false;
  }
  return true;
}

// One search over the inputs: several read at once into the ordered output, through
// their indexes where those serve, then what archive cycles moved meanwhile.
class Search {
 public:
  Search(const DumpOptions& options, const DumpEnv& env, Inputs& inputs, std::string indexDir,
         IndexQuery query, bool useIndex)
      : options_(options),
        env_(env),
        inputs_(inputs),
        indexDir_(std::move(indexDir)),
        useIndex_(useIndex),
        query_(std::move(query)),
        jobs_(options.jobs ? options.jobs
              : env.jobs   ? env.jobs
                           : std::max(1u, std::thread::hardware_concurrency())),
        lines_(env.outFd, options.limits),
        output_(lines_, env.errFd),
        pool_(jobs_),
        reads_(inputs.paths.size()) {}

  // Returns the exit status.
  int Run() {
    startProgress();
    {
      // With an index, readers that have no input left help read the blocks of the others.
      const size_t workers = useIndex_ ? jobs_ : std::min<size_t>(jobs_, inputs_.paths.size());
      std::vector<std::jthread> threads;
      for (size_t w = 1; w < workers; ++w) threads.emplace_back([this] { work(); });
      work();
    }
    settle();
    return finish();
  }

 private:
  // Shows the bytes read of the inputs' total, and the inputs done, on a terminal.
  void startProgress() {
    if (!env_.terminal.value_or(ProgressWanted(env_.outFd, env_.errFd))) return;
    for (const std::string& in : inputs_.paths) {
      struct stat st;
      if (in != kStdinName && ::stat(in.c_str(), &st) == 0)
        totalBytes_ += static_cast<uint64_t>(st.st_size);
    }
    progress_ = std::jthread([this](std::stop_token stop) {
      std::mutex m;
      std::condition_variable_any cv;
      std::unique_lock lock(m);
      if (cv.wait_for(lock, stop, env_.progressDelay, [] { return false; })) return;
      while (!stop.stop_requested()) {
        output_.Progress(fmt::format("vardok-dump: {} of {} read, {} of {} files done",
                                     sizeText(bytesRead_.load()), sizeText(totalBytes_),
                                     inputsDone_.load(), inputs_.paths.size()));
        if (cv.wait_for(lock, stop, env_.progressEvery, [] { return false; })) break;
      }
    });
  }

  // Reads input index from path into the output.
  InputRead readOne(size_t index, const std::string& path, const ReadOptions& given) {
    CommandSink sink(options_, output_, lines_, index, false);
    ReadOptions o = given;
    o.bytesRead = &bytesRead_;
    InputRead read;
    // A rotated file listed by a directory is scanned: if a cycle moves it during the
    // read, what was read of it must be known to skip it in the archive.
    const bool indexable =
        useIndex_ && o.from == 0 && !o.readBefore && (!o.missingOk || path.ends_with(".tar.gz"));
    if (!lines_.Full() &&
        !(indexable && SearchIndexed(path, query_, indexDir_, sink, &pool_, size_t{jobs_} * 2))) {
      read = ReadInput(path, sink, o);
    }
    ++inputsDone_;
    if (sink.withoutWords()) oldIndexes_ = true;
    sink.Finish();
    if (sink.damaged()) damaged_ = true;
    if (sink.failed()) inputFailed_ = true;
    if (options_.count) {
      commonpkg::MutexLock lock(&countsMu_);
      for (const auto& [hour, row] : sink.counts()) {
        for (size_t c = 0; c < kColumns; ++c) counts_[hour][c] += row[c];
      }
    }
    return read;
  }

  // One reader: takes the next input until none is left, then helps the others.
  void work() {
    for (;;) {
      pool_.Begin();
      const size_t i = next_++;
      if (i >= inputs_.paths.size()) {
        pool_.End();
        break;
      }
      ReadOptions o;
      o.stdinFd = env_.stdinFd;
      o.missingOk = inputs_.Listed(i);
      reads_[i] = readOne(i, inputs_.paths[i], o);
      if (env_.afterInput) env_.afterInput(i);
      pool_.End();
    }
    pool_.Serve();
  }

  // Archive cycles that ran meanwhile: what they moved is read from their archives.
  void settle() {
    size_t index = inputs_.paths.size();
    for (size_t i = 0; i < inputs_.paths.size(); ++i) {
      if (inputs_.Listed(i)) {
        inputs_.dirs[inputs_.listedBy[i].first].Read(inputs_.listedBy[i].second, reads_[i]);
      }
    }
    for (DirectoryRead& dir : inputs_.dirs) {
      if (lines_.Full()) break;
      dir.Settle(
          [&](const std::string& path, const ReadOptions& o) { return readOne(index++, path, o); },
          [&](const std::string& text, bool failure) {
            output_.WriteErr("vardok-dump: " + text + "\n");
            if (failure) inputs_.failed = true;
          },
          env_.settle);
    }
  }

  int finish() {
    if (progress_.joinable()) {
      progress_.request_stop();
      progress_.join();
      output_.Progress("");
    }
    if (oldIndexes_) {
      output_.WriteErr(
          "vardok-dump: indexes built before they held the words of records were read in "
          "part or scanned; vardok-dump --index adds the words and speeds up this search\n");
    }
    output_.Release();
    Error err = output_.error();
    if (err.ok() && options_.count) {
      commonpkg::MutexLock lock(&countsMu_);  // the readers are done: taken for the checks
      err = WriteAll(env_.outFd, CountTable(counts_, options_.format.localTime));
    }
    if (!err.ok()) {
      report(env_.errFd, err.text());
      return 2;
    }
    if (inputs_.failed || inputFailed_) return 2;
    return damaged_ ? 1 : 0;
  }

  const DumpOptions& options_;
  const DumpEnv& env_;
  Inputs& inputs_;
  const std::string indexDir_;
  const bool useIndex_;
  const IndexQuery query_;
  const unsigned jobs_;
  LineOutput lines_;
  OrderedOutput output_;
  PartPool pool_;
  std::vector<InputRead> reads_;  // by input, each written by the reader that read it
  std::atomic<size_t> next_{0};
  std::atomic<bool> damaged_{false}, inputFailed_{false}, oldIndexes_{false};
  commonpkg::Mutex countsMu_;
  Counts counts_ GUARDED_BY(countsMu_);
  std::atomic<uint64_t> bytesRead_{0};
  std::atomic<size_t> inputsDone_{0};
  uint64_t totalBytes_ = 0;
  std::jthread progress_;  // last: stopped before the rest goes
};

}  // namespace

int RunDump(const std::vector<std::string>& args, const DumpEnv& env) {
  DumpOptions options;
  if (Error err = ParseDumpArgs(args, env.now ? env.now : NowNanos(), &options); !err.ok()) {
    report(env.errFd, err.text() + " (see vardok-dump --help)");
    return 2;
  }
  if (options.help) return WriteAll(env.outFd, kDumpUsage).ok() ? 0 : 2;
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
  Inputs inputs = listInputs(options, env.errFd);
  if (options.follow) return follow(options, env, inputs);
  IndexQuery query = IndexQueryOf(options.filter);
  const bool useIndex = indexesUsable(options, indexDir, query, env.errFd);
  return Search(options, env, inputs, indexDir, std::move(query), useIndex).Run();
}

}  // namespace vardok
