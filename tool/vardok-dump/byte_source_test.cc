#include "tool/vardok-dump/byte_source.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "testing/test_support.h"

namespace vardok {
namespace {

using testing::TempDir;

// content as one gzip member.
std::string gzipped(const TempDir& dir, const std::string& content) {
  const std::string plain = dir.Write("member", content);
  EXPECT_EQ(std::system(("gzip -n -f " + plain).c_str()), 0);
  return testing::ReadFile(plain + ".gz");
}

// What a whole read of a gzip source gave: its content, and the error that ended it.
struct ReadAll {
  std::string content;
  std::string error;
  bool damaged = false;
};

ReadAll readAll(ByteSource& src) {
  ReadAll r;
  char buf[1000];
  for (;;) {
    commonpkg::Result<size_t> got = src.Read(buf, sizeof buf);
    if (!got.ok()) {
      r.error = got.error().text();
      break;
    }
    if (got.value() == 0) break;
    r.content.append(buf, got.value());
  }
  r.damaged = src.Damaged();
  return r;
}

// Whatever follows the last gzip member is read on as another member or reported, after
// all the content, as damage at its first byte.
TEST(GzipSource, ReportsWhatFollowsTheLastMemberAfterTheContent) {
  TempDir dir;
  std::string content;
  for (int i = 0; i < 3000; ++i) content += "record " + std::to_string(i * 7919 % 10007) + "\n";
  const std::string one = gzipped(dir, content);
  const std::string two = gzipped(dir, "second member\n");
  const std::string end =
      "data after the end of the gzip stream at byte " + std::to_string(one.size());
  struct Case {
    std::string name;
    std::string tail;
    std::string content;  // after the first member's
    std::string error;
  };
  const Case cases[] = {
      {"nothing", "", "", ""},
      {"a second member", two, "second member\n", ""},
      {"a cut second member", two.substr(0, 10), "", "gzip stream ends early"},
      {"text", "appended by hand\n", "", end},
      {"zeros", std::string(1024, '\0'), "", end},
      {"one byte of a gzip magic", "\x1f", "", end},
      {"the magic alone", "\x1f\x8b", "", "gzip stream ends early"},
  };
  for (const Case& c : cases) {
    for (const size_t step : {size_t{1}, size_t{7}, size_t{1} << 20}) {
      SCOPED_TRACE(c.name + ", step " + std::to_string(step));
      const std::string bytes = one + c.tail;
      MemorySource in(bytes, step);
      GzipSource gz(&in);
      const ReadAll got = readAll(gz);
      EXPECT_EQ(got.content.size(), content.size() + c.content.size());
      EXPECT_TRUE(got.content == content + c.content);
      EXPECT_EQ(got.error, c.error);
      EXPECT_EQ(got.damaged, !c.error.empty());
    }
  }
}

}  // namespace
}  // namespace vardok
