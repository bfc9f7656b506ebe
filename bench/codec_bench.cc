// Decoding and encoding of message-dump bodies, against the frozen reference decoder
// (bench/oracle) and against bare parses of the same bodies: simdjson's DOM, and its
// on-demand API visiting every value.
#include <benchmark/benchmark.h>
#include <simdjson.h>
#include <time.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "bench/dump_bodies.h"
#include "bench/oracle/frozen_codec.h"
#include "common/msgdump_log.h"

namespace {

namespace od = simdjson::ondemand;

// The bodies as the bus delivers them, with spare room behind each, which the decoders
// are told of (as the consumers do), so that they parse each body where it lies.
const std::vector<std::string>& bodies() {
  static const std::vector<std::string> kBodies = [] {
    std::vector<std::string> v;
    for (uint32_t i = 0; i < 64; ++i) {
      v.push_back(vardok::bench::MakeDumpBody(i));
      v.back().reserve(v.back().size() + commonpkg::kDecodePadding);
    }
    return v;
  }();
  return kBodies;
}

size_t totalBytes() {
  size_t n = 0;
  for (const std::string& b : bodies()) n += b.size();
  return n;
}

using DecodeFn = commonpkg::Error (*)(std::string_view, std::vector<commonpkg::MsgdumpLog>*,
                                      size_t);

// Decodes body with decode and encodes its records into *out; the number of records.
size_t decodeEncode(benchmark::State& state, const std::string& body,
                    std::vector<commonpkg::MsgdumpLog>* logs, std::string* out,
                    DecodeFn decode = commonpkg::DecodeMsgdumpLogs) {
  if (!decode(body, logs, body.capacity()).ok()) state.SkipWithError("decode failed");
  out->clear();
  for (const commonpkg::MsgdumpLog& log : *logs) commonpkg::AppendMsgdumpPair(log, out);
  benchmark::DoNotOptimize(out->data());
  return logs->size();
}

void BM_DecodeEncode(benchmark::State& state) {
  std::vector<commonpkg::MsgdumpLog> logs;
  std::string out;
  size_t records = 0;
  for (auto _ : state) {
    for (const std::string& body : bodies()) records += decodeEncode(state, body, &logs, &out);
  }
  state.SetBytesProcessed(int64_t(state.iterations() * totalBytes()));
  state.counters["records/s"] = benchmark::Counter(double(records), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DecodeEncode);

void BM_FrozenDecodeEncode(benchmark::State& state) {
  std::vector<commonpkg::MsgdumpLog> logs;
  std::string out;
  size_t records = 0;
  for (auto _ : state) {
    for (const std::string& body : bodies()) {
      records += decodeEncode(state, body, &logs, &out, vardok::bench::frozen::DecodeMsgdumpLogs);
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations() * totalBytes()));
  state.counters["records/s"] = benchmark::Counter(double(records), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FrozenDecodeEncode);

void BM_DecodeOnly(benchmark::State& state) {
  std::vector<commonpkg::MsgdumpLog> logs;
  size_t records = 0;
  for (auto _ : state) {
    for (const std::string& body : bodies()) {
      if (!commonpkg::DecodeMsgdumpLogs(body, &logs, body.capacity()).ok()) {
        state.SkipWithError("decode failed");
      }
      records += logs.size();
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations() * totalBytes()));
  state.counters["records/s"] = benchmark::Counter(double(records), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DecodeOnly);

// Touches every value: strings unescaped, numbers converted, literals checked.
uint64_t walk(od::value v) {
  uint64_t sum = 0;
  switch (v.type().value_unsafe()) {
    case od::json_type::array:
      for (auto e : v.get_array()) sum += walk(e.value_unsafe());
      return sum + 1;
    case od::json_type::object:
      for (auto f : v.get_object()) {
        sum += f.unescaped_key().value_unsafe().size();
        sum += walk(f.value().value_unsafe());
      }
      return sum + 1;
    case od::json_type::number:
      return static_cast<uint64_t>(v.get_double().value_unsafe() != 0);
    case od::json_type::string:
      return v.get_string().value_unsafe().size();
    case od::json_type::boolean:
      return v.get_bool().value_unsafe();
    case od::json_type::null:
      return v.is_null().value_unsafe();
  }
  return sum;
}

// Parses body and walks every record; the number of records.
size_t bareParse(od::parser& parser, simdjson::padded_string& body) {
  od::document doc = parser.iterate(body).value_unsafe();
  uint64_t sum = 0;
  size_t records = 0;
  for (auto e : doc.get_array()) {
    sum += walk(e.value_unsafe());
    ++records;
  }
  benchmark::DoNotOptimize(sum);
  return records;
}

// Parses body into simdjson's DOM; the number of records.
size_t domParse(simdjson::dom::parser& parser, const simdjson::padded_string& body) {
  simdjson::dom::element doc = parser.parse(body).value_unsafe();
  const size_t records = doc.get_array().value_unsafe().size();
  benchmark::DoNotOptimize(records);
  return records;
}

std::vector<simdjson::padded_string> paddedBodies() {
  std::vector<simdjson::padded_string> padded;
  for (const std::string& b : bodies()) padded.emplace_back(b);
  return padded;
}

void BM_BareSimdjsonParse(benchmark::State& state) {
  std::vector<simdjson::padded_string> padded = paddedBodies();
  od::parser parser;
  size_t records = 0;
  for (auto _ : state) {
    for (simdjson::padded_string& body : padded) records += bareParse(parser, body);
  }
  state.SetBytesProcessed(int64_t(state.iterations() * totalBytes()));
  state.counters["records/s"] = benchmark::Counter(double(records), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BareSimdjsonParse);

void BM_BareDomParse(benchmark::State& state) {
  std::vector<simdjson::padded_string> padded = paddedBodies();
  simdjson::dom::parser parser;
  size_t records = 0;
  for (auto _ : state) {
    for (simdjson::padded_string& body : padded) records += domParse(parser, body);
  }
  state.SetBytesProcessed(int64_t(state.iterations() * totalBytes()));
  state.counters["records/s"] = benchmark::Counter(double(records), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BareDomParse);

// Both of the above on each body in turn, each timed on its own: the two see the same
// machine from one microsecond to the next, so their ratio holds steady even where other
// load makes each figure swing. "ratio" is the decoder's speed over the bare parse's.
void BM_DecodeEncodeOverBareParse(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  std::vector<simdjson::padded_string> padded = paddedBodies();
  od::parser parser;
  std::vector<commonpkg::MsgdumpLog> logs;
  std::string out;
  Clock::duration bare{}, ours{};
  for (auto _ : state) {
    for (size_t i = 0; i < padded.size(); ++i) {
      const Clock::time_point t0 = Clock::now();
      bareParse(parser, padded[i]);
      const Clock::time_point t1 = Clock::now();
      decodeEncode(state, bodies()[i], &logs, &out);
      const Clock::time_point t2 = Clock::now();
      bare += t1 - t0;
      ours += t2 - t1;
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations() * totalBytes()));
  state.counters["ratio"] =
      std::chrono::duration<double>(bare).count() / std::chrono::duration<double>(ours).count();
}
BENCHMARK(BM_DecodeEncodeOverBareParse);

// The CPU time of the calling thread: unlike the wall clock, it does not count the time
// that other processes on a busy machine take the core away.
std::chrono::nanoseconds threadCpuTime() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

// The decoder, the frozen reference decoder and a bare DOM parse, each over all the
// bodies in turn, taking turns at going first, each timed by the thread's CPU time.
// Reports each one's nanoseconds per record, "speedup" (the frozen decoder's time over
// the decoder's, both with the encoding) and "overDom" (the decoder's time over the DOM
// parse's).
void BM_DecodeEncodePaired(benchmark::State& state) {
  std::vector<simdjson::padded_string> padded = paddedBodies();
  simdjson::dom::parser dom;
  std::vector<commonpkg::MsgdumpLog> logs;
  std::string out;
  std::chrono::nanoseconds ours{}, frozen{}, bare{};
  size_t records = 0;
  size_t round = 0;
  for (auto _ : state) {
    for (size_t k = 0; k < 3; ++k) {
      const std::chrono::nanoseconds t0 = threadCpuTime();
      switch ((round + k) % 3) {
        case 0:
          for (const std::string& body : bodies())
            records += decodeEncode(state, body, &logs, &out);
          ours += threadCpuTime() - t0;
          break;
        case 1:
          for (const std::string& body : bodies()) {
            decodeEncode(state, body, &logs, &out, vardok::bench::frozen::DecodeMsgdumpLogs);
          }
          frozen += threadCpuTime() - t0;
          break;
        default:
          for (simdjson::padded_string& body : padded) domParse(dom, body);
          bare += threadCpuTime() - t0;
          break;
      }
    }
    ++round;
  }
  auto perRecord = [&](std::chrono::nanoseconds d) { return double(d.count()) / double(records); };
  state.counters["ns_ours"] = perRecord(ours);
  state.counters["ns_frozen"] = perRecord(frozen);
  state.counters["ns_dom"] = perRecord(bare);
  state.counters["speedup"] = perRecord(frozen) / perRecord(ours);
  state.counters["overDom"] = perRecord(ours) / perRecord(bare);
}
BENCHMARK(BM_DecodeEncodePaired);

}  // namespace

BENCHMARK_MAIN();
