// How the service ends: the signal thread (SIGHUP into the signal queue, SIGTERM and
// SIGINT into a graceful stop), the watch on the broker connection, and the stop that
// stores what was received before the process ends.
#pragma once

#include <atomic>
#include <chrono>
#include <thread>

#include "common/bus.h"
#include "common/mutex.h"
#include "tool/vardok/log_writer.h"
#include "tool/vardok/signals.h"

namespace vardok {

// Blocks the signals that the signal thread takes with sigwait. Called by main before
// any thread is started, so that every thread inherits the mask.
void BlockServiceSignals();

// Owns the threads that end the process. One per process, created before start-up
// connects and never destroyed: the process ends by _exit or by a signal. Thread-safe.
class Lifecycle {
 public:
  Lifecycle(SignalQueue* signals, std::chrono::milliseconds stopBudget);

  // From here on a SIGHUP waits in the signal queue; before, it ends the process as if
  // nothing caught it. Called by start-up once the broker channel exists.
  void RegisterHangup();

  // Watches conn from right after it is made: a closed connection, a channel the broker
  // closed, or a consumer the broker cancelled logs its line and ends the process with
  // status 1, after storing what was received once the stop is armed. conn must outlive
  // the process.
  void WatchConnection(commonpkg::Connection* conn) EXCLUDES(mu_);

  // Arms the graceful stop once the writer and the message-dump consumers run.
  void Arm(commonpkg::Connection* conn, LogWriter* writer, int consumers) EXCLUDES(mu_);

  // Called by each message-dump consumer when its delivery stream has ended.
  void ConsumerDone() EXCLUDES(mu_);

 private:
  void signalLoop();
  void watchLoop(commonpkg::Connection* conn);
  bool armed() EXCLUDES(mu_);
  // Cancels the consumers (when cancel is set; a lost connection has ended their
  // streams already), waits until deadline for the consumers to store what was received,
  // and writes the buffer. False when the stop is not armed yet.
  bool stop(std::chrono::steady_clock::time_point deadline, bool cancel) EXCLUDES(mu_);
  // Runs stop with the stop budget on *thread and returns when it is done (true) or its
  // time is up (false). The signal thread and the connection watch each pass a thread of
  // their own.
  bool stopWithinBudget(bool cancel, std::jthread* thread);
  // Logs what a stop that ran out of time leaves unwritten, and exits with status 1.
  // Called only once the stop is armed.
  [[noreturn]] void giveUp();

  SignalQueue* const signals_;
  const std::chrono::milliseconds stopBudget_;
  std::atomic<bool> hangupRegistered_{false};
  std::atomic<bool> stopping_{false};
  // Copies of conn_ and writer_ for giveUp, which must not wait for mu_.
  std::atomic<commonpkg::Connection*> armedConn_{nullptr};
  std::atomic<LogWriter*> armedWriter_{nullptr};

  commonpkg::Mutex mu_;  // guards the fields below
  commonpkg::CondVar cv_;
  commonpkg::Connection* conn_ GUARDED_BY(mu_) = nullptr;
  LogWriter* writer_ GUARDED_BY(mu_) = nullptr;
  int runningConsumers_ GUARDED_BY(mu_) = 0;

  // Each is started at most once. The cancel and the stop after a lost connection get
  // threads of their own so that a broker or a disk that hangs cannot hold the exit.
  std::jthread signalThread_;
  std::jthread secondSignalThread_;
  std::jthread watchThread_ GUARDED_BY(mu_);
  std::jthread cancelThread_ GUARDED_BY(mu_);
  std::jthread signalStopThread_;
  std::jthread closeStopThread_;
};

}  // namespace vardok
