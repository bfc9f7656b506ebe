// The service's command line: none, or --version.
#pragma once

#include <optional>
#include <string>

namespace vardok {

// What main does before the service starts.
struct CommandLineOutcome {
  std::optional<int> exitStatus;  // set: exit with it at once; unset: run the service
  std::string out;                // for standard output
  std::string err;                // for standard error
};

// No argument runs the service; --version prints the version and exits 0; anything
// else prints the usage line and exits 2. Touches nothing.
CommandLineOutcome ParseCommandLine(int argc, const char* const* argv);

}  // namespace vardok
