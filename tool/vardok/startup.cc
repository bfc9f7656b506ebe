#include "tool/vardok/startup.h"

#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/plain_log.h"
#include "tool/vardok/archive_scheduler.h"
#include "tool/vardok/config_workers.h"
#include "tool/vardok/consumers.h"
#include "tool/vardok/interval.h"
#include "tool/vardok/supervision.h"
#include "tool/vardok/uptime.h"

namespace vardok {

using commonpkg::Error;
using commonpkg::LogLine;
using commonpkg::LogOperands;

namespace {

[[noreturn]] void exitFatal() { ::_exit(1); }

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

// What a graceful stop needs: the connection whose consumers are cancelled, the
// writer, and a count of the message-dump consumers still running.
class StopState {
 public:
  void Arm(commonpkg::Connection* conn, LogWriter* writer, int consumers) EXCLUDES(mu_) {
    commonpkg::MutexLock lock(&mu_);
    conn_ = conn;
    writer_ = writer;
    running_ = consumers;
  }
  // Whether start-up has armed the stop: the writer and the consumers exist.
  bool Armed() EXCLUDES(mu_) {
    commonpkg::MutexLock lock(&mu_);
    return writer_ != nullptr;
  }
  // Called by each message-dump consumer when its hand-off queue has ended.
  void ConsumerDone() EXCLUDES(mu_) {
    commonpkg::MutexLock lock(&mu_);
    --running_;
    cv_.SignalAll();
  }

  // Cancels the consumers (when cancel is set; a lost connection has ended their streams
  // already), waits (until deadline) for the consumers to store what was received, and
  // writes the buffer. False when start-up has not got that far.
  bool Stop(std::chrono::steady_clock::time_point deadline, bool cancel) EXCLUDES(mu_) {
    commonpkg::Connection* conn;
    LogWriter* writer;
    {
      commonpkg::MutexLock lock(&mu_);
      conn = conn_;
      writer = writer_;
    }
    if (conn == nullptr || writer == nullptr) return false;
    // The cancel is an exchange with the broker; a broker that does not answer must not
    // hold the stop beyond its deadline, so it runs on a thread of its own.
    if (cancel) std::thread([conn] { (void)conn->CancelConsumers(); }).detach();
    {
      commonpkg::MutexLock lock(&mu_);
      while (running_ > 0) {
        if (!cv_.WaitUntil(&mu_, deadline)) break;
      }
    }
    const Error closed = writer->Close();
    if (!closed.ok()) {
      LogLine("Failed to write buffer on stop: " + closed.text());
    }
    return true;
  }

 private:
  commonpkg::Mutex mu_;
  commonpkg::CondVar cv_;
  commonpkg::Connection* conn_ GUARDED_BY(mu_) = nullptr;
  LogWriter* writer_ GUARDED_BY(mu_) = nullptr;
  int running_ GUARDED_BY(mu_) = 0;
};

// The signal thread takes SIGHUP, SIGTERM and SIGINT with sigwait. Until start-up
// registers the signal queue, a SIGHUP ends the process as if nothing caught it.
// SIGTERM and SIGINT stop the service without losing what it received, once the
// workers run; before that, and for a second one during a stop, they end it at once.
class SignalThread {
 public:
  SignalThread(SignalQueue* queue, StopState* stop, std::chrono::milliseconds stopBudget)
      : queue_(queue), stop_(stop), stopBudget_(stopBudget) {
    thread_ = std::thread([this] { loop(); });
    thread_.detach();
  }
  void Register() { registered_.store(true); }

 private:
  void loop() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGHUP);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    while (true) {
      int sig = 0;
      if (sigwait(&set, &sig) != 0) continue;
      if (sig == SIGHUP) {
        if (!registered_.load()) dieBySignal(SIGHUP);
        (void)queue_->TryPut(sig);  // a SIGHUP that finds one waiting is dropped
        continue;
      }
      if (stopping_.exchange(true)) dieBySignal(sig);
      NotifyStopping();
      const int first = sig;
      // A second SIGTERM or SIGINT during the stop ends the process at once.
      std::thread([&set] {
        int again = 0;
        while (sigwait(&set, &again) == 0) {
          if (again != SIGHUP) dieBySignal(again);
        }
      }).detach();
      (void)stop_->Stop(std::chrono::steady_clock::now() + stopBudget_, /*cancel=*/true);
      dieBySignal(first);
    }
  }

  SignalQueue* const queue_;
  StopState* const stop_;
  const std::chrono::milliseconds stopBudget_;
  std::atomic<bool> registered_{false};
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// How one of the service's queues is declared and bound.
struct QueueBinding {
  bool exclusive;
  std::string exchange;
  std::string key;
};

// Watches the connection from right after it is made: a closed connection, or a
// channel the broker closed, ends the process.
void startCloseWatcher(commonpkg::Connection* conn, StopState* stop,
                       std::chrono::milliseconds stopBudget) {
  std::thread([conn, stop, stopBudget] {
    const commonpkg::CloseNotice notice = conn->WaitClosed();
    if (notice.channelOnly) {
      LogLine("AMQP Channel closed, Error: " + notice.Text());
    } else {
      LogLine("AMQP Connection closed, Error: " + notice.Text());
    }
    // Before the workers run there is nothing to store, and start-up must not go on to
    // log anything after this line.
    if (!stop->Armed()) ::_exit(1);
    // Either close ends the delivery streams once they have passed on what was received.
    // Storing that and writing the buffer before the exit means a broker restart loses
    // no record the service had taken. A writer stuck on a hung disk does not hold the
    // exit beyond the stop budget.
    const auto deadline = std::chrono::steady_clock::now() + stopBudget;
    auto stored = std::make_shared<std::promise<void>>();
    std::future<void> done = stored->get_future();
    std::thread([stop, deadline, stored] {
      (void)stop->Stop(deadline, /*cancel=*/false);
      stored->set_value();
    }).detach();
    (void)done.wait_until(deadline + std::chrono::seconds(1));
    ::_exit(1);
  }).detach();
}

std::unique_ptr<commonpkg::Connection> connect(const StartupOptions& options) {
  Error last;
  for (int attempt = 1; attempt <= options.connectAttempts; ++attempt) {
    const char* uri = ::getenv("RABBITMQ");
    auto conn = commonpkg::Connection::Dial(uri ? uri : "", options.connect);
    if (conn.ok()) return std::move(conn).value();
    last = conn.error();
    std::this_thread::sleep_for(options.connectRetryWait);
  }
  LogLine("Failed to connect AMQP server. Error: " + last.text());
  exitFatal();
}

}  // namespace

void BlockServiceSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGHUP);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

Error ensureDir(const std::string& dir) {
  // Examined without its trailing slashes: with one, a regular file would read as
  // "not there" and then as "already exists".
  std::string trimmed = dir;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  struct stat st;
  if (::stat(trimmed.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Error();
    return Error::Sys("mkdir", dir, ENOTDIR);
  }
  // Parents first, each with no permission bits at all.
  const size_t slash = trimmed.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    const Error parent = ensureDir(trimmed.substr(0, slash));
    if (!parent.ok()) return parent;
  }
  if (::mkdir(trimmed.c_str(), 0) != 0) {
    const int err = errno;
    if (err == EEXIST) return Error();
    return Error::Sys("mkdir", dir, err);
  }
  return Error();
}

void Run(const StartupOptions& options) {
  static SignalQueue signalQueue;
  static StopState stopState;
  static SignalThread signalThread(&signalQueue, &stopState, options.stopBudget);
  static CompressInterval compressInterval;

  // 1-2: instance name and default sizes.
  const std::string vnfName = commonpkg::GetVnfname();
  static ConfigSizes sizes;

  // 3-4: connect, then watch the connection.
  std::unique_ptr<commonpkg::Connection> conn = connect(options);
  startCloseWatcher(conn.get(), &stopState, options.stopBudget);

  // 5: the one broker channel.
  auto channelResult = conn->OpenChannel();
  if (!channelResult.ok()) {
    LogLine("Failed to create AMQP channel. Error: " + channelResult.error().text());
    exitFatal();
  }
  commonpkg::Channel& ch = *channelResult.value();

  // 6: from here on a SIGHUP waits in the signal queue.
  signalThread.Register();

  // 7: exchanges.
  for (const auto& [name, kind] :
       {std::pair{"exgeDrovn", "fanout"}, std::pair{"exgeDrovnDirect", "direct"}}) {
    const Error err = commonpkg::Exchangedeclare(ch, name, kind);
    if (!err.ok()) {
      LogLine(std::string("Failed to declare exchange '") + name + "'. Error: " + err.text());
      exitFatal();
    }
  }

  // 8: the eleven queues, in declaration order: refresh, instance, start-time query,
  // then the message-dump queues in the order of the module table. Index 2 is the
  // start-time query queue.
  const auto& modules = MsgdumpModules();
  std::vector<QueueBinding> bindings = {{true, "exgeDrovnDirect", ""},
                                        {true, "exgeDrovnDirect", vnfName},
                                        {false, "exgeDrovn", "all"}};
  for (const MsgdumpModule& module : modules) {
    bindings.push_back({true, "exgeDrovnDirect", std::string(module.routingKey)});
  }
  std::string names[11];
  for (int i = 0; i < 11; ++i) {
    const QueueBinding& binding = bindings[i];
    auto declared = commonpkg::Queuedeclare(ch, "", binding.exclusive);
    if (!declared.ok()) {
      if (i == 2) {
        LogOperands({"Failed to declare queue ", declared.error().text(), ""});
      } else {
        LogLine("Failed to declare queue ''. Error: " + declared.error().text());
      }
      exitFatal();
    }
    names[i] = declared.value().name;
    const Error bound = commonpkg::Queuebind(ch, names[i], binding.key, binding.exchange);
    if (!bound.ok()) {
      if (i == 2) {
        LogOperands({"Failed to bind queue ", bound.text(), names[i]});
        std::this_thread::sleep_for(std::chrono::seconds(1));
      } else {
        LogLine("Failed to bind queue '" + names[i] + "' with key. Error: " + bound.text());
      }
      exitFatal();
    }
    LogLine("Queue '" + names[i] + "' bind with exchange '" + binding.exchange + "'");
  }

  // 9: consume in the order 3, 2, 1, 4 .. 11.
  const int consumeOrder[11] = {2, 1, 0, 3, 4, 5, 6, 7, 8, 9, 10};
  commonpkg::DeliveryQueue handoff[11];
  for (int i : consumeOrder) {
    auto consumed = commonpkg::Consume(ch, names[i], "");
    if (!consumed.ok()) {
      if (i == 2) {
        LogOperands({"Consume error: ", consumed.error().text()});
      } else {
        LogLine("Failed to consume queue '" + names[i] + "'. Error: " + consumed.error().text());
      }
      exitFatal();
    }
    handoff[i] = consumed.value();
  }

  // 10: the configuration request and the start-up wait on the instance queue.
  StartupConfigWait(ch, vnfName, handoff[1], sizes, compressInterval, options.configWait);

  // 11: the dump directory, in three attempts.
  const std::string& dumpDir = options.writer.dir;
  bool dirReady = false;
  for (int attempt = 1; attempt <= options.dirAttempts; ++attempt) {
    const Error err = ensureDir(dumpDir);
    if (err.ok()) {
      dirReady = true;
      break;
    }
    LogLine("Directory(" + dumpDir + ") creation failed with error: " + err.text());
    std::this_thread::sleep_for(options.dirRetryWait);
  }
  if (!dirReady) {
    LogLine("Failed to create directory('" + dumpDir + "')");
    exitFatal();
  }

  // 12: the one writer, with the sizes in effect after the start-up wait.
  static LogWriter writer(kDumpFileName, sizes.bufferSize.load(), sizes.maxFileSize.load(),
                          options.writer);

  // 13: the fourteen workers, in order. Production never stops them.
  static std::vector<std::jthread> workers;
  workers.emplace_back([q = handoff[2], &ch] { RunUptimeWorker(q, ch); });
  workers.emplace_back(
      [q = handoff[1]] { RunConfigUpdateWorker(q, sizes, compressInterval, writer); });
  workers.emplace_back([q = handoff[0], &ch, vnfName] { RunConfigRefreshWorker(q, ch, vnfName); });
  for (size_t m = 0; m < modules.size(); ++m) {
    workers.emplace_back([&module = modules[m], q = handoff[3 + m]] {
      RunMsgdumpConsumer(module, q, writer);
      stopState.ConsumerDone();
    });
  }
  workers.emplace_back(
      [](std::stop_token stop) { RunArchiveScheduler(writer, compressInterval, stop); });
  workers.emplace_back([](std::stop_token stop) { handleHUPSignal(writer, signalQueue, stop); });
  workers.emplace_back([](std::stop_token stop) { writer.AutoFlushToFile(stop); });

  stopState.Arm(conn.get(), &writer, static_cast<int>(modules.size()));
  StartSupervision(conn.get());

  // 14: nothing more to do; the workers and the close watcher run the process.
  conn.release();  // lives as long as the process
  while (true) ::pause();
}

}  // namespace vardok
