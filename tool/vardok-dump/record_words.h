// The words of a record, as --grep, field matches and the identifier filter of the
// search index see them. A word is a longest run of identifier characters: ASCII letters
// and digits, ". : @ - _ /" (so that a MAC, an IPv4 or IPv6 address, a user name, a
// session id or a path stays one word) and every byte from 0x80 up (UTF-8 letters);
// everything else separates words. Words made of digits alone (counters, times) are not
// indexed. Thread-safe: pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tool/vardok-dump/dump_reader.h"

namespace vardok {

bool IsWordByte(unsigned char c);

// The index's hash of a word: case folded, so that -i lookups use the filter too.
uint64_t WordHash(std::string_view word);

// A --grep pattern. One made of a single word matches a text that holds it as a whole
// word (between the text's ends or separators); any other pattern matches a text that
// holds it anywhere. ignoreCase folds ASCII letters on both sides.
struct GrepPattern {
  std::string text;  // folded when ignoreCase
  bool ignoreCase = false;
  bool singleWord = false;

  static GrepPattern Of(std::string_view text, bool ignoreCase);
  bool FoundIn(std::string_view text) const;
  // The first place of the pattern in haystack at or after from, or npos.
  size_t Find(std::string_view haystack, size_t from = 0) const;
  // Hashes of the words every matching text holds whole (the single word, or the words a
  // pattern holds between two separators); empty when the filter cannot tell.
  std::vector<uint64_t> IndexWords() const;
};

// Whether a pattern occurs in one of the record's texts: "t", "tm" and every key and
// text value inside "ms". The raw bytes are searched first, so a record that cannot match
// costs no decoding.
bool GrepMatches(const DumpRecord& rec, const std::vector<GrepPattern>& patterns);

// FIELD=VALUE: "ms" holds the key FIELD at any depth (an object's entry, or a list under
// it) with exactly the text VALUE, or a number equal to VALUE.
struct FieldMatch {
  FieldMatch() = default;
  FieldMatch(std::string f, std::string v);

  std::string field;
  std::string value;
  // value as a number, when the whole of it reads as one: read once, not per record.
  std::optional<double> number;

  // "User-Name=sub1@isp.example" split at its first "="; false when there is none or
  // the field is empty.
  static bool Parse(std::string_view arg, FieldMatch* out);
  // Hashes of the words every matching value holds; empty when the filter cannot tell.
  std::vector<uint64_t> IndexWords() const;
};

// Whether the record's "ms" holds every field of the matches with one of its values:
// matches of one field are alternatives, of different fields all must hold.
bool FieldsMatch(const DumpRecord& rec, const std::vector<FieldMatch>& matches);

// Appends the hashes of the indexed words of the record's texts (those GrepMatches
// searches) to *out, some more than once.
void RecordWordHashes(const DumpRecord& rec, std::vector<uint64_t>* out);

// RecordWordHashes for the records of one block after another: a text already met since
// the last Clear (keys, and values that recur, as a subscriber's) is not split again, as
// its words are in *out already. Texts of up to 16 bytes are told apart by their bytes,
// longer ones by a 64-bit hash. Not thread-safe.
class BlockWords {
 public:
  void Add(const DumpRecord& rec, std::vector<uint64_t>* out);
  void Clear();

 private:
  friend struct TextWords;
  // A text met: up to 16 bytes, its bytes (lo, the first 8 and hi the last 8, or both
  // in lo); a longer one, its hash in lo. Size 0: a free slot, as empty texts have no
  // words.
  struct Slot {
    uint64_t lo = 0, hi = 0;
    uint32_t size = 0;
  };
  static constexpr size_t kSlots = 2048;
  std::vector<Slot> seen_ = std::vector<Slot>(kSlots);  // direct-mapped
};

}  // namespace vardok
