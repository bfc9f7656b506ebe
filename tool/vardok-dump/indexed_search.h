// Searching one input through its index: finds the index of the file in the index
// directory, checks it, and reads only the blocks the filters may match, with the same
// records and damage reports, in the same order, that a scan of the whole file gives.
// Each call works on its own file; calls for different inputs may run on different
// threads.
#pragma once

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
// their filters, the access points without their windows), the head and the filters, or
// all of it.
enum class IndexParts { kHead, kFilters, kWhole };

// Looks for the index of the file whose status is st in dir, and reads and checks the
// parts asked for.
IndexLookup LookupIndex(const std::string& dir, const struct stat& st,
                        IndexParts parts = IndexParts::kWhole);

// Whether dir can serve searches; the error says why not.
commonpkg::Error CheckIndexDirectory(const std::string& dir);

// Reads path through its index in dir when the query can use one and the index is
// valid; returns false, having read nothing, when the input is to be scanned instead (an
// unusable index is then reported in one line). With a pool, and a sink that can split
// (InputSink::CanSplit), the selected blocks are read in groups, at least `parts` of them
// and none much above 4 MiB, that idle readers of the pool may take.
bool SearchIndexed(const std::string& path, const IndexQuery& query, const std::string& dir,
                   InputSink& sink, PartPool* pool = nullptr, size_t parts = 1);

}  // namespace vardok
