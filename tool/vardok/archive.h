// The archive cycle's interface: the packing of a file into the tar stream, the
// retention sweep, the leftovers the scheduler asks about and the helpers of the move.
// The cycle itself and the move are LogWriter operations (log_writer.h). The cycle is
// in archive.cc, the move in archive_move.cc, the packing in archive_pack.cc, the
// leftovers in archive_leftovers.cc and the sweep in archive_retention.cc; the gzip
// stream (gzip_writer.h) and the tar stream (tar_writer.h) come with this header.
//
// Names in the dump directory:
//   temp_<stamp>                 staging directory of the cycle whose local time is <stamp>
//   .msgdump_<stamp>.tar.gz.tmp  its archive while being written; renamed once complete
//   msgdump_<stamp>.tar.gz       its archive
//   temp_<stamp>/archived        written (through archived.tmp, synced) just before the
//                                archive takes its name: the archive's file name on the
//                                first line, then each staged copy it holds, one a line
// When the name is taken (the clock was set back into a minute that already has one),
// "_1", "_2", ... is put after <stamp>: an existing archive or staged copy is never
// opened for writing again. A staging directory left behind by a failed cycle is packed
// by a later cycle into an archive of its own, named after it (temp_X gives
// msgdump_X.tar.gz, or msgdump_X_1.tar.gz when that exists). A staged copy that has a
// "<copy>.pending" file beside it was not fully moved: its source was still in the dump
// directory, so it is never packed. Copies that the "archived" marker lists are held by
// a whole archive once the archive it names exists: they are removed, never packed
// again; a marker whose archive does not exist is removed and its copies are packed.
// Rotated files are moved by renaming them; the copy
// with its marker is only the way into a staging directory on another file system.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "tool/vardok/gzip_writer.h"
#include "tool/vardok/tar_writer.h"

namespace vardok {

// Archives older than this are removed by the retention sweep.
inline constexpr std::chrono::seconds kRetentionAge{604800};

// Adds the file at path as one entry named by its last path element, with its
// permission bits, size and modification time rounded to the second.
commonpkg::Error addFileToTar(TarWriter& tw, const std::string& path);

// The retention sweep: walks dir depth first in byte order of names, without following
// symbolic links, and removes every non-directory whose name ends in ".tar.gz" and whose
// modification time lies strictly before now - kRetentionAge, announcing each on
// standard output first. Ends at the first error.
commonpkg::Error removeOldTarGzFiles(const std::string& dir,
                                     std::chrono::system_clock::time_point now);

// Removes the archives that a crash left half written in dir (regular files named
// ".msgdump_<stamp>[_N].tar.gz.tmp"), and nothing else. Their staged copies are still in
// their staging directory. Called before each cycle and when the scheduler starts;
// never while a cycle runs.
void removePartialArchives(const std::string& dir);

// Whether a staging directory that a cycle left behind in dir (temp_<stamp>[_N]) holds
// fully moved staged copies of fileName that no whole archive holds: records that wait
// for a cycle to pack them. Called when the scheduler starts.
bool leftoverOwed(const std::string& dir, const std::string& fileName);

// Removes the staging directories in dir whose staged copies are all held by whole
// archives (a crash came after the publish), so their room is free before the first
// cycle. Called when the scheduler starts; never while a cycle runs.
void removeHeldLeftovers(const std::string& dir, const std::string& fileName);

namespace detail {

// The cycle's timestamp: local time to the minute, "202403051407".
std::string archiveTimestamp(std::chrono::system_clock::time_point now);

// The earliest modification time of the rotated files a cycle would take: dir +
// fileName + ".1" onward, up to the first that cannot be examined. None without ".1".
std::optional<std::chrono::system_clock::time_point> oldestRotatedTime(const std::string& dir,
                                                                       const std::string& fileName);

// The cycle's steps from packing to publishing for a staging directory in dir: packs the
// staged copies named in copies, in that order, into an archive named after stamp and
// publishes it with its marker. The staging directory stays. Returns the archive's path.
commonpkg::Result<std::string> packStaged(const std::string& dir, const std::string& staging,
                                          const std::string& stamp,
                                          const std::vector<std::string>& copies);

// A modification time rounded to the nearest second, an exact half second up.
int64_t roundedSeconds(int64_t sec, int64_t nsec);

// How copyFileData moves bytes; kBest tries copy_file_range, then sendfile, then
// read/write, falling back when the kernel or file system refuses the faster one.
enum class CopyMethod { kBest, kSendfile, kReadWrite };

// Copies src from its current offset to its end into dst at dst's offset. Errors name
// the system call and the path concerned.
commonpkg::Error copyFileData(int src, const std::string& srcPath, int dst,
                              const std::string& dstPath, CopyMethod method = CopyMethod::kBest);

}  // namespace detail
}  // namespace vardok
