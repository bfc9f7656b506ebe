/*
 * Translates between rabbitmq-c's C structs and the bus's own types. Incoming envelopes are copied
 * into Delivery objects, so a delivery does not depend on the library's memory once filled. Failed
 * replies become a Refusal holding a kind, a text and, where one applies, a CloseNotice. The
 * remaining helpers convert strings and time-outs for library calls, answer a connection close and
 * sort status codes.
 */
#include "common/bus_amqp.h"

#include <cstring>
#include <utility>
#include <vector>

namespace commonpkg::bus {

Envelope::Envelope() { std::memset(&env_, 0, sizeof env_); }

Envelope::~Envelope() {
  // Frees the envelope only if it was filled; otherwise env_ holds just the zeroes from the
  // constructor.
  if (filled_) amqp_destroy_envelope(&env_);
}

std::string toString(amqp_bytes_t b) {
  // An empty amqp_bytes_t may carry a null pointer, so its bytes are not touched.
  if (b.len == 0) return std::string();
  return std::string(static_cast<const char*>(b.bytes), b.len);
}

// Borrows the characters without copying: s must outlive every use of the result. The const_cast
// is needed because amqp_bytes_t has a non-const pointer.
amqp_bytes_t toBytes(std::string_view s) {
  amqp_bytes_t b;
  b.len = s.size();
  b.bytes = const_cast<char*>(s.data());
  return b;
}

timeval toTimeval(std::chrono::milliseconds d) {
  // Zero and negative durations become 1 ms, so the result is never a zero or negative timeval.
  // 2500 ms gives 2 s and 500000 us.
  if (d < std::chrono::milliseconds(1)) d = std::chrono::milliseconds(1);
  timeval tv;
  tv.tv_sec = static_cast<time_t>(d.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((d.count() % 1000) * 1000);
  return tv;
}

namespace {

void assign(std::string* to, amqp_bytes_t b) {
  to->assign(static_cast<const char*>(b.bytes), b.len);
}

// Sets an optional text property, reusing the storage of one already set.
void assignProperty(std::optional<std::string>* to, const amqp_basic_properties_t& p,
                    amqp_flags_t flag, amqp_bytes_t value) {
  // The flag bit alone tells whether the property was sent; without it the value is not read.
  if ((p._flags & flag) == 0) {
    to->reset();
  } else if (to->has_value()) {
    assign(&**to, value);
  } else {
    to->emplace(static_cast<const char*>(value.bytes), value.len);
  }
}

}  // namespace

// Overwrites or resets every field, so a recycled d keeps nothing of its earlier message.
void fillDelivery(const amqp_envelope_t& env, Delivery* d) {
  // With room for the decoder's padding; a recycled body usually has it already.
  d->body.reserve(env.message.body.len + kBodyPadding);
  // Must follow the reserve: a 100-byte body then sits in a capacity of at least 164.
  assign(&d->body, env.message.body);
  assign(&d->exchange, env.exchange);
  assign(&d->routingKey, env.routing_key);
  assign(&d->consumerTag, env.consumer_tag);
  d->deliveryTag = env.delivery_tag;
  const amqp_basic_properties_t& p = env.message.properties;
  assignProperty(&d->contentType, p, AMQP_BASIC_CONTENT_TYPE_FLAG, p.content_type);
  assignProperty(&d->correlationId, p, AMQP_BASIC_CORRELATION_ID_FLAG, p.correlation_id);
  assignProperty(&d->replyTo, p, AMQP_BASIC_REPLY_TO_FLAG, p.reply_to);
  assignProperty(&d->contentEncoding, p, AMQP_BASIC_CONTENT_ENCODING_FLAG, p.content_encoding);
  // Keeps the keys and drops the values. A headers table that is present but empty gives an empty
  // vector, not nullopt.
  if (p._flags & AMQP_BASIC_HEADERS_FLAG) {
    std::vector<std::string> names;
    for (int i = 0; i < p.headers.num_entries; ++i) {
      names.push_back(toString(p.headers.entries[i].key));
    }
    d->headerNames = std::move(names);
  } else {
    d->headerNames.reset();
  }
  d->deliveryMode.reset();
  if (p._flags & AMQP_BASIC_DELIVERY_MODE_FLAG) d->deliveryMode = p.delivery_mode;
  d->priority.reset();
  if (p._flags & AMQP_BASIC_PRIORITY_FLAG) d->priority = p.priority;
  assignProperty(&d->expiration, p, AMQP_BASIC_EXPIRATION_FLAG, p.expiration);
  assignProperty(&d->messageId, p, AMQP_BASIC_MESSAGE_ID_FLAG, p.message_id);
  d->timestamp.reset();
  if (p._flags & AMQP_BASIC_TIMESTAMP_FLAG) d->timestamp = p.timestamp;
  assignProperty(&d->type, p, AMQP_BASIC_TYPE_FLAG, p.type);
  assignProperty(&d->userId, p, AMQP_BASIC_USER_ID_FLAG, p.user_id);
  assignProperty(&d->appId, p, AMQP_BASIC_APP_ID_FLAG, p.app_id);
  assignProperty(&d->clusterId, p, AMQP_BASIC_CLUSTER_ID_FLAG, p.cluster_id);
}

Delivery toDelivery(const amqp_envelope_t& env) {
  Delivery d;
  fillDelivery(env, &d);
  return d;
}

// For failed replies only: a normal reply would fall into the default case and be reported as
// missing.
Refusal describeReply(const amqp_rpc_reply_t& r) {
  Refusal out;
  switch (r.reply_type) {
    case AMQP_RESPONSE_SERVER_EXCEPTION:
      // The method id decides which struct decoded points to, so it is checked before the cast.
      if (r.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
        const auto* m = static_cast<const amqp_channel_close_t*>(r.reply.decoded);
        out.kind = Refusal::kChannelClosed;
        out.notice = CloseNotice{true, m->reply_code, toString(m->reply_text)};
      } else if (r.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
        const auto* m = static_cast<const amqp_connection_close_t*>(r.reply.decoded);
        out.kind = Refusal::kConnectionClosed;
        out.notice = CloseNotice{false, m->reply_code, toString(m->reply_text)};
      } else {
        // Returns early because no notice was filled from which Text() could build the message.
        out.text = "unexpected server reply, method " + std::to_string(r.reply.id);
        return out;
      }
      out.text = out.notice.Text();
      return out;
    case AMQP_RESPONSE_LIBRARY_EXCEPTION:
      out.kind = Refusal::kLibrary;
      out.text = amqp_error_string2(r.library_error);
      // A library failure carries no AMQP reply code and is reported as concerning the whole
      // connection, not just the channel.
      out.notice = CloseNotice{false, kNoReplyCode, out.text};
      return out;
    default:
      out.text = "missing reply from the client library";
      return out;
  }
}

void sendConnectionCloseOk(amqp_connection_state_t c) {
  // Sent on channel 0, which AMQP reserves for connection-level methods.
  amqp_connection_close_ok_t ok{};
  (void)amqp_send_method(c, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);  // the broker closes anyway
}

bool socketGone(int status) {
  switch (status) {
    case AMQP_STATUS_SOCKET_ERROR:
    case AMQP_STATUS_CONNECTION_CLOSED:
    case AMQP_STATUS_HEARTBEAT_TIMEOUT:
    case AMQP_STATUS_SOCKET_CLOSED:
    case AMQP_STATUS_SSL_ERROR:
    // A time-out counts as a lost socket too, so a wait that may normally run out must be told
    // apart before calling this.
    case AMQP_STATUS_TIMEOUT:
      return true;
    default:
      return false;
  }
}

}  // namespace commonpkg::bus
