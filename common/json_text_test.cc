#include "common/json_text.h"

#include <gtest/gtest.h>

#include <string>

namespace commonpkg {
namespace {

// Plain bytes are taken eight at a time: a byte that needs its own form is found at any
// position, also right before, inside or after such a stretch, and in a text's last
// bytes.
TEST(JsonText, EscapesEveryByteThatNeedsItWhereverItStands) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {std::string(1, '\0'), "\\u0000"},
      {"\x1f", "\\u001f"},
      {"\n", "\\n"},
      {"\"", "\\\""},
      {"\\", "\\\\"},
      {"\x7f", "\x7f"},  // DEL is no control character for JSON
      {"\xc3\xa9", "\xc3\xa9"},
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
      {"\x80", "\\ufffd"},
      {"\xc3(", "\\ufffd("},
      {"\xed\xa0\x80", "\\ufffd\\ufffd\\ufffd"},  // a surrogate
      {" ", " "},
      {"!", "!"},
      {"#", "#"},
      {"[", "["},
      {"]", "]"},
  };
  const std::string plain = "nm0-20250301001326-4394";
  for (const Case& c : cases) {
    for (size_t at = 0; at <= plain.size(); ++at) {
      for (const size_t len : {at, plain.size()}) {
        SCOPED_TRACE(::testing::PrintToString(c.in) + " at " + std::to_string(at) + " of " +
                     std::to_string(len + c.in.size()));
        const std::string before = plain.substr(0, at), after = plain.substr(at, len - at);
        std::string out = "x";
        AppendJsonString(before + c.in + after, &out);
        EXPECT_EQ(out, "x\"" + before + c.want + after + "\"");
      }
    }
  }
}

}  // namespace
}  // namespace commonpkg
