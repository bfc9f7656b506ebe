// Runtime configuration: the start-up wait for the configuration manager's answer, the
// worker that applies later answers, and the worker that asks again on a refresh
// command.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "common/bus.h"
#include "tool/vardok/interval.h"
#include "tool/vardok/json_object.h"
#include "tool/vardok/log_writer.h"

namespace vardok {

// The buffer size and the file-size limit in bytes. Start-up creates them with their
// defaults and lends them to the start-up wait and the configuration update worker,
// the only writers.
struct ConfigSizes {
  std::atomic<int64_t> bufferSize{kDefaultBufferSize};
  std::atomic<int64_t> maxFileSize{kDefaultMaxFileSize};
};

enum class ApplyMode { kStartup, kUpdate };

// Applies one decoded answer: sets the current interval and queues it when it is the
// first or a changed one (waiting while the queue's slot is full), then sets both sizes
// when they form a valid pair, or logs why not. Returns true when the sizes were set.
bool ApplyConfigAnswer(const JsonObject& answer, ApplyMode mode, ConfigSizes& sizes,
                       CompressInterval& interval);

// Sends the configuration request, then waits for the answer on instanceQueue for at most
// ten waits of `wait` and applies the first decodable one; without one, logs two lines
// and sets the default interval. Start-up runs it before the workers start.
void StartupConfigWait(commonpkg::Channel& ch, const std::string& vnfName,
                       commonpkg::DeliveryQueue instanceQueue, ConfigSizes& sizes,
                       CompressInterval& interval,
                       std::chrono::milliseconds wait = std::chrono::seconds(3));

// The waiting part of StartupConfigWait, after the request went out.
void WaitForStartupAnswer(commonpkg::DeliveryQueue instanceQueue, ConfigSizes& sizes,
                          CompressInterval& interval, std::chrono::milliseconds wait);

// Called with both sizes after each valid pair.
using SizesUpdate = std::function<void(int64_t bufferSize, int64_t maxFileSize)>;

// The configuration update worker: decodes every delivery into one object kept for its
// whole life, which keeps only the keys the answer is judged on, and applies it in update mode,
// passing valid sizes to writer.UpdateValues. Returns when deliveries closes.
void RunConfigUpdateWorker(commonpkg::DeliveryQueue deliveries, ConfigSizes& sizes,
                           CompressInterval& interval, LogWriter& writer);
// The same loop with the step that hands valid sizes on taken from the caller.
void RunConfigUpdateWorker(commonpkg::DeliveryQueue deliveries, ConfigSizes& sizes,
                           CompressInterval& interval, const SizesUpdate& updateSizes);

// The configuration refresh worker: decodes every delivery into one object kept for its
// whole life, which keeps only "Type", and sends a new configuration request when its "Type" is
// "ConfigRefresh". Publishes on ch. Returns when deliveries closes.
void RunConfigRefreshWorker(commonpkg::DeliveryQueue deliveries, commonpkg::Channel& ch,
                            const std::string& vnfName);

}  // namespace vardok
