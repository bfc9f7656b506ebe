#include "tool/vardok/lifecycle.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <future>
#include <memory>
#include <string>

#include "common/plain_log.h"
#include "fmt/format.h"
#include "tool/vardok/supervision.h"

namespace vardok {

using commonpkg::Error;
using commonpkg::LogLine;

namespace {

sigset_t serviceSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGHUP);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

// Ends the process by sig as if nothing caught it, so the exit status is the one a
// supervisor expects for that signal.
[[noreturn]] void dieBySignal(int sig) {
  ::signal(sig, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(sig);
  ::_exit(128 + sig);  // not reached
}

// How long a stop waits for the buffer's last write after the stop budget: with the
// default budget the process ends within 10 s.
constexpr std::chrono::seconds kLastWriteAllowance{4};

}  // namespace

void BlockServiceSignals() {
  const sigset_t set = serviceSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

Lifecycle::Lifecycle(SignalQueue* signals, std::chrono::milliseconds stopBudget)
    : signals_(signals), stopBudget_(stopBudget) {
  signalThread_ = std::jthread([this] { signalLoop(); });
}

void Lifecycle::RegisterHangup() { hangupRegistered_.store(true); }

void Lifecycle::WatchConnection(commonpkg::Connection* conn) {
  commonpkg::MutexLock lock(&mu_);
  watchThread_ = std::jthread([this, conn] { watchLoop(conn); });
}

void Lifecycle::Arm(commonpkg::Connection* conn, LogWriter* writer, int consumers) {
  commonpkg::MutexLock lock(&mu_);
  conn_ = conn;
  writer_ = writer;
  runningConsumers_ = consumers;
  armedConn_.store(conn);
  armedWriter_.store(writer);
}

void Lifecycle::ConsumerDone() {
  commonpkg::MutexLock lock(&mu_);
  --runningConsumers_;
  cv_.SignalAll();
}

bool Lifecycle::armed() {
  commonpkg::MutexLock lock(&mu_);
  return writer_ != nullptr;
}

// SIGTERM and SIGINT stop the service without losing what it received once the stop is
// armed; before that, and for a second one during a stop, they end it at once.
void Lifecycle::signalLoop() {
  const sigset_t set = serviceSignals();
  while (true) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) continue;
    if (sig == SIGHUP) {
      if (!hangupRegistered_.load()) dieBySignal(SIGHUP);
      (void)signals_->TryPut(sig);  // a SIGHUP that finds one waiting is dropped
      continue;
    }
    if (stopping_.exchange(true)) dieBySignal(sig);
    NotifyStopping();
    secondSignalThread_ = std::jthread([set] {
      int again = 0;
      while (sigwait(&set, &again) == 0) {
        if (again != SIGHUP) dieBySignal(again);
      }
    });
    // A stop that could not store what was received is no clean stop: the supervisor
    // must see a failure.
    if (!stopWithinBudget(/*cancel=*/true, &signalStopThread_)) giveUp();
    dieBySignal(sig);
  }
}

void Lifecycle::watchLoop(commonpkg::Connection* conn) {
  const commonpkg::CloseNotice notice = conn->WaitClosed();
  const bool cancelled = !notice.cancelledQueue.empty();
  std::string line;
  if (cancelled) {
    line = "AMQP Consumer cancelled, Queue: '" + notice.cancelledQueue + "'";
  } else if (notice.channelOnly) {
    line = "AMQP Channel closed, Error: " + notice.Text();
  } else {
    line = "AMQP Connection closed, Error: " + notice.Text();
  }
  LogLine(line);
  NotifyExiting(line);
  // Before the workers run there is nothing to store, and start-up must not go on to log
  // anything after this line.
  if (!armed()) ::_exit(1);
  // Either close ends the delivery streams once they have passed on what was received.
  // Storing that and writing the buffer before the exit means a broker restart loses no
  // record the service had taken. A cancelled consumer (its queue deleted) would never
  // get another delivery: the service exits so that the restart declares the queue
  // again, and cancels the other consumers first, as a stop on request does.
  if (!stopWithinBudget(/*cancel=*/cancelled, &closeStopThread_)) giveUp();
  ::_exit(1);
}

void Lifecycle::giveUp() {
  // Read without mu_: a stop that is itself stuck may hold it.
  const LogWriter::Unwritten pending = armedWriter_.load()->Pending();
  const int64_t held = armedConn_.load()->Stats().heldBytes;
  const std::string line = fmt::format(
      "Failed to stop in time, abandoned: {} records ({} bytes) in the buffer, {} deliveries "
      "being stored, {} bytes of deliveries held",
      pending.records, pending.bytes, pending.stores, std::max<int64_t>(held, 0));
  LogLine(line);
  NotifyExiting(line);
  ::_exit(1);
}

bool Lifecycle::stopWithinBudget(bool cancel, std::jthread* thread) {
  // A writer stuck on a hung disk does not hold the process: once the budget and the time
  // allowed for the buffer's last write have passed, the caller ends it anyway.
  const auto deadline = std::chrono::steady_clock::now() + stopBudget_;
  auto stored = std::make_shared<std::promise<void>>();
  std::future<void> done = stored->get_future();
  *thread = std::jthread([this, deadline, cancel, stored] {
    (void)stop(deadline, cancel);
    stored->set_value();
  });
  return done.wait_until(deadline + kLastWriteAllowance) == std::future_status::ready;
}

bool Lifecycle::stop(std::chrono::steady_clock::time_point deadline, bool cancel) {
  LogWriter* writer;
  {
    commonpkg::MutexLock lock(&mu_);
    if (conn_ == nullptr || writer_ == nullptr) return false;
    writer = writer_;
    // An archive move holds the writer's lock for a whole file's copy; it ends before its
    // next file, so the consumers and Close get the lock in time.
    writer->StopArchiving();
    // The cancel is an exchange with the broker; a broker that does not answer must not
    // hold the stop beyond its deadline.
    if (cancel) cancelThread_ = std::jthread([conn = conn_] { (void)conn->CancelConsumers(); });
    while (runningConsumers_ > 0) {
      if (!cv_.WaitUntil(&mu_, deadline)) break;
    }
  }
  const Error closed = writer->Close();
  if (!closed.ok()) {
    LogLine("Failed to write buffer on stop: " + closed.text());
  }
  return true;
}

}  // namespace vardok
