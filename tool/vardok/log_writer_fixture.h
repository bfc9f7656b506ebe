// The records, limits and child-process helpers that the writer's tests share.
#pragma once

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "common/msgdump_log.h"
#include "testing/test_support.h"
#include "testing/writer_options.h"
#include "tool/vardok/log_writer.h"

namespace vardok::testing {

inline commonpkg::MsgdumpLog Record(const std::string& tid) {
  commonpkg::MsgdumpLog log;
  log.Tid = tid;
  log.Time = "1700000000123456789";
  log.From = 1;
  log.To = 3;
  log.Porc = 1;
  return log;
}

inline std::string Pairs(const std::vector<commonpkg::MsgdumpLog>& logs) {
  std::string out;
  for (const commonpkg::MsgdumpLog& log : logs) commonpkg::AppendMsgdumpPair(log, &out);
  return out;
}

// Records a, b, c, ...; every record with a one-letter Tid makes a pair of kPair bytes.
inline std::vector<commonpkg::MsgdumpLog> Records(int n) {
  std::vector<commonpkg::MsgdumpLog> logs;
  for (int i = 0; i < n; ++i) logs.push_back(Record(std::string(1, static_cast<char>('a' + i))));
  return logs;
}

inline const int64_t kPair = static_cast<int64_t>(Pairs({Record("a")}).size());
inline constexpr int64_t kLargeLimit = int64_t{1} << 40;

inline WriterOptions Options(const TempDir& dir) { return ManualFlushOptions(dir); }

// Runs body in a forked child, so process-wide settings (file-size limit, mount
// namespace) die with it; returns the texts body returned.
inline std::vector<std::string> InChild(const std::function<std::vector<std::string>()>& body) {
  int fds[2];
  if (::pipe(fds) != 0) return {"pipe failed"};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    std::string out;
    for (const std::string& s : body()) {
      const uint64_t n = s.size();
      out.append(reinterpret_cast<const char*>(&n), sizeof n);
      out += s;
    }
    const char* p = out.data();
    size_t left = out.size();
    while (left > 0) {
      const ssize_t w = ::write(fds[1], p, left);
      if (w <= 0) ::_exit(2);
      p += w;
      left -= static_cast<size_t>(w);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string in;
  char buf[4096];
  ssize_t r;
  while ((r = ::read(fds[0], buf, sizeof buf)) > 0) in.append(buf, static_cast<size_t>(r));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return {"child failed"};
  std::vector<std::string> texts;
  size_t at = 0;
  while (at + sizeof(uint64_t) <= in.size()) {
    uint64_t n;
    std::memcpy(&n, in.data() + at, sizeof n);
    at += sizeof n;
    texts.push_back(in.substr(at, n));
    at += n;
  }
  return texts;
}

// In a private mount namespace of the calling (child) process, makes dir read-only.
inline bool MakeReadOnly(const std::string& dir) {
  return ::unshare(CLONE_NEWNS) == 0 &&
         ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
         ::mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) == 0 &&
         ::mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
}

}  // namespace vardok::testing
