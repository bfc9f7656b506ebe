/*
 * Checks the decoder and encoder of message-dump records from the outside: JSON bodies go in, and
 * the MessagePack bytes that come out are compared as hex text. Most decode tests hand a table of
 * bodies to one checker, which decodes into a list already holding stale records, encodes the
 * result and compares it, or expects an error and an empty list. Expected bytes are put together
 * from one empty record whose last value can be swapped. Other tests look at a single message's
 * entries and count, at error texts, or at a body parsed in place against the same body copied.
 */
#include "common/msgdump_log.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace commonpkg {
namespace {

// "86 a1 74" -> the bytes.
std::string Hex(std::string_view hex) {
  // Takes lower-case digits and spaces. Two digits make a byte, so "a1" gives 10 * 16 + 1 = 161; a
  // single digit left over at the end adds nothing.
  std::string out;
  int nibbles = 0;
  unsigned value = 0;
  for (char c : hex) {
    if (c == ' ') continue;
    value = value * 16 + static_cast<unsigned>(c <= '9' ? c - '0' : c - 'a' + 10);
    if (++nibbles == 2) {
      out.push_back(static_cast<char>(value));
      nibbles = 0;
      value = 0;
    }
  }
  return out;
}

// Writes one space between bytes and none at the ends, so two byte strings are equal exactly when
// their hex texts are. The loop variable is unsigned so that c >> 4 stays within 0 to 15 for bytes
// from 0x80 up.
std::string ToHex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// Every record of the body as the dump file would hold it.
std::string EncodeAll(const std::vector<MsgdumpLog>& logs) {
  // An empty list gives an empty string, which is why bodies that decode to no records are listed
  // with "" as the wanted hex.
  std::string out;
  for (const MsgdumpLog& log : logs) AppendMsgdumpPair(log, &out);
  return out;
}

// The leading 86 is a map of six entries. The integers keep their full-width forms even for zero
// (cd and two bytes, cc and one byte), and the final c0 is the nil of an absent message. "ms" must
// stay the last entry, since WithMs replaces the end of this text.
const std::string kEmptyRecord =
    "86 a1 74 a0 a2 74 6d a0 a2 66 72 cd 00 00 a2 74 6f cd 00 00 a2 70 63 cc 00 a2 6d 73 c0";
// The leading space lets it be joined straight onto a hex text.
const std::string kSep = " a2 24 24";

// The empty record with its "ms" value replaced.
std::string WithMs(std::string_view ms) {
  // Cuts the two characters "c0" but keeps the space before them, so the new value follows
  // directly: WithMs("80") ends in "a2 6d 73 80 a2 24 24".
  return kEmptyRecord.substr(0, kEmptyRecord.size() - 2) + std::string(ms) + kSep;
}

// The wanted bytes are written out by hand rather than taken from the encoder, so a change to the
// stored format shows up here.
TEST(MsgdumpLogEncode, RecordsComeOutByteExact) {
  // Nineteen bytes still fit the short text header, which holds the length in its low five bits:
  // a0 + 19 = b3.
  const std::string nineteen = "1740816000123456789";
  MsgdumpLog worked{"abc", nineteen, 1, 3, 1, MsgdumpMessage::FromJson(R"({"k": 2})").value()};
  struct Case {
    std::string name;
    MsgdumpLog log;
    std::string want;
  };
  // Each length is at an edge where the text header changes: 31 is the last for the one-byte form
  // (bf), 32 needs d9 and one length byte, 256 needs da and two, 65536 needs db and four.
  const std::string tid31(31, 'x'), tid32(32, 'x'), tid256(256, 'x'), tid65536(65536, 'x');
  // The caller supplies the header of the "t" value, so the length form under test is spelled out
  // in the case and not computed.
  auto textRecord = [](std::string_view header, size_t n) {
    return "86 a1 74 " + std::string(header) + " " + ToHex(std::string(n, 'x')) +
           " a2 74 6d a0 a2 66 72 cd 00 00 a2 74 6f cd 00 00 a2 70 63 cc 00 a2 6d 73 c0" + kSep;
  };
  const Case cases[] = {
      {"worked example", worked,
       "86 a1 74 a3 61 62 63 a2 74 6d b3 " + ToHex(nineteen) +
           " a2 66 72 cd 00 01 a2 74 6f cd 00 03 a2 70 63 cc 01 a2 6d 73 81 a1 6b cb 40 00 00 00 "
           "00 00 00 00" +
           kSep},
      {"empty record", MsgdumpLog{}, kEmptyRecord + kSep},
      {"widest integers", MsgdumpLog{"", "", 65535, 256, 255, std::nullopt},
       "86 a1 74 a0 a2 74 6d a0 a2 66 72 cd ff ff a2 74 6f cd 01 00 a2 70 63 cc ff a2 6d 73 c0" +
           kSep},
      {"empty message", MsgdumpLog{"", "", 0, 0, 0, MsgdumpMessage{}}, WithMs("80")},
      {"tid 31 bytes", MsgdumpLog{tid31, "", 0, 0, 0, std::nullopt}, textRecord("bf", 31)},
      {"tid 32 bytes", MsgdumpLog{tid32, "", 0, 0, 0, std::nullopt}, textRecord("d9 20", 32)},
      {"tid 256 bytes", MsgdumpLog{tid256, "", 0, 0, 0, std::nullopt}, textRecord("da 01 00", 256)},
      {"tid 65536 bytes", MsgdumpLog{tid65536, "", 0, 0, 0, std::nullopt},
       textRecord("db 00 01 00 00", 65536)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starting from a non-empty string shows that the encoder appends and leaves what was there
    // alone.
    std::string out = "prefix";
    AppendMsgdumpPair(c.log, &out);
    EXPECT_EQ(ToHex(out), ToHex("prefix" + Hex(c.want)));
  }
  std::string out;
  AppendMsgdumpPair(worked, &out);
  // The record takes 62 bytes: 1 for the map header, 6 for "t", 23 for "tm", 6 each for "fr" and
  // "to", 5 for "pc" and 15 for "ms" with its one float entry. The separator adds 3.
  EXPECT_EQ(out.size(), 62u + 3u);
}

// An empty want means success with no records, which differs from "error", where decoding has to
// fail.
struct DecodeCase {
  std::string body;
  std::string want;  // hex of every pair, or "error"
};

// Decodes each body over leftover records, so one table covers both the result and the reuse of
// storage. Failed decodes must leave no records behind, neither stale ones nor those read before
// the error.
void CheckDecodes(const std::vector<DecodeCase>& cases) {
  for (const DecodeCase& c : cases) {
    SCOPED_TRACE(c.body);
    // Stale records with every field set, in more places than the body fills: none of
    // their content may show through.
    std::vector<MsgdumpLog> logs;
    // The first stale record has nonzero integers and a message, so a body such as [{}] fails the
    // comparison if a reused record is not reset field by field.
    ASSERT_TRUE(DecodeMsgdumpLogs(R"([{"t":"stale","tm":"9","fr":9,"to":9,"pc":9,"ms":{"k":1}},)"
                                  R"({"t":"stale","ms":{}},{"t":"stale","ms":{"a":[1]}}])",
                                  &logs)
                    .ok());
    const Error err = DecodeMsgdumpLogs(c.body, &logs);
    if (c.want == "error") {
      EXPECT_FALSE(err.ok());
      EXPECT_TRUE(logs.empty());
    } else {
      EXPECT_TRUE(err.ok()) << err.text();
      // Passing the wanted text through Hex and ToHex evens out its spacing, so tables may join
      // pieces with missing, leading or double spaces between bytes.
      EXPECT_EQ(ToHex(EncodeAll(logs)), ToHex(Hex(c.want)));
    }
  }
}

// A null element counts as a record with default fields, while a top-level null gives no records
// at all. Other element types fail the whole body, even between two good records.
TEST(MsgdumpLogDecode, TopLevelAndElements) {
  CheckDecodes({
      {"[{}]", kEmptyRecord + kSep},
      {"[null]", kEmptyRecord + kSep},
      {" [ {} , null ] \n", kEmptyRecord + kSep + " " + kEmptyRecord + kSep},
      {"[]", ""},
      {"null", ""},
      {" null ", ""},
      {"{}", "error"},
      {"5", "error"},
      {"\"x\"", "error"},
      {"true", "error"},
      {"[5]", "error"},
      {"[\"x\"]", "error"},
      {"[[]]", "error"},
      {"[true]", "error"},
      {"[{},5,{}]", "error"},
  });
}

// The written form decides, not the value: -0, 1.0 and 1e2 are refused although each equals an
// integer in range. A null leaves the field as it was, so "fr" given as 7 and then null stays 7.
TEST(MsgdumpLogDecode, IntegerFieldsTakeOnlyPlainIntegersInRange) {
  CheckDecodes({
      {R"([{"fr":65535,"to":3,"pc":255}])",
       "86 a1 74 a0 a2 74 6d a0 a2 66 72 cd ff ff a2 74 6f cd 00 03 a2 70 63 cc ff a2 6d 73 c0" +
           kSep},
      {R"([{"fr":0,"pc":1}])",
       "86 a1 74 a0 a2 74 6d a0 a2 66 72 cd 00 00 a2 74 6f cd 00 00 a2 70 63 cc 01 a2 6d 73 c0" +
           kSep},
      {R"([{"fr":7,"fr":null}])",
       "86 a1 74 a0 a2 74 6d a0 a2 66 72 cd 00 07 a2 74 6f cd 00 00 a2 70 63 cc 00 a2 6d 73 c0" +
           kSep},
      {R"([{"fr":65536}])", "error"},
      {R"([{"fr":-1}])", "error"},
      {R"([{"fr":-0}])", "error"},
      {R"([{"fr":1.5}])", "error"},
      {R"([{"fr":1.0}])", "error"},
      {R"([{"fr":1e2}])", "error"},
      {R"([{"fr":"1"}])", "error"},
      {R"([{"fr":true}])", "error"},
      {R"([{"fr":[1]}])", "error"},
      {R"([{"fr":99999999999999999999999}])", "error"},
      {R"([{"to":65536}])", "error"},
      {R"([{"pc":256}])", "error"},
      // One bad record spoils the body, also the well-formed records before it.
      {R"([{"t":"a"},{"t":"b"},{"pc":300}])", "error"},
  });
}

TEST(MsgdumpLogDecode, KeysMatchExactlyThenByCaseFolding) {
  // Ends after the "ms" key, so a case adds just the value: c0 without a message, 80 for an empty
  // one.
  const std::string tidA =
      "86 a1 74 a1 61 a2 74 6d a0 a2 66 72 cd 00 00 a2 74 6f cd 00 00 a2 70 63 cc 00 a2 6d 73 ";
  CheckDecodes({
      {R"([{"T":"a"}])", tidA + "c0" + kSep},
      {R"([{"t":"b","T":"a"}])", tidA + "c0" + kSep},
      {R"([{"T":"b","t":"a"}])", tidA + "c0" + kSep},
      {R"([{"\u0074":"a"}])", tidA + "c0" + kSep},
      {R"([{"t":"a","x":5,"tt":"b","":1}])", tidA + "c0" + kSep},
      {R"([{"t":"a","Ms":{}}])", tidA + "80" + kSep},
      {R"([{"t":"a","MS":{}}])", tidA + "80" + kSep},
      // U+017F LATIN SMALL LETTER LONG S folds to s.
      {"[{\"t\":\"a\",\"m\xc5\xbf\":{}}]", tidA + "80" + kSep},
      {R"([{"t":"a","m\u017f":{}}])", tidA + "80" + kSep},
      // U+212A KELVIN SIGN folds to k, which no field has.
      {"[{\"t\":\"a\",\"\xe2\x84\xaas\":{}}]", tidA + "c0" + kSep},
      {R"([{"TM":"1","Fr":2,"tO":3,"PC":1}])",
       "86 a1 74 a0 a2 74 6d a1 31 a2 66 72 cd 00 02 a2 74 6f cd 00 03 a2 70 63 cc 01 a2 6d 73 c0" +
           kSep},
  });
}

TEST(MsgdumpLogDecode, TextFields) {
  const std::string head = "86 a1 74 ";
  const std::string tail =
      " a2 74 6d a0 a2 66 72 cd 00 00 a2 74 6f cd 00 00 a2 70 63 cc 00 a2 6d 73 c0" + kSep;
  CheckDecodes({
      {R"([{"t":null}])", head + "a0" + tail},
      {R"([{"t":"a","t":null}])", head + "a1 61" + tail},
      {R"([{"t":"\"\\\/\b\f\n\r\t"}])", head + "a8 22 5c 2f 08 0c 0a 0d 09" + tail},
      {R"([{"t":"\u00e9\ud83d\ude00"}])", head + "a6 c3 a9 f0 9f 98 80" + tail},
      // Lone surrogates become U+FFFD; what follows them stays.
      {R"([{"t":"\ud800"}])", head + "a3 ef bf bd" + tail},
      {R"([{"t":"\udc00"}])", head + "a3 ef bf bd" + tail},
      {R"([{"t":"\ud800\u0041"}])", head + "a4 ef bf bd 41" + tail},
      {R"([{"t":"\ud800\ud800\udc00"}])", head + "a7 ef bf bd f0 90 80 80" + tail},
      // Invalid UTF-8: one U+FFFD per byte that starts no valid sequence.
      {"[{\"t\":\"a\xff\"}]", head + "a4 61 ef bf bd" + tail},
      {"[{\"t\":\"\xe2\x82\"}]", head + "a6 ef bf bd ef bf bd" + tail},
      {"[{\"t\":\"\xc0\xaf\"}]", head + "a6 ef bf bd ef bf bd" + tail},
      {"[{\"t\":\"\xed\xa0\x80\"}]", head + "a9 ef bf bd ef bf bd ef bf bd" + tail},
      {"[{\"t\":\"\xe2\x82\xac\xf0\x9f\x98\x80\"}]", head + "a7 e2 82 ac f0 9f 98 80" + tail},
      {"[{\"x\":\"\xff\",\"t\":\"\xc3\"}]", head + "a3 ef bf bd" + tail},
      {R"([{"t":5}])", "error"},
      {R"([{"t":true}])", "error"},
      {R"([{"t":{}}])", "error"},
      {R"([{"tm":["1"]}])", "error"},
  });
}

// Numbers too small for a float 64 become zero (1e-400), while those too large (1e400) are errors.
// Repeated "ms" members merge at the top level only: a later "a" replaces the earlier one whole,
// even when both are objects. An overridden key moves to the place of its last occurrence, so k,
// j, k comes out as j, k.
TEST(MsgdumpLogDecode, MessageBecomesGenericObject) {
  // The byte cb marks a float 64, stored with its most significant byte first, so integers in a
  // message take nine bytes too.
  const std::string one = "cb 3f f0 00 00 00 00 00 00";
  const std::string two = "cb 40 00 00 00 00 00 00 00";
  CheckDecodes({
      {R"([{"ms":{}}])", WithMs("80")},
      {R"([{"ms":null}])", WithMs("c0")},
      {R"([{"ms":{"n":1,"l":[1,"x",null,true]}}])",
       WithMs("82 a1 6e " + one + " a1 6c 94 " + one + " a1 78 c0 c3")},
      {R"([{"ms":{"f":false,"o":{"e":{}},"s":""}}])",
       WithMs("83 a1 66 c2 a1 6f 81 a1 65 80 a1 73 a0")},
      {R"([{"ms":{"big":9007199254740993}}])", WithMs("81 a3 62 69 67 cb 43 40 00 00 00 00 00 00")},
      {R"([{"ms":{"z":-0,"u":1e-400,"h":-1.5E+1}}])",
       WithMs("83 a1 7a cb 80 00 00 00 00 00 00 00 a1 75 cb 00 00 00 00 00 00 00 00 a1 68 cb c0 2e "
              "00 00 00 00 00 "
              "00")},
      // Repeated keys keep the last value, at every depth.
      {R"([{"ms":{"k":1,"k":2}}])", WithMs("81 a1 6b " + two)},
      {R"([{"ms":{"o":{"k":1,"j":true,"k":2}}}])", WithMs("81 a1 6f 82 a1 6a c3 a1 6b " + two)},
      // Two "ms" members merge entry by entry; a later null drops the message.
      {R"([{"ms":{"a":1,"b":2},"ms":{"b":true,"c":null}}])",
       WithMs("83 a1 61 " + one + " a1 62 c3 a1 63 c0")},
      {R"([{"ms":{"a":1},"ms":null}])", WithMs("c0")},
      {R"([{"ms":null,"ms":{"a":1}}])", WithMs("81 a1 61 " + one)},
      {R"([{"ms":{"a":1},"ms":null,"ms":{"b":2}}])", WithMs("81 a1 62 " + two)},
      {R"([{"Ms":{"a":{"x":1}},"ms":{"a":{"y":2}}}])", WithMs("81 a1 61 81 a1 79 " + two)},
      {R"([{"ms":{"\u006b":"\u00e9"}}])", WithMs("81 a1 6b a2 c3 a9")},
      {R"([{"ms":[]}])", "error"},
      {R"([{"ms":"x"}])", "error"},
      {R"([{"ms":1}])", "error"},
      {R"([{"ms":{"a":1e400}}])", "error"},
      {R"([{"ms":{"a":[-1e309]}}])", "error"},
  });
}

// Numbers in a message are float 64, rounded as a correctly rounding conversion
// (strtod) rounds them: short ones, ones just past 15 digits and ones with exponents.
TEST(MsgdumpLogDecode, NumbersRoundLikeAFullConversion) {
  // Includes values that a shortcut through integers could get wrong: the sign of -0, leading
  // zeros after the point, and integers beyond 2^53 such as 9007199254740993, which rounds to
  // 9007199254740992.
  const char* const numbers[] = {"0",
                                 "-0",
                                 "7",
                                 "-0.0",
                                 "0.1",
                                 "0.3",
                                 "-2.5",
                                 "1.7976931348623157",
                                 "0.05",
                                 "100.001",
                                 "86400",
                                 "4294967295000",
                                 "123456789012345",
                                 "999999999999999",
                                 "-999999999999999",
                                 "1234567890123456",
                                 "9007199254740993",
                                 "0.000000000000001",
                                 "1.00000000000001",
                                 "0.1234567890123456789",
                                 "3.141592653589793",
                                 "1e5",
                                 "2.5E-3",
                                 "17408160100000000000"};
  for (const char* n : numbers) {
    SCOPED_TRACE(n);
    const double d = std::strtod(n, nullptr);
    uint64_t bits;
    // Copies the bit pattern out, since reading a double through an integer pointer is undefined
    // behaviour.
    std::memcpy(&bits, &d, 8);
    std::string want = "81 a1 6e cb";
    // Shifting from the top byte down gives the big-endian order of the format on a host of either
    // byte order. For 7 the bits are 0x401c000000000000, so the text goes on with "40 1c".
    for (int shift = 56; shift >= 0; shift -= 8) {
      static constexpr char kDigits[] = "0123456789abcdef";
      const unsigned byte = (bits >> shift) & 0xff;
      want += ' ';
      want += kDigits[byte >> 4];
      want += kDigits[byte & 15];
    }
    CheckDecodes({{std::string(R"([{"ms":{"n":)") + n + "}}]", WithMs(want)}});
  }
  // Not JSON numbers, whatever their digits.
  for (const char* n : {"01", "-", "1.", ".5", "-.5", "+1", "1.e5", "0x10", "1_000"}) {
    // strtod takes several of these, such as "01", ".5" and "0x10", so the decoder has to hold to
    // the JSON grammar and not just to what converts.
    CheckDecodes({{std::string(R"([{"ms":{"n":)") + n + "}}]", "error"}});
  }
}

// Sixteen is the first count that does not fit the four bits of a short header: lists go from 9f
// to dc 00 10 and objects from 8f to de 00 10.
TEST(MsgdumpLogDecode, LongContainersAndTextsTakeWiderHeaders) {
  std::string list16 = "[0";
  for (int i = 1; i < 16; ++i) list16 += ",0";
  list16 += "]";
  std::string zeros16;
  for (int i = 0; i < 16; ++i) zeros16 += " cb 00 00 00 00 00 00 00 00";
  std::string object16 = "{";
  std::string entries16;
  // The keys run from "a" to "p", all different, so no entry is dropped and the count stays at 16.
  for (int i = 0; i < 16; ++i) {
    const char key = static_cast<char>('a' + i);
    object16 += std::string(i ? "," : "") + "\"" + key + "\":null";
    entries16 += " a1 " + ToHex(std::string(1, key)) + " c0";
  }
  object16 += "}";
  const std::string text32(32, 'q');
  CheckDecodes({
      {R"([{"ms":{"l":)" + list16 + "}}]", WithMs("81 a1 6c dc 00 10" + zeros16)},
      {R"([{"ms":{"o":)" + object16 + "}}]", WithMs("81 a1 6f de 00 10" + entries16)},
      {R"([{"ms":)" + object16 + "}]", WithMs("de 00 10" + entries16)},
      {R"([{"ms":{"s":")" + text32 + "\"}}]", WithMs("81 a1 73 d9 20 " + ToHex(text32))},
  });
}

TEST(MsgdumpLogDecode, ManyRepeatedKeysKeepTheLastValue) {
  // Enough keys that repeats are found by sorting rather than pair by pair.
  std::string json = "{";
  std::string want;
  for (int i = 0; i < 100; ++i) {
    if (i > 0) json += ',';
    json.append("\"k").append(std::to_string(i)).append("\":").append(std::to_string(i));
  }
  // Makes 102 members of 100 distinct keys, with one repeat of a key from early in the object and
  // one of the key just before the repeats.
  json += ",\"k5\":\"last\",\"k99\":\"end\"}";
  // The length is merged into the low bits of a0, so this holds for keys of up to 31 bytes.
  auto entry = [](const std::string& key, const std::string& value) {
    return std::string(1, static_cast<char>(0xa0 | key.size())) + key + value;
  };
  const MsgdumpMessage got = MsgdumpMessage::FromJson(json).value();
  EXPECT_EQ(got.count, 100u);
  // The length byte is part of the search, so "k5" (a2 6b 35) cannot be found inside "k50" (a3 6b
  // 35 30).
  EXPECT_NE(got.entries.view().find(entry("k5", Hex("a4") + "last")), std::string::npos);
  EXPECT_NE(got.entries.view().find(entry("k99", Hex("a3") + "end")), std::string::npos);
  // The old entry, 5 as a float 64, must be gone from the buffer itself; a corrected count alone
  // would leave stray bytes in the dump file.
  EXPECT_EQ(got.entries.view().find(entry("k5", Hex("cb 40 14 00 00 00 00 00 00"))),
            std::string::npos);
}

// A body followed by spare bytes is parsed where it lies; whatever the spare bytes hold
// after the terminating NUL (digits, quotes, brackets left by an earlier body) must not
// change the result, also for bodies that end in the middle of a value. Without the NUL
// the body is copied, since the parser looks at the byte after a literal at the end.
TEST(MsgdumpLogDecode, InPlaceParseIgnoresTheSpareBytes) {
  const std::string bodies[] = {
      R"([{"t":"a","tm":"1","fr":1,"to":2,"pc":1,"ms":{"k":[1,2.5,"x\u00e9",true,null]}}])",
      "[1",
      "[{\"t\":\"abc",
      "[{\"fr\":12",
      "null",
      "[] x",
      "[tru",
      "{\"a\":[1,\"x\",null",
      ""};
  for (const std::string& body : bodies) {
    std::vector<MsgdumpLog> copied;
    // With no readable size given, the body is parsed from a copy, and that result is the
    // reference for the in-place runs.
    const Error want = DecodeMsgdumpLogs(body, &copied);
    // The NUL first, as behind a std::string's content; the last has none.
    using namespace std::string_literals;
    // The s suffix keeps the full length of literals that begin with a NUL. In the first one the
    // octal escape ends after three digits, so it is a NUL followed by 0123456789.
    for (const std::string& spare :
         {"\0000123456789"s, "\0\"]}, \"\\"s, "\0eE+-.5"s, "\0{\"a\":["s, "{\"a\":["s}) {
      // Repeats the spare text until at least kDecodePadding bytes follow the body: the 11-byte
      // one is added six times, giving 66.
      std::string buffer = body;
      while (buffer.size() < body.size() + kDecodePadding) buffer += spare;
      std::vector<MsgdumpLog> inPlace;
      // The view ends with the body while the readable size covers the whole buffer, so the
      // decoder may read the spare bytes but must not take them as content.
      const Error got =
          DecodeMsgdumpLogs(std::string_view(buffer.data(), body.size()), &inPlace, buffer.size());
      EXPECT_EQ(got.text(), want.text()) << body << " with " << spare;
      EXPECT_EQ(inPlace, copied) << body << " with " << spare;
    }
  }
}

// Covers damage before, inside and after the records. Raw control bytes within a text are errors
// too, also in a member that selects no field.
TEST(MsgdumpLogDecode, MalformedJsonFails) {
  CheckDecodes({
      {"", "error"},
      {"   ", "error"},
      {"[", "error"},
      {"[{}", "error"},
      {"[{}]]", "error"},
      {"[{}] x", "error"},
      {"[{}] []", "error"},
      {"null null", "error"},
      {"nul", "error"},
      {"[{},]", "error"},
      {"[,{}]", "error"},
      {"[{} {}]", "error"},
      {R"([{"t" "a"}])", "error"},
      {R"([{"t":"a" "tm":"b"}])", "error"},
      {R"([{"t":"a",}])", "error"},
      {"[{\"t\":\"a\x01\"}]", "error"},
      {"[{\"x\":\"a\nb\"}]", "error"},
      {R"([{"t":"\q"}])", "error"},
      {R"([{"t":"\u12"}])", "error"},
      {"[{}]\xff", "error"},
      {"[{\"t\":\"a\"}\xff]", "error"},
      // Values that select no field, or that are type errors, are still checked.
      {R"([{"x":tru}])", "error"},
      {R"([{"x":01}])", "error"},
      {R"([{"x":1.}])", "error"},
      {R"([{"x":"\x"}])", "error"},
      {R"([{"x":[1 2]}])", "error"},
      {R"([{"fr":01}])", "error"},
      {R"([{"fr":12abc}])", "error"},
      {R"([{"t":nul}])", "error"},
      {R"([{"ms":{"a":01}}])", "error"},
      {R"([{"ms":{"a":[1,]}}])", "error"},
  });
}

TEST(MsgdumpLogDecode, ErrorTextsNameTheValueAndTheField) {
  struct Case {
    std::string body;
    std::string want;
  };
  // With two type errors the first one is reported: "fr" and not "pc". The wanted texts are
  // compared whole, so a change of wording has to be made here too.
  const Case cases[] = {
      {R"([{"fr":-1},{"pc":300}])", "cannot decode JSON number -1 into field \"fr\" (uint16)"},
      {R"([{"pc":300}])", "cannot decode JSON number 300 into field \"pc\" (uint8)"},
      {R"([{"t":5}])", "cannot decode JSON number into text field \"t\""},
      {R"([{"ms":[]}])", "cannot decode JSON array into field \"ms\" (object)"},
      {R"([{"ms":{"a":1e400}}])", "cannot decode JSON number 1e400 into a 64-bit float"},
      {"[3]", "cannot decode JSON number into a record"},
      {"{}", "cannot decode JSON object into a list of records"},
      // A malformed text wins over an earlier type error.
      {R"([{"fr":-1},{"x":tru}])", "malformed JSON: invalid literal"},
      {"[{}]]", "malformed JSON: content after the top-level value"},
      // Quoted input is cut after 64 bytes, with its control bytes escaped.
      {R"([{"x":1)" + std::string(1 << 20, 'a') + "}]",
       "malformed JSON: invalid number 1" + std::string(63, 'a') + "\xe2\x80\xa6"},
      {R"([{"fr":)" + std::string(100, '9') + "}]", "cannot decode JSON number " +
                                                        std::string(64, '9') +
                                                        "\xe2\x80\xa6 into field \"fr\" (uint16)"},
      {"[{\"x\":1\x01\x7f"
       "2}]",
       "malformed JSON: invalid number 1\\x01\\x7f2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    std::vector<MsgdumpLog> logs;
    EXPECT_EQ(DecodeMsgdumpLogs(c.body, &logs).text(), c.want);
  }
}

TEST(MsgdumpLogDecode, HostileBodiesFailWithoutCrashing) {
  // Ten thousand levels would exhaust the stack of a decoder that recursed without a limit.
  // Several of the bodies are balanced, well-formed JSON and must still be refused.
  const std::string deep(10000, '[');
  const std::string deepObjects = [] {
    std::string s;
    for (int i = 0; i < 10000; ++i) s += "{\"a\":";
    return s;
  }();
  // The last body is given its length, 13, because a std::string built from the bare literal would
  // end at the NUL inside it.
  const std::string bodies[] = {
      "",
      "not json",
      R"([{"ms":{"a":)" + deep + std::string(10000, ']') + "}}]",
      R"([{"ms":{"a":)" + deep + "}}]",
      R"([{"x":)" + deep + std::string(10000, ']') + "}]",
      "[" + deep + std::string(10000, ']') + "]",
      R"([{"ms":)" + deepObjects + "1" + std::string(10000, '}') + "}]",
      R"([{"ms":{"a":1e99999}}])",
      std::string("[{\"t\":\"a\0b\"}]", 13),
  };
  for (const std::string& body : bodies) {
    // Cutting the trace keeps a failure message readable for bodies of many thousand bytes.
    SCOPED_TRACE(body.substr(0, 40));
    std::vector<MsgdumpLog> logs;
    EXPECT_FALSE(DecodeMsgdumpLogs(body, &logs).ok());
    EXPECT_TRUE(logs.empty());
  }
}

// The counterpart to the hostile bodies: a limit on depth must still let 100 levels through.
TEST(MsgdumpLogDecode, ModerateNestingInsideMessageIsKept) {
  std::string json = "{\"a\":";
  for (int i = 0; i < 100; ++i) json += "[";
  for (int i = 0; i < 100; ++i) json += "]";
  json += "}";
  const Result<MsgdumpMessage> got = MsgdumpMessage::FromJson(json);
  ASSERT_TRUE(got.ok()) << got.error().text();
  // Each of the 99 outer lists holds one element (91) and the innermost is empty (90).
  EXPECT_EQ(got.value().entries.view(), Hex("a1 61") + std::string(99, '\x91') + Hex("90"));
}

// Each object has n distinct keys and then repeats the first, so n + 1 members must leave n
// entries. The longer stem makes the first eight bytes of its keys the same, so a comparison has
// to go on past them.
TEST(MsgdumpLogDecode, RepeatedKeysAroundTheSmallObjectSizesKeepTheLastValue) {
  // Keys alike in length and first eight bytes, and a repeat arriving just below, at and
  // above the object sizes where the search for repeats changes method.
  auto entry = [](const std::string& key, const std::string& value) {
    return std::string(1, static_cast<char>(0xa0 | key.size())) + key + value;
  };
  const std::string nil = Hex("c0");
  const std::string yes = Hex("c3");
  for (int n : {1, 2, 8, 15, 16, 17, 31, 32, 33, 34, 63, 64, 65}) {
    for (const std::string& stem : {std::string("k"), std::string("samePrefix_")}) {
      SCOPED_TRACE(testing::PrintToString(n) + stem);
      std::string json = "{";
      std::string want;
      for (int i = 0; i < n; ++i) {
        const std::string key = stem + std::to_string(i);
        if (i > 0) json += ',';
        json.append("\"").append(key).append("\":null");
        // Leaves key 0 out here, since its surviving entry is the repeat at the end. For n = 1
        // just that repeat remains.
        if (i > 0) want += entry(key, nil);
      }
      json.append(",\"").append(stem).append("0\":true}");
      want += entry(stem + "0", yes);
      const MsgdumpMessage got = MsgdumpMessage::FromJson(json).value();
      EXPECT_EQ(got.count, static_cast<uint32_t>(n));
      EXPECT_EQ(ToHex(got.entries.view()), ToHex(want));
    }
  }
  // Same length and first eight bytes, different keys: both stay.
  const MsgdumpMessage got =
      MsgdumpMessage::FromJson(R"({"abcdefgh1":null,"abcdefgh2":true,"abcdefgh1":true})").value();
  // The keys differ in the ninth byte alone, so a match on length and first eight bytes would
  // wrongly drop "abcdefgh2".
  EXPECT_EQ(got.count, 2u);
  EXPECT_EQ(ToHex(got.entries.view()), ToHex(entry("abcdefgh2", yes) + entry("abcdefgh1", yes)));
}

TEST(MsgdumpLogDecode, RepeatedKeysAfterEveryKindOfValueKeepTheLastValue) {
  // Finding a repeat reads the object's entries back, stepping over each value as it was
  // encoded: every value form, short and long, must be stepped over exactly. Each body
  // must decode as the same body without the overridden entry.
  const std::string text40(40, 'x'), text300(300, 'y');
  // Twenty elements are past the 15 that a short header can count, so both containers take the
  // form with a two-byte count.
  std::string list20 = "[", object20 = "{";
  for (int i = 0; i < 20; ++i) {
    if (i > 0) {
      list20 += ',';
      object20 += ',';
    }
    list20.append("\"").append(std::to_string(i)).append("\"");
    object20.append("\"")
        .append(std::to_string(i))
        .append("\":[")
        .append(std::to_string(i))
        .append("]");
  }
  list20 += "]";
  object20 += "}";
  const std::string values[] = {"1.5",
                                "null",
                                "true",
                                "false",
                                "\"\"",
                                "\"" + text40 + "\"",
                                "\"" + text300 + "\"",
                                "[]",
                                "[1,[2,[3]]]",
                                list20,
                                "{}",
                                R"({"a":{"b":{}}})",
                                object20};
  for (const std::string& value : values) {
    SCOPED_TRACE(value.substr(0, 40));
    // The first "k" is overridden; "m" and the last "k" remain.
    const std::string repeated = R"({"k":)" + value + R"(,"m":)" + value + R"(,"k":)" + value + "}";
    const std::string plain = R"({"m":)" + value + R"(,"k":)" + value + "}";
    const Result<MsgdumpMessage> got = MsgdumpMessage::FromJson(repeated);
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(got.value().count, 2u);
    // Comparing with the decoded plain body spares writing out the encoding of each value; it
    // relies on a repeated key taking its last place, after "m".
    EXPECT_EQ(ToHex(got.value().entries.view()),
              ToHex(MsgdumpMessage::FromJson(plain).value().entries.view()));
    // A long key, in a longer object.
    std::string many = "{";
    for (int i = 0; i < 40; ++i) many += "\"" + text40 + std::to_string(i) + "\":" + value + ",";
    // The text so far ends in a comma, so this adds the closing member. It repeats the key
    // numbered 7 among 40 keys of 41 or 42 bytes, whose own headers are of the longer form, and 40
    // entries must remain.
    const Result<MsgdumpMessage> wide = MsgdumpMessage::FromJson(many + "\"" + text40 + "7\":0}");
    ASSERT_TRUE(wide.ok()) << wide.error().text();
    EXPECT_EQ(wide.value().count, 40u);
  }
}

}  // namespace
}  // namespace commonpkg
