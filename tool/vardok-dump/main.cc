/*
 * Hands the arguments after the program name to RunDump, whose result becomes the exit status.
 */
#include <string>
#include <vector>

#include "tool/vardok-dump/dump_command.h"
#include "tool/vardok-dump/search_index.h"

int main(int argc, char** argv) {
  vardok::DumpEnv env;
  env.indexDir = vardok::kIndexDirectory;
  return vardok::RunDump(std::vector<std::string>(argv + 1, argv + argc), env);
}
