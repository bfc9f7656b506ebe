// The notify protocol end to end: the real binary, with a unix datagram socket as
// NOTIFY_SOCKET, as systemd runs it.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "common/bus.h"
#include "gtest/gtest.h"
#include "testing/config_standin.h"
#include "testing/metrics_parse.h"
#include "testing/notify_socket.h"
#include "testing/service_process.h"

namespace vardok {
namespace {

using namespace std::chrono_literals;
using testing::ConfigStandIn;
using testing::NotifySocket;
using testing::ScopedVhost;
using testing::ServiceProcess;
using testing::TempDir;

TEST(SupervisionEndToEnd, ReadyStatusWatchdogAndStopping) {
  ScopedVhost vhost;
  ConfigStandIn cm(
      vhost.Uri(),
      R"({"max-buff-size":200,"max-file-size":30,"intervals-in-minutes-to-compress":90})");
  NotifySocket notify;
  TempDir metrics;
  const std::string metricsFile = metrics.path() + "vardok.prom";
  const int64_t startedAfter = ::time(nullptr);
  ServiceProcess svc({{"RABBITMQ", vhost.Uri()},
                      {"SERVICE", "vardok"},
                      {"ID", "3"},
                      {"NOTIFY_SOCKET", notify.path()},
                      {"WATCHDOG_USEC", "400000"},
                      {"VARDOK_METRICS_DIR", metrics.path()}});
  svc.Start();
  ASSERT_TRUE(testing::eventually([&] { return notify.count("READY=1") == 1; }, 20s))
      << svc.Stderr();
  const std::vector<std::string> first = notify.messages();
  EXPECT_EQ(first.front().rfind("READY=1\nSTATUS=stored 0 records (0 B written);", 0), 0u)
      << first.front();
  // The settings in effect, on the status line and in the metrics file, which is written
  // at once.
  EXPECT_TRUE(
      first.front().ends_with("buffer 200 KiB, file limit 30 MiB, compress interval 90 min"))
      << first.front();
  ASSERT_TRUE(testing::eventually([&] { return metrics.Exists("vardok.prom"); }, 5s));
  const std::map<std::string, double> values = testing::ParseMetricsFile(metricsFile);
  EXPECT_EQ(values.at("vardok_buffer_size_bytes"), 200 << 10);
  EXPECT_EQ(values.at("vardok_max_file_size_bytes"), 30 << 20);
  EXPECT_EQ(values.at("vardok_compress_interval_seconds"), 90 * 60);
  EXPECT_GE(values.at("vardok_start_time_seconds"), static_cast<double>(startedAfter));
  // The file gives fractions of a second; time() cuts them off.
  EXPECT_LE(values.at("vardok_start_time_seconds"), static_cast<double>(::time(nullptr) + 1));

  // Pings every 200 ms or so while the service is healthy.
  EXPECT_TRUE(testing::eventually([&] { return notify.count("WATCHDOG=1") >= 5; }, 5s));

  auto conn = commonpkg::Connection::Dial(vhost.Uri());
  ASSERT_TRUE(conn.ok()) << conn.error().text();
  auto ch = conn.value()->OpenChannel();
  ASSERT_TRUE(ch.ok());
  const std::string record = R"({"t":"T","tm":"1","fr":1,"to":2,"pc":0})";
  ASSERT_TRUE(commonpkg::Publish(*ch.value(), "exgeDrovnDirect", "MD_1",
                                 "[" + record + "," + record + "," + record + "]")
                  .ok());
  ASSERT_TRUE(commonpkg::Publish(*ch.value(), "exgeDrovnDirect", "MD_2", "[{").ok());
  EXPECT_TRUE(testing::eventually(
      [&] {
        const std::string s = notify.status();
        return s.rfind("stored 3 records", 0) == 0 &&
               s.find("undecodable bodies 1;") != std::string::npos;
      },
      10s))
      << notify.status();

  // Nothing new on standard error: the bind lines and the decode failure only.
  const std::regex allowed(
      "Queue 'amq\\.gen-[^']+' bind with exchange '(exgeDrovn|exgeDrovnDirect)'|"
      "Failed radius msgdumplog to unmarshal .*");
  for (const std::string& line : svc.StderrLines()) {
    EXPECT_TRUE(std::regex_match(line, allowed)) << line;
  }

  svc.Signal(SIGTERM);
  ASSERT_TRUE(svc.WaitExit(10s));
  EXPECT_EQ(notify.count("STOPPING=1"), 1);
}

// A writer stuck in a flush stops the pings, and they come back when it goes on. The dump
// file is a FIFO without a reader, so the flush that a SIGHUP starts hangs in open(),
// as on a hung disk.
TEST(SupervisionEndToEnd, WatchdogPingsStopWhileTheWriterIsStuck) {
  ScopedVhost vhost;
  ConfigStandIn cm(vhost.Uri(), R"({"max-buff-size":500,"max-file-size":300})");
  NotifySocket notify;
  ServiceProcess svc({{"RABBITMQ", vhost.Uri()},
                      {"SERVICE", "vardok"},
                      {"ID", "4"},
                      {"NOTIFY_SOCKET", notify.path()},
                      {"WATCHDOG_USEC", "400000"}});
  svc.Start();
  ASSERT_TRUE(testing::eventually([&] { return notify.count("READY=1") == 1; }, 20s))
      << svc.Stderr();
  const std::string fifo = svc.DumpDir() + "msgdump.bin";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

  auto conn = commonpkg::Connection::Dial(vhost.Uri());
  ASSERT_TRUE(conn.ok()) << conn.error().text();
  auto ch = conn.value()->OpenChannel();
  ASSERT_TRUE(ch.ok());
  ASSERT_TRUE(commonpkg::Publish(*ch.value(), "exgeDrovnDirect", "MD_1",
                                 R"([{"t":"stuck","tm":"1","fr":1,"to":2,"pc":0}])")
                  .ok());
  ASSERT_TRUE(
      testing::eventually([&] { return notify.status().rfind("stored 1 records", 0) == 0; }, 10s));
  svc.Signal(SIGHUP);

  // Stuck for a whole interval (400 ms): a full second then passes without a ping.
  const auto quietSecond = [&] {
    const int before = notify.pings();
    std::this_thread::sleep_for(1s);
    return notify.pings() == before;
  };
  EXPECT_TRUE(testing::eventually(quietSecond, 10s)) << "pings went on";

  // A reader lets the flush finish; the pings come back.
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  const int resumed = notify.pings();
  EXPECT_TRUE(testing::eventually([&] { return notify.pings() > resumed + 2; }, 5s));
  char buf[4096];
  EXPECT_GT(::read(reader, buf, sizeof buf), 0);

  svc.Signal(SIGKILL);
  svc.WaitExit(5s);
  ::close(reader);
}

}  // namespace
}  // namespace vardok
