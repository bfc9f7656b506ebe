#include "common/bus_holding.h"

#include <amqp.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/bus_amqp.h"
#include "gtest/gtest.h"
#include "testing/test_support.h"

namespace commonpkg::bus {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using vardok::testing::eventually;
using Status = HandoffQueue<Delivery>::Status;

Delivery bodyOf(size_t size, char fill) {
  Delivery d;
  d.body.assign(size, fill);
  return d;
}

bool woken(const EventFd& wake) {
  pollfd p = {wake.fd(), POLLIN, 0};
  return ::poll(&p, 1, 0) == 1;
}

// One connection's holding and one consumer's queue, as the I/O thread fills them.
struct HoldingFixture {
  std::shared_ptr<EventFd> wake = std::make_shared<EventFd>();
  std::shared_ptr<Holding> holding = std::make_shared<Holding>(1000, wake);
  DeliveryQueue queue = holding->NewQueue(holding);

  bool Hold(Delivery d) {
    bool wakeNeeded = false;
    const bool held = holdDelivery(*holding, *queue, std::move(d), &wakeNeeded);
    if (wakeNeeded) queue->Wake();
    return held;
  }
};

TEST(BusHoldingTest, CountsHeldBytesUntilTakenAndWakesTheReaderThreadBelowHalf) {
  HoldingFixture f;
  for (char c : {'a', 'b', 'c', 'd'}) ASSERT_TRUE(f.Hold(bodyOf(300, c)));
  EXPECT_EQ(f.holding->total(), 1200);
  EXPECT_EQ(f.holding->peak(), 1200);
  EXPECT_FALSE(woken(*f.wake));

  // Taken in order; the I/O thread is woken once, when the total falls below 500.
  const struct {
    char body;
    int64_t left;
    bool wakes;
  } steps[] = {{'a', 900, false}, {'b', 600, false}, {'c', 300, true}, {'d', 0, false}};
  for (const auto& step : steps) {
    Delivery d;
    ASSERT_EQ(f.queue->ReceiveFor(milliseconds(0), &d), Status::kItem);
    EXPECT_EQ(d.body, std::string(300, step.body));
    EXPECT_EQ(f.holding->total(), step.left);
    EXPECT_EQ(woken(*f.wake), step.wakes) << step.body;
    f.wake->Drain();
  }
  EXPECT_EQ(f.holding->peak(), 1200);
}

TEST(BusHoldingTest, EndPassesOnWhatIsHeldAndCloseDropsIt) {
  for (const bool close : {false, true}) {
    HoldingFixture f;
    for (char c : {'a', 'b'}) ASSERT_TRUE(f.Hold(bodyOf(100, c)));
    if (close) {
      f.queue->Close();
    } else {
      f.queue->End();
    }
    // Nothing more is taken in once the stream is over, and it is not counted.
    EXPECT_FALSE(f.Hold(bodyOf(100, 'z')));
    EXPECT_EQ(f.holding->total(), close ? 0 : 200);
    Delivery d;
    if (!close) {
      for (char c : {'a', 'b'}) {
        ASSERT_EQ(f.queue->ReceiveFor(milliseconds(0), &d), Status::kItem);
        EXPECT_EQ(d.body[0], c);
      }
    }
    EXPECT_EQ(f.queue->ReceiveFor(milliseconds(0), &d), Status::kClosed) << close;
    EXPECT_EQ(f.holding->total(), 0);
  }
}

// A reader takes everything held at once and hands it out item by item: a close
// between two of them drops the rest, and the holding counts each item until then.
TEST(BusHoldingTest, CloseBetweenItemsOfATakenBatchDropsTheRest) {
  HoldingFixture f;
  for (char c : {'a', 'b', 'c'}) ASSERT_TRUE(f.Hold(bodyOf(100, c)));
  Delivery d;
  ASSERT_EQ(f.queue->ReceiveFor(milliseconds(0), &d), Status::kItem);
  EXPECT_EQ(d.body[0], 'a');
  EXPECT_EQ(f.holding->total(), 200);
  ASSERT_TRUE(f.Hold(bodyOf(100, 'd')));
  f.queue->Close();
  EXPECT_EQ(f.holding->total(), 0);
  EXPECT_EQ(f.queue->ReceiveFor(milliseconds(0), &d), Status::kClosed);
  EXPECT_EQ(f.queue->ReceiveFor(milliseconds(0), &d), Status::kClosed);
}

TEST(BusHoldingTest, ReaderWaitsUntilItsDeadlineOrAWakeUp) {
  HoldingFixture f;
  Delivery d;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(f.queue->ReceiveFor(milliseconds(30), &d), Status::kTimeout);
  EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(30));
  // Held and woken while the reader sleeps with a deadline far ahead.
  std::thread filler([&] {
    std::this_thread::sleep_for(milliseconds(20));
    ASSERT_TRUE(f.Hold(bodyOf(10, 'x')));
  });
  EXPECT_EQ(f.queue->ReceiveFor(seconds(30), &d), Status::kItem);
  EXPECT_EQ(d.body, std::string(10, 'x'));
  filler.join();
}

// A delivery given back for reuse is overwritten whole: nothing of the earlier message
// (a reply queue, a longer body) shows through in the next one.
TEST(BusHoldingTest, RecycledDeliveryKeepsNothingOfTheEarlierMessage) {
  auto bytes = [](const char* s) { return amqp_cstring_bytes(s); };
  amqp_envelope_t full;
  std::memset(&full, 0, sizeof full);
  full.consumer_tag = bytes("amq.ctag-a-rather-long-consumer-tag");
  full.routing_key = bytes("MD_1");
  full.exchange = bytes("exgeDrovnDirect");
  full.delivery_tag = 7;
  full.message.body = bytes("[{\"a\":1},{\"b\":2}]");
  full.message.properties._flags = AMQP_BASIC_REPLY_TO_FLAG | AMQP_BASIC_CORRELATION_ID_FLAG |
                                   AMQP_BASIC_PRIORITY_FLAG | AMQP_BASIC_TIMESTAMP_FLAG;
  full.message.properties.reply_to = bytes("amq.gen-reply");
  full.message.properties.correlation_id = bytes("c-1");
  full.message.properties.priority = 3;
  full.message.properties.timestamp = 99;
  amqp_envelope_t bare = full;
  bare.consumer_tag = bytes("t");
  bare.message.body = bytes("[]");
  bare.message.properties._flags = AMQP_BASIC_CONTENT_TYPE_FLAG;
  bare.message.properties.content_type = bytes("text/plain");

  Delivery d = toDelivery(full);
  EXPECT_EQ(d.replyTo, std::optional<std::string>("amq.gen-reply"));
  fillDelivery(bare, &d);
  const Delivery fresh = toDelivery(bare);
  EXPECT_EQ(d.body, "[]");
  EXPECT_GE(d.body.capacity(), d.body.size() + kBodyPadding);
  EXPECT_EQ(d.consumerTag, "t");
  EXPECT_EQ(d.contentType, std::optional<std::string>("text/plain"));
  EXPECT_EQ(d.correlationId, std::nullopt);
  EXPECT_EQ(d.replyTo, std::nullopt);
  EXPECT_EQ(d.priority, std::nullopt);
  EXPECT_EQ(d.timestamp, std::nullopt);
  EXPECT_EQ(d.contentType, fresh.contentType);
  EXPECT_EQ(d.deliveryTag, fresh.deliveryTag);
}

TEST(BusHoldingTest, SleepingReaderIsWokenForABatchAndTakesItInOrder) {
  HoldingFixture f;
  constexpr int kCount = 20000;
  std::vector<int> seen;
  std::thread reader([&] {
    while (auto d = f.queue->Receive()) seen.push_back(std::stoi(d->body));
  });
  // Batches of up to 7 deliveries, woken once each, as the I/O thread does.
  for (int i = 0; i < kCount;) {
    std::vector<HandoffQueue<Delivery>*> toWake;
    for (int k = 0; k < 7 && i < kCount; ++k, ++i) {
      bool wakeNeeded = false;
      Delivery d;
      d.body = std::to_string(i);
      ASSERT_TRUE(holdDelivery(*f.holding, *f.queue, std::move(d), &wakeNeeded));
      if (wakeNeeded) toWake.push_back(f.queue.get());
    }
    EXPECT_LE(toWake.size(), 1u);
    for (auto* q : toWake) q->Wake();
  }
  f.queue->End();
  reader.join();
  ASSERT_EQ(seen.size(), static_cast<size_t>(kCount));
  for (int i = 0; i < kCount; ++i) ASSERT_EQ(seen[i], i);
  EXPECT_EQ(f.holding->total(), 0);
}

TEST(BusHoldingTest, QueueOutlivesItsConnection) {
  DeliveryQueue queue;
  {
    HoldingFixture f;
    ASSERT_TRUE(f.Hold(bodyOf(10, 'a')));
    queue = f.queue;
    queue->Close();  // as the connection does when it goes
  }
  Delivery d;
  EXPECT_EQ(queue->ReceiveFor(milliseconds(0), &d), Status::kClosed);
}

TEST(HandoffQueueTest, SendWaitsUntilTheItemIsTaken) {
  HandoffQueue<int> q;
  std::atomic<bool> sent{false};
  std::thread sender([&] {
    EXPECT_TRUE(q.Send(1));
    sent = true;
    EXPECT_FALSE(q.Send(2));  // closed while it waits
  });
  EXPECT_FALSE(sent.load());  // nobody has taken it yet
  EXPECT_EQ(q.Receive(), std::optional<int>(1));
  ASSERT_TRUE(eventually([&] { return sent.load(); }));
  q.Close();
  sender.join();
  EXPECT_EQ(q.Receive(), std::nullopt);
}

}  // namespace
}  // namespace commonpkg::bus
