// A strict JSON reader of its own, because neither library at hand reads answers the
// way the service must. RapidJSON (kParseFullPrecisionFlag) reads integers beyond 64 bits
// as doubles, but rejects a \u escape of a lone surrogate, which must read as U+FFFD,
// keeps both members of a repeated key, recurses without a depth bound, and words its
// errors otherwise. simdjson 3.0.1 (DOM or On-Demand) rejects integers beyond 64 bits and
// lone surrogates alike, so it would need this reader as its fallback anyway.
#include "tool/vardok/json_object.h"

#include <simdjson.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <utility>

#include "common/json_text.h"

namespace vardok {
namespace {

using commonpkg::Error;

// Deep enough for any real answer, shallow enough that the recursion below stays far
// from the end of a worker thread's stack.
constexpr int kMaxDepth = 512;

// A strict recursive-descent reader of one JSON text (RFC 8259). Numbers are read with
// strtod so that integers of any length become doubles.
class Reader {
 public:
  // keys, when given, names the only members of a top-level object that are kept.
  Reader(std::string_view in, const std::span<const std::string_view>* keys)
      : in_(in), keys_(keys) {}

  // Reads the whole input as one value; members of a top-level object go to *members.
  Error ReadDocument(JsonValue* top, JsonObject* members) {
    skipSpace();
    if (Error err = readValue(top, members, 0); !err.ok()) return err;
    skipSpace();
    if (pos_ != in_.size()) return unexpected("after top-level value");
    return Error();
  }

 private:
  Error readValue(JsonValue* out, JsonObject* members, int depth) {
    if (pos_ == in_.size()) return endOfInput();
    switch (in_[pos_]) {
      case '{':
        out->kind = JsonValue::Kind::kObject;
        return readObject(members, depth + 1);
      case '[':
        out->kind = JsonValue::Kind::kArray;
        return readArray(depth + 1);
      case '"':
        out->kind = JsonValue::Kind::kString;
        return readString(&out->text);
      case 't':
        out->kind = JsonValue::Kind::kBool;
        out->boolean = true;
        return readLiteral("true");
      case 'f':
        out->kind = JsonValue::Kind::kBool;
        return readLiteral("false");
      case 'n':
        out->kind = JsonValue::Kind::kNull;
        return readLiteral("null");
      default:
        out->kind = JsonValue::Kind::kNumber;
        return readNumber(&out->number);
    }
  }

  // members may be null: the object's contents are then checked and dropped.
  Error readObject(JsonObject* members, int depth) {
    if (depth > kMaxDepth) return Error::Text("exceeded max depth");
    ++pos_;  // '{'
    skipSpace();
    if (consume('}')) return Error();
    while (true) {
      skipSpace();
      if (pos_ == in_.size()) return endOfInput();
      if (in_[pos_] != '"') return unexpected("looking for beginning of object key string");
      std::string key;
      if (Error err = readString(&key); !err.ok()) return err;
      skipSpace();
      if (!consume(':')) return pos_ == in_.size() ? endOfInput() : unexpected("after object key");
      skipSpace();
      JsonValue value;
      if (Error err = readValue(&value, nullptr, depth); !err.ok()) return err;
      if (members != nullptr && kept(key)) (*members)[std::move(key)] = std::move(value);
      skipSpace();
      if (consume('}')) return Error();
      if (!consume(',')) {
        return pos_ == in_.size() ? endOfInput() : unexpected("after object key:value pair");
      }
    }
  }

  Error readArray(int depth) {
    if (depth > kMaxDepth) return Error::Text("exceeded max depth");
    ++pos_;  // '['
    skipSpace();
    if (consume(']')) return Error();
    while (true) {
      skipSpace();
      JsonValue element;
      if (Error err = readValue(&element, nullptr, depth); !err.ok()) return err;
      skipSpace();
      if (consume(']')) return Error();
      if (!consume(',')) {
        return pos_ == in_.size() ? endOfInput() : unexpected("after array element");
      }
    }
  }

  // A string from its opening quote. Its end is found first; the shared unescaping then
  // reports the first bad escape, which comes before that end.
  Error readString(std::string* out) {
    const size_t start = ++pos_;
    size_t end = start;
    while (end < in_.size() && in_[end] != '"' && static_cast<unsigned char>(in_[end]) >= 0x20) {
      end += in_[end] == '\\' ? 2 : 1;
    }
    end = std::min(end, in_.size());
    size_t at = 0;
    switch (commonpkg::UnescapeJsonString(in_.substr(start, end - start), out, &at)) {
      case commonpkg::EscapeFault::kNone:
        break;
      case commonpkg::EscapeFault::kEscapeCode:
        pos_ = start + at;
        return unexpected("in string escape code");
      case commonpkg::EscapeFault::kHexDigit:
      case commonpkg::EscapeFault::kCutShort:
        // Cut short before the end of the input: a \u escape ran into the closing quote
        // or a control character.
        pos_ = start + at;
        return unexpected("in \\u hexadecimal character escape");
    }
    pos_ = end;
    if (pos_ == in_.size()) return endOfInput();
    if (in_[pos_] != '"') return unexpected("in string literal");
    ++pos_;
    return Error();
  }

  Error readLiteral(std::string_view word) {
    for (const char w : word) {
      if (pos_ == in_.size()) return endOfInput();
      if (in_[pos_] != w) return unexpected("in literal " + std::string(word));
      ++pos_;
    }
    return Error();
  }

  // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
  Error readNumber(double* out) {
    const size_t start = pos_;
    consume('-');
    if (pos_ == in_.size()) return endOfInput();
    if (consume('0')) {
      // no further integer digits after a leading zero
    } else if (isDigit()) {
      while (isDigit()) ++pos_;
    } else {
      return unexpected(pos_ == start ? "looking for beginning of value" : "in numeric literal");
    }
    if (consume('.')) {
      if (pos_ == in_.size()) return endOfInput();
      if (!isDigit()) return unexpected("after decimal point in numeric literal");
      while (isDigit()) ++pos_;
    }
    if (pos_ < in_.size() && (in_[pos_] == 'e' || in_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < in_.size() && (in_[pos_] == '+' || in_[pos_] == '-')) ++pos_;
      if (pos_ == in_.size()) return endOfInput();
      if (!isDigit()) return unexpected("in exponent of numeric literal");
      while (isDigit()) ++pos_;
    }
    const std::string literal(in_.substr(start, pos_ - start));
    errno = 0;
    const double value = std::strtod(literal.c_str(), nullptr);
    // ERANGE also reports a result too small to tell from zero, which is no error.
    if (errno == ERANGE && std::isinf(value)) {
      std::string text = "number ";
      commonpkg::AppendInputExcerpt(literal, &text);
      return Error::Text(text + " is out of the range of a double");
    }
    *out = value;
    return Error();
  }

  bool kept(std::string_view key) const {
    return keys_ == nullptr || std::find(keys_->begin(), keys_->end(), key) != keys_->end();
  }

  bool isDigit() const { return pos_ < in_.size() && in_[pos_] >= '0' && in_[pos_] <= '9'; }

  bool consume(char c) {
    if (pos_ < in_.size() && in_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }

  void skipSpace() {
    while (pos_ < in_.size() &&
           (in_[pos_] == ' ' || in_[pos_] == '\t' || in_[pos_] == '\n' || in_[pos_] == '\r')) {
      ++pos_;
    }
  }

  Error endOfInput() const { return Error::Text("unexpected end of JSON input"); }

  Error unexpected(const std::string& where) const {
    if (pos_ >= in_.size()) return endOfInput();
    const char c = in_[pos_];
    std::string shown;
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f) {
      static const char kHex[] = "0123456789abcdef";
      shown = std::string("byte 0x") + kHex[static_cast<unsigned char>(c) >> 4] +
              kHex[static_cast<unsigned char>(c) & 15];
    } else {
      shown = std::string("character '") + c + "'";
    }
    return Error::Text("invalid " + shown + " " + where + " at offset " + std::to_string(pos_));
  }

  std::string_view in_;
  const std::span<const std::string_view>* keys_;
  size_t pos_ = 0;
};

const char* kindName(JsonValue::Kind kind) {
  switch (kind) {
    case JsonValue::Kind::kBool:
      return "boolean";
    case JsonValue::Kind::kNumber:
      return "number";
    case JsonValue::Kind::kString:
      return "string";
    case JsonValue::Kind::kArray:
      return "array";
    default:
      return "value";
  }
}

// Decodes body into obj, keeping only keys when they are given.
Error decodeInto(std::string_view body, const std::span<const std::string_view>* keys,
                 JsonObject& obj) {
  if (!simdjson::validate_utf8(body.data(), body.size())) {
    return Error::Text("invalid UTF-8 in JSON input");
  }
  JsonValue top;
  JsonObject members;
  Reader reader(body, keys);
  if (Error err = reader.ReadDocument(&top, &members); !err.ok()) return err;
  switch (top.kind) {
    case JsonValue::Kind::kNull:
      obj.clear();
      return Error();
    case JsonValue::Kind::kObject:
      for (auto& [key, value] : members) obj[key] = std::move(value);
      return Error();
    default:
      return Error::Text(std::string("cannot decode a JSON ") + kindName(top.kind) +
                         " into an object");
  }
}

}  // namespace

Error DecodeJsonObject(std::string_view body, JsonObject& obj) {
  return decodeInto(body, nullptr, obj);
}

Error DecodeJsonObject(std::string_view body, std::span<const std::string_view> keys,
                       JsonObject& obj) {
  return decodeInto(body, &keys, obj);
}

const double* JsonNumber(const JsonObject& obj, std::string_view key) {
  const auto it = obj.find(key);
  if (it == obj.end() || it->second.kind != JsonValue::Kind::kNumber) return nullptr;
  return &it->second.number;
}

}  // namespace vardok
