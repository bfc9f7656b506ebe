// What the bus's tests share beyond the support of all tests.
#pragma once

#include <optional>
#include <string>

#include "testing/service_process.h"

namespace vardok::testing {

// Runs a shell command; returns its standard output, or nullopt when it failed.
inline std::optional<std::string> shell(const std::string& command) {
  ShellResult r = RunShell(command + " 2>/dev/null");
  if (!r.ok()) return std::nullopt;
  return r.out;
}

}  // namespace vardok::testing
