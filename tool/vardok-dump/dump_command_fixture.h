// What the tests of vardok-dump's command share: dump files from JSON, a run of the
// command with its output caught, the transaction ids it printed, and a time zone for a
// test's life.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/msgdump_log.h"
#include "testing/test_support.h"
#include "tool/vardok-dump/dump_command.h"

namespace vardok {
namespace testing {

inline std::string Pairs(const std::string& body) {
  std::vector<commonpkg::MsgdumpLog> logs;
  EXPECT_TRUE(commonpkg::DecodeMsgdumpLogs(body, &logs).ok()) << body;
  std::string out;
  for (const commonpkg::MsgdumpLog& log : logs) commonpkg::AppendMsgdumpPair(log, &out);
  return out;
}

struct Outcome {
  int status;
  std::string out;
  std::string err;
};

inline Outcome RunTool(const TempDir& dir, const std::vector<std::string>& args) {
  const std::string outPath = dir.path() + "stdout", errPath = dir.path() + "stderr";
  const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const int status = RunDump(args, out, err);
  ::close(out);
  ::close(err);
  return {status, ReadFile(outPath), ReadFile(errPath)};
}

// The transaction ids of the printed lines, space-separated.
inline std::string Tids(const std::string& out) {
  std::string tids;
  for (size_t pos = 0; (pos = out.find("{\"t\":\"", pos)) != std::string::npos;) {
    pos += 6;
    tids += (tids.empty() ? "" : " ") + out.substr(pos, out.find('"', pos) - pos);
  }
  return tids;
}

// Sets TZ for the life of the object.
class ScopedTz {
 public:
  explicit ScopedTz(const char* zone) {
    const char* old = ::getenv("TZ");
    had_ = old != nullptr;
    if (had_) saved_ = old;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~ScopedTz() {
    had_ ? ::setenv("TZ", saved_.c_str(), 1) : ::unsetenv("TZ");
    ::tzset();
  }

 private:
  bool had_ = false;
  std::string saved_;
};

// 2025-03-01T08:00:00Z is 1740816000 s after the epoch.
inline const std::string kRecords = R"([
  {"t":"a","tm":"1740815999999999999","fr":2,"to":4,"pc":0},
  {"t":"b","tm":"1740816000000000000","fr":4,"to":2,"pc":1},
  {"t":"c","tm":"1740819600000000000","fr":3,"to":0,"pc":0},
  {"t":"a","tm":"1740823200000000000","fr":8,"to":1,"pc":1},
  {"t":"d","tm":"not a time","fr":1,"to":8,"pc":0}
])";

// Options and the transaction ids a run with them prints, in order.
struct SelectCase {
  std::vector<std::string> options;
  std::string want;
};

// Runs each case's options over file: status 0, no reports, and the ids it wants.
inline void ExpectSelects(const TempDir& dir, const std::string& file,
                          const std::vector<SelectCase>& cases) {
  for (const SelectCase& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.options));
    std::vector<std::string> args = c.options;
    args.push_back(file);
    const Outcome got = RunTool(dir, args);
    EXPECT_EQ(got.status, 0);
    EXPECT_EQ(Tids(got.out), c.want);
    EXPECT_EQ(got.err, "");
  }
}

}  // namespace testing
}  // namespace vardok
