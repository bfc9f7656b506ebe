// The search index of vardok-dump: for one archive or rotated file, kept in its own
// directory beside the data, the blocks of its uncompressed stream (a block never splits
// a record) with a filter of their transaction ids, their time range and modules, and
// for archives the deflate access points to start reading at a block. Searches read
// only the blocks a filter may match. Format, checks and the block filters; thread-safe
// as values.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "tool/vardok-dump/index_gzip.h"

namespace vardok {

// The production index directory.
inline constexpr char kIndexDirectory[] = "/var/cache/vardok";

// What an index is valid for: the source file as it was when indexed. The change time
// is there because no user can set it: a file rewritten in place with its modification
// time put back still differs in it.
struct SourceIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;
  uint64_t size = 0;
  int64_t mtimeNanos = 0;
  int64_t ctimeNanos = 0;

  static SourceIdentity Of(const struct stat& st);
  bool operator==(const SourceIdentity&) const = default;
};

// A blocked bloom filter of transaction ids: one 512-bit bucket per id, several bits in
// it. Empty when the block holds no records.
class TidFilter {
 public:
  // Room for n distinct ids at bitsPerId bits each: 14 lets about 0.3 % of absent ids
  // pass, 12 about 0.55 %, 10 about 1.2 %.
  static TidFilter ForCount(size_t n, unsigned bitsPerId = 14);
  // A filter of n words (a multiple of 8) in stored form at bytes: Over reads them where
  // they lie, in memory that outlives the filter and its copies, and takes no more ids;
  // Copy holds a copy of them.
  static TidFilter Over(const char* bytes, size_t n);
  static TidFilter Copy(const char* bytes, size_t n);
  static uint64_t Hash(std::string_view tid);
  void Add(uint64_t hash);
  bool MayContain(std::string_view tid) const;
  bool MayContainHash(uint64_t hash) const;
  // The filter in stored form: its words in the machine's byte order.
  std::string_view Stored() const;

 private:
  std::vector<uint64_t> words_;  // a multiple of 8; empty for a filter Over stored bytes
  const char* stored_ = nullptr;
  size_t storedWords_ = 0;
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
  // The words of the records' texts (RecordWordHashes), when the index holds them.
  bool hasWords = false;
  TidFilter words;
};

// A dump stream inside the source: the whole plain file, or one archive entry.
struct IndexEntry {
  std::string name;        // the archive entry's name; empty for a plain file
  uint64_t dataStart = 0;  // offset of its first byte in the (uncompressed) stream
  uint64_t size = 0;
};

// An access point as the index keeps it: the window compressed. In the file the windows
// follow the block table, each with a CRC-32 of its own, so that a search reads and
// checks only those of the points it starts at.
struct StoredPoint {
  uint64_t out = 0;
  uint64_t in = 0;
  uint32_t bits = 0;
  uint32_t windowSize = 0;
  std::string window;  // compressed; only when loaded
  bool loaded = false;
  // Where the window lies in the index file, and its checksum (set by the parse).
  uint64_t storedAt = 0;
  uint32_t storedSize = 0;
  uint32_t storedCrc = 0;

  static StoredPoint From(const AccessPoint& p);
  // The point with its window uncompressed; an error when the window is not loaded.
  commonpkg::Result<AccessPoint> Load() const;
};

struct IndexData {
  enum class Kind : uint32_t { kPlain = 0, kArchive = 1 };
  SourceIdentity source;
  std::string sourcePath;  // for removing the index once its source is gone
  Kind kind = Kind::kPlain;
  // The source cannot be read by blocks: damage in its gzip or tar layers, a second gzip
  // member, or bytes after the last one. Searches scan it, and so report that damage.
  bool scanOnly = false;
  // The damage a read of the whole source reports after the tar's end block, behind all
  // the entries: data after the end of the tar archive or of the gzip stream, a cut or
  // damaged member after the first. Searches report it after the blocks, as the scan
  // does; empty for none.
  std::string endDamage;
  std::vector<IndexEntry> entries;
  std::vector<IndexBlock> blocks;
  std::vector<StoredPoint> points;  // archives: by increasing out
  // The blocks' filters follow the head in the file, with a checksum of their own;
  // filtersLoaded once the blocks hold them.
  bool filtersLoaded = true;
  uint64_t filtersAt = 0;
  uint64_t filtersSize = 0;
  uint32_t filtersCrc = 0;
  std::vector<uint32_t> filterWords;  // of each block, until its filter is loaded
  // The word filters follow the id filters, with a checksum of their own, so that a
  // search reads only those it asks of; wordsLoaded once the blocks hold them. Indexes
  // written before the word filters have none (hasWords false).
  bool hasWords = true;
  bool wordsLoaded = true;
  uint64_t wordsAt = 0;
  uint64_t wordsSize = 0;
  uint32_t wordsCrc = 0;
  std::vector<uint32_t> wordFilterWords;  // of each block, until its filter is loaded
  // What holds the bytes of filters that were loaded where they lie.
  std::vector<std::shared_ptr<const void>> holders;
};

// The bytes of an index file: the head (what it indexes, the entries, the blocks without
// their filters, the access points without their windows, the checksums of the parts
// below, and a CRC-32 of the head itself), then the blocks' id filters, then their word
// filters, then the windows.
std::string SerializeIndex(const IndexData& index);

// How many bytes of an index file a read of its head starts with; IndexHeadSize tells
// from them (or the whole file, when shorter) how long the head is, its checksum included.
// Errors: "not an index file", "unknown index version 7", "truncated". Versions 3
// (without word filters) and 4 are read.
inline constexpr size_t kIndexPrefix = 20;
commonpkg::Result<uint64_t> IndexHeadSize(std::string_view prefix);

// Parses and checks the head of an index file of fileSize bytes (the head is the first
// IndexHeadSize bytes). The blocks come without filters and the points without windows:
// LoadIndexFilters and LoadIndexWindow read them. Errors: those of IndexHeadSize,
// "checksum mismatch", "inconsistent contents".
commonpkg::Result<IndexData> ParseIndexHead(std::string_view head, uint64_t fileSize);

// Checks the blocks' filters (the filtersSize bytes of the file from filtersAt) against
// their checksum and puts them into the blocks. With a holder of the bytes, the filters
// read them where they lie and the index keeps the holder; without, they are copied.
// Error: "checksum mismatch".
commonpkg::Error LoadIndexFilters(std::string_view bytes, IndexData* index,
                                  std::shared_ptr<const void> holder = nullptr);

// Checks the blocks' word filters (the wordsSize bytes of the file from wordsAt) against
// their checksum and puts them into the blocks, as LoadIndexFilters does. Error:
// "checksum mismatch".
commonpkg::Error LoadIndexWords(std::string_view bytes, IndexData* index,
                                std::shared_ptr<const void> holder = nullptr);

// Checks a stored window (the storedSize bytes of the file from storedAt) against its
// checksum and loads it into the point. Error: "checksum mismatch".
commonpkg::Error LoadIndexWindow(std::string_view bytes, StoredPoint* point);

// Parses a whole index file and checks all of it. The errors of ParseIndexHead.
commonpkg::Result<IndexData> ParseIndex(std::string_view bytes);

// The index file's name for a source: its device and inode.
std::string IndexFileName(const SourceIdentity& source);

// Words a matching record holds (WordHash): all words of one of the alternatives.
struct WordQuery {
  std::vector<std::vector<uint64_t>> anyOf;  // none empty
};

// Which records a search wants, as far as blocks can tell; an empty query wants all.
struct IndexQuery {
  std::vector<std::string> tids;
  std::vector<uint16_t> modules;
  std::vector<uint16_t> froms, tos;  // any of them ("fr", "to")
  std::optional<int64_t> since, until;
  std::vector<WordQuery> words = {};  // all must hold; blocks without word filters pass

  bool Empty() const { return words.empty() && asksNoMoreThanWords(); }
  // Whether the query asks only what an index without word filters cannot tell.
  bool OnlyWords() const { return !words.empty() && asksNoMoreThanWords(); }
  // False only when no record of the block can match (damaged blocks always match).
  bool MayMatch(const IndexBlock& block) const;

 private:
  bool asksNoMoreThanWords() const {
    return tids.empty() && modules.empty() && froms.empty() && tos.empty() && !since && !until;
  }
};

// The module bit of the block masks.
inline uint64_t ModuleBit(uint16_t module) { return uint64_t{1} << (module < 63 ? module : 63); }

// "tm" as nanoseconds, when it is a plain decimal number the 64 bits hold.
std::optional<int64_t> RecordTime(std::string_view tm);

}  // namespace vardok
