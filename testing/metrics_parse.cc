#include "testing/metrics_parse.h"

#include <sstream>

#include "gtest/gtest.h"
#include "testing/service_process.h"
#include "testing/test_support.h"

namespace vardok::testing {
namespace {

constexpr char kParser[] = R"(import sys
from prometheus_client.parser import text_string_to_metric_families
for f in text_string_to_metric_families(open(sys.argv[1]).read()):
    print("#", f.name, f.type)
    for s in f.samples:
        labels = ",".join(k + "=" + v for k, v in sorted(s.labels.items()))
        print(s.name + ("{" + labels + "}" if labels else ""), repr(s.value))
)";

}  // namespace

std::map<std::string, double> ParseMetricsFile(const std::string& path,
                                               std::map<std::string, std::string>* types) {
  static const TempDir scripts;
  const std::string script = scripts.Write("parse.py", kParser);
  const ShellResult r = RunShell("/usr/bin/python3 " + script + " '" + path + "' 2>&1");
  std::map<std::string, double> parsed;
  if (!r.ok()) {
    ADD_FAILURE() << "the parser refused " << path << ":\n" << r.out;
    return parsed;
  }
  std::istringstream in(r.out);
  std::string first, second;
  while (in >> first >> second) {
    if (first == "#") {
      std::string type;
      in >> type;
      if (types != nullptr) (*types)[second] = type;
      continue;
    }
    parsed[first] = std::stod(second);
  }
  return parsed;
}

}  // namespace vardok::testing
