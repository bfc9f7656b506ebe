#include "common/bus.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/bus_fixture.h"
#include "gtest/gtest.h"
#include "testing/service_process.h"
#include "testing/tcp_proxy.h"
#include "testing/test_support.h"

namespace commonpkg {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using vardok::testing::BrokerUri;
using vardok::testing::eventually;
using vardok::testing::FreePort;
using vardok::testing::HaveTool;
using vardok::testing::shell;
using vardok::testing::TcpProxy;
using vardok::testing::TempDir;

// A listing of rabbitmqctl, one tab-separated row per line.
std::string rabbitmqctl(const std::string& args) {
  return shell("rabbitmqctl -n rabbit@localhost -q --no-table-headers " + args).value_or("");
}

// An Erlang expression evaluated on the broker node; its printed value.
std::string brokerEval(const std::string& expression) {
  return shell("rabbitmqctl -n rabbit@localhost -q eval '" + expression + "'").value_or("");
}

// The tab-separated row of rabbitmqctl output whose first column is name.
std::vector<std::string> row(const std::string& listing, const std::string& name) {
  std::istringstream lines(listing);
  std::string line;
  while (std::getline(lines, line)) {
    std::vector<std::string> cols;
    std::istringstream fields(line);
    std::string col;
    while (std::getline(fields, col, '\t')) cols.push_back(col);
    if (!cols.empty() && cols[0] == name) return cols;
  }
  return {};
}

std::string uniqueName(const std::string& what) {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  return "vardok.bustest." + std::string(info->name()) + "." + what + "." +
         std::to_string(::getpid());
}

// Local ports of this process's TCP connections to the broker's port 5672.
std::set<int> brokerConnectionPorts() {
  std::set<std::string> inodes;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (dirent* e = ::readdir(d)) {
      char target[256];
      const std::string link = std::string("/proc/self/fd/") + e->d_name;
      const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
      if (n <= 0) continue;
      const std::string t(target, static_cast<size_t>(n));
      if (t.rfind("socket:[", 0) == 0) inodes.insert(t.substr(8, t.size() - 9));
    }
    ::closedir(d);
  }
  std::set<int> ports;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string slot, local, remote, state, queues, timer, retr, uid, timeout, inode;
      f >> slot >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode;
      if (inodes.count(inode) == 0) continue;
      if (remote.substr(remote.find(':') + 1) != "1628") continue;  // 5672
      ports.insert(std::stoi(local.substr(local.find(':') + 1), nullptr, 16));
    }
  }
  return ports;
}

// All properties of a delivery as one text, to compare whole.
std::string properties(const Delivery& d) {
  std::string out;
  auto add = [&out](const char* name, const auto& value) {
    if (!value) return;
    std::ostringstream s;
    s << name << "=" << ::testing::PrintToString(*value) << " ";
    out += s.str();
  };
  add("contentType", d.contentType);
  add("correlationId", d.correlationId);
  add("replyTo", d.replyTo);
  add("contentEncoding", d.contentEncoding);
  add("headerNames", d.headerNames);
  add("deliveryMode", d.deliveryMode);
  add("priority", d.priority);
  add("expiration", d.expiration);
  add("messageId", d.messageId);
  add("timestamp", d.timestamp);
  add("type", d.type);
  add("userId", d.userId);
  add("appId", d.appId);
  add("clusterId", d.clusterId);
  return out;
}

std::optional<Delivery> receive(const DeliveryQueue& q, milliseconds wait = seconds(5)) {
  Delivery d;
  if (q->ReceiveFor(wait, &d) != HandoffQueue<Delivery>::Status::kItem) return std::nullopt;
  return d;
}

// Waits for the connection's close notice on a thread of its own, so that a test can
// give up waiting.
class CloseWatcher {
 public:
  explicit CloseWatcher(Connection* c)
      : notice_(std::async(std::launch::async, [c] { return c->WaitClosed(); })) {}
  std::optional<CloseNotice> Get(milliseconds wait) {
    if (notice_.wait_for(wait) != std::future_status::ready) return std::nullopt;
    return notice_.get();
  }

 private:
  std::future<CloseNotice> notice_;
};

class BusTest : public ::testing::Test {
 protected:
  void SetUp() override { Connect(BrokerUri(), ConnectOptions()); }

  void TearDown() override {
    conn_.reset();  // before the watcher, which waits for the connection to end
    for (const std::string& x : exchanges_) {
      (void)brokerEval("rabbit_exchange:delete(rabbit_misc:r(<<\"/\">>, exchange, <<\"" + x +
                       "\">>), false, <<\"bus_test\">>).");
    }
  }

  void Connect(const std::string& uri, const ConnectOptions& options) {
    conn_.reset();
    auto c = Connection::Dial(uri, options);
    ASSERT_TRUE(c.ok()) << c.error().text();
    conn_ = std::move(c).value();
    auto ch = conn_->OpenChannel();
    ASSERT_TRUE(ch.ok()) << ch.error().text();
    ch_ = ch.value();
  }

  void Watch() { watcher_ = std::make_unique<CloseWatcher>(conn_.get()); }

  std::string Exchange(const std::string& what, const std::string& kind) {
    const std::string name = uniqueName(what);
    exchanges_.push_back(name);
    Error err = Exchangedeclare(*ch_, name, kind);
    EXPECT_TRUE(err.ok()) << err.text();
    return name;
  }

  // A server-named exclusive queue bound to exchange with key, and its hand-off queue.
  std::pair<std::string, DeliveryQueue> ConsumedQueue(const std::string& exchange,
                                                      const std::string& key) {
    auto q = Queuedeclare(*ch_, "", true);
    EXPECT_TRUE(q.ok()) << q.error().text();
    if (!q.ok()) return {};
    Error bound = Queuebind(*ch_, q.value().name, key, exchange);
    EXPECT_TRUE(bound.ok()) << bound.text();
    auto deliveries = Consume(*ch_, q.value().name, "");
    EXPECT_TRUE(deliveries.ok()) << deliveries.error().text();
    if (!deliveries.ok()) return {};
    return {q.value().name, deliveries.value()};
  }

  std::unique_ptr<CloseWatcher> watcher_;  // before conn_: destroyed after it
  std::unique_ptr<Connection> conn_;
  Channel* ch_ = nullptr;
  std::vector<std::string> exchanges_;
};

TEST_F(BusTest, DeclaresTopologyWithTheAgreedProperties) {
  const std::string fanout = Exchange("fanout", "fanout");
  const std::string direct = Exchange("direct", "direct");
  auto exclusive = Queuedeclare(*ch_, "", true);
  auto shared = Queuedeclare(*ch_, "", false);
  ASSERT_TRUE(exclusive.ok()) << exclusive.error().text();
  ASSERT_TRUE(shared.ok()) << shared.error().text();
  EXPECT_EQ(exclusive.value().name.rfind("amq.gen-", 0), 0u) << exclusive.value().name;
  EXPECT_NE(exclusive.value().name, shared.value().name);
  EXPECT_EQ(exclusive.value().messageCount, 0u);
  EXPECT_EQ(exclusive.value().consumerCount, 0u);

  const std::string queues =
      rabbitmqctl("list_queues name arguments exclusive auto_delete durable");
  EXPECT_EQ(row(queues, exclusive.value().name),
            (std::vector<std::string>{exclusive.value().name, "[{\"x-message-ttl\",5000}]", "true",
                                      "true", "false"}));
  EXPECT_EQ(row(queues, shared.value().name),
            (std::vector<std::string>{shared.value().name, "[{\"x-message-ttl\",5000}]", "false",
                                      "true", "false"}));
  // The field-table type as the broker stored it: signed 32-bit, not long.
  EXPECT_EQ(brokerEval("{ok, Q} = rabbit_amqqueue:lookup(rabbit_misc:r(<<\"/\">>, queue, <<\"" +
                       shared.value().name + "\">>)), amqqueue:get_arguments(Q)."),
            "[{<<\"x-message-ttl\">>,signedint,5000}]\n");

  const std::string exchanges =
      rabbitmqctl("list_exchanges name type durable auto_delete internal");
  EXPECT_EQ(row(exchanges, fanout),
            (std::vector<std::string>{fanout, "fanout", "true", "false", "false"}));
  EXPECT_EQ(row(exchanges, direct),
            (std::vector<std::string>{direct, "direct", "true", "false", "false"}));
}

TEST_F(BusTest, BindingRoutesByKeyAndFanoutIgnoresIt) {
  const std::string direct = Exchange("direct", "direct");
  const std::string fanout = Exchange("fanout", "fanout");
  auto [keyed, keyedDeliveries] = ConsumedQueue(direct, "MD_5");
  auto [all, allDeliveries] = ConsumedQueue(fanout, "all");

  ASSERT_TRUE(Publish(*ch_, direct, "MD_6", "other key").ok());
  ASSERT_TRUE(Publish(*ch_, direct, "MD_5", "for keyed").ok());
  ASSERT_TRUE(Publish(*ch_, fanout, "anything", "for all").ok());

  auto d = receive(keyedDeliveries);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->body, "for keyed");
  // Room for the JSON decoder's padding, kept through the hand-off.
  EXPECT_GE(d->body.capacity() - d->body.size(), kBodyPadding);
  EXPECT_EQ(d->exchange, direct);
  EXPECT_EQ(d->routingKey, "MD_5");
  EXPECT_EQ(d->consumerTag.rfind("amq.ctag-", 0), 0u) << d->consumerTag;
  d = receive(allDeliveries);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->body, "for all");
  EXPECT_EQ(d->routingKey, "anything");
  EXPECT_FALSE(receive(keyedDeliveries, milliseconds(200)).has_value());
}

TEST_F(BusTest, RedeclaringExchanges) {
  const std::string name = Exchange("x", "fanout");
  auto [queue, deliveries] = ConsumedQueue(name, "");
  EXPECT_TRUE(Exchangedeclare(*ch_, name, "fanout").ok());

  const std::string refusal =
      "Exception (406) Reason: \"PRECONDITION_FAILED - inequivalent arg 'type' for exchange '" +
      name + "' in vhost '/': received 'direct' but current is 'fanout'\"";
  EXPECT_EQ(Exchangedeclare(*ch_, name, "direct").text(), refusal);

  // The broker closed the channel: later operations fail at once, consumers end.
  EXPECT_EQ(Publish(*ch_, name, "", "late").text(), "channel is closed: " + refusal);
  EXPECT_EQ(Exchangedeclare(*ch_, name, "fanout").text(), "channel is closed: " + refusal);
  Delivery d;
  EXPECT_EQ(deliveries->ReceiveFor(seconds(5), &d), HandoffQueue<Delivery>::Status::kClosed);
  EXPECT_EQ(row(rabbitmqctl("list_exchanges name type"), name),
            (std::vector<std::string>{name, "fanout"}));
}

TEST_F(BusTest, DeliveriesKeepBrokerOrderAndSlowReadersHoldBackOnlyTheirQueue) {
  const std::string direct = Exchange("direct", "direct");
  auto [slowQueue, slow] = ConsumedQueue(direct, "slow");
  auto [fastQueue, fast] = ConsumedQueue(direct, "fast");
  constexpr int kCount = 200;
  for (int i = 0; i < kCount; ++i) {
    ASSERT_TRUE(Publish(*ch_, direct, "slow", std::to_string(i)).ok());
  }
  // Nobody reads the slow queue yet; the fast one still flows.
  for (const std::string body : {"f0", "f1", "f2"}) {
    ASSERT_TRUE(Publish(*ch_, direct, "fast", body).ok());
    auto d = receive(fast);
    ASSERT_TRUE(d.has_value()) << body;
    EXPECT_EQ(d->body, body);
  }
  for (int i = 0; i < kCount; ++i) {
    auto d = receive(slow);
    ASSERT_TRUE(d.has_value()) << i;
    ASSERT_EQ(d->body, std::to_string(i));
  }
  // Everything was already taken from the broker, acknowledged on receipt.
  EXPECT_EQ(row(rabbitmqctl("list_queues name messages"), slowQueue),
            (std::vector<std::string>{slowQueue, "0"}));
}

TEST_F(BusTest, PublishedPropertiesReachTheConsumer) {
  struct Case {
    const char* name;
    std::optional<PublishProperties> properties;  // nullopt: Publish
    std::string want;
  };
  const Case cases[] = {
      {"Publish, JSON body", std::nullopt, "contentType=\"text/plain\" "},
      {"reply-to and correlation id", PublishProperties{std::nullopt, "c-17", "amq.gen-reply"},
       "correlationId=\"c-17\" replyTo=\"amq.gen-reply\" "},
      {"all three", PublishProperties{"application/json", "c-1", "r"},
       "contentType=\"application/json\" correlationId=\"c-1\" replyTo=\"r\" "},
      {"none", PublishProperties{}, ""},
  };
  const std::string direct = Exchange("direct", "direct");
  auto [queue, deliveries] = ConsumedQueue(direct, "k");
  const std::string body = "[{\"t\":\"1\",\"fr\":1}]";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Error err = c.properties ? ch_->PublishWithProperties(direct, "k", *c.properties, body)
                             : Publish(*ch_, direct, "k", body);
    ASSERT_TRUE(err.ok()) << err.text();
    auto d = receive(deliveries);
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(d->body, body);
    EXPECT_EQ(properties(*d), c.want);
  }
}

TEST_F(BusTest, BrokerClosingTheConnectionIsReported) {
  const std::string direct = Exchange("direct", "direct");
  auto [queue, deliveries] = ConsumedQueue(direct, "k");
  Watch();
  const std::set<int> ports = brokerConnectionPorts();
  ASSERT_EQ(ports.size(), 1u);
  const std::string port = std::to_string(*ports.begin());
  std::string pid;
  std::istringstream listing(rabbitmqctl("list_connections peer_port pid"));
  for (std::string line; std::getline(listing, line);) {
    if (line.rfind(port + "\t", 0) == 0) pid = line.substr(port.size() + 1);
  }
  ASSERT_FALSE(pid.empty());
  ASSERT_TRUE(shell("rabbitmqctl -n rabbit@localhost close_connection '" + pid + "' 'bus test'"));

  const std::optional<CloseNotice> notice = watcher_->Get(seconds(10));
  ASSERT_TRUE(notice.has_value());
  EXPECT_FALSE(notice->channelOnly);
  EXPECT_EQ(notice->code, 320);
  EXPECT_EQ(notice->Text(), "Exception (320) Reason: \"CONNECTION_FORCED - bus test\"");
  Delivery d;
  EXPECT_EQ(deliveries->ReceiveFor(seconds(5), &d), HandoffQueue<Delivery>::Status::kClosed);
  EXPECT_EQ(Publish(*ch_, direct, "k", "late").text(),
            "connection is closed: Exception (320) Reason: \"CONNECTION_FORCED - bus test\"");
}

TEST_F(BusTest, PublishToMissingExchangeClosesOnlyTheChannel) {
  const std::string direct = Exchange("direct", "direct");
  const auto [queue, deliveries] = ConsumedQueue(direct, "k");
  const std::string name = queue;  // a lambda cannot capture a structured binding in C++20
  Watch();
  ASSERT_TRUE(Publish(*ch_, direct, "k", "held 1").ok());
  ASSERT_TRUE(Publish(*ch_, direct, "k", "held 2").ok());
  // Both left the broker's queue before the channel closes, so they are held here.
  ASSERT_TRUE(eventually(
      [&] {
        return row(rabbitmqctl("list_queues name messages"), name) ==
               std::vector<std::string>{name, "0"};
      },
      seconds(20)));

  const std::string missing = uniqueName("missing");
  ASSERT_TRUE(Publish(*ch_, missing, "k", "lost").ok());  // publishing is fire-and-forget

  const std::optional<CloseNotice> notice = watcher_->Get(seconds(10));
  ASSERT_TRUE(notice.has_value());
  EXPECT_TRUE(notice->channelOnly);
  EXPECT_EQ(notice->code, 404);
  const std::string text =
      "Exception (404) Reason: \"NOT_FOUND - no exchange '" + missing + "' in vhost '/'\"";
  EXPECT_EQ(notice->Text(), text);
  EXPECT_EQ(Publish(*ch_, direct, "k", "late").text(), "channel is closed: " + text);

  // What was held is still passed on, then the stream ends.
  for (const char* want : {"held 1", "held 2"}) {
    auto d = receive(deliveries);
    ASSERT_TRUE(d.has_value()) << want;
    EXPECT_EQ(d->body, want);
  }
  Delivery d;
  EXPECT_EQ(deliveries->ReceiveFor(seconds(5), &d), HandoffQueue<Delivery>::Status::kClosed);
}

TEST_F(BusTest, BrokerCancellingAConsumerIsReportedAndOnlyItsStreamEnds) {
  // A deleted queue makes the broker cancel its consumer; the other consumers, the
  // channel and the connection go on.
  const std::string direct = Exchange("direct", "direct");
  const auto [doomed, doomedDeliveries] = ConsumedQueue(direct, "gone");
  const auto [kept, keptDeliveries] = ConsumedQueue(direct, "kept");
  Watch();
  ASSERT_TRUE(Publish(*ch_, direct, "gone", "held").ok());
  auto held = receive(doomedDeliveries);
  ASSERT_TRUE(held.has_value());
  ASSERT_TRUE(shell("rabbitmqctl -n rabbit@localhost -q delete_queue '" + doomed + "'"));

  const std::optional<CloseNotice> notice = watcher_->Get(seconds(10));
  ASSERT_TRUE(notice.has_value()) << "no notice of the cancel";
  EXPECT_EQ(notice->cancelledQueue, doomed);
  EXPECT_FALSE(notice->channelOnly);
  Delivery d;
  EXPECT_EQ(doomedDeliveries->ReceiveFor(seconds(5), &d), HandoffQueue<Delivery>::Status::kClosed);
  ASSERT_TRUE(Publish(*ch_, direct, "kept", "still here").ok());
  auto later = receive(keptDeliveries);
  ASSERT_TRUE(later.has_value());
  EXPECT_EQ(later->body, "still here");
  // The stop's own cancel of the rest does not trip over the one the broker ended.
  EXPECT_TRUE(conn_->CancelConsumers().ok());
  EXPECT_EQ(keptDeliveries->ReceiveFor(seconds(5), &d), HandoffQueue<Delivery>::Status::kClosed);
}

TEST_F(BusTest, MissedHeartbeatsCloseTheConnection) {
  ASSERT_TRUE(HaveTool("socat")) << "socat is missing: scripts/deps.sh installs it";
  TcpProxy proxy;
  ASSERT_TRUE(proxy.Start());
  ConnectOptions options;
  options.heartbeat = seconds(1);
  Connect(proxy.Uri(""), options);
  Watch();
  proxy.Freeze();
  const std::optional<CloseNotice> notice = watcher_->Get(seconds(15));
  ASSERT_TRUE(notice.has_value());
  EXPECT_FALSE(notice->channelOnly);
  EXPECT_EQ(notice->Text(), "Exception (501) Reason: \"heartbeat timeout, connection closed\"");
}

// A body of exactly size bytes that starts with its sequence number and a dot.
std::string numberedBody(int i, size_t size) {
  std::string body = std::to_string(i) + ".";
  body.resize(size, 'x');
  return body;
}

int sequenceOf(const Delivery& d) { return std::stoi(d.body.substr(0, d.body.find('.'))); }

TEST_F(BusTest, FullHoldingPausesReadingAndKeepsTheConnection) {
  ConnectOptions options;
  options.heartbeat = seconds(1);
  options.maxHeldBytes = 64 << 10;
  Connect(BrokerUri(), options);
  Watch();
  const std::string direct = Exchange("direct", "direct");
  auto queue = Queuedeclare(*ch_, "", true);
  ASSERT_TRUE(queue.ok()) << queue.error().text();
  ASSERT_TRUE(Queuebind(*ch_, queue.value().name, "stalled", direct).ok());

  // Another connection publishes the backlog and consumes what this one publishes.
  auto other = Connection::Dial(BrokerUri());
  ASSERT_TRUE(other.ok()) << other.error().text();
  auto otherCh = other.value()->OpenChannel();
  ASSERT_TRUE(otherCh.ok()) << otherCh.error().text();
  auto otherQueue = Queuedeclare(*otherCh.value(), "", true);
  ASSERT_TRUE(otherQueue.ok()) << otherQueue.error().text();
  ASSERT_TRUE(Queuebind(*otherCh.value(), otherQueue.value().name, "other", direct).ok());
  auto otherDeliveries = Consume(*otherCh.value(), otherQueue.value().name, "");
  ASSERT_TRUE(otherDeliveries.ok()) << otherDeliveries.error().text();

  // Published before consuming, so that the broker sends the backlog in one burst.
  constexpr int kCount = 350;
  constexpr size_t kBody = 6000;  // 2 MB in all, 32 times the bound
  for (int i = 0; i < kCount; ++i) {
    ASSERT_TRUE(Publish(*otherCh.value(), direct, "stalled", numberedBody(i, kBody)).ok());
  }
  auto consumed = Consume(*ch_, queue.value().name, "");
  ASSERT_TRUE(consumed.ok()) << consumed.error().text();
  const DeliveryQueue stalled = consumed.value();
  ASSERT_TRUE(eventually([&] { return conn_->Stats().readingPaused; }));
  // Four heartbeat intervals without reading and without other traffic: the bus sends
  // the heartbeats itself, twice per interval from the start of the pause.
  ASSERT_TRUE(eventually([&] { return conn_->Stats().heartbeatsSent >= 9; }, seconds(10)));

  // A publish while paused, long after the library's receive-heartbeat deadline, goes
  // out at once and does not read.
  ASSERT_TRUE(Publish(*ch_, direct, "other", "while paused").ok());
  auto d = receive(otherDeliveries.value());
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->body, "while paused");
  BusStats stats = conn_->Stats();
  EXPECT_TRUE(stats.readingPaused);
  EXPECT_GE(stats.heldBytes, options.maxHeldBytes / 2);
  EXPECT_LE(stats.heldBytes, options.maxHeldBytes + static_cast<int64_t>(kBody));

  // Once the reader takes them, every delivery arrives whole and in order.
  for (int i = 0; i < kCount; ++i) {
    d = receive(stalled);
    ASSERT_TRUE(d.has_value()) << i;
    ASSERT_EQ(sequenceOf(*d), i);
    ASSERT_EQ(d->body.size(), kBody);
  }
  // The I/O thread resumes reading and settles the held bytes on its own time.
  ASSERT_TRUE(eventually([&] {
    const BusStats s = conn_->Stats();
    return !s.readingPaused && s.heldBytes == 0;
  }));
  stats = conn_->Stats();
  EXPECT_GE(stats.peakHeldBytes, options.maxHeldBytes);
  EXPECT_LE(stats.peakHeldBytes, options.maxHeldBytes + static_cast<int64_t>(kBody));
  EXPECT_GE(stats.pauses, 1u);

  // The connection survived the pause: no close notice, and a round trip works.
  ASSERT_TRUE(Publish(*otherCh.value(), direct, "stalled", "after").ok());
  d = receive(stalled);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->body, "after");
  EXPECT_FALSE(watcher_->Get(milliseconds(0)).has_value());
}

TEST_F(BusTest, CancellingConsumersEndsEachStreamAfterWhatArrived) {
  const std::string direct = Exchange("direct", "direct");
  const auto [queue, deliveries] = ConsumedQueue(direct, "k");
  const std::string name = queue;  // a lambda cannot capture a structured binding in C++20
  const auto [otherQueue, other] = ConsumedQueue(direct, "j");
  constexpr int kCount = 100;
  for (int i = 0; i < kCount; ++i) {
    ASSERT_TRUE(Publish(*ch_, direct, "k", std::to_string(i)).ok());
  }
  ASSERT_TRUE(Publish(*ch_, direct, "j", "j0").ok());
  for (int i = 0; i < 3; ++i) {
    auto d = receive(deliveries);
    ASSERT_TRUE(d.has_value()) << i;
    ASSERT_EQ(d->body, std::to_string(i));
  }

  ASSERT_TRUE(conn_->CancelConsumers().ok());
  ASSERT_TRUE(Publish(*ch_, direct, "k", "after the cancel").ok());

  for (int i = 3; i < kCount; ++i) {
    auto d = receive(deliveries);
    ASSERT_TRUE(d.has_value()) << i;
    ASSERT_EQ(d->body, std::to_string(i));
  }
  Delivery d;
  EXPECT_EQ(deliveries->ReceiveFor(seconds(5), &d), HandoffQueue<Delivery>::Status::kClosed)
      << d.body;
  auto j = receive(other);
  ASSERT_TRUE(j.has_value());
  EXPECT_EQ(j->body, "j0");
  EXPECT_EQ(other->ReceiveFor(seconds(5), &d), HandoffQueue<Delivery>::Status::kClosed);
  // The broker let the consumers go, and with them their auto-delete queues.
  EXPECT_TRUE(eventually([&] { return row(rabbitmqctl("list_queues name"), name).empty(); }));
  // The connection stays usable; there is nothing left to cancel.
  EXPECT_TRUE(conn_->CancelConsumers().ok());
  EXPECT_TRUE(Exchangedeclare(*ch_, direct, "direct").ok());
}

TEST_F(BusTest, CancellingConsumersWorksWhileReadingIsPaused) {
  ConnectOptions options;
  options.heartbeat = seconds(1);
  options.maxHeldBytes = 64 << 10;
  Connect(BrokerUri(), options);
  const std::string direct = Exchange("direct", "direct");
  const auto [queue, deliveries] = ConsumedQueue(direct, "k");
  constexpr int kCount = 64;
  constexpr size_t kBody = 16 << 10;
  for (int i = 0; i < kCount; ++i) {
    ASSERT_TRUE(Publish(*ch_, direct, "k", numberedBody(i, kBody)).ok());
  }
  ASSERT_TRUE(eventually([&] { return conn_->Stats().readingPaused; }));

  ASSERT_TRUE(conn_->CancelConsumers().ok());

  // What reached the client before the cancel-ok, a prefix of what was published,
  // then the end of the stream. The cancel read past the bound, and what it read is
  // passed on too.
  int next = 0;
  Delivery d;
  HandoffQueue<Delivery>::Status status;
  while ((status = deliveries->ReceiveFor(seconds(5), &d)) ==
         HandoffQueue<Delivery>::Status::kItem) {
    ASSERT_EQ(sequenceOf(d), next);
    ++next;
  }
  EXPECT_EQ(status, HandoffQueue<Delivery>::Status::kClosed);
  EXPECT_GT(next * static_cast<int64_t>(kBody), options.maxHeldBytes + static_cast<int64_t>(kBody));
  EXPECT_TRUE(eventually([&] { return !conn_->Stats().readingPaused; }));
  EXPECT_TRUE(Exchangedeclare(*ch_, direct, "direct").ok());
}

TEST(GetVnfnameTest, JoinsServiceAndIdUntrimmed) {
  struct Case {
    const char* service;  // nullptr: unset
    const char* id;
    std::string want;
  };
  const Case cases[] = {
      {"radius", "7", "radius7"}, {nullptr, nullptr, ""}, {nullptr, "7", "7"},
      {"nm", nullptr, "nm"},      {" a ", " b", " a  b"}, {"", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    if (c.service) {
      ::setenv("SERVICE", c.service, 1);
    } else {
      ::unsetenv("SERVICE");
    }
    if (c.id) {
      ::setenv("ID", c.id, 1);
    } else {
      ::unsetenv("ID");
    }
    EXPECT_EQ(GetVnfname(), c.want);
  }
  ::unsetenv("SERVICE");
  ::unsetenv("ID");
}

}  // namespace
}  // namespace commonpkg
