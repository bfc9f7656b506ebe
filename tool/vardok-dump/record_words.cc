#include "tool/vardok-dump/record_words.h"

#include <string.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "common/msgpack_form.h"

namespace vardok {
namespace {

using commonpkg::MsgpackReader;

constexpr std::array<bool, 256> kWordBytes = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c) {
    t[c] = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c >= 0x80 || c == '.' || c == ':' || c == '@' || c == '-' || c == '_' || c == '/';
  }
  return t;
}();

constexpr std::array<unsigned char, 256> kFolded = [] {
  std::array<unsigned char, 256> t{};
  for (int c = 0; c < 256; ++c) {
    t[c] = static_cast<unsigned char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
  }
  return t;
}();

unsigned char fold(char c) { return kFolded[static_cast<unsigned char>(c)]; }

// VALUE of FIELD=VALUE as a number, when the whole of it reads as one.
std::optional<double> numberOf(const std::string& value) {
  char* end = nullptr;
  const double v = std::strtod(value.c_str(), &end);
  if (value.empty() || end != value.c_str() + value.size()) return std::nullopt;
  return v;
}

std::string foldCase(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(fold(c));
  return out;
}

// Whether the word goes into the word filters: words of digits alone do not.
bool indexedWord(std::string_view word) {
  return !word.empty() &&
         std::any_of(word.begin(), word.end(), [](char c) { return c < '0' || c > '9'; });
}

// Whether every field of the matches holds with one of its values, by holds(i) of each
// match i: matches of one field are alternatives, of different fields all must hold.
template <typename Holds>
bool everyFieldHolds(const std::vector<FieldMatch>& matches, Holds&& holds) {
  for (size_t i = 0; i < matches.size(); ++i) {
    bool any = false;
    for (size_t k = 0; k < matches.size() && !any; ++k) {
      any = matches[k].field == matches[i].field && holds(k);
    }
    if (!any) return false;
  }
  return true;
}

// Byte classes for splitting: 0 separates words, 1 is a digit, 2 any other word byte.
constexpr std::array<uint8_t, 256> kClass = [] {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 256; ++c) t[c] = kWordBytes[c] ? (c >= '0' && c <= '9' ? 1 : 2) : 0;
  return t;
}();

// Eight bytes with ASCII capitals made small, all at once: a byte below 0x80 from 'A' to
// 'Z' gains 0x20.
inline uint64_t foldEight(uint64_t x) {
  const uint64_t low = x & 0x7f7f7f7f7f7f7f7full;
  const uint64_t aboveZ = low + 0x2525252525252525ull;  // high bit: above 'Z'
  const uint64_t fromA = low + 0x3f3f3f3f3f3f3f3full;   // high bit: 'A' or above
  const uint64_t upper = ~x & (fromA ^ aboveZ) & 0x8080808080808080ull;
  return x | (upper >> 2);
}

// The hash of a word with its letters folded, eight bytes at a step.
inline uint64_t foldedHash(const char* p, size_t n) {
  uint64_t h = 0x9e3779b97f4a7c15ull ^ (n * 0xff51afd7ed558ccdull);
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t k;
    std::memcpy(&k, p + i, 8);
    h = (h ^ foldEight(k)) * 0xbf58476d1ce4e5b9ull;
    h ^= h >> 29;
  }
  if (i < n) {
    // The last bytes as a copy into a zeroed word would give them, without the stall of
    // reading back a store of another width: loads that overlap hold the same bytes.
    const size_t left = n - i;
    uint64_t k;
    if (n >= 8) {
      std::memcpy(&k, p + n - 8, 8);
      k >>= (8 - left) * 8;
    } else if (left >= 4) {
      uint32_t a, b;
      std::memcpy(&a, p, 4);
      std::memcpy(&b, p + left - 4, 4);
      k = a | (uint64_t{b} << ((left - 4) * 8));
    } else {
      const auto* u = reinterpret_cast<const unsigned char*>(p);
      k = u[0] | (uint64_t{u[left / 2]} << (left / 2 * 8)) |
          (uint64_t{u[left - 1]} << ((left - 1) * 8));
    }
    h = (h ^ foldEight(k)) * 0xbf58476d1ce4e5b9ull;
  }
  h ^= h >> 32;
  h *= 0x94d049bb133111ebull;
  h ^= h >> 29;
  return h;
}

template <typename Fn>
inline void forEachWord(std::string_view text, Fn&& fn) {
  const char* const p = text.data();
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    while (i < n && kClass[static_cast<unsigned char>(p[i])] == 0) ++i;
    const size_t start = i;
    uint8_t kinds = 0;
    for (uint8_t k; i < n && (k = kClass[static_cast<unsigned char>(p[i])]) != 0; ++i) kinds |= k;
    if (i > start) fn(p + start, i - start, (kinds & 2) != 0);
  }
}

void addWords(std::string_view text, std::vector<uint64_t>* out) {
  forEachWord(text, [&](const char* w, size_t len, bool notDigits) {
    if (notDigits) out->push_back(foldedHash(w, len));
  });
}

// Looks for a pattern in the keys and texts of a walked "ms".
struct TextSearch {
  const GrepPattern& pattern;
  bool found = false;

  void Visit(const MsgpackReader::Form& f) {
    if (!found && f.kind == MsgpackReader::Kind::kText) found = pattern.FoundIn(f.text);
  }
  void Key(uint32_t, std::string_view key) {
    if (!found) found = pattern.FoundIn(key);
  }
  void Element(uint32_t) {}
  void Close(const MsgpackReader::Form&) {}
};

// The indexed words of the keys and texts of a walked "ms".
struct WordCollector {
  std::vector<uint64_t>* out;

  void Visit(const MsgpackReader::Form& f) {
    if (f.kind == MsgpackReader::Kind::kText) addWords(f.text, out);
  }
  void Key(uint32_t, std::string_view key) { addWords(key, out); }
  void Element(uint32_t) {}
  void Close(const MsgpackReader::Form&) {}
};

}  // namespace

// The words of a block's texts, each text split only the first time the block meets it.
// A text of up to 16 bytes is told apart by its bytes, held in its slot (most are keys
// and recurring values, and so cost two loads and a compare); a longer one by a 64-bit
// hash of its letters folded.
struct TextWords {
  std::vector<uint64_t>* out;
  std::vector<BlockWords::Slot>& seen;
  // The record's bytes, which hold its texts: up to their end a text can be loaded 16
  // bytes at a time. Empty for a record made by hand.
  std::string_view bytes;

  // A text as its slot holds it; the slot's index in slot.
  struct Met {
    const char* p;
    BlockWords::Slot text;
    size_t slot;
  };

  static Met met(std::string_view text) {
    const char* const p = text.data();
    const size_t n = text.size();
    uint64_t lo = 0, hi = 0, h;
    if (n <= 16) {
      if (n >= 8) {
        std::memcpy(&lo, p, 8);
        std::memcpy(&hi, p + n - 8, 8);
      } else if (n >= 4) {
        uint32_t a, b;
        std::memcpy(&a, p, 4);
        std::memcpy(&b, p + n - 4, 4);
        lo = a | (uint64_t{b} << 32);
      } else if (n > 0) {
        const auto* u = reinterpret_cast<const unsigned char*>(p);
        lo = u[0] | (uint64_t{u[n / 2]} << 8) | (uint64_t{u[n - 1]} << 16);
      }
      h = (lo * 0x9e3779b97f4a7c15ull) ^ (hi * 0xc2b2ae3d27d4eb4full) ^ n;
      h ^= h >> 31;
    } else {
      h = lo = foldedHash(p, n);
    }
    return {p, {lo, hi, static_cast<uint32_t>(n)}, (h >> 7) & (BlockWords::kSlots - 1)};
  }

  // Splits the text unless its slot holds it, and has it hold it.
  void add(const Met& m) {
    BlockWords::Slot& slot = seen[m.slot];
    if (slot.size == m.text.size && slot.lo == m.text.lo && slot.hi == m.text.hi) return;
    slot = m.text;
    split(m.p, m.text.size);
  }

  // The indexed words of a text met for the first time.
  void split(const char* p, size_t n) {
#if defined(__SSE2__)
    const char* const end = bytes.data() + bytes.size();
    if (n <= 64 && p >= bytes.data() && p <= end &&
        static_cast<size_t>(end - p) >= ((n + 15) & ~size_t{15})) {
      uint64_t word = 0, letters = 0;  // a bit per byte: a word byte; one not a digit
      for (size_t at = 0; at < n; at += 16) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at));
        const auto within = [&](char from, char to) {
          const __m128i d = _mm_sub_epi8(x, _mm_set1_epi8(from));
          return _mm_cmpeq_epi8(_mm_min_epu8(d, _mm_set1_epi8(static_cast<char>(to - from))), d);
        };
        // '-' '.' '/' digits ':' lie together, so do '@' and the capitals.
        const __m128i w =
            _mm_or_si128(_mm_or_si128(within('-', ':'), within('@', 'Z')),
                         _mm_or_si128(within('a', 'z'), _mm_cmpeq_epi8(x, _mm_set1_epi8('_'))));
        const auto bits = [&](__m128i m) {
          return uint64_t{static_cast<uint32_t>(_mm_movemask_epi8(m))} << at;
        };
        const uint64_t high = bits(x);  // bytes from 0x80 on
        word |= bits(w) | high;
        letters |= (bits(w) & ~bits(within('0', '9'))) | high;
      }
      if (n < 64) word &= (uint64_t{1} << n) - 1;
      while (word != 0) {
        const int start = __builtin_ctzll(word);
        const uint64_t rest = ~(word >> start);
        const int len = rest == 0 ? 64 - start : __builtin_ctzll(rest);
        const uint64_t run = (len == 64 ? ~uint64_t{0} : (uint64_t{1} << len) - 1) << start;
        if ((letters & run) != 0) out->push_back(foldedHash(p + start, static_cast<size_t>(len)));
        word &= ~run;
      }
      return;
    }
#endif
    addWords(std::string_view(p, n), out);
  }
};

namespace {

// Calls fn for each text of a message, keys and values alike, in one pass over its bytes:
// the forms were checked when the pair was parsed, and words need no structure. The
// codec writes objects, lists, texts, nil, booleans and 64-bit floats; a byte of any
// other form ends the pass, as a walk would stop there.
template <typename Fn>
void forEachText(std::string_view message, Fn&& fn) {
  const auto* p = reinterpret_cast<const unsigned char*>(message.data());
  const unsigned char* const end = p + message.size();
  auto big = [&](size_t n) {
    uint64_t v = 0;
    for (size_t i = 1; i <= n; ++i) v = (v << 8) | p[i];
    return v;
  };
  while (p < end) {
    const unsigned char c = *p;
    uint64_t head = 1, len = 0;
    bool text = false;
    if (c >= 0xa0 && c <= 0xbf) {
      text = true;
      len = c & 31;
    } else if ((c >= 0x80 && c <= 0x9f) || c == 0xc0 || c == 0xc2 || c == 0xc3) {
      // an object's or list's head, nil, a boolean
    } else if (c == 0xcb) {
      head = 9;
    } else if (c >= 0xd9 && c <= 0xdb) {
      text = true;
      head = 1 + (uint64_t{1} << (c - 0xd9));
      if (static_cast<uint64_t>(end - p) < head) return;
      len = big(head - 1);
    } else if (c == 0xdc || c == 0xde) {
      head = 3;
    } else if (c == 0xdd || c == 0xdf) {
      head = 5;
    } else {
      return;
    }
    if (static_cast<uint64_t>(end - p) < head + len) return;
    if (text && len > 0) fn(std::string_view(reinterpret_cast<const char*>(p + head), len));
    p += head + len;
  }
}

}  // namespace

void BlockWords::Add(const DumpRecord& rec, std::vector<uint64_t>* out) {
  TextWords words{out, seen_, rec.bytes};
  // The texts' slots are worked out some dozens at a time before any is looked at, so
  // that the looks do not wait on each other's arithmetic.
  constexpr size_t kBatch = 32;
  TextWords::Met batch[kBatch];
  size_t held = 0;
  auto flush = [&] {
    for (size_t i = 0; i < held; ++i) words.add(batch[i]);
    held = 0;
  };
  auto take = [&](std::string_view text) {
    if (text.empty()) return;  // no words
    batch[held++] = TextWords::met(text);
    if (held == kBatch) flush();
  };
  take(rec.tid);
  take(rec.time);
  forEachText(rec.message, take);
  flush();
}

void BlockWords::Clear() { std::fill(seen_.begin(), seen_.end(), Slot{}); }

namespace {

// Which fields of the matches a walked "ms" holds with one of their values. A value
// belongs to the key of the entry it is, or of the list it stands in.
struct FieldSearch {
  const std::vector<FieldMatch>& matches;
  std::vector<bool> found;               // by match
  std::vector<std::string_view> owners;  // of the open lists and objects ("" for objects)
  std::vector<bool> isList;
  std::string_view key;  // of the entry whose value comes next

  void Visit(const MsgpackReader::Form& f) {
    const std::string_view owner = !isList.empty() && isList.back() ? owners.back() : key;
    if (f.kind == MsgpackReader::Kind::kList || f.kind == MsgpackReader::Kind::kObject) {
      owners.push_back(owner);
      isList.push_back(f.kind == MsgpackReader::Kind::kList);
      return;
    }
    if (owners.empty()) return;  // a top value that is no object: no fields
    for (size_t i = 0; i < matches.size(); ++i) {
      if (found[i] || matches[i].field != owner) continue;
      found[i] = valueIs(f, matches[i].value, matches[i].number);
    }
  }
  void Key(uint32_t, std::string_view k) { key = k; }
  void Element(uint32_t) {}
  void Close(const MsgpackReader::Form&) {
    owners.pop_back();
    isList.pop_back();
  }

  static bool valueIs(const MsgpackReader::Form& f, const std::string& value,
                      const std::optional<double>& number) {
    if (f.kind == MsgpackReader::Kind::kText) return f.text == value;
    return f.kind == MsgpackReader::Kind::kFloat && number && *number == f.number;
  }
};

}  // namespace

bool IsWordByte(unsigned char c) { return kWordBytes[c]; }

uint64_t WordHash(std::string_view word) { return foldedHash(word.data(), word.size()); }

GrepPattern GrepPattern::Of(std::string_view text, bool ignoreCase) {
  GrepPattern p;
  p.text = ignoreCase ? foldCase(text) : std::string(text);
  p.ignoreCase = ignoreCase;

  p.singleWord = !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return IsWordByte(static_cast<unsigned char>(c));
  });
  return p;
}

namespace {

// Whether the pattern stands at h, its first and last bytes known to match.
inline bool middleMatches(const char* h, const std::string& p, bool ignoreCase) {
  if (!ignoreCase) return std::memcmp(h + 1, p.data() + 1, p.size() - 2) == 0;
  for (size_t k = 1; k + 1 < p.size(); ++k) {
    if (fold(h[k]) != static_cast<unsigned char>(p[k])) return false;
  }
  return true;
}

#if defined(__x86_64__)
// The places from at on, 32 at a time, where the first and the last byte of the pattern
// (folded when ignoreCase) both stand: a bit each, from the lowest. AVX2 only: callers
// ask the processor first.
__attribute__((target("avx2"))) __m256i fold32(__m256i x) {
  const __m256i upper = _mm256_and_si256(_mm256_cmpgt_epi8(x, _mm256_set1_epi8('A' - 1)),
                                         _mm256_cmpgt_epi8(_mm256_set1_epi8('Z' + 1), x));
  return _mm256_or_si256(x, _mm256_and_si256(upper, _mm256_set1_epi8(0x20)));
}

// The 32 places from q on where the pattern's first, middle and last bytes (given in
// first, middle and last, folded when ignoreCase) all stand: a bit each, from the lowest.
__attribute__((target("avx2"))) inline uint32_t step32(const char* q, const std::string& p,
                                                       __m256i first, __m256i middle, __m256i last,
                                                       bool ignoreCase) {
  const size_t n = p.size();
  __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q));
  __m256i m = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q + n / 2));
  __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q + n - 1));
  if (ignoreCase) {
    a = fold32(a);
    m = fold32(m);
    b = fold32(b);
  }
  const __m256i hit =
      _mm256_and_si256(_mm256_and_si256(_mm256_cmpeq_epi8(a, first), _mm256_cmpeq_epi8(m, middle)),
                       _mm256_cmpeq_epi8(b, last));
  return static_cast<uint32_t>(_mm256_movemask_epi8(hit));
}

// The pattern's first place in h from *at on, looking 32 places at a time where its
// first, middle and last bytes (folded when ignoreCase) all stand; npos when none, *at
// then where the places left are too few for a whole step. AVX2 only: callers ask the
// processor first.
__attribute__((target("avx2"))) size_t findAvx2(const char* h, size_t size, size_t* at,
                                                const std::string& p, bool ignoreCase) {
  const size_t n = p.size();
  const __m256i first = _mm256_set1_epi8(p[0]), middle = _mm256_set1_epi8(p[n / 2]),
                last = _mm256_set1_epi8(p[n - 1]);
  for (; *at + n - 1 + 32 <= size; *at += 32) {
    for (uint32_t mask = step32(h + *at, p, first, middle, last, ignoreCase); mask != 0;
         mask &= mask - 1) {
      const size_t i = *at + static_cast<size_t>(__builtin_ctz(mask));
      if (middleMatches(h + i, p, ignoreCase)) return i;
    }
  }
  return std::string_view::npos;
}

// The places from at on that findAvx2 left, fewer than 32, in one more step that ends
// at the last place, its bits for places before at dropped. Needs n - 1 + 32 <= size.
__attribute__((target("avx2"))) size_t findAvx2Tail(const char* h, size_t size, size_t at,
                                                    const std::string& p, bool ignoreCase) {
  const size_t n = p.size();
  if (at + n > size) return std::string_view::npos;
  const size_t step = size - n + 1 - 32;
  uint32_t mask = step32(h + step, p, _mm256_set1_epi8(p[0]), _mm256_set1_epi8(p[n / 2]),
                         _mm256_set1_epi8(p[n - 1]), ignoreCase);
  mask &= ~uint32_t{0} << (at - step);  // places before at were looked at
  for (; mask != 0; mask &= mask - 1) {
    const size_t i = step + static_cast<size_t>(__builtin_ctz(mask));
    if (middleMatches(h + i, p, ignoreCase)) return i;
  }
  return std::string_view::npos;
}

const bool kHaveAvx2 = __builtin_cpu_supports("avx2");
#endif

#if defined(__SSE2__)
// Sixteen bytes with ASCII capitals made small.
inline __m128i foldSixteen(__m128i x) {
  const __m128i upper = _mm_and_si128(_mm_cmpgt_epi8(x, _mm_set1_epi8('A' - 1)),
                                      _mm_cmplt_epi8(x, _mm_set1_epi8('Z' + 1)));
  return _mm_or_si128(x, _mm_and_si128(upper, _mm_set1_epi8(0x20)));
}
#endif

}  // namespace

size_t GrepPattern::Find(std::string_view haystack, size_t from) const {
  const size_t n = text.size();
  if (n == 0) return from <= haystack.size() ? from : std::string_view::npos;
  if (from > haystack.size() || haystack.size() - from < n) return std::string_view::npos;
  const char* const h = haystack.data();
  const size_t size = haystack.size();
  const auto first = static_cast<unsigned char>(text[0]);
  const auto last = static_cast<unsigned char>(text[n - 1]);
  size_t at = from;
  if (n == 1) {
    for (; at < size; ++at) {
      if ((ignoreCase ? fold(h[at]) : static_cast<unsigned char>(h[at])) == first) return at;
    }
    return std::string_view::npos;
  }
#if defined(__x86_64__)
  if (kHaveAvx2) {
    if (const size_t i = findAvx2(h, size, &at, text, ignoreCase); i != std::string_view::npos) {
      return i;
    }
    if (size >= n - 1 + 32) return findAvx2Tail(h, size, at, text, ignoreCase);
  }
#endif
#if defined(__SSE2__)
  // Sixteen places at a time: where the first and the last byte both match, the middle
  // is compared.
  const __m128i wantFirst = _mm_set1_epi8(static_cast<char>(first));
  const __m128i wantLast = _mm_set1_epi8(static_cast<char>(last));
  for (; at + n - 1 + 16 <= size; at += 16) {
    __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(h + at));
    __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(h + at + n - 1));
    if (ignoreCase) {
      a = foldSixteen(a);
      b = foldSixteen(b);
    }
    unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(
        _mm_and_si128(_mm_cmpeq_epi8(a, wantFirst), _mm_cmpeq_epi8(b, wantLast))));
    while (mask != 0) {
      const size_t i = at + static_cast<size_t>(__builtin_ctz(mask));
      if (middleMatches(h + i, text, ignoreCase)) return i;
      mask &= mask - 1;
    }
  }
#endif
  for (; at + n <= size; ++at) {
    const unsigned char a = ignoreCase ? fold(h[at]) : static_cast<unsigned char>(h[at]);
    const unsigned char b =
        ignoreCase ? fold(h[at + n - 1]) : static_cast<unsigned char>(h[at + n - 1]);
    if (a == first && b == last && middleMatches(h + at, text, ignoreCase)) return at;
  }
  return std::string_view::npos;
}

bool GrepPattern::FoundIn(std::string_view haystack) const {
  for (size_t at = Find(haystack); at != std::string_view::npos; at = Find(haystack, at + 1)) {
    if (!singleWord) return true;
    const size_t end = at + text.size();
    if ((at == 0 || !IsWordByte(static_cast<unsigned char>(haystack[at - 1]))) &&
        (end == haystack.size() || !IsWordByte(static_cast<unsigned char>(haystack[end])))) {
      return true;
    }
  }
  return false;
}

std::vector<uint64_t> GrepPattern::IndexWords() const {
  std::vector<uint64_t> hashes;
  if (singleWord) {
    if (indexedWord(text)) hashes.push_back(WordHash(text));
    return hashes;
  }
  // A word at either end of the pattern may be the tail or head of a longer one.
  const char* const begin = text.data();
  const char* const end = begin + text.size();
  forEachWord(text, [&](const char* w, size_t len, bool notDigits) {
    if (w > begin && w + len < end && notDigits) hashes.push_back(foldedHash(w, len));
  });
  return hashes;
}

bool GrepMatches(const DumpRecord& rec, const std::vector<GrepPattern>& patterns) {
  for (const GrepPattern& p : patterns) {
    // One look at the pair's bytes first: most records hold the pattern nowhere.
    if (!rec.bytes.empty() && p.Find(rec.bytes) == std::string_view::npos) continue;
    if (p.FoundIn(rec.tid) || p.FoundIn(rec.time)) return true;
    if (rec.message.empty() || p.Find(rec.message) == std::string::npos) {
      continue;
    }
    // The bytes are there; they may still span two texts or lie in a length or a number.
    MsgpackReader in(rec.message.data(), rec.message.size());
    TextSearch search{p};
    (void)in.Walk(search);  // checked when the pair was parsed
    if (search.found) return true;
  }
  return false;
}

FieldMatch::FieldMatch(std::string f, std::string v)
    : field(std::move(f)), value(std::move(v)), number(numberOf(value)) {}

bool FieldMatch::Parse(std::string_view arg, FieldMatch* out) {
  const size_t eq = arg.find('=');
  if (eq == std::string_view::npos || eq == 0) return false;
  *out = FieldMatch(std::string(arg.substr(0, eq)), std::string(arg.substr(eq + 1)));
  return true;
}

std::vector<uint64_t> FieldMatch::IndexWords() const {
  std::vector<uint64_t> hashes;
  // A value that reads as a number may match a number, which is no text the index keeps.
  if (number) return hashes;
  addWords(value, &hashes);
  return hashes;
}

bool FieldsMatch(const DumpRecord& rec, const std::vector<FieldMatch>& matches) {
  if (matches.empty()) return true;
  if (rec.message.empty()) return false;
  // The bytes first: a text value stands in them whole, and most records hold none; a
  // number may be written in any form.
  if (!everyFieldHolds(matches, [&](size_t k) {
        return matches[k].number ||
               ::memmem(rec.message.data(), rec.message.size(), matches[k].value.data(),
                        matches[k].value.size()) != nullptr;
      })) {
    return false;
  }
  FieldSearch search{matches, std::vector<bool>(matches.size(), false), {}, {}, {}};
  MsgpackReader in(rec.message.data(), rec.message.size());
  (void)in.Walk(search);  // checked when the pair was parsed
  return everyFieldHolds(matches, [&](size_t k) { return search.found[k]; });
}

void RecordWordHashes(const DumpRecord& rec, std::vector<uint64_t>* out) {
  addWords(rec.tid, out);
  addWords(rec.time, out);
  if (rec.message.empty()) return;
  MsgpackReader in(rec.message.data(), rec.message.size());
  WordCollector words{out};
  (void)in.Walk(words);  // checked when the pair was parsed
}

}  // namespace vardok
