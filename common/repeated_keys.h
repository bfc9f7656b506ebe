// Repeated keys in the objects the codec encodes: of equal keys only the last entry
// stays. Each entry's start and a 16-bit hash of its key are kept while the object is
// encoded; at the object's end the hashes are compared eight at a time, and only keys
// whose hashes match are read back from the encoding and compared.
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

// The entries of the objects being encoded, innermost last: an object notes where its
// entries begin in the stack (Mark), adds each entry before writing its key, and at its
// end (Finish) drops its repeated keys and pops its entries. Not thread-safe.
class KeyMarks {
 public:
  size_t Mark() const { return size_; }

  // The entry whose key (hash) starts at offset start of the output.
  void Add(uint16_t hash, size_t start) {
    if (size_ == cap_) grow();
    hash_[size_] = hash;
    start_[size_] = static_cast<uint32_t>(start);
    ++size_;
  }

  // Drops the earlier entries of repeated keys from the object whose entries were added
  // since mark, and whose encoding runs to the end of *b, moving the rest down; pops its
  // entries. Returns the number of entries left.
  size_t Finish(size_t mark, Bytes* b) {
    const size_t n = size_ - mark;
    if (n > 1 && mayRepeat(mark, n)) return dropRepeats(mark, n, b);
    size_ = mark;
    return n;
  }

  void Clear() { size_ = 0; }
  // Memory held, for releasing it after a large body.
  size_t capacity() const { return cap_; }

 private:
  void grow();
  bool mayRepeat(size_t mark, size_t n) const;
  size_t dropRepeats(size_t mark, size_t n, Bytes* b);

  // Hashes are read 8 at a time, so their array has 8 spare slots.
  std::unique_ptr<uint16_t[]> hash_;
  std::unique_ptr<uint32_t[]> start_;
  size_t size_ = 0;
  size_t cap_ = 0;
  std::vector<uint32_t> order_;  // dropRepeats' sort of a large object
  std::vector<bool> dead_;
};

}  // namespace commonpkg
