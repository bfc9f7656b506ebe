// Repeated keys in the objects the codec encodes: of equal keys only the last entry
// stays. A cheap filter sees every key as it is encoded; only objects that may hold a
// repeat are read back from their encoding to find and drop the earlier entries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "common/msgpack_form.h"

namespace commonpkg {

// A hash of key for KeyFilter. A padded key may be read 8 bytes at once past its end.
inline uint64_t KeyHash(std::string_view key, bool padded) {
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
  return (w ^ key.size()) * 0x9e3779b97f4a7c15ull;
}

// The entries of one object while they are encoded. Each key sets two of 512 bits chosen
// by its hash; a key whose two bits are both set already may repeat an earlier one, and
// only then are the object's entries read back to find the repeats. Of objects with ten
// distinct keys, about one in two hundred is read back.
struct KeyFilter {
  size_t byteBase;  // where the first entry starts
  uint32_t count = 0;
  bool mayRepeat = false;
  uint64_t filter[8] = {0, 0, 0, 0, 0, 0, 0, 0};

  void addKey(uint64_t hash) {
    const unsigned a = static_cast<unsigned>(hash >> 55);
    const unsigned b = static_cast<unsigned>(hash >> 46) & 511;
    const uint64_t seen = filter[a >> 6] >> (a & 63) & filter[b >> 6] >> (b & 63) & 1;
    mayRepeat |= seen != 0;
    filter[a >> 6] |= uint64_t(1) << (a & 63);
    filter[b >> 6] |= uint64_t(1) << (b & 63);
    ++count;
  }
};

// One entry of an object read back from its encoding: where it starts and its key.
struct KeyEntry {
  uint32_t start;
  uint32_t keyOffset;
  uint32_t keyLen;
  bool dead;
};

// Storage that DropRepeatedKeys reuses from one object to the next.
struct KeyScratch {
  std::vector<KeyEntry> entries;
  std::vector<uint32_t> order;
};

// Drops the earlier entries of repeated keys from the object whose entries run from
// filter.byteBase to the end of *b (as the codec encoded them), moving the rest down.
// Returns the number of entries left.
size_t DropRepeatedKeys(const KeyFilter& filter, Bytes* b, KeyScratch* scratch);

// The number of entries of the object once its repeated keys are dropped.
inline size_t FinishObject(const KeyFilter& filter, Bytes* b, KeyScratch* scratch) {
  if (!filter.mayRepeat) return filter.count;
  return DropRepeatedKeys(filter, b, scratch);
}

}  // namespace commonpkg
