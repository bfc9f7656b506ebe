// Decodes arbitrary configuration answers. The decoder must agree with simdjson on what
// is JSON and on the top-level values, leave the object alone on error, keep keys the
// body does not set, and give the same object when one body is decoded twice into it.
#include <simdjson.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tool/vardok/json_object.h"

namespace {

using vardok::JsonObject;
using vardok::JsonValue;
using Kind = JsonValue::Kind;

void check(bool cond) {
  if (!cond) std::abort();
}

bool sameValue(const JsonValue& a, const JsonValue& b) {
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case Kind::kBool:
      return a.boolean == b.boolean;
    case Kind::kNumber:
      return a.number == b.number;
    case Kind::kString:
      return a.text == b.text;
    default:
      return true;
  }
}

bool sameObject(const JsonObject& a, const JsonObject& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](auto& x, auto& y) {
           return x.first == y.first && sameValue(x.second, y.second);
         });
}

// A key that an object body leaves in place unless it sets it itself.
const char kKept[] = "\x01kept";

JsonObject seeded() {
  JsonObject obj;
  obj[kKept].kind = Kind::kString;
  obj[kKept].text = "before";
  obj["max-buff-size"].kind = Kind::kNumber;
  obj["max-buff-size"].number = 500;
  return obj;
}

// Checks the decoded top-level members against simdjson's reading of the same object.
void compareWithSimdjson(simdjson::dom::object object, const JsonObject& decoded) {
  JsonObject expected;
  for (const simdjson::dom::key_value_pair field : object) {
    JsonValue v;
    switch (field.value.type()) {
      case simdjson::dom::element_type::OBJECT:
        v.kind = Kind::kObject;
        break;
      case simdjson::dom::element_type::ARRAY:
        v.kind = Kind::kArray;
        break;
      case simdjson::dom::element_type::STRING:
        v.kind = Kind::kString;
        v.text = std::string(field.value.get_string().value());
        break;
      case simdjson::dom::element_type::BOOL:
        v.kind = Kind::kBool;
        v.boolean = field.value.get_bool().value();
        break;
      case simdjson::dom::element_type::NULL_VALUE:
        v.kind = Kind::kNull;
        break;
      case simdjson::dom::element_type::INT64:
        v.kind = Kind::kNumber;
        v.number = static_cast<double>(field.value.get_int64().value());
        break;
      case simdjson::dom::element_type::UINT64:
        v.kind = Kind::kNumber;
        v.number = static_cast<double>(field.value.get_uint64().value());
        break;
      case simdjson::dom::element_type::DOUBLE:
        v.kind = Kind::kNumber;
        v.number = field.value.get_double().value();
        break;
    }
    expected[std::string(field.key)] = v;  // the last of a repeated key counts
  }
  check(sameObject(expected, decoded));
}

// simdjson refuses integers beyond 64 bits, which the decoder reads as doubles.
bool hasLongDigitRun(std::string_view body) {
  size_t run = 0;
  for (const char c : body) {
    run = c >= '0' && c <= '9' ? run + 1 : 0;
    if (run >= 19) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);

  JsonObject fresh;
  const commonpkg::Error err = vardok::DecodeJsonObject(body, fresh);

  // On error nothing changes; otherwise keys the body does not name stay.
  JsonObject obj = seeded();
  const commonpkg::Error again = vardok::DecodeJsonObject(body, obj);
  check(again.ok() == err.ok() && again.text() == err.text());
  if (!err.ok()) {
    check(!err.text().empty());
    check(err.text().size() <= 400);  // quoted input is cut after 64 bytes
    check(sameObject(obj, seeded()));
  } else if (fresh.empty() && body.find('{') == std::string_view::npos) {
    check(obj.empty());  // null empties the object
  } else {
    check(obj.count(kKept) == 1);
    for (const auto& [key, value] : fresh) check(sameValue(obj.at(key), value));
  }

  // A second decode of the same body into the same object changes nothing.
  if (err.ok()) {
    JsonObject twice = obj;
    check(vardok::DecodeJsonObject(body, twice).ok());
    check(sameObject(twice, obj));
  }

  // Differential check against simdjson, within the nesting both accept.
  const size_t opens = static_cast<size_t>(std::count(body.begin(), body.end(), '[') +
                                           std::count(body.begin(), body.end(), '{'));
  if (opens > 256) return 0;
  static simdjson::dom::parser parser;
  const simdjson::padded_string padded(body);
  simdjson::dom::element doc;
  const simdjson::error_code simdErr = parser.parse(padded).get(doc);
  const bool simdOk = simdErr == simdjson::SUCCESS;
  const bool isJson = err.ok() || err.text().rfind("cannot decode a JSON ", 0) == 0;
  if (simdOk) check(isJson);
  // simdjson refuses lone surrogate escapes, which the decoder replaces with U+FFFD.
  const bool bigInteger = simdErr == simdjson::NUMBER_ERROR && hasLongDigitRun(body);
  if (isJson && !bigInteger && body.find("\\u") == std::string_view::npos) check(simdOk);
  if (simdOk && err.ok()) {
    simdjson::dom::object object;
    if (doc.get(object) == simdjson::SUCCESS) {
      compareWithSimdjson(object, fresh);
    } else {
      check(doc.is_null() && fresh.empty());
    }
  }
  return 0;
}
