// JSON text and UTF-8: the checks, escaping and unescaping shared by the codec, the
// configuration reader, the JSON writers and the plain log.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace commonpkg {

// The length of the well-formed UTF-8 sequence that starts at s[i] (1 for ASCII), or 0
// when the bytes there are not one (a stray continuation byte, an overlong form, a
// surrogate, a code point above U+10FFFF, or a sequence cut short).
size_t Utf8SequenceLength(std::string_view s, size_t i);

// Appends the UTF-8 form of the code point cp (at most U+10FFFF) to *out.
void AppendUtf8(uint32_t cp, std::string* out);

// Why UnescapeJsonString stopped: a backslash followed by no escape code, a \u escape
// with a byte that is not a hex digit, or the text ending inside an escape.
enum class EscapeFault { kNone, kEscapeCode, kHexDigit, kCutShort };

// Resolves the escapes of a JSON string's content (quotes excluded) into *out, replacing
// what it held. A \u escape of a surrogate without its partner becomes U+FFFD, and a
// high surrogate followed by another escape leaves that escape on its own. On a fault,
// *at (when given) gets the offset of the offending byte, or s.size() when cut short.
EscapeFault UnescapeJsonString(std::string_view s, std::string* out, size_t* at = nullptr);

// Appends s to *out as a JSON string: quotes, backslashes and control characters are
// escaped, well-formed UTF-8 is copied, and each byte of a broken sequence becomes
// \ufffd, so the result is always valid JSON.
void AppendJsonString(std::string_view s, std::string* out);

// The most bytes PutJsonString writes for a text of n bytes: six per byte (a \u escape)
// and the quotes.
constexpr size_t JsonStringBound(size_t n) { return 6 * n + 2; }

// The content of a long JSON string a piece at a time: writes s[*at, stop) escaped (a
// UTF-8 sequence that starts before stop whole) at out, which has room for
// JsonStringBound(stop - *at) bytes, and moves *at past it; returns the end of what it
// wrote. Quotes are the caller's.
char* PutJsonChars(std::string_view s, size_t* at, size_t stop, char* out);

namespace json_detail {

// Whether one of the eight bytes of w needs a look of its own in a JSON text: a control
// byte, '"', '\\' or a byte from 0x80 on. Exact for "any of them" (the marker bits of
// the bytes after a match may be wrong, and are not used).
inline bool AnySpecial(uint64_t w) {
  constexpr uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
  const auto zeroByte = [](uint64_t v) { return (v - kOnes) & ~v & kHigh; };
  return ((w | ((w - kOnes * 0x20) & ~w) | zeroByte(w ^ (kOnes * '"')) |
           zeroByte(w ^ (kOnes * '\\'))) &
          kHigh) != 0;
}

// Copies the n (1 to 7) bytes at p to out, and says whether none of them needs a look of
// its own: one or two overlapping loads instead of a step per byte (most texts and most
// texts' last bytes are short and plain). What it copied counts only when it says so.
inline bool CopyIfPlain(const char* p, size_t n, char* out) {
  constexpr uint64_t kPlain = 0x4141414141414141ull;  // "AAAAAAAA": the word's unused bytes
  uint64_t w = 0;
  if (n >= 4) {
    uint32_t lo, hi;
    std::memcpy(&lo, p, 4);
    std::memcpy(&hi, p + n - 4, 4);
    std::memcpy(out, &lo, 4);
    std::memcpy(out + n - 4, &hi, 4);
    w = lo | uint64_t{hi} << 32;
  } else if (n >= 2) {
    uint16_t lo, hi;
    std::memcpy(&lo, p, 2);
    std::memcpy(&hi, p + n - 2, 2);
    std::memcpy(out, &lo, 2);
    std::memcpy(out + n - 2, &hi, 2);
    w = lo | uint64_t{hi} << 16 | (kPlain << 32);
  } else {
    *out = *p;
    w = static_cast<unsigned char>(*p) | (kPlain << 8);
  }
  return !AnySpecial(w);
}

#if defined(__SSE2__)
// The bytes of v that need a look of their own in a JSON text, one bit each: a control
// byte, '"', '\\' or a byte from 0x80 on (below 0x20 as a signed byte).
inline unsigned SpecialBytes(__m128i v) {
  const __m128i low = _mm_cmplt_epi8(v, _mm_set1_epi8(0x20));
  const __m128i quote = _mm_cmpeq_epi8(v, _mm_set1_epi8('"'));
  const __m128i backslash = _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'));
  return static_cast<unsigned>(
      _mm_movemask_epi8(_mm_or_si128(low, _mm_or_si128(quote, backslash))));
}

// Copies the sixteen bytes at p to out when none of them needs a look of its own, and
// says whether it did.
inline bool CopyIfPlain16(const char* p, char* out) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  if (SpecialBytes(v) != 0) return false;
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), v);
  return true;
}
#endif

}  // namespace json_detail

// Writes s as AppendJsonString does at out, which has room for JsonStringBound(s.size())
// bytes; returns the end of what it wrote. For writers that make room once per value: a
// text without a byte to escape (most are) is copied here, inline.
inline char* PutJsonString(std::string_view s, char* out) {
  *out++ = '"';
  const size_t n = s.size();
  size_t at = 0;
#if defined(__SSE2__)
  // Eight bytes or more: sixteen at a time, then the last sixteen (or, below sixteen,
  // two overlapping eights) in one look; the loads never reach outside the text.
  if (n >= 8) {
    bool plain;
    if (n >= 16) {
      while (at + 16 <= n && json_detail::CopyIfPlain16(s.data() + at, out + at)) at += 16;
      plain = at + 16 > n && json_detail::CopyIfPlain16(s.data() + n - 16, out + n - 16);
    } else {
      uint64_t lo, hi;
      std::memcpy(&lo, s.data(), 8);
      std::memcpy(&hi, s.data() + n - 8, 8);
      plain = json_detail::SpecialBytes(
                  _mm_set_epi64x(static_cast<int64_t>(hi), static_cast<int64_t>(lo))) == 0;
      if (plain) {
        std::memcpy(out, &lo, 8);
        std::memcpy(out + n - 8, &hi, 8);
      }
    }
    out = plain ? out + n : PutJsonChars(s, &at, n, out + at);
    *out++ = '"';
    return out;
  }
#endif
  for (uint64_t w; at + 8 <= n; at += 8, out += 8) {
    std::memcpy(&w, s.data() + at, 8);
    if (json_detail::AnySpecial(w)) break;
    std::memcpy(out, &w, 8);
  }
  if (const size_t left = n - at;
      left >= 8 || (left > 0 && !json_detail::CopyIfPlain(s.data() + at, left, out))) {
    out = PutJsonChars(s, &at, n, out);
  } else {
    out += left;
  }
  *out++ = '"';
  return out;
}

// Copies a JSON text whose strings may hold invalid UTF-8 to *out, replacing each byte
// inside a string that does not begin a valid sequence by U+FFFD. Bytes outside strings
// are kept, so a parser still refuses them.
void RepairJsonStrings(std::string_view in, std::string* out);

// Whether s is a JSON number: -? (0 | [1-9][0-9]*) (. [0-9]+)? ([eE] [+-]? [0-9]+)?
bool IsJsonNumber(std::string_view s);

// Appends input as an error text quotes it: at most its first 64 bytes, never cutting a
// UTF-8 sequence, then "…" when there is more. Control bytes and bytes of broken
// sequences become \xNN, so a log line stays one bounded line whatever the input.
void AppendInputExcerpt(std::string_view input, std::string* out);

}  // namespace commonpkg
