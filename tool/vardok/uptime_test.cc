/*
 * Checks how uptime files become a JSON reply: lines are parsed as timestamps, rendered as text,
 * collected per module from a folder and encoded. The first two tests drive the parser and
 * formatter directly, while the fixture's tests write files into a temporary folder, call
 * readUpTime and compare the map or its JSON, mostly together with the exact log lines. The time
 * zone is process-wide state that affects the text form, so a ScopedTz has to be alive before a
 * line that depends on it is parsed. Expected strings are compared whole, so a change of wording
 * in a message breaks these tests.
 */
#include "tool/vardok/uptime.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <future>

#include "testing/test_support.h"

namespace vardok {
namespace {

using testing::CapturedLog;
using testing::TempDir;

// Sets TZ for the scope of a test and puts the previous value back.
class ScopedTz {
 public:
  explicit ScopedTz(const char* tz) {
    // The value is copied into old_ before setenv runs, because changing the environment may
    // invalidate the pointer that getenv returned.
    const char* old = ::getenv("TZ");
    if (old != nullptr) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  // An unset TZ selects the system default zone, which an empty TZ does not, so the two are
  // restored differently. The tzset call makes the C library take up the restored value.
  ~ScopedTz() {
    if (old_.has_value()) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  // Holds no value when TZ was not set at construction.
  std::optional<std::string> old_;
};

// Folds both outcomes into one string, so the tables of valid and invalid lines can each be
// checked with a single comparison. The "error: " prefix keeps a failure from passing as a text
// form.
std::string textForm(std::string_view line) {
  commonpkg::Result<detail::Timestamp> t = detail::parseTimestamp(line);
  return t.ok() ? detail::formatTimestamp(t.value()) : "error: " + t.error().text();
}

TEST(ParseTimestampTest, ValidLinesGiveTheirTextForm) {
  struct Case {
    const char* tz;
    std::string line;
    std::string want;
  };
  // The last word is the zone name if the offset fits the local zone at that instant, otherwise
  // the numeric offset again: ".250+05:30" under UTC gives ".25 +0530 +0530", with the trailing
  // zero dropped. A "Z" gives UTC under both zones. Fraction digits past the ninth are cut, not
  // rounded, so ".0000000009" leaves no fraction at all.
  const Case cases[] = {
      {"UTC", "2025-03-01T08:00:00Z", "2025-03-01 08:00:00 +0000 UTC"},
      {"Europe/Berlin", "2025-03-01T08:00:00Z", "2025-03-01 08:00:00 +0000 UTC"},
      {"UTC", "2025-03-01T08:00:00.250+05:30", "2025-03-01 08:00:00.25 +0530 +0530"},
      {"Europe/Berlin", "2025-01-15T10:00:00+01:00", "2025-01-15 10:00:00 +0100 CET"},
      {"Europe/Berlin", "2025-07-15T10:00:00+02:00", "2025-07-15 10:00:00 +0200 CEST"},
      // Berlin is at +02:00 in July, so +01:00 is not its offset then.
      {"Europe/Berlin", "2025-07-15T10:00:00+01:00", "2025-07-15 10:00:00 +0100 +0100"},
      // Berlin moves to summer time at 01:00 UTC on 2025-03-30.
      {"Europe/Berlin", "2025-03-30T01:59:59+01:00", "2025-03-30 01:59:59 +0100 CET"},
      {"Europe/Berlin", "2025-03-30T02:00:00+01:00", "2025-03-30 02:00:00 +0100 +0100"},
      // A numeric zero offset takes the local name when the local zone is at zero.
      {"UTC", "2025-03-01T08:00:00+00:00", "2025-03-01 08:00:00 +0000 UTC"},
      {"Europe/Berlin", "2025-03-01T08:00:00+00:00", "2025-03-01 08:00:00 +0000 +0000"},
      {"UTC", "2025-03-01T08:00:00-00:00", "2025-03-01 08:00:00 +0000 UTC"},
      {"UTC", "2025-03-01T08:00:00-03:30", "2025-03-01 08:00:00 -0330 -0330"},
      // Dates and times stay as written, never converted to local time.
      {"Europe/Berlin", "2025-12-31T23:59:59-10:00", "2025-12-31 23:59:59 -1000 -1000"},
      {"UTC", "2025-03-01T08:00:00.000Z", "2025-03-01 08:00:00 +0000 UTC"},
      {"UTC", "2025-03-01T08:00:00.123456789123Z", "2025-03-01 08:00:00.123456789 +0000 UTC"},
      {"UTC", "2025-03-01T08:00:00.000000001Z", "2025-03-01 08:00:00.000000001 +0000 UTC"},
      {"UTC", "2025-03-01T08:00:00.0000000009Z", "2025-03-01 08:00:00 +0000 UTC"},
      {"UTC", "2025-03-01T08:00:00,5Z", "2025-03-01 08:00:00.5 +0000 UTC"},
      {"UTC", "2025-03-01T8:00:00Z", "2025-03-01 08:00:00 +0000 UTC"},
      {"UTC", "2024-02-29T00:00:00Z", "2024-02-29 00:00:00 +0000 UTC"},
      {"UTC", "2000-02-29T23:59:59+23:59", "2000-02-29 23:59:59 +2359 +2359"},
      {"UTC", "0000-01-01T00:00:00Z", "0000-01-01 00:00:00 +0000 UTC"},
      // The longest accepted line: 64 bytes, most of them ignored fraction digits.
      {"UTC", "2025-03-01T08:00:00." + std::string(43, '7') + "Z",
       "2025-03-01 08:00:00.777777777 +0000 UTC"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tz) + " " + c.line);
    // Lives for one iteration, so each case starts from the zone the process had before and not
    // from the previous case's zone.
    ScopedTz tz(c.tz);
    EXPECT_EQ(textForm(c.line), c.want);
  }
}

// Syntax errors name the zero-based byte where parsing stopped, while range errors name just the
// field. In "2025-3-01" the month starts at byte 5 and lacks a second digit; in "T123:00" the hour
// takes "12" and the colon is missed at byte 13.
TEST(ParseTimestampTest, InvalidLinesAreRejectedWithTheirReason) {
  using namespace std::string_literals;
  struct Case {
    // A std::string rather than a char pointer, because one case contains a NUL byte that would
    // end a C string early.
    std::string line;
    std::string want;
  };
  // The two length cases show that an overlong line is reported by its size and not quoted. The
  // shorter one has 20 + 44 + 1 = 65 bytes, one more than the longest line accepted above.
  const Case cases[] = {
      {"", R"(parsing time "": empty line)"},
      {"2025-03-01T08:00:00Z\r",
       R"(parsing time "2025-03-01T08:00:00Z\r": unexpected text after the offset at byte 20)"},
      {"2025-03-01T08:00:00Z\0"s,
       R"(parsing time "2025-03-01T08:00:00Z\x00": unexpected text after the offset at byte 20)"},
      {" 2025-03-01T08:00:00Z",
       R"(parsing time " 2025-03-01T08:00:00Z": expected four-digit year at byte 0)"},
      {"25-03-01T08:00:00Z",
       R"(parsing time "25-03-01T08:00:00Z": expected four-digit year at byte 0)"},
      {"2025-3-01T08:00:00Z",
       R"(parsing time "2025-3-01T08:00:00Z": expected two-digit month at byte 5)"},
      {"2025-13-01T00:00:00Z", R"(parsing time "2025-13-01T00:00:00Z": month out of range)"},
      {"2025-00-01T00:00:00Z", R"(parsing time "2025-00-01T00:00:00Z": month out of range)"},
      {"2025-02-29T00:00:00Z", R"(parsing time "2025-02-29T00:00:00Z": day out of range)"},
      {"1900-02-29T00:00:00Z", R"(parsing time "1900-02-29T00:00:00Z": day out of range)"},
      {"2025-04-31T00:00:00Z", R"(parsing time "2025-04-31T00:00:00Z": day out of range)"},
      {"2025-04-00T00:00:00Z", R"(parsing time "2025-04-00T00:00:00Z": day out of range)"},
      {"2025-03-01 08:00:00Z",
       R"(parsing time "2025-03-01 08:00:00Z": expected "T" after the date at byte 10)"},
      {"2025-03-01t08:00:00Z",
       R"(parsing time "2025-03-01t08:00:00Z": expected "T" after the date at byte 10)"},
      {"2025-03-01T24:00:00Z", R"(parsing time "2025-03-01T24:00:00Z": hour out of range)"},
      {"2025-03-01T123:00:00Z",
       R"(parsing time "2025-03-01T123:00:00Z": expected ":" after the hour at byte 13)"},
      {"2025-03-01T08:60:00Z", R"(parsing time "2025-03-01T08:60:00Z": minute out of range)"},
      {"2025-03-01T08:00:60Z", R"(parsing time "2025-03-01T08:00:60Z": second out of range)"},
      {"2025-03-01T08:00Z",
       R"(parsing time "2025-03-01T08:00Z": expected ":" after the minute at byte 16)"},
      {"2025-03-01T08:00:00",
       R"(parsing time "2025-03-01T08:00:00": expected "Z" or an offset like +01:00 at byte 19)"},
      {"2025-03-01T08:00:00z",
       R"(parsing time "2025-03-01T08:00:00z": expected "Z" or an offset like +01:00 at byte 19)"},
      {"2025-03-01T08:00:00.Z",
       R"(parsing time "2025-03-01T08:00:00.Z": expected digits of the fractional second at byte 20)"},
      {"2025-03-01T08:00:00+0100",
       R"(parsing time "2025-03-01T08:00:00+0100": expected ":" in the offset at byte 22)"},
      {"2025-03-01T08:00:00+24:00",
       R"(parsing time "2025-03-01T08:00:00+24:00": offset out of range)"},
      {"2025-03-01T08:00:00+01:60",
       R"(parsing time "2025-03-01T08:00:00+01:60": offset out of range)"},
      {"2025-03-01T08:00:00Z ",
       R"(parsing time "2025-03-01T08:00:00Z ": unexpected text after the offset at byte 20)"},
      {"2025-03-01T08:00:00." + std::string(44, '7') + "Z",
       "parsing time: line of 65 bytes is too long for a timestamp"},
      {std::string(1 << 20, 'x'),
       "parsing time: line of 1048576 bytes is too long for a timestamp"},
  };
  for (const Case& c : cases) {
    // Cut to 80 bytes because the last case is a mebibyte long and would flood a failure report.
    SCOPED_TRACE(c.line.substr(0, 80));
    EXPECT_EQ(textForm(c.line), "error: " + c.want);
  }
}

class ReadUpTimeTest : public ::testing::Test {
 protected:
  // Relies on dir_.path() ending in a slash, so that this directory is the same one write() fills.
  // The slash at the end of folder_ matters too, since the expected messages append file names
  // straight to it.
  ReadUpTimeTest() : folder_(dir_.path() + "vnfUpTime/") { ::mkdir(folder_.c_str(), 0755); }

  // Tests that write the same name repeatedly depend on the new content replacing the old.
  void write(const std::string& name, const std::string& content) {
    dir_.Write("vnfUpTime/" + name, content);
  }

  // Must stay declared before folder_, whose initializer reads its path; members are initialized
  // in declaration order.
  TempDir dir_;
  const std::string folder_;
  CapturedLog log_;
};

TEST_F(ReadUpTimeTest, LinesEndAtLineFeedsOnly) {
  using namespace std::string_literals;
  struct Case {
    std::string content;
    std::vector<std::string> times;
    std::vector<std::string> logged;
  };
  // n lines for empty lines, then the count of the rest.
  auto emptyLines = [&](size_t logged, size_t rest) {
    std::vector<std::string> lines(logged, R"(Error time parse:parsing time "": empty line)");
    // This summary appears just when something is left to count. The case of exactly ten invalid
    // lines therefore builds its expected log without this helper.
    lines.push_back("Error time parse:" + folder_ + "nmUpTime: " + std::to_string(rest) +
                    " more invalid lines, not logged");
    return lines;
  };
  // An invalid line is skipped without ending the read, so valid lines after it still count, even
  // past the logging limit. In the case with ten empty lines and "x", the "x" is the eleventh
  // invalid line and becomes the count of 1. The last case is 1048576 line feeds, exactly the size
  // limit, so there is no size message and 1048566 lines are counted.
  const Case cases[] = {
      {"", {}, {}},
      {"2025-03-01T08:00:00Z\n2025-03-02T09:00:00.5+01:00\n",
       {"2025-03-01 08:00:00 +0000 UTC", "2025-03-02 09:00:00.5 +0100 +0100"},
       {}},
      // Text after the last line feed is no line at all.
      {"2025-03-01T08:00:00Z\n2025-03-02T09:00:00Z", {"2025-03-01 08:00:00 +0000 UTC"}, {}},
      {"2025-03-01T08:00:00Z\r\n2025-03-02T09:00:00Z\r\n",
       {},
       {R"(Error time parse:parsing time "2025-03-01T08:00:00Z\r": unexpected text after the offset at byte 20)",
        R"(Error time parse:parsing time "2025-03-02T09:00:00Z\r": unexpected text after the offset at byte 20)"}},
      {"\n2025-03-01T08:00:00Z\n\0\n"s,
       {"2025-03-01 08:00:00 +0000 UTC"},
       {R"(Error time parse:parsing time "": empty line)",
        R"(Error time parse:parsing time "\x00": expected four-digit year at byte 0)"}},
      {std::string(200000, 'x') + "\n2025-03-01T08:00:00Z\n",
       {"2025-03-01 08:00:00 +0000 UTC"},
       {"Error time parse:parsing time: line of 200000 bytes is too long for a timestamp"}},
      // Ten invalid lines are logged one by one, the rest as one count.
      {"2025-03-01T08:00:00Z\n" + std::string(10, '\n') + "x\n2025-03-02T08:00:00Z\n",
       {"2025-03-01 08:00:00 +0000 UTC", "2025-03-02 08:00:00 +0000 UTC"},
       emptyLines(10, 1)},
      {std::string(10, '\n'),
       {},
       std::vector<std::string>(10, R"(Error time parse:parsing time "": empty line)")},
      {std::string(1 << 20, '\n'), {}, emptyLines(10, (1 << 20) - 10)},
  };
  // UTC matters for the +01:00 line: in a zone at that offset, such as Berlin in March, it would
  // end in a zone name instead of "+0100".
  ScopedTz tz("UTC");
  for (const Case& c : cases) {
    // PrintToString escapes line feeds and NUL bytes, which keeps the trace readable.
    SCOPED_TRACE(::testing::PrintToString(c.content.substr(0, 60)));
    // A new capture for each case keeps messages from earlier cases out of the comparison.
    CapturedLog log;
    write("nmUpTime", c.content);
    const std::optional<UpTimeMap> got = readUpTime("nm", folder_);
    // Has to be an ASSERT, since the next check dereferences the optional.
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, (UpTimeMap{{"nm", c.times}}));
    EXPECT_EQ(log.Lines(), c.logged);
  }
}

TEST_F(ReadUpTimeTest, AllReadsEveryModuleAndRepliesInKeyOrder) {
  // Deliberately not alphabetical, so the sorted reply below cannot come from the order of this
  // list.
  const char* modules[] = {"nm", "radius", "honeycomb", "pppoe", "coa", "dhcpproxy", "fsl", "tal"};
  int hour = 0;
  for (const char* m : modules) {
    // The hour marks which file a time came from: "nm" gets 00 and "coa", fifth in the list, gets
    // 04. The literal "0" before the number limits this to ten modules.
    write(std::string(m) + "UpTime", "2025-03-01T0" + std::to_string(hour++) + ":00:00Z\n");
  }
  ScopedTz tz("UTC");
  EXPECT_EQ(detail::encodeUpTimeReply(readUpTime("all", folder_)),
            R"({"coa":["2025-03-01 04:00:00 +0000 UTC"],)"
            R"("dhcpproxy":["2025-03-01 05:00:00 +0000 UTC"],)"
            R"("fsl":["2025-03-01 06:00:00 +0000 UTC"],)"
            R"("honeycomb":["2025-03-01 02:00:00 +0000 UTC"],)"
            R"("nm":["2025-03-01 00:00:00 +0000 UTC"],)"
            R"("pppoe":["2025-03-01 03:00:00 +0000 UTC"],)"
            R"("radius":["2025-03-01 01:00:00 +0000 UTC"],)"
            R"("tal":["2025-03-01 07:00:00 +0000 UTC"]})");
  EXPECT_TRUE(log_.Lines().empty());
}

TEST_F(ReadUpTimeTest, UnreadableFilesLeaveEmptyListsAndTheOthersAreStillRead) {
  write("nmUpTime", "2025-03-01T08:00:00Z\n");
  ::mkdir((folder_ + "talUpTime").c_str(), 0755);  // a directory where the file should be
  ScopedTz tz("UTC");
  EXPECT_EQ(detail::encodeUpTimeReply(readUpTime("all", folder_)),
            R"({"coa":[],"dhcpproxy":[],"fsl":[],"honeycomb":[],)"
            R"("nm":["2025-03-01 08:00:00 +0000 UTC"],"pppoe":[],"radius":[],"tal":[]})");
  std::vector<std::string> want;
  // Messages come in the order the files are read, which differs from the key order of the reply.
  // "nm" is absent here because its file is readable.
  for (const char* m : {"radius", "honeycomb", "pppoe", "coa", "dhcpproxy", "fsl"}) {
    want.push_back("Error reading file: open " + folder_ + m + "UpTime: No such file or directory");
  }
  // Opening a directory for reading succeeds and the failure comes at the read, hence "read" here
  // against "open" for the absent files.
  want.push_back("Error reading file: read " + folder_ + "talUpTime: Is a directory");
  EXPECT_EQ(log_.Lines(), want);
}

TEST_F(ReadUpTimeTest, MissingFolderGivesNullAndTheFolderMessage) {
  const std::string missing = dir_.path() + "absent/";
  const std::optional<UpTimeMap> got = readUpTime("all", missing);
  // No value means the folder itself is missing, encoded as "null"; an unknown module name gives
  // an empty map and "{}" instead. The single log line also shows that no file is tried after the
  // folder check fails.
  EXPECT_FALSE(got.has_value());
  EXPECT_EQ(detail::encodeUpTimeReply(got), "null");
  EXPECT_EQ(log_.Lines(), std::vector<std::string>{missing + "  folder doesnot exist!! stat " +
                                                   missing + ": No such file or directory"});
}

TEST_F(ReadUpTimeTest, UnrecognisedNamesGiveAnEmptyObject) {
  write("nmUpTime", "2025-03-01T08:00:00Z\n");
  write("honeycombUpTime", "2025-03-01T08:00:00Z\n");
  // Names must match exactly, including case and spaces, and a file name is not a module name. The
  // files written above exist, so "{}" results from the name and not from a failed read.
  for (const char* name : {"hc", "NM", "", "all ", "nmUpTime"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(detail::encodeUpTimeReply(readUpTime(name, folder_)), "{}");
  }
  EXPECT_TRUE(log_.Lines().empty());
}

TEST_F(ReadUpTimeTest, OnlyTheFirstMebibyteOfAFileIsRead) {
  const std::string line = "2025-03-01T08:00:00Z\n";  // 21 bytes
  // Grows to 49933 lines, 1048593 bytes, the first multiple of 21 above the limit.
  std::string content;
  while (content.size() <= kMaxUpTimeFileBytes) content += line;
  write("nmUpTime", content);
  ScopedTz tz("UTC");
  const std::optional<UpTimeMap> got = readUpTime("nm", folder_);
  ASSERT_TRUE(got.has_value());
  // The line cut at the limit is dropped like text after the last line feed.
  EXPECT_EQ(got->at("nm").size(), kMaxUpTimeFileBytes / line.size());
  EXPECT_EQ(log_.Lines(), std::vector<std::string>{"Error reading file: read " + folder_ +
                                                   "nmUpTime: larger than 1048576 bytes, "
                                                   "the rest is ignored"});
}

TEST_F(ReadUpTimeTest, FileOfExactlyTheLimitIsReadWhole) {
  // The 22 bytes held back are one line feed plus a 21-byte timestamp line, so the final line feed
  // is the last byte within the limit. Reading one byte less would lose the valid time.
  std::string content(kMaxUpTimeFileBytes - 22, 'x');
  content += "\n2025-03-01T08:00:00Z\n";
  ASSERT_EQ(content.size(), kMaxUpTimeFileBytes);
  write("nmUpTime", content);
  ScopedTz tz("UTC");
  const std::optional<UpTimeMap> got = readUpTime("nm", folder_);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->at("nm"), std::vector<std::string>{"2025-03-01 08:00:00 +0000 UTC"});
  EXPECT_EQ(log_.Lines(), std::vector<std::string>{"Error time parse:parsing time: line of 1048554 "
                                                   "bytes is too long for a timestamp"});
}

TEST_F(ReadUpTimeTest, FifoWithoutWriterDoesNotBlock) {
  const std::string fifo = folder_ + "nmUpTime";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  // Runs on another thread because a plain open of a FIFO for reading waits for a writer, which
  // would hang the test itself.
  auto read = std::async(std::launch::async, [&] { return readUpTime("nm", folder_); });
  const bool done = read.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  // This must come before the ASSERT: the destructor of a future from std::async waits for its
  // thread, so returning with the reader still blocked would hang.
  if (!done) {
    // Release a reader stuck in open() so the test can end.
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    // With O_NONBLOCK the write side fails to open if no reader is there, so fd can be negative.
    if (fd >= 0) ::close(fd);
  }
  ASSERT_TRUE(done);
  EXPECT_EQ(read.get(), (UpTimeMap{{"nm", {}}}));
}

TEST(EncodeUpTimeReplyTest, StringsAreEscaped) {
  const UpTimeMap map = {{"b", {"q\"\\\n\x01", "caf\xc3\xa9", "\xff"}}, {"a", {}}};
  // The middle piece is an ordinary literal because raw strings do not interpret \x escapes.
  EXPECT_EQ(detail::encodeUpTimeReply(map), R"({"a":[],"b":["q\"\\\n\u0001","caf)"
                                            "\xc3\xa9"
                                            R"(","\ufffd"]})");
}

}  // namespace
}  // namespace vardok
