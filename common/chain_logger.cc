#include "common/chain_logger.h"

#include <chrono>
#include <deque>
#include <string_view>
#include <utility>

#include "common/mutex.h"

namespace commonpkg {
namespace {

std::string_view severityLabel(int severity) {
  switch (severity) {
    case 0:
      return " EMERGENCY ";
    case 1:
      return "   ALERT   ";
    case 2:
      return " CRITICAL  ";
    case 3:
      return "   ERROR   ";
    case 4:
      return "  WARNING  ";
    case 5:
      return "  NOTICE   ";
    case 6:
      return "   INFO    ";
    case 7:
      return "   DEBUG   ";
    default:
      return "  UNKNOWN  ";
  }
}

// The process name copied into every record; this service never sets it.
const std::string& processName() {
  static const std::string name;
  return name;
}

// The structured-log queue. The lock is held only to move a record in or out, never
// while waiting for anything, so a caller never waits for a consumer.
class StructuredLogQueue {
 public:
  void Put(logvnf_pb::Log_msg record) EXCLUDES(mu_) {
    MutexLock lock(&mu_);
    if (records_.size() >= kStructuredLogCapacity) {
      ++dropped_;
      return;
    }
    records_.push_back(std::move(record));
  }

  std::vector<logvnf_pb::Log_msg> Drain() EXCLUDES(mu_) {
    std::deque<logvnf_pb::Log_msg> taken;
    {
      MutexLock lock(&mu_);
      taken.swap(records_);
    }
    return {std::make_move_iterator(taken.begin()), std::make_move_iterator(taken.end())};
  }

  uint64_t dropped() EXCLUDES(mu_) {
    MutexLock lock(&mu_);
    return dropped_;
  }

 private:
  Mutex mu_;
  std::deque<logvnf_pb::Log_msg> records_ GUARDED_BY(mu_);
  uint64_t dropped_ GUARDED_BY(mu_) = 0;
};

StructuredLogQueue& structuredLogQueue() {
  static StructuredLogQueue* queue = new StructuredLogQueue;  // lives as long as the process
  return *queue;
}

}  // namespace

void ProtoChainLogger(int severity, const std::string& logId, const std::string& text,
                      const std::vector<std::string>& extra) {
  logvnf_pb::Log_msg record;
  const auto sinceEpoch = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::floor<std::chrono::seconds>(sinceEpoch);
  record.mutable_tm_logged()->set_seconds(seconds.count());
  record.mutable_tm_logged()->set_nanos(static_cast<int32_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(sinceEpoch - seconds).count()));
  record.set_logid(logId);
  std::string msg = text + " | ";
  for (size_t i = 0; i < extra.size(); ++i) {
    if (i > 0) msg += ", ";
    msg += extra[i];
  }
  record.set_msg(std::move(msg));
  record.set_process(processName());
  record.set_severity(std::string(severityLabel(severity)));
  structuredLogQueue().Put(std::move(record));
}

std::vector<logvnf_pb::Log_msg> DrainStructuredLog() { return structuredLogQueue().Drain(); }

uint64_t DroppedStructuredLogRecords() { return structuredLogQueue().dropped(); }

}  // namespace commonpkg
