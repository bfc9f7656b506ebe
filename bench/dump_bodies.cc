#include "bench/dump_bodies.h"

namespace vardok::bench {

std::string MakeDumpBody(uint32_t seed) {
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

}  // namespace vardok::bench
