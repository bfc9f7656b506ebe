#include <string>
#include <vector>

#include "tool/vardok-dump/dump_command.h"

int main(int argc, char** argv) {
  return vardok::RunDump(std::vector<std::string>(argv + 1, argv + argc), 1, 2);
}
