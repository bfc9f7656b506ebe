// A unix datagram socket that stands in for systemd's notify socket in end-to-end tests:
// pass path() as NOTIFY_SOCKET and read what the service sent.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "testing/test_support.h"

namespace vardok::testing {

// A notify socket that keeps every message it receives.
class NotifySocket {
 public:
  NotifySocket() : path_(dir_.path() + "notify") {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    path_.copy(addr.sun_path, sizeof addr.sun_path - 1);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ADD_FAILURE() << "bind " << path_;
    }
    thread_ = std::thread([this] {
      char buf[4096];
      while (true) {
        const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n <= 0) return;  // shut down
        std::lock_guard<std::mutex> lock(mu_);
        messages_.emplace_back(buf, static_cast<size_t>(n));
      }
    });
  }
  ~NotifySocket() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  const std::string& path() const { return path_; }
  std::vector<std::string> messages() const {
    std::lock_guard<std::mutex> lock(mu_);
    return messages_;
  }
  // Messages that hold line as one of their lines.
  int count(const std::string& line) const {
    int n = 0;
    for (const std::string& m : messages()) {
      if (("\n" + m + "\n").find("\n" + line + "\n") != std::string::npos) ++n;
    }
    return n;
  }
  // Watchdog pings received so far.
  int pings() const { return count("WATCHDOG=1"); }
  // The latest STATUS= line.
  std::string status() const {
    std::string last;
    for (const std::string& m : messages()) {
      const size_t at = ("\n" + m).find("\nSTATUS=");
      if (at == std::string::npos) continue;
      const size_t end = m.find('\n', at + 7);
      last = m.substr(at + 7, end == std::string::npos ? std::string::npos : end - at - 7);
    }
    return last;
  }

 private:
  TempDir dir_;
  std::string path_;
  int fd_ = -1;
  mutable std::mutex mu_;
  std::vector<std::string> messages_;
  std::thread thread_;
};

}  // namespace vardok::testing
