// The staging directories that earlier cycles left behind: packed by a later cycle into
// archives of their own. The scheduler's questions about them are in archive.h.
#pragma once

#include <string>

namespace vardok::archiving {

// Packs the staging directories of earlier cycles in dir, other than current, each into
// an archive of its own, and removes them. Anything else named temp_* (an operator's
// notes, say) is none of the cycle's business.
void packLeftovers(const std::string& dir, const std::string& current, const std::string& fileName);

}  // namespace vardok::archiving
