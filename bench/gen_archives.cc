// Writes a week of archives as the archive cycle leaves them, fast: dump records of the
// eight modules (about 600 bytes each, as a gateway dumping 1,000 records a second
// writes 50 GiB a day), each transaction id made as the modules make them (instance,
// local time to the second, a number below 9999) and seen in two to six records spread
// over up to five minutes. Each transaction is of one subscriber out of a population of
// 250,000, whose identifiers (MAC, IPv4 and IPv6 address, user name, session id, port)
// every record of it carries, so that a subscriber appears many times over a week; the
// counters and times that change in every record give the data the entropy of real
// dumps (they pack about 5.5 to 1). Each archive holds six hours in rotated files of at
// most 300 MiB, gzip level 6 like the service's packer. Also writes tids.txt (ids
// present, one per line), subscribers.txt (MAC and user name of subscribers present, one
// pair per line) and span.txt (the first and last "tm").
// usage: gen_archives OUT_DIR TOTAL_MIB ARCHIVES [SEED]
#include <fmt/format.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <queue>
#include <string>
#include <thread>
#include <vector>

namespace {

// Makes synthetic dump records in MessagePack and writes them as gzipped tar archives, several
// archives at once on separate threads. Within an archive, transactions start at random moments
// and put their records into a queue ordered by time; each record taken from it is encoded into
// the current tar entry, which goes to the gzip stream once it is large enough. The random
// generator is seeded from the archive's number, so the contents do not depend on which thread
// makes it. Sampled ids are kept per archive and written out after the threads have ended.
constexpr const char* kModules[] = {"nm",  "radius",    "hc",  "pppoe",
                                    "coa", "dhcpproxy", "fsl", "tal"};
constexpr const char* kKinds[] = {"PADI",
                                  "PADO",
                                  "PADR",
                                  "PADS",
                                  "Access-Request",
                                  "Access-Accept",
                                  "Accounting-Request",
                                  "CoA-Request",
                                  "DHCPDISCOVER",
                                  "DHCPACK",
                                  "SessionUp",
                                  "SessionDown"};
constexpr int64_t kArchiveSpan = int64_t{6} * 3600 * 1000000000;  // six hours, in ns
constexpr int64_t kStart = 1740787200LL * 1000000000;             // 2025-03-01T00:00:00Z
constexpr size_t kEntryLimit = size_t{300} << 20;

// A counter stepped by an odd constant, its value then mixed by shifts and multiplications
// (SplitMix64). Neighbouring seeds still give unrelated sequences, which the seeds of neighbouring
// archives rely on.
struct Rng {
  uint64_t s;
  uint64_t operator()() {
    uint64_t z = (s += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
  }
  uint64_t below(uint64_t n) { return (*this)() % n; }
};

// Appends a MessagePack string with the shortest header for its length, most significant byte
// first: 300 bytes start with da 01 2c. At most 16 bits of length are written, so s must stay
// below 65,536 bytes.
void text(std::string* out, std::string_view s) {
  if (s.size() < 32) {
    out->push_back(static_cast<char>(0xa0 | s.size()));
  } else if (s.size() < 256) {
    out->push_back('\xd9');
    out->push_back(static_cast<char>(s.size()));
  } else {
    out->push_back('\xda');
    out->push_back(static_cast<char>(s.size() >> 8));
    out->push_back(static_cast<char>(s.size()));
  }
  out->append(s);
}

void number(std::string* out, double d) {
  uint64_t bits;
  std::memcpy(&bits, &d, 8);
  out->push_back('\xcb');
  for (int i = 7; i >= 0; --i) out->push_back(static_cast<char>(bits >> (8 * i)));
}

void u16(std::string* out, uint16_t v) {
  out->push_back('\xcd');
  out->push_back(static_cast<char>(v >> 8));
  out->push_back(static_cast<char>(v));
}

constexpr uint64_t kSubscribers = 250000;

struct Pending {
  int64_t time;
  std::string tid;
  int module;
  uint64_t subscriber;
  // With std::greater this makes the priority queue hand out the earliest time first; equal times
  // come in no set order.
  bool operator>(const Pending& o) const { return time > o.time; }
};

// The identifiers of a subscriber, the same in every record of theirs.
struct Subscriber {
  std::string mac, ipv4, ipv6, user, port, session, cls;
  double vlan;

  static Subscriber Of(uint64_t n) {
    Rng r{n * 0x632be59bd9b4e019ull + 12345};
    Subscriber s;
    s.mac = fmt::format("02:{:02x}:{:02x}:{:02x}:{:02x}:{:02x}", r.below(256), r.below(256),
                        r.below(256), r.below(256), r.below(256));
    s.ipv4 = fmt::format("100.{}.{}.{}", 64 + n / 65536 % 64, n / 256 % 256, n % 256);
    s.ipv6 = fmt::format("2001:db8:{:x}:{:x}::/64", n / 4096, n % 4096 * 16);
    s.user = fmt::format("sub{:08}@isp.example", r.below(100000000));
    s.port = fmt::format("eth{}/{}/{}:{}.{}", n / 64 % 4, n / 256 % 16, n % 48, 100 + n % 3900,
                         n / 4096 % 4096);
    s.session = fmt::format("{:016x}", r());
    s.cls = fmt::format("{:08x}", r.below(1ull << 32));
    s.vlan = static_cast<double>(100 + r.below(3900));
    return s;
  }
};

std::string subscriberLine(uint64_t n) {
  const Subscriber s = Subscriber::Of(n);
  return s.mac + " " + s.user;
}

void record(std::string* out, Rng& rng, const Pending& p) {
  const int fr = p.module;
  const int to = static_cast<int>(rng.below(9));
  const Subscriber sub = Subscriber::Of(p.subscriber);
  out->push_back('\x86');
  text(out, "t");
  text(out, p.tid);
  text(out, "tm");
  text(out, std::to_string(p.time));
  text(out, "fr");
  u16(out, static_cast<uint16_t>(fr));
  text(out, "to");
  u16(out, static_cast<uint16_t>(to));
  text(out, "pc");
  out->push_back('\xcc');
  out->push_back(static_cast<char>(rng.below(2)));
  text(out, "ms");
  out->push_back('\x8e');  // fourteen members
  text(out, "TID");
  text(out, p.tid);
  text(out, "From");
  number(out, fr);
  text(out, "To");
  number(out, to);
  text(out, "Type");
  text(out, kKinds[rng.below(std::size(kKinds))]);
  text(out, "SessionId");
  number(out, static_cast<double>(p.subscriber % 64000));
  text(out, "MAC");
  text(out, sub.mac);
  text(out, "IPv4");
  text(out, sub.ipv4);
  text(out, "IPv6");
  text(out, sub.ipv6);
  text(out, "User-Name");
  text(out, sub.user);
  text(out, "Vlan");
  number(out, sub.vlan);
  text(out, "Module");
  text(out, kModules[fr - 1]);
  text(out, "Event-Time");
  number(out, static_cast<double>(p.time / 1000000));
  text(out, "Delay");
  number(out, static_cast<double>(rng.below(1000)) / 100);
  text(out, "Attributes");
  out->push_back('\x97');  // seven texts
  text(out, "Framed-Protocol=PPP");
  text(out, "Service-Type=Framed-User");
  text(out, "Acct-Session-Id=" + sub.session);
  text(out, "NAS-Port-Id=" + sub.port);
  text(out, "Class=" + sub.cls);
  text(out, fmt::format("Acct-Input-Octets={} Acct-Output-Octets={}", rng.below(1ull << 32),
                        rng.below(1ull << 32)));
  static constexpr const char* kStatus[] = {"Start", "Interim-Update", "Interim-Update", "Stop"};
  text(out, fmt::format("Acct-Status-Type={} NAS-Identifier=bng01.pop3.isp.example",
                        kStatus[rng.below(4)]));
  out->append("\xa2$$", 3);
}

void tarHeader(std::string* out, const std::string& name, uint64_t size) {
  char h[512] = {};
  std::snprintf(h, 100, "%s", name.c_str());
  std::snprintf(h + 100, 8, "%07o", 0600);
  std::snprintf(h + 108, 8, "%07o", 0);
  std::snprintf(h + 116, 8, "%07o", 0);
  std::snprintf(h + 124, 12, "%011llo", static_cast<unsigned long long>(size));
  std::snprintf(h + 136, 12, "%011llo", 1740787200ull);
  // The checksum is taken with its own field counted as eight spaces, so they must be in place
  // before the sum, and the digits may go in only after it.
  std::memset(h + 148, ' ', 8);
  h[156] = '0';
  std::memcpy(h + 257, "ustar", 6);
  std::memcpy(h + 263, "00", 2);
  unsigned sum = 0;
  for (unsigned char c : h) sum += c;
  std::snprintf(h + 148, 8, "%06o", sum);
  out->append(h, 512);
}

// The records of one archive's six hours.
void writeArchive(const std::string& dir, int k, uint64_t bytes, uint64_t seed,
                  std::vector<std::string>* sample, std::vector<uint64_t>* subscribers) {
  Rng rng{seed * 1000 + static_cast<uint64_t>(k)};
  const int64_t begin = kStart + k * kArchiveSpan, end = begin + kArchiveSpan;
  // Four records of about 600 bytes per transaction on average.
  const double perNs = static_cast<double>(bytes) / 600.0 / 4.0 / static_cast<double>(kArchiveSpan);
  std::priority_queue<Pending, std::vector<Pending>, std::greater<Pending>> due;
  char stamp[32];
  const std::string path =
      fmt::format("{}/msgdump_202503{:02}{:02}00.tar.gz", dir, 1 + k / 4, (k % 4) * 6);
  gzFile gz = gzopen(path.c_str(), "wb6");
  if (gz == nullptr) std::abort();
  gzbuffer(gz, 1 << 20);
  std::string entry, header;
  int entries = 0;
  auto flush = [&] {
    if (entry.empty()) return;
    header.clear();
    tarHeader(&header, fmt::format("msgdump.bin.{}", ++entries), entry.size());
    entry.resize((entry.size() + 511) / 512 * 512, '\0');
    gzwrite(gz, header.data(), static_cast<unsigned>(header.size()));
    for (size_t at = 0; at < entry.size(); at += 1u << 30) {
      gzwrite(gz, entry.data() + at,
              static_cast<unsigned>(std::min(entry.size() - at, size_t{1} << 30)));
    }
    entry.clear();
  };
  double next = static_cast<double>(begin);
  for (;;) {
    // New transactions arrive at random; their later records are due minutes apart.
    while (next < static_cast<double>(end) &&
           (due.empty() || next <= static_cast<double>(due.top().time))) {
      const int64_t t = static_cast<int64_t>(next);
      const time_t secs = static_cast<time_t>(t / 1000000000);
      struct tm utc;
      gmtime_r(&secs, &utc);
      std::strftime(stamp, sizeof stamp, "%Y%m%d%H%M%S", &utc);
      const int module = 1 + static_cast<int>(rng.below(8));
      Pending p{
          t, fmt::format("{}{}-{}-{}", kModules[module - 1], rng.below(2), stamp, rng.below(9999)),
          module, rng.below(kSubscribers)};
      const int more = 1 + static_cast<int>(rng.below(5));
      for (int i = 0; i < more; ++i) {
        due.push({t + static_cast<int64_t>(rng.below(300'000'000'000)), p.tid,
                  1 + static_cast<int>(rng.below(8)), p.subscriber});
      }
      if (rng.below(2000) == 0) {
        sample->push_back(p.tid);
        subscribers->push_back(p.subscriber);
      }
      due.push(p);
      const double u = static_cast<double>(rng.below(1u << 30) + 1) / static_cast<double>(1u << 30);
      next += -std::log(u) / perNs;
    }
    if (due.empty()) break;
    Pending p = due.top();
    due.pop();
    if (p.time >= end) continue;  // the next archive's; dropped
    record(&entry, rng, p);
    if (entry.size() >= kEntryLimit) flush();
  }
  flush();
  const std::string zeros(1024, '\0');
  gzwrite(gz, zeros.data(), static_cast<unsigned>(zeros.size()));
  if (gzclose(gz) != Z_OK) std::abort();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: gen_archives OUT_DIR TOTAL_MIB ARCHIVES [SEED]\n");
    return 2;
  }
  const std::string dir = argv[1];
  const uint64_t total = std::stoull(argv[2]) << 20;
  const int count = std::stoi(argv[3]);
  const uint64_t seed = argc > 4 ? std::stoull(argv[4]) : 1;
  std::vector<std::vector<std::string>> samples(static_cast<size_t>(count));
  std::vector<std::vector<uint64_t>> subscribers(static_cast<size_t>(count));
  std::atomic<int> next{0};
  auto work = [&] {
    for (int k = next++; k < count; k = next++) {
      writeArchive(dir, k, total / static_cast<uint64_t>(count), seed,
                   &samples[static_cast<size_t>(k)], &subscribers[static_cast<size_t>(k)]);
    }
  };
  {
    std::vector<std::jthread> threads;
    for (unsigned w = 1; w < std::max(1u, std::thread::hardware_concurrency()); ++w)
      threads.emplace_back(work);
    work();
  }
  std::FILE* tids = std::fopen((dir + "/tids.txt").c_str(), "w");
  for (const auto& s : samples) {
    for (const std::string& t : s) std::fprintf(tids, "%s\n", t.c_str());
  }
  std::fclose(tids);
  std::FILE* subs = std::fopen((dir + "/subscribers.txt").c_str(), "w");
  for (const auto& s : subscribers) {
    for (const uint64_t n : s) std::fprintf(subs, "%s\n", subscriberLine(n).c_str());
  }
  std::fclose(subs);
  std::FILE* span = std::fopen((dir + "/span.txt").c_str(), "w");
  std::fprintf(span, "%lld %lld\n", static_cast<long long>(kStart),
               static_cast<long long>(kStart + count * kArchiveSpan));
  std::fclose(span);
  return 0;
}
