#include "common/json_text.h"

#include <gtest/gtest.h>

#include <string>

namespace commonpkg {
namespace {

// Plain bytes are taken sixteen or eight at a time: a byte that needs its own form is
// found at any position, also right before, inside or after such a stretch, and in a
// text's last bytes; by both writers, for texts of every length up to past two stretches.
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
  const std::string plain = "nm0-20250301001326-4394/radius1-20250301";
  for (const Case& c : cases) {
    for (size_t at = 0; at <= plain.size(); ++at) {
      for (const size_t len : {at, plain.size()}) {
        SCOPED_TRACE(::testing::PrintToString(c.in) + " at " + std::to_string(at) + " of " +
                     std::to_string(len + c.in.size()));
        const std::string before = plain.substr(0, at), after = plain.substr(at, len - at);
        const std::string in = before + c.in + after;
        std::string out = "x";
        AppendJsonString(in, &out);
        EXPECT_EQ(out, "x\"" + before + c.want + after + "\"");
        std::string room(JsonStringBound(in.size()), '\0');
        room.resize(static_cast<size_t>(PutJsonString(in, room.data()) - room.data()));
        EXPECT_EQ(room, "\"" + before + c.want + after + "\"");
      }
    }
  }
}

// Long texts are escaped a piece at a time: a sequence or an escape that straddles where
// one piece ends comes out as in a short text, and the writer for made room agrees.
TEST(JsonText, LongTextsComeOutWholeAcrossPieces) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
      {"\xe2\x82\xac", "\xe2\x82\xac"},
      {"\xc3\xa9", "\xc3\xa9"},
      {"\xf0\x9f\x98", "\\ufffd\\ufffd\\ufffd"},  // cut short
      {"\n", "\\n"},
      {"\x01", "\\u0001"},
  };
  for (const Case& c : cases) {
    for (const size_t around : {size_t{2048}, size_t{4096}, size_t{6144}}) {
      for (size_t at = around - 5; at <= around + 1; ++at) {
        SCOPED_TRACE(::testing::PrintToString(c.in) + " at " + std::to_string(at));
        const std::string before(at, 'a'), after(3000, 'b');
        const std::string want = "\"" + before + c.want + after + "\"";
        std::string out;
        AppendJsonString(before + c.in + after, &out);
        EXPECT_EQ(out, want);
        const std::string in = before + c.in + after;
        std::string room(JsonStringBound(in.size()), '\0');
        room.resize(static_cast<size_t>(PutJsonString(in, room.data()) - room.data()));
        EXPECT_EQ(room, want);
      }
    }
  }
}

}  // namespace
}  // namespace commonpkg
