// What the end-to-end benchmark reads about a process from /proc: CPU time, peak
// resident memory and context switches.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace vardok::bench {

// utime + stime of pid in seconds (clock-tick resolution), or -1 when unreadable.
inline double CpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return -1;
  // The command name may hold spaces; the fields after it are fixed.
  const size_t close = line.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(line.substr(close + 2));
  std::string field;
  uint64_t utime = 0, stime = 0;
  // After the name: state is field 3, utime field 14, stime field 15.
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The whole of a /proc file; empty when unreadable.
inline std::string ReadProcFile(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The number after "name:" on a line of a /proc status text, or -1 when missing.
inline int64_t StatusNumber(const std::string& status, const std::string& name) {
  const std::string key = name + ":";
  for (size_t at = 0; at < status.size();) {
    if (status.compare(at, key.size(), key) == 0) return std::stoll(status.substr(at + key.size()));
    const size_t eol = status.find('\n', at);
    if (eol == std::string::npos) break;
    at = eol + 1;
  }
  return -1;
}

// A "Vm..:" line of /proc/<pid>/status in KiB (VmHWM: peak RSS), or -1.
inline int64_t StatusKiB(pid_t pid, const std::string& name) {
  return StatusNumber(ReadProcFile("/proc/" + std::to_string(pid) + "/status"), name);
}

// Voluntary and involuntary context switches of all of pid's threads that are still
// running, or -1 when unreadable.
inline int64_t ContextSwitches(pid_t pid) {
  std::error_code ec;
  int64_t total = 0;
  bool any = false;
  for (const auto& task :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    const std::string status = ReadProcFile(task.path() / "status");
    for (const char* name : {"voluntary_ctxt_switches", "nonvoluntary_ctxt_switches"}) {
      if (const int64_t n = StatusNumber(status, name); n >= 0) {
        total += n;
        any = true;
      }
    }
  }
  return any ? total : -1;
}

}  // namespace vardok::bench
