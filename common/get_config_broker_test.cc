/*
 * Runs GetConfigFile against a broker and checks the message that arrives, then the structured
 * records left when a request cannot be sent. The fixture binds and consumes its queue before the
 * test body publishes, and the same channel serves both directions. GetConfigFile returns nothing,
 * so the failure test reads its outcome from the structured log.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <random>
#include <regex>
#include <string>

#include "common/bus.h"
#include "common/chain_logger.h"
#include "common/get_config.h"
#include "testing/test_support.h"

namespace commonpkg {
namespace {

using namespace std::chrono_literals;

// A connection with a server-named queue bound to exgeCm with key "all", consumed: it
// sees every configuration request sent on the broker, also those of other tests.
class ConfigRequestTest : public ::testing::Test {
 protected:
  // A failed ASSERT here makes googletest skip the test body, so the tests use ch_ and requests_
  // without checking them.
  void SetUp() override {
    Result<std::unique_ptr<Connection>> conn = Connection::Dial(vardok::testing::BrokerUri());
    ASSERT_TRUE(conn.ok()) << conn.error().text();
    conn_ = std::move(conn).value();
    Result<Channel*> ch = conn_->OpenChannel();
    ASSERT_TRUE(ch.ok()) << ch.error().text();
    ch_ = ch.value();
    ASSERT_TRUE(Exchangedeclare(*ch_, "exgeCm", "direct").ok());
    Result<DeclaredQueue> q = Queuedeclare(*ch_, "", true);
    ASSERT_TRUE(q.ok()) << q.error().text();
    // The bind has to come before the publish: a direct exchange does not keep a message for
    // queues bound later. The name comes from the reply because the broker chose it.
    ASSERT_TRUE(Queuebind(*ch_, q.value().name, "all", "exgeCm").ok());
    Result<DeliveryQueue> deliveries = Consume(*ch_, q.value().name, "");
    ASSERT_TRUE(deliveries.ok()) << deliveries.error().text();
    requests_ = deliveries.value();
    // The random suffix separates this test's requests from those of other tests and runs on the
    // same broker.
    vnfName_ = "cfgtest" + std::to_string(std::random_device()());
  }

  // The next request whose VnfName is ours, within a deadline.
  std::optional<Delivery> nextOwnRequest() {
    // One deadline covers the whole loop, so a stream of foreign requests cannot prolong the wait.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    Delivery d;
    while (requests_->ReceiveUntil(deadline, &d) == HandoffQueue<Delivery>::Status::kItem) {
      // The closing quote is part of the search, so cfgtest12 does not match a request from
      // cfgtest123.
      if (d.body.find("\"VnfName\":\"" + vnfName_ + "\"") != std::string::npos) return d;
    }
    return std::nullopt;
  }

  std::unique_ptr<Connection> conn_;
  Channel* ch_ = nullptr;
  DeliveryQueue requests_;
  std::string vnfName_;
};

TEST_F(ConfigRequestTest, RequestReachesExgeCmAsPlainTextJson) {
  GetConfigFile(*ch_, vnfName_, "Vardok", "", "");

  const std::optional<Delivery> d = nextOwnRequest();
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->exchange, "exgeCm");
  EXPECT_EQ(d->routingKey, "all");
  EXPECT_EQ(d->contentType, std::optional<std::string>("text/plain"));
  EXPECT_EQ(d->correlationId, std::nullopt);
  EXPECT_EQ(d->replyTo, std::nullopt);
  // The name is made of letters and digits, so it needs no escaping in the pattern. The number
  // group accepts 0 to 9999 without leading zeros; the check after the match rules out 9999.
  const std::regex form("^\\{\"TID\":\"" + vnfName_ +
                        "-\\d{14}-(0|[1-9]\\d{0,3})\",\"VnfName\":\"" + vnfName_ +
                        "\",\"VnfType\":\"Vardok\",\"ID\":\"\",\"ConfType\":\"\"\\}$");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(d->body, m, form)) << d->body;
  EXPECT_LE(std::stoi(m[1]), 9998);
  EXPECT_TRUE(DrainStructuredLog().empty());
}

TEST_F(ConfigRequestTest, FailuresBecomeStructuredRecordsNotErrors) {
  (void)DrainStructuredLog();
  // A name that is not UTF-8 cannot be encoded; nothing is published.
  GetConfigFile(*ch_, "bad\xff", "Vardok", "", "");
  // A refused declaration makes the broker close the channel, so the publish fails.
  ASSERT_FALSE(Exchangedeclare(*ch_, "exgeCm", "fanout").ok());
  // This name encodes without error, so the failure comes from the publish on the closed channel.
  GetConfigFile(*ch_, vnfName_, "Vardok", "", "");

  const std::vector<logvnf_pb::Log_msg> records = DrainStructuredLog();
  ASSERT_EQ(records.size(), 2u);
  // The bad byte was passed as the name, but TID starts with that name and is checked first.
  EXPECT_EQ(records[0].msg(),
            "Failed to marshal conf request. Error: json: invalid UTF-8 in string field TID | ");
  const std::string publishPrefix = "Failed to publish conf request. Error: ";
  EXPECT_EQ(records[1].msg().substr(0, publishPrefix.size()), publishPrefix);
  // The 3 stands for the trailing " | ". A size beyond prefix plus 3 means some error text lies
  // between them; its wording is left open.
  EXPECT_GT(records[1].msg().size(), publishPrefix.size() + 3) << "the error text is missing";
  EXPECT_EQ(records[1].msg().substr(records[1].msg().size() - 3), " | ");
  for (const logvnf_pb::Log_msg& r : records) {
    EXPECT_EQ(r.severity(), " CRITICAL  ");
    EXPECT_EQ(r.logid(), "common");
    EXPECT_EQ(r.process(), "");
  }
}

}  // namespace
}  // namespace commonpkg
