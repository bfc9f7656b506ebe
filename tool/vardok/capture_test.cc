// The main road, end to end: dumps published by the eight modules reach the real
// service's dump file, byte for byte, and read back with vardok-dump.
#include <signal.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "common/bus.h"
#include "gtest/gtest.h"
#include "testing/config_standin.h"
#include "testing/service_process.h"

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

  // A forced rotation writes the buffer and turns the dump file into msgdump.bin.1.
  ASSERT_TRUE(testing::eventually(
      [&] {
        svc.Signal(SIGHUP);
        return testing::eventually(
            [&] {
              return runDump(svc.DumpDir() + "msgdump.bin.*").find("tid-8") != std::string::npos;
            },
            2s);
      },
      20s));
  const std::string out = runDump(svc.DumpDir() + "msgdump.bin.*");
  for (int module = 1; module <= 8; ++module) {
    const std::string m = std::to_string(module);
    const std::string line = R"({"t":"tid-)" + m + R"(","tm":"1740816000000000000","fr":)" + m +
                             R"(,"to":0,"pc":1,"ms":{"TID":"tid-)" + m +
                             R"(","n":[1,"x",null,true]}})";
    EXPECT_NE(out.find(line + "\n"), std::string::npos) << out;
  }
  EXPECT_EQ(out.find("\"pc\":300"), std::string::npos);
  EXPECT_NE(svc.Stderr().find("HUP signal received, file backup proceeded successfully"),
            std::string::npos);
}

}  // namespace
}  // namespace vardok
