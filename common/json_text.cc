/*
 * Turns raw bytes into JSON string content and back, and checks or quotes text that may not be
 * well formed. Escaping, repair and the excerpt all ask Utf8SequenceLength whether a byte begins a
 * sequence to copy whole. AppendJsonString feeds pieces to PutJsonChars, which copies plain
 * stretches in blocks and handles a byte on its own only where a block stops. Unescaping goes the
 * other way, through hex4 and AppendUtf8. No state outlives a call; unescaping and repair clear
 * *out first, while the Append functions add to it.
 */
#include "common/json_text.h"

#include <algorithm>
#include <cstring>

namespace commonpkg {

// s[i] is read unchecked, so i must be below s.size().
size_t Utf8SequenceLength(std::string_view s, size_t i) {
  const unsigned char c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return 1;
  // 0xc0 and 0xc1 could only begin overlong forms of ASCII, so they get 0 like the continuation
  // bytes 0x80 to 0xbf.
  const size_t len = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc2 ? 2 : 0;
  if (len == 0 || i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    if ((static_cast<unsigned char>(s[i + k]) & 0xc0) != 0x80) return 0;
  }
  const unsigned char c1 = static_cast<unsigned char>(s[i + 1]);
  // After 0xe0, a second byte below 0xa0 would encode a code point under 0x800, which fits two
  // bytes; after 0xed, one from 0xa0 on would give U+D800 to U+DFFF.
  if (len == 3 && ((c == 0xe0 && c1 < 0xa0) || (c == 0xed && c1 >= 0xa0))) return 0;
  // F0 90 begins U+10000 and F4 8F ends at U+10FFFF, so the second byte is bounded on both sides.
  if (len == 4 && (c > 0xf4 || (c == 0xf0 && c1 < 0x90) || (c == 0xf4 && c1 >= 0x90))) {
    return 0;
  }
  return len;
}

// Six bits go into each continuation byte and the rest into the lead byte: U+20AC gives 0xe0|0x2,
// 0x80|0x02, 0x80|0x2c, that is E2 82 AC. Surrogates are not refused here; UnescapeJsonString
// replaces them before calling.
void AppendUtf8(uint32_t cp, std::string* out) {
  if (cp < 0x80) {
    out->push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out->push_back(static_cast<char>(0xc0 | (cp >> 6)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else if (cp < 0x10000) {
    out->push_back(static_cast<char>(0xe0 | (cp >> 12)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else {
    out->push_back(static_cast<char>(0xf0 | (cp >> 18)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3f)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  }
}

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The four hex digits at s[i..i+4), or -1 with *bad at the first byte that is not one
// (s.size() when the text ends first).
int32_t hex4(std::string_view s, size_t i, size_t* bad) {
  int32_t v = 0;
  for (size_t k = i; k < i + 4; ++k) {
    const int h = k < s.size() ? hexValue(s[k]) : -1;
    if (h < 0) {
      *bad = k < s.size() ? k : s.size();
      return -1;
    }
    // Four digits reach at most 0xffff, so a valid result is never negative and -1 stays
    // unambiguous.
    v = v * 16 + h;
  }
  return v;
}

}  // namespace

EscapeFault UnescapeJsonString(std::string_view s, std::string* out, size_t* at) {
  size_t where = 0;
  // Reads where by reference, so it must be set before the call. *out keeps what was resolved up
  // to the fault.
  auto fault = [&](EscapeFault f) {
    if (at != nullptr) *at = where;
    return f;
  };
  // s must not view *out, since its bytes are still to be read after this.
  out->clear();
  for (size_t i = 0; i < s.size();) {
    const size_t bs = s.find('\\', i);
    if (bs == std::string_view::npos) {
      out->append(s.substr(i));
      break;
    }
    out->append(s.substr(i, bs - i));
    if (bs + 1 >= s.size()) {
      where = s.size();
      return fault(EscapeFault::kCutShort);
    }
    i = bs + 2;
    switch (s[bs + 1]) {
      case '"':
        out->push_back('"');
        break;
      case '\\':
        out->push_back('\\');
        break;
      case '/':
        out->push_back('/');
        break;
      case 'b':
        out->push_back('\b');
        break;
      case 'f':
        out->push_back('\f');
        break;
      case 'n':
        out->push_back('\n');
        break;
      case 'r':
        out->push_back('\r');
        break;
      case 't':
        out->push_back('\t');
        break;
      case 'u': {
        int32_t cp = hex4(s, i, &where);
        if (cp < 0)
          return fault(where == s.size() ? EscapeFault::kCutShort : EscapeFault::kHexDigit);
        i += 4;
        if (cp >= 0xd800 && cp < 0xdc00 && i + 1 < s.size() && s[i] == '\\' && s[i + 1] == 'u') {
          size_t ignored;
          // A bad second escape is not reported here: i stays in front of it, and the next turn of
          // the loop finds the fault with its own offset.
          const int32_t low = hex4(s, i + 2, &ignored);
          if (low >= 0xdc00 && low < 0xe000) {
            cp = 0x10000 + ((cp - 0xd800) << 10) + (low - 0xdc00);
            i += 6;
          }
        }
        // A joined pair is at least 0x10000, so what is still in this range has no partner.
        if (cp >= 0xd800 && cp < 0xe000) cp = 0xfffd;
        AppendUtf8(static_cast<uint32_t>(cp), out);
        break;
      }
      default:
        where = bs + 1;
        return fault(EscapeFault::kEscapeCode);
    }
  }
  return EscapeFault::kNone;
}

void RepairJsonStrings(std::string_view in, std::string* out) {
  constexpr char kReplacement[] = "\xef\xbf\xbd";
  out->clear();
  // A starting size, not a bound: a replaced byte grows to three, and the string grows further if
  // needed.
  out->reserve(in.size() + in.size() / 2);
  const auto* p = reinterpret_cast<const unsigned char*>(in.data());
  const size_t n = in.size();
  bool inString = false;
  for (size_t i = 0; i < n;) {
    const unsigned char c = p[i];
    if (!inString) {
      inString = c == '"';
      out->push_back(static_cast<char>(c));
      ++i;
    } else if (c == '\\') {
      out->push_back('\\');
      // The byte after a backslash goes along with it, so an escaped quote does not end the
      // string. One from 0x80 on is left for the next turn, which checks it as UTF-8.
      if (i + 1 < n && p[i + 1] < 0x80) out->push_back(static_cast<char>(p[i + 1]));
      i += (i + 1 < n && p[i + 1] < 0x80) ? 2 : 1;
    } else if (c < 0x80) {
      inString = c != '"';
      out->push_back(static_cast<char>(c));
      ++i;
    } else if (size_t len = Utf8SequenceLength(in, i); len > 0) {
      out->append(reinterpret_cast<const char*>(p + i), len);
      i += len;
    } else {
      out->append(kReplacement, 3);
      ++i;
    }
  }
}

bool IsJsonNumber(std::string_view s) {
  size_t i = 0;
  auto digits = [&] {
    const size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i > start;
  };
  if (i < s.size() && s[i] == '-') ++i;
  // A leading zero stands alone: for "01", i stops at 1 and the final comparison fails.
  if (i < s.size() && s[i] == '0') {
    ++i;
  } else if (!digits()) {
    return false;
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (!digits()) return false;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == s.size();
}

void AppendInputExcerpt(std::string_view input, std::string* out) {
  static const char kHex[] = "0123456789abcdef";
  constexpr size_t kExcerptBytes = 64;
  size_t i = 0;
  while (i < input.size()) {
    const unsigned char c = static_cast<unsigned char>(input[i]);
    const size_t len = Utf8SequenceLength(input, i);
    // The limit counts input bytes, not output: a three-byte sequence at offset 62 would end at
    // 65, so it is left out whole.
    if (i + (len == 0 ? 1 : len) > kExcerptBytes) break;
    if (len == 0 || c < 0x20 || c == 0x7f) {
      out->append("\\x");
      out->push_back(kHex[c >> 4]);
      out->push_back(kHex[c & 15]);
      ++i;
      continue;
    }
    out->append(input.data() + i, len);
    i += len;
  }
  if (i < input.size()) out->append("\xe2\x80\xa6");  // "…"
}

namespace {

// Copies the plain bytes from s[*i] on, sixteen or eight at a time (most texts are all
// plain), and stops at stop, at the first byte that is not plain, or where fewer than
// eight are left. Each stretch has room, as no byte writes less than itself.
inline char* putPlainRun(std::string_view s, size_t* i, size_t stop, char* out) {
#if defined(__SSE2__)
  for (; *i + 16 <= stop; *i += 16, out += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + *i));
    if (const unsigned special = json_detail::SpecialBytes(v); special != 0) {
      // The plain bytes before the first that is not.
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out), v);
      // All sixteen bytes were stored, but out moves only past the plain ones: with the first
      // special byte at index 3, the mask's lowest set bit is 3, and later writes cover the rest.
      const auto plain = static_cast<size_t>(__builtin_ctz(special));
      *i += plain;
      out += plain;
      break;
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), v);
  }
#endif
  for (uint64_t w; *i + 8 <= stop; *i += 8, out += 8) {
    std::memcpy(&w, s.data() + *i, 8);
    // Tells only that a special byte is among the eight, not where, so the caller steps byte by
    // byte from here.
    if (json_detail::AnySpecial(w)) break;
    std::memcpy(out, &w, 8);
  }
  return out;
}

// Writes the escape of an ASCII byte a JSON string cannot hold as it is, or U+FFFD for a
// byte of a broken sequence.
inline char* putEscapedByte(unsigned char c, char* out) {
  static const char kHex[] = "0123456789abcdef";
  auto put = [&](std::string_view text) {
    std::memcpy(out, text.data(), text.size());
    out += text.size();
  };
  switch (c) {
    case '"':
      put("\\\"");
      break;
    case '\\':
      put("\\\\");
      break;
    case '\b':
      put("\\b");
      break;
    case '\f':
      put("\\f");
      break;
    case '\n':
      put("\\n");
      break;
    case '\r':
      put("\\r");
      break;
    case '\t':
      put("\\t");
      break;
    default:
      if (c < 0x20) {
        put("\\u00");
        *out++ = kHex[c >> 4];
        *out++ = kHex[c & 15];
      } else {
        // PutJsonChars copies plain ASCII itself, DEL included, so only bytes from 0x80 on get
        // here.
        put("\\ufffd");  // a byte of a broken sequence
      }
  }
  return out;
}

}  // namespace

char* PutJsonChars(std::string_view s, size_t* at, size_t stop, char* out) {
  size_t i = *at;
  while (i < stop) {
    out = putPlainRun(s, &i, stop, out);
    if (i >= stop) break;
    // On failure the copied bytes do not count: out has not moved, and the steps below overwrite
    // them.
    if (stop - i < 8 && json_detail::CopyIfPlain(s.data() + i, stop - i, out)) {
      out += stop - i;
      i = stop;
      break;
    }
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\' && c < 0x80) {
      *out++ = static_cast<char>(c);
      ++i;
      continue;
    }
    if (c >= 0x80) {
      // Checked against all of s, not stop, so a sequence across the end of a piece is copied
      // whole and i may pass stop. Its four bytes at most fit the six allowed for its first byte.
      if (const size_t len = Utf8SequenceLength(s, i); len > 0) {
        std::memcpy(out, s.data() + i, len);
        out += len;
        i += len;
        continue;
      }
    }
    out = putEscapedByte(c, out);
    ++i;
  }
  *at = i;
  return out;
}

void AppendJsonString(std::string_view s, std::string* out) {
  // In pieces through a buffer on the stack: no room is cleared or reserved on the
  // output for the worst case.
  constexpr size_t kPiece = 2048;
  char buf[JsonStringBound(kPiece)];
  out->push_back('"');
  for (size_t at = 0; at < s.size();) {
    // The next piece starts where this one really ended: a three-byte sequence at 2047 moves at to
    // 2050, not 2048.
    const char* end = PutJsonChars(s, &at, std::min(s.size(), at + kPiece), buf);
    out->append(buf, static_cast<size_t>(end - buf));
  }
  out->push_back('"');
}

}  // namespace commonpkg
