// Packing a staging directory: its staged copies go into a new archive, which is
// published with the directory's marker; and removing a staging directory once a
// whole archive holds all it had. Nothing outside the archive code uses them.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/mutex.h"

namespace vardok::archiving {

// Whether packing in a dump directory is failing. A failure is logged once, and not again
// until a pack there succeeds. Kept by directory rather than by writer: one writer at a
// time uses a dump directory (the instance lock), and its cycles never overlap.
class PackEpisodes {
 public:
  // Logs the failure unless packing in dir is failing already. Takes mu_.
  void Failed(const std::string& dir, const std::string& staging, const commonpkg::Error& e)
      EXCLUDES(mu_);
  // Ends the episode of dir, if any. Takes mu_.
  void Succeeded(const std::string& dir) EXCLUDES(mu_);

 private:
  commonpkg::Mutex mu_;
  std::set<std::string> failing_ GUARDED_BY(mu_);
};

// The one record of packing episodes, shared by the cycles and the leftovers.
PackEpisodes& packEpisodes();

// What packing one staging directory came to.
struct Packed {
  commonpkg::Error error;  // none, or why the copies stay staged
  bool allAdded = false;   // every copy went into the archive, whatever its close gave
  std::string path;        // the published archive
};

// Packs copies (names in staging, in this order) into a new archive named after stamp
// and publishes it with the marker. On failure the archive is removed and the copies
// stay staged; a failure to create or fill the archive reads as the cycle reports it.
Packed packCopies(const std::string& dir, const std::string& staging, const std::string& stamp,
                  const std::vector<std::string>& copies);

// Removes a staging directory whose copies are all held by whole archives, and puts the
// removal on disk. The marker goes last, once the copies are gone on disk: a crash on
// the way never leaves a copy it held without it.
void removeStaging(const std::string& dir, const std::string& staging);

}  // namespace vardok::archiving
