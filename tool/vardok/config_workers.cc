#include "tool/vardok/config_workers.h"

#include <cmath>
#include <optional>
#include <span>
#include <string_view>
#include <thread>

#include "common/get_config.h"
#include "common/plain_log.h"
#include "common/service_stats.h"
#include "tool/vardok/log_writer.h"

namespace vardok {
namespace {

using commonpkg::Delivery;
using commonpkg::DeliveryQueue;
using commonpkg::HandoffQueue;
using commonpkg::LogLine;

constexpr char kIntervalKey[] = "intervals-in-minutes-to-compress";
constexpr char kBufferSizeKey[] = "max-buff-size";
constexpr char kFileSizeKey[] = "max-file-size";
// The keys that the workers read from the objects they keep: answers and commands may
// bring any others, which are not kept.
constexpr std::string_view kAnswerKeys[] = {kIntervalKey, kBufferSizeKey, kFileSizeKey};
constexpr std::string_view kCommandKeys[] = {"Type"};

// The interval an answer asks for. Besides a missing or zero value, values that would
// give the archive scheduler a zero, negative or overflowing period fall back to the
// default too, so cycles never follow one another without pause.
uint64_t intervalOf(const JsonObject& answer) {
  const double* v = JsonNumber(answer, kIntervalKey);
  if (v == nullptr) return kDefaultCompressInterval;
  const double whole = std::trunc(*v);
  if (whole < 1 || whole > static_cast<double>(kMaxCompressInterval)) {
    return kDefaultCompressInterval;
  }
  return static_cast<uint64_t>(whole);
}

// A size value whose byte count (trunc(v) << shift) fits a signed 64-bit integer.
std::optional<double> sizeOf(const JsonObject& answer, const char* key, int shift) {
  const double* v = JsonNumber(answer, key);
  if (v == nullptr) return std::nullopt;
  const double limit = std::ldexp(1.0, 63 - shift);
  const double whole = std::trunc(*v);
  if (whole < -limit || whole >= limit) return std::nullopt;
  return *v;
}

int64_t bytesOf(double v, int shift) {
  return static_cast<int64_t>(static_cast<uint64_t>(static_cast<int64_t>(std::trunc(v))) << shift);
}

// Decodes body into obj; an undecodable body is logged and leaves obj as it was.
bool decodeLogged(const std::string& body, std::span<const std::string_view> keys,
                  JsonObject& obj) {
  const commonpkg::Error err = DecodeJsonObject(body, keys, obj);
  if (!err.ok()) {
    commonpkg::LogLine("Error Unmarshalling:  " + err.text());
    return false;
  }
  return true;
}

}  // namespace

bool ApplyConfigAnswer(const JsonObject& answer, ApplyMode mode, ConfigSizes& sizes,
                       CompressInterval& interval) {
  const uint64_t current = intervalOf(answer);
  interval.current.store(current);
  const uint64_t previous = interval.previous.load();
  if (previous == 0 || previous != current) {
    // Waits while the archive scheduler has not yet taken an earlier value.
    (void)interval.updates.Send(current);  // without a stop token it always delivers
  }
  interval.previous.store(current);

  const std::optional<double> b = sizeOf(answer, kBufferSizeKey, 10);
  const std::optional<double> f = sizeOf(answer, kFileSizeKey, 20);
  if (!b.has_value() || !f.has_value()) {
    if (!b.has_value()) LogLine("buffer size value conversion error");
    if (!f.has_value()) LogLine("max file size threshold value conversion error");
    return false;
  }
  if (!(*b > 0 && *f > 0 && *f * 1024 * 1024 > *b * 1024)) {
    if (!(*b > 0)) LogLine("buffer size not greater than 0, going with default buffer value");
    if (!(*f > 0)) {
      LogLine("file threshold size is not greater than 0, going with default file threshold value");
    }
    if (*b > 0 && *f > 0) {
      if (mode == ApplyMode::kStartup) {
        LogLine(
            "buffer size is greater than file threshold size, going with default buffer and "
            "file threshold");
      } else {
        LogLine(
            "buffer size is greater than file threshold size, going with previous buffer and "
            "file threshold");
      }
    }
    return false;
  }
  sizes.bufferSize.store(bytesOf(*b, 10));
  sizes.maxFileSize.store(bytesOf(*f, 20));
  return true;
}

void StartupConfigWait(commonpkg::Channel& ch, const std::string& vnfName,
                       DeliveryQueue instanceQueue, ConfigSizes& sizes, CompressInterval& interval,
                       std::chrono::milliseconds wait) {
  commonpkg::GetConfigFile(ch, vnfName, "Vardok", "", "");
  WaitForStartupAnswer(std::move(instanceQueue), sizes, interval, wait);
}

void WaitForStartupAnswer(DeliveryQueue instanceQueue, ConfigSizes& sizes,
                          CompressInterval& interval, std::chrono::milliseconds wait) {
  for (int i = 0; i < 10; ++i) {
    Delivery delivery;
    const auto started = std::chrono::steady_clock::now();
    const auto status = instanceQueue->ReceiveFor(wait, &delivery);
    if (status == HandoffQueue<Delivery>::Status::kClosed) {
      // The channel or the connection is gone, and with it the process, which the close
      // watcher ends with its own line: this wait passes empty like any other rather
      // than racing that line with the default lines.
      std::this_thread::sleep_until(started + wait);
      continue;
    }
    if (status == HandoffQueue<Delivery>::Status::kTimeout) continue;
    JsonObject answer;
    if (!decodeLogged(delivery.body, kAnswerKeys, answer)) continue;
    (void)ApplyConfigAnswer(answer, ApplyMode::kStartup, sizes, interval);
    return;
  }
  LogLine("Failed to get config values from cm vnf");
  LogLine("Set default conf values and starting service");
  interval.current.store(kDefaultCompressInterval);
}

void RunConfigUpdateWorker(DeliveryQueue deliveries, ConfigSizes& sizes, CompressInterval& interval,
                           const SizesUpdate& updateSizes) {
  // One object for the worker's life: every answer is judged on all keys received so far.
  JsonObject answer;
  while (std::optional<Delivery> delivery = deliveries->Receive()) {
    if (!decodeLogged(delivery->body, kAnswerKeys, answer)) continue;
    if (ApplyConfigAnswer(answer, ApplyMode::kUpdate, sizes, interval)) {
      updateSizes(sizes.bufferSize.load(), sizes.maxFileSize.load());
    }
  }
}

void RunConfigUpdateWorker(DeliveryQueue deliveries, ConfigSizes& sizes, CompressInterval& interval,
                           LogWriter& writer) {
  RunConfigUpdateWorker(std::move(deliveries), sizes, interval,
                        [&writer](int64_t bufferSize, int64_t maxFileSize) {
                          writer.UpdateValues(bufferSize, maxFileSize);
                          commonpkg::TheServiceStats().NoteLimits(bufferSize, maxFileSize);
                        });
}

void RunConfigRefreshWorker(DeliveryQueue deliveries, commonpkg::Channel& ch,
                            const std::string& vnfName) {
  // One object for the worker's life: a command without "Type" is judged by the last one.
  JsonObject command;
  while (std::optional<Delivery> delivery = deliveries->Receive()) {
    if (!decodeLogged(delivery->body, kCommandKeys, command)) continue;
    const auto it = command.find("Type");
    if (it == command.end() || it->second.kind != JsonValue::Kind::kString) {
      LogLine("Error conversion fileStruct['Type'].(string)");
    } else if (it->second.text == "ConfigRefresh") {
      LogLine("Config_Refresh consumed from CM!!");
      commonpkg::GetConfigFile(ch, vnfName, "Vardok", "", "");
    } else {
      LogLine("Invalid Type Found");
    }
  }
}

}  // namespace vardok
