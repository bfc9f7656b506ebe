#include "tool/vardok-dump/ordered_output.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "common/fd.h"

namespace vardok {
namespace {

std::string readAll(int fd) {
  std::string all;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) all.append(buf, static_cast<size_t>(n));
  return all;
}

// An input after the head holds its records until the head is done, waits once it holds
// more than the bound, and then every line comes out once, in input order.
TEST(OrderedOutput, LaterInputsWaitTheirTurnAndEveryLineComesOutOnce) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  commonpkg::UniqueFd readEnd(fds[0]), writeEnd(fds[1]);
  std::string first, second, out;
  for (int i = 0; i < 50; ++i) {
    first += "first " + std::to_string(i) + "\n";
    second += "second " + std::to_string(i) + "\n";
  }
  std::thread reader([&] { out = readAll(readEnd.get()); });
  {
    LineOutput lines(writeEnd.get(), LineLimits{});
    OrderedOutput output(lines, writeEnd.get(), /*holdLimit=*/64);
    std::string err;
    // Input 1 holds past the bound and waits, until input 0 has written all of its own.
    std::thread later([&] {
      std::string laterErr;
      output.Write(1, std::string_view(second).substr(0, 200), &laterErr, false);
      output.Write(1, std::string_view(second).substr(200), &laterErr, true);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    output.Write(0, std::string_view(first).substr(0, 300), &err, false);
    output.Write(0, std::string_view(first).substr(300), &err, true);
    later.join();
    EXPECT_TRUE(output.error().ok());
  }
  writeEnd.reset();
  reader.join();
  EXPECT_EQ(out, first + second);
}

}  // namespace
}  // namespace vardok
