#include "tool/vardok-dump/record_words.h"

#include <string.h>

#include <algorithm>
#include <array>
#include <cstdlib>

#include "common/msgpack_form.h"
#include "tool/vardok-dump/search_index.h"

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

// The first place of needle in haystack at or after from, ASCII letters folded when fold
// is set (needle is folded already), or npos.
size_t find(std::string_view haystack, std::string_view needle, size_t from, bool folded) {
  if (needle.empty()) return from <= haystack.size() ? from : std::string_view::npos;
  if (from >= haystack.size() || haystack.size() - from < needle.size()) {
    return std::string_view::npos;
  }
  if (!folded) {
    const void* at =
        ::memmem(haystack.data() + from, haystack.size() - from, needle.data(), needle.size());
    return at == nullptr ? std::string_view::npos
                         : static_cast<size_t>(static_cast<const char*>(at) - haystack.data());
  }
  const unsigned char first = static_cast<unsigned char>(needle[0]);
  const unsigned char upper =
      first >= 'a' && first <= 'z' ? static_cast<unsigned char>(first - ('a' - 'A')) : first;
  const size_t last = haystack.size() - needle.size();
  for (size_t i = from; i <= last; ++i) {
    const unsigned char c = static_cast<unsigned char>(haystack[i]);
    if (c != first && c != upper) continue;
    size_t k = 1;
    while (k < needle.size() && fold(haystack[i + k]) == static_cast<unsigned char>(needle[k])) ++k;
    if (k == needle.size()) return i;
  }
  return std::string_view::npos;
}

template <typename Fn>
void forEachWord(std::string_view text, Fn&& fn) {
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && !IsWordByte(static_cast<unsigned char>(text[i]))) ++i;
    const size_t start = i;
    while (i < text.size() && IsWordByte(static_cast<unsigned char>(text[i]))) ++i;
    if (i > start) fn(text.substr(start, i - start));
  }
}

void addWords(std::string_view text, std::vector<uint64_t>* out) {
  forEachWord(text, [&](std::string_view w) {
    if (IndexedWord(w)) out->push_back(WordHash(w));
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
      found[i] = valueIs(f, matches[i].value);
    }
  }
  void Key(uint32_t, std::string_view k) { key = k; }
  void Element(uint32_t) {}
  void Close(const MsgpackReader::Form&) {
    owners.pop_back();
    isList.pop_back();
  }

  static bool valueIs(const MsgpackReader::Form& f, const std::string& value) {
    if (f.kind == MsgpackReader::Kind::kText) return f.text == value;
    if (f.kind != MsgpackReader::Kind::kFloat || value.empty()) return false;
    char* end = nullptr;
    const double v = std::strtod(value.c_str(), &end);
    return end == value.c_str() + value.size() && v == f.number;
  }
};

}  // namespace

bool IsWordByte(unsigned char c) { return kWordBytes[c]; }

std::string FoldCase(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(fold(c));
  return out;
}

bool IndexedWord(std::string_view word) {
  return !word.empty() &&
         std::any_of(word.begin(), word.end(), [](char c) { return c < '0' || c > '9'; });
}

uint64_t WordHash(std::string_view word) {
  char small[64];
  if (word.size() <= sizeof small) {
    for (size_t i = 0; i < word.size(); ++i) small[i] = static_cast<char>(fold(word[i]));
    return TidFilter::Hash(std::string_view(small, word.size()));
  }
  return TidFilter::Hash(FoldCase(word));
}

GrepPattern GrepPattern::Of(std::string_view text, bool ignoreCase) {
  GrepPattern p;
  p.text = ignoreCase ? FoldCase(text) : std::string(text);
  p.ignoreCase = ignoreCase;
  p.singleWord = !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return IsWordByte(static_cast<unsigned char>(c));
  });
  return p;
}

bool GrepPattern::FoundIn(std::string_view haystack) const {
  for (size_t at = find(haystack, text, 0, ignoreCase); at != std::string_view::npos;
       at = find(haystack, text, at + 1, ignoreCase)) {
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
    if (IndexedWord(text)) hashes.push_back(WordHash(text));
    return hashes;
  }
  // A word at either end of the pattern may be the tail or head of a longer one.
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && !IsWordByte(static_cast<unsigned char>(text[i]))) ++i;
    const size_t start = i;
    while (i < text.size() && IsWordByte(static_cast<unsigned char>(text[i]))) ++i;
    const std::string_view w = std::string_view(text).substr(start, i - start);
    if (start > 0 && i < text.size() && IndexedWord(w)) hashes.push_back(WordHash(w));
  }
  return hashes;
}

bool GrepMatches(const DumpRecord& rec, const std::vector<GrepPattern>& patterns) {
  for (const GrepPattern& p : patterns) {
    if (p.FoundIn(rec.tid) || p.FoundIn(rec.time)) return true;
    if (rec.message.empty() || find(rec.message, p.text, 0, p.ignoreCase) == std::string::npos) {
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

bool FieldMatch::Parse(std::string_view arg, FieldMatch* out) {
  const size_t eq = arg.find('=');
  if (eq == std::string_view::npos || eq == 0) return false;
  out->field = std::string(arg.substr(0, eq));
  out->value = std::string(arg.substr(eq + 1));
  return true;
}

std::vector<uint64_t> FieldMatch::IndexWords() const {
  std::vector<uint64_t> hashes;
  addWords(value, &hashes);
  return hashes;
}

bool FieldsMatch(const DumpRecord& rec, const std::vector<FieldMatch>& matches) {
  if (matches.empty()) return true;
  if (rec.message.empty()) return false;
  FieldSearch search{matches, std::vector<bool>(matches.size(), false), {}, {}, {}};
  MsgpackReader in(rec.message.data(), rec.message.size());
  (void)in.Walk(search);  // checked when the pair was parsed
  // Every field must be found with one of its values.
  for (size_t i = 0; i < matches.size(); ++i) {
    if (search.found[i]) continue;
    bool other = false;
    for (size_t k = 0; k < matches.size() && !other; ++k) {
      other = search.found[k] && matches[k].field == matches[i].field;
    }
    if (!other) return false;
  }
  return true;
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
