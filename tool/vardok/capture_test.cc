// The main road, end to end: dumps published by the eight modules reach the real
// service's dump file, byte for byte, and read back with vardok-dump.
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "common/bus.h"
#include "gtest/gtest.h"
#include "testing/config_standin.h"
#include "testing/service_process.h"
#include "testing/test_support.h"

namespace vardok {
namespace {

using namespace std::chrono_literals;

std::string runDump(const std::string& args) {
  return testing::RunCommand(testing::VardokDumpBinary() + " " + args);
}

TEST(CaptureEndToEnd, DumpsOfEveryModuleReachTheDumpFile) {
  testing::ScopedVhost vhost;
  testing::ConfigStandIn cm(vhost.Uri(), R"({"max-buff-size":500,"max-file-size":300})");
  testing::ServiceProcess svc({{"RABBITMQ", vhost.Uri()}, {"SERVICE", "cap"}, {"ID", "1"}});
  svc.Start();
  ASSERT_TRUE(svc.WaitForLog("bind with exchange", 20s)) << svc.Stderr();
  ASSERT_TRUE(testing::eventually(
      [&] {
        return svc.Stderr().find("bind with exchange") != std::string::npos && cm.requests() == 1;
      },
      20s));

  auto conn = commonpkg::Connection::Dial(vhost.Uri());
  ASSERT_TRUE(conn.ok()) << conn.error().text();
  auto ch = conn.value()->OpenChannel();
  ASSERT_TRUE(ch.ok());
  std::string want;
  for (int module = 1; module <= 8; ++module) {
    const std::string m = std::to_string(module);
    const std::string body = R"([{"t":"tid-)" + m + R"(","tm":"1740816000000000000","fr":)" + m +
                             R"(,"to":0,"pc":1,"ms":{"TID":"tid-)" + m +
                             R"(","n":[1,"x",null,true]}}])";
    ASSERT_TRUE(commonpkg::Publish(*ch.value(), "exgeDrovnDirect", "MD_" + m, body).ok());
  }
  // A bad body on the coa queue and on the nm queue: one line each, nothing stored.
  ASSERT_TRUE(commonpkg::Publish(*ch.value(), "exgeDrovnDirect", "MD_5", "not json").ok());
  ASSERT_TRUE(commonpkg::Publish(*ch.value(), "exgeDrovnDirect", "MD_1", R"([{"pc":300}])").ok());
  ASSERT_TRUE(svc.WaitForLog("Failed coa msgdumplog unmarshal ", 10s)) << svc.Stderr();
  ASSERT_TRUE(svc.WaitForLog("Failed nm msgdumplog to unmarshal ", 10s)) << svc.Stderr();

  auto line = [](int module) {
    const std::string m = std::to_string(module);
    return R"({"t":"tid-)" + m + R"(","tm":"1740816000000000000","fr":)" + m +
           R"(,"to":0,"pc":1,"ms":{"TID":"tid-)" + m + R"(","n":[1,"x",null,true]}})" + "\n";
  };
  // A forced rotation writes the buffer and turns the dump file into msgdump.bin.1. The
  // eight queues are consumed in any order, so a record may be stored after a rotation:
  // rotate again until all eight are in rotated files.
  auto allRotated = [&] {
    const std::string out = runDump(svc.DumpDir() + "msgdump.bin.*");
    for (int module = 1; module <= 8; ++module) {
      if (out.find(line(module)) == std::string::npos) return false;
    }
    return true;
  };
  ASSERT_TRUE(testing::eventually(
      [&] {
        svc.Signal(SIGHUP);
        return testing::eventually(allRotated, 2s);
      },
      20s));
  const std::string out = runDump(svc.DumpDir() + "msgdump.bin.*");
  for (int module = 1; module <= 8; ++module) {
    EXPECT_NE(out.find(line(module)), std::string::npos) << out;
  }
  EXPECT_EQ(out.find("\"pc\":300"), std::string::npos);
  EXPECT_NE(svc.Stderr().find("HUP signal received, file backup proceeded successfully"),
            std::string::npos);
}

TEST(CaptureEndToEnd, LargeDumpsLeaveTheResidentSetAboutOneBodyAboveIdle) {
  // Nothing is lost here; the check is that memory after large dumps stays about one
  // body above idle, where the broker client's pages keep it.
  if (testing::kSanitized) GTEST_SKIP() << "the sanitizers' allocator holds memory";
  testing::ScopedVhost vhost;
  testing::ConfigStandIn cm(vhost.Uri(), R"({"max-buff-size":500,"max-file-size":300})");
  testing::ServiceProcess svc({{"RABBITMQ", vhost.Uri()}, {"SERVICE", "mem"}, {"ID", "1"}});
  svc.Start();
  ASSERT_TRUE(testing::eventually([&] { return cm.requests() == 1; }, 30s)) << svc.Stderr();
  auto conn = commonpkg::Connection::Dial(vhost.Uri());
  ASSERT_TRUE(conn.ok()) << conn.error().text();
  auto ch = conn.value()->OpenChannel();
  ASSERT_TRUE(ch.ok());
  const std::string small = testing::LargeDumpBody(4000, 0);
  // Ordinary traffic on every queue, until the buffer was written: the idle working set.
  auto ordinary = [&] {
    for (int round = 0; round < 20; ++round) {
      for (int m = 1; m <= 8; ++m) {
        ASSERT_TRUE(
            commonpkg::Publish(*ch.value(), "exgeDrovnDirect", "MD_" + std::to_string(m), small)
                .ok());
      }
    }
    ASSERT_TRUE(testing::eventually([&] { return testing::BrokerQueuesEmpty(vhost); }, 30s));
    const auto hups = [&] {
      const std::vector<std::string> lines = svc.StderrLines();
      return std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
        return l.rfind("HUP signal received", 0) == 0;
      });
    };
    const auto before = hups();
    svc.Signal(SIGHUP);  // writes the buffer
    ASSERT_TRUE(testing::eventually([&] { return hups() > before; }, 10s));
  };
  ordinary();
  std::this_thread::sleep_for(1s);
  const long idle = svc.RssKiB();
  std::vector<long> after;
  for (int round = 0; round < 3; ++round) {
    for (int m = 1; m <= 4; ++m) {
      ASSERT_TRUE(commonpkg::Publish(*ch.value(), "exgeDrovnDirect", "MD_" + std::to_string(m),
                                     testing::LargeDumpBody(16 << 20, m))
                      .ok());
    }
    ASSERT_TRUE(testing::eventually([&] { return testing::BrokerQueuesEmpty(vhost); }, 60s));
    ordinary();
    std::this_thread::sleep_for(1s);
    after.push_back(svc.RssKiB());
  }
  std::printf("VmRSS idle %ld KiB, after each round of four 16 MiB dumps:", idle);
  for (long a : after) std::printf(" %ld", a);
  std::printf(" KiB\n");
  // The broker client keeps the pages that held the largest message's frames for the
  // next one: about one body's size above idle, and no more round after round.
  for (long a : after) EXPECT_LT(a - idle, (16 + 6) << 10) << "idle " << idle << " KiB";
  EXPECT_LT(*std::max_element(after.begin(), after.end()) - after.front(), 1 << 10);
}

}  // namespace
}  // namespace vardok
