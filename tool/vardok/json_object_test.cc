/*
 * Checks the JSON object decoder through its public functions, comparing results as short text and
 * errors word for word. Tables of bodies cover what is accepted and what is refused; the later
 * tests call the decoder repeatedly on one object, since a decode merges into what is already
 * there. In those tests the order of calls matters, because each expectation builds on the
 * contents left by the calls before it.
 */
#include "tool/vardok/json_object.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

namespace vardok {
namespace {

using Kind = JsonValue::Kind;

// A short text of the object for comparisons: key=kind[:value] in key order.
std::string describe(const JsonObject& obj) {
  // The map is sorted by key, so the text doesn't depend on member order in the body: s, t, f, n
  // come out as f, n, s, t. Arrays and objects show only their kind, as their contents are not
  // kept.
  std::string out;
  for (const auto& [key, v] : obj) {
    if (!out.empty()) out += " ";
    out += key + "=";
    switch (v.kind) {
      case Kind::kNull:
        out += "null";
        break;
      case Kind::kBool:
        out += v.boolean ? "true" : "false";
        break;
      case Kind::kNumber:
        // fmt prints the shortest digits that read back as the same double, so -2.5e1 shows as
        // -25. The prefix keeps the number 60 apart from the string "60".
        out += "num:" + fmt::format("{}", v.number);
        break;
      case Kind::kString:
        out += "str:" + v.text;
        break;
      case Kind::kArray:
        out += "array";
        break;
      case Kind::kObject:
        out += "object";
        break;
    }
  }
  return out;
}

TEST(DecodeJsonObjectTest, DecodesValueKinds) {
  struct Case {
    std::string body;
    std::string want;
  };
  const Case cases[] = {
      {"{}", ""},
      {" \t\r\n{ } \n", ""},
      {R"({"a":1,"b":-2.5e1,"c":0.5,"d":1E+2})", "a=num:1 b=num:-25 c=num:0.5 d=num:100"},
      {R"({"big":123456789012345678901234567890})", "big=num:1.2345678901234568e+29"},
      {R"({"tiny":1e-400})", "tiny=num:0"},
      {R"({"s":"60","t":true,"f":false,"n":null})", "f=false n=null s=str:60 t=true"},
      {R"({"arr":[1,[2,{"x":[]}]],"obj":{"k":{"l":null}}})", "arr=array obj=object"},
      {R"({"a":1,"a":"last"})", "a=str:last"},
      {R"({"e":"q\"b\\s\/n\nt\tu\u00e9\ud83d\ude00"})",
       "e=str:q\"b\\s/n\nt\tu\xc3\xa9\xf0\x9f\x98\x80"},
      {R"({"lone":"\ud800x"})", "lone=str:\xef\xbf\xbdx"},
      {"{\"utf8\":\"\xc3\xa9\"}", "utf8=str:\xc3\xa9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    JsonObject obj;
    const commonpkg::Error err = DecodeJsonObject(c.body, obj);
    EXPECT_TRUE(err.ok()) << err.text();
    EXPECT_EQ(describe(obj), c.want);
  }
}

TEST(DecodeJsonObjectTest, RejectsWhatIsNotOneObjectAndKeepsTheOldContents) {
  struct Case {
    std::string body;
    std::string error;
  };
  // Offsets are bytes counted from 0. In {"a":01} the 0 is already a complete number, so the 1 at
  // offset 6 is reported as following the pair. The number with 2^20 zeros is quoted by its first
  // 64 characters and an ellipsis, and 600 nested arrays fail at the 513th, past the limit of 512.
  const Case cases[] = {
      {"", "unexpected end of JSON input"},
      {"   ", "unexpected end of JSON input"},
      {"[1,2]", "cannot decode a JSON array into an object"},
      {"5", "cannot decode a JSON number into an object"},
      {R"("text")", "cannot decode a JSON string into an object"},
      {"true", "cannot decode a JSON boolean into an object"},
      {"{\"a\":1", "unexpected end of JSON input"},
      {"{\"a\":1}}", "invalid character '}' after top-level value at offset 7"},
      {"{\"a\":1,}",
       "invalid character '}' looking for beginning of object key string at offset 7"},
      {"{\"a\" 1}", "invalid character '1' after object key at offset 5"},
      {"{\"a\":01}", "invalid character '1' after object key:value pair at offset 6"},
      {"{\"a\":1.}", "invalid character '}' after decimal point in numeric literal at offset 7"},
      {"{\"a\":+1}", "invalid character '+' looking for beginning of value at offset 5"},
      {"{\"a\":-}", "invalid character '}' in numeric literal at offset 6"},
      {"{\"a\":1e}", "invalid character '}' in exponent of numeric literal at offset 7"},
      {"{\"a\":nul}", "invalid character '}' in literal null at offset 8"},
      {"{\"a\":\"x\ny\"}", "invalid byte 0x0a in string literal at offset 7"},
      {"{\"a\":\"\\x\"}", "invalid character 'x' in string escape code at offset 7"},
      {"{\"a\":\"\\u12g4\"}",
       "invalid character 'g' in \\u hexadecimal character escape at offset 10"},
      {"{\"a\":[1 2]}", "invalid character '2' after array element at offset 8"},
      {"{a:1}", "invalid character 'a' looking for beginning of object key string at offset 1"},
      {"{\"a\":1e400}", "number 1e400 is out of the range of a double"},
      {"{\"a\":-1e400}", "number -1e400 is out of the range of a double"},
      {"{\"a\":1" + std::string(1 << 20, '0') + "}",
       "number 1" + std::string(63, '0') + "\xe2\x80\xa6 is out of the range of a double"},
      {"{\"a\":\"\xff\"}", "invalid UTF-8 in JSON input"},
      {std::string(600, '[') + std::string(600, ']'), "exceeded max depth"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    JsonObject obj;
    // Gives the object something to lose: members are merged only after the whole body has been
    // read, so a failure at any point must leave this one alone.
    ASSERT_TRUE(DecodeJsonObject(R"({"keep":1})", obj).ok());
    const commonpkg::Error err = DecodeJsonObject(c.body, obj);
    EXPECT_FALSE(err.ok());
    EXPECT_EQ(err.text(), c.error);
    EXPECT_EQ(describe(obj), "keep=num:1");
  }
}

TEST(DecodeJsonObjectTest, DecodingIntoExistingObjectAccumulatesAndNullEmpties) {
  JsonObject obj;
  ASSERT_TRUE(DecodeJsonObject(R"({"a":1,"b":2})", obj).ok());
  // b changes from number to string, which shows that the whole value is replaced, kind included.
  ASSERT_TRUE(DecodeJsonObject(R"({"b":"two","c":3})", obj).ok());
  EXPECT_EQ(describe(obj), "a=num:1 b=str:two c=num:3");

  ASSERT_TRUE(DecodeJsonObject(" null ", obj).ok());
  EXPECT_EQ(describe(obj), "");

  ASSERT_TRUE(DecodeJsonObject(R"({"d":4})", obj).ok());
  EXPECT_EQ(describe(obj), "d=num:4");
}

TEST(DecodeJsonObjectTest, KeyListKeepsOnlyItsKeysHoweverManyBodiesBring) {
  constexpr std::string_view kKeys[] = {"a", "b"};
  JsonObject obj;
  // The bodies bring 100,000 distinct unlisted keys, none of which may stay. Only a is kept,
  // overwritten each time, so it ends at 99.
  for (int body = 0; body < 100; ++body) {
    std::string json = "{";
    for (int k = 0; k < 1000; ++k) json += fmt::format("\"k{}_{}\":{},", body, k, k);
    json += fmt::format("\"a\":{}}}", body);
    ASSERT_TRUE(DecodeJsonObject(json, kKeys, obj).ok());
  }
  EXPECT_EQ(describe(obj), "a=num:99");
  ASSERT_TRUE(DecodeJsonObject(R"({"b":"x","c":1})", kKeys, obj).ok());
  EXPECT_EQ(describe(obj), "a=num:99 b=str:x");
  // The body breaks off after a was read as 1; the old 99 must still stand.
  EXPECT_FALSE(DecodeJsonObject(R"({"a":1,"b":)", kKeys, obj).ok());
  EXPECT_EQ(describe(obj), "a=num:99 b=str:x");
  ASSERT_TRUE(DecodeJsonObject("null", kKeys, obj).ok());
  EXPECT_EQ(describe(obj), "");
}

TEST(DecodeJsonObjectTest, JsonNumberSeesOnlyNumbers) {
  JsonObject obj;
  ASSERT_TRUE(DecodeJsonObject(R"({"n":7.5,"s":"7","b":true,"z":null,"a":[7]})", obj).ok());
  ASSERT_NE(JsonNumber(obj, "n"), nullptr);
  EXPECT_EQ(*JsonNumber(obj, "n"), 7.5);
  // The string "7" and the array [7] are not converted; they give nullptr just as an absent key
  // does.
  for (const char* key : {"s", "b", "z", "a", "missing"}) {
    EXPECT_EQ(JsonNumber(obj, key), nullptr) << key;
  }
}

}  // namespace
}  // namespace vardok
