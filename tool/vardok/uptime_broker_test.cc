// Start-time queries and their replies over the local broker.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <thread>

#include "common/bus.h"
#include "testing/service_process.h"
#include "testing/test_support.h"
#include "tool/vardok/uptime.h"

namespace vardok {
namespace {

using commonpkg::Channel;
using commonpkg::Connection;
using commonpkg::Delivery;
using commonpkg::DeliveryQueue;
using commonpkg::HandoffQueue;
using testing::CapturedLog;
using testing::TempDir;

// A fanout exchange of this test process's own, standing in for exgeDrovn so that
// other traffic on the shared broker (tests running in parallel included) does not
// reach the worker under test.
const std::string kQueryExchange = "exgeDrovnUptimeTest-" + std::to_string(::getpid());

// Unwraps a Result where gtest's ASSERT macros cannot be used, since the function returns a value.
// On failure it records the error and returns T{}, so for pointers the caller's ASSERT_NE against
// nullptr is what ends the set-up.
template <typename T>
T mustOk(commonpkg::Result<T> r) {
  EXPECT_TRUE(r.ok()) << r.error().text();
  return r.ok() ? std::move(r).value() : T{};
}

// The service side (the worker on its query queue) and a client with a reply queue,
// each on a connection of its own.
class UptimeBrokerTest : public ::testing::Test {
 protected:
  // The query queue is bound before a test sends its first query, since a fanout exchange drops a
  // message when no queue is bound to it. A fatal failure here skips the test body but still runs
  // TearDown, which therefore has to cope with a partly built fixture.
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    // The closing slash is needed: readUpTime puts the module name straight after the folder.
    folder_ = dir_.path() + "vnfUpTime/";
    ASSERT_EQ(::mkdir(folder_.c_str(), 0755), 0);

    service_ = mustOk(Connection::Dial(testing::BrokerUri()));
    ASSERT_NE(service_, nullptr);
    serviceCh_ = mustOk(service_->OpenChannel());
    ASSERT_NE(serviceCh_, nullptr);
    ASSERT_TRUE(commonpkg::Exchangedeclare(*serviceCh_, kQueryExchange, "fanout").ok());
    const std::string queryQueue = mustOk(commonpkg::Queuedeclare(*serviceCh_, "", true)).name;
    ASSERT_TRUE(commonpkg::Queuebind(*serviceCh_, queryQueue, "", kQueryExchange).ok());
    queries_ = mustOk(commonpkg::Consume(*serviceCh_, queryQueue, ""));
    ASSERT_NE(queries_, nullptr);
    // The worker uses serviceCh_ and folder_ by reference, so it must be joined before the fixture
    // goes away.
    worker_ = std::thread([this] { RunUptimeWorker(queries_, *serviceCh_, folder_); });

    client_ = mustOk(Connection::Dial(testing::BrokerUri()));
    ASSERT_NE(client_, nullptr);
    clientCh_ = mustOk(client_->OpenChannel());
    ASSERT_NE(clientCh_, nullptr);
    replyQueue_ = mustOk(commonpkg::Queuedeclare(*clientCh_, "", true)).name;
    replies_ = mustOk(commonpkg::Consume(*clientCh_, replyQueue_, ""));
    ASSERT_NE(replies_, nullptr);
  }

  void TearDown() override {
    // Ending the hand-off queue is what stops the worker.
    if (queries_ != nullptr) queries_->Close();
    // Not joinable when SetUp stopped before starting the thread. The join comes before TZ changes
    // because the worker may call localtime_r until then.
    if (worker_.joinable()) worker_.join();
    ::unsetenv("TZ");
    ::tzset();
    // The exchange is durable; it goes with the test.
    (void)testing::RunCommand(
        "rabbitmqctl -q -n rabbit@localhost eval 'rabbit_exchange:delete(rabbit_misc:r("
        "<<\"/\">>, exchange, <<\"" +
        kQueryExchange + "\">>), false, <<\"uptime_broker_test\">>).'");
  }

  // Returns void because ASSERT_TRUE needs that; a failure ends only this helper, not the calling
  // test.
  void query(const std::string& body, std::optional<std::string> correlationId,
             bool withReplyTo = true) {
    commonpkg::PublishProperties properties;
    properties.contentType = "application/json";
    properties.correlationId = std::move(correlationId);
    if (withReplyTo) properties.replyTo = replyQueue_;
    const commonpkg::Error err =
        clientCh_->PublishWithProperties(kQueryExchange, "", properties, body);
    ASSERT_TRUE(err.ok()) << err.text();
  }

  // Gives no value unless an item arrives within 10 seconds, so a lost reply fails the test
  // instead of hanging it.
  std::optional<Delivery> nextReply() {
    Delivery reply;
    if (replies_->ReceiveFor(std::chrono::seconds(10), &reply) !=
        HandoffQueue<Delivery>::Status::kItem) {
      return std::nullopt;
    }
    return reply;
  }

  TempDir dir_;
  std::string folder_;
  CapturedLog log_;
  std::unique_ptr<Connection> service_;
  Channel* serviceCh_ = nullptr;
  DeliveryQueue queries_;
  std::thread worker_;
  std::unique_ptr<Connection> client_;
  Channel* clientCh_ = nullptr;
  std::string replyQueue_;
  DeliveryQueue replies_;
};

// With TZ at UTC the local offset is 0, not the 19800 seconds of +05:30, so the second time
// repeats its offset in place of a zone name. The Z line is named UTC without asking the local
// zone.
TEST_F(UptimeBrokerTest, ReplyGoesToTheReplyQueueWithTheCorrelationId) {
  dir_.Write("vnfUpTime/nmUpTime", "2025-03-01T08:00:00Z\n2025-03-02T09:30:00.5+05:30\n");
  query(R"({"VnfName":"nm","Other":[1,2]})", "corr-42");
  const std::optional<Delivery> reply = nextReply();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->body,
            R"({"nm":["2025-03-01 08:00:00 +0000 UTC","2025-03-02 09:30:00.5 +0530 +0530"]})");
  EXPECT_EQ(reply->contentType, "application/json");
  EXPECT_EQ(reply->correlationId, "corr-42");
  EXPECT_EQ(reply->replyTo, std::nullopt);
  // The worker logs this line before it publishes, so it is there once the reply has arrived.
  EXPECT_EQ(log_.Lines(), std::vector<std::string>{"vnfs start time request recieved!!"});
}

// One worker answers in arrival order, so silence needs no timeout to prove: the reply to "hc"
// coming right after "first" shows that the five queries between them got none.
TEST_F(UptimeBrokerTest, BadQueriesAreSkippedAndTheWorkerGoesOn) {
  dir_.Write("vnfUpTime/nmUpTime", "2025-03-01T08:00:00Z\n");
  query(R"({"VnfName":"nm"})", "first");
  query("not json", "not-json");
  query(R"(["VnfName","nm"])", "not-an-object");
  query(R"({"VnfName":7})", "name-not-a-string");
  query(R"({"Other":"nm"})", "no-name");
  query(R"({"VnfName":"nm"})", "no-reply-to", false);
  // An unrecognised name after a recognised one still gets an empty object.
  query(R"({"VnfName":"hc"})", "hc");
  query(R"({"VnfName":"all"})", std::nullopt);

  std::optional<Delivery> reply = nextReply();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->correlationId, "first");
  EXPECT_EQ(reply->body, R"({"nm":["2025-03-01 08:00:00 +0000 UTC"]})");

  reply = nextReply();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->correlationId, "hc");
  EXPECT_EQ(reply->body, "{}");

  reply = nextReply();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->correlationId, std::nullopt);
  EXPECT_EQ(reply->contentType, "application/json");
  // Only nm has a file; the other modules still appear because readUpTime creates each key before
  // it opens the file.
  EXPECT_EQ(reply->body,
            R"({"coa":[],"dhcpproxy":[],"fsl":[],"honeycomb":[],)"
            R"("nm":["2025-03-01 08:00:00 +0000 UTC"],"pppoe":[],"radius":[],"tal":[]})");

  const std::string received = "vnfs start time request recieved!!";
  std::vector<std::string> want = {
      received, received,
      "Error:  query is not valid JSON: Problem while parsing an atom starting with the letter 'n'",
      received, "Error:  query is not a JSON object"};
  // Of the last five queries, two have no usable name, one has no reply queue and "hc" selects no
  // file, so they log only their arrival; "all" adds the open errors below.
  for (int i = 0; i < 5; ++i) want.push_back(received);
  // These errors follow the module table's order, unlike the sorted reply keys; nm is absent
  // because its file opens.
  for (const char* m : {"radius", "honeycomb", "pppoe", "coa", "dhcpproxy", "fsl", "tal"}) {
    want.push_back("Error reading file: open " + folder_ + m + "UpTime: No such file or directory");
  }
  EXPECT_EQ(log_.Lines(), want);
}

TEST_F(UptimeBrokerTest, MissingFolderIsAnsweredWithNull) {
  // The folder is checked on each query, so removing it after the worker has started is enough.
  // The client gets "null" rather than silence, and the single error line shows that no file was
  // tried.
  ASSERT_EQ(::rmdir(folder_.c_str()), 0);
  query(R"({"VnfName":"all"})", "gone");
  const std::optional<Delivery> reply = nextReply();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->correlationId, "gone");
  EXPECT_EQ(reply->body, "null");
  EXPECT_EQ(log_.Lines(), (std::vector<std::string>{"vnfs start time request recieved!!",
                                                    folder_ + "  folder doesnot exist!! stat " +
                                                        folder_ + ": No such file or directory"}));
}

}  // namespace
}  // namespace vardok
