#include "common/msgpack_form.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace commonpkg
