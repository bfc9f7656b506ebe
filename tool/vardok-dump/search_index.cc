#include "tool/vardok-dump/search_index.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

namespace vardok {

using commonpkg::Error;
using commonpkg::Result;

namespace {

constexpr std::string_view kMagic{"VRDKIDX\n", 8};
constexpr uint32_t kVersion = 1;
constexpr uint32_t kBlockDamaged = 1, kBlockHasTime = 2;
// The largest counts a parse accepts: far beyond any file, small enough that a damaged
// count cannot make the parse reserve much memory ahead of the bytes that back it.
constexpr uint64_t kMaxCount = uint64_t{1} << 32;
constexpr size_t kBucketWords = 8;  // 512 bits
constexpr unsigned kProbes = 8;

// The 64-bit hash of a transaction id, eight bytes at a step, with a final mix so that
// both halves are usable.
uint64_t tidHash(std::string_view tid) {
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
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdull;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ull;
  h ^= h >> 33;
  return h;
}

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

class Reader {
 public:
  explicit Reader(std::string_view in) : in_(in) {}
  bool U32(uint32_t* v) { return get(v, 4); }
  bool U64(uint64_t* v) { return get(v, 8); }
  bool I64(int64_t* v) { return get(v, 8); }
  bool Bytes(std::string* out) {
    uint32_t n = 0;
    if (!U32(&n) || n > in_.size()) return false;
    out->assign(in_.substr(0, n));
    in_.remove_prefix(n);
    return true;
  }
  // A count of items each at least min bytes long, checked against what is left.
  bool Count(uint64_t* n, size_t min) {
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
  id.mtimeNanos = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  return id;
}

StoredPoint StoredPoint::From(const AccessPoint& p) {
  return StoredPoint{p.out, p.in, p.bits, static_cast<uint32_t>(p.window.size()),
                     CompressWindow(p.window)};
}

Result<AccessPoint> StoredPoint::Load() const {
  Result<std::string> raw = UncompressWindow(window, windowSize);
  if (!raw.ok()) return raw.error();
  return AccessPoint{out, in, bits, std::move(raw.value())};
}

TidFilter TidFilter::ForCount(size_t n) {
  TidFilter f;
  if (n == 0) return f;
  // 14 bits per id: about 0.3 % of absent ids pass. With 12 it was 0.55 %, some twenty
  // blocks read for nothing per lookup in a week of archives; 16 (0.19 %) would bring
  // the index too near its budget of 2 % of the archives.
  const size_t buckets = (n * 14 + 511) / 512;
  f.words_.assign(buckets * kBucketWords, 0);
  return f;
}

uint64_t TidFilter::Hash(std::string_view tid) { return tidHash(tid); }

void TidFilter::Add(uint64_t h) {
  if (words_.empty()) return;
  const size_t buckets = words_.size() / kBucketWords;
  uint64_t* bucket = &words_[((h >> 32) * buckets >> 32) * kBucketWords];
  uint32_t a = static_cast<uint32_t>(h), b = static_cast<uint32_t>(h >> 41) | 1;
  for (unsigned i = 0; i < kProbes; ++i, a += b) bucket[(a >> 6) & 7] |= uint64_t{1} << (a & 63);
}

bool TidFilter::MayContain(std::string_view tid) const {
  if (words_.empty()) return false;
  const uint64_t h = tidHash(tid);
  const size_t buckets = words_.size() / kBucketWords;
  const uint64_t* bucket = &words_[((h >> 32) * buckets >> 32) * kBucketWords];
  uint32_t a = static_cast<uint32_t>(h), b = static_cast<uint32_t>(h >> 41) | 1;
  for (unsigned i = 0; i < kProbes; ++i, a += b) {
    if (!(bucket[(a >> 6) & 7] & (uint64_t{1} << (a & 63)))) return false;
  }
  return true;
}

std::string SerializeIndex(const IndexData& index) {
  Writer w;
  w.out().append(kMagic);
  w.U32(kVersion);
  w.U32(static_cast<uint32_t>(index.kind) | (index.scanOnly ? 0x100u : 0u));
  w.U64(index.source.device);
  w.U64(index.source.inode);
  w.U64(index.source.size);
  w.U64(static_cast<uint64_t>(index.source.mtimeNanos));
  w.Bytes(index.sourcePath);
  w.U64(index.entries.size());
  for (const IndexEntry& e : index.entries) {
    w.Bytes(e.name);
    w.U64(e.dataStart);
    w.U64(e.size);
  }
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
    w.U64(b.tids.words().size());
    for (uint64_t word : b.tids.words()) w.U64(word);
  }
  w.U64(index.points.size());
  for (const StoredPoint& p : index.points) {
    w.U64(p.out);
    w.U64(p.in);
    w.U32(p.bits);
    w.U32(p.windowSize);
    w.Bytes(p.window);
  }
  w.U32(Crc32(w.out()));
  return std::move(w.out());
}

Result<IndexData> ParseIndex(std::string_view bytes) {
  if (bytes.size() < kMagic.size() || bytes.substr(0, kMagic.size()) != kMagic) {
    return Error::Text("not an index file");
  }
  Reader r(bytes.substr(kMagic.size()));
  uint32_t version = 0;
  if (!r.U32(&version)) return Error::Text("truncated");
  if (version != kVersion) return Error::Text(fmt::format("unknown index version {}", version));
  if (bytes.size() < kMagic.size() + 8) return Error::Text("truncated");
  uint32_t stored = 0;
  std::memcpy(&stored, bytes.data() + bytes.size() - 4, 4);
  const std::string_view body = bytes.substr(0, bytes.size() - 4);
  if (Crc32(body) != stored) return Error::Text("checksum mismatch");
  r = Reader(body.substr(kMagic.size() + 4));

  const Error bad = Error::Text("inconsistent contents");
  IndexData index;
  uint32_t kind = 0;
  uint64_t mtime = 0, n = 0;
  if (!r.U32(&kind) || !r.U64(&index.source.device) || !r.U64(&index.source.inode) ||
      !r.U64(&index.source.size) || !r.U64(&mtime) || !r.Bytes(&index.sourcePath)) {
    return bad;
  }
  if ((kind & 0xff) > 1 || (kind & ~0x1ffu) != 0) return bad;
  index.kind = static_cast<IndexData::Kind>(kind & 0xff);
  index.scanOnly = (kind & 0x100) != 0;
  index.source.mtimeNanos = static_cast<int64_t>(mtime);
  if (!r.Count(&n, 20)) return bad;
  index.entries.resize(n);
  for (IndexEntry& e : index.entries) {
    if (!r.Bytes(&e.name) || !r.U64(&e.dataStart) || !r.U64(&e.size)) return bad;
    if (e.dataStart + e.size < e.dataStart) return bad;
  }
  if (!r.Count(&n, 72)) return bad;
  index.blocks.resize(n);
  for (IndexBlock& b : index.blocks) {
    uint32_t flags = 0;
    uint64_t minTime = 0, maxTime = 0, words = 0;
    if (!r.U32(&b.entry) || !r.U32(&flags) || !r.U64(&b.start) || !r.U64(&b.end) ||
        !r.U64(&minTime) || !r.U64(&maxTime) || !r.U64(&b.fromMask) || !r.U64(&b.toMask) ||
        !r.Count(&words, 8) || words % kBucketWords != 0 ||
        (flags & ~(kBlockDamaged | kBlockHasTime)) != 0) {
      return bad;
    }
    b.damaged = (flags & kBlockDamaged) != 0;
    b.hasTime = (flags & kBlockHasTime) != 0;
    b.minTime = static_cast<int64_t>(minTime);
    b.maxTime = static_cast<int64_t>(maxTime);
    b.tids.words().resize(words);
    for (uint64_t& word : b.tids.words()) {
      if (!r.U64(&word)) return bad;
    }
    // Blocks follow each other within an entry and lie inside it.
    if (b.entry >= index.entries.size() || b.start > b.end || b.end > index.entries[b.entry].size) {
      return bad;
    }
  }
  for (size_t i = 1; i < index.blocks.size(); ++i) {
    const IndexBlock &a = index.blocks[i - 1], &b = index.blocks[i];
    if (b.entry < a.entry || (b.entry == a.entry && b.start != a.end)) return bad;
  }
  if (!r.Count(&n, 28)) return bad;
  index.points.resize(n);
  for (size_t i = 0; i < index.points.size(); ++i) {
    StoredPoint& p = index.points[i];
    if (!r.U64(&p.out) || !r.U64(&p.in) || !r.U32(&p.bits) || !r.U32(&p.windowSize) ||
        !r.Bytes(&p.window) || p.bits > 7 || (p.bits > 0 && p.in == 0) || p.windowSize > 32768 ||
        (i > 0 && p.out <= index.points[i - 1].out)) {
      return bad;
    }
  }
  if (!r.done()) return bad;
  if (index.kind == IndexData::Kind::kArchive && !index.scanOnly && !index.blocks.empty() &&
      (index.points.empty() || index.points[0].out != 0)) {
    return bad;
  }
  return index;
}

std::string IndexFileName(const SourceIdentity& source) {
  return fmt::format("{:x}-{:x}.idx", source.device, source.inode);
}

std::optional<int64_t> RecordTime(std::string_view tm) {
  if (tm.empty() || tm.size() > 20) return std::nullopt;
  uint64_t v = 0;
  for (const char c : tm) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    if (v > (INT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return static_cast<int64_t>(v);
}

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
    if (since && block.maxTime < *since) return false;
    if (until && block.minTime >= *until) return false;
  }
  return true;
}

}  // namespace vardok
