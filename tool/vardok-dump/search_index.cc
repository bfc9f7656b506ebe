/*
 * Writes a search index to bytes, reads it back in stages, and tells from a block's summary
 * whether a query can skip the block. The bytes are a head with its own checksum, then the id
 * filters, the word filters and the compressed windows, back to back. ParseIndexHead checks the
 * head and works out where the other parts lie; LoadIndexFilters, LoadIndexWords and
 * LoadIndexWindow then each check and fill in one part, and ParseIndex does it all at once.
 * IndexQuery::MayMatch relies on the filters being loaded, since an empty one answers no to every
 * hash.
 */
#include "tool/vardok-dump/search_index.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

namespace vardok {

using commonpkg::Error;
using commonpkg::Result;

namespace {

constexpr std::string_view kMagic{"VRDKIDX\n", 8};
constexpr uint32_t kVersion = 4;
// This form lacks two things: each block's count of word filter words and the checksum over the
// word filters.
constexpr uint32_t kVersionWithoutWords = 3;
constexpr uint32_t kBlockDamaged = 1, kBlockHasTime = 2;
// The largest counts a parse accepts: far beyond any file, small enough that a damaged
// count cannot make the parse reserve much memory ahead of the bytes that back it.
constexpr uint64_t kMaxCount = uint64_t{1} << 32;
// Neither the bucket size nor the number of probes is stored in an index. Changing one, or the
// hash, makes filters already written answer no for ids they hold, so it needs a new version.
constexpr size_t kBucketWords = 8;  // 512 bits
constexpr unsigned kProbes = 8;

// The 64-bit hash of a transaction id, eight bytes at a step, with a final mix so that
// both halves are usable.
uint64_t tidHash(std::string_view tid) {
  // The size goes into the seed because the last step is padded with zeros: without it, "a" and
  // "a" followed by a zero byte would hash alike.
  uint64_t h = 0x9e3779b97f4a7c15ull ^ tid.size();
  auto step = [&h](uint64_t k) {
    h ^= k * 0xbf58476d1ce4e5b9ull;
    h = ((h << 31) | (h >> 33)) * 0x94d049bb133111ebull;
  };
  size_t i = 0;
  for (; i + 8 <= tid.size(); i += 8) {
    uint64_t k;
    std::memcpy(&k, tid.data() + i, 8);
    step(k);
  }
  if (i < tid.size()) {
    uint64_t k = 0;
    std::memcpy(&k, tid.data() + i, tid.size() - i);
    step(k);
  }
  // Each of these steps can be undone, so the mix spreads the bits without making two different
  // states equal.
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdull;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ull;
  h ^= h >> 33;
  return h;
}

// Bytes puts a four-byte length before its text, so the text must be shorter than 4 GiB. out() is
// for what goes in without a length, and for filling in the head's size afterwards.
class Writer {
 public:
  void U32(uint32_t v) { put(&v, 4); }
  void U64(uint64_t v) { put(&v, 8); }
  void Bytes(std::string_view b) {
    U32(static_cast<uint32_t>(b.size()));
    out_.append(b);
  }
  std::string& out() { return out_; }

 private:
  // Little-endian, the order of every host this runs on; the magic and checksum catch
  // any other.
  void put(const void* p, size_t n) { out_.append(static_cast<const char*>(p), n); }
  std::string out_;
};

// Takes values off the front of a view, which must outlive the reader. A failed Bytes may already
// have consumed the length, so parsing stops at the first false.
class Reader {
 public:
  explicit Reader(std::string_view in) : in_(in) {}
  bool U32(uint32_t* v) { return get(v, 4); }
  bool U64(uint64_t* v) { return get(v, 8); }
  bool I64(int64_t* v) { return get(v, 8); }
  bool Bytes(std::string* out) {
    uint32_t n = 0;
    // The length is checked before the copy, so a damaged one cannot cause a huge allocation.
    if (!U32(&n) || n > in_.size()) return false;
    out->assign(in_.substr(0, n));
    in_.remove_prefix(n);
    return true;
  }
  // A count of items each at least min bytes long, checked against what is left.
  bool Count(uint64_t* n, size_t min) {
    // Dividing what is left, rather than multiplying the count, cannot overflow. With 100 bytes
    // left and items of at least 20, a count of 5 passes and 6 fails; callers can then resize to
    // it at once.
    return U64(n) && *n < kMaxCount && *n <= in_.size() / std::max<size_t>(min, 1);
  }
  bool done() const { return in_.empty(); }

 private:
  bool get(void* p, size_t n) {
    if (in_.size() < n) return false;
    std::memcpy(p, in_.data(), n);
    in_.remove_prefix(n);
    return true;
  }
  std::string_view in_;
};

}  // namespace

SourceIdentity SourceIdentity::Of(const struct stat& st) {
  SourceIdentity id;
  id.device = static_cast<uint64_t>(st.st_dev);
  id.inode = static_cast<uint64_t>(st.st_ino);
  id.size = static_cast<uint64_t>(st.st_size);
  // The cast comes before the product, which would overflow a 32-bit time_t. The change time is
  // kept as well because it moves even when a program sets the modification time back.
  id.mtimeNanos = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  id.ctimeNanos = static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
  return id;
}

// Keeps the size of the raw window beside the compressed bytes, as Load needs it to uncompress
// them. The checksum and the place in the file are left alone: SerializeIndex computes the one and
// readPoints the other.
StoredPoint StoredPoint::From(const AccessPoint& p) {
  StoredPoint s{p.out, p.in, p.bits, static_cast<uint32_t>(p.window.size()),
                CompressWindow(p.window)};
  s.loaded = true;
  s.storedSize = static_cast<uint32_t>(s.window.size());
  return s;
}

Result<AccessPoint> StoredPoint::Load() const {
  if (!loaded) return Error::Text("window not read");
  Result<std::string> raw = UncompressWindow(window, windowSize);
  if (!raw.ok()) return raw.error();
  return AccessPoint{out, in, bits, std::move(raw.value())};
}

// Rounds up to whole buckets of 512 bits: 100 ids at 10 bits each need 1000 bits, so 2 buckets or
// 16 words. Without ids there are no words, and MayContain says no to everything.
TidFilter TidFilter::ForCount(size_t n, unsigned bitsPerId) {
  TidFilter f;
  if (n == 0) return f;
  const size_t buckets = (n * bitsPerId + 511) / 512;
  f.words_.assign(buckets * kBucketWords, 0);
  return f;
}

uint64_t TidFilter::Hash(std::string_view tid) { return tidHash(tid); }

// Does nothing on a filter without words of its own, which includes one made by Over.
void TidFilter::Add(uint64_t h) {
  if (words_.empty()) return;
  const size_t buckets = words_.size() / kBucketWords;
  // Scales the upper half of the hash to a bucket number below buckets without a division: with 3
  // buckets, an upper half of 0x80000000 gives 1.
  uint64_t* bucket = &words_[((h >> 32) * buckets >> 32) * kBucketWords];
  // The low nine bits of a pick the bit: 70 is bit 6 of word 1. As b is odd, the eight steps land
  // on eight different bits of the bucket.
  uint32_t a = static_cast<uint32_t>(h), b = static_cast<uint32_t>(h >> 41) | 1;
  for (unsigned i = 0; i < kProbes; ++i, a += b) bucket[(a >> 6) & 7] |= uint64_t{1} << (a & 63);
}

bool TidFilter::MayContain(std::string_view tid) const { return MayContainHash(tidHash(tid)); }

// n counts 64-bit words, not bytes. Nothing is copied, so the bytes must outlive the filter and
// its copies; the index's holders see to that for loaded filters.
TidFilter TidFilter::Over(const char* bytes, size_t n) {
  TidFilter f;
  f.stored_ = bytes;
  f.storedWords_ = n;
  return f;
}

TidFilter TidFilter::Copy(const char* bytes, size_t n) {
  TidFilter f;
  f.words_.resize(n);
  if (n > 0) std::memcpy(f.words_.data(), bytes, n * sizeof(uint64_t));
  return f;
}

// A no is certain, while a yes may come from bits that other hashes set. Bucket and probes must be
// worked out exactly as in Add, or hashes that were added would be missed.
bool TidFilter::MayContainHash(uint64_t h) const {
  const std::string_view stored = Stored();
  if (stored.empty()) return false;
  const size_t buckets = stored.size() / (kBucketWords * sizeof(uint64_t));
  // Stored filters lie wherever the file puts them, not always on 8-byte boundaries.
  const char* bucket =
      stored.data() + ((h >> 32) * buckets >> 32) * kBucketWords * sizeof(uint64_t);
  uint32_t a = static_cast<uint32_t>(h), b = static_cast<uint32_t>(h >> 41) | 1;
  for (unsigned i = 0; i < kProbes; ++i, a += b) {
    uint64_t word;
    std::memcpy(&word, bucket + ((a >> 6) & 7) * sizeof(uint64_t), sizeof word);
    if (!(word & (uint64_t{1} << (a & 63)))) return false;
  }
  return true;
}

std::string_view TidFilter::Stored() const {
  if (stored_ != nullptr) return {stored_, storedWords_ * sizeof(uint64_t)};
  return {reinterpret_cast<const char*>(words_.data()), words_.size() * sizeof(uint64_t)};
}

// Filters and windows must be loaded or freshly built: their sizes and checksums are taken from
// what is in memory, so an index with only its head parsed would be written with empty ones. The
// fields' order and widths are repeated in the read functions below, and the two must change
// together.
std::string SerializeIndex(const IndexData& index) {
  Writer w;
  w.out().append(kMagic);
  // An index without word filters keeps the form it was read in.
  w.U32(index.hasWords ? kVersion : kVersionWithoutWords);
  w.U64(0);  // the head's size, known at its end
  // The kind is in the low byte and scanOnly in bit 8, so kind 1 with scanOnly is 0x101.
  w.U32(static_cast<uint32_t>(index.kind) | (index.scanOnly ? 0x100u : 0u));
  w.U64(index.source.device);
  w.U64(index.source.inode);
  w.U64(index.source.size);
  w.U64(static_cast<uint64_t>(index.source.mtimeNanos));
  w.U64(static_cast<uint64_t>(index.source.ctimeNanos));
  w.Bytes(index.sourcePath);
  w.Bytes(index.endDamage);
  w.U64(index.entries.size());
  for (const IndexEntry& e : index.entries) {
    w.Bytes(e.name);
    w.U64(e.dataStart);
    w.U64(e.size);
  }
  // Gathered apart from the head so that each kind lies in one run with its own checksum, and a
  // reader can load the id filters without the word filters.
  std::string filters, words;
  w.U64(index.blocks.size());
  for (const IndexBlock& b : index.blocks) {
    w.U32(b.entry);
    w.U32((b.damaged ? kBlockDamaged : 0) | (b.hasTime ? kBlockHasTime : 0));
    w.U64(b.start);
    w.U64(b.end);
    w.U64(static_cast<uint64_t>(b.minTime));
    w.U64(static_cast<uint64_t>(b.maxTime));
    w.U64(b.fromMask);
    w.U64(b.toMask);
    w.U32(static_cast<uint32_t>(b.tids.Stored().size() / sizeof(uint64_t)));
    if (index.hasWords) w.U32(static_cast<uint32_t>(b.words.Stored().size() / sizeof(uint64_t)));
    filters.append(b.tids.Stored());
    if (index.hasWords) words.append(b.words.Stored());
  }
  w.U32(Crc32(filters));
  if (index.hasWords) w.U32(Crc32(words));
  w.U64(index.points.size());
  for (const StoredPoint& p : index.points) {
    w.U64(p.out);
    w.U64(p.in);
    w.U32(p.bits);
    w.U32(p.windowSize);
    w.U32(static_cast<uint32_t>(p.window.size()));
    w.U32(Crc32(p.window));
  }
  // The 4 is for the checksum that follows, which counts as part of the head. The size must be
  // filled in, after the magic and the version, before that checksum is taken, because it covers
  // the size too.
  const uint64_t head = w.out().size() + 4;
  std::memcpy(w.out().data() + kMagic.size() + 4, &head, 8);
  w.U32(Crc32(w.out()));
  // No offsets are stored: readers find each part by adding up the sizes in the head, so this
  // order is part of the format.
  w.out().append(filters);
  w.out().append(words);
  for (const StoredPoint& p : index.points) w.out().append(p.window);
  return std::move(w.out());
}

// Needs only the first bytes of a file, so that a caller can learn how much to read for the head.
// The size is not yet checked against the file; ParseIndexHead does that.
Result<uint64_t> IndexHeadSize(std::string_view prefix) {
  if (prefix.size() < kMagic.size() || prefix.substr(0, kMagic.size()) != kMagic) {
    return Error::Text("not an index file");
  }
  Reader r(prefix.substr(kMagic.size()));
  uint32_t version = 0;
  uint64_t head = 0;
  if (!r.U32(&version)) return Error::Text("truncated");
  if (version != kVersion && version != kVersionWithoutWords) {
    return Error::Text(fmt::format("unknown index version {}", version));
  }
  if (!r.U64(&head)) return Error::Text("truncated");
  // Too short to hold its own fields: a damaged size.
  if (head < kIndexPrefix + 4) return Error::Text("checksum mismatch");
  return head;
}

namespace {

// What a head's parts say when they do not hold together.
enum class HeadFault { kNone, kInconsistent, kTruncated };

// The indexed file, the index's kind and the entries.
bool readSourceAndEntries(Reader& r, IndexData* index) {
  uint32_t kind = 0;
  uint64_t mtime = 0, ctime = 0, n = 0;
  if (!r.U32(&kind) || !r.U64(&index->source.device) || !r.U64(&index->source.inode) ||
      !r.U64(&index->source.size) || !r.U64(&mtime) || !r.U64(&ctime) ||
      !r.Bytes(&index->sourcePath) || !r.Bytes(&index->endDamage)) {
    return false;
  }
  // Refuses kinds above 1 and unknown flag bits: 0x101 passes, 2 and 0x200 do not.
  if ((kind & 0xff) > 1 || (kind & ~0x1ffu) != 0) return false;
  index->kind = static_cast<IndexData::Kind>(kind & 0xff);
  index->scanOnly = (kind & 0x100) != 0;
  index->source.mtimeNanos = static_cast<int64_t>(mtime);
  index->source.ctimeNanos = static_cast<int64_t>(ctime);
  // An entry takes at least 20 bytes: a four-byte name length and two eight-byte numbers.
  if (!r.Count(&n, 20)) return false;
  index->entries.resize(n);
  for (IndexEntry& e : index->entries) {
    if (!r.Bytes(&e.name) || !r.U64(&e.dataStart) || !r.U64(&e.size)) return false;
    // The sum wraps around when the entry would end beyond 64 bits.
    if (e.dataStart + e.size < e.dataStart) return false;
  }
  return true;
}

// The blocks without their filters, whose sizes must fit in the room after the head.
HeadFault readBlocks(Reader& r, uint64_t room, IndexData* index) {
  uint64_t n = 0;
  // The exact size of a block in the head: 60 bytes, and four more with the count of its word
  // filter.
  if (!r.Count(&n, index->hasWords ? 64 : 60)) return HeadFault::kInconsistent;
  index->blocks.resize(n);
  for (IndexBlock& b : index->blocks) {
    uint32_t flags = 0, words = 0, wordWords = 0;
    uint64_t minTime = 0, maxTime = 0;
    if (!r.U32(&b.entry) || !r.U32(&flags) || !r.U64(&b.start) || !r.U64(&b.end) ||
        !r.U64(&minTime) || !r.U64(&maxTime) || !r.U64(&b.fromMask) || !r.U64(&b.toMask) ||
        !r.U32(&words) || words % kBucketWords != 0 ||
        (index->hasWords && (!r.U32(&wordWords) || wordWords % kBucketWords != 0)) ||
        (flags & ~(kBlockDamaged | kBlockHasTime)) != 0) {
      return HeadFault::kInconsistent;
    }
    b.hasWords = index->hasWords;
    b.damaged = (flags & kBlockDamaged) != 0;
    b.hasTime = (flags & kBlockHasTime) != 0;
    b.minTime = static_cast<int64_t>(minTime);
    b.maxTime = static_cast<int64_t>(maxTime);
    // The words are read with the filters, which lie inside the file.
    index->filterWords.push_back(words);
    index->wordFilterWords.push_back(wordWords);
    index->filtersSize += uint64_t{words} * sizeof(uint64_t);
    index->wordsSize += uint64_t{wordWords} * sizeof(uint64_t);
    // Checked at every block, so the sums cannot wrap: one block adds less than 2^36 bytes.
    if (index->filtersSize + index->wordsSize > room) return HeadFault::kTruncated;
    // Blocks follow each other within an entry and lie inside it.
    if (b.entry >= index->entries.size() || b.start > b.end ||
        b.end > index->entries[b.entry].size) {
      return HeadFault::kInconsistent;
    }
  }
  for (size_t i = 1; i < index->blocks.size(); ++i) {
    const IndexBlock &a = index->blocks[i - 1], &b = index->blocks[i];
    // Entries must not go backwards, and within one entry each block starts where the last ended:
    // 0 to 100, then 100 to 250.
    if (b.entry < a.entry || (b.entry == a.entry && b.start != a.end)) {
      return HeadFault::kInconsistent;
    }
  }
  return HeadFault::kNone;
}

// The access points without their windows, which follow the filters; *end is where the
// last window ends.
bool readPoints(Reader& r, IndexData* index, uint64_t* end) {
  uint64_t n = 0;
  if (!r.Count(&n, 32)) return false;
  index->points.resize(n);
  uint64_t at = index->wordsAt + index->wordsSize;
  for (size_t i = 0; i < index->points.size(); ++i) {
    StoredPoint& p = index->points[i];
    // Points must rise strictly in out, and one with bits set needs at least one byte of input
    // before it. The limit on windowSize also bounds what Load is asked to uncompress.
    if (!r.U64(&p.out) || !r.U64(&p.in) || !r.U32(&p.bits) || !r.U32(&p.windowSize) ||
        !r.U32(&p.storedSize) || !r.U32(&p.storedCrc) || p.bits > 7 || (p.bits > 0 && p.in == 0) ||
        p.windowSize > 32768 || (i > 0 && p.out <= index->points[i - 1].out)) {
      return false;
    }
    // Windows lie back to back: if the first is at 5000 and takes 300 bytes, the second is at
    // 5300.
    p.storedAt = at;
    at += p.storedSize;
  }
  *end = at;
  return true;
}

}  // namespace

// bytes may hold just the head or go on beyond it, while fileSize is the size of the whole file,
// against which the later parts are measured.
Result<IndexData> ParseIndexHead(std::string_view bytes, uint64_t fileSize) {
  Result<uint64_t> size = IndexHeadSize(bytes);
  if (!size.ok()) return size.error();
  const uint64_t headSize = size.value();
  if (headSize > fileSize || headSize > bytes.size()) return Error::Text("truncated");
  uint32_t stored = 0;
  std::memcpy(&stored, bytes.data() + headSize - 4, 4);
  const std::string_view head = bytes.substr(0, headSize - 4);
  // Comes before any field is used, so that accidental damage is told as such; the checks after it
  // catch a head whose fields contradict each other.
  if (Crc32(head) != stored) return Error::Text("checksum mismatch");
  Reader r(head.substr(kIndexPrefix));

  const Error bad = Error::Text("inconsistent contents");
  IndexData index;
  uint32_t version = 0;
  std::memcpy(&version, bytes.data() + kMagic.size(), 4);
  // Must be set before readBlocks, which goes by it to know how long a block is.
  index.hasWords = version != kVersionWithoutWords;
  if (!readSourceAndEntries(r, &index)) return bad;
  index.filtersLoaded = false;
  index.filtersAt = headSize;
  if (const HeadFault f = readBlocks(r, fileSize - headSize, &index); f != HeadFault::kNone) {
    return f == HeadFault::kTruncated ? Error::Text("truncated") : bad;
  }
  index.wordsLoaded = false;
  index.wordsAt = index.filtersAt + index.filtersSize;
  uint64_t end = 0;
  if (!r.U32(&index.filtersCrc) || (index.hasWords && !r.U32(&index.wordsCrc)) ||
      !readPoints(r, &index, &end) || !r.done()) {
    return bad;
  }
  // Points rise in out, so a first point at 0 means that every place in the data has a point at or
  // before it to start from.
  if (index.kind == IndexData::Kind::kArchive && !index.scanOnly && !index.blocks.empty() &&
      (index.points.empty() || index.points[0].out != 0)) {
    return bad;
  }
  // The parts after the head fill the rest of the file exactly.
  if (end < fileSize) return bad;
  if (end > fileSize) return Error::Text("truncated");
  return index;
}

namespace {

// A block's filter of n words from the front of *bytes: over the bytes where they lie,
// when they are held, else a copy.
void takeWords(std::string_view* bytes, uint32_t n, bool held, TidFilter* filter) {
  *filter = held ? TidFilter::Over(bytes->data(), n) : TidFilter::Copy(bytes->data(), n);
  // Stays inside the bytes because the caller has checked that their length is the sum of all the
  // counts.
  bytes->remove_prefix(size_t{n} * sizeof(uint64_t));
}

}  // namespace

// With a holder the filters point into bytes and the index keeps the holder alive; without one
// they are copied and bytes may go away. All checks come before the first change, so a failure
// leaves the index as it was.
Error LoadIndexFilters(std::string_view bytes, IndexData* index,
                       std::shared_ptr<const void> holder) {
  if (index->filterWords.size() != index->blocks.size() || bytes.size() != index->filtersSize ||
      Crc32(bytes) != index->filtersCrc) {
    return Error::Text("checksum mismatch");
  }
  for (size_t i = 0; i < index->blocks.size(); ++i) {
    takeWords(&bytes, index->filterWords[i], holder != nullptr, &index->blocks[i].tids);
  }
  // Must follow the loop, which still asks whether there is a holder: the move leaves it null.
  if (holder != nullptr) index->holders.push_back(std::move(holder));
  index->filtersLoaded = true;
  return Error();
}

// Works like LoadIndexFilters. An index without word filters has no checksum for them, so bytes
// must be empty and each block gets an empty filter.
Error LoadIndexWords(std::string_view bytes, IndexData* index, std::shared_ptr<const void> holder) {
  if (index->wordFilterWords.size() != index->blocks.size() || bytes.size() != index->wordsSize ||
      (index->hasWords && Crc32(bytes) != index->wordsCrc)) {
    return Error::Text("checksum mismatch");
  }
  for (size_t i = 0; i < index->blocks.size(); ++i) {
    takeWords(&bytes, index->wordFilterWords[i], holder != nullptr, &index->blocks[i].words);
  }
  if (holder != nullptr) index->holders.push_back(std::move(holder));
  index->wordsLoaded = true;
  return Error();
}

// Each window has its own checksum, so a single point can be loaded without reading the others.
Error LoadIndexWindow(std::string_view bytes, StoredPoint* point) {
  if (bytes.size() != point->storedSize || Crc32(bytes) != point->storedCrc) {
    return Error::Text("checksum mismatch");
  }
  point->window.assign(bytes);
  point->loaded = true;
  return Error();
}

Result<IndexData> ParseIndex(std::string_view bytes) {
  Result<IndexData> index = ParseIndexHead(bytes, bytes.size());
  if (!index.ok()) return index;
  IndexData& data = index.value();
  // No holder is passed, so the result owns its filters. The ranges lie inside bytes, as
  // ParseIndexHead accepts only parts that fill the file exactly.
  if (Error err = LoadIndexFilters(bytes.substr(data.filtersAt, data.filtersSize), &data);
      !err.ok()) {
    return err;
  }
  if (Error err = LoadIndexWords(bytes.substr(data.wordsAt, data.wordsSize), &data); !err.ok()) {
    return err;
  }
  for (StoredPoint& p : data.points) {
    if (Error err = LoadIndexWindow(bytes.substr(p.storedAt, p.storedSize), &p); !err.ok()) {
      return err;
    }
  }
  return index;
}

// Device 2049 and inode 255 give "801-ff.idx". Size and times are left out, so a file that grows
// keeps its index name.
std::string IndexFileName(const SourceIdentity& source) {
  return fmt::format("{:x}-{:x}.idx", source.device, source.inode);
}

std::optional<int64_t> RecordTime(std::string_view tm) {
  if (tm.empty() || tm.size() > 20) return std::nullopt;
  uint64_t v = 0;
  for (const char c : tm) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests for overflow before it happens: after 922337203685477580 a 7 still fits and gives
    // INT64_MAX, while an 8 is refused.
    if (v > (INT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return static_cast<int64_t>(v);
}

// False only when the block's summary rules out a match; true is no promise of one. Different
// conditions must all hold, while the values within one are alternatives.
bool IndexQuery::MayMatch(const IndexBlock& block) const {
  if (block.damaged) return true;
  if (!tids.empty() && std::none_of(tids.begin(), tids.end(), [&](const std::string& t) {
        return block.tids.MayContain(t);
      })) {
    return false;
  }
  if (!modules.empty() && std::none_of(modules.begin(), modules.end(), [&](uint16_t m) {
        return ((block.fromMask | block.toMask) & ModuleBit(m)) != 0;
      })) {
    return false;
  }
  const auto anyIn = [](const std::vector<uint16_t>& ms, uint64_t mask) {
    return ms.empty() || std::any_of(ms.begin(), ms.end(),
                                     [&](uint16_t m) { return (mask & ModuleBit(m)) != 0; });
  };
  if (!anyIn(froms, block.fromMask) || !anyIn(tos, block.toMask)) return false;
  if (since || until) {
    if (!block.hasTime) return false;
    // since is inclusive and until exclusive: for 100 to 200, a block ending at 100 stays and one
    // starting at 200 is skipped.
    if (since && block.maxTime < *since) return false;
    if (until && block.minTime >= *until) return false;
  }
  if (!block.hasWords) return true;
  // Every query needs one of its sets with all hashes present. A pattern that names no words must
  // come in as an empty set, which passes any block; a query with no sets at all would rule out
  // every block that reaches this point.
  for (const WordQuery& q : words) {
    if (std::none_of(q.anyOf.begin(), q.anyOf.end(), [&](const std::vector<uint64_t>& all) {
          return std::all_of(all.begin(), all.end(),
                             [&](uint64_t h) { return block.words.MayContainHash(h); });
        })) {
      return false;
    }
  }
  return true;
}

}  // namespace vardok
