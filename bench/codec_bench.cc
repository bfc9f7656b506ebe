// Decoding and encoding of message-dump bodies, against a bare parse of the same bodies
// that visits every value.
#include <benchmark/benchmark.h>
#include <simdjson.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/msgdump_log.h"

namespace {

namespace od = simdjson::ondemand;

// A body of ten records of about 600 bytes each, shaped like the modules' dumps.
std::string makeBody(uint32_t seed) {
  uint32_t x = seed * 2654435761u + 1;
  auto next = [&] {
    x = x * 1664525u + 1013904223u;
    return x >> 8;
  };
  auto hex = [&](int n) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string s;
    for (int i = 0; i < n; ++i) s += kDigits[next() & 15];
    return s;
  };
  auto ip = [&] {
    return std::to_string(10 + next() % 200) + "." + std::to_string(next() % 256) + "." +
           std::to_string(next() % 256) + "." + std::to_string(next() % 256);
  };
  std::string body = "[";
  for (int r = 0; r < 10; ++r) {
    const std::string tid = hex(8) + "-" + hex(4) + "-" + hex(4) + "-" + hex(4) + "-" + hex(12);
    const int from = 1 + next() % 8, to = next() % 9;
    if (r) body += ",";
    body +=
        "{\"t\":\"" + tid + "\",\"tm\":\"17408160" + std::to_string(10000000000ull + next()) +
        "\",\"fr\":" + std::to_string(from) + ",\"to\":" + std::to_string(to) +
        ",\"pc\":" + std::to_string(next() % 2) + ",\"ms\":{\"TID\":\"" + tid +
        "\",\"From\":" + std::to_string(from) + ",\"To\":" + std::to_string(to) +
        ",\"Type\":\"AccessRequest\",\"Session\":{\"Id\":" + std::to_string(next()) +
        ",\"Mac\":\"" + hex(2) + ":" + hex(2) + ":" + hex(2) + ":" + hex(2) + ":" + hex(2) + ":" +
        hex(2) + "\",\"Ipv4\":\"" + ip() + "\",\"Ipv6Prefix\":\"2001:db8:" + hex(4) + ":" + hex(4) +
        "::/56\",\"Vlan\":[" + std::to_string(next() % 4096) + "," + std::to_string(next() % 4096) +
        "],\"Username\":\"user" + std::to_string(next() % 100000) +
        "@isp.example\",\"Active\":true},\"Attributes\":[{\"Name\":\"Framed-IP-Address\",\"Value\":"
        "\"" +
        ip() + "\"},{\"Name\":\"Session-Timeout\",\"Value\":" + std::to_string(next() % 86400) +
        "},{\"Name\":\"Acct-Interim-Interval\",\"Value\":300},{\"Name\":\"Class\",\"Value\":null}],"
        "\"Counters\":{\"InOctets\":" +
        std::to_string(uint64_t(next()) * 1000) +
        ",\"OutOctets\":" + std::to_string(uint64_t(next()) * 977) + ",\"Ratio\":0." +
        std::to_string(next() % 1000) + "},\"Nas\":\"" + ip() +
        "\",\"Retries\":" + std::to_string(next() % 3) + "}}";
  }
  return body + "]";
}

const std::vector<std::string>& bodies() {
  static const std::vector<std::string> kBodies = [] {
    std::vector<std::string> v;
    for (uint32_t i = 0; i < 64; ++i) v.push_back(makeBody(i));
    return v;
  }();
  return kBodies;
}

size_t totalBytes() {
  size_t n = 0;
  for (const std::string& b : bodies()) n += b.size();
  return n;
}

void BM_DecodeEncode(benchmark::State& state) {
  std::vector<commonpkg::MsgdumpLog> logs;
  std::string out;
  size_t records = 0;
  for (auto _ : state) {
    for (const std::string& body : bodies()) {
      if (!commonpkg::DecodeMsgdumpLogs(body, &logs).ok()) state.SkipWithError("decode failed");
      out.clear();
      for (const commonpkg::MsgdumpLog& log : logs) commonpkg::AppendMsgdumpPair(log, &out);
      records += logs.size();
      benchmark::DoNotOptimize(out.data());
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations() * totalBytes()));
  state.counters["records/s"] = benchmark::Counter(double(records), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DecodeEncode);

void BM_DecodeOnly(benchmark::State& state) {
  std::vector<commonpkg::MsgdumpLog> logs;
  size_t records = 0;
  for (auto _ : state) {
    for (const std::string& body : bodies()) {
      if (!commonpkg::DecodeMsgdumpLogs(body, &logs).ok()) state.SkipWithError("decode failed");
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

void BM_BareSimdjsonParse(benchmark::State& state) {
  std::vector<simdjson::padded_string> padded;
  for (const std::string& b : bodies()) padded.emplace_back(b);
  od::parser parser;
  size_t records = 0;
  for (auto _ : state) {
    for (simdjson::padded_string& body : padded) {
      od::document doc = parser.iterate(body).value_unsafe();
      uint64_t sum = 0;
      for (auto e : doc.get_array()) {
        sum += walk(e.value_unsafe());
        ++records;
      }
      benchmark::DoNotOptimize(sum);
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations() * totalBytes()));
  state.counters["records/s"] = benchmark::Counter(double(records), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BareSimdjsonParse);

}  // namespace

BENCHMARK_MAIN();
