#include "common/repeated_keys.h"

#include <algorithm>

namespace commonpkg {
namespace {

// Up to this many entries, repeated keys are found by comparing each pair; above it, by
// sorting.
constexpr size_t kPairwiseEntries = 32;

}  // namespace

size_t DropRepeatedKeys(const KeyFilter& filter, Bytes* b, KeyScratch* scratch) {
  std::vector<KeyEntry>& entries = scratch->entries;
  entries.clear();
  MsgpackReader reader(b->data() + filter.byteBase, b->size() - filter.byteBase);
  while (reader.left() > 0) {
    const size_t start = filter.byteBase + reader.offset();
    std::string_view key;
    // The codec wrote these bytes itself; a failed read would be its own fault, and the
    // entries are then left as they are.
    if (reader.Text(&key) != MsgpackReader::Status::kOk) return filter.count;
    entries.push_back({static_cast<uint32_t>(start), static_cast<uint32_t>(key.data() - b->data()),
                       static_cast<uint32_t>(key.size()), false});
    if (reader.Value() != MsgpackReader::Status::kOk) return filter.count;
  }
  auto keyOf = [&](const KeyEntry& e) {
    return std::string_view(b->data() + e.keyOffset, e.keyLen);
  };
  // Of equal keys only the last stays.
  const size_t n = entries.size();
  bool anyDead = false;
  if (n <= kPairwiseEntries) {
    for (size_t i = 0; i < n; ++i) {
      for (size_t j = i + 1; j < n; ++j) {
        if (keyOf(entries[i]) == keyOf(entries[j])) {
          entries[i].dead = true;
          anyDead = true;
          break;
        }
      }
    }
  } else {
    std::vector<uint32_t>& order = scratch->order;
    order.resize(n);
    for (size_t i = 0; i < n; ++i) order[i] = static_cast<uint32_t>(i);
    std::stable_sort(order.begin(), order.end(),
                     [&](uint32_t x, uint32_t y) { return keyOf(entries[x]) < keyOf(entries[y]); });
    for (size_t i = 0; i + 1 < n; ++i) {
      if (keyOf(entries[order[i]]) == keyOf(entries[order[i + 1]])) {
        entries[order[i]].dead = true;
        anyDead = true;
      }
    }
  }
  if (!anyDead) return n;
  // Moves the surviving entries down over the dropped ones; each keeps its bytes.
  size_t write = filter.byteBase;
  size_t live = n;
  for (size_t i = 0; i < n; ++i) {
    const size_t from = entries[i].start;
    const size_t to = i + 1 < n ? entries[i + 1].start : b->size();
    if (entries[i].dead) {
      --live;
      continue;
    }
    if (write != from) std::memmove(b->data() + write, b->data() + from, to - from);
    write += to - from;
  }
  b->truncate(write);
  return live;
}

}  // namespace commonpkg
