/*
 * Compares the archive bytes with blocks put together by hand in goldenHeader, whole or by field
 * offset. Some tests call the detail helpers directly; the others drive a TarWriter through
 * WriteHeader, Write and Close into a StringSink, then look at the collected bytes or the error
 * text. A sink is declared before its writer, which holds only a reference to it. No test shares a
 * sink with another.
 */
#include "tool/vardok/tar_writer.h"

#include <gtest/gtest.h>

#include <string>

namespace vardok {
namespace {

using commonpkg::Error;

// Can act as a full disk: with failAfter_ at 0 or more, a write that would take the total past
// that many bytes is refused whole and data_ stays as it was. Reaching exactly failAfter_ is
// accepted.
class StringSink : public ByteSink {
 public:
  Error Write(std::string_view data) override {
    if (failAfter_ >= 0 && static_cast<int64_t>(data_.size() + data.size()) > failAfter_) {
      return Error::Text("sink full");
    }
    data_.append(data);
    return Error();
  }
  std::string data_;
  int64_t failAfter_ = -1;
};

std::string field(std::string_view text, size_t width) {
  std::string f(text);
  f.resize(width, '\0');
  return f;
}

// A ustar header assembled field by field; the checksum comes from an independent
// computation.
std::string goldenHeader(std::string_view name, std::string_view size, std::string_view chksum,
                         char typeflag) {
  std::string b;
  b += field(name, 100);
  // The explicit length keeps the NUL that ends the field; without it the string would stop at 7
  // bytes and shift the later fields.
  b += std::string("0000644\0", 8);       // mode
  b += std::string("0000000\0", 8);       // uid
  b += std::string("0000000\0", 8);       // gid
  // Copies 12 bytes whatever the view's own length, so callers must pass the full field with its
  // NUL; chksum likewise needs 8 bytes.
  b += std::string(size.data(), 12);      // size
  b += std::string("14571623404\0", 12);  // mtime 1709647620
  b += std::string(chksum.data(), 8);     // chksum
  b += typeflag;                          // typeflag
  b += field("", 100);                    // linkname
  // Two literals, because "\000" would be read as a single octal escape and leave the field short;
  // the device numbers are split likewise.
  b += std::string(
      "ustar\0"
      "00",
      8);                              // magic, version
  b += field("", 32) + field("", 32);  // uname, gname
  b += std::string(
      "0000000\0"
      "0000000\0",
      16);              // devmajor, devminor
  b += field("", 155);  // prefix
  b.resize(512, '\0');
  return b;
}

TEST(TarWriterTest, UstarHeaderMatchesGoldenBytes) {
  TarHeader h{"msgdump.bin.1", 0644, 1000, 1709647620};
  commonpkg::Result<std::string> got = detail::ustarHeaderBlock(h);
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(got.value(),
            goldenHeader("msgdump.bin.1", std::string("00000001750\0", 12), "011562\0 ", '0'));
}

// Adding the prefix can itself push the total to one more digit. For 91 sevens the rest is 98
// bytes; two digits would make 100, which needs three, hence 101.
TEST(TarWriterTest, PaxRecordLengthCountsItsOwnDigits) {
  struct Case {
    std::string value;
    std::string want;
  };
  const Case cases[] = {
      {"8589934592", "19 size=8589934592\n"},
      {"1", "9 size=1\n"},
      {"12", "11 size=12\n"},  // " size=12\n" is 9 bytes; with a 2-digit length, 11
      {std::string(90, '7'), "99 size=" + std::string(90, '7') + "\n"},
      {std::string(91, '7'), "101 size=" + std::string(91, '7') + "\n"},  // carries to 3 digits
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    const std::string rec = detail::paxRecord("size", c.value);
    EXPECT_EQ(rec, c.want);
    EXPECT_EQ(std::to_string(rec.size()), rec.substr(0, rec.find(' ')));
  }
}

TEST(TarWriterTest, EntryAboveUstarLimitGetsPaxSizeHeader) {
  const TarHeader huge{"msgdump.bin.1", 0644, kMaxUstarSize + 1, 1709647620};
  commonpkg::Result<std::string> pax = detail::paxSizeHeader(huge);
  ASSERT_TRUE(pax.ok()) << pax.error().text();
  const std::string records = "19 size=8589934592\n";
  // The pax block's size field counts the 19 record bytes (octal 23) without the zero fill.
  // goldenHeader fixes mode and mtime, so the pax block must repeat the entry's.
  EXPECT_EQ(pax.value(), goldenHeader("PaxHeaders.0/msgdump.bin.1",
                                      std::string("00000000023\0", 12), "014044\0 ", 'x') +
                             records + std::string(512 - records.size(), '\0'));

  // The entry's own size field then holds 0; at the limit it still holds the size.
  commonpkg::Result<std::string> own = detail::ustarHeaderBlock(huge);
  ASSERT_TRUE(own.ok());
  EXPECT_EQ(own.value().substr(124, 12), std::string("00000000000\0", 12));
  commonpkg::Result<std::string> limit =
      detail::ustarHeaderBlock({"msgdump.bin.1", 0644, kMaxUstarSize, 0});
  ASSERT_TRUE(limit.ok());
  EXPECT_EQ(limit.value().substr(124, 12), std::string("77777777777\0", 12));

  StringSink sink;
  TarWriter tw(sink);
  // WriteHeader alone emits the pax header, its records block and the entry's own block, so no
  // content is needed.
  ASSERT_TRUE(tw.WriteHeader(huge).ok());
  EXPECT_EQ(sink.data_.size(), 3 * 512u);
  EXPECT_EQ(sink.data_.substr(0, 1024), pax.value());
  EXPECT_EQ(sink.data_.substr(1024), own.value());

  StringSink atLimit;
  TarWriter tw2(atLimit);
  ASSERT_TRUE(tw2.WriteHeader({"msgdump.bin.1", 0644, kMaxUstarSize, 0}).ok());
  EXPECT_EQ(atLimit.data_.size(), 512u);
}

// The first entry takes 512 + 100 + 412 of fill, the second 512 + 1000 + 24, and the end blocks
// 1024.
TEST(TarWriterTest, TwoEntriesOf100And1000BytesMake3584Bytes) {
  StringSink sink;
  TarWriter tw(sink);
  ASSERT_TRUE(tw.WriteHeader({"msgdump.bin.1", 0644, 100, 1}).ok());
  ASSERT_TRUE(tw.Write(std::string(60, 'a')).ok());
  ASSERT_TRUE(tw.Write(std::string(40, 'b')).ok());
  ASSERT_TRUE(tw.WriteHeader({"msgdump.bin.2", 0644, 1000, 1}).ok());
  ASSERT_TRUE(tw.Write(std::string(1000, 'c')).ok());
  ASSERT_TRUE(tw.Close().ok());

  const std::string& d = sink.data_;
  ASSERT_EQ(d.size(), 3584u);
  EXPECT_EQ(d.substr(512, 100), std::string(60, 'a') + std::string(40, 'b'));
  EXPECT_EQ(d.substr(612, 412), std::string(412, '\0'));
  EXPECT_EQ(d.substr(1024, 13), "msgdump.bin.2");
  EXPECT_EQ(d.substr(1536, 1000), std::string(1000, 'c'));
  EXPECT_EQ(d.substr(2536), std::string(1048, '\0'));  // padding, then the two end blocks
}

TEST(TarWriterTest, EmptyArchiveIsTwoZeroBlocks) {
  StringSink sink;
  TarWriter tw(sink);
  ASSERT_TRUE(tw.Close().ok());
  EXPECT_EQ(sink.data_, std::string(1024, '\0'));
  EXPECT_FALSE(tw.Close().ok());
  EXPECT_FALSE(tw.WriteHeader({"x", 0644, 0, 0}).ok());
}

TEST(TarWriterTest, ContentMustMatchDeclaredSize) {
  {
    StringSink sink;
    TarWriter tw(sink);
    ASSERT_TRUE(tw.WriteHeader({"a", 0644, 10, 0}).ok());
    // The refused 11 bytes must not count toward the entry: the 4 accepted next leave 10 - 4 = 6
    // missing.
    EXPECT_EQ(tw.Write(std::string(11, 'x')).text(), "tar: write too long");
    ASSERT_TRUE(tw.Write(std::string(4, 'x')).ok());
    EXPECT_EQ(tw.WriteHeader({"b", 0644, 0, 0}).text(), "tar: missed writing 6 bytes");
    // The archive is unusable from then on; it is never ended as if whole.
    EXPECT_EQ(tw.Close().text(), "tar: missed writing 6 bytes");
  }
  {
    StringSink sink;
    TarWriter tw(sink);
    ASSERT_TRUE(tw.WriteHeader({"a", 0644, 10, 0}).ok());
    EXPECT_EQ(tw.Close().text(), "tar: missed writing 10 bytes");
    // Only the header block got out; the failed Close added neither fill nor end blocks.
    EXPECT_EQ(sink.data_.size(), 512u);
  }
}

TEST(TarWriterTest, RejectsUnfitHeadersAndKeepsSinkFailure) {
  StringSink sink;
  TarWriter tw(sink);
  EXPECT_FALSE(tw.WriteHeader({std::string(101, 'n'), 0644, 0, 0}).ok());
  EXPECT_FALSE(tw.WriteHeader({"", 0644, 0, 0}).ok());
  // A 100-byte name fills its field with no closing NUL. Its success also shows that the two
  // refused headers left the writer usable.
  EXPECT_TRUE(tw.WriteHeader({std::string(100, 'n'), 0644, 0, 0}).ok());

  StringSink full;
  // The 512-byte header fits, but 200 bytes of content would make 712.
  full.failAfter_ = 600;
  TarWriter failing(full);
  ASSERT_TRUE(failing.WriteHeader({"a", 0644, 200, 0}).ok());
  EXPECT_EQ(failing.Write(std::string(200, 'x')).text(), "sink full");
  // The sink accepts data again, so "sink full" from Close must be the error the writer kept.
  full.failAfter_ = -1;
  EXPECT_EQ(failing.Close().text(), "sink full");
}

TEST(TarWriterTest, TimesOutsideTheFieldAreClamped) {
  struct Case {
    int64_t mtime;
    std::string want;
  };
  // Eleven octal digits hold 0 to 2^33 - 1, so -5 becomes 0 and 2^40 becomes all sevens.
  const Case cases[] = {{-5, std::string("00000000000\0", 12)},
                        {0, std::string("00000000000\0", 12)},
                        {int64_t{1} << 40, std::string("77777777777\0", 12)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mtime);
    commonpkg::Result<std::string> h = detail::ustarHeaderBlock({"a", 0600, 0, c.mtime});
    ASSERT_TRUE(h.ok());
    EXPECT_EQ(h.value().substr(136, 12), c.want);
    EXPECT_EQ(h.value().substr(100, 8), std::string("0000600\0", 8));
  }
}

}  // namespace
}  // namespace vardok
