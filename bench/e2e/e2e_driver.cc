// The end-to-end benchmark: the same N dump messages through the bare consumer
// (rabbitmq-c alone, the reference of the ratios), a null consumer (the bus layer
// alone, a diagnostic) and the real vardok, against the local broker, in a private
// vhost; rounds rotate which goes first. See run.sh for the conditions.
//
// Throughput: from the first publish to the last record stored. For the null consumer
// that is its last delivery. For vardok it is when the dump files hold every expected
// byte: the encoded size of each body is known, since the bodies are deterministic.
// The last records of a run sit in the write buffer until the auto-flusher writes them
// after 10 s of quiet; when the final growth of the files came after such a pause, the
// 10 s are subtracted, which leaves the moment the last record was stored in the
// buffer (within a few milliseconds of polling and scheduling).
//
// CPU: utime + stime of the consumer process from the first publish to the end (for
// vardok the idle 10 s add a few wake-ups). Memory: the process's VmHWM.
//
// Stall mode (--stall SECONDS): vardok only, under a flood. The dump file is a FIFO
// that nobody reads, so the first flush blocks inside the writer's lock, as a hung
// disk would; the driver opens it for reading after SECONDS and drains it. With
// --stall-mode fail the dump file's name is taken by a directory instead, so flushes
// fail and the buffer grows to its bound, until the directory is removed.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/dump_bodies.h"
#include "bench/e2e/proc_stats.h"
#include "common/bus.h"
#include "common/msgdump_log.h"
#include "testing/config_standin.h"
#include "testing/service_process.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::steady_clock;

constexpr int kBodies = 64;
constexpr int kRecordsPerBody = 10;
constexpr auto kQuietWait = seconds(10);

// The stand-in's answer: the default interval and file size, and the buffer size in KB.
std::string configAnswer(int bufferKB) {
  return R"({"intervals-in-minutes-to-compress":360,"max-buff-size":)" + std::to_string(bufferKB) +
         R"(,"max-file-size":300})";
}

struct Options {
  uint64_t messages = 20000;
  int rounds = 3;
  int publishers = 2;
  uint64_t window = 3000;  // messages published but not yet consumed; 0: no limit
  int bufferKB = 500;      // vardok's buffer size, as the stand-in answers it
  std::string nullConsumer;
  std::string bareConsumer;
  std::string oldVardok;  // an older vardok binary, run as a fourth side for pairing
  int stallSeconds = 0;
  std::string stallMode = "fifo";
  int floodSeconds = 0;  // stall mode: publishing time; default stall + 8 s
};

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "e2e: %s\n", what.c_str());
  std::exit(1);
}

double since(steady_clock::time_point t0, steady_clock::time_point t) {
  return std::chrono::duration<double>(t - t0).count();
}

// The bodies, what vardok stores for each, and the publishing side.
class Workload {
 public:
  explicit Workload(const std::string& uri) {
    std::vector<commonpkg::MsgdumpLog> logs;
    for (uint32_t i = 0; i < kBodies; ++i) {
      bodies_.push_back(vardok::bench::MakeDumpBody(i));
      if (!commonpkg::DecodeMsgdumpLogs(bodies_.back(), &logs).ok()) die("a body does not decode");
      std::string pairs;
      for (const commonpkg::MsgdumpLog& log : logs) commonpkg::AppendMsgdumpPair(log, &pairs);
      stored_.push_back(pairs.size());
      bodyBytes_ += bodies_.back().size();
      storedBytes_ += pairs.size();
    }
    auto conn = commonpkg::Connection::Dial(uri);
    if (!conn.ok()) die("publisher: " + conn.error().text());
    conn_ = std::move(conn).value();
    auto ch = conn_->OpenChannel();
    if (!ch.ok()) die("publisher: " + ch.error().text());
    ch_ = ch.value();
    if (auto err = commonpkg::Exchangedeclare(*ch_, "exgeDrovnDirect", "direct"); !err.ok())
      die("publisher: " + err.text());
  }

  // Bytes stored in the dump file for the first n messages.
  uint64_t StoredBytes(uint64_t n) const {
    uint64_t total = (n / kBodies) * storedBytes_;
    for (uint64_t i = 0; i < n % kBodies; ++i) total += stored_[i];
    return total;
  }
  double StoredPerMessage() const { return double(storedBytes_) / kBodies; }
  double BodyPerMessage() const { return double(bodyBytes_) / kBodies; }

  // Publishes messages 0 .. n-1 (or until the deadline when n is 0) from several threads;
  // message i goes to MD_(i % 8 + 1) with body i % 64. consumed() is polled to keep at
  // most window messages outstanding. Returns how many were published.
  template <typename Consumed>
  uint64_t Publish(const Options& o, uint64_t n, steady_clock::time_point deadline,
                   const Consumed& consumed) {
    std::atomic<uint64_t> next{0};
    std::atomic<uint64_t> published{0};
    std::vector<std::jthread> threads;
    for (int t = 0; t < o.publishers; ++t) {
      threads.emplace_back([&] {
        while (true) {
          const uint64_t i = next.fetch_add(1);
          if (n > 0 && i >= n) return;
          if (n == 0 && steady_clock::now() >= deadline) return;
          while (o.window > 0 && i >= consumed() + o.window && steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
          }
          const std::string key = "MD_" + std::to_string(i % 8 + 1);
          if (auto err = commonpkg::Publish(*ch_, "exgeDrovnDirect", key, bodies_[i % kBodies]);
              !err.ok()) {
            die("publish: " + err.text());
          }
          published.fetch_add(1);
        }
      });
    }
    threads.clear();
    return published.load();
  }

 private:
  std::vector<std::string> bodies_;
  std::vector<uint64_t> stored_;
  uint64_t bodyBytes_ = 0;
  uint64_t storedBytes_ = 0;
  std::unique_ptr<commonpkg::Connection> conn_;
  commonpkg::Channel* ch_ = nullptr;
};

struct Outcome {
  double seconds = 0;
  uint64_t records = 0;
  double cpu = 0;
  int64_t hwmKiB = 0;
  int64_t switches = -1;  // context switches of all threads
  uint64_t messages = 0;
  bool complete = false;
  double recordsPerSecond() const { return seconds > 0 ? double(records) / seconds : 0; }
  double cpuPerMillion() const { return records > 0 ? cpu * 1e6 / double(records) : 0; }
};

// ---- the null consumer -------------------------------------------------------------------

// Starts a consumer program for the given messages on uri; *out: the read end of its
// standard output.
pid_t spawnConsumer(const std::string& program, uint64_t messages, const std::string& uri,
                    FILE** out) {
  int pipeFds[2];
  if (::pipe(pipeFds) != 0) die("pipe");
  const pid_t pid = ::fork();
  if (pid < 0) die("fork");
  if (pid == 0) {
    ::dup2(pipeFds[1], 1);
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    ::setenv("RABBITMQ", uri.c_str(), 1);
    const std::string n = std::to_string(messages);
    ::execl(program.c_str(), program.c_str(), n.c_str(), nullptr);
    ::_exit(127);
  }
  ::close(pipeFds[1]);
  *out = ::fdopen(pipeFds[0], "r");
  return pid;
}

// The lines a consumer program prints, read on a thread of their own until it ends.
class ConsumerLines {
 public:
  explicit ConsumerLines(FILE* in) : reader_([this, in] { read(in); }) {}

  uint64_t progress() const { return progress_.load(); }
  // Waits until the consumer is ready; its CPU seconds then.
  double awaitReady() {
    const auto setupDeadline = steady_clock::now() + seconds(60);
    for (;;) {
      {
        std::lock_guard<std::mutex> lk(mu_);
        if (readyCpu_) return *readyCpu_;
      }
      if (steady_clock::now() > setupDeadline) die("the null consumer did not get ready");
      std::this_thread::sleep_for(milliseconds(5));
    }
  }
  // After the program ended: its "done" line, and the context switches it was ready with.
  std::optional<std::string> join(long long* readySwitches) {
    reader_.join();
    std::lock_guard<std::mutex> lk(mu_);
    *readySwitches = readySwitches_;
    return done_;
  }

 private:
  void read(FILE* in) {
    char line[256];
    while (std::fgets(line, sizeof line, in) != nullptr) {
      std::istringstream words(line);
      std::string word;
      words >> word;
      if (word == "progress") {
        uint64_t n = 0;
        words >> n;
        progress_.store(n);
      } else if (word == "ready") {
        double cpu = 0;
        long long switches = -1;
        words >> cpu >> switches;
        std::lock_guard<std::mutex> lk(mu_);
        readyCpu_ = cpu;
        readySwitches_ = switches;
      } else if (word == "done") {
        std::lock_guard<std::mutex> lk(mu_);
        done_ = line;
      }
    }
  }

  std::atomic<uint64_t> progress_{0};
  std::mutex mu_;  // guards the fields below
  std::optional<double> readyCpu_;
  long long readySwitches_ = -1;
  std::optional<std::string> done_;
  std::jthread reader_;
};

// The outcome a consumer's "done" line gives, counted from t0 and from the CPU time and
// context switches it was ready with.
Outcome consumerOutcome(const std::string& done, steady_clock::time_point t0, double readyCpu,
                        long long readySwitches, uint64_t expected) {
  std::istringstream words(done);
  std::string word;
  long long lastNs = 0;
  unsigned long long received = 0;
  double cpu = 0;
  long long hwm = 0;
  long long switches = -1;
  words >> word >> lastNs >> received >> cpu >> hwm >> switches;
  Outcome r;
  const long long t0Ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(t0.time_since_epoch()).count();
  r.seconds = double(lastNs - t0Ns) / 1e9;
  r.records = received * kRecordsPerBody;
  r.cpu = cpu - readyCpu;
  r.hwmKiB = hwm;
  if (switches >= 0 && readySwitches >= 0) r.switches = switches - readySwitches;
  r.messages = received;
  r.complete = received == expected;
  return r;
}

// Runs one of the consumer programs (the bus-layer null consumer or the bare one).
Outcome runConsumer(const std::string& program, const Options& o, const std::string& uri,
                    Workload& work) {
  FILE* in = nullptr;
  const pid_t pid = spawnConsumer(program, o.messages, uri, &in);
  ConsumerLines lines(in);
  const double readyCpu = lines.awaitReady();
  const auto t0 = steady_clock::now();
  work.Publish(o, o.messages, steady_clock::time_point::max(), [&] { return lines.progress(); });
  int status = 0;
  ::waitpid(pid, &status, 0);
  long long readySwitches = -1;
  const std::optional<std::string> done = lines.join(&readySwitches);
  std::fclose(in);
  if (!done) die("the null consumer ended without a result");
  return consumerOutcome(*done, t0, readyCpu, readySwitches, o.messages);
}

// ---- vardok ------------------------------------------------------------------------------

uint64_t dumpBytes(const std::string& dir) {
  uint64_t total = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("msgdump.bin", 0) != 0) continue;
    struct stat st;
    if (::stat(entry.path().c_str(), &st) == 0 && S_ISREG(st.st_mode)) total += st.st_size;
  }
  return total;
}

// Starts vardok and waits until it asked for its configuration and made its directory.
void startVardok(vardok::testing::ServiceProcess& svc, vardok::testing::ConfigStandIn& cm) {
  const int asked = cm.requests();
  svc.Start();
  const auto deadline = steady_clock::now() + seconds(60);
  while (cm.requests() == asked || !std::filesystem::exists(svc.DumpDir())) {
    if (steady_clock::now() > deadline || !svc.running())
      die("vardok did not start: " + svc.Stderr());
    std::this_thread::sleep_for(milliseconds(5));
  }
  // The workers start right after the directory.
  std::this_thread::sleep_for(milliseconds(300));
}

std::map<std::string, std::string> vardokEnv(const std::string& uri) {
  return {{"RABBITMQ", uri}, {"SERVICE", "vardok"}, {"ID", "e2e"}};
}

void stopVardok(vardok::testing::ServiceProcess& svc) {
  svc.Signal(SIGTERM);
  if (!svc.WaitExit(seconds(15))) die("vardok did not stop");
}

Outcome runVardok(const Options& o, const std::string& uri, Workload& work,
                  vardok::testing::ConfigStandIn& cm, const std::string& binary) {
  vardok::testing::ServiceProcess svc(vardokEnv(uri), binary);
  startVardok(svc, cm);
  const std::string dir = svc.DumpDir();
  const uint64_t expected = work.StoredBytes(o.messages);
  std::atomic<uint64_t> storedMessages{0};
  std::atomic<bool> publishing{true};

  const double cpu0 = vardok::bench::CpuSeconds(svc.pid());
  const int64_t switches0 = vardok::bench::ContextSwitches(svc.pid());
  const auto t0 = steady_clock::now();
  // Progress is seen on disk, a buffer at a time: the messages a full buffer holds count
  // as consumed, so the window bounds what waits in the broker as it does for the null
  // consumer, whatever the buffer size.
  const auto buffered = static_cast<uint64_t>(double(o.bufferKB) * 1024 / work.StoredPerMessage());
  std::jthread publisher([&] {
    work.Publish(o, o.messages, steady_clock::time_point::max(),
                 [&] { return storedMessages.load() + buffered; });
    publishing.store(false);
  });

  uint64_t bytes = 0;
  auto lastChange = t0;
  // Growth after a quiet wait: the auto-flusher's timed flush. A large buffer may reach
  // the file in more than one step, so the pause can come before any of them.
  bool timedFlush = false;
  while (bytes < expected) {
    std::this_thread::sleep_for(milliseconds(2));
    const uint64_t now = dumpBytes(dir);
    if (now != bytes) {
      bytes = now;
      const auto t = steady_clock::now();
      if (t - lastChange >= kQuietWait - milliseconds(500)) timedFlush = true;
      lastChange = t;
      storedMessages.store(static_cast<uint64_t>(double(bytes) / work.StoredPerMessage()));
    } else if (!publishing.load() && steady_clock::now() - lastChange > kQuietWait + seconds(10)) {
      break;
    }
  }
  publisher.join();
  Outcome r;
  r.complete = bytes == expected;
  r.cpu = vardok::bench::CpuSeconds(svc.pid()) - cpu0;
  r.switches = vardok::bench::ContextSwitches(svc.pid()) - switches0;
  r.messages = o.messages;
  r.hwmKiB = vardok::bench::StatusKiB(svc.pid(), "VmHWM");
  // The final growth came from the auto-flusher after a quiet wait: the last record
  // was stored in the buffer that long before.
  r.seconds = since(t0, lastChange) - (timedFlush ? 10.0 : 0.0);
  r.records =
      static_cast<uint64_t>(double(bytes) / work.StoredPerMessage() + 0.5) * kRecordsPerBody;
  if (r.complete) r.records = o.messages * kRecordsPerBody;
  stopVardok(svc);
  return r;
}

// ---- the stalled writer ------------------------------------------------------------------

// Reads what the writer puts into the FIFO that stands for the dump file, on a thread
// of its own, until stopped.
class FifoDrain {
 public:
  explicit FifoDrain(const std::string& fifo) : fifo_(fifo) {
    // Read and write: reads then block instead of seeing an end between two flushes.
    const int fd = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) die("open " + fifo);
    thread_ = std::jthread([this, fd] {
      std::vector<char> buf(1 << 20);
      while (draining_.load()) {
        const ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n > 0) drained_.fetch_add(static_cast<uint64_t>(n));
      }
      ::close(fd);
    });
  }

  // Stops the drain; the bytes it read.
  uint64_t Stop() {
    draining_.store(false);
    // Wakes the drain's last read.
    const int w = ::open(fifo_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (w >= 0) {
      (void)!::write(w, "x", 1);
      ::close(w);
    }
    thread_.join();
    return drained_.load();
  }

 private:
  const std::string fifo_;
  std::atomic<uint64_t> drained_{0};
  std::atomic<bool> draining_{true};
  std::jthread thread_;
};

// What the stalled-writer run saw of the service's memory (KiB) and of the records.
struct StallFigures {
  int flood = 0;  // seconds of publishing
  uint64_t published = 0;
  uint64_t stored = 0;  // bytes
  int64_t startRss = 0, stalledRss = 0, peakRss = 0, stalledHwm = 0, finalHwm = 0;
};

void printStall(const Options& o, const Workload& work, const StallFigures& f) {
  const double perMessage = work.StoredPerMessage();
  std::printf("stall (%s) %d s, flood %d s, %d publishers:\n", o.stallMode.c_str(), o.stallSeconds,
              f.flood, o.publishers);
  std::printf("  published %llu messages (%.0f MB of bodies)\n",
              static_cast<unsigned long long>(f.published),
              double(f.published) * work.BodyPerMessage() / 1e6);
  std::printf("  stored    ~%.0f messages (%.0f MB of records)\n", double(f.stored) / perMessage,
              double(f.stored) / 1e6);
  std::printf(
      "  VmRSS at start %.1f MiB, at the end of the stall %.1f MiB, peak sampled %.1f MiB\n",
      double(f.startRss) / 1024, double(f.stalledRss) / 1024, double(f.peakRss) / 1024);
  std::printf("  VmHWM at the end of the stall %.1f MiB, at the end %.1f MiB\n",
              double(f.stalledHwm) / 1024, double(f.finalHwm) / 1024);
}

void runStall(const Options& o, const std::string& uri, Workload& work,
              vardok::testing::ConfigStandIn& cm) {
  vardok::testing::ServiceProcess svc(vardokEnv(uri));
  const std::string dir = svc.logRoot() + "msgdump/";
  const std::string dump = dir + "msgdump.bin";
  if (::mkdir(dir.c_str(), 0755) != 0) die("mkdir " + dir);
  const bool fifo = o.stallMode == "fifo";
  if (fifo ? ::mkfifo(dump.c_str(), 0644) != 0 : ::mkdir(dump.c_str(), 0755) != 0)
    die("cannot create " + dump);
  startVardok(svc, cm);
  const pid_t pid = svc.pid();
  StallFigures f;
  f.startRss = vardok::bench::StatusKiB(pid, "VmRSS");

  const auto t0 = steady_clock::now();
  f.flood = o.floodSeconds > 0 ? o.floodSeconds : o.stallSeconds + 8;
  std::atomic<uint64_t> published{0};
  std::jthread publisher([&] {
    // A flood: nothing holds the publishers back but the broker.
    Options unlimited = o;
    unlimited.window = 0;
    published = work.Publish(unlimited, 0, t0 + seconds(f.flood), [] { return uint64_t{0}; });
  });

  auto sampleUntil = [&](steady_clock::time_point end) {
    while (steady_clock::now() < end) {
      f.peakRss = std::max(f.peakRss, vardok::bench::StatusKiB(pid, "VmRSS"));
      std::this_thread::sleep_for(milliseconds(50));
    }
  };
  sampleUntil(t0 + seconds(o.stallSeconds));
  f.stalledRss = vardok::bench::StatusKiB(pid, "VmRSS");
  f.stalledHwm = vardok::bench::StatusKiB(pid, "VmHWM");

  // Release the writer.
  std::optional<FifoDrain> drain;
  if (fifo) {
    drain.emplace(dump);
  } else {
    if (::rmdir(dump.c_str()) != 0) die("rmdir " + dump);
  }
  sampleUntil(t0 + seconds(f.flood + 3));
  publisher.join();
  f.published = published.load();
  f.finalHwm = vardok::bench::StatusKiB(pid, "VmHWM");
  stopVardok(svc);
  f.stored = fifo ? drain->Stop() : dumpBytes(dir);
  printStall(o, work, f);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

void print(const char* who, int round, const Outcome& r) {
  char switches[64] = "";
  if (r.switches >= 0 && r.messages > 0) {
    std::snprintf(switches, sizeof switches, "  %.1f switches/message",
                  double(r.switches) / double(r.messages));
  }
  std::printf("round %d %-7s %7.3f s %9.0f records/s %6.2f CPU s/M records  VmHWM %6.1f MiB%s%s\n",
              round, who, r.seconds, r.recordsPerSecond(), r.cpuPerMillion(),
              double(r.hwmKiB) / 1024, switches, r.complete ? "" : "  INCOMPLETE");
  std::fflush(stdout);
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) die("missing value for " + a);
      return argv[++i];
    };
    if (a == "--messages") {
      o.messages = std::stoull(value());
    } else if (a == "--rounds") {
      o.rounds = std::stoi(value());
    } else if (a == "--publishers") {
      o.publishers = std::stoi(value());
    } else if (a == "--window") {
      o.window = std::stoull(value());
    } else if (a == "--buffer-kb") {
      o.bufferKB = std::stoi(value());
    } else if (a == "--null-consumer") {
      o.nullConsumer = value();
    } else if (a == "--bare-consumer") {
      o.bareConsumer = value();
    } else if (a == "--old-vardok") {
      o.oldVardok = value();
    } else if (a == "--stall") {
      o.stallSeconds = std::stoi(value());
    } else if (a == "--stall-mode") {
      o.stallMode = value();
    } else if (a == "--flood") {
      o.floodSeconds = std::stoi(value());
    } else {
      die("unknown argument " + a);
    }
  }
  if (o.stallSeconds == 0 && (o.nullConsumer.empty() || o.bareConsumer.empty())) {
    die("--null-consumer and --bare-consumer are required");
  }
  if (o.stallMode != "fifo" && o.stallMode != "fail") die("--stall-mode is fifo or fail");
  return o;
}

// Per side, round by round: records/s, CPU s per million records, switches per message,
// VmHWM in MiB.
struct Side {
  explicit Side(const char* n) : name(n) {}
  const char* name;
  std::vector<double> rate, cpu, switches, hwm;
  void Add(const Outcome& r) {
    rate.push_back(r.recordsPerSecond());
    cpu.push_back(r.cpuPerMillion());
    switches.push_back(r.switches >= 0 && r.messages > 0 ? double(r.switches) / double(r.messages)
                                                         : 0);
    hwm.push_back(double(r.hwmKiB) / 1024);
  }
};

// The sides compared: the bare and null consumers, vardok, and an older vardok if given.
struct Sides {
  Side bare{"bare"}, null{"null"}, service{"vardok"}, old{"old"};
};

// One round: each side once, in an order that rotates with the round, so a drift of the
// machine's load hits every side.
void runRound(int round, const Options& o, const std::string& uri, Workload& work,
              vardok::testing::ConfigStandIn& cm, Sides* sides) {
  const int count = o.oldVardok.empty() ? 3 : 4;
  for (int k = 0; k < count; ++k) {
    switch ((k + round) % count) {
      case 0: {
        const Outcome r = runConsumer(o.bareConsumer, o, uri, work);
        print("bare", round, r);
        sides->bare.Add(r);
        break;
      }
      case 1: {
        const Outcome r = runConsumer(o.nullConsumer, o, uri, work);
        print("null", round, r);
        sides->null.Add(r);
        break;
      }
      case 2: {
        const Outcome r = runVardok(o, uri, work, cm, vardok::testing::VardokBinary());
        print("vardok", round, r);
        sides->service.Add(r);
        break;
      }
      default: {
        const Outcome r = runVardok(o, uri, work, cm, o.oldVardok);
        print("old", round, r);
        sides->old.Add(r);
        break;
      }
    }
  }
}

void printMedians(const std::vector<const Side*>& all) {
  for (const Side* side : all) {
    std::printf(
        "median  %-7s %9.0f records/s %6.2f CPU s/M records  %.2f switches/message  VmHWM %.1f "
        "MiB (max %.1f)\n",
        side->name, median(side->rate), median(side->cpu), median(side->switches),
        median(side->hwm), *std::max_element(side->hwm.begin(), side->hwm.end()));
  }
}

// The sides of a round run back to back, so their ratio is spared most of the drift of
// the machine's load from one round to the next.
void printRatiosToBare(const Side& bare, const std::vector<const Side*>& paired) {
  for (const Side* side : paired) {
    std::vector<double> rateRatios, cpuRatios;
    for (size_t i = 0; i < bare.rate.size() && i < side->rate.size(); ++i) {
      if (bare.rate[i] > 0) rateRatios.push_back(side->rate[i] / bare.rate[i]);
      if (bare.cpu[i] > 0) cpuRatios.push_back(side->cpu[i] / bare.cpu[i]);
    }
    if (rateRatios.empty() || cpuRatios.empty()) continue;
    std::printf(
        "paired  %s/bare: records/s %.2f (%.2f .. %.2f, target >= 0.90), CPU/record %.2f "
        "(%.2f .. %.2f, target <= 1.50)\n",
        side->name, median(rateRatios), *std::min_element(rateRatios.begin(), rateRatios.end()),
        *std::max_element(rateRatios.begin(), rateRatios.end()), median(cpuRatios),
        *std::min_element(cpuRatios.begin(), cpuRatios.end()),
        *std::max_element(cpuRatios.begin(), cpuRatios.end()));
  }
}

void printRatioToOld(const Side& service, const Side& old) {
  std::vector<double> cpuRatios;
  for (size_t i = 0; i < service.cpu.size() && i < old.cpu.size(); ++i) {
    if (old.cpu[i] > 0) cpuRatios.push_back(service.cpu[i] / old.cpu[i]);
  }
  if (!cpuRatios.empty()) {
    std::printf("paired  vardok/old: CPU/record %.2f (%.2f .. %.2f)\n", median(cpuRatios),
                *std::min_element(cpuRatios.begin(), cpuRatios.end()),
                *std::max_element(cpuRatios.begin(), cpuRatios.end()));
  }
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse(argc, argv);
  vardok::testing::ScopedVhost vhost;
  const std::string uri = vhost.Uri();
  Workload work(uri);
  vardok::testing::ConfigStandIn cm(uri, configAnswer(o.bufferKB));

  if (o.stallSeconds > 0) {
    runStall(o, uri, work, cm);
    return 0;
  }

  std::printf(
      "%llu messages of %.0f B (%d records each, %.0f B stored per message), %d publishers, "
      "window %llu\n",
      static_cast<unsigned long long>(o.messages), work.BodyPerMessage(), kRecordsPerBody,
      work.StoredPerMessage(), o.publishers, static_cast<unsigned long long>(o.window));
  Sides sides;
  for (int round = 1; round <= o.rounds; ++round) runRound(round, o, uri, work, cm, &sides);
  std::vector<const Side*> all = {&sides.bare, &sides.null, &sides.service};
  if (!o.oldVardok.empty()) all.push_back(&sides.old);
  printMedians(all);
  std::vector<const Side*> paired = {&sides.service, &sides.null};
  if (!o.oldVardok.empty()) paired.push_back(&sides.old);
  printRatiosToBare(sides.bare, paired);
  if (!o.oldVardok.empty()) printRatioToOld(sides.service, sides.old);
  return 0;
}
