// A generic string-keyed JSON object, as the configuration workers decode answers and
// refresh commands into it.
#pragma once

#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include "common/error.h"

namespace vardok {

// One decoded value. Only its kind matters to the service, and for a number or a string
// its value; the members of arrays and objects are checked and then dropped.
struct JsonValue {
  enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };
  Kind kind = Kind::kNull;
  bool boolean = false;
  double number = 0;
  std::string text;
};

using JsonObject = std::map<std::string, JsonValue, std::less<>>;

// Decodes body into obj the way a decoder fills an existing object: the body's keys are
// set (a repeated key keeps its last value), other keys of obj stay; a body of JSON
// null empties obj. A body that is not one JSON object (or null), has invalid UTF-8, or
// holds a number beyond the range of a double is an error, and obj is left unchanged.
commonpkg::Error DecodeJsonObject(std::string_view body, JsonObject& obj);

// The same, but only the body's members named in keys are set: obj holds no other keys
// than those it held before, however many the bodies bring.
commonpkg::Error DecodeJsonObject(std::string_view body, std::span<const std::string_view> keys,
                                  JsonObject& obj);

// The number under key, or nullptr when key is missing or not a number.
const double* JsonNumber(const JsonObject& obj, std::string_view key);

}  // namespace vardok
