#include "tool/vardok/startup.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/dirs.h"
#include "common/plain_log.h"
#include "common/service_stats.h"
#include "tool/vardok/archive_scheduler.h"
#include "tool/vardok/config_workers.h"
#include "tool/vardok/consumers.h"
#include "tool/vardok/interval.h"
#include "tool/vardok/lifecycle.h"
#include "tool/vardok/metrics_file.h"
#include "tool/vardok/supervision.h"
#include "tool/vardok/uptime.h"

namespace vardok {

using commonpkg::Error;
using commonpkg::LogLine;

namespace {

[[noreturn]] void exitFatal() { ::_exit(1); }

// The queues start-up declares, named by what they carry. Each is server-named.
struct Topology {
  std::string refresh;            // refresh commands: exgeDrovnDirect, empty key
  std::string instance;           // configuration answers: exgeDrovnDirect, the instance name
  std::string startTime;          // start-time queries: exgeDrovn (fanout), "all", not exclusive
  std::vector<std::string> dump;  // message dumps, in module-table order
};

// The delivery streams of the topology's queues.
struct TopologyDeliveries {
  commonpkg::DeliveryQueue refresh;
  commonpkg::DeliveryQueue instance;
  commonpkg::DeliveryQueue startTime;
  std::vector<commonpkg::DeliveryQueue> dump;
};

// How one queue is declared and bound. The start-time query queue reports its
// failures in lines of its own form.
struct QueueBinding {
  bool exclusive;
  std::string exchange;
  std::string key;
  bool startTimeForm = false;
};

// Declares a server-named queue and binds it, or logs the failure and exits.
std::string declareAndBind(commonpkg::Channel& ch, const QueueBinding& binding) {
  auto declared = commonpkg::Queuedeclare(ch, "", binding.exclusive);
  if (!declared.ok()) {
    if (binding.startTimeForm) {
      LogLine("Failed to declare queue  " + declared.error().text() + " ");
    } else {
      LogLine("Failed to declare queue ''. Error: " + declared.error().text());
    }
    exitFatal();
  }
  const std::string name = declared.value().name;
  const Error bound = commonpkg::Queuebind(ch, name, binding.key, binding.exchange);
  if (!bound.ok()) {
    if (binding.startTimeForm) {
      LogLine("Failed to bind queue  " + bound.text() + " " + name);
      std::this_thread::sleep_for(std::chrono::seconds(1));
    } else {
      LogLine("Failed to bind queue '" + name + "' with key. Error: " + bound.text());
    }
    exitFatal();
  }
  LogLine("Queue '" + name + "' bind with exchange '" + binding.exchange + "'");
  return name;
}

// Starts consuming a queue, or logs the failure and exits.
commonpkg::DeliveryQueue consume(commonpkg::Channel& ch, const std::string& name,
                                 bool startTimeForm) {
  auto consumed = commonpkg::Consume(ch, name, "");
  if (!consumed.ok()) {
    if (startTimeForm) {
      LogLine("Consume error:  " + consumed.error().text());
    } else {
      LogLine("Failed to consume queue '" + name + "'. Error: " + consumed.error().text());
    }
    exitFatal();
  }
  return consumed.value();
}

// Declares and binds the eleven queues: refresh, instance, start-time query, then one
// per module in the order of the module table.
Topology declareTopology(commonpkg::Channel& ch, const std::string& vnfName) {
  Topology t;
  t.refresh = declareAndBind(ch, {true, "exgeDrovnDirect", ""});
  t.instance = declareAndBind(ch, {true, "exgeDrovnDirect", vnfName});
  t.startTime = declareAndBind(ch, {false, "exgeDrovn", "all", /*startTimeForm=*/true});
  for (const MsgdumpModule& module : MsgdumpModules()) {
    t.dump.push_back(declareAndBind(ch, {true, "exgeDrovnDirect", std::string(module.routingKey)}));
  }
  return t;
}

// Consumes every queue: the start-time query queue first, then the instance and the
// refresh queue, then the message-dump queues.
TopologyDeliveries consumeTopology(commonpkg::Channel& ch, const Topology& t) {
  TopologyDeliveries d;
  d.startTime = consume(ch, t.startTime, /*startTimeForm=*/true);
  d.instance = consume(ch, t.instance, false);
  d.refresh = consume(ch, t.refresh, false);
  for (const std::string& name : t.dump) d.dump.push_back(consume(ch, name, false));
  return d;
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

Error ensureDir(const std::string& dir) { return commonpkg::makeDirs(dir, 0); }

commonpkg::Result<commonpkg::UniqueFd> lockDir(const std::string& dir) {
  commonpkg::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return Error::Sys("open", dir, errno);
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return Error::Text("another instance is using it");
    return Error::Sys("flock", dir, errno);
  }
  return fd;
}

namespace {

// Makes the dump directory, in up to options.dirAttempts tries, and holds its lock for
// the life of the process. Ends the process when either fails.
void prepareDumpDir(const StartupOptions& options) {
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
  // Two instances on one directory would interleave their writes and rotate each
  // other's files. The lock goes with the process: a restart after any exit, even a
  // crash, finds it free.
  static commonpkg::UniqueFd dirLock;
  {
    auto locked = lockDir(dumpDir);
    if (!locked.ok()) {
      LogLine("Failed to lock directory('" + dumpDir + "'): " + locked.error().text());
      exitFatal();
    }
    dirLock = std::move(locked).value();
  }
}

}  // namespace

void Run(const StartupOptions& options) {
  commonpkg::TheServiceStats().startTime.store(commonpkg::systemNanos());
  static SignalQueue signalQueue;
  static Lifecycle lifecycle(&signalQueue, options.stopBudget);
  static CompressInterval compressInterval;

  const std::string vnfName = commonpkg::GetVnfname();
  static ConfigSizes sizes;  // the defaults until the configuration manager answers

  // The connection is watched from the moment it exists.
  std::unique_ptr<commonpkg::Connection> conn = connect(options);
  lifecycle.WatchConnection(conn.get());

  auto channelResult = conn->OpenChannel();
  if (!channelResult.ok()) {
    LogLine("Failed to create AMQP channel. Error: " + channelResult.error().text());
    exitFatal();
  }
  commonpkg::Channel& ch = *channelResult.value();

  lifecycle.RegisterHangup();

  for (const auto& [name, kind] :
       {std::pair{"exgeDrovn", "fanout"}, std::pair{"exgeDrovnDirect", "direct"}}) {
    const Error err = commonpkg::Exchangedeclare(ch, name, kind);
    if (!err.ok()) {
      LogLine(std::string("Failed to declare exchange '") + name + "'. Error: " + err.text());
      exitFatal();
    }
  }

  // Deliveries that arrive before the workers start wait in their queue's holding.
  const Topology topology = declareTopology(ch, vnfName);
  const TopologyDeliveries deliveries = consumeTopology(ch, topology);

  StartupConfigWait(ch, vnfName, deliveries.instance, sizes, compressInterval, options.configWait);

  prepareDumpDir(options);

  // The one writer, with the sizes in effect after the start-up wait.
  static LogWriter writer(kDumpFileName, sizes.bufferSize.load(), sizes.maxFileSize.load(),
                          options.writer);
  commonpkg::TheServiceStats().NoteLimits(sizes.bufferSize.load(), sizes.maxFileSize.load());
  // As the archive scheduler will count it; the scheduler keeps it up to date from here.
  commonpkg::TheServiceStats().compressInterval.store(
      detail::archivePeriod(compressInterval.current.load(), std::chrono::minutes(1)) /
      std::chrono::minutes(1));

  // The workers. Production never stops them.
  static std::vector<std::jthread> workers;
  workers.emplace_back([q = deliveries.startTime, &ch] { RunUptimeWorker(q, ch); });
  workers.emplace_back(
      [q = deliveries.instance] { RunConfigUpdateWorker(q, sizes, compressInterval, writer); });
  workers.emplace_back(
      [q = deliveries.refresh, &ch, vnfName] { RunConfigRefreshWorker(q, ch, vnfName); });
  const auto& modules = MsgdumpModules();
  for (size_t m = 0; m < modules.size(); ++m) {
    workers.emplace_back([&module = modules[m], q = deliveries.dump[m]] {
      RunMsgdumpConsumer(module, q, writer);
      lifecycle.ConsumerDone();
    });
  }
  workers.emplace_back(
      [](std::stop_token stop) { RunArchiveScheduler(writer, compressInterval, stop); });
  workers.emplace_back([](std::stop_token stop) { handleHUPSignal(writer, signalQueue, stop); });
  workers.emplace_back([](std::stop_token stop) { writer.AutoFlushToFile(stop); });

  lifecycle.Arm(conn.get(), &writer, static_cast<int>(modules.size()));
  StartSupervision(conn.get());
  StartMetrics(conn.get());

  // The workers and the lifecycle threads run the process from here on.
  conn.release();  // lives as long as the process
  while (true) ::pause();
}

}  // namespace vardok
