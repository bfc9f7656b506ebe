// What the tests of the search index share: runs of the command with and without an
// index, indexing with small blocks, generated dump data with subscribers, and a
// directory as the archive cycle leaves it, damaged in every way a search must report.
#pragma once

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/msgdump_log.h"
#include "testing/test_support.h"
#include "tool/vardok-dump/dump_command.h"
#include "tool/vardok-dump/index_builder.h"
#include "tool/vardok-dump/indexed_search.h"

namespace vardok {
namespace testing {

// Small blocks and close access points, so that a few hundred kilobytes make many.
inline const IndexSettings kSmall{8 << 10, 32 << 10};

struct Outcome {
  int status;
  std::string out;
  std::string err;
  bool operator==(const Outcome&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const Outcome& o) {
  return os << "status " << o.status << "\nstdout " << o.out.size() << " bytes\nstderr:\n" << o.err;
}

inline Outcome runTool(const TempDir& dir, const std::vector<std::string>& args,
                       unsigned jobs = 2) {
  const std::string outPath = dir.path() + "stdout", errPath = dir.path() + "stderr";
  const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  DumpEnv env;
  env.outFd = out;
  env.errFd = err;
  env.jobs = jobs;
  const int status = RunDump(args, env);
  ::close(out);
  ::close(err);
  return {status, ReadFile(outPath), ReadFile(errPath)};
}

inline int index(const TempDir& dir, const std::vector<std::string>& inputs, const std::string& idx,
                 std::string* err = nullptr) {
  const std::string errPath = dir.path() + "index-stderr";
  const int fd = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const int status = RunIndexCommand(inputs, idx, 2, fd, kSmall);
  ::close(fd);
  if (err != nullptr) *err = ReadFile(errPath);
  return status;
}

// The query q over file, once through the indexes in idx and once scanned.
struct IndexedAndScanned {
  Outcome indexed, scanned;
};
inline IndexedAndScanned runBothWays(const TempDir& dir, const std::vector<std::string>& q,
                                     const std::string& idx, const std::string& file) {
  std::vector<std::string> indexed = q, scanned = q;
  indexed.insert(indexed.end(), {"--index-dir", idx, file});
  scanned.insert(scanned.end(), {"--no-index", file});
  IndexedAndScanned r;
  r.scanned = runTool(dir, scanned);
  r.indexed = runTool(dir, indexed);
  return r;
}

// Dump data as the modules make it: transaction ids of an instance, the time and a
// number, each in one to five records a few minutes apart, sent between the eight
// modules and a few others.
struct Generated {
  std::string bytes;
  std::vector<std::string> tids;  // of the records, in order
  int64_t first = 0, last = 0;    // "tm" range
};

inline Generated generate(uint64_t seed, size_t records, int64_t start) {
  std::mt19937_64 rng(seed);
  Generated g;
  std::vector<std::pair<std::string, int>> open;  // ids still to appear, and how often
  int64_t t = start;
  g.first = t;
  for (size_t i = 0; i < records; ++i) {
    t += static_cast<int64_t>(rng() % 200'000'000);
    commonpkg::MsgdumpLog log;
    if (!open.empty() && rng() % 3 != 0) {
      const size_t k = rng() % open.size();
      log.Tid = open[k].first;
      if (--open[k].second == 0) open.erase(open.begin() + static_cast<std::ptrdiff_t>(k));
    } else {
      log.Tid = fmt::format("radius{}-20250301{:06}-{}", rng() % 3, rng() % 240000, rng() % 9999);
      if (const int more = static_cast<int>(rng() % 5); more > 0) open.emplace_back(log.Tid, more);
    }
    log.Time = rng() % 97 == 0 ? "not a time" : std::to_string(t);
    log.From = static_cast<uint16_t>(rng() % 10 == 0 ? 300 + rng() % 3 : 1 + rng() % 8);
    log.To = static_cast<uint16_t>(rng() % 9);
    log.Porc = static_cast<uint8_t>(rng() % 2);
    std::string hex;
    for (size_t n = rng() % 160; n > 0; --n) hex += "0123456789abcdef"[rng() % 16];
    // Half the records name one of a few dozen subscribers, as a gateway's dumps do.
    std::string subscriber;
    if (const uint64_t sub = rng() % 80; sub < 40) {
      subscriber = fmt::format(
          R"(,"User-Name":"Sub{}@ISP.example","Session":{{"MAC":"02:00:5e:00:00:{:02x}",)"
          R"("IP":["100.64.0.{}","seen at port {}"]}},"Vlan":{},"Rate":{}.5)",
          sub, sub, sub, sub % 7, 100 + sub % 4, sub % 9);
    }
    log.Message = commonpkg::MsgdumpMessage::FromJson(R"({"Type":"PADI","Blob":")" + hex + "\"" +
                                                      subscriber + "}")
                      .value();
    commonpkg::AppendMsgdumpPair(log, &g.bytes);
    g.tids.push_back(log.Tid);
  }
  g.last = t;
  return g;
}

// A directory of what the archive cycle leaves: an archive of two rotated files, the
// first damaged in its middle and the second cut inside its last record, with a second
// gzip member of records appended, a rotated file with damage, and the live dump file.
struct Logs {
  TempDir dir;
  std::string logs = dir.path() + "logs/";
  std::string idx = dir.path() + "index";
  std::vector<std::string> tids;
  int64_t first = 0, last = 0;

  Logs() {
    std::filesystem::create_directories(logs);
    std::filesystem::create_directories(dir.path() + "stage");
    Generated a = generate(1, 3000, 1740816000000000000);
    Generated b = generate(2, 3000, a.last);
    Generated c = generate(3, 2000, b.last);
    Generated live = generate(4, 100, c.last);
    a.bytes.insert(a.bytes.size() / 2, "damage\x86\xa1t in the middle");
    b.bytes.resize(b.bytes.size() - 7);
    c.bytes.insert(c.bytes.size() / 3, std::string(300, '\x86'));
    dir.Write("stage/msgdump.bin.1", a.bytes);
    dir.Write("stage/msgdump.bin.2", b.bytes);
    EXPECT_EQ(std::system(("tar -czf " + logs + "msgdump_202503010800.tar.gz -C " + dir.path() +
                           "stage msgdump.bin.1 msgdump.bin.2")
                              .c_str()),
              0);
    dir.Write("stage/appended", generate(5, 40, c.last).bytes);
    EXPECT_EQ(std::system(("gzip -n -f " + dir.path() + "stage/appended").c_str()), 0);
    dir.Write("logs/msgdump_202503010800.tar.gz",
              dir.Read("logs/msgdump_202503010800.tar.gz") + dir.Read("stage/appended.gz"));
    dir.Write("logs/msgdump.bin.1", c.bytes);
    dir.Write("logs/msgdump.bin", live.bytes);
    for (const Generated* g : {&a, &b, &c, &live})
      tids.insert(tids.end(), g->tids.begin(), g->tids.end());
    first = a.first;
    last = live.last;
  }
};

// Rewrites the file at path with change applied to its bytes.
inline void changeByte(const std::string& path, void (*change)(std::string&)) {
  std::string bytes = ReadFile(path);
  change(bytes);
  std::FILE* f = std::fopen(path.c_str(), "w");
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
}

}  // namespace testing
}  // namespace vardok
