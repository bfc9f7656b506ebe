// The adapters between rabbitmq-c's C types and the bus's own: handles that free the
// library's objects, conversions of bytes, envelopes and replies. Used only by the bus
// files; every function runs on the thread that owns the connection in question.
#pragma once

#include <amqp.h>
#include <sys/time.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "common/bus.h"

namespace commonpkg::bus {

inline constexpr amqp_channel_t kChannel = 1;
inline constexpr int kFrameMax = 131072;
// Failures that carry no AMQP reply code (network, heartbeats, time-outs) are reported
// with the frame-error code.
inline constexpr int kNoReplyCode = 501;

struct ConnectionDeleter {
  void operator()(amqp_connection_state_t c) const { (void)amqp_destroy_connection(c); }
};
using ConnectionHandle = std::unique_ptr<amqp_connection_state_t_, ConnectionDeleter>;

// An envelope filled by amqp_consume_message; destroyed only once filled.
class Envelope {
 public:
  Envelope();
  ~Envelope();
  Envelope(const Envelope&) = delete;
  Envelope& operator=(const Envelope&) = delete;

  amqp_envelope_t* get() { return &env_; }
  void MarkFilled() { filled_ = true; }

 private:
  amqp_envelope_t env_;
  bool filled_ = false;
};

std::string toString(amqp_bytes_t b);
// The library takes non-const pointers for data it only reads.
amqp_bytes_t toBytes(std::string_view s);
// At least a millisecond: the library takes a zero time-out as "do not wait".
timeval toTimeval(std::chrono::milliseconds d);

// The delivery of an envelope; its body has kBodyPadding bytes of spare capacity.
Delivery toDelivery(const amqp_envelope_t& env);
// The same into d, every field overwritten, reusing d's storage (a recycled delivery).
void fillDelivery(const amqp_envelope_t& env, Delivery* d);

// What an RPC reply that is not NORMAL means.
struct Refusal {
  enum Kind { kChannelClosed, kConnectionClosed, kLibrary, kOther } kind = kOther;
  CloseNotice notice;
  std::string text;
};
Refusal describeReply(const amqp_rpc_reply_t& r);

// Answers the broker's connection.close; the broker closes the socket anyway.
void sendConnectionCloseOk(amqp_connection_state_t c);

// Whether a library status means the socket is no longer usable.
bool socketGone(int status);

}  // namespace commonpkg::bus
