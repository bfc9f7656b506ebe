// The retention sweep as the archive cycle runs it. The sweep itself,
// removeOldTarGzFiles, is in archive.h.
#pragma once

#include <chrono>
#include <string>

namespace vardok::archiving {

// The retention sweep as the cycle runs it: a failure is logged, and the cycle goes on.
void sweepOldArchives(const std::string& dir, std::chrono::system_clock::time_point now);

}  // namespace vardok::archiving
