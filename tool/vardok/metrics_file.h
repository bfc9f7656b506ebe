// The service's counters as a Prometheus text file for node_exporter's textfile
// collector: every 15 s the file vardok.prom in the directory named by
// VARDOK_METRICS_DIR is replaced whole (written under a temporary name, then renamed),
// so the collector never reads half a file. Unset or empty, the variable turns it off.
#pragma once

#include <chrono>
#include <functional>
#include <stop_token>
#include <string>

#include "common/bus.h"
#include "common/error.h"
#include "tool/vardok/supervision.h"

namespace vardok {

inline constexpr char kMetricsDirVariable[] = "VARDOK_METRICS_DIR";
inline constexpr char kMetricsFileName[] = "vardok.prom";
// The collector reads only names ending in ".prom".
inline constexpr char kMetricsTempName[] = "vardok.prom.tmp";
inline constexpr std::chrono::seconds kMetricsEvery{15};

// The snapshot in the text exposition format: HELP and TYPE lines, counters ending in
// _total, sizes in bytes, times and durations in seconds.
std::string MetricsText(const StatusSnapshot& s);

// Replaces dir's vardok.prom with text: creates the temporary file anew, mode 0644
// whatever the umask (the collector runs as another user), then renames it; follows no
// link at either name. dir may lack its trailing slash. A directory that users other
// than root and the service's user can change (not sticky, or owned by someone else) is
// refused: the error says so and *refused is set.
commonpkg::Error WriteMetricsFile(const std::string& dir, const std::string& text,
                                  bool* refused = nullptr);

// Writes the file at once and then every `every` until stop is requested. A failure is
// logged once, "Failed to write metrics file. Error: %v", and again only after a write
// has succeeded. A refused directory is logged once with "; metrics file turned off"
// after the error, and the writer returns.
void RunMetricsWriter(const std::string& dir, std::chrono::milliseconds every,
                      const std::function<StatusSnapshot()>& snapshot, std::stop_token stop);

// Starts the metrics thread when VARDOK_METRICS_DIR is set and not empty, reading the
// process's counters and conn's holding. Called once by start-up after its last step;
// conn lives for ever.
void StartMetrics(commonpkg::Connection* conn);

}  // namespace vardok
