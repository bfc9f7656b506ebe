// A TCP proxy (socat) between a process under test and the local broker, so that tests
// can cut, restart or freeze "the broker" without touching the shared one.
#pragma once

#include <sys/types.h>

#include <string>

namespace vardok::testing {

// A free TCP port on 127.0.0.1 at the time of the call.
int FreePort();
// Whether something accepts connections on 127.0.0.1:port.
bool PortAnswers(int port);
// Whether a program is on PATH.
bool HaveTool(const std::string& name);

// socat listening on 127.0.0.1:port() and forwarding each connection to the broker on
// 127.0.0.1:5672. It runs in a process group of its own, with one child per connection,
// so Kill and Freeze act on every connection at once. Not thread-safe.
class TcpProxy {
 public:
  // listen is socat's listening address type; options are added to its own (for
  // example "OPENSSL-LISTEN" with "cert=...,key=...,verify=0" for a TLS terminator).
  explicit TcpProxy(std::string listen = "TCP-LISTEN", std::string options = "");
  ~TcpProxy();  // kills the proxy
  TcpProxy(const TcpProxy&) = delete;
  TcpProxy& operator=(const TcpProxy&) = delete;

  int port() const { return port_; }
  // amqp://guest:guest@127.0.0.1:<port>/<vhost>
  std::string Uri(const std::string& vhost) const;
  // Starts listening; returns once the port answers (false if it never does).
  bool Start();
  // SIGKILL to the whole group: every connection is closed by the kernel.
  void Kill();
  // SIGSTOP to the whole group: connections stay open but nothing passes.
  void Freeze();

 private:
  int port_;
  std::string listen_;
  std::string options_;
  pid_t pid_ = -1;
};

}  // namespace vardok::testing
