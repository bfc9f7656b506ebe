// Reading a large dump file back: parsing and checking every pair, then printing each
// record as a JSON line.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "common/msgdump_log.h"
#include "tool/vardok-dump/dump_reader.h"

namespace {

using vardok::MemorySource;

// About 32 MB of records shaped like the modules' dumps.
const std::string& dumpFile() {
  static const std::string kFile = [] {
    std::string one;
    for (int i = 0; i < 10; ++i) {
      const std::string body =
          R"([{"t":"5f0c2a1e-77b3-4c1d-9a57-0b7d4f1e2c3)" + std::to_string(i) +
          R"(","tm":"1740816000123456789","fr":2,"to":4,"pc":1,"ms":{"TID":"5f0c2a1e-77b3-4c1d-9a57-0b7d4f1e2c3a",)"
          R"("From":2,"To":4,"Type":"AccessRequest","Session":{"Id":7731,"Mac":"02:1a:3b:4c:5d:6e",)"
          R"("Ipv4":"10.20.30.40","Ipv6Prefix":"2001:db8:12:3400::/56","Vlan":[100,2001],)"
          R"("Username":"user41@isp.example","Active":true},"Attributes":[{"Name":"Framed-IP-Address",)"
          R"("Value":"10.20.30.40"},{"Name":"Session-Timeout","Value":86400},{"Name":"Class","Value":null}],)"
          R"("Counters":{"InOctets":123456789012,"OutOctets":98765432,"Ratio":0.731},"Retries":0}}])";
      std::vector<commonpkg::MsgdumpLog> logs;
      (void)commonpkg::DecodeMsgdumpLogs(body, &logs);  // a fixed, valid body
      for (const auto& log : logs) commonpkg::AppendMsgdumpPair(log, &one);
    }
    std::string file;
    while (file.size() < (32u << 20)) file += one;
    return file;
  }();
  return kFile;
}

void BM_ReadPairs(benchmark::State& state) {
  const bool print = state.range(0) != 0;
  size_t records = 0;
  std::string out;
  for (auto _ : state) {
    MemorySource src(dumpFile());
    const commonpkg::Error err = vardok::ReadPairs(
        src,
        [&](const vardok::DumpRecord& rec) {
          ++records;
          if (!print) return;
          vardok::AppendRecordJson(rec, &out);
          if (out.size() > (1u << 20)) out.clear();
        },
        [&](uint64_t, const std::string&) { state.SkipWithError("damage"); });
    if (!err.ok()) state.SkipWithError("read failed");
  }
  state.SetBytesProcessed(int64_t(state.iterations() * dumpFile().size()));
  state.counters["records/s"] = benchmark::Counter(double(records), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ReadPairs)->Arg(0)->Arg(1)->ArgName("print")->Unit(benchmark::kMillisecond);

// A 60 MiB pair of many small values (a list of texts), then a 100 kB piece of it cut
// short and 5,000 small pairs, read whole and in 64 KiB reads: both must take about the
// same time, linear in the size.
const std::string& longPairFile() {
  static const std::string kFile = [] {
    std::string body = R"([{"t":"long","ms":{"l":[)";
    while (body.size() < (60u << 20)) body += R"("abcdefghijklmnopqrstuvwxyz0123456789",)";
    body += R"("end"]}}])";
    std::vector<commonpkg::MsgdumpLog> logs;
    (void)commonpkg::DecodeMsgdumpLogs(body, &logs);  // a fixed, valid body
    std::string file;
    commonpkg::AppendMsgdumpPair(logs[0], &file);
    file += file.substr(0, 100000);
    for (int i = 0; i < 5000; ++i) {
      commonpkg::MsgdumpLog small;
      small.Tid = "t" + std::to_string(i);
      commonpkg::AppendMsgdumpPair(small, &file);
    }
    return file;
  }();
  return kFile;
}

void BM_ReadLongPairAndResync(benchmark::State& state) {
  const size_t chunk = state.range(0) == 0 ? SIZE_MAX : size_t(state.range(0));
  size_t records = 0, damage = 0;
  for (auto _ : state) {
    MemorySource src(longPairFile(), chunk);
    const commonpkg::Error err = vardok::ReadPairs(
        src, [&](const vardok::DumpRecord&) { ++records; },
        [&](uint64_t, const std::string&) { ++damage; });
    if (!err.ok()) state.SkipWithError("read failed");
  }
  const auto runs = static_cast<size_t>(state.iterations());
  if (records != 5001 * runs || damage != runs) {
    state.SkipWithError("wrong records");
  }
  state.SetBytesProcessed(int64_t(state.iterations() * longPairFile().size()));
}
BENCHMARK(BM_ReadLongPairAndResync)
    ->Arg(0)
    ->Arg(64 << 10)
    ->ArgName("chunk")
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
