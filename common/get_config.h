// The configuration request this service sends to the configuration manager, and the
// transaction identifiers that name each request.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "common/bus.h"
#include "common/error.h"

namespace commonpkg {

// One configuration request; every field is sent as a JSON string.
struct GetConfig {
  std::string TID;
  std::string VnfName;
  std::string VnfType;
  std::string ID;
  std::string ConfType;
};

// Compact JSON with the keys TID, VnfName, VnfType, ID, ConfType in this order. Fails
// only on a field that is not valid UTF-8.
Result<std::string> MarshalGetConfig(const GetConfig& conf);

// vnfName + "-" + local time as YYYYMMDDHHMMSS + "-" + n, with n drawn uniformly from
// 0..9998 by a process-wide generator seeded once from the system's entropy source.
// Thread-safe.
std::string getTID(const std::string& vnfName);

// The identifier getTID makes at now with the draw n.
std::string makeTID(const std::string& vnfName, std::chrono::system_clock::time_point now,
                    uint32_t n);

// Publishes a GetConfig (TID from getTID, then the four strings) to exchange "exgeCm"
// with key "all". Failures go to ProtoChainLogger (severity 2, "common"), never to the
// caller. Called by start-up and by the configuration refresh worker.
void GetConfigFile(Channel& ch, const std::string& vnfName, const std::string& vnfType,
                   const std::string& id, const std::string& confType);

}  // namespace commonpkg
