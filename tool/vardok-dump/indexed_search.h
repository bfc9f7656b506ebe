// Searching one input through its index: finds the index of the file in the index
// directory, checks it, and reads only the blocks the filters may match, with the same
// records and damage reports, in the same order, that a scan of the whole file gives.
// Each call works on its own file; calls for different inputs may run on different
// threads.
#pragma once

#include <sys/stat.h>

#include <string>

#include "common/error.h"
#include "common/fd.h"
#include "tool/vardok-dump/dump_input.h"
#include "tool/vardok-dump/part_pool.h"
#include "tool/vardok-dump/search_index.h"

namespace vardok {

// The index of an open source, if one is there and usable.
struct IndexLookup {
  enum class State { kNone, kUsable, kUnusable };
  State state = State::kNone;
  IndexData index;
  std::string indexPath;
  std::string why;         // kUnusable: what is wrong with it
  commonpkg::UniqueFd fd;  // kUsable: the index file, for the parts read later
};

// How much of an index LookupIndex reads and checks: the head alone (the blocks without
// their filters, the access points without their windows), the head with the id filters,
// the word filters or both, or all of it.
enum class IndexParts { kHead, kFilters, kWords, kFiltersAndWords, kWhole };

// Looks for the index of the file whose status is st in dir, and reads and checks the
// parts asked for.
IndexLookup LookupIndex(const std::string& dir, const struct stat& st,
                        IndexParts parts = IndexParts::kWhole);

// Whether dir can serve searches, and take indexes: a directory owned by root or the
// caller that nobody else can write, below directories of the same kind (or with the
// sticky bit, as /tmp); the error says why not. An index decides what a search prints,
// so its directory must be as private as the dump directory.
commonpkg::Error CheckIndexDirectory(const std::string& dir);

// Opens an index file for reading: a regular file owned by root or the caller that
// nobody else can write, and never a link, FIFO or device (error "not a regular file").
// Sets *st to its status. No descriptor when there is no file of that name.
commonpkg::Result<commonpkg::UniqueFd> OpenIndexFile(const std::string& path, struct stat* st);

// The whole index file open as fd, as long as its status st says and no longer.
commonpkg::Result<std::string> ReadIndexFile(int fd, const std::string& path,
                                             const struct stat& st);

// Reads path through its index in dir when the query can use one and the index is
// valid; returns false, having read nothing, when the input is to be scanned instead (an
// unusable index is then reported in one line). With a pool, and a sink that can split
// (InputSink::CanSplit), the selected blocks are read in groups, at least `parts` of them
// and none much above 4 MiB, that idle readers of the pool may take.
bool SearchIndexed(const std::string& path, const IndexQuery& query, const std::string& dir,
                   InputSink& sink, PartPool* pool = nullptr, size_t parts = 1);

}  // namespace vardok
