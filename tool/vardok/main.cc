/*
 * Prints the parser's text and exits if it set a status, else prepares the process and runs it.
 */
#include <cstdio>

#include "common/large_bodies.h"
#include "tool/vardok/command_line.h"
#include "tool/vardok/startup.h"

int main(int argc, char** argv) {
  const vardok::CommandLineOutcome outcome = vardok::ParseCommandLine(argc, argv);
  if (outcome.exitStatus.has_value()) {
    std::fputs(outcome.out.c_str(), stdout);
    std::fputs(outcome.err.c_str(), stderr);
    return *outcome.exitStatus;
  }
  commonpkg::SetMallocForLargeBodies();
  // New threads inherit the signal mask, so this precedes Run.
  vardok::BlockServiceSignals();
  vardok::Run();
}
