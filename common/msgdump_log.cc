#include "common/msgdump_log.h"

#include <simdjson.h>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "common/json_text.h"
#include "common/large_bodies.h"
#include "common/msgdump_fields.h"
#include "common/msgdump_scan.h"
#include "common/msgpack_form.h"
#include "common/mutex.h"
#include "common/repeated_keys.h"

namespace commonpkg {
namespace {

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

// ---- The decoder -----------------------------------------------------------------------

// Per-thread state reused from one body to the next.
struct Scratch {
  od::parser parser;
  std::unique_ptr<char[]> padded;
  size_t paddedCap = 0;
  std::string repaired;
  std::string text;  // unescaped strings
  Bytes ms;          // the current record's "ms" entries
  KeyMarks keys;     // the entries of the objects being encoded
  RecordScanner scanner;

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
    if (keys.capacity() * sizeof(uint32_t) > kWorkingSize) keys = KeyMarks();
    scanner.ReleaseLarge();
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
  bool decodeMessage(od::value v, od::json_type t, bool* present);
  bool encodeValue(od::value v, od::json_type t, int depth);
  bool encodeEntries(od::object obj, int depth);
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
  // The entries of "ms" are the first on the stack of objects.
  s_->keys.Clear();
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
        ok = decodeMessage(value, t, &msPresent);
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
    // Every object of the general decoder is checked for repeated keys.
    m.count = static_cast<uint32_t>(s_->keys.Finish(0, &s_->ms, true));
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

bool Decoder::decodeMessage(od::value v, od::json_type t, bool* present) {
  if (t == od::json_type::null) {
    bool isNull = false;
    if (v.is_null().get(isNull) || !isNull) return syntax("invalid literal");
    *present = false;
    s_->ms.clear();
    s_->keys.Clear();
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
  return encodeEntries(obj, 0);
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
      PutFloat64(b.grow(9), d);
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
      const size_t mark = s_->keys.Mark();
      if (!encodeEntries(obj, depth + 1)) return false;
      const size_t count = s_->keys.Finish(mark, &b, true);
      const size_t headerSize = ContainerHeaderSize(count);
      if (headerSize > 1) b.insertGap(headerPos + 1, headerSize - 1);
      PutContainerHeader(b.data() + headerPos, count, true);
      return true;
    }
  }
  return syntax("unknown value");
}

bool Decoder::encodeEntries(od::object obj, int depth) {
  Bytes& b = s_->ms;
  for (auto fieldResult : obj) {
    od::field field;
    if (auto e = std::move(fieldResult).get(field); e) return syntax(e);
    const char* raw = field.key().raw();
    const size_t entryStart = b.size();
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
    s_->keys.Add(entryStart);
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
  // Most bodies take the fast pass; the rest, errors among them, the general decoder.
  if (s.scanner.Scan(input, text.size(), out)) return Error();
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
  const BudgetShare share(body.size());
  bool badUtf8 = false;
  Error err = decodeText(s, body, readable, out, &badUtf8);
  if (badUtf8) {
    // Invalid UTF-8 inside strings is replaced; anywhere else it still fails.
    RepairJsonStrings(body, &s.repaired);
    err = decodeText(s, s.repaired, 0, out, &badUtf8);
  }
  if (!err.ok()) out->clear();
  if (body.size() > kWorkingSize) {
    s.releaseLarge();
    // A decoded body's records go with TrimMsgdumpLogs, after they were stored.
    if (!err.ok()) {
      std::vector<MsgdumpLog>().swap(*out);
      returnFreedMemory();
    }
  }
  return err;
}

void TrimMsgdumpLogs(std::vector<MsgdumpLog>* logs) {
  size_t held = logs->capacity() * sizeof(MsgdumpLog);
  for (const MsgdumpLog& log : *logs) {
    held += log.Tid.capacity() + log.Time.capacity();
    if (log.Message) held += log.Message->entries.capacity();
    if (held > kWorkingSize) break;
  }
  if (held <= kWorkingSize) return;
  std::vector<MsgdumpLog>().swap(*logs);
  returnFreedMemory();
}

void AppendMsgdumpPair(const MsgdumpLog& log, std::string* out) {
  const size_t msSize =
      log.Message ? ContainerHeaderSize(log.Message->count) + log.Message->entries.size() : 1;
  const size_t size = 1 + 2 + TextHeaderSize(log.Tid.size()) + log.Tid.size() + 3 +
                      TextHeaderSize(log.Time.size()) + log.Time.size() + 3 + 3 + 3 + 3 + 3 + 2 +
                      3 + msSize + kRecordSeparator.size();
  const size_t old = out->size();
  out->resize(old + size);
  char* p = out->data() + old;
  *p++ = static_cast<char>(0x86);
  p = PutText(p, "t");
  p = PutText(p, log.Tid);
  p = PutText(p, "tm");
  p = PutText(p, log.Time);
  p = PutText(p, "fr");
  *p++ = static_cast<char>(0xcd);
  p = PutBig16(p, log.From);
  p = PutText(p, "to");
  *p++ = static_cast<char>(0xcd);
  p = PutBig16(p, log.To);
  p = PutText(p, "pc");
  *p++ = static_cast<char>(0xcc);
  *p++ = static_cast<char>(log.Porc);
  p = PutText(p, "ms");
  if (log.Message) {
    p = PutContainerHeader(p, log.Message->count, true);
    if (!log.Message->entries.empty())
      std::memcpy(p, log.Message->entries.data(), log.Message->entries.size());
    p += log.Message->entries.size();
  } else {
    *p++ = static_cast<char>(0xc0);
  }
  std::memcpy(p, kRecordSeparator.data(), kRecordSeparator.size());
}

Result<MsgdumpMessage> MsgdumpMessage::FromJson(std::string_view object) {
  std::string body = "[{\"ms\":";
  body.append(object).append("}]");
  std::vector<MsgdumpLog> logs;
  if (Error err = DecodeMsgdumpLogs(body, &logs); !err.ok()) return err;
  if (logs.size() != 1 || !logs[0].Message) return Error::Text("not a JSON object");
  return std::move(*logs[0].Message);
}

}  // namespace commonpkg
