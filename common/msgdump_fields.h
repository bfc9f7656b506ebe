// The record's members as the modules name them: which member a JSON key of a record
// selects, exactly or under case folding.
#pragma once

#include <string_view>
#include <utility>

namespace commonpkg {

// Whether key equals target (lower-case ASCII letters) under simple case folding: the
// ASCII letters, and U+017F and U+212A that fold to s and k.
inline bool FoldEquals(std::string_view key, std::string_view target) {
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

inline RecordField SelectRecordField(std::string_view key) {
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

}  // namespace commonpkg
