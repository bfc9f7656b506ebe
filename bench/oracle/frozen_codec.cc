// The frozen reference decoder; see frozen_codec.h. It differs from the decoder it copies
// only in its namespace and in leaving out the shared budget of large bodies and the
// hand-back of their memory, which change no result.
#include "bench/oracle/frozen_codec.h"

#include <simdjson.h>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

#include "common/json_text.h"
#include "common/large_bodies.h"
#include "common/msgpack_form.h"

namespace vardok::bench::frozen {

using commonpkg::AppendInputExcerpt;
using commonpkg::Bytes;
using commonpkg::ContainerHeaderSize;
using commonpkg::Error;
using commonpkg::EscapeFault;
using commonpkg::IsJsonNumber;
using commonpkg::kDecodePadding;
using commonpkg::kWorkingSize;
using commonpkg::MsgdumpLog;
using commonpkg::MsgdumpMessage;
using commonpkg::MsgpackReader;
using commonpkg::PutContainerHeader;
using commonpkg::PutText;
using commonpkg::PutTextHeader;
using commonpkg::RepairJsonStrings;
using commonpkg::TextHeaderSize;
using commonpkg::UnescapeJsonString;

namespace {

// ---- Member names ----------------------------------------------------------------------

bool FoldEquals(std::string_view key, std::string_view target) {
  size_t i = 0;
  for (char t : target) {
    if (i >= key.size()) return false;
    const char c = key[i];
    if (c == t || (c >= 'A' && c <= 'Z' && c + ('a' - 'A') == t)) {
      ++i;
    } else if (t == 's' && key.substr(i, 2) == "\xc5\xbf") {
      i += 2;
    } else if (t == 'k' && key.substr(i, 3) == "\xe2\x84\xaa") {
      i += 3;
    } else {
      return false;
    }
  }
  return i == key.size();
}

enum class RecordField { kNone, kTid, kTime, kFrom, kTo, kPorc, kMessage };

RecordField SelectRecordField(std::string_view key) {
  static constexpr std::pair<std::string_view, RecordField> kFields[] = {
      {"t", RecordField::kTid}, {"tm", RecordField::kTime}, {"fr", RecordField::kFrom},
      {"to", RecordField::kTo}, {"pc", RecordField::kPorc}, {"ms", RecordField::kMessage}};
  // The exact names, without a loop: every record carries them.
  if (key.size() == 1) {
    if (key[0] == 't') return RecordField::kTid;
  } else if (key.size() == 2) {
    const unsigned pair =
        static_cast<unsigned char>(key[0]) << 8 | static_cast<unsigned char>(key[1]);
    switch (pair) {
      case 't' << 8 | 'm':
        return RecordField::kTime;
      case 'f' << 8 | 'r':
        return RecordField::kFrom;
      case 't' << 8 | 'o':
        return RecordField::kTo;
      case 'p' << 8 | 'c':
        return RecordField::kPorc;
      case 'm' << 8 | 's':
        return RecordField::kMessage;
      default:
        break;
    }
  }
  for (const auto& [name, field] : kFields) {
    if (FoldEquals(key, name)) return field;
  }
  return RecordField::kNone;
}

// ---- Repeated keys ---------------------------------------------------------------------

uint64_t KeyHash(std::string_view key, bool padded) {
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

// Up to this many entries, repeated keys are found by comparing each pair; above it, by
// sorting.
constexpr size_t kPairwiseEntries = 32;

// Drops the earlier entries of repeated keys from the object whose entries run from
// filter.byteBase to the end of *b (as the codec encoded them), moving the rest down.
// Returns the number of entries left.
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

// The number of entries of the object once its repeated keys are dropped.
size_t FinishObject(const KeyFilter& filter, Bytes* b, KeyScratch* scratch) {
  if (!filter.mayRepeat) return filter.count;
  return DropRepeatedKeys(filter, b, scratch);
}

// ---- The decoder -----------------------------------------------------------------------

namespace od = simdjson::ondemand;

static_assert(kDecodePadding >= simdjson::SIMDJSON_PADDING);

// Nesting allowed inside "ms", counted from the "ms" object itself. Deeper input is
// refused instead of recursing further.
constexpr int kMaxNesting = 512;

// ---- JSON text pieces ------------------------------------------------------------------

std::string_view trimRight(std::string_view s) {
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

// The content of the string whose opening quote stands just before p, when it holds no
// escape. Reads whole blocks past the closing quote: the input is padded and stage 1 saw
// the string closed, so the reads stay within the buffer.
bool plainString(const char* p, std::string_view* content) {
#ifdef __SSE2__
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  for (size_t i = 0;; i += 16) {
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const unsigned hit = static_cast<unsigned>(_mm_movemask_epi8(
        _mm_or_si128(_mm_cmpeq_epi8(block, quote), _mm_cmpeq_epi8(block, backslash))));
    if (hit != 0) {
      const size_t at = i + static_cast<size_t>(__builtin_ctz(hit));
      if (p[at] == '\\') return false;
      *content = std::string_view(p, at);
      return true;
    }
  }
#else
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  constexpr uint64_t kHigh = 0x8080808080808080ull;
  for (size_t i = 0;; i += 8) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    const uint64_t q = w ^ (kOnes * '"');
    const uint64_t b = w ^ (kOnes * '\\');
    // The lowest marked byte is always a true match: false marks only follow one.
    const uint64_t hit = (((q - kOnes) & ~q) | ((b - kOnes) & ~b)) & kHigh;
    if (hit != 0) {
      const size_t at = i + static_cast<size_t>(__builtin_ctzll(hit)) / 8;
      if (p[at] == '\\') return false;
      *content = std::string_view(p, at);
      return true;
    }
  }
#endif
}

// Appends a text whose bytes may be read up to 15 bytes past their end (they lie in the
// padded input).
void putPaddedText(Bytes* b, std::string_view s) {
  char* p = b->grow(TextHeaderSize(s.size()) + s.size());
  p = PutTextHeader(p, s.size());
  for (size_t i = 0; i < s.size(); i += 16) std::memcpy(p + i, s.data() + i, 16);
}

// The content of a string token as the iterator shows it: from the opening quote, maybe
// followed by white space.
std::string_view stringContent(std::string_view token) {
  token = trimRight(token);
  return token.substr(1, token.size() - 2);
}

// The content of a raw key: from after the opening quote to the closing one.
std::string_view keyContent(const char* p) {
  size_t n = 0;
  while (p[n] != '"') n += p[n] == '\\' ? 2 : 1;
  return {p, n};
}

// text followed by an excerpt of the input it quotes.
std::string quoting(std::string_view text, std::string_view input) {
  std::string out(text);
  AppendInputExcerpt(input, &out);
  return out;
}

std::string_view kindName(od::json_type t) {
  switch (t) {
    case od::json_type::array:
      return "array";
    case od::json_type::object:
      return "object";
    case od::json_type::number:
      return "number";
    case od::json_type::string:
      return "string";
    case od::json_type::boolean:
      return "bool";
    case od::json_type::null:
      return "null";
  }
  return "value";
}

// Per-thread state reused from one body to the next.
struct Scratch {
  od::parser parser;
  std::unique_ptr<char[]> padded;
  size_t paddedCap = 0;
  std::string repaired;
  std::string text;  // unescaped strings
  Bytes ms;          // the current record's "ms" entries
  KeyScratch keys;   // an object's entries, while its repeated keys are found

  // Frees each buffer that grew beyond the working size.
  void releaseLarge() {
    if (parser.capacity() > kWorkingSize) parser = od::parser();
    if (paddedCap > kWorkingSize + kDecodePadding) {
      padded.reset();
      paddedCap = 0;
    }
    if (repaired.capacity() > kWorkingSize) std::string().swap(repaired);
    if (text.capacity() > kWorkingSize) std::string().swap(text);
    if (ms.capacity() > kWorkingSize) ms.release();
    if (keys.entries.capacity() * sizeof(KeyEntry) > kWorkingSize) keys = KeyScratch();
    if (keys.order.capacity() * sizeof(uint32_t) > kWorkingSize) keys = KeyScratch();
  }
};

class Decoder {
 public:
  explicit Decoder(Scratch* s) : s_(s) {}

  Error Run(std::string_view text, od::document& doc, std::vector<MsgdumpLog>* out);

 private:
  // Each returns false on malformed JSON, after setting syntax_; type errors only set
  // typeError_ and decoding goes on.
  bool decodeRecord(od::value v, MsgdumpLog* rec);
  bool decodeText(od::value v, od::json_type t, std::string_view name, std::string* field);
  bool decodeUint(od::value v, od::json_type t, std::string_view name, uint32_t max,
                  uint32_t* field);
  bool decodeMessage(od::value v, od::json_type t, bool* present, KeyFilter* level);
  bool encodeValue(od::value v, od::json_type t, int depth);
  bool encodeEntries(od::object obj, int depth, KeyFilter* level);
  bool encodeText(const char* raw);
  // The content of the string starting at raw (after its quote), escapes resolved; it
  // stays valid until the next string is read. False on an invalid escape.
  bool readString(const char* raw, std::string_view* content);
  bool validate(od::value v, int depth);
  bool validateText(std::string_view token);

  bool syntax(std::string_view what);
  bool syntax(simdjson::error_code code) { return syntax(simdjson::error_message(code)); }
  void typeError(std::string text) {
    if (typeError_.ok()) typeError_ = Error::Text(std::move(text));
  }
  void wrongType(od::json_type t, std::string_view target) {
    typeError(
        std::string("cannot decode JSON ").append(kindName(t)).append(" into ").append(target));
  }

  Scratch* s_;
  Error syntax_;
  Error typeError_;
};

bool Decoder::syntax(std::string_view what) {
  syntax_ = Error::Text(std::string("malformed JSON: ").append(what));
  return false;
}

Error Decoder::Run(std::string_view text, od::document& doc, std::vector<MsgdumpLog>* out) {
  od::json_type t;
  if (auto e = doc.type().get(t); e)
    return Error::Text(std::string("malformed JSON: ") + simdjson::error_message(e));
  if (t == od::json_type::null) {
    // The parser's own check of a null document trips on trailing white space.
    const size_t first = text.find_first_not_of(" \t\n\r");
    if (trimRight(text.substr(first)) != "null")
      return Error::Text("malformed JSON: invalid literal at top level");
    out->clear();
    return Error();
  }
  if (t != od::json_type::array) {
    // Any other top level fails; report a malformed text as such.
    od::value v;
    if (auto e = doc.get_value().get(v); e)
      return Error::Text(std::string("malformed JSON: ") + simdjson::error_message(e));
    if (!validate(v, 0)) return syntax_;
    return Error::Text(
        std::string("cannot decode JSON ").append(kindName(t)).append(" into a list of records"));
  }
  od::array arr;
  if (auto e = doc.get_array().get(arr); e)
    return Error::Text(std::string("malformed JSON: ") + simdjson::error_message(e));
  // Records left in *out from an earlier body are reused, so their texts keep their
  // storage; the surplus is dropped at the end.
  size_t used = 0;
  for (auto element : arr) {
    od::value v;
    if (auto e = element.get(v); e) {
      syntax(e);
      break;
    }
    if (used == out->size()) out->emplace_back();
    if (!decodeRecord(v, &(*out)[used++])) break;
  }
  out->resize(used);
  if (syntax_.ok()) {
    const char* where = nullptr;
    if (doc.current_location().get(where) != simdjson::OUT_OF_BOUNDS)
      syntax("content after the top-level value");
  }
  if (!syntax_.ok()) {
    out->clear();
    return syntax_;
  }
  if (!typeError_.ok()) {
    out->clear();
    return typeError_;
  }
  return Error();
}

bool Decoder::decodeRecord(od::value v, MsgdumpLog* rec) {
  od::json_type t;
  if (auto e = v.type().get(t); e) return syntax(e);
  rec->Tid.clear();
  rec->Time.clear();
  rec->From = 0;
  rec->To = 0;
  rec->Porc = 0;
  if (t == od::json_type::null) {
    rec->Message.reset();
    bool isNull = false;
    if (v.is_null().get(isNull) || !isNull) return syntax("invalid literal");
    return true;
  }
  if (t != od::json_type::object) {
    rec->Message.reset();
    wrongType(t, "a record");
    return validate(v, 0);
  }
  od::object obj;
  if (auto e = v.get_object().get(obj); e) return syntax(e);
  bool msPresent = false;
  s_->ms.clear();
  KeyFilter msLevel{0};
  uint32_t from = 0, to = 0, porc = 0;
  for (auto fieldResult : obj) {
    if (auto e = fieldResult.error(); e) return syntax(e);
    od::field& field = fieldResult.value_unsafe();
    std::string_view key;
    if (!readString(field.key().raw(), &key)) return syntax("invalid escape in object key");
    const RecordField which = SelectRecordField(key);
    od::value value = field.value();
    if (which == RecordField::kNone) {
      if (!validate(value, 0)) return false;
      continue;
    }
    if (auto e = value.type().get(t); e) return syntax(e);
    bool ok = true;
    switch (which) {
      case RecordField::kTid:
        ok = decodeText(value, t, "t", &rec->Tid);
        break;
      case RecordField::kTime:
        ok = decodeText(value, t, "tm", &rec->Time);
        break;
      case RecordField::kFrom:
        ok = decodeUint(value, t, "fr", 0xffff, &from);
        break;
      case RecordField::kTo:
        ok = decodeUint(value, t, "to", 0xffff, &to);
        break;
      case RecordField::kPorc:
        ok = decodeUint(value, t, "pc", 0xff, &porc);
        break;
      case RecordField::kMessage:
        ok = decodeMessage(value, t, &msPresent, &msLevel);
        break;
      case RecordField::kNone:
        break;
    }
    if (!ok) return false;
  }
  rec->From = static_cast<uint16_t>(from);
  rec->To = static_cast<uint16_t>(to);
  rec->Porc = static_cast<uint8_t>(porc);
  if (!msPresent) {
    rec->Message.reset();
  } else {
    MsgdumpMessage& m = rec->Message ? *rec->Message : rec->Message.emplace();
    m.count = static_cast<uint32_t>(FinishObject(msLevel, &s_->ms, &s_->keys));
    m.entries.assign(s_->ms.data(), s_->ms.size());
  }
  return true;
}

bool Decoder::decodeText(od::value v, od::json_type t, std::string_view name, std::string* field) {
  if (t == od::json_type::string) {
    od::raw_json_string raw;
    if (auto e = v.get_raw_json_string().get(raw); e) return syntax(e);
    std::string_view content;
    if (!readString(raw.raw(), &content)) return syntax("invalid escape in string");
    field->assign(content);
    return true;
  }
  if (t == od::json_type::null) {
    bool isNull = false;
    if (v.is_null().get(isNull) || !isNull) return syntax("invalid literal");
    return true;
  }
  wrongType(t, std::string("text field \"").append(name).append("\""));
  return validate(v, 0);
}

bool Decoder::decodeUint(od::value v, od::json_type t, std::string_view name, uint32_t max,
                         uint32_t* field) {
  auto target = [&] {
    return std::string("field \"").append(name).append(max == 0xff ? "\" (uint8)" : "\" (uint16)");
  };
  if (t == od::json_type::number) {
    const std::string_view token = trimRight(v.raw_json_token());
    uint32_t value = 0;
    bool plain = !token.empty() && token.size() <= 6;
    for (char c : token) {
      if (c < '0' || c > '9') {
        plain = false;
        break;
      }
      value = value * 10 + static_cast<uint32_t>(c - '0');
    }
    // Short runs of digits are numbers unless they start with a zero; anything else is
    // checked against the grammar.
    if (!(plain && (token.size() == 1 || token[0] != '0')) && !IsJsonNumber(token)) {
      return syntax(quoting("invalid number ", token));
    }
    if (!plain || value > max) {
      typeError(quoting("cannot decode JSON number ", token).append(" into ").append(target()));
      return true;
    }
    *field = value;
    return true;
  }
  if (t == od::json_type::null) {
    bool isNull = false;
    if (v.is_null().get(isNull) || !isNull) return syntax("invalid literal");
    return true;
  }
  wrongType(t, target());
  return validate(v, 0);
}

bool Decoder::decodeMessage(od::value v, od::json_type t, bool* present, KeyFilter* level) {
  if (t == od::json_type::null) {
    bool isNull = false;
    if (v.is_null().get(isNull) || !isNull) return syntax("invalid literal");
    *present = false;
    s_->ms.clear();
    *level = KeyFilter{0};
    return true;
  }
  if (t != od::json_type::object) {
    wrongType(t, "field \"ms\" (object)");
    return validate(v, 0);
  }
  od::object obj;
  if (auto e = v.get_object().get(obj); e) return syntax(e);
  // A second "ms" object adds its entries to those of the first.
  *present = true;
  return encodeEntries(obj, 0, level);
}

bool Decoder::readString(const char* raw, std::string_view* content) {
  if (plainString(raw, content)) return true;
  if (UnescapeJsonString(keyContent(raw), &s_->text) != EscapeFault::kNone) return false;
  *content = s_->text;
  return true;
}

bool Decoder::encodeText(const char* raw) {
  std::string_view content;
  if (plainString(raw, &content)) {
    putPaddedText(&s_->ms, content);
    return true;
  }
  if (UnescapeJsonString(keyContent(raw), &s_->text) != EscapeFault::kNone)
    return syntax("invalid escape in string");
  PutText(s_->ms.grow(TextHeaderSize(s_->text.size()) + s_->text.size()), s_->text);
  return true;
}

bool Decoder::encodeValue(od::value v, od::json_type t, int depth) {
  Bytes& b = s_->ms;
  switch (t) {
    case od::json_type::string: {
      // Taking the string moves the iterator past it, which is cheaper than leaving it
      // to be skipped.
      od::raw_json_string raw;
      if (auto e = v.get_raw_json_string().get(raw); e) return syntax(e);
      return encodeText(raw.raw());
    }
    case od::json_type::number: {
      double d = 0;
      if (v.get_double().get(d)) {
        const std::string_view token = trimRight(v.raw_json_token());
        if (!IsJsonNumber(token)) return syntax(quoting("invalid number ", token));
        typeError(quoting("cannot decode JSON number ", token).append(" into a 64-bit float"));
        *b.grow(1) = static_cast<char>(0xc0);
        return true;
      }
      uint64_t bits;
      std::memcpy(&bits, &d, 8);
      char* p = b.grow(9);
      p[0] = static_cast<char>(0xcb);
      bits = __builtin_bswap64(bits);  // most significant byte first
      std::memcpy(p + 1, &bits, 8);
      return true;
    }
    case od::json_type::boolean: {
      bool value = false;
      if (auto e = v.get_bool().get(value); e) return syntax("invalid literal");
      *b.grow(1) = static_cast<char>(value ? 0xc3 : 0xc2);
      return true;
    }
    case od::json_type::null: {
      bool isNull = false;
      if (v.is_null().get(isNull) || !isNull) return syntax("invalid literal");
      *b.grow(1) = static_cast<char>(0xc0);
      return true;
    }
    case od::json_type::array: {
      if (depth >= kMaxNesting) return syntax("nesting too deep");
      od::array arr;
      if (auto e = v.get_array().get(arr); e) return syntax(e);
      const size_t headerPos = b.size();
      b.grow(1);
      size_t count = 0;
      for (auto element : arr) {
        od::value ev;
        if (auto e = element.get(ev); e) return syntax(e);
        od::json_type et;
        if (auto e = ev.type().get(et); e) return syntax(e);
        if (!encodeValue(ev, et, depth + 1)) return false;
        ++count;
      }
      const size_t headerSize = ContainerHeaderSize(count);
      if (headerSize > 1) b.insertGap(headerPos + 1, headerSize - 1);
      PutContainerHeader(b.data() + headerPos, count, false);
      return true;
    }
    case od::json_type::object: {
      if (depth >= kMaxNesting) return syntax("nesting too deep");
      od::object obj;
      if (auto e = v.get_object().get(obj); e) return syntax(e);
      const size_t headerPos = b.size();
      b.grow(1);
      KeyFilter level{b.size()};
      if (!encodeEntries(obj, depth + 1, &level)) return false;
      const size_t count = FinishObject(level, &b, &s_->keys);
      const size_t headerSize = ContainerHeaderSize(count);
      if (headerSize > 1) b.insertGap(headerPos + 1, headerSize - 1);
      PutContainerHeader(b.data() + headerPos, count, true);
      return true;
    }
  }
  return syntax("unknown value");
}

bool Decoder::encodeEntries(od::object obj, int depth, KeyFilter* level) {
  Bytes& b = s_->ms;
  for (auto fieldResult : obj) {
    od::field field;
    if (auto e = std::move(fieldResult).get(field); e) return syntax(e);
    const char* raw = field.key().raw();
    std::string_view key;
    const bool padded = plainString(raw, &key);
    if (padded) {
      putPaddedText(&b, key);
    } else {
      if (UnescapeJsonString(keyContent(raw), &s_->text) != EscapeFault::kNone)
        return syntax("invalid escape in object key");
      key = s_->text;
      PutText(b.grow(TextHeaderSize(key.size()) + key.size()), key);
    }
    level->addKey(KeyHash(key, padded));
    od::value value = field.value();
    // Texts are most values; they skip the general path.
    od::json_type t;
    if (auto e = value.type().get(t); e) return syntax(e);
    if (t == od::json_type::string) {
      od::raw_json_string text;
      if (auto e = value.get_raw_json_string().get(text); e) return syntax(e);
      if (!encodeText(text.raw())) return false;
      continue;
    }
    if (!encodeValue(value, t, depth)) return false;
  }
  return true;
}

bool Decoder::validateText(std::string_view token) {
  const std::string_view content = stringContent(token);
  if (content.find('\\') != std::string_view::npos &&
      UnescapeJsonString(content, &s_->text) != EscapeFault::kNone) {
    return syntax("invalid escape in string");
  }
  return true;
}

bool Decoder::validate(od::value v, int depth) {
  od::json_type t;
  if (auto e = v.type().get(t); e) return syntax(e);
  switch (t) {
    case od::json_type::string:
      return validateText(v.raw_json_token());
    case od::json_type::number: {
      const std::string_view token = trimRight(v.raw_json_token());
      if (!IsJsonNumber(token)) return syntax(quoting("invalid number ", token));
      return true;
    }
    case od::json_type::boolean: {
      bool value = false;
      if (v.get_bool().get(value)) return syntax("invalid literal");
      return true;
    }
    case od::json_type::null: {
      bool isNull = false;
      if (v.is_null().get(isNull) || !isNull) return syntax("invalid literal");
      return true;
    }
    case od::json_type::array: {
      if (depth >= kMaxNesting) return syntax("nesting too deep");
      od::array arr;
      if (auto e = v.get_array().get(arr); e) return syntax(e);
      for (auto element : arr) {
        od::value ev;
        if (auto e = element.get(ev); e) return syntax(e);
        if (!validate(ev, depth + 1)) return false;
      }
      return true;
    }
    case od::json_type::object: {
      if (depth >= kMaxNesting) return syntax("nesting too deep");
      od::object obj;
      if (auto e = v.get_object().get(obj); e) return syntax(e);
      for (auto fieldResult : obj) {
        od::field field;
        if (auto e = std::move(fieldResult).get(field); e) return syntax(e);
        const std::string_view key = keyContent(field.key().raw());
        if (key.find('\\') != std::string_view::npos &&
            UnescapeJsonString(key, &s_->text) != EscapeFault::kNone) {
          return syntax("invalid escape in object key");
        }
        if (!validate(field.value(), depth + 1)) return false;
      }
      return true;
    }
  }
  return syntax("unknown value");
}

Scratch& scratch() {
  thread_local Scratch s;
  return s;
}

// Parses text and decodes it: where it lies when readable bytes from text.data() cover
// the parser's padding and the byte after the text is NUL (as a std::string keeps it),
// otherwise from a padded copy. The parser looks at the byte after a literal that ends
// the input, so a cut body's error would otherwise depend on what lies behind it.
Error decodeText(Scratch& s, std::string_view text, size_t readable, std::vector<MsgdumpLog>* out,
                 bool* badUtf8) {
  const size_t need = text.size() + kDecodePadding;
  const char* input = text.data();
  if (readable < need || input[text.size()] != '\0') {
    if (need > s.paddedCap) {
      s.paddedCap = std::max(need, s.paddedCap * 2);
      s.padded.reset(new char[s.paddedCap]);
    }
    if (!text.empty()) std::memcpy(s.padded.get(), text.data(), text.size());
    std::memset(s.padded.get() + text.size(), 0, kDecodePadding);
    input = s.padded.get();
    readable = s.paddedCap;
  }
  od::document doc;
  if (auto e = s.parser.iterate(input, text.size(), readable).get(doc); e) {
    *badUtf8 = e == simdjson::UTF8_ERROR;
    return Error::Text(std::string("malformed JSON: ") + simdjson::error_message(e));
  }
  // Records take a few hundred bytes each; a guess saves most regrowth of the list.
  out->reserve(std::min<size_t>(text.size() / 256 + 1, 4096));
  Decoder decoder(&s);
  return decoder.Run(text, doc, out);
}

}  // namespace

Error DecodeMsgdumpLogs(std::string_view body, std::vector<MsgdumpLog>* out, size_t readable) {
  Scratch& s = scratch();
  bool badUtf8 = false;
  Error err = decodeText(s, body, readable, out, &badUtf8);
  if (badUtf8) {
    // Invalid UTF-8 inside strings is replaced; anywhere else it still fails.
    RepairJsonStrings(body, &s.repaired);
    err = decodeText(s, s.repaired, 0, out, &badUtf8);
  }
  if (!err.ok()) out->clear();
  if (body.size() > kWorkingSize) s.releaseLarge();
  return err;
}

}  // namespace vardok::bench::frozen
