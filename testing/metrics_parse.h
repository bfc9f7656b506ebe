// Reads a metrics file as a Prometheus server would: through the text-format parser of
// Debian's python3-prometheus-client (installed for the system python).
#pragma once

#include <map>
#include <string>

namespace vardok::testing {

// Every sample of the file at path, as `name` or `name{label=value,...}` (labels in
// name order) with its value; types, when given, gets each family's type. A file the
// parser refuses fails the calling test and gives no samples.
std::map<std::string, double> ParseMetricsFile(const std::string& path,
                                               std::map<std::string, std::string>* types = nullptr);

}  // namespace vardok::testing
