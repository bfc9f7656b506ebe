// The chain logger: turns an event into a structured log record (logvnf_pb::Log_msg)
// and hands it to the process-wide structured-log queue.
//
// Nothing in this service consumes that queue. It is bounded so that it cannot grow
// without limit in a process that lives for months: it keeps the first
// kStructuredLogCapacity records and drops newer ones while it is full. Keeping the
// oldest keeps the first failure of a series, which is the one that explains the
// rest, and a full queue costs the caller nothing but a short lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "logvnf_pb/vnf_log.pb.h"

namespace commonpkg {

inline constexpr size_t kStructuredLogCapacity = 1024;

// Builds a record (time now, the 11-character label of severity, logId, text + " | " +
// extra joined by ", ", the process name) and hands a copy to the structured-log queue.
// Never waits for a consumer: a full queue drops the record. Thread-safe.
void ProtoChainLogger(int severity, const std::string& logId, const std::string& text,
                      const std::vector<std::string>& extra);

// Takes every record waiting in the structured-log queue, oldest first. The service
// never calls it; a forwarder to a log collector would. Thread-safe.
std::vector<logvnf_pb::Log_msg> DrainStructuredLog();

// How many records a full queue has dropped since the process started. Thread-safe.
uint64_t DroppedStructuredLogRecords();

}  // namespace commonpkg
