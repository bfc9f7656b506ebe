// JSON text and UTF-8: the checks, escaping and unescaping shared by the codec, the
// configuration reader, the JSON writers and the plain log.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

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

// Writes s as AppendJsonString does at out, which has room for JsonStringBound(s.size())
// bytes; returns the end of what it wrote. For writers that make room once per value.
char* PutJsonString(std::string_view s, char* out);

// The content of a long JSON string a piece at a time: writes s[*at, stop) escaped (a
// UTF-8 sequence that starts before stop whole) at out, which has room for
// JsonStringBound(stop - *at) bytes, and moves *at past it; returns the end of what it
// wrote. Quotes are the caller's.
char* PutJsonChars(std::string_view s, size_t* at, size_t stop, char* out);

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
