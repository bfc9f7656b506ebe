#include "tool/vardok/command_line.h"

#include <stdio.h>
#include <sys/wait.h>

#include <regex>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "testing/service_process.h"

namespace vardok {
namespace {

TEST(CommandLineTest, VersionOrNothingElse) {
  struct Case {
    std::vector<const char*> args;
    std::optional<int> status;
  };
  const Case cases[] = {
      {{}, std::nullopt}, {{"--version"}, 0},      {{"--help"}, 2},      {{"-v"}, 2},
      {{""}, 2},          {{"--version", "x"}, 2}, {{"--version=1"}, 2}, {{"x", "--version"}, 2},
  };
  for (const Case& c : cases) {
    std::vector<const char*> argv = {"vardok"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(::testing::PrintToString(std::vector<std::string>(argv.begin(), argv.end())));
    const CommandLineOutcome got = ParseCommandLine(static_cast<int>(argv.size()), argv.data());
    EXPECT_EQ(got.exitStatus, c.status);
    if (c.status == 0) {
      EXPECT_TRUE(std::regex_match(got.out, std::regex("vardok [0-9]+\\.[0-9]+\\.[0-9]+\n")))
          << got.out;
      EXPECT_EQ(got.err, "");
    } else if (c.status == 2) {
      EXPECT_EQ(got.out, "");
      EXPECT_EQ(got.err, "usage: vardok [--version]\n");
    }
  }
}

// The real binary answers --version at once: were it to start the service, it would spend
// five connection attempts on a port where nothing listens and exit 1.
TEST(CommandLineTest, BinaryPrintsVersionWithoutStartingTheService) {
  const std::string cmd = "env -i RABBITMQ=amqp://guest:guest@127.0.0.1:1/ " +
                          testing::VardokBinary() + " --version 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[256];
  while (size_t n = ::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  const int status = ::pclose(p);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(out, "vardok " VARDOK_VERSION "\n");
}

}  // namespace
}  // namespace vardok
