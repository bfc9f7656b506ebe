// Small text helpers shared by the JSON writers and the plain log.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace commonpkg {

// The length of the well-formed UTF-8 sequence that starts at s[i] (1 for ASCII), or 0
// when the bytes there are not one (a stray continuation byte, an overlong form, a
// surrogate, a code point above U+10FFFF, or a sequence cut short).
size_t Utf8SequenceLength(std::string_view s, size_t i);

// Appends s to *out as a JSON string: quotes, backslashes and control characters are
// escaped, well-formed UTF-8 is copied, and each byte of a broken sequence becomes
// \ufffd, so the result is always valid JSON.
void AppendJsonString(std::string_view s, std::string* out);

// Appends input as an error text quotes it: at most its first 64 bytes, never cutting a
// UTF-8 sequence, then "…" when there is more. Control bytes and bytes of broken
// sequences become \xNN, so a log line stays one bounded line whatever the input.
void AppendInputExcerpt(std::string_view input, std::string* out);

}  // namespace commonpkg
