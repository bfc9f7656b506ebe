// Directories: creating a path with every missing parent.
#pragma once

#include <sys/types.h>

#include <string>

#include "common/error.h"

namespace commonpkg {

// Creates path and every missing parent as directories with the given permission bits
// (less the process's umask). An existing directory, or one that appears meanwhile, is
// no error; anything else in the way is ("mkdir <path>: Not a directory"). Trailing
// slashes are allowed; errors name the path as given.
Error makeDirs(const std::string& path, mode_t mode);

}  // namespace commonpkg
