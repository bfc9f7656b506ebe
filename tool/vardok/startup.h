// Start-up and lifecycle of the service: reads the environment, connects to the
// broker, builds the bus topology, requests the configuration, creates the dump writer
// and starts every worker, then blocks for ever.
#pragma once

#include <chrono>
#include <string>

#include "common/bus.h"
#include "common/error.h"
#include "common/fd.h"
#include "tool/vardok/lifecycle.h"
#include "tool/vardok/log_writer.h"

namespace vardok {

// Production values by default; tests shrink the waits.
struct StartupOptions {
  int connectAttempts = 5;
  std::chrono::milliseconds connectRetryWait = std::chrono::seconds(2);
  int dirAttempts = 3;
  std::chrono::milliseconds dirRetryWait = std::chrono::seconds(3);
  std::chrono::milliseconds configWait = std::chrono::seconds(3);
  // How long a stop by SIGTERM or SIGINT may take to store what was received.
  std::chrono::milliseconds stopBudget = std::chrono::seconds(5);
  commonpkg::ConnectOptions connect;
  WriterOptions writer;
};

// Runs the service. Never returns: the process ends by exit status 1 on a fatal
// condition, or by a signal. The caller must have blocked SIGHUP, SIGTERM and SIGINT
// in every thread (see BlockServiceSignals) before any thread was started.
[[noreturn]] void Run(const StartupOptions& options = {});

// Creates dir and every missing parent with mode 0000, whatever the umask. No error
// when the directory exists afterwards or the failure is EEXIST.
commonpkg::Error ensureDir(const std::string& dir);

// Takes an exclusive lock on dir itself (flock on a descriptor of the directory; no
// file is made), held until the descriptor is closed. Fails at once, with "another
// instance is using it", when another open descriptor of dir holds it.
commonpkg::Result<commonpkg::UniqueFd> lockDir(const std::string& dir);

}  // namespace vardok
