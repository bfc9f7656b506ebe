#include "tool/vardok/command_line.h"

#include <string_view>

namespace vardok {

CommandLineOutcome ParseCommandLine(int argc, const char* const* argv) {
  if (argc <= 1) return {};
  if (argc == 2 && std::string_view(argv[1]) == "--version") {
    return {0, std::string("vardok ") + VARDOK_VERSION + "\n", ""};
  }
  return {2, "", "usage: vardok [--version]\n"};
}

}  // namespace vardok
