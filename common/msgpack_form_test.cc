#include "common/msgpack_form.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace commonpkg {
namespace {

using Status = MsgpackReader::Status;

// "86 a1 74" -> the bytes.
std::string Hex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 3) {
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

TEST(MsgpackReader, ValueReportsItsEndOrWhereAndWhyItIsDamaged) {
  struct Case {
    std::string bytes;
    Status want;
    size_t offset;  // after the value, or where the damage starts
    std::string why;
  };
  const Case cases[] = {
      {Hex("c0"), Status::kOk, 1, ""},
      {Hex("cb 40 00 00 00 00 00 00 00 c0"), Status::kOk, 9, ""},
      {Hex("a2 61 62"), Status::kOk, 3, ""},
      {Hex("d9 01 61"), Status::kOk, 3, ""},
      {Hex("82 a1 61 c3 a1 62 92 c2 c0"), Status::kOk, 9, ""},
      {Hex("dc 00 01 80"), Status::kOk, 4, ""},
      // The span ends inside the value: the position stays at its start.
      {Hex("cb 40 00"), Status::kNeedMore, 0, ""},
      {Hex("db 7f ff ff ff 61"), Status::kNeedMore, 0, ""},
      {Hex("82 a1 61 c3"), Status::kNeedMore, 0, ""},
      {Hex("dd 00"), Status::kNeedMore, 0, ""},
      // Damage: a form the codec never writes, or a key that is not a text.
      {Hex("cd 00 01"), Status::kBad, 0, "a value"},
      {Hex("92 c0 c1"), Status::kBad, 2, "a value"},
      {Hex("81 01 c0"), Status::kBad, 1, "a text"},
      {Hex("81 c0 c0"), Status::kBad, 1, "a text"},
      {std::string(1001, '\x91') + Hex("c0"), Status::kBad, 1000, "a value nested less deeply"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    MsgpackReader reader(c.bytes.data(), c.bytes.size());
    EXPECT_EQ(reader.Value(), c.want);
    EXPECT_EQ(reader.offset(), c.offset);
    if (c.want == Status::kBad) {
      EXPECT_EQ(reader.why(), c.why);
    }
  }
}

// Value takes shallow values whole in a pass of its own: it must say what the walk says
// of every byte string, valid or not, cut short or not.
TEST(MsgpackReader, ValueSaysWhatTheWalkSays) {
  struct Skip {
    void Visit(const MsgpackReader::Form&) {}
    void Key(uint32_t, std::string_view) {}
    void Element(uint32_t) {}
    void Close(const MsgpackReader::Form&) {}
  };
  std::mt19937_64 rng(3);
  // The codec's forms, some bytes of others, and lengths and counts to cut at.
  const std::string pieces[] = {Hex("c0"),
                                Hex("c2"),
                                Hex("c3"),
                                Hex("cb 40 00 00 00 00 00 00 00"),
                                Hex("a1 61"),
                                Hex("a0"),
                                Hex("d9 02 61 62"),
                                Hex("da 00 01 7a"),
                                Hex("db 00 00 00 01 7a"),
                                Hex("81"),
                                Hex("82"),
                                Hex("92"),
                                Hex("90"),
                                Hex("80"),
                                Hex("dc 00 02"),
                                Hex("de 00 01"),
                                Hex("dd 00 00 00 01"),
                                Hex("df 00 00 00 01"),
                                Hex("cc 01"),
                                Hex("c1"),
                                Hex("01"),
                                Hex("ff")};
  int ok = 0;
  for (int i = 0; i < 200000; ++i) {
    std::string bytes;
    for (size_t n = 1 + rng() % 12; n > 0; --n) bytes += pieces[rng() % std::size(pieces)];
    if (rng() % 4 == 0) bytes.resize(rng() % (bytes.size() + 1));
    if (i % 1000 == 0) bytes = std::string(70 + rng() % 3, '\x91') + bytes;
    MsgpackReader fast(bytes.data(), bytes.size()), walked(bytes.data(), bytes.size());
    Skip skip;
    const Status want = walked.Walk(skip);
    ASSERT_EQ(fast.Value(), want) << testing::PrintToString(bytes);
    ASSERT_EQ(fast.offset(), walked.offset()) << testing::PrintToString(bytes);
    if (want == Status::kBad) {
      ASSERT_EQ(fast.why(), walked.why());
    }
    if (want == Status::kNeedMore) {
      ASSERT_EQ(fast.need(), walked.need());
    }
    ok += want == Status::kOk;
  }
  EXPECT_GT(ok, 10000);
}

TEST(MsgpackReader, RecordFieldsInTurn) {
  const std::string record =
      Hex("a1 74 a3 61 62 63 a2 66 72 cd 01 02 a2 70 63 cc 07 a2 6d 73 c0 a2 24 24");
  MsgpackReader reader(record.data(), record.size());
  std::string_view tid;
  uint32_t from = 0, porc = 0;
  ASSERT_EQ(reader.Key("t"), Status::kOk);
  ASSERT_EQ(reader.Text(&tid), Status::kOk);
  EXPECT_EQ(tid, "abc");
  ASSERT_EQ(reader.Key("fr"), Status::kOk);
  ASSERT_EQ(reader.Uint(0xcd, &from), Status::kOk);
  EXPECT_EQ(from, 0x102u);
  ASSERT_EQ(reader.Key("pc"), Status::kOk);
  EXPECT_EQ(reader.Uint(0xcd, &porc), Status::kBad);  // a uint 8 where a uint 16 belongs
  ASSERT_EQ(reader.Uint(0xcc, &porc), Status::kOk);
  EXPECT_EQ(porc, 7u);
  EXPECT_EQ(reader.Key("to"), Status::kBad);  // visible at once, though the key is short
  ASSERT_EQ(reader.Key("ms"), Status::kOk);
  ASSERT_EQ(reader.Value(), Status::kOk);
  ASSERT_EQ(reader.Key("$$"), Status::kOk);
  EXPECT_EQ(reader.left(), 0u);
  EXPECT_EQ(reader.Key("$$"), Status::kNeedMore);

  // A key cut short that still matches so far needs more; one that differs is damage.
  const std::string cut = Hex("a2 24");
  MsgpackReader partial(cut.data(), cut.size());
  EXPECT_EQ(partial.Key("$$"), Status::kNeedMore);
  EXPECT_EQ(partial.Key("ms"), Status::kBad);
}

TEST(MsgpackReader, HeadReadsOneFormOrSaysHowManyBytesItNeeds) {
  using Kind = MsgpackReader::Kind;
  struct Case {
    std::string bytes;
    Status want;
    Kind kind;
    size_t offset;  // after the head, or where the damage starts
    size_t need;    // with kNeedMore
    uint32_t count;
    std::string text;
    double number;
  };
  const Case cases[] = {
      {Hex("c3"), Status::kOk, Kind::kTrue, 1, 0, 0, "", 0},
      {Hex("cb c0 04 00 00 00 00 00 00"), Status::kOk, Kind::kFloat, 9, 0, 0, "", -2.5},
      {Hex("a2 61 62 c0"), Status::kOk, Kind::kText, 3, 0, 0, "ab", 0},
      {Hex("da 00 01 7a"), Status::kOk, Kind::kText, 4, 0, 0, "z", 0},
      // A list's or object's head stops before its elements.
      {Hex("92 c0 c0"), Status::kOk, Kind::kList, 1, 0, 2, "", 0},
      {Hex("de 00 01 a1 61 c0"), Status::kOk, Kind::kObject, 3, 0, 1, "", 0},
      {"", Status::kNeedMore, Kind::kNone, 0, 1, 0, "", 0},
      {Hex("cb 00"), Status::kNeedMore, Kind::kFloat, 0, 9, 0, "", 0},
      {Hex("db 00 00"), Status::kNeedMore, Kind::kText, 0, 5, 0, "", 0},
      {Hex("db 00 00 01 00 61"), Status::kNeedMore, Kind::kText, 0, 5 + 256, 0, "", 0},
      // Each element takes a byte at least, each entry two: a count that cannot fit.
      {Hex("93 c0 c0"), Status::kNeedMore, Kind::kList, 0, 4, 0, "", 0},
      {Hex("df 00 01 00 00 c0"), Status::kNeedMore, Kind::kObject, 0, 5 + 2 * 65536, 0, "", 0},
      {Hex("c1"), Status::kBad, Kind::kNone, 0, 0, 0, "", 0},
      {Hex("cc 01"), Status::kBad, Kind::kNone, 0, 0, 0, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    MsgpackReader reader(c.bytes.data(), c.bytes.size());
    EXPECT_EQ(reader.Peek(), c.kind);
    MsgpackReader::Form f;
    ASSERT_EQ(reader.Head(&f), c.want);
    EXPECT_EQ(reader.offset(), c.offset);
    if (c.want == Status::kNeedMore) {
      EXPECT_EQ(reader.need(), c.need);
    }
    if (c.want == Status::kBad) {
      EXPECT_EQ(reader.why(), "a value");
    }
    if (c.want != Status::kOk) continue;
    EXPECT_EQ(f.kind, c.kind);
    EXPECT_EQ(f.count, c.count);
    EXPECT_EQ(f.text, c.text);
    EXPECT_EQ(f.number, c.number);
  }
}

// Writes what a walk tells it in a short notation: n f t 1.5 "x" [ ] { k: }.
struct Trace {
  std::string seen;
  void Visit(const MsgpackReader::Form& f) {
    using Kind = MsgpackReader::Kind;
    switch (f.kind) {
      case Kind::kNil:
        seen += "n";
        break;
      case Kind::kFalse:
        seen += "f";
        break;
      case Kind::kTrue:
        seen += "t";
        break;
      case Kind::kFloat:
        seen += testing::PrintToString(f.number);
        break;
      case Kind::kText:
        seen += "\"" + std::string(f.text) + "\"";
        break;
      case Kind::kList:
        seen += "[";
        break;
      case Kind::kObject:
        seen += "{";
        break;
      case Kind::kNone:
        seen += "?";
        break;
    }
  }
  void Key(uint32_t i, std::string_view key) {
    seen += (i > 0 ? " " : "") + std::string(key) + ":";
  }
  void Element(uint32_t i) { seen += i > 0 ? " " : ""; }
  void Close(const MsgpackReader::Form& f) {
    seen += f.kind == MsgpackReader::Kind::kObject ? "}" : "]";
  }
};

TEST(MsgpackReader, WalkTellsEachFormInFileOrder) {
  const std::string value =
      Hex("83 a1 61 92 cb 3f f8 00 00 00 00 00 00 c0 a1 62 80 a1 63 91 82 a1 64 c2 a1 65 a1 78");
  MsgpackReader reader(value.data(), value.size());
  Trace trace;
  ASSERT_EQ(reader.Walk(trace), Status::kOk);
  EXPECT_EQ(reader.offset(), value.size());
  EXPECT_EQ(trace.seen, "{a:[1.5 n] b:{} c:[{d:f e:\"x\"}]}");

  // Cut short inside: the walk starts again from the value, and says how far the inner
  // form reaches.
  const std::string cut = Hex("92 a1 61 a5 62");
  MsgpackReader partial(cut.data(), cut.size());
  Trace ignored;
  EXPECT_EQ(partial.Walk(ignored), Status::kNeedMore);
  EXPECT_EQ(partial.offset(), 0u);
  EXPECT_EQ(partial.need(), 9u);
}

TEST(MsgpackReader, ByteIsOneExactForm) {
  const std::string bytes = Hex("86 85");
  MsgpackReader reader(bytes.data(), bytes.size());
  ASSERT_EQ(reader.Byte(0x86), Status::kOk);
  EXPECT_EQ(reader.Byte(0x86), Status::kBad);
  EXPECT_EQ(reader.offset(), 1u);
  ASSERT_EQ(reader.Byte(0x85), Status::kOk);
  EXPECT_EQ(reader.Byte(0x86), Status::kNeedMore);
  EXPECT_EQ(reader.need(), 3u);
}

}  // namespace
}  // namespace commonpkg
