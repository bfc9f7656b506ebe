/*
 * Checks the word splitting, hashing and searching of record_words.h, mostly by comparing random
 * input with a plainer way to the same answer. OneRecord turns a JSON message into dump bytes and
 * parses them back; wordsOf and hashesOf reduce found and wanted words to comparable sets of
 * hashes. The link that searches depend on is between IndexWords and RecordWordHashes: a hash
 * named for a matching pattern but absent from the record would make a search skip a block that
 * holds a match. The random generators have fixed seeds, so a failure comes back on the next run.
 */
#include "tool/vardok-dump/record_words.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "common/msgdump_log.h"

namespace vardok {
namespace {

// One record of the given JSON message, parsed back as a reader sees it.
struct OneRecord {
  std::string bytes;
  DumpRecord rec;

  // The message must be valid JSON, as its parse is used without a check. The time is digits alone
  // and adds no word, so only the id and the message's own texts count.
  explicit OneRecord(const std::string& message, std::string tid = "t1") {
    commonpkg::MsgdumpLog log;
    log.Tid = std::move(tid);
    log.Time = "1740816000000000000";
    log.Message = commonpkg::MsgdumpMessage::FromJson(message).value();
    commonpkg::AppendMsgdumpPair(log, &bytes);
    size_t length = 0;
    EXPECT_EQ(ParsePair(bytes.data(), bytes.size(), &rec, &length, nullptr), PairStatus::kOk);
  }
};

// Escapes just what the cases below need; any other control character would give invalid JSON.
std::string jsonText(const std::string& text) {
  std::string j = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') j += '\\';
    j += c == '\t' ? std::string("\\t") : c == '\n' ? std::string("\\n") : std::string(1, c);
  }
  return j + "\"";
}

std::set<uint64_t> wordsOf(const DumpRecord& rec) {
  std::vector<uint64_t> hashes;
  RecordWordHashes(rec, &hashes);
  return {hashes.begin(), hashes.end()};
}

std::set<uint64_t> hashesOf(const std::vector<std::string>& words) {
  std::set<uint64_t> out;
  for (const std::string& w : words) out.insert(WordHash(w));
  return out;
}

TEST(RecordWords, SplitsTextsAtSeparatorsAndLeavesOutNumbers) {
  struct Case {
    std::string text;
    std::vector<std::string> words;
  };
  // Wanted words may be in lower case because WordHash folds. In the third case "%" parts the
  // address from eth0; in the fourth "=" leaves 123 and 456 as words of digits alone, which drop
  // out.
  const Case cases[] = {
      {"00:1B:21:3a:4f:5e", {"00:1b:21:3a:4f:5e"}},
      {"sub54023248@isp.example", {"sub54023248@isp.example"}},
      {"2001:db8::/64 via fe80::1%eth0", {"2001:db8::/64", "via", "fe80::1", "eth0"}},
      {"Acct-Input-Octets=123 Acct-Output-Octets=456", {"acct-input-octets", "acct-output-octets"}},
      {"NAS-Port-Id=eth1/2/3:4.5", {"nas-port-id", "eth1/2/3:4.5"}},
      {"1740816000000000000", {}},
      {"10.0.0.1", {"10.0.0.1"}},
      {"\"quoted\",(x);[y]{z}<w>!?#$%&*+\\|^`~'", {"quoted", "x", "y", "z", "w"}},
      {"Grüße aus Köln", {"grüße", "aus", "köln"}},
      {"tab\tnew\nline", {"tab", "new", "line"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const OneRecord r(R"({"k":)" + jsonText(c.text) + "}");
    std::vector<std::string> want = c.words;
    // The key and the record's id are texts too, so even the case of digits alone has these two
    // words.
    want.insert(want.end(), {"k", "t1"});
    EXPECT_EQ(wordsOf(r.rec), hashesOf(want));
  }
}

TEST(RecordWords, HashesFoldAsciiCaseOnly) {
  EXPECT_EQ(WordHash("Sub1@ISP.Example"), WordHash("sub1@isp.example"));
  EXPECT_NE(WordHash("grüße"), WordHash("GRÜSSE"));
  // Every length around the eight-byte steps tells words apart and folds alike.
  std::set<uint64_t> seen;
  for (size_t n = 1; n <= 40; ++n) {
    const std::string lower(n, 'q'), upper(n, 'Q');
    EXPECT_EQ(WordHash(lower), WordHash(upper)) << n;
    EXPECT_TRUE(seen.insert(WordHash(lower)).second) << n;
    std::string other = lower;
    // A change in the last byte must reach the hash, also where that byte is alone in its step, as
    // for n = 9.
    other[n - 1] = 'r';
    EXPECT_NE(WordHash(other), WordHash(lower)) << n;
  }
}

// The words a block gathers text by text are the words of each record's walk, whatever
// the texts' lengths and forms, and a text met again adds nothing new.
TEST(RecordWords, BlockWordsGivesEachRecordsWords) {
  std::mt19937_64 rng(11);
  // Each piece can stand in a JSON string as it is: the quote comes with its backslash, and the
  // two bytes of the UTF-8 letter stay together. Bytes next to the letter and digit ranges, such
  // as "/", ":", "@", "[", "`" and "{", catch a range check that is off by one.
  const std::string alphabet[] = {"a", "b",    "c", "X", "Y",        "Z",    "0", "1", "9", ".",
                                  ":", "@",    "-", "_", "/",        " ",    "=", ",", ";", "`",
                                  "[", "\\\"", "~", "{", "\xc3\xa9", "\x7f", "z", "A", "?", "^"};
  auto text = [&](size_t max) {
    std::string t;
    for (size_t n = rng() % max; n > 0; --n) t += alphabet[rng() % std::size(alphabet)];
    return t;
  };
  BlockWords block;
  std::set<uint64_t> gathered, want;
  for (int i = 0; i < 300; ++i) {
    const std::string message = "{\"" + text(8) + "\":\"" + text(i % 3 == 0 ? 400 : 40) +
                                "\",\"n\":" + std::to_string(i) + ",\"l\":[true,null,\"" +
                                text(i == 5 ? 70000 : 3) + "\",{\"" + text(5) + "\":[\"" +
                                text(20) + "\"]}]}";
    const OneRecord r(message, text(30) + "x");
    std::vector<uint64_t> hashes;
    // The block is not cleared between records, so a text met in an earlier one may add nothing
    // here. Only the union over all records can be compared, not each record's hashes.
    block.Add(r.rec, &hashes);
    gathered.insert(hashes.begin(), hashes.end());
    const std::set<uint64_t> words = wordsOf(r.rec);
    want.insert(words.begin(), words.end());
  }
  EXPECT_EQ(gathered, want);
}

// What lets a search skip a block: every text a pattern or a field match finds holds
// the words the pattern names for the index.
TEST(RecordWords, IndexWordsAreWordsOfEveryTextFound) {
  std::mt19937_64 rng(5);
  const std::string alphabet = "aAbB01.:@ =,";
  auto text = [&](size_t min, size_t max) {
    std::string t;
    for (size_t n = min + rng() % (max - min); n > 0; --n) t += alphabet[rng() % alphabet.size()];
    return t;
  };
  int found = 0;
  for (int i = 0; i < 20000; ++i) {
    const std::string value = text(1, 30);
    const OneRecord r(R"({"f":")" + value + R"("})");
    const std::set<uint64_t> words = wordsOf(r.rec);
    const size_t from = rng() % value.size();
    // Three times in four a piece of the value, which often starts or ends inside a word;
    // otherwise a random text that may not occur at all.
    const std::string part =
        rng() % 4 == 0 ? text(1, 6) : value.substr(from, 1 + rng() % (value.size() - from));
    const GrepPattern p = GrepPattern::Of(part, rng() % 2 == 0);
    if (GrepMatches(r.rec, {p})) {
      ++found;
      for (const uint64_t h : p.IndexWords())
        EXPECT_TRUE(words.count(h)) << part << " in " << value;
    }
    FieldMatch m{"f", rng() % 2 ? value : part};
    if (FieldsMatch(r.rec, {m})) {
      for (const uint64_t h : m.IndexWords()) EXPECT_TRUE(words.count(h)) << m.value;
    }
  }
  // Guards against a test that passes because hardly any pattern matched.
  EXPECT_GT(found, 2000);
  // A number matches a value that reads as one, and numbers are no words.
  const OneRecord numbers(R"({"f":1.5,"g":100,"h":-2000,"i":16})");
  const std::set<uint64_t> words = wordsOf(numbers.rec);
  // Equal numbers in other spellings: "1.50" is 1.5 and "0x10" is 16. The record's words are only
  // its keys and id, so a hash named for such a value would wrongly rule the record out.
  const FieldMatch matches[] = {{"f", "1.5"},  {"f", "1.50"}, {"g", "100"},
                                {"h", "-2e3"}, {"i", "0x10"}, {"f", " 1.5"}};
  for (const FieldMatch& m : matches) {
    SCOPED_TRACE(m.value);
    EXPECT_TRUE(FieldsMatch(numbers.rec, {m}));
    for (const uint64_t h : m.IndexWords()) EXPECT_TRUE(words.count(h));
  }
}

// A pattern's search gives the first place std::string_view::find gives (on folded
// copies with -i), from any start, for every length of pattern and text around the
// sizes its steps take.
TEST(RecordWords, FindsWhereTheStringSearchFinds) {
  std::mt19937_64 rng(13);
  auto folded = [](std::string t) {
    for (char& c : t) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    return t;
  };
  for (int i = 0; i < 200000; ++i) {
    const char* const alphabet = i % 2 == 0 ? "abAB" : "aAbB:.\xc3";
    const size_t letters = std::strlen(alphabet);
    auto text = [&](size_t n) {
      std::string t;
      while (t.size() < n) t += alphabet[rng() % letters];
      return t;
    };
    const std::string needle = text(1 + rng() % (i % 3 == 0 ? 40 : 6));
    const std::string hay = text(rng() % 120);
    // Goes up to one past the end of the text, where the wanted answer is npos.
    const size_t from = rng() % (hay.size() + 2);
    const bool ignoreCase = rng() % 2 == 0;
    const GrepPattern p = GrepPattern::Of(needle, ignoreCase);
    // Find takes no account of word edges, even for a pattern of one word: "ab" in "aab" is at 1.
    const size_t want = ignoreCase ? std::string_view(folded(hay)).find(folded(needle), from)
                                   : std::string_view(hay).find(needle, from);
    ASSERT_EQ(p.Find(hay, from), want) << needle << " in " << hay << " from " << from;
  }
}

}  // namespace
}  // namespace vardok
