// The real service and vardok-dump under kills aimed by strace: the publishers that keep
// records flowing, the service's wrapper, the reads by vardok-dump, and the tallies that
// the crash tests share.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/bus.h"
#include "gtest/gtest.h"
#include "testing/config_standin.h"
#include "testing/service_process.h"
#include "testing/test_support.h"

namespace vardok::testing {

using namespace std::chrono_literals;

inline constexpr int kKeys = 8;
inline constexpr int kRecordsPerDump = 10;
// Over all eight queues; with the 16 KiB buffer below a flush every few hundredths of a
// second, and with the 1 MiB limit a size rotation every few seconds.
inline constexpr double kRecordsPerSecond = 1600;
// The configuration answer of the crash runs: a cycle a minute, the 16 KiB buffer and the
// 1 MiB limit above.
inline constexpr char kCrashConfig[] =
    R"({"intervals-in-minutes-to-compress":1,"max-buff-size":16,"max-file-size":1})";
// Whether strace, which aims the kills, is there to run.
inline bool HaveStrace() { return RunShell("strace -V >/dev/null 2>&1").ok(); }
// The service's dump directory as the service itself sees it, in its mount namespace:
// strace runs there too, so its path filters name these paths.
inline constexpr char kServiceDumpDir[] = "/var/log/msgdump";

// Eight publishers, each on its own connection, publishing dumps of records
// "crash-<key>-<seq>" at a steady rate until stopped, whether or not a service consumes
// them: while none runs, the broker drops them, as it would in production.
class Publishers {
 public:
  explicit Publishers(const std::string& uri) {
    for (int key = 0; key < kKeys; ++key) {
      threads_.emplace_back([this, uri, key] { run(uri, key); });
    }
  }
  ~Publishers() { Stop(); }
  void Stop() {
    stop_ = true;
    for (std::thread& t : threads_) {
      if (t.joinable()) t.join();
    }
  }
  long published() const { return published_.load(); }
  bool failed() const { return failed_.load(); }

 private:
  void run(const std::string& uri, int key) {
    auto conn = commonpkg::Connection::Dial(uri);
    if (!conn.ok()) {
      failed_ = true;
      return;
    }
    auto ch = conn.value()->OpenChannel();
    if (!ch.ok()) {
      failed_ = true;
      return;
    }
    const std::string routingKey = "MD_" + std::to_string(key + 1);
    const auto period = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(kKeys * kRecordsPerDump / kRecordsPerSecond));
    auto next = std::chrono::steady_clock::now();
    for (int seq = 0; !stop_.load(); seq += kRecordsPerDump) {
      std::string body = "[";
      for (int i = 0; i < kRecordsPerDump; ++i) {
        if (i > 0) body += ",";
        body += R"({"t":"crash-)" + std::to_string(key) + "-" + std::to_string(seq + i) +
                R"(","tm":"1740816000000000000","fr":)" + std::to_string(key + 1) +
                R"(,"to":2,"pc":0,"ms":{"TID":"crash","Body":"0123456789abcdef0123456789"}})";
      }
      body += "]";
      if (!commonpkg::Publish(*ch.value(), "exgeDrovnDirect", routingKey, body).ok()) {
        failed_ = true;
        return;
      }
      published_ += kRecordsPerDump;
      // A steady rate: the publisher keeps to its schedule rather than waiting on an event.
      next += period;
      std::this_thread::sleep_until(next);
    }
  }

  std::atomic<bool> stop_{false};
  std::atomic<bool> failed_{false};
  std::atomic<long> published_{0};
  std::vector<std::thread> threads_;
};

// A kill aimed by strace: the first time the service's syscall `syscall` comes for the
// when-th time on one thread (strace counts per thread), restricted to calls on one of
// `paths` when given ("$STDERR" is the service's standard error), strace delivers
// SIGKILL on its entry, so the call itself never runs. `expect` must match the killed
// call in strace's log (with file descriptors shown by their paths); otherwise the kill
// landed elsewhere and counts as missed.
struct Aim {
  std::string syscall;
  std::vector<std::string> paths;
  int when = 1;
  std::string expect;
};

inline int countRotated(const std::string& dir) {
  int n = 0;
  while (std::filesystem::exists(dir + "msgdump.bin." + std::to_string(n + 1))) ++n;
  return n;
}

inline bool startsWith(const std::string& s, const std::string& head) {
  return s.rfind(head, 0) == 0;
}
inline bool endsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// The call strace killed its tracee in, from its log at tracePath: the first call that
// never returned ("= ?"). A call that another thread's line interrupted is printed in
// two parts, "<unfinished ...>" and "<... resumed>", on its thread's id. Empty when no
// injection fired.
inline std::string killedCall(const std::string& tracePath) {
  std::istringstream in(testing::ReadFile(tracePath));
  std::map<std::string, std::string> unfinished;
  std::string line;
  while (std::getline(in, line)) {
    const size_t sp = line.find(' ');
    if (sp == std::string::npos) continue;
    const std::string tid = line.substr(0, sp);
    std::string call = line.substr(line.find_first_not_of(' ', sp));
    if (endsWith(call, "<unfinished ...>")) {
      unfinished[tid] = call;
      continue;
    }
    if (!endsWith(call, "= ?")) continue;
    if (startsWith(call, "<...")) call = unfinished[tid] + " " + call;
    return call;
  }
  return "";
}

// The service, started by a wrapper script that runs it plainly or under strace. The
// script's path is fixed for the ServiceProcess; its content changes per start.
class CrashService {
 public:
  explicit CrashService(const std::string& uri)
      : wrapper_(scratch_.path() + "vardok.sh"),
        svc_({{"RABBITMQ", uri}, {"SERVICE", "vardok"}, {"ID", "1"}}, wrapper_) {}

  std::string DumpDir() const { return svc_.DumpDir(); }
  ServiceProcess& process() { return svc_; }
  const std::string& tracePath() const { return trace_; }

  // Starts the service, under strace when aim is given.
  void Start(const Aim* aim) {
    std::string script = "#!/bin/sh\n";
    if (aim == nullptr) {
      script += "exec '" + testing::VardokBinary() + "'\n";
    } else {
      trace_ = scratch_.path() + "trace." + std::to_string(starts_);
      // Without --seccomp-bpf: strace 6.1 injects nothing when it is given with -f.
      script +=
          "exec strace -f -q -e signal=none -y -s 200 -o '" + trace_ + "' -e trace=" + aim->syscall;
      for (const std::string& p : aim->paths) {
        // The service's standard error, where its log lines go.
        script += p == "$STDERR" ? " -P \"$(readlink /proc/self/fd/2)\"" : " -P '" + p + "'";
      }
      script += " -e inject=" + aim->syscall + ":signal=KILL:when=" + std::to_string(aim->when) +
                " '" + testing::VardokBinary() + "'\n";
    }
    scratch_.Write("vardok.sh", script);
    ::chmod(wrapper_.c_str(), 0755);
    traced_ = aim != nullptr;
    ++starts_;
    svc_.Start();
  }

  // Starts the service; true once it consumes its queues (its configuration request has
  // reached cm), false if it ended before.
  bool StartAndWaitReady(const Aim* aim, const ConfigStandIn& cm) {
    Start(aim);
    EXPECT_TRUE(eventually([&] { return cm.requests() > requests_ || svc_.WaitExit(0ms); }, 30s));
    const bool up = cm.requests() > requests_;
    requests_ = cm.requests();
    return up;
  }

  // Stops the service cleanly (it writes its buffer) and waits for the end.
  void Stop() {
    Signal(SIGTERM);
    EXPECT_TRUE(svc_.WaitExit(15s));
  }

  // The pid of vardok itself: the process started, or strace's child.
  pid_t ServicePid() {
    if (!traced_) return svc_.pid();
    pid_t child = -1;
    eventually(
        [&] {
          const std::string p = "/proc/" + std::to_string(svc_.pid()) + "/task/" +
                                std::to_string(svc_.pid()) + "/children";
          std::istringstream in(testing::ReadFile(p));
          return static_cast<bool>(in >> child);
        },
        5s);
    return child;
  }

  void Signal(int sig) {
    const pid_t pid = ServicePid();
    if (pid > 0 && svc_.running()) ::kill(pid, sig);
  }

  // Kills the service now unless it has ended already; true when it had not.
  bool KillNow() {
    if (svc_.WaitExit(0ms)) return false;
    Signal(SIGKILL);
    EXPECT_TRUE(svc_.WaitExit(10s));
    return true;
  }

  // The call strace killed the service in; empty when no injection fired.
  std::string KilledCall() const { return killedCall(trace_); }

 private:
  TempDir scratch_;
  std::string wrapper_;
  ServiceProcess svc_;
  std::string trace_;
  bool traced_ = false;
  int starts_ = 0;
  int requests_ = 0;  // configuration requests seen by the last start
};

// Record ids read by vardok-dump, with how often each was read.
struct Read {
  std::map<std::string, int> ids;
  int exitCode = -1;
  std::string errors;
  long unknown = 0;
};

inline Read readWithVardokDump(const std::vector<std::string>& inputs) {
  Read r;
  if (inputs.empty()) {
    r.exitCode = 0;
    return r;
  }
  TempDir out;
  std::string cmd = testing::VardokDumpBinary();
  for (const std::string& f : inputs) cmd += " '" + f + "'";
  cmd += " >" + out.path() + "out 2>" + out.path() + "err";
  const int status = std::system(cmd.c_str());
  r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.errors = out.Read("err");
  std::ifstream lines(out.path() + "out");
  std::string line;
  const std::string head = R"({"t":")";
  while (std::getline(lines, line)) {
    if (!startsWith(line, head)) {
      ++r.unknown;
      continue;
    }
    ++r.ids[line.substr(head.size(), line.find('"', head.size()) - head.size())];
  }
  return r;
}

// Sets the modification time of the rotated files back, so that the service's start
// finds them overdue and runs an archive cycle at once instead of a minute later.
inline void makeRotatedOverdue(const std::string& dir) {
  const struct timespec past[2] = {{::time(nullptr) - 600, 0}, {::time(nullptr) - 600, 0}};
  for (int n = 1; std::filesystem::exists(dir + "msgdump.bin." + std::to_string(n)); ++n) {
    ::utimensat(AT_FDCWD, (dir + "msgdump.bin." + std::to_string(n)).c_str(), past, 0);
  }
}

// How many records a search by transaction id through the indexes of indexDir prints.
struct ShellTidCount {
  int count = 0;
  std::string errors;
};

inline ShellTidCount tidCount(const std::string& indexDir, const std::string& dir,
                              const std::string& tid) {
  const testing::ShellResult r = RunShell(testing::VardokDumpBinary() + " --index-dir '" +
                                          indexDir + "' --tid '" + tid + "' '" + dir + "' 2>&1");
  ShellTidCount c;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) {
    if (startsWith(line, "{")) {
      ++c.count;
    } else {
      c.errors += line + "\n";
    }
  }
  return c;
}

// Per instant: kills aimed at it, kills that hit it, records on disk after those kills,
// and of them those lost or doubled by the time of the next look.
struct Tally {
  int aimed = 0;
  int hit = 0;
  long checked = 0;
  long lost = 0;
  long doubled = 0;
  long readTwice = 0;  // by a directory read right after the kill, once on disk
};

}  // namespace vardok::testing
