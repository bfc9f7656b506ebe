// The real service under faults: killed while writing, a full disk, and a broker that
// goes away, comes back or freezes. Each test says what may be lost and checks that
// nothing else is.
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/bus.h"
#include "gtest/gtest.h"
#include "testing/config_standin.h"
#include "testing/notify_socket.h"
#include "testing/service_process.h"
#include "testing/tcp_proxy.h"
#include "testing/tmpfs.h"

namespace vardok {
namespace {

using namespace std::chrono_literals;
using testing::ConfigStandIn;
using testing::eventually;
using testing::kSanitized;
using testing::NotifySocket;
using testing::ScopedVhost;
using testing::ServiceProcess;
using testing::TcpProxy;
using testing::TempDir;
using testing::TmpfsMount;

constexpr int kKeys = 8;

std::map<std::string, std::string> serviceEnv(const std::string& uri) {
  return {{"RABBITMQ", uri}, {"SERVICE", "vardok"}, {"ID", "1"}};
}

// The service has declared and consumes its queues once its n-th configuration
// request reached the stand-in.
bool waitReady(const ConfigStandIn& cm, int n) {
  return eventually([&] { return cm.requests() >= n; }, 30s);
}

off_t fileSize(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// "<phase>-<key>-<seq>": records carry their queue and their place in it.
std::string tidOf(const std::string& phase, int key, int seq) {
  return phase + "-" + std::to_string(key) + "-" + std::to_string(seq);
}

// Publishes dumps to the service's queues over a connection of its own.
class Publisher {
 public:
  explicit Publisher(const std::string& uri) {
    auto conn = commonpkg::Connection::Dial(uri);
    if (!conn.ok()) throw std::runtime_error(conn.error().text());
    conn_ = std::move(conn).value();
    auto ch = conn_->OpenChannel();
    if (!ch.ok()) throw std::runtime_error(ch.error().text());
    ch_ = ch.value();
  }

  // One dump of count records for queue MD_<key+1>, sequence numbers from first on;
  // each record's message carries pad bytes.
  commonpkg::Error Publish(const std::string& phase, int key, int first, int count,
                           size_t pad = 0) {
    std::string body = "[";
    for (int i = 0; i < count; ++i) {
      if (i > 0) body += ",";
      body += R"({"t":")" + tidOf(phase, key, first + i) +
              R"(","tm":"1740816000000000000","fr":1,"to":2,"pc":0,"ms":{"p":")" +
              std::string(pad, 'x') + R"("}})";
    }
    body += "]";
    return commonpkg::Publish(*ch_, "exgeDrovnDirect", "MD_" + std::to_string(key + 1), body);
  }

 private:
  std::unique_ptr<commonpkg::Connection> conn_;
  commonpkg::Channel* ch_ = nullptr;
};

// What vardok-dump reads from some files: the transaction ids in order, its damage
// reports and its exit status.
struct DumpRead {
  std::vector<std::string> tids;
  std::vector<std::string> reports;
  int exitCode = -1;
};

DumpRead readDump(const std::vector<std::string>& files) {
  TempDir out;
  std::string cmd = testing::VardokDumpBinary();
  for (const std::string& f : files) cmd += " '" + f + "'";
  cmd += " >" + out.path() + "out 2>" + out.path() + "err";
  const int status = ::system(cmd.c_str());
  DumpRead read;
  read.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  std::ifstream lines(out.path() + "out");
  std::string line;
  const std::string head = R"({"t":")";
  while (std::getline(lines, line)) {
    if (line.rfind(head, 0) != 0) {
      read.tids.push_back("?" + line.substr(0, 40));
      continue;
    }
    read.tids.push_back(line.substr(head.size(), line.find('"', head.size()) - head.size()));
  }
  std::istringstream err(out.Read("err"));
  while (std::getline(err, line)) read.reports.push_back(line);
  return read;
}

// The offset a damage report names ("... at byte N: ...").
std::string byteOf(const std::string& report) {
  const size_t at = report.find(" at byte ");
  if (at == std::string::npos) return "";
  return report.substr(at, report.find(':', at) - at);
}

// Per phase and key, the sequence numbers read, in file order.
using Sequences = std::map<std::string, std::map<int, std::vector<int>>>;

Sequences sequencesOf(const std::vector<std::string>& tids) {
  Sequences seqs;
  for (const std::string& tid : tids) {
    const size_t a = tid.find('-');
    const size_t b = tid.find('-', a + 1);
    if (a == std::string::npos || b == std::string::npos) {
      seqs["unknown"][0].push_back(0);
      continue;
    }
    seqs[tid.substr(0, a)][std::stoi(tid.substr(a + 1, b - a - 1))].push_back(
        std::stoi(tid.substr(b + 1)));
  }
  return seqs;
}

// Whether seq is exactly 0, 1, ..., n-1.
bool isPrefix(const std::vector<int>& seq) {
  for (size_t i = 0; i < seq.size(); ++i) {
    if (seq[i] != static_cast<int>(i)) return false;
  }
  return true;
}

// Whether seq rises strictly: no record twice, none out of order.
bool rises(const std::vector<int>& seq) {
  for (size_t i = 1; i < seq.size(); ++i) {
    if (seq[i] <= seq[i - 1]) return false;
  }
  return true;
}

TEST(ServiceFaults, SigkillWhileWritingKeepsEveryCompletePairAndTheRestartAppendsReadably) {
  // May be lost: the records in memory at the kill (deliveries held, at most a 1 KiB
  // buffer) and a pair the kill cut in two. Not lost: every pair complete in the file,
  // and everything published once the restarted service consumes.
  ScopedVhost vhost;
  ConfigStandIn cm(vhost.Uri(), R"({"max-buff-size":1,"max-file-size":300})");
  ServiceProcess svc(serviceEnv(vhost.Uri()));
  svc.Start();
  ASSERT_TRUE(waitReady(cm, 1)) << svc.Stderr();
  const std::string dump = svc.DumpDir() + "msgdump.bin";

  Publisher pub(vhost.Uri());
  std::atomic<bool> stop{false};
  std::thread publisher([&] {
    // About 2500 records a second, well within what 1 KiB flushes with fsync can store,
    // so no record outlives the queues' 5 s TTL.
    for (int seq = 0; !stop.load(); seq += 10) {
      for (int key = 0; key < kKeys; ++key) (void)pub.Publish("pre", key, seq, 10);
      std::this_thread::sleep_for(30ms);
    }
  });
  const bool grew = eventually([&] { return fileSize(dump) >= (256 << 10); }, 30s);
  svc.Signal(SIGKILL);
  ASSERT_TRUE(svc.WaitExit(10s));
  stop = true;
  publisher.join();
  ASSERT_TRUE(grew) << svc.Stderr();

  DumpRead killed = readDump({dump});
  if (killed.reports.empty()) {
    // The kill fell between two writes: cut the last pair as a kill inside a write would.
    ASSERT_EQ(::truncate(dump.c_str(), fileSize(dump) - 5), 0);
    killed = readDump({dump});
  }
  ASSERT_EQ(killed.reports.size(), 1u) << ::testing::PrintToString(killed.reports);
  EXPECT_EQ(killed.exitCode, 1);
  const Sequences before = sequencesOf(killed.tids);
  ASSERT_EQ(before.size(), 1u);
  for (const auto& [key, seq] : before.at("pre")) {
    EXPECT_TRUE(isPrefix(seq)) << "key " << key << ": " << ::testing::PrintToString(seq);
  }

  // The restart appends after the torn pair.
  svc.Start();
  ASSERT_TRUE(waitReady(cm, 2)) << svc.Stderr();
  constexpr int kPerKey = 500;
  for (int seq = 0; seq < kPerKey; seq += 10) {
    for (int key = 0; key < kKeys; ++key) ASSERT_TRUE(pub.Publish("post", key, seq, 10).ok());
  }
  ASSERT_TRUE(eventually([&] { return testing::BrokerQueuesEmpty(vhost); }, 30s));
  svc.Signal(SIGTERM);
  ASSERT_TRUE(svc.WaitExit(10s));

  const DumpRead after = readDump({dump});
  EXPECT_EQ(after.exitCode, 1);
  // Only the torn pair is damage: one report, at the same byte.
  ASSERT_EQ(after.reports.size(), 1u) << ::testing::PrintToString(after.reports);
  EXPECT_EQ(byteOf(after.reports[0]), byteOf(killed.reports[0])) << after.reports[0];
  ASSERT_GE(after.tids.size(), killed.tids.size());
  EXPECT_TRUE(std::equal(killed.tids.begin(), killed.tids.end(), after.tids.begin()));
  const Sequences all = sequencesOf(after.tids);
  EXPECT_EQ(all.size(), 2u);
  EXPECT_EQ(all.at("pre"), before.at("pre"));
  for (int key = 0; key < kKeys; ++key) {
    const std::vector<int>& seq = all.at("post").at(key);
    EXPECT_EQ(seq.size(), static_cast<size_t>(kPerKey)) << "key " << key;
    EXPECT_TRUE(isPrefix(seq)) << "key " << key;
  }
}

// The "unwritten" bytes of a status line in MiB, or -1 when the line has none.
double unwrittenMiB(const std::string& status) {
  const size_t at = status.find("; unwritten ");
  if (at == std::string::npos) return -1;
  std::istringstream in(status.substr(at + 12));
  double value = 0;
  std::string unit;
  if (!(in >> value >> unit)) return -1;
  if (unit.rfind("KiB", 0) == 0) return value / 1024;
  if (unit.rfind("MiB", 0) == 0) return value;
  if (unit.rfind("GiB", 0) == 0) return value * 1024;
  return value / (1 << 20);
}

// Fills the file system of path with a file at path until no byte more fits.
bool fillUp(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) return false;
  std::setvbuf(f, nullptr, _IONBF, 0);
  const std::string block(1 << 16, 'f');
  while (std::fwrite(block.data(), 1, block.size(), f) == block.size()) {
  }
  while (std::fwrite(block.data(), 1, 1, f) == 1) {
  }
  const bool full = errno == ENOSPC;
  std::fclose(f);
  return full;
}

bool onlyKnownLines(const std::vector<std::string>& lines, std::string* odd) {
  for (const std::string& line : lines) {
    if (line.rfind("Queue '", 0) == 0 && line.find("' bind with exchange '") != std::string::npos) {
      continue;
    }
    if (line.rfind("Error ", 0) == 0 &&
        line.find(" msgdumplog saving log entries: failed to flush buffer to file: failed to "
                  "write buffer to file: write /var/log/msgdump/msgdump.bin: No space left on "
                  "device") != std::string::npos) {
      continue;
    }
    if (line ==
            "buffer limit reached, dropping log entries: failed to write buffer to file: write "
            "/var/log/msgdump/msgdump.bin: No space left on device" ||
        line ==
            "Error auto flush saving log entries: failed to flush buffer to file: failed to "
            "write buffer to file: write /var/log/msgdump/msgdump.bin: No space left on device" ||
        line == "buffer flushed to file again after failures") {
      continue;
    }
    if (line.rfind("Error msgdumplog saving log entries: ", 0) == 0 &&
        line.find(" more failures, not logged") != std::string::npos) {
      continue;
    }
    *odd = line;
    return false;
  }
  return true;
}

// Records of the full-disk run: "kept" ones before the buffer fills, "full" ones of
// kFullPad bytes that fill it, "freed" ones after space is freed.
constexpr int kKeptPerKey = 2500;
constexpr int kFreedPerKey = 200;
constexpr size_t kFullPad = 8 << 10;

// Publishes perKey records of the run on every queue in deliveries of ten, paced or not,
// and waits until the broker has delivered them.
void publishInTens(Publisher& pub, const ScopedVhost& vhost, const std::string& run, int perKey,
                   bool paced) {
  for (int s = 0; s < perKey; s += 10) {
    for (int key = 0; key < kKeys; ++key) ASSERT_TRUE(pub.Publish(run, key, s, 10).ok());
    if (paced && s % 200 == 0) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(eventually([&] { return testing::BrokerQueuesEmpty(vhost); }, 30s));
}

// 8 KiB records, two to a dump: 128 KiB a round over the eight queues, until the buffer
// bound is reached, then 64 MiB more. *peak: the highest resident size seen.
void fillBufferPastItsBound(Publisher& pub, const ScopedVhost& vhost, const ServiceProcess& svc,
                            long* peak) {
  int seq = 0;
  int afterBound = -1;
  while (afterBound < 512 && seq < 4000) {
    for (int key = 0; key < kKeys; ++key) {
      ASSERT_TRUE(pub.Publish("full", key, seq, 2, kFullPad).ok());
    }
    seq += 2;
    if (seq % 64 == 0) {
      *peak = std::max(*peak, svc.RssKiB());
      ASSERT_TRUE(svc.running()) << svc.Stderr();
      if (afterBound < 0 && svc.Stderr().find("buffer limit reached") != std::string::npos) {
        afterBound = 0;
      }
      // About 100 MB/s, paced so that the shared broker never holds much of it.
      std::this_thread::sleep_for(40ms);
    }
    if (afterBound >= 0) ++afterBound;
  }
  ASSERT_GE(afterBound, 0) << "the buffer bound was never reached";
  ASSERT_TRUE(eventually([&] { return testing::BrokerQueuesEmpty(vhost); }, 30s));
  *peak = std::max(*peak, svc.RssKiB());
}

// Frees 16 MiB of room, a quarter of what the buffer holds: it is used within about a
// second, though the rest of the backlog does not fit yet. Then frees it all.
void freeSpaceInTwoSteps(const std::string& filler, const NotifySocket& notify,
                         const ServiceProcess& svc) {
  double before = 0;
  ASSERT_TRUE(eventually([&] { return (before = unwrittenMiB(notify.status())) >= 56; }, 5s))
      << notify.status();
  ASSERT_EQ(::truncate(filler.c_str(), fileSize(filler) - (16 << 20)), 0);
  ASSERT_TRUE(eventually(
      [&] {
        const std::string status = notify.status();
        return status.find("DISK FULL") != std::string::npos && unwrittenMiB(status) <= before - 12;
      },
      5s))
      << notify.status();
  EXPECT_EQ(svc.Stderr().find("buffer flushed to file again after failures"), std::string::npos);
  ASSERT_EQ(::unlink(filler.c_str()), 0);
  // Without any store, the auto-flusher's retry writes the buffer within about a
  // second. (Records that find the buffer at its bound try the disk themselves.)
  ASSERT_TRUE(eventually(
      [&] {
        return svc.Stderr().find("buffer flushed to file again after failures") !=
               std::string::npos;
      },
      5s));
}

// Every kept and freed record once and in order, the full ones rising and their bound's
// worth of them, in file order.
void checkFullDiskDump(const DumpRead& read) {
  EXPECT_EQ(read.exitCode, 0) << ::testing::PrintToString(read.reports);
  const Sequences seqs = sequencesOf(read.tids);
  EXPECT_EQ(seqs.size(), 3u);
  for (int key = 0; key < kKeys; ++key) {
    EXPECT_EQ(seqs.at("kept").at(key).size(), static_cast<size_t>(kKeptPerKey)) << "key " << key;
    EXPECT_TRUE(isPrefix(seqs.at("kept").at(key))) << "key " << key;
  }
  size_t stored = 0;
  for (const auto& [key, s] : seqs.at("full")) {
    EXPECT_TRUE(rises(s)) << "key " << key;
    stored += s.size();
  }
  // The buffer held its bound's worth when space came back, and wrote all of it.
  EXPECT_GE(stored * kFullPad, size_t{56} << 20);
  for (int key = 0; key < kKeys; ++key) {
    EXPECT_EQ(seqs.at("freed").at(key).size(), static_cast<size_t>(kFreedPerKey)) << "key " << key;
    EXPECT_TRUE(isPrefix(seqs.at("freed").at(key))) << "key " << key;
  }
  // In file order: what was kept, what filled the buffer, what came after.
  ASSERT_FALSE(read.tids.empty());
  EXPECT_EQ(read.tids.front().rfind("kept-", 0), 0u);
  EXPECT_EQ(read.tids.back().rfind("freed-", 0), 0u);
}

// Only the known lines of a full disk, the bound's line once, and the failures of the
// disk full for fullFor at most one a second a module.
void checkFullDiskLog(const std::vector<std::string>& lines,
                      std::chrono::steady_clock::duration fullFor) {
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) {
                            return l.rfind("buffer limit reached, dropping log entries: ", 0) == 0;
                          }),
            1);
  std::string odd;
  EXPECT_TRUE(onlyKnownLines(lines, &odd)) << odd;
  // Every delivery failed while the disk was full, but each module logged at most one
  // line a second; the end of the episode says so, once.
  const auto count = [&](const std::string& start, const std::string& part) {
    return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
      return l.rfind(start, 0) == 0 && l.find(part) != std::string::npos;
    });
  };
  const long seconds = std::chrono::duration_cast<std::chrono::seconds>(fullFor).count();
  EXPECT_LE(count("Error ", " msgdumplog saving log entries: failed"), kKeys * (seconds + 2));
  EXPECT_EQ(count("buffer flushed to file again after failures", ""), 1);
  EXPECT_EQ(count("Error msgdumplog saving log entries: ", " more failures, not logged"), 1);
}

TEST(ServiceFaults, FullDiskKeepsEveryRecordWithinTheBoundAndResumesWithoutDamage) {
  // May be lost: records refused at the buffer bound while the disk is full (after the
  // "buffer limit reached" line) and records the broker drops after 5 s in a queue while
  // the service is busy failing. Not lost: every record of the deliveries made while the
  // disk is full and the buffer below its bound, and everything published after space
  // is freed. Never: a pair twice, a pair cut in two, records out of order.
  ScopedVhost vhost;
  ConfigStandIn cm(vhost.Uri(), R"({"max-buff-size":1,"max-file-size":300})");
  NotifySocket notify;
  std::map<std::string, std::string> env = serviceEnv(vhost.Uri());
  env["NOTIFY_SOCKET"] = notify.path();
  ServiceProcess svc(env);
  // Room for the 64 MiB the buffer may hold while flushes fail, and more.
  TmpfsMount tmpfs(svc.DumpDir(), "160m");
  ASSERT_TRUE(tmpfs.ok()) << "mount tmpfs: " << std::strerror(errno);
  const std::string filler = svc.DumpDir() + "filler";
  ASSERT_TRUE(fillUp(filler));
  svc.Start();
  const auto fullSince = std::chrono::steady_clock::now();
  ASSERT_TRUE(waitReady(cm, 1)) << svc.Stderr();
  // Right after start-up, before any record.
  ASSERT_TRUE(eventually([&] { return svc.RssKiB() > 0; }));
  const long baseline = svc.RssKiB();

  Publisher pub(vhost.Uri());
  // 20,000 records in deliveries of ten, far below the bound: every one must come back.
  publishInTens(pub, vhost, "kept", kKeptPerKey, true);
  if (::testing::Test::HasFatalFailure()) return;
  long peak = 0;
  fillBufferPastItsBound(pub, vhost, svc, &peak);
  if (::testing::Test::HasFatalFailure()) return;
  EXPECT_FALSE(svc.WaitExit(0ms));
  if (!kSanitized) {
    // The 64 MiB buffer, 8 MiB of held deliveries, and room for the decoder and allocator.
    EXPECT_LT(peak - baseline, 112 << 10) << "baseline " << baseline << " KiB, peak " << peak;
  }

  const auto fullFor = std::chrono::steady_clock::now() - fullSince;
  freeSpaceInTwoSteps(filler, notify, svc);
  if (::testing::Test::HasFatalFailure()) return;
  publishInTens(pub, vhost, "freed", kFreedPerKey, false);
  if (::testing::Test::HasFatalFailure()) return;
  svc.Signal(SIGTERM);
  ASSERT_TRUE(svc.WaitExit(10s));
  EXPECT_TRUE(WIFSIGNALED(svc.status()) && WTERMSIG(svc.status()) == SIGTERM) << svc.status();

  checkFullDiskDump(readDump({svc.DumpDir() + "msgdump.bin"}));
  if (::testing::Test::HasFatalFailure()) return;
  checkFullDiskLog(svc.StderrLines(), fullFor);
}

TEST(ServiceFaults, StopThatGivesUpOnAHungWriterSaysWhatItAbandonsAndFails) {
  // May be lost: everything the hung move keeps from the dump file (here the records
  // published during the hang). The stop must still end in time, and say so: one line
  // with what it abandoned, and exit status 1, never a clean death by the signal.
  ScopedVhost vhost;
  ConfigStandIn cm(vhost.Uri(), R"({"max-buff-size":1,"max-file-size":300})");
  ServiceProcess svc(serviceEnv(vhost.Uri()));
  // A rotated file older than the compress interval, so a cycle runs at start-up, and
  // a FIFO, so its copy waits for data that never comes, as on a hung disk.
  ASSERT_EQ(::mkdir(svc.DumpDir().c_str(), 0700), 0);
  const std::string fifo = svc.DumpDir() + "msgdump.bin.1";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  const timespec old[2] = {{0, UTIME_OMIT}, {::time(nullptr) - 7 * 3600, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, fifo.c_str(), old, 0), 0);
  svc.Start();
  ASSERT_TRUE(waitReady(cm, 1)) << svc.Stderr();
  int writeEnd = -1;
  ASSERT_TRUE(eventually(
      [&] {
        writeEnd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        return writeEnd >= 0;  // the move has the FIFO open for reading
      },
      30s))
      << svc.Stderr();
  Publisher pub(vhost.Uri());
  for (int key = 0; key < kKeys; ++key) ASSERT_TRUE(pub.Publish("hung", key, 0, 10).ok());
  // Each consumer has taken its delivery and waits for the writer.
  ASSERT_TRUE(eventually([&] { return testing::BrokerQueuesEmpty(vhost); }, 20s));

  const auto start = std::chrono::steady_clock::now();
  svc.Signal(SIGTERM);
  const bool ended = svc.WaitExit(15s);
  const auto took = std::chrono::steady_clock::now() - start;
  ::close(writeEnd);
  ASSERT_TRUE(ended) << svc.Stderr();
  // ThreadSanitizer's exit waits a second for the other threads (atexit_sleep_ms).
  EXPECT_LT(took, kSanitized ? 11s : 10s);
  ASSERT_TRUE(WIFEXITED(svc.status())) << svc.status();
  EXPECT_EQ(WEXITSTATUS(svc.status()), 1);
  const std::vector<std::string> lines = svc.StderrLines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(),
            "Failed to stop in time, abandoned: 0 records (0 bytes) in the buffer, 8 deliveries "
            "being stored, 0 bytes of deliveries held")
      << svc.Stderr();
}

// The queue of vhost bound to exgeDrovnDirect with key; empty when there is none.
std::string queueBoundTo(const ScopedVhost& vhost, const std::string& key) {
  std::istringstream rows(testing::Rabbitmqctl("list_bindings -p " + vhost.name() +
                                               " --no-table-headers source_name destination_name "
                                               "routing_key"));
  for (std::string row; std::getline(rows, row);) {
    std::vector<std::string> cols;
    std::istringstream fields(row);
    for (std::string col; std::getline(fields, col, '\t');) cols.push_back(col);
    if (cols.size() == 3 && cols[0] == "exgeDrovnDirect" && cols[2] == key) return cols[1];
  }
  return "";
}

TEST(ServiceFaults, DeletedDumpQueueEndsTheProcessAfterStoringWhatArrived) {
  // May be lost: what is published to the deleted queue's key until the restart declares
  // it again (nothing routes it meanwhile). Not lost: every record received before, on
  // every queue; the process must not stay up deaf to one module.
  ScopedVhost vhost;
  // A large buffer: only the stop writes the records before the exit.
  ConfigStandIn cm(vhost.Uri(), R"({"max-buff-size":500,"max-file-size":300})");
  NotifySocket notify;
  auto env = serviceEnv(vhost.Uri());
  env["NOTIFY_SOCKET"] = notify.path();
  ServiceProcess svc(env);
  svc.Start();
  ASSERT_TRUE(eventually([&] { return notify.count("READY=1") == 1; }, 30s)) << svc.Stderr();
  const std::string nmQueue = queueBoundTo(vhost, "MD_1");
  ASSERT_EQ(nmQueue.rfind("amq.gen-", 0), 0u) << nmQueue;

  Publisher pub(vhost.Uri());
  for (int seq = 0; seq < 50; seq += 10) {
    for (int key = 0; key < 2; ++key) ASSERT_TRUE(pub.Publish("pre", key, seq, 10).ok());
  }
  ASSERT_TRUE(eventually([&] { return testing::BrokerQueuesEmpty(vhost); }, 20s));
  testing::Rabbitmqctl("delete_queue -p " + vhost.name() + " '" + nmQueue + "'");

  ASSERT_TRUE(svc.WaitExit(15s)) << "still running after its queue was deleted\n" << svc.Stderr();
  ASSERT_TRUE(WIFEXITED(svc.status())) << svc.status();
  EXPECT_EQ(WEXITSTATUS(svc.status()), 1);
  const std::string line = "AMQP Consumer cancelled, Queue: '" + nmQueue + "'";
  const std::vector<std::string> lines = svc.StderrLines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), line) << svc.Stderr();
  EXPECT_EQ(lines.size(), 12u) << svc.Stderr();
  const std::string status = notify.status();
  EXPECT_EQ(status.substr(status.find("; exiting: ") + 2), "exiting: " + line) << status;

  const DumpRead read = readDump({svc.DumpDir() + "msgdump.bin"});
  EXPECT_EQ(read.exitCode, 0) << ::testing::PrintToString(read.reports);
  const Sequences seqs = sequencesOf(read.tids);
  for (int key = 0; key < 2; ++key) {
    ASSERT_TRUE(seqs.count("pre") && seqs.at("pre").count(key)) << "key " << key;
    EXPECT_EQ(seqs.at("pre").at(key).size(), 50u) << "key " << key;
    EXPECT_TRUE(isPrefix(seqs.at("pre").at(key))) << "key " << key;
  }
}

enum class BrokerFault { kGone, kRestarted, kFrozen };

// Runs the service through a proxy, stores a few records, applies the fault and
// checks the exit: status 1 within the heartbeat time-out, and one of reasons in the
// last line.
void expectExitOnBrokerFault(BrokerFault fault, const std::set<std::string>& reasons,
                             std::chrono::seconds within) {
  ASSERT_TRUE(testing::HaveTool("socat")) << "socat is missing: scripts/deps.sh installs it";
  TcpProxy proxy;
  ASSERT_TRUE(proxy.Start());
  ScopedVhost vhost;
  ConfigStandIn cm(vhost.Uri(), R"({"max-buff-size":500,"max-file-size":300})");
  ServiceProcess svc(serviceEnv(proxy.Uri(vhost.name())));
  svc.Start();
  ASSERT_TRUE(waitReady(cm, 1)) << svc.Stderr();

  Publisher pub(vhost.Uri());
  for (int key = 0; key < kKeys; ++key) ASSERT_TRUE(pub.Publish("pre", key, 0, 10).ok());
  ASSERT_TRUE(eventually([&] { return testing::BrokerQueuesEmpty(vhost); }, 20s));

  const auto start = std::chrono::steady_clock::now();
  switch (fault) {
    case BrokerFault::kGone:
      proxy.Kill();
      break;
    case BrokerFault::kRestarted:
      proxy.Kill();
      ASSERT_TRUE(proxy.Start());
      break;
    case BrokerFault::kFrozen:
      proxy.Freeze();
      break;
  }
  ASSERT_TRUE(svc.WaitExit(within + 5s)) << svc.Stderr();
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, within);
  ASSERT_TRUE(WIFEXITED(svc.status())) << svc.status();
  EXPECT_EQ(WEXITSTATUS(svc.status()), 1);
  const std::vector<std::string> lines = svc.StderrLines();
  ASSERT_FALSE(lines.empty());
  const std::string head = "AMQP Connection closed, Error: Exception (501) Reason: \"";
  ASSERT_EQ(lines.back().rfind(head, 0), 0u) << svc.Stderr();
  const std::string reason =
      lines.back().substr(head.size(), lines.back().size() - head.size() - 1);
  EXPECT_TRUE(reasons.count(reason)) << lines.back();
  EXPECT_EQ(lines.size(), 12u) << svc.Stderr();

  // May be lost: what the broker still held at the fault (here nothing). The service
  // stores what it had received and writes its buffer before it exits.
  const DumpRead read = readDump({svc.DumpDir() + "msgdump.bin"});
  EXPECT_EQ(read.exitCode, 0) << ::testing::PrintToString(read.reports);
  const Sequences seqs = sequencesOf(read.tids);
  ASSERT_EQ(seqs.size(), 1u) << ::testing::PrintToString(read.tids);
  for (int key = 0; key < kKeys; ++key) {
    EXPECT_EQ(seqs.at("pre").at(key), (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  }
}

const std::set<std::string> kSocketGone = {"a socket error occurred",
                                           "connection closed unexpectedly"};

TEST(ServiceFaults, BrokerGoneEndsTheProcessAtOnce) {
  expectExitOnBrokerFault(BrokerFault::kGone, kSocketGone, 5s);
}

TEST(ServiceFaults, BrokerBackAtOnceStillEndsTheProcess) {
  expectExitOnBrokerFault(BrokerFault::kRestarted, kSocketGone, 5s);
}

TEST(ServiceFaults, FrozenBrokerEndsTheProcessAfterTheHeartbeatTimeout) {
  // Two heartbeat intervals (10 s) without a byte from the broker, and some slack.
  expectExitOnBrokerFault(BrokerFault::kFrozen, {"heartbeat timeout, connection closed"}, 25s);
}

}  // namespace
}  // namespace vardok
