#include "common/bus_dial.h"

#include <amqp_ssl_socket.h>
#include <amqp_tcp_socket.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <utility>
#include <vector>

#include "common/fd.h"

namespace commonpkg::bus {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Connects a non-blocking TCP socket to host:port before the deadline, trying each
// address in turn. The library's own connect loses the reason of a failure, which is
// what an operator needs ("Connection refused", "No route to host").
Result<int> connectTcp(const char* host, int port, steady_clock::time_point deadline,
                       const std::string& where) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_ADDRCONFIG;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (const int rc = ::getaddrinfo(host, service.c_str(), &hints, &found); rc != 0) {
    return Error::Text("dial " + where + ": " + ::gai_strerror(rc));
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> addresses(found, &::freeaddrinfo);
  int lastErrno = ETIMEDOUT;
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    UniqueFd fd(
        ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol));
    if (fd.get() < 0) {
      lastErrno = errno;
      continue;
    }
    if (::connect(fd.get(), a->ai_addr, a->ai_addrlen) != 0) {
      if (errno != EINPROGRESS) {
        lastErrno = errno;
        continue;
      }
      const auto left = std::chrono::duration_cast<milliseconds>(deadline - steady_clock::now());
      pollfd p = {fd.get(), POLLOUT, 0};
      int ready;
      do {
        ready = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 0)));
      } while (ready < 0 && errno == EINTR);
      if (ready == 0) return Error::Sys("dial", where, ETIMEDOUT);
      int soError = 0;
      socklen_t len = sizeof soError;
      if (ready < 0 || ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &soError, &len) != 0) {
        soError = errno;
      }
      if (soError != 0) {
        lastErrno = soError;
        continue;
      }
    }
    const int one = 1;
    (void)::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);  // latency only
    return fd.release();  // the library owns the socket from here on
  }
  return Error::Sys("dial", where, lastErrno);
}

}  // namespace

Result<ConnectionHandle> dialBroker(const std::string& uri, const ConnectOptions& options) {
  // amqp_parse_url parses in place and points into this copy.
  std::vector<char> url(uri.begin(), uri.end());
  url.push_back('\0');
  amqp_connection_info info;
  int rc = amqp_parse_url(url.data(), &info);
  if (rc != AMQP_STATUS_OK) {
    return Error::Text(std::string("dial: cannot parse the broker URI: ") + amqp_error_string2(rc));
  }
  const std::string where = std::string(info.host) + ":" + std::to_string(info.port);
  if (options.maxHeldBytes <= 0)
    return Error::Text("dial " + where + ": maxHeldBytes must be positive");
  const auto deadline = steady_clock::now() + options.timeout;

  ConnectionHandle conn(amqp_new_connection());
  if (!conn) return Error::Text("dial " + where + ": cannot allocate a connection");
  amqp_socket_t* socket =
      info.ssl ? amqp_ssl_socket_new(conn.get()) : amqp_tcp_socket_new(conn.get());
  if (socket == nullptr) return Error::Text("dial " + where + ": cannot create a socket");
  if (info.ssl) {
    amqp_ssl_socket_set_verify_peer(socket, 1);
    amqp_ssl_socket_set_verify_hostname(socket, 1);
    rc = amqp_ssl_socket_set_cacert(socket, options.caCertFile.c_str());
    if (rc != AMQP_STATUS_OK) {
      return Error::Text("dial " + where + ": cannot load CA certificates from " +
                         options.caCertFile + ": " + amqp_error_string2(rc));
    }
  }

  if (info.ssl) {
    // Connect and TLS handshake, both within the timeout.
    const timeval connectTimeout = toTimeval(options.timeout);
    rc = amqp_socket_open_noblock(socket, info.host, info.port, &connectTimeout);
    if (rc != AMQP_STATUS_OK) return Error::Text("dial " + where + ": " + amqp_error_string2(rc));
  } else {
    Result<int> fd = connectTcp(info.host, info.port, deadline, where);
    if (!fd.ok()) return fd.error();
    amqp_tcp_socket_set_sockfd(socket, fd.value());  // the connection closes it from now on
  }

  // The handshake gets what is left of the attempt's budget.
  const auto left = std::chrono::duration_cast<milliseconds>(deadline - steady_clock::now());
  if (left <= milliseconds(0)) {
    return Error::Text("dial " + where + ": " + amqp_error_string2(AMQP_STATUS_TIMEOUT));
  }
  const timeval handshakeTimeout = toTimeval(left);
  (void)amqp_set_handshake_timeout(conn.get(), &handshakeTimeout);  // fails only for a bad value

  const char* vhost = info.vhost[0] == '\0' ? "/" : info.vhost;
  // The broker tells a client that a consumer of it was cancelled (its queue deleted)
  // only when the client announces the capability; the library merges this into its own
  // capabilities.
  amqp_table_entry_t cancelNotify;
  cancelNotify.key = amqp_cstring_bytes("consumer_cancel_notify");
  cancelNotify.value.kind = AMQP_FIELD_KIND_BOOLEAN;
  cancelNotify.value.value.boolean = 1;
  amqp_table_entry_t capabilities;
  capabilities.key = amqp_cstring_bytes("capabilities");
  capabilities.value.kind = AMQP_FIELD_KIND_TABLE;
  capabilities.value.value.table = amqp_table_t{1, &cancelNotify};
  const amqp_table_t properties{1, &capabilities};
  const amqp_rpc_reply_t login = amqp_login_with_properties(
      conn.get(), vhost, /*channel_max=*/0, kFrameMax, static_cast<int>(options.heartbeat.count()),
      &properties, AMQP_SASL_METHOD_PLAIN, info.user, info.password);
  if (login.reply_type != AMQP_RESPONSE_NORMAL) {
    const Refusal r = describeReply(login);
    if (r.kind == Refusal::kConnectionClosed) sendConnectionCloseOk(conn.get());
    return Error::Text("dial " + where + ": " + r.text);
  }

  // A broker that stops answering must not hold a caller for ever.
  const timeval rpcTimeout = toTimeval(options.timeout);
  (void)amqp_set_rpc_timeout(conn.get(), &rpcTimeout);  // fails only for a bad value

  return conn;
}

}  // namespace commonpkg::bus
