/*
 * Builds a configuration request as one JSON object and publishes it to the configuration
 * manager's exchange. GetConfigFile makes the identifier, encodes the request and publishes the
 * text; a failure in either of the last two steps is counted in the service statistics and logged.
 * The random engine behind the identifiers is shared by the whole process and guarded by a mutex.
 */
#include "common/get_config.h"

#include <simdjson.h>
#include <time.h>

#include <cstdio>
#include <random>
#include <string_view>

#include "common/chain_logger.h"
#include "common/json_text.h"
#include "common/mutex.h"
#include "common/service_stats.h"

namespace commonpkg {
namespace {

// The process-wide source of the numbers in transaction identifiers.
class TidRandom {
 public:
  TidRandom() : engine_(seeded()) {}

  uint32_t Draw() EXCLUDES(mu_) {
    // Both bounds are inclusive. The distribution is local and needs no lock, but a draw changes
    // the engine's state.
    std::uniform_int_distribution<uint32_t> dist(0, 9998);
    MutexLock lock(&mu_);
    return dist(engine_);
  }

 private:
  static std::mt19937_64 seeded() {
    std::random_device device;
    std::seed_seq seq{device(), device(), device(), device()};
    return std::mt19937_64(seq);
  }

  Mutex mu_;
  std::mt19937_64 engine_ GUARDED_BY(mu_);
};

TidRandom& tidRandom() {
  // Not deleted, so a thread still drawing while the process exits does not meet a destroyed
  // mutex.
  static TidRandom* random = new TidRandom;  // seeded once, lives as long as the process
  return *random;
}

}  // namespace

Result<std::string> MarshalGetConfig(const GetConfig& conf) {
  const std::pair<const char*, const std::string*> fields[] = {
      {"TID", &conf.TID}, {"VnfName", &conf.VnfName},   {"VnfType", &conf.VnfType},
      {"ID", &conf.ID},   {"ConfType", &conf.ConfType},
  };
  std::string out = "{";
  for (const auto& [key, value] : fields) {
    // The first bad field in table order is the one named. A bad vnfName given to GetConfigFile is
    // therefore reported as TID, since the identifier begins with it.
    if (!simdjson::validate_utf8(value->data(), value->size())) {
      return Error::Text(std::string("json: invalid UTF-8 in string field ") + key);
    }
    // Before the first field out holds just the brace, so its size is 1 and no comma is added.
    if (out.size() > 1) out.push_back(',');
    AppendJsonString(key, &out);
    out.push_back(':');
    AppendJsonString(*value, &out);
  }
  out.push_back('}');
  return out;
}

std::string makeTID(const std::string& vnfName, std::chrono::system_clock::time_point now,
                    uint32_t n) {
  const time_t t = std::chrono::system_clock::to_time_t(now);
  struct tm tm;
  ::localtime_r(&t, &tm);
  char stamp[32];
  const size_t len = ::strftime(stamp, sizeof stamp, "%Y%m%d%H%M%S", &tm);
  return vnfName + "-" + std::string(stamp, len) + "-" + std::to_string(n);
}

std::string getTID(const std::string& vnfName) {
  return makeTID(vnfName, std::chrono::system_clock::now(), tidRandom().Draw());
}

void GetConfigFile(Channel& ch, const std::string& vnfName, const std::string& vnfType,
                   const std::string& id, const std::string& confType) {
  const GetConfig conf{getTID(vnfName), vnfName, vnfType, id, confType};
  const Result<std::string> body = MarshalGetConfig(conf);
  if (!body.ok()) {
    // The early return also keeps body.value() from being reached, which would throw on a Result
    // that holds an error.
    TheServiceStats().configRequestsUnsent.fetch_add(1);
    ProtoChainLogger(2, "common", "Failed to marshal conf request. Error: " + body.error().text(),
                     {});
    return;
  }
  const Error err = Publish(ch, "exgeCm", "all", body.value());
  if (!err.ok()) {
    TheServiceStats().configRequestsUnsent.fetch_add(1);
    ProtoChainLogger(2, "common", "Failed to publish conf request. Error: " + err.text(), {});
  }
}

}  // namespace commonpkg
