// Repeated keys in the objects the codec encodes: of equal keys only the last entry
// stays. Each entry's start is kept while the object is encoded, and a hash of its key
// marks a set; only an object whose set shows a possible repeat is read back from its
// encoding at its end to find and drop the earlier entries of equal keys.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include "common/msgpack_form.h"

namespace commonpkg {

// A 16-bit hash of key. A padded key may be read 8 bytes at once past its end.
inline uint16_t KeyHash(std::string_view key, bool padded) {
  uint64_t w = 0;
  if (key.size() >= 8) {
    uint64_t tail;
    std::memcpy(&w, key.data(), 8);
    std::memcpy(&tail, key.data() + key.size() - 8, 8);
    w ^= tail * 0xff51afd7ed558ccdull;
  } else if (padded) {
    std::memcpy(&w, key.data(), 8);
    w &= key.empty() ? 0 : ~uint64_t(0) >> (64 - 8 * key.size());
  } else if (!key.empty()) {
    std::memcpy(&w, key.data(), key.size());
  }
  return static_cast<uint16_t>(((w ^ key.size()) * 0x9e3779b97f4a7c15ull) >> 48);
}

// The keys of one object as they come, by their hashes in 256 bits: whether two of them
// may be equal. Of objects with nine distinct keys, about one in eight may be.
struct KeySet {
  uint64_t bits[4] = {0, 0, 0, 0};
  bool mayRepeat = false;

  void Add(uint16_t hash) {
    uint64_t& word = bits[hash >> 14];
    const uint64_t bit = uint64_t{1} << (hash & 63);
    mayRepeat |= (word & bit) != 0;
    word |= bit;
  }
};

// Where the entries of the objects being encoded start, innermost last: an object notes
// where its entries begin in the stack (Mark), adds each entry before writing its key,
// and at its end (Finish) drops its repeated keys and pops its entries. Not thread-safe.
class KeyMarks {
 public:
  size_t Mark() const { return size_; }

  // The entry whose key starts at offset start of the output.
  void Add(size_t start) {
    if (size_ == cap_) grow();
    start_[size_++] = static_cast<uint32_t>(start);
  }

  // Pops the entries of the object added since mark, whose encoding runs to the end of
  // *b. When its keys mayRepeat, first drops the earlier entries of repeated keys, moving
  // the rest down. Returns the number of entries left.
  size_t Finish(size_t mark, Bytes* b, bool mayRepeat) {
    const size_t n = size_ - mark;
    if (mayRepeat && n > 1) return dropRepeats(mark, n, b);
    size_ = mark;
    return n;
  }

  void Clear() { size_ = 0; }
  // Memory held, for releasing it after a large body.
  size_t capacity() const { return cap_; }

 private:
  void grow();
  size_t dropRepeats(size_t mark, size_t n, Bytes* b);

  std::unique_ptr<uint32_t[]> start_;
  size_t size_ = 0;
  size_t cap_ = 0;
  std::vector<uint32_t> order_;  // dropRepeats' sort of a large object
  std::vector<bool> dead_;
};

}  // namespace commonpkg
