#include "common/msgdump_scan.h"

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <utility>

#include "common/json_text.h"
#include "common/large_bodies.h"
#include "common/msgdump_fields.h"

namespace commonpkg {
namespace {

// Nesting the pass takes inside a record's value, counted from the value itself; deeper
// bodies go to the general decoder, which has its own limit above this one.
constexpr int kScanNesting = 256;

bool isSpace(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Whether the n bytes at p hold a backslash. Reads whole blocks up to 15 bytes past them:
// they lie in the padded input.
bool hasBackslash(const char* p, size_t n) {
#ifdef __SSE2__
  const __m128i backslash = _mm_set1_epi8('\\');
  for (size_t i = 0; i < n; i += 16) {
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    unsigned hit = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(block, backslash)));
    if (n - i < 16) hit &= (1u << (n - i)) - 1;
    if (hit != 0) return true;
  }
  return false;
#else
  return std::memchr(p, '\\', n) != nullptr;
#endif
}

// The walk over one body's index. Every step that finds the body other than the pass
// takes it returns false, and the walk stops.
class Walk {
 public:
  // The walk holds the scanner's buffers by value while it runs (the output's size and
  // place then need one load less); Return gives them back.
  Walk(const char* buf, const uint32_t* index, Bytes* ms, std::string* text, KeyMarks* keys,
       ScanFrame* frames)
      : buf_(buf),
        index_(index),
        frames_(frames),
        ms_(std::move(*ms)),
        text_(std::move(*text)),
        keys_(std::move(*keys)) {}

  bool Body(uint32_t tokens, std::vector<MsgdumpLog>* out);

  void Return(Bytes* ms, std::string* text, KeyMarks* keys) {
    *ms = std::move(ms_);
    *text = std::move(text_);
    *keys = std::move(keys_);
  }

 private:
  // The first byte of the current token. Past the last token it is the NUL behind the
  // body (stage 1 ends the index with the body's length), which no step takes.
  char peek() const { return buf_[index_[i_]]; }

  // The current token, a string: its content, without the quotes. Its closing quote is
  // the last byte before the next token that is not white space.
  bool string(const char** p, size_t* n) {
    if (!stringAt(buf_, index_ + i_, p, n)) return false;
    ++i_;
    return true;
  }
  static bool stringAt(const char* buf, const uint32_t* at, const char** p, size_t* n) {
    const char* open = buf + at[0];
    const char* close = buf + at[1] - 1;
    if (*close != '"') {
      while (isSpace(*close)) --close;
      if (*close != '"') return false;
    }
    if (close == open) return false;
    *p = open + 1;
    *n = static_cast<size_t>(close - open - 1);
    return true;
  }

  // The current token, a number or a literal: its bytes up to the next token.
  std::string_view scalar() { return scalarAt(buf_, index_ + i_++); }
  static std::string_view scalarAt(const char* buf, const uint32_t* at) {
    const char* start = buf + at[0];
    const char* end = buf + at[1];
    while (end > start && isSpace(end[-1])) --end;
    return {start, static_cast<size_t>(end - start)};
  }

  bool literal(std::string_view want) { return scalar() == want; }

  // A string's content with its escapes resolved; it stays valid until the next call.
  bool resolve(const char* p, size_t n, std::string_view* content) {
    if (!hasBackslash(p, n)) {
      *content = {p, n};
      return true;
    }
    if (UnescapeJsonString({p, n}, &text_) != EscapeFault::kNone) return false;
    *content = text_;
    return true;
  }

  // Appends content that holds no backslash as a text.
  void putPlain(const char* p, size_t n) {
    char* d = ms_.grow(TextHeaderSize(n) + n);
    d = PutTextHeader(d, n);
    // Whole blocks: the input is padded, and the buffer keeps room behind what it hands out.
    for (size_t k = 0; k < n; k += 16) std::memcpy(d + k, p + k, 16);
  }

  // Appends the content as a text, its escapes resolved; false on a bad escape. Copies
  // and looks for a backslash in the same pass. *escaped tells whether it held one (the
  // resolved content is then in text_).
  bool putString(const char* p, size_t n, bool* escaped) {
#ifdef __SSE2__
    const size_t before = ms_.size();
    char* d = ms_.grow(TextHeaderSize(n) + n);
    d = PutTextHeader(d, n);
    const __m128i backslash = _mm_set1_epi8('\\');
    for (size_t k = 0; k < n; k += 16) {
      const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + k));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(d + k), block);
      unsigned hit = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(block, backslash)));
      if (n - k < 16) hit &= (1u << (n - k)) - 1;
      if (hit != 0) {
        ms_.truncate(before);
        *escaped = true;
        return putEscaped(p, n);
      }
    }
    return true;
#else
    if (hasBackslash(p, n)) {
      *escaped = true;
      return putEscaped(p, n);
    }
    putPlain(p, n);
    return true;
#endif
  }

  // Appends content that holds a backslash as a text, its escapes resolved (also left
  // in text_); false on a bad escape.
  bool putEscaped(const char* p, size_t n) {
    if (UnescapeJsonString({p, n}, &text_) != EscapeFault::kNone) return false;
    PutText(ms_.grow(TextHeaderSize(text_.size()) + text_.size()), text_);
    return true;
  }

  bool putNumber(std::string_view token);
  static bool shortInteger(const char* p, size_t n, uint64_t* value);
  void putFloat(double d);
  bool putDecimal(std::string_view token);
  bool putMessage(KeySet* rootSet);
  // Appends the literal token, whose first byte is c; false if it is not true, false or
  // null.
  bool putLiteral(char c, std::string_view token) {
    *ms_.grow(1) = static_cast<char>(c == 't' ? 0xc3 : c == 'f' ? 0xc2 : 0xc0);
    return token == (c == 't' ? "true" : c == 'f' ? "false" : "null");
  }
  void closeContainer(const ScanFrame& f);

  // Drops the "ms" entries encoded so far.
  void clearMessage() {
    ms_.clear();
    keys_.Clear();
  }
  // A null record: all its fields empty.
  bool nullRecord(MsgdumpLog* rec) {
    rec->From = 0;
    rec->To = 0;
    rec->Porc = 0;
    rec->Message.reset();
    return literal("null");
  }
  bool record(MsgdumpLog* rec);
  // The value of a text field, whose first byte is c; a null leaves the field empty.
  inline bool textField(char c, std::string* field);
  static inline bool fieldInteger(std::string_view token, uint32_t max, uint32_t* value);
  // The record's "ms" field gets the entries encoded so far.
  inline void takeMessage(bool mayRepeat, MsgdumpLog* rec);
  bool skip(int depth);

  const char* const buf_;
  const uint32_t* const index_;
  ScanFrame* const frames_;  // room for kScanNesting + 1
  uint32_t i_ = 0;
  Bytes ms_;
  std::string text_;
  KeyMarks keys_;
};

bool Walk::Body(uint32_t tokens, std::vector<MsgdumpLog>* out) {
  if (peek() != '[') return false;
  ++i_;
  size_t used = 0;
  if (peek() == ']') {
    ++i_;
  } else {
    for (;;) {
      if (used == out->size()) out->emplace_back();
      if (!record(&(*out)[used++])) return false;
      const char c = peek();
      ++i_;
      if (c == ',') continue;
      if (c == ']') break;
      return false;
    }
  }
  if (i_ != tokens) return false;
  out->resize(used);
  return true;
}

bool Walk::record(MsgdumpLog* rec) {
  rec->Tid.clear();
  rec->Time.clear();
  if (peek() == 'n') return nullRecord(rec);
  if (peek() != '{') return false;
  ++i_;
  uint32_t from = 0, to = 0, porc = 0;
  bool msPresent = false;
  KeySet msKeys;
  clearMessage();
  if (peek() == '}') {
    ++i_;
  } else {
    for (;;) {
      const char* p;
      size_t n;
      std::string_view key;
      if (peek() != '"' || !string(&p, &n) || peek() != ':' || !resolve(p, n, &key)) return false;
      ++i_;
      const RecordField which = SelectRecordField(key);
      const char c = peek();
      switch (which) {
        case RecordField::kTid:
        case RecordField::kTime:
          if (!textField(c, which == RecordField::kTid ? &rec->Tid : &rec->Time)) return false;
          break;
        case RecordField::kFrom:
        case RecordField::kTo:
        case RecordField::kPorc: {
          if (c == 'n') {
            if (!literal("null")) return false;
            break;
          }
          uint32_t value;
          if (!fieldInteger(scalar(), which == RecordField::kPorc ? 0xff : 0xffff, &value)) {
            return false;
          }
          (which == RecordField::kFrom ? from : which == RecordField::kTo ? to : porc) = value;
          break;
        }
        case RecordField::kMessage:
          if (c == 'n') {
            if (!literal("null")) return false;
            msPresent = false;
            msKeys = KeySet();
            clearMessage();
            break;
          }
          if (c != '{') return false;
          // A second "ms" object adds its entries to those of the first.
          msPresent = true;
          ++i_;
          if (peek() == '}') {
            ++i_;
          } else if (!putMessage(&msKeys)) {
            return false;
          }
          break;
        case RecordField::kNone:
          if (!skip(0)) return false;
          break;
      }
      const char next = peek();
      ++i_;
      if (next == ',') continue;
      if (next == '}') break;
      return false;
    }
  }
  rec->From = static_cast<uint16_t>(from);
  rec->To = static_cast<uint16_t>(to);
  rec->Porc = static_cast<uint8_t>(porc);
  if (!msPresent) {
    rec->Message.reset();
  } else {
    takeMessage(msKeys.mayRepeat, rec);
  }
  return true;
}

bool Walk::textField(char c, std::string* field) {
  if (c == 'n') return literal("null");
  if (c != '"') return false;
  const char* p;
  size_t n;
  std::string_view content;
  if (!string(&p, &n) || !resolve(p, n, &content)) return false;
  field->assign(content);
  return true;
}

// Plain integers that fit the field; anything else is the general decoder's.
bool Walk::fieldInteger(std::string_view token, uint32_t max, uint32_t* value) {
  if (token.empty() || token.size() > 5 || (token[0] == '0' && token.size() > 1)) return false;
  uint32_t v = 0;
  for (char d : token) {
    if (!isDigit(d)) return false;
    v = v * 10 + static_cast<uint32_t>(d - '0');
  }
  if (v > max) return false;
  *value = v;
  return true;
}

void Walk::takeMessage(bool mayRepeat, MsgdumpLog* rec) {
  MsgdumpMessage& m = rec->Message ? *rec->Message : rec->Message.emplace();
  m.count = static_cast<uint32_t>(keys_.Finish(0, &ms_, mayRepeat));
  // The record takes the encoded entries as they lie; the walk goes on in the storage
  // the record held before.
  swap(m.entries, ms_);
}

// The entries of an "ms" object after its opening brace, up to and past its closing one,
// with everything nested in them: one pass over their tokens, one dispatch on each, the
// open containers on a stack of frames instead of the call stack. *rootSet holds the
// hashes of the keys the object's entries already have (a second "ms" object adds to
// the first) and gets those of the new ones.
bool Walk::putMessage(KeySet* rootSet) {
  ScanFrame* const stack = frames_;
  // The cursor in a local: the output's stores could otherwise alias the walk's own.
  const char* const buf = buf_;
  const uint32_t* at = index_ + i_;
  size_t top = 0;
  stack[0].object = true;
  stack[0].set = *rootSet;
  bool object = true;  // whether the innermost open container is an object
  const char* p;
  size_t n;
  for (;;) {
    // One element of the innermost container: in an object, its key first.
    if (object) {
      if (buf[*at] != '"' || !stringAt(buf, at, &p, &n) || buf[at[1]] != ':') return false;
      at += 2;
      const size_t entryStart = ms_.size();
      bool escaped = false;
      if (!putString(p, n, &escaped)) return false;
      stack[top].set.Add(escaped ? KeyHash(text_, false) : KeyHash({p, n}, true));
      keys_.Add(entryStart);
    } else {
      ++stack[top].count;
    }
    const char c = buf[*at];
    switch (c) {
      case '"': {
        bool escaped = false;
        if (!stringAt(buf, at++, &p, &n) || !putString(p, n, &escaped)) return false;
        break;
      }
      case '{':
      case '[': {
        if (top >= kScanNesting) return false;
        ++at;
        ScanFrame& f = stack[++top];
        f.headerPos = static_cast<uint32_t>(ms_.size());
        ms_.grow(1);
        object = c == '{';
        f.object = object;
        if (object) {
          f.mark = keys_.Mark();
          f.set = KeySet();
        } else {
          f.count = 0;
        }
        if (buf[*at] != (object ? '}' : ']')) continue;  // on to its first element
        ++at;
        closeContainer(f);
        object = stack[--top].object;
        break;
      }
      case 't':
      case 'f':
      case 'n':
        if (!putLiteral(c, scalarAt(buf, at++))) return false;
        break;
      default:
        if (!putNumber(scalarAt(buf, at++))) return false;
        break;
    }
    // After an element: a comma, or the end of its container, which may be the last
    // element of the container around it.
    for (;;) {
      const char next = buf[*at++];
      if (next == ',') break;
      if (next != (object ? '}' : ']')) return false;
      if (top == 0) {
        *rootSet = stack[0].set;
        i_ = static_cast<uint32_t>(at - index_);
        return true;
      }
      closeContainer(stack[top]);
      object = stack[--top].object;
    }
  }
}

// Writes the header of the container of frame f, whose encoding runs to the output's end,
// after dropping the earlier entries of its repeated keys.
void Walk::closeContainer(const ScanFrame& f) {
  const size_t count = f.object ? keys_.Finish(f.mark, &ms_, f.set.mayRepeat) : f.count;
  const size_t headerSize = ContainerHeaderSize(count);
  if (headerSize > 1) ms_.insertGap(f.headerPos + 1, headerSize - 1);
  PutContainerHeader(ms_.data() + f.headerPos, count, f.object);
}

// A number as float 64. A number of up to 15 digits whose exponent (after moving the
// point behind the last digit) is at most 22 either way is one exact double multiplied
// or divided by another, which rounds correctly. Other numbers are the general
// decoder's: its parser's results are what the dump file has always held, and for some
// long fractions they are not the nearest double (0.004421444941805718416888 becomes
// 1.267310818913558e-05 in simdjson 3.0.1).
bool Walk::putNumber(std::string_view s) {
  // Most numbers are integers; those of up to 15 digits are converted without a loop
  // over their digits, whose varying lengths the branch predictor cannot follow.
  const bool negative = !s.empty() && s[0] == '-';
  const char* const digits = s.data() + (negative ? 1 : 0);
  const size_t n = s.size() - (negative ? 1 : 0);
  uint64_t value;
  if (n - 1 < 15 && (digits[0] != '0' || n == 1) && shortInteger(digits, n, &value)) {
    // Below 10^15 the value fits a signed integer, whose conversion is one exact step.
    const double d = static_cast<double>(static_cast<int64_t>(value));
    putFloat(negative ? -d : d);
    return true;
  }
  return putDecimal(s);
}

// The value of the n (1 to 15) digits at p, when all n bytes are digits. Reads 8 bytes
// from p and from p + n - 8 when n > 8 (past the token, within the padded input).
bool Walk::shortInteger(const char* p, size_t n, uint64_t* value) {
  constexpr uint64_t kZeros = 0x3030303030303030ull;
  // Eight digits, the first in the lowest byte, their characters' '0' bits cleared: a
  // byte is a digit when it is at most 9 after that.
  auto valid = [](uint64_t v) {
    return ((v | (v + 0x7676767676767676ull)) & 0x8080808080808080ull) == 0;
  };
  auto eight = [](uint64_t v) {
    v = v * 10 + (v >> 8);
    return static_cast<uint32_t>((((v & 0x000000ff000000ffull) * 0x000f424000000064ull) +
                                  (((v >> 16) & 0x000000ff000000ffull) * 0x0000271000000001ull)) >>
                                 32);
  };
  uint64_t head;
  std::memcpy(&head, p, 8);
  if (n <= 8) {
    // The digits move to the high bytes, behind zero bytes that count as leading zeros.
    head = (head ^ kZeros) << (8 * (8 - n));
    if (!valid(head)) return false;
    *value = eight(head);
    return true;
  }
  uint64_t tail;
  std::memcpy(&tail, p + n - 8, 8);
  head = (head ^ kZeros) << (8 * (16 - n));
  tail ^= kZeros;
  if (!valid(head) || !valid(tail)) return false;
  *value = uint64_t{eight(head)} * 100000000 + eight(tail);
  return true;
}

void Walk::putFloat(double d) { PutFloat64(ms_.grow(9), d); }

// A number that is not a short integer.
bool Walk::putDecimal(std::string_view s) {
  static constexpr double kPowers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                       1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                       1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  const size_t n = s.size();
  if (n == 0) return false;
  const bool negative = s[0] == '-';
  size_t k = negative ? 1 : 0;
  uint64_t mantissa = 0;
  size_t digits = 0;
  if (k < n && s[k] == '0') {
    ++k;
    ++digits;
  } else if (k < n && isDigit(s[k])) {
    while (k < n && isDigit(s[k])) {
      mantissa = mantissa * 10 + static_cast<uint64_t>(s[k++] - '0');
      ++digits;
    }
  } else {
    return false;
  }
  int64_t exponent = 0;
  if (k < n && s[k] == '.') {
    const size_t from = ++k;
    while (k < n && isDigit(s[k])) {
      mantissa = mantissa * 10 + static_cast<uint64_t>(s[k++] - '0');
      ++digits;
    }
    if (k == from) return false;
    exponent = -static_cast<int64_t>(k - from);
  }
  if (k < n && (s[k] == 'e' || s[k] == 'E')) {
    ++k;
    const bool down = k < n && s[k] == '-';
    if (k < n && (s[k] == '+' || s[k] == '-')) ++k;
    const size_t from = k;
    int64_t e = 0;
    while (k < n && isDigit(s[k])) {
      if (e < 100000) e = e * 10 + (s[k] - '0');
      ++k;
    }
    // Short decimals have at most two exponent digits; longer ones (leading zeros)
    // are left to the general decoder, whose parser reads them its own way.
    if (k == from || k - from > 2) return false;
    exponent += down ? -e : e;
  }
  if (k != n) return false;
  double d;
  if (digits <= 15 && exponent >= -22 && exponent <= 22) {
    // Below 10^15 the mantissa fits a signed integer, whose conversion is one step.
    d = static_cast<double>(static_cast<int64_t>(mantissa));
    if (exponent > 0) {
      d *= kPowers[exponent];
    } else if (exponent < 0) {
      d /= kPowers[-exponent];
    }
    if (negative) d = -d;
  } else {
    return false;
  }
  putFloat(d);
  return true;
}

// Checks a value that no field takes, as the general decoder would.
bool Walk::skip(int depth) {
  const char c = peek();
  switch (c) {
    case '"': {
      const char* p;
      size_t n;
      std::string_view content;
      return string(&p, &n) && resolve(p, n, &content);
    }
    case '{':
    case '[': {
      if (depth >= kScanNesting) return false;
      ++i_;
      const char close = c == '{' ? '}' : ']';
      if (peek() == close) {
        ++i_;
        return true;
      }
      for (;;) {
        if (c == '{') {
          const char* p;
          size_t n;
          std::string_view key;
          if (peek() != '"' || !string(&p, &n) || peek() != ':' || !resolve(p, n, &key)) {
            return false;
          }
          ++i_;
        }
        if (!skip(depth + 1)) return false;
        const char next = peek();
        ++i_;
        if (next == ',') continue;
        return next == close;
      }
    }
    case 't':
      return literal("true");
    case 'f':
      return literal("false");
    case 'n':
      return literal("null");
    default:
      return IsJsonNumber(scalar());
  }
}

}  // namespace

RecordScanner::RecordScanner() = default;
RecordScanner::~RecordScanner() = default;

bool RecordScanner::Scan(const char* input, size_t len, std::vector<MsgdumpLog>* out) {
  if (len == 0) return false;
  if (!index_ || index_->capacity() < len) {
    const size_t capacity = std::max<size_t>(len, 1 << 16);
    if (!index_) {
      if (simdjson::get_active_implementation()->create_dom_parser_implementation(
              capacity, simdjson::DEFAULT_MAX_DEPTH, index_) != simdjson::SUCCESS) {
        index_.reset();
        return false;
      }
    } else if (index_->set_capacity(capacity) != simdjson::SUCCESS) {
      index_.reset();
      return false;
    }
  }
  if (index_->stage1(reinterpret_cast<const uint8_t*>(input), len,
                     simdjson::stage1_mode::regular) != simdjson::SUCCESS) {
    return false;
  }
  // Records take a few hundred bytes each; a guess saves most regrowth of the list.
  out->reserve(std::min<size_t>(len / 256 + 1, 4096));
  if (!frames_) frames_.reset(new ScanFrame[kScanNesting + 1]);
  Walk walk(input, index_->structural_indexes.get(), &ms_, &text_, &keys_, frames_.get());
  const bool taken = walk.Body(index_->n_structural_indexes, out);
  walk.Return(&ms_, &text_, &keys_);
  return taken;
}

void RecordScanner::ReleaseLarge() {
  if (index_ && index_->capacity() > kWorkingSize) index_.reset();
  if (ms_.capacity() > kWorkingSize) ms_.release();
  if (text_.capacity() > kWorkingSize) std::string().swap(text_);
  if (keys_.capacity() * sizeof(uint32_t) > kWorkingSize) keys_ = KeyMarks();
}

}  // namespace commonpkg
