#include "tool/vardok/archive_leftovers.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string_view>
#include <vector>

#include "common/plain_log.h"
#include "tool/vardok/archive.h"
#include "tool/vardok/archive_files.h"
#include "tool/vardok/archive_pack.h"
#include "tool/vardok/staging_marker.h"

namespace vardok {
namespace archiving {
namespace {

using commonpkg::Error;
using commonpkg::Result;

// Settles a leftover staging directory's marker before its copies are looked at: the
// copies a whole archive holds are removed, and then the marker. A marker whose archive
// does not exist (its publish never happened) is removed, and its copies are owed
// again. Returns false, with the reason logged, when the directory must be left as it
// is for a later cycle.
bool settleMarker(const std::string& dir, const std::string& staging, const std::string& fileName) {
  Result<std::optional<Marker>> marker = readMarker(staging);
  if (!marker.ok()) {
    // Which copies are held cannot be told: none is packed or removed.
    packEpisodes().Failed(dir, staging, marker.error());
    return false;
  }
  if (!marker.value()) return true;
  const std::vector<std::string> held = heldCopies(dir, marker.value());
  bool removed = true;
  for (const std::string& c : held) {
    if (!rotatedNumber(c, fileName)) continue;  // only staged copies are ever listed
    removed = (::unlink((staging + "/" + c).c_str()) == 0 || errno == ENOENT) && removed;
  }
  // The copies must be gone on disk before the marker that says they are held.
  if (!removed || (!held.empty() && !syncDir(staging).ok())) {
    commonpkg::LogLine(fmt::format("backup directory '{}'failed to be removed", staging));
    return false;
  }
  const std::string path = staging + "/" + std::string(kMarkerName);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    const Error e = Error::Sys("remove", path, errno);
    if (held.empty()) {
      packEpisodes().Failed(dir, staging, e);  // its copies cannot be packed again yet
    } else {
      commonpkg::LogLine(fmt::format("backup directory '{}'failed to be removed", staging));
    }
    return false;
  }
  return true;
}

// Packs the staged copies of a staging directory left behind by an earlier cycle that no
// whole archive holds into an archive of its own, then removes the directory. On any
// failure the directory stays for the next cycle and an archive made on the way is
// removed, so each staged copy ends up in exactly one complete archive.
void packLeftover(const std::string& dir, const std::string& name, const std::string& fileName) {
  const std::string staging = dir + name;
  if (!settleMarker(dir, staging, fileName)) return;
  Result<std::vector<std::string>> names = listNames(staging);
  if (!names.ok()) {
    packEpisodes().Failed(dir, staging, names.error());
    return;
  }
  const std::vector<std::string> copies = owedCopies(names.value(), {}, fileName);
  if (!copies.empty()) {
    Packed p = packCopies(dir, staging, name.substr(std::string_view("temp_").size()), copies);
    if (!p.error.ok()) {
      packEpisodes().Failed(dir, staging, p.error);
      return;
    }
    packEpisodes().Succeeded(dir);
  }
  removeStaging(dir, staging);
}

}  // namespace

void packLeftovers(const std::string& dir, const std::string& current,
                   const std::string& fileName) {
  Result<std::vector<std::string>> names = listNames(dir);
  if (!names.ok()) return;
  for (const std::string& n : names.value()) {
    if (!isStagingName(n) || dir + n == current) continue;
    struct stat st;
    if (::lstat((dir + n).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    packLeftover(dir, n, fileName);
  }
}

}  // namespace archiving

using archiving::heldCopies;
using archiving::isPartialArchiveName;
using archiving::isStagingName;
using archiving::listNames;
using archiving::Marker;
using archiving::owedCopies;
using archiving::packLeftover;
using archiving::readMarker;
using commonpkg::Result;

void removePartialArchives(const std::string& dir) {
  Result<std::vector<std::string>> names = listNames(dir);
  if (!names.ok()) return;
  for (const std::string& n : names.value()) {
    if (!isPartialArchiveName(n)) continue;
    struct stat st;
    if (::lstat((dir + n).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    // Its entries are still in their staging directory, which a cycle packs again.
    (void)::unlink((dir + n).c_str());  // tried again at the next cycle
  }
}

namespace {

// What a staging directory left behind in dir holds: whether it has a marker, and
// whether any staged copy is owed to an archive. None when it cannot be read (a cycle
// can do no more with it than now).
struct LeftoverState {
  bool marked = false;
  bool owed = false;
};

std::optional<LeftoverState> leftoverState(const std::string& dir, const std::string& name,
                                           const std::string& fileName) {
  const std::string staging = dir + name;
  struct stat st;
  if (::lstat(staging.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  Result<std::vector<std::string>> copies = listNames(staging);
  Result<std::optional<Marker>> marker = readMarker(staging);
  if (!copies.ok() || !marker.ok()) return std::nullopt;
  LeftoverState s;
  s.marked = marker.value().has_value();
  s.owed = !owedCopies(copies.value(), heldCopies(dir, marker.value()), fileName).empty();
  return s;
}

}  // namespace

bool leftoverOwed(const std::string& dir, const std::string& fileName) {
  Result<std::vector<std::string>> names = listNames(dir);
  if (!names.ok()) return false;
  for (const std::string& n : names.value()) {
    if (!isStagingName(n)) continue;
    const std::optional<LeftoverState> s = leftoverState(dir, n, fileName);
    if (s && s->owed) return true;
  }
  return false;
}

void removeHeldLeftovers(const std::string& dir, const std::string& fileName) {
  Result<std::vector<std::string>> names = listNames(dir);
  if (!names.ok()) return;
  for (const std::string& n : names.value()) {
    if (!isStagingName(n)) continue;
    const std::optional<LeftoverState> s = leftoverState(dir, n, fileName);
    // With nothing owed, packing the leftover only settles its marker and removes it.
    if (s && s->marked && !s->owed) packLeftover(dir, n, fileName);
  }
}

}  // namespace vardok
