// The marker of a staging directory, which says which of its staged copies a whole
// archive holds, and the questions the packing and the leftovers ask of it. Nothing
// outside the archive code uses them.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace vardok::archiving {

// The marker a staging directory carries from just before its archive takes its name:
// the archive's file name on the first line, then the staged copies it holds, one a
// line. Once that archive exists, those copies are held by a whole archive: they are
// never packed again, only removed. vardok-dump reads the marker the same way.
inline constexpr std::string_view kMarkerName = "archived";

struct Marker {
  std::string archive;  // empty when the marker names no usable archive
  std::vector<std::string> copies;
};

// Writes the marker through a temporary name, so it is whole whenever it exists, and
// puts it and the staging directory on disk before it returns.
commonpkg::Error writeMarker(const std::string& staging, const std::string& archiveName,
                             const std::vector<std::string>& copies);

// The staging directory's marker, or none when it has none. A marker that names no plain
// file name (it cannot be the service's own) holds nothing: its copies are still owed.
commonpkg::Result<std::optional<Marker>> readMarker(const std::string& staging);

// The staged copies of a staging directory that a whole archive already holds: those its
// marker lists, when the archive it names exists in dir.
std::vector<std::string> heldCopies(const std::string& dir, const std::optional<Marker>& marker);

// The archive names that the markers of the staging directories in dir hold on to. Such
// a name is never given to another archive: should the marker's own archive be missing,
// another one under its name would make its copies look held.
std::set<std::string> markedArchives(const std::string& dir);

// The staged copies of fileName among names that are owed to an archive, in increasing
// number: not held by a whole archive, and fully moved (no "<copy>.pending" beside).
std::vector<std::string> owedCopies(const std::vector<std::string>& names,
                                    const std::vector<std::string>& held,
                                    const std::string& fileName);

}  // namespace vardok::archiving
