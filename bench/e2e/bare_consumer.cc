// The reference consumer of the end-to-end benchmark: rabbitmq-c alone, one thread in
// an amqp_consume_message loop that only counts deliveries, on the service's dump
// topology (eight server-named, exclusive, auto-delete queues with a 5 s message TTL,
// bound to exgeDrovnDirect with MD_1 .. MD_8, auto-ack, heartbeat 10 s, frame-max
// 131072). It is the least any consumer on this client library can spend, and the
// benchmark's ratios are taken against it. It talks to rabbitmq-c directly on purpose:
// it measures the library without the bus layer.
//
// usage: e2e_bare_consumer MESSAGES   (broker URI in $RABBITMQ)
// Prints the same lines as e2e_null_consumer:
//   ready CPU_SECONDS SWITCHES        once every queue is consumed
//   progress MESSAGES                 every 500 messages
//   done LAST_NS MESSAGES CPU_SECONDS VMHWM_KIB SWITCHES
// It gives up 20 s after the last delivery with what it has.
#include <amqp.h>
#include <amqp_tcp_socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/e2e/proc_stats.h"

namespace {

using std::chrono::steady_clock;

int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             steady_clock::now().time_since_epoch())
      .count();
}

bool replyOk(amqp_connection_state_t c, const char* what) {
  const amqp_rpc_reply_t r = amqp_get_rpc_reply(c);
  if (r.reply_type == AMQP_RESPONSE_NORMAL) return true;
  std::fprintf(stderr, "bare consumer: %s failed (reply type %d, library status %d)\n", what,
               static_cast<int>(r.reply_type), r.library_error);
  return false;
}

// A connection to $RABBITMQ, logged in; null, with the reason on stderr, when that fails.
amqp_connection_state_t connect() {
  const char* env = std::getenv("RABBITMQ");
  std::vector<char> url;
  const std::string uri = env ? env : "";
  url.assign(uri.begin(), uri.end());
  url.push_back('\0');
  amqp_connection_info info;
  if (amqp_parse_url(url.data(), &info) != AMQP_STATUS_OK) {
    std::fputs("bare consumer: cannot parse $RABBITMQ\n", stderr);
    return nullptr;
  }
  amqp_connection_state_t c = amqp_new_connection();
  amqp_socket_t* socket = amqp_tcp_socket_new(c);
  if (socket == nullptr || amqp_socket_open(socket, info.host, info.port) != AMQP_STATUS_OK) {
    std::fputs("bare consumer: cannot connect\n", stderr);
    return nullptr;
  }
  const char* vhost = info.vhost[0] == '\0' ? "/" : info.vhost;
  if (amqp_login(c, vhost, 0, 131072, 10, AMQP_SASL_METHOD_PLAIN, info.user, info.password)
          .reply_type != AMQP_RESPONSE_NORMAL) {
    std::fputs("bare consumer: login failed\n", stderr);
    return nullptr;
  }
  return c;
}

// The dump topology on channel 1, every queue consumed with auto-ack.
bool consumeDumpQueues(amqp_connection_state_t c) {
  amqp_channel_open(c, 1);
  if (!replyOk(c, "channel.open")) return false;
  amqp_exchange_declare(c, 1, amqp_cstring_bytes("exgeDrovnDirect"), amqp_cstring_bytes("direct"),
                        0, 1, 0, 0, amqp_empty_table);
  if (!replyOk(c, "exchange.declare")) return false;
  for (int k = 1; k <= 8; ++k) {
    amqp_table_entry_t ttl;
    ttl.key = amqp_cstring_bytes("x-message-ttl");
    ttl.value.kind = AMQP_FIELD_KIND_I32;
    ttl.value.value.i32 = 5000;
    amqp_table_t args = {1, &ttl};
    amqp_queue_declare_ok_t* q = amqp_queue_declare(c, 1, amqp_empty_bytes, 0, 0, 1, 1, args);
    if (!replyOk(c, "queue.declare")) return false;
    const amqp_bytes_t name = amqp_bytes_malloc_dup(q->queue);
    const std::string key = "MD_" + std::to_string(k);
    amqp_queue_bind(c, 1, name, amqp_cstring_bytes("exgeDrovnDirect"),
                    amqp_cstring_bytes(key.c_str()), amqp_empty_table);
    if (!replyOk(c, "queue.bind")) return false;
    amqp_basic_consume(c, 1, name, amqp_empty_bytes, 0, 1, 0, amqp_empty_table);
    if (!replyOk(c, "basic.consume")) return false;
    amqp_bytes_free(name);
  }
  return true;
}

// Counts deliveries until there are expected ones or none came for 20 s; *lastNs: when
// the last came.
uint64_t countDeliveries(amqp_connection_state_t c, uint64_t expected, int64_t* lastNs) {
  uint64_t received = 0;
  int quietSeconds = 0;
  while (received < expected && quietSeconds < 20) {
    amqp_maybe_release_buffers(c);
    amqp_envelope_t envelope;
    timeval second{1, 0};
    const amqp_rpc_reply_t r = amqp_consume_message(c, &envelope, &second, 0);
    if (r.reply_type != AMQP_RESPONSE_NORMAL) {
      if (r.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION &&
          r.library_error == AMQP_STATUS_TIMEOUT) {
        ++quietSeconds;
        continue;
      }
      std::fprintf(stderr, "bare consumer: consume failed (reply type %d, library status %d)\n",
                   static_cast<int>(r.reply_type), r.library_error);
      break;
    }
    quietSeconds = 0;
    amqp_destroy_envelope(&envelope);
    *lastNs = nowNs();
    if (++received % 500 == 0) {
      std::printf("progress %llu\n", static_cast<unsigned long long>(received));
      std::fflush(stdout);
    }
  }
  return received;
}

int run(uint64_t expected) {
  amqp_connection_state_t c = connect();
  if (c == nullptr || !consumeDumpQueues(c)) return 1;
  std::printf("ready %.3f %lld\n", vardok::bench::CpuSeconds(::getpid()),
              static_cast<long long>(vardok::bench::ContextSwitches(::getpid())));
  std::fflush(stdout);
  int64_t lastNs = 0;
  const uint64_t received = countDeliveries(c, expected, &lastNs);
  const double cpu = vardok::bench::CpuSeconds(::getpid());
  std::printf("done %lld %llu %.3f %lld %lld\n", static_cast<long long>(lastNs),
              static_cast<unsigned long long>(received), cpu,
              static_cast<long long>(vardok::bench::StatusKiB(::getpid(), "VmHWM")),
              static_cast<long long>(vardok::bench::ContextSwitches(::getpid())));
  std::fflush(stdout);
  (void)amqp_connection_close(c, AMQP_REPLY_SUCCESS);
  (void)amqp_destroy_connection(c);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: e2e_bare_consumer MESSAGES\n", stderr);
    return 2;
  }
  return run(std::strtoull(argv[1], nullptr, 10));
}
