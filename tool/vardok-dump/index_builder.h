// Building search indexes: one pass over an archive or rotated file gives its index,
// written atomically into the index directory; `vardok-dump --index` builds the missing
// ones for directories and files, several at once, and removes those whose file changed
// or is gone.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "common/error.h"
#include "tool/vardok-dump/search_index.h"

namespace vardok {

// Archive blocks start at the first record after each access point, so reading one
// inflates little more than the block; plain files are read where a block starts. Points
// 8 MiB apart: a transaction's records, minutes apart, fall in fewer blocks than with 4,
// so that the word filters hold each word fewer times (the index of a busy week takes
// 5.4 % of its archives instead of 7.6 %), at the price of 8 MiB inflated per block read.
struct IndexSettings {
  uint64_t blockSize = uint64_t{1} << 20;  // plain files: bytes per block, about
  uint64_t pointSpan = uint64_t{8} << 20;  // archives: uncompressed bytes between points
  // The clock that times `--index` for its summary line.
  std::chrono::steady_clock::time_point (*now)() = &std::chrono::steady_clock::now;
};

// Reads the file open as fd (whose status is st; path names it in errors) once and
// returns its index. Damage in records is kept in the blocks; damage in the gzip or tar
// layers gives an index that says to scan the file.
commonpkg::Result<IndexData> BuildIndex(int fd, const std::string& path, const struct stat& st,
                                        const IndexSettings& settings = {});

// Writes the index of a file into dir under its name: a temporary name first, fsync,
// then a rename over any older one, so that readers see a whole index or none.
commonpkg::Error WriteIndexFile(const std::string& dir, const IndexData& index);

// The command `vardok-dump --index [DIR|FILE...]`: makes dir (mode 0700) if missing,
// builds the missing or unusable indexes of the archives and rotated files in the
// inputs (directories are listed as for reading; the live dump file and dot-names are
// left out) with up to jobs at once, then removes the indexes in dir whose file is gone
// or changed. Ends with one summary line on errFd (files indexed, of them new, indexes
// removed, time taken). Returns the exit status: 0, or 2 after reporting failures.
int RunIndexCommand(const std::vector<std::string>& inputs, const std::string& dir, unsigned jobs,
                    int errFd, const IndexSettings& settings = {});

}  // namespace vardok
