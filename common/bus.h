// The bus operations shared by the control-plane services, on rabbitmq-c.
//
// rabbitmq-c is not thread-safe, so one I/O thread owns the connection and its one
// channel. Every operation below is handed to that thread and waits for its result;
// each publish is one indivisible operation on the channel. The I/O thread reads the
// deliveries of every consumer and holds each queue's deliveries, in broker order, in
// that queue's hand-off queue, from which its reader takes them one at a time. The I/O
// thread never waits for a reader, and wakes a sleeping reader once per batch of
// deliveries read, not once per delivery: once 32 are held, or the socket has nothing
// more and the first delivery of the batch has waited a millisecond. Under load it also
// naps for a millisecond when the socket runs dry, so that each of its own wake-ups
// reads many deliveries. Heartbeats keep flowing while readers are busy.
//
// The holding is bounded (ConnectOptions::maxHeldBytes, body bytes over all consumers
// of the connection). When it is full the I/O thread stops reading the socket, so TCP
// flow control holds the broker back and the queues' message TTL decides what the
// broker drops; deliveries of every queue of the connection wait, the control queues
// too. Reading resumes once the readers have taken the holding below half the bound.
// Meanwhile the I/O thread sends the heartbeats itself and still runs publishes and
// other operations. A pause must stay shorter than the broker's send time-out
// (RabbitMQ: 30 s, after which it drops the connection whose socket it cannot write).
// An operation that waits for a reply during a pause reads what the broker sent ahead
// of it, and those deliveries are held beyond the bound.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/handoff_queue.h"

namespace commonpkg {

// One message received from the broker, passed on whole.
struct Delivery {
  // Has at least kBodyPadding bytes of spare capacity (see below).
  std::string body;
  std::string exchange;
  std::string routingKey;
  std::string consumerTag;
  uint64_t deliveryTag = 0;
  // Message properties; an unset property is nullopt.
  std::optional<std::string> contentType;
  std::optional<std::string> correlationId;
  std::optional<std::string> replyTo;
  std::optional<std::string> contentEncoding;
  std::optional<std::vector<std::string>> headerNames;  // the keys of the headers table
  std::optional<uint8_t> deliveryMode;
  std::optional<uint8_t> priority;
  std::optional<std::string> expiration;
  std::optional<std::string> messageId;
  std::optional<uint64_t> timestamp;
  std::optional<std::string> type;
  std::optional<std::string> userId;
  std::optional<std::string> appId;
  std::optional<std::string> clusterId;
};

// Spare capacity behind every received body, so that a JSON decoder which reads a
// little past the end (simdjson's SIMDJSON_PADDING) parses the body in place.
inline constexpr size_t kBodyPadding = 64;

using DeliveryQueue = std::shared_ptr<HandoffQueue<Delivery>>;

// Gives a delivery that its reader is done with back to the bus, which fills its
// storage with a later delivery instead of allocating afresh; what it does not keep (a
// body over 32 KiB, or more than a few dozen) is freed. Optional: a delivery not given back is
// simply freed. Thread-safe.
void RecycleDelivery(Delivery d);

// What the broker reports for a declared queue.
struct DeclaredQueue {
  std::string name;
  uint32_t messageCount = 0;
  uint32_t consumerCount = 0;
};

// Properties of a message published with Channel::PublishWithProperties; unset ones
// are left out of the message.
struct PublishProperties {
  std::optional<std::string> contentType;
  std::optional<std::string> correlationId;
  std::optional<std::string> replyTo;
};

struct ConnectOptions {
  std::chrono::seconds heartbeat{10};
  // Budget of one connection attempt: TCP (and TLS) connect plus the AMQP handshake.
  std::chrono::milliseconds timeout{30000};
  // Trust store for amqps:// URIs.
  std::string caCertFile = "/etc/ssl/certs/ca-certificates.crt";
  // Body bytes held for readers, over all consumers, at which the I/O thread stops
  // reading the socket; it reads again below half of it. At most one message more
  // than this is held. Must be positive.
  int64_t maxHeldBytes = 8 << 20;
};

// A snapshot of the holding and of reading, for tests and diagnostics.
struct BusStats {
  int64_t heldBytes = 0;        // body bytes held for readers now, over all consumers
  int64_t peakHeldBytes = 0;    // the most ever held at once
  bool readingPaused = false;   // the holding is full and the socket is not read
  uint64_t pauses = 0;          // times the holding filled and reading stopped
  uint64_t heartbeatsSent = 0;  // heartbeats the bus sent itself while not reading
};

// Why the connection or the channel closed: the AMQP reply code and text, or for a
// failure without one (network, heartbeats) 501 and the client's description. Or why
// one consumer's deliveries stopped: the broker cancelled it (cancelledQueue is set,
// code and reason are not; the channel and the connection live).
struct CloseNotice {
  CloseNotice() = default;
  CloseNotice(bool onlyTheChannel, int replyCode, std::string replyText)
      : channelOnly(onlyTheChannel), code(replyCode), reason(std::move(replyText)) {}
  static CloseNotice Cancelled(std::string queue) {
    CloseNotice n;
    n.cancelledQueue = std::move(queue);
    return n;
  }

  bool channelOnly = false;  // the broker closed the channel, the connection lives
  int code = 0;
  std::string reason;
  std::string cancelledQueue;  // the queue whose consumer the broker cancelled
  // "Exception (%d) Reason: %q"
  std::string Text() const;
};

class Channel;

// A broker connection and the I/O thread that owns it. Thread-safe: every method may
// be called from any thread.
class Connection {
 public:
  // Connects to uri (amqp:// or amqps://) with one attempt. The error text never
  // holds the URI or its password.
  static Result<std::unique_ptr<Connection>> Dial(const std::string& uri,
                                                  const ConnectOptions& options = {});
  virtual ~Connection() = default;

  // Opens the one channel of this connection. A second call fails.
  virtual Result<Channel*> OpenChannel() = 0;

  // Blocks until the connection closes because of an error, the broker closes the
  // channel outside of an operation that reports it, or the broker cancels a consumer
  // (its queue was deleted); returns why. Each event is returned once, in order. The
  // connection-close watcher calls it.
  virtual CloseNotice WaitClosed() = 0;

  // Cancels every live consumer (basic.cancel, waiting for each cancel-ok), so no new
  // deliveries arrive. What arrived before is still passed on; then each hand-off
  // queue ends. Works while reading is paused. For a graceful stop.
  virtual Error CancelConsumers() = 0;

  // The state of the holding; never waits for the I/O thread.
  virtual BusStats Stats() = 0;
};

// The one channel of a Connection. Thread-safe.
class Channel {
 public:
  virtual ~Channel() = default;
  // The client's publish operation with chosen properties; mandatory and immediate off.
  virtual Error PublishWithProperties(std::string_view exchange, std::string_view key,
                                      const PublishProperties& properties,
                                      std::string_view body) = 0;
  // The raw operations behind the helpers below.
  virtual Error DeclareExchange(std::string_view name, std::string_view kind) = 0;
  virtual Result<DeclaredQueue> DeclareQueue(std::string_view name, bool exclusive) = 0;
  virtual Error BindQueue(std::string_view queue, std::string_view key,
                          std::string_view exchange) = 0;
  virtual Result<DeliveryQueue> StartConsuming(std::string_view queue,
                                               std::string_view consumerTag) = 0;
};

// Declares a durable, not auto-delete, not internal exchange with no arguments.
Error Exchangedeclare(Channel& ch, std::string_view name, std::string_view kind);
// Declares a non-durable auto-delete queue with x-message-ttl 5000 (signed 32-bit);
// an empty name asks the broker to name it.
Result<DeclaredQueue> Queuedeclare(Channel& ch, std::string_view name, bool exclusive);
// Binds queue to exchange with key; note the argument order.
Error Queuebind(Channel& ch, std::string_view queue, std::string_view key,
                std::string_view exchange);
// Consumes queue with auto-acknowledgement. An empty tag gets a unique one. The
// hand-off queue closes when the client's delivery stream ends: the channel or the
// connection closed, or the broker cancelled the consumer, which WaitClosed reports.
Result<DeliveryQueue> Consume(Channel& ch, std::string_view queue, std::string_view consumerTag);
// Publishes body with content type "text/plain" and no other property.
Error Publish(Channel& ch, std::string_view exchange, std::string_view key, std::string_view body);
// SERVICE followed directly by ID; unset counts as empty.
std::string GetVnfname();

}  // namespace commonpkg
