#include "testing/tcp_proxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <utility>
#include <vector>

#include "testing/test_support.h"

namespace vardok::testing {

int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  (void)::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  (void)::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

bool PortAnswers(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

bool HaveTool(const std::string& name) {
  return ::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

TcpProxy::TcpProxy(std::string listen, std::string options)
    : port_(FreePort()), listen_(std::move(listen)), options_(std::move(options)) {}

TcpProxy::~TcpProxy() { Kill(); }

std::string TcpProxy::Uri(const std::string& vhost) const {
  return "amqp://guest:guest@127.0.0.1:" + std::to_string(port_) + "/" + vhost;
}

bool TcpProxy::Start() {
  Kill();
  std::vector<std::string> argv = {"socat",
                                   listen_ + ":" + std::to_string(port_) +
                                       ",bind=127.0.0.1,reuseaddr,fork" +
                                       (options_.empty() ? "" : "," + options_),
                                   "TCP:127.0.0.1:5672"};
  pid_ = ::fork();
  if (pid_ == 0) {
    ::setpgid(0, 0);
    std::vector<char*> args;
    for (std::string& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    const int devnull = ::open("/dev/null", O_WRONLY);
    ::dup2(devnull, 2);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::setpgid(pid_, pid_);
  return eventually([&] { return PortAnswers(port_); });
}

void TcpProxy::Kill() {
  if (pid_ <= 0) return;
  ::kill(-pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

void TcpProxy::Freeze() {
  if (pid_ > 0) ::kill(-pid_, SIGSTOP);
}

}  // namespace vardok::testing
