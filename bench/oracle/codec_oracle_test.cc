// The record decoder against the frozen reference decoder on bodies at the edges of the
// fast pass: the same records byte for byte and the same error texts, and the fast pass
// takes the bodies it is meant to take.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bench/oracle/frozen_codec.h"
#include "common/msgdump_log.h"
#include "common/msgdump_scan.h"

namespace commonpkg {
namespace {

// Runs the record decoder and the frozen reference decoder over one table of bodies and compares
// their error texts and, through the bytes of their encoding, their records. The table holds fixed
// bodies and then generated ones, whose key counts, digit counts and nesting depths lie on both
// sides of the limits where decoding changes its method. Each body is decoded into a fresh list,
// into a list kept between bodies, and by the fast scanner alone, whose choice to take it is
// checked against the case's flag.
std::string encodeAll(const std::vector<MsgdumpLog>& logs) {
  std::string out;
  for (const MsgdumpLog& log : logs) AppendMsgdumpPair(log, &out);
  return out;
}

// An object of n keys k0, k1, ... (each key i also repeated when i % every == 0, with the
// later value winning), as the "ms" of one record.
std::string wideObject(int n, int every) {
  std::string o = "{";
  for (int i = 0; i < n; ++i) {
    if (i) o += ",";
    o += "\"k" + std::to_string(i) + "\":" + std::to_string(i);
  }
  // every = 0 means no repeats and must be kept out of this loop, which would then never advance.
  // wideObject(3, 2) has k0, k1 and k2 as numbers, then k0 and k2 again as texts; three entries
  // are left after decoding.
  for (int i = 0; every > 0 && i < n; i += every) o += ",\"k" + std::to_string(i) + "\":\"again\"";
  return "[{\"ms\":" + o + "}}]";
}

// Puts a 1 inside depth containers under the member "a" of "ms", so the "ms" object itself is not
// counted: nested(2, "[", "]") gives [{"ms":{"a":[[1]]}}]. For objects, open must carry a key as
// well as the brace.
std::string nested(int depth, std::string_view open, std::string_view close) {
  std::string s = "[{\"ms\":{\"a\":";
  for (int i = 0; i < depth; ++i) s += open;
  s += "1";
  for (int i = 0; i < depth; ++i) s += close;
  return s + "}}]";
}

struct Case {
  std::string name;
  std::string body;
  // True also means that the body is valid. False does not mean the opposite: a plain null body or
  // a 16-digit integer decodes well, but not by the fast pass.
  bool fast;  // the fast pass takes it
};

// The number cases mark where the fast pass stops: 1e22 is taken and 1e23 is not, 10^22 being the
// largest power of ten a double holds exactly. A number under an unknown record key is only
// checked for its form, so 1e400 passes there while 1e309 inside "ms" is an error.
std::vector<Case> cases() {
  std::vector<Case> c = {
      {"empty list", "[]", true},
      {"empty record", "[{}]", true},
      {"null record", "[null]", true},
      {"null body", "null", false},
      {"null body with white space", " \n null \t", false},
      {"object body", "{}", false},
      {"white space everywhere", " [ { \"t\" : \"a\" , \"ms\" : { \"k\" : [ 1 , 2 ] } } ] ", true},
      {"all fields",
       R"([{"t":"abc","tm":"1740816010000000000","fr":1,"to":3,"pc":1,"ms":{"k":2}}])", true},
      {"widest integers", R"([{"fr":65535,"to":65535,"pc":255}])", true},
      {"integer too wide", R"([{"fr":65536}])", false},
      {"byte too wide", R"([{"pc":256}])", false},
      {"negative integer", R"([{"fr":-1}])", false},
      {"fraction integer", R"([{"fr":1.5}])", false},
      {"exponent integer", R"([{"fr":1e2}])", false},
      {"leading zero integer", R"([{"fr":01}])", false},
      {"string integer", R"([{"fr":"1"}])", false},
      {"null fields", R"([{"t":"a","t":null,"fr":2,"fr":null,"ms":{"a":1},"ms":null}])", true},
      {"text field number", R"([{"t":5}])", false},
      {"ms list", R"([{"ms":[]}])", false},
      {"ms string", R"([{"ms":"x"}])", false},
      {"type error then syntax error", R"([{"t":5},{"t":"a" "b"}])", false},
      {"folded keys", "[{\"T\":\"a\",\"TM\":\"b\",\"Ms\":{},\"FR\":1,\"\xc5\xbfM\":null}]", true},
      {"kelvin sign key", "[{\"\xe2\x84\xaax\":1,\"pc\":1}]", true},
      {"escaped key", R"([{"\u0074":"a","\u006ds":{"\u0041":"\u0042"}}])", true},
      {"repeated record keys", R"([{"t":"a","T":"b","t":"c"}])", true},
      {"merged ms", R"([{"ms":{"a":1,"b":2},"x":0,"ms":{"b":3,"c":4}}])", true},
      {"ms null between", R"([{"ms":{"a":1},"ms":null,"ms":{"b":2}}])", true},
      {"repeated keys nested", R"([{"ms":{"o":{"a":1,"a":{"a":2,"a":3}},"a":[{"x":1,"x":2}]}}])",
       true},
      {"repeated escaped key", R"([{"ms":{"a":1,"\u0061":2,"b":3}}])", true},
      {"repeated empty key", R"([{"ms":{"":1,"":2}}])", true},
      {"empty containers in ms", R"([{"ms":{"a":{},"b":[],"c":[[],{}],"d":[{}],"e":{"f":[]}}}])",
       true},
      {"containers closing together", R"([{"ms":{"a":[[1,[2]]],"b":{"c":{"d":{}}},"e":1}}])", true},
      {"list closed as object", R"([{"ms":{"a":[1}}])", false},
      {"object closed as list", R"([{"ms":{"a":{"b":1]}}])", false},
      {"ms closed as list", R"([{"ms":{"a":1]}])", false},
      {"key without value", R"([{"ms":{"a":{"b"}}}])", false},
      {"value for a key", R"([{"ms":{"a":[1,"b":2]}}])", false},
      {"repeated long key", R"([{"ms":{"abcdefghijklmnopq":1,"x":0,"abcdefghijklmnopq":2}}])",
       true},
      {"escapes", R"([{"t":"a\"b\\c\/d\be\ff\ng\rh\ti","ms":{"s":"\u00e9\u20ac\ud83d\ude00"}}])",
       true},
      {"lone high surrogate", R"([{"t":"\ud800","ms":{"s":"x\ud800y"}}])", true},
      {"lone low surrogate", R"([{"t":"\udc00"}])", true},
      {"high surrogate before other escape", R"([{"t":"\ud800\n"}])", true},
      {"two high surrogates", R"([{"ms":{"\ud800\ud800":1}}])", true},
      {"bad escape", R"([{"t":"\x"}])", false},
      {"bad unicode escape", R"([{"ms":{"s":"\u12g4"}}])", false},
      {"bad escape in key", R"([{"\q":1}])", false},
      {"bad escape in skipped value", R"([{"x":{"s":"\a"}}])", false},
      {"escape cut short", R"([{"t":"\u12"}])", false},
      {"minus zero", R"([{"ms":{"z":-0,"y":-0.0,"x":0e5}}])", true},
      {"integers", R"([{"ms":{"a":123456789012345,"b":-123456789012345}}])", true},
      {"integers beyond 15 digits", R"([{"ms":{"b":1234567890123456,"c":9007199254740993}}])",
       false},
      {"long integers",
       R"([{"ms":{"a":-99999999999999999999,"b":18446744073709551616,"c":100000000000000000000000}}])",
       false},
      {"fractions",
       R"([{"ms":{"a":0.1,"b":-2.5e-3,"c":1E+2,"d":123.456e2,"e":-9.99999999999999e-7}}])", true},
      {"powers of ten at the edge", R"([{"ms":{"a":1e22,"b":1e-22,"c":-0.1e-21}}])", true},
      {"powers of ten past the edge", R"([{"ms":{"a":1e23,"b":0.1e-22}}])", false},
      {"exponents with leading zeros",
       R"([{"ms":{"a":121726.5e-00000000000000000000000007,"b":1e007,"c":2E-0000000000000000001}}])",
       false},
      {"seventeen digits", R"([{"ms":{"a":0.30000000000000004,"b":1.7976931348623157e308}}])",
       false},
      {"long fraction", R"([{"ms":{"a":0.004421444941805718416888}}])", false},
      {"subnormal", R"([{"ms":{"a":4.9e-324,"b":2.2250738585072011e-308}}])", false},
      {"beyond a double", R"([{"ms":{"a":1e309}}])", false},
      {"below a double", R"([{"ms":{"a":1e-400}}])", false},
      {"huge skipped number", R"([{"x":1e400,"t":"a"}])", true},
      {"bad numbers", R"([{"ms":{"a":01}}])", false},
      {"bad fraction", R"([{"ms":{"a":1.}}])", false},
      {"bad exponent", R"([{"ms":{"a":1e}}])", false},
      {"plus sign", R"([{"ms":{"a":+1}}])", false},
      {"literals", R"([{"ms":{"t":true,"f":false,"n":null,"l":[true,false,null]}}])", true},
      {"bad literal", R"([{"ms":{"t":tru}}])", false},
      {"literal run on", R"([{"ms":{"t":truex}}])", false},
      {"bad literal skipped", R"([{"x":nul}])", false},
      {"skipped values", R"([{"x":{"a":[1,{"b":"c"},[]],"d":{}},"y":[],"z":"\n","t":"a"}])", true},
      {"invalid utf-8 in strings", "[{\"t\":\"a\xff\",\"ms\":{\"\xc3\":\"\xed\xa0\x80\"}}]", true},
      {"invalid utf-8 outside strings", "[{\"t\":\"a\"}\xff]", false},
      {"control character in string", "[{\"t\":\"a\tb\"}]", false},
      {"empty body", "", false},
      {"white space body", "  ", false},
      {"cut short", R"([{"t":"a"})", false},
      {"cut in string", R"([{"t":"a)", false},
      {"cut in literal", R"([{"ms":{"a":tr)", false},
      {"trailing comma", R"([{"t":"a"},])", false},
      {"trailing comma in object", R"([{"t":"a",}])", false},
      {"missing colon", R"([{"t" "a"}])", false},
      {"missing comma", R"([{"t":"a" "tm":"b"}])", false},
      {"content after", R"([{"t":"a"}] x)", false},
      {"two arrays", "[][]", false},
      {"number as record", "[1]", false},
      {"string as record", "[\"x\"]", false},
      {"nul byte after", std::string("[{}]\0", 5), false},
      {"long texts",
       "[{\"t\":\"" + std::string(31, 'a') + "\",\"tm\":\"" + std::string(256, 'b') +
           "\",\"ms\":{\"" + std::string(32, 'k') + "\":\"" + std::string(70000, 'v') + "\"}}]",
       true},
      {"many records",
       "[" + std::string(200 * 3, ' ') + "{}" + std::string(", {\"t\":\"x\"}") + "]", true},
  };
  // MessagePack gives a map of up to 15 entries a one-byte header and one of 16 a three-byte
  // header. With every seventh key repeated, 17 keys make 20 entries, whose repeats the frozen
  // decoder finds pair by pair, and 31 make 36, past its limit of 32, where it sorts instead.
  for (int n : {15, 16, 17, 31, 32, 33, 63, 64, 65, 70}) {
    c.push_back({"object of " + std::to_string(n) + " keys", wideObject(n, 0), true});
    c.push_back(
        {"object of " + std::to_string(n) + " keys, some repeated", wideObject(n, 7), true});
  }
  c.push_back({"object of 300 keys, some repeated", wideObject(300, 3), true});
  // Integers of every length around the ones converted eight digits at a time, both
  // signs, and tokens that start like one but hold another byte at each place.
  std::string digits = "918273645091827";
  for (size_t n = 1; n <= 17; ++n) {
    const std::string d = n <= digits.size() ? digits.substr(0, n) : digits + "12";
    c.push_back({"integer of " + std::to_string(n) + " digits",
                 "[{\"ms\":{\"a\":" + d + ",\"b\":-" + d + ",\"c\":[" + d + "],\"d\":" + d + "}}]",
                 n <= 15});
    for (size_t at = 0; at < n && n <= 15; ++at) {
      // In ASCII '/' comes just before '0' and ':' just after '9', so a digit test off by one at
      // either end would let them through; 0x80 has its top bit set and is negative where char is
      // signed.
      for (char bad : {'x', '/', ':', '\x80'}) {
        std::string t = d;
        t[at] = bad;
        // A token that holds ':' is split by the index; one that starts with '/' or
        // 0x80 is no number at all. Both fail the body.
        c.push_back(
            {"integer of " + std::to_string(n) + " digits, " + bad + " at " + std::to_string(at),
             "[{\"ms\":{\"a\":" + t + "}}]", false});
      }
    }
  }
  for (const char* n :
       {"0", "-0", "00", "-00", "01", "-01", "-", "--1", "0x1", "1-", "10", "-10"}) {
    // The valid tokens here are all short enough for the fast pass, so validity serves as the
    // flag. string_view makes == compare the characters, not the pointers.
    const bool good = std::string_view(n) == "0" || std::string_view(n) == "-0" ||
                      std::string_view(n) == "10" || std::string_view(n) == "-10";
    c.push_back({std::string("number ") + n, "[{\"ms\":{\"a\":" + std::string(n) + "}}]", good});
  }
  // Wide containers inside wide containers: each header grows after its elements are
  // written, behind the headers of the containers around it.
  std::string wide = "[{\"ms\":{\"l\":[";
  // Past 15 elements a header takes three bytes instead of one. The frozen decoder leaves one byte
  // for it and opens a gap of two once the count is known, which shifts the elements already
  // written but no outer header.
  for (int i = 0; i < 17; ++i) {
    wide += i ? ",{" : "{";
    for (int k = 0; k < 17; ++k) wide += (k ? ",\"k" : "\"k") + std::to_string(k) + "\":[1,2]";
    wide += "}";
  }
  wide += "],\"m\":{\"n\":[";
  for (int i = 0; i < 20; ++i) wide += i ? ",[]" : "[]";
  c.push_back({"wide containers nested", wide + "]}}}]", true});
  std::string list = "[{\"ms\":{\"l\":[";
  // More than 65,535 elements do not fit a 16-bit count, so the header takes five bytes.
  for (int i = 0; i < 70000; ++i) list += i ? ",1" : "1";
  c.push_back({"list of 70000", list + "]}}]", true});
  // The fast pass takes up to 256 levels. The frozen decoder counts from 0 at the first container
  // inside "ms" and refuses at 512, so 257 to 512 levels still decode and 513 gives the "nesting
  // too deep" error.
  for (int depth : {255, 256, 257, 510, 511, 512, 513}) {
    c.push_back(
        {"objects nested " + std::to_string(depth), nested(depth, "{\"a\":", "}"), depth <= 256});
    c.push_back({"lists nested " + std::to_string(depth), nested(depth, "[", "]"), depth <= 256});
  }
  return c;
}

TEST(CodecOracle, DecoderMatchesTheFrozenDecoderAndTakesTheFastPass) {
  // One scanner serves all the bodies, so state that one leaves behind can show in the next.
  RecordScanner scanner;
  // Every body also decoded into one list kept from body to body, as a consumer keeps
  // it: the records' storage goes round between the list and the decoder.
  std::vector<MsgdumpLog> reused;
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    std::vector<MsgdumpLog> want;
    const Error wantErr = vardok::bench::frozen::DecodeMsgdumpLogs(c.body, &want);
    std::vector<MsgdumpLog> got;
    const Error gotErr = DecodeMsgdumpLogs(c.body, &got);
    EXPECT_EQ(gotErr.text(), wantErr.text());
    // When decoding fails the frozen decoder empties its list, so the record decoder must leave no
    // records either.
    EXPECT_EQ(encodeAll(got), encodeAll(want));
    // reused still holds what the previous body left in it. A field that this body leaves out must
    // come back empty or zero, not with the older value.
    EXPECT_EQ(DecodeMsgdumpLogs(c.body, &reused).text(), wantErr.text());
    EXPECT_EQ(encodeAll(reused), encodeAll(want));

    std::string padded = c.body;
    // The scanner is called directly here, so the test itself puts the padding behind the body;
    // the size passed on leaves it out.
    padded.append(kDecodePadding, '\0');
    std::vector<MsgdumpLog> scanned;
    const bool taken = scanner.Scan(padded.data(), c.body.size(), &scanned);
    // Invalid UTF-8 in strings is repaired before the fast pass sees the body.
    if (c.name != "invalid utf-8 in strings") {
      // The one exempt case is found by its name, so renaming it in cases() would bring it under
      // this check.
      EXPECT_EQ(taken, c.fast);
    }
    // Whatever the flag says, a body the scanner takes must be valid and give the same records;
    // when it declines, scanned is not looked at.
    if (taken) {
      EXPECT_TRUE(wantErr.ok()) << wantErr.text();
      EXPECT_EQ(encodeAll(scanned), encodeAll(want));
    }
  }
}

}  // namespace
}  // namespace commonpkg
