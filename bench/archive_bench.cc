// The archive cycle's two costly steps:
//   BM_PackArchive      packs one dump file into a .tar.gz as the cycle does
//                       (input: $VARDOK_BENCH_INPUT; bench/archive_pack.sh sets it and
//                       compares with gzip -6 on the same file);
//   BM_MoveLockHold     moves one rotated file of $VARDOK_BENCH_MIB MiB (default 300)
//                       into a staging directory under the writer's lock. Reports the
//                       move's time, the longest wait of a SaveLogEntry call made
//                       meanwhile (the lock's hold time), and the longest wait of the
//                       same calls in 200 ms without a move before it (scheduling noise).
// Files go to $VARDOK_BENCH_DIR (default /var/tmp), so put it on the file system to measure.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>

#include "tool/vardok/archive.h"
#include "tool/vardok/log_writer.h"

namespace {

std::string env(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? v : fallback;
}

std::string scratchDir() {
  std::string tmpl = env("VARDOK_BENCH_DIR", "/var/tmp") + "/vardok-bench-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) return "";
  return tmpl + "/";
}

void BM_PackArchive(benchmark::State& state) {
  const std::string input = env("VARDOK_BENCH_INPUT", "");
  if (input.empty() || !std::filesystem::exists(input)) {
    state.SkipWithError("set VARDOK_BENCH_INPUT to a dump file");
    return;
  }
  const std::string dir = scratchDir();
  const std::string out = dir + "msgdump_bench.tar.gz";
  for (auto _ : state) {
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    auto gz = vardok::GzipWriter::New(fd, out);
    if (!gz.ok()) {
      state.SkipWithError(gz.error().text().c_str());
      break;
    }
    vardok::TarWriter tar(*gz.value());
    commonpkg::Error e = vardok::addFileToTar(tar, input);
    if (e.ok()) e = tar.Close();
    if (e.ok()) e = gz.value()->Close();
    ::close(fd);
    if (!e.ok()) {
      state.SkipWithError(e.text().c_str());
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(std::filesystem::file_size(input)));
  state.counters["ratio"] = static_cast<double>(std::filesystem::file_size(input)) /
                            static_cast<double>(std::filesystem::file_size(out));
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_PackArchive)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

void BM_MoveLockHold(benchmark::State& state) {
  const int64_t mib = std::atoll(env("VARDOK_BENCH_MIB", "300").c_str());
  const std::string dir = scratchDir();
  std::string block(1 << 20, '\0');
  std::mt19937 rng(7);
  for (char& c : block) c = static_cast<char>('a' + rng() % 16);
  vardok::WriterOptions options;
  options.dir = dir;
  vardok::LogWriter writer(vardok::kDumpFileName, vardok::kDefaultBufferSize,
                           vardok::kDefaultMaxFileSize, options);
  double longestWaitMs = 0, idleWaitMs = 0;
  int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string rotated = dir + vardok::kDumpFileName + ".1";
    {
      const int fd = ::open(rotated.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      for (int64_t i = 0; i < mib; ++i) {
        if (::write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size())) break;
      }
      ::fsync(fd);
      ::close(fd);
    }
    const std::string staging = dir + "temp_" + std::to_string(n++);
    // A consumer storing records meanwhile: its longest call is the lock's hold time.
    std::atomic<bool> done{false};
    std::atomic<int64_t> longestNs{0};
    std::thread consumer([&] {
      const std::vector<commonpkg::MsgdumpLog> none;
      while (!done.load()) {
        const auto t0 = std::chrono::steady_clock::now();
        (void)writer.SaveLogEntry(none);  // stores nothing, takes the lock
        const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                               std::chrono::steady_clock::now() - t0)
                               .count();
        if (ns > longestNs.load()) longestNs.store(ns);
      }
    });
    // The same calls with no move running first: what the machine's scheduling alone
    // makes a call wait, the floor under the figure with the move.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    idleWaitMs = std::max(idleWaitMs, static_cast<double>(longestNs.exchange(0)) / 1e6);
    state.ResumeTiming();
    const commonpkg::Error e = writer.moveRotatedFiles(vardok::kDumpFileName, staging);
    state.PauseTiming();
    done.store(true);
    consumer.join();
    longestWaitMs = std::max(longestWaitMs, static_cast<double>(longestNs.load()) / 1e6);
    std::filesystem::remove_all(staging);
    state.ResumeTiming();
    if (!e.ok()) {
      state.SkipWithError(e.text().c_str());
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (mib << 20));
  state.counters["longest_save_wait_ms"] = longestWaitMs;
  state.counters["idle_longest_save_wait_ms"] = idleWaitMs;
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_MoveLockHold)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
