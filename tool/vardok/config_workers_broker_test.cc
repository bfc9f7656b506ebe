/*
 * Runs the configuration refresh worker and the startup wait against a real broker and checks
 * which requests they publish and what they log. The fixture consumes from a queue bound to the
 * request exchange, so it sees what the tested code sends over the shared channel. Each test lets
 * that code finish before it calls ownRequestsSoFar(), whose marker closes the list of requests to
 * compare.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/bus.h"
#include "common/get_config.h"
#include "testing/test_support.h"
#include "tool/vardok/config_workers.h"

namespace vardok {
namespace {

using commonpkg::Channel;
using commonpkg::Delivery;
using commonpkg::DeliveryQueue;
using commonpkg::HandoffQueue;
using commonpkg::Result;
using testing::CapturedLog;
using namespace std::chrono_literals;

// A broker channel plus a consumer of exgeCm/"all" that stands in for the configuration
// manager and counts the requests carrying this test's own instance name.
class ConfigWorkersBrokerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<std::unique_ptr<commonpkg::Connection>> conn =
        commonpkg::Connection::Dial(testing::BrokerUri());
    ASSERT_TRUE(conn.ok()) << conn.error().text();
    conn_ = std::move(conn).value();
    Result<Channel*> ch = conn_->OpenChannel();
    ASSERT_TRUE(ch.ok()) << ch.error().text();
    ch_ = ch.value();
    ASSERT_TRUE(commonpkg::Exchangedeclare(*ch_, "exgeCm", "direct").ok());
    Result<commonpkg::DeclaredQueue> q = commonpkg::Queuedeclare(*ch_, "", true);
    ASSERT_TRUE(q.ok()) << q.error().text();
    ASSERT_TRUE(commonpkg::Queuebind(*ch_, q.value().name, "all", "exgeCm").ok());
    Result<DeliveryQueue> requests = commonpkg::Consume(*ch_, q.value().name, "");
    ASSERT_TRUE(requests.ok()) << requests.error().text();
    requests_ = requests.value();
    // Other tests may use the same exchange at the same time; the random suffix tells their
    // requests from ours.
    vnfName_ = "cfgworker" + std::to_string(std::random_device()());
  }

  // Sends a marker request after everything the test did, then returns the service
  // types of this instance's requests that arrived before it, in order.
  std::vector<std::string> ownRequestsSoFar() {
    // The marker leaves on the same channel as the tested requests, and the broker keeps one
    // channel's order into one queue, so whatever was published earlier arrives first. The tested
    // code must have stopped publishing by now.
    commonpkg::GetConfigFile(*ch_, vnfName_, "Marker", "", "");
    std::vector<std::string> types;
    const std::string own = "\"VnfName\":\"" + vnfName_ + "\",\"VnfType\":\"";
    // One deadline covers the whole loop, so a stream of foreign requests can't prolong the wait.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    Delivery d;
    while (requests_->ReceiveUntil(deadline, &d) == HandoffQueue<Delivery>::Status::kItem) {
      const size_t at = d.body.find(own);
      if (at == std::string::npos) continue;  // another test's request
      const size_t start = at + own.size();
      const std::string type = d.body.substr(start, d.body.find('"', start) - start);
      if (type == "Marker") return types;
      types.push_back(type);
    }
    ADD_FAILURE() << "the marker request never arrived";
    return types;
  }

  std::unique_ptr<commonpkg::Connection> conn_;
  Channel* ch_ = nullptr;
  DeliveryQueue requests_;
  std::string vnfName_;
};

// The worker remembers keys from earlier bodies: {} still finds ConfigRefresh and sends the second
// request, and {"Other":1} still finds the number 5 and logs a conversion error. The comparison is
// case-sensitive, so "configrefresh" counts as invalid.
TEST_F(ConfigWorkersBrokerTest, RefreshWorkerRequestsOnConfigRefreshOnly) {
  CapturedLog log;
  auto commands = std::make_shared<HandoffQueue<Delivery>>();
  std::jthread worker([&] { RunConfigRefreshWorker(commands, *ch_, vnfName_); });
  const char* bodies[] = {
      R"({"Type":"ConfigRefresh"})",
      "{}",  // still judged by the last "Type": another request
      R"({"Type":"configrefresh"})",
      R"({"Type":5})",
      R"({"Other":1})",
      "{oops",
      "null",  // forgets "Type"
  };
  for (const char* body : bodies) {
    Delivery d;
    d.body = body;
    ASSERT_TRUE(commands->Send(std::move(d)));
  }
  // Closing ends the worker's loop, and the join ensures that its last publish precedes the
  // marker.
  commands->Close();
  worker.join();

  EXPECT_EQ(ownRequestsSoFar(), (std::vector<std::string>{"Vardok", "Vardok"}));
  EXPECT_EQ(log.Lines(),
            (std::vector<std::string>{
                "Config_Refresh consumed from CM!!",
                "Config_Refresh consumed from CM!!",
                "Invalid Type Found",
                "Error conversion fileStruct['Type'].(string)",
                "Error conversion fileStruct['Type'].(string)",
                "Error Unmarshalling:  invalid character 'o' looking for beginning of object key "
                "string at offset 1",
                "Error conversion fileStruct['Type'].(string)",
            }));
}

TEST_F(ConfigWorkersBrokerTest, StartupWaitSendsOneRequestThenAppliesTheAnswer) {
  CapturedLog log;
  ConfigSizes sizes;
  CompressInterval interval;
  auto instanceQueue = std::make_shared<HandoffQueue<Delivery>>();
  // The answer comes from a second thread because Send() on a hand-off queue waits for a receiver,
  // here the call below.
  std::jthread manager([&] {
    Delivery d;
    d.body = R"({"intervals-in-minutes-to-compress":45,"max-buff-size":64,"max-file-size":2})";
    (void)instanceQueue->Send(std::move(d));
  });
  StartupConfigWait(*ch_, vnfName_, instanceQueue, sizes, interval, 10s);

  EXPECT_EQ(ownRequestsSoFar(), (std::vector<std::string>{"Vardok"}));
  EXPECT_TRUE(log.Lines().empty());
  EXPECT_EQ(interval.current.load(), 45u);
  EXPECT_EQ(interval.updates.Peek(), std::optional<uint64_t>(45));
  // The buffer arrives in KiB, 64 * 1024 = 65536, and the file limit in MiB, 2 * 1048576 =
  // 2097152.
  EXPECT_EQ(sizes.bufferSize.load(), 65536);
  EXPECT_EQ(sizes.maxFileSize.load(), 2097152);
}

}  // namespace
}  // namespace vardok
