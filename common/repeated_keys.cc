#include "common/repeated_keys.h"

#include <algorithm>

namespace commonpkg {
namespace {

// Up to this many entries, each pair of keys is compared; above it, keys are sorted.
constexpr size_t kPairwiseEntries = 64;

// The key of the entry that starts at p: a text as the codec writes it.
std::string_view keyAt(const char* p) {
  const unsigned char c = static_cast<unsigned char>(*p);
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  if (c >= 0xa0 && c <= 0xbf) return {p + 1, size_t{c} & 0x1f};
  if (c == 0xd9) return {p + 2, u[1]};
  if (c == 0xda) return {p + 3, size_t{u[1]} << 8 | u[2]};
  return {p + 5, size_t{u[1]} << 24 | size_t{u[2]} << 16 | size_t{u[3]} << 8 | u[4]};
}

}  // namespace

void KeyMarks::grow() {
  const size_t cap = std::max<size_t>(64, cap_ * 2);
  std::unique_ptr<uint32_t[]> start(new uint32_t[cap]);
  if (size_ > 0) std::memcpy(start.get(), start_.get(), size_ * sizeof(uint32_t));
  start_ = std::move(start);
  cap_ = cap;
}

size_t KeyMarks::dropRepeats(size_t mark, size_t n, Bytes* b) {
  const uint32_t* start = start_.get() + mark;
  auto keyOf = [&](size_t i) { return keyAt(b->data() + start[i]); };
  dead_.assign(n, false);
  bool anyDead = false;
  if (n <= kPairwiseEntries) {
    for (size_t i = 0; i + 1 < n; ++i) {
      for (size_t j = i + 1; j < n; ++j) {
        if (keyOf(i) == keyOf(j)) {
          dead_[i] = true;
          anyDead = true;
          break;
        }
      }
    }
  } else {
    order_.resize(n);
    for (size_t i = 0; i < n; ++i) order_[i] = static_cast<uint32_t>(i);
    std::stable_sort(order_.begin(), order_.end(),
                     [&](uint32_t x, uint32_t y) { return keyOf(x) < keyOf(y); });
    // Equal keys stand together in their entries' order; all but the last are dropped.
    for (size_t i = 0; i + 1 < n; ++i) {
      if (keyOf(order_[i]) == keyOf(order_[i + 1])) {
        dead_[order_[i]] = true;
        anyDead = true;
      }
    }
  }
  size_ = mark;
  if (!anyDead) return n;
  // Moves the surviving entries down over the dropped ones; each keeps its bytes.
  size_t write = start[0];
  size_t live = n;
  for (size_t i = 0; i < n; ++i) {
    const size_t from = start[i];
    const size_t to = i + 1 < n ? start[i + 1] : b->size();
    if (dead_[i]) {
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
