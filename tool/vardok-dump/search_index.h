// The search index of vardok-dump: for one archive or rotated file, kept in its own
// directory beside the data, the blocks of its uncompressed stream (a block never splits
// a record) with a filter of their transaction ids, their time range and modules, and
// for archives the deflate access points to start reading at a block. Searches read
// only the blocks a filter may match. Format, checks and the block filters; thread-safe
// as values.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "tool/vardok-dump/index_gzip.h"

namespace vardok {

// The production index directory.
inline constexpr char kIndexDirectory[] = "/var/cache/vardok";

// What an index is valid for: the source file as it was when indexed.
struct SourceIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;
  uint64_t size = 0;
  int64_t mtimeNanos = 0;

  static SourceIdentity Of(const struct stat& st);
  bool operator==(const SourceIdentity&) const = default;
};

// A blocked bloom filter of transaction ids: one 512-bit bucket per id, several bits in
// it. Empty when the block holds no records.
class TidFilter {
 public:
  // Room for n distinct ids at about 0.3 % false positives.
  static TidFilter ForCount(size_t n);
  static uint64_t Hash(std::string_view tid);
  void Add(uint64_t hash);
  bool MayContain(std::string_view tid) const;
  std::vector<uint64_t>& words() { return words_; }
  const std::vector<uint64_t>& words() const { return words_; }

 private:
  std::vector<uint64_t> words_;  // a multiple of 8
};

// A stretch [start, end) of one entry's bytes that starts at a record (or at the entry's
// start) and ends at the next block's start or the entry's end.
struct IndexBlock {
  uint32_t entry = 0;
  uint64_t start = 0;
  uint64_t end = 0;
  bool damaged = false;  // reading it reports damage: always read
  bool hasTime = false;  // some record's "tm" is a number
  int64_t minTime = 0;   // of the records whose "tm" is a number
  int64_t maxTime = 0;
  uint64_t fromMask = 0;  // bit m for "fr" m < 63, bit 63 for the others
  uint64_t toMask = 0;
  TidFilter tids;
};

// A dump stream inside the source: the whole plain file, or one archive entry.
struct IndexEntry {
  std::string name;        // the archive entry's name; empty for a plain file
  uint64_t dataStart = 0;  // offset of its first byte in the (uncompressed) stream
  uint64_t size = 0;
};

// An access point as the index keeps it: the window compressed.
struct StoredPoint {
  uint64_t out = 0;
  uint64_t in = 0;
  uint32_t bits = 0;
  uint32_t windowSize = 0;
  std::string window;

  static StoredPoint From(const AccessPoint& p);
  commonpkg::Result<AccessPoint> Load() const;
};

struct IndexData {
  enum class Kind : uint32_t { kPlain = 0, kArchive = 1 };
  SourceIdentity source;
  std::string sourcePath;  // for removing the index once its source is gone
  Kind kind = Kind::kPlain;
  bool scanOnly = false;  // the source cannot be read by blocks (damaged container)
  std::vector<IndexEntry> entries;
  std::vector<IndexBlock> blocks;
  std::vector<StoredPoint> points;  // archives: by increasing out
};

// The bytes of an index file, with its checksum.
std::string SerializeIndex(const IndexData& index);

// Parses an index file. The error says why it cannot be used: "not an index file",
// "unknown index version 7", "checksum mismatch", "truncated".
commonpkg::Result<IndexData> ParseIndex(std::string_view bytes);

// The index file's name for a source: its device and inode.
std::string IndexFileName(const SourceIdentity& source);

// Which records a search wants, as far as blocks can tell; an empty query wants all.
struct IndexQuery {
  std::vector<std::string> tids;
  std::vector<uint16_t> modules;
  std::vector<uint16_t> froms, tos;  // any of them ("fr", "to")
  std::optional<int64_t> since, until;

  bool Empty() const {
    return tids.empty() && modules.empty() && froms.empty() && tos.empty() && !since && !until;
  }
  // False only when no record of the block can match (damaged blocks always match).
  bool MayMatch(const IndexBlock& block) const;
};

// The module bit of the block masks.
inline uint64_t ModuleBit(uint16_t module) { return uint64_t{1} << (module < 63 ? module : 63); }

// "tm" as nanoseconds, when it is a plain decimal number the 64 bits hold.
std::optional<int64_t> RecordTime(std::string_view tm);

}  // namespace vardok
