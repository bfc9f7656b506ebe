// The dump log writer under load: deliveries of ten realistic records stored through
// SaveLogEntry, with the production buffer size and flushes (fsync included) to a real
// file, from one and from several consumers; and the part of a store that holds the
// writer's lock, next to the encoding done before it.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/msgdump_log.h"
#include "tool/vardok/log_writer.h"

namespace vardok {
namespace {

// Ten records as a gateway module dumps them: a UUID transaction identifier, a
// nanosecond time and a message body of a dozen members.
std::vector<commonpkg::MsgdumpLog> Delivery() {
  std::string body = "[";
  for (int i = 0; i < 10; ++i) {
    if (i > 0) body += ",";
    body += R"({"t":"3f2a9c4e-8b1d-4e6f-a7c2-5d9e0b1f7a3)" + std::to_string(i) +
            R"(","tm":"170000000012345678)" + std::to_string(i) +
            R"(","fr":4,"to":2,"pc":1,"ms":{"TID":"3f2a9c4e-8b1d-4e6f-a7c2-5d9e0b1f7a30",)"
            R"("From":4,"To":2,"Type":"Access-Request","SessionId":"0a0b0c0d00001234",)"
            R"("UserName":"subscriber0042@isp.example","NasPort":1234,"Vlan":[100,2001],)"
            R"("CallingStationId":"00:11:22:33:44:55","Framed":{"Ip":"10.1.2.3","Mtu":1492},)"
            R"("Retries":0,"Accounting":true}})";
  }
  body += "]";
  std::vector<commonpkg::MsgdumpLog> logs;
  if (!commonpkg::DecodeMsgdumpLogs(body, &logs).ok()) ::abort();
  return logs;
}

size_t EncodedSize(const std::vector<commonpkg::MsgdumpLog>& logs) {
  std::string out;
  for (const auto& log : logs) commonpkg::AppendMsgdumpPair(log, &out);
  return out.size();
}

// A scratch directory under base, removed with everything in it at scope end.
struct ScratchDir {
  explicit ScratchDir(const char* base) {
    std::string tmpl = std::string(base) + "/vardok-bench-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) ::abort();
    path = tmpl + "/";
  }
  ~ScratchDir() { std::filesystem::remove_all(path); }
  std::string path;
};

const char* DiskDir() {
  const char* t = ::getenv("TMPDIR");
  return t && *t ? t : "/var/tmp";
}

// Stores with the production limits, each flush appending and fsyncing a real file.
void BM_SaveLogEntryToFile(benchmark::State& state) {
  static ScratchDir* dir = nullptr;
  static LogWriter* writer = nullptr;
  if (state.thread_index() == 0) {
    dir = new ScratchDir(DiskDir());
    WriterOptions options;
    options.dir = dir->path;
    writer = new LogWriter(kDumpFileName, kDefaultBufferSize, 64 << 20, options);
  }
  const std::vector<commonpkg::MsgdumpLog> logs = Delivery();
  const size_t bytes = EncodedSize(logs);
  for (auto _ : state) {
    if (!writer->SaveLogEntry(logs).ok()) state.SkipWithError("store failed");
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(logs.size()));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes));
  if (state.thread_index() == 0) {
    (void)writer->Close();
    delete writer;
    delete dir;
  }
}
BENCHMARK(BM_SaveLogEntryToFile)->UseRealTime()->Threads(1)->Threads(8);

// Encoding alone: the part of a store done before the lock is taken.
void BM_EncodeDelivery(benchmark::State& state) {
  const std::vector<commonpkg::MsgdumpLog> logs = Delivery();
  std::string out;
  for (auto _ : state) {
    out.clear();
    for (const auto& log : logs) commonpkg::AppendMsgdumpPair(log, &out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(logs.size()));
}
BENCHMARK(BM_EncodeDelivery);

// A whole store with no flush due; minus BM_EncodeDelivery it is what a store costs
// under the lock. The buffer is emptied to a memory file system outside the timing.
void BM_SaveLogEntryNoFlush(benchmark::State& state) {
  ScratchDir dir("/dev/shm");
  WriterOptions options;
  options.dir = dir.path;
  LogWriter writer(kDumpFileName, int64_t{1} << 40, int64_t{1} << 40, options);
  const std::vector<commonpkg::MsgdumpLog> logs = Delivery();
  int64_t n = 0;
  for (auto _ : state) {
    if (!writer.SaveLogEntry(logs).ok()) state.SkipWithError("store failed");
    if (++n % 4096 == 0) {
      state.PauseTiming();
      (void)writer.Close();
      std::filesystem::remove(dir.path + kDumpFileName);
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(logs.size()));
}
BENCHMARK(BM_SaveLogEntryNoFlush);

}  // namespace
}  // namespace vardok

BENCHMARK_MAIN();
