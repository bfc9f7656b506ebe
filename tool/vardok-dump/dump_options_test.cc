/*
 * Runs the vardok-dump command on small dump files in a temporary directory and checks which
 * records come out, in what order, and with what exit status and error text. Most tests are
 * tables: each row holds arguments and the expected transaction ids, separated by spaces, or the
 * exact message. Expected ids follow the order of the output, so a row checks selection and order
 * together. The last test calls ParseTimeArg directly, with a fixed time zone and a fixed current
 * time, so its results do not depend on the machine's clock.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "common/msgdump_log.h"
#include "testing/test_support.h"
#include "tool/vardok-dump/dump_command.h"
#include "tool/vardok-dump/dump_command_fixture.h"

namespace vardok {
namespace {

using namespace testing;  // the command's fixture

// Covers the options that fill DumpFilter, alone and combined: values of one option are
// alternatives, different options must hold together.
TEST(DumpCommand, FiltersSelectRecords) {
  TempDir dir;
  // Two records share the id "a", so the position of an "a" in a result tells which is meant. The
  // row without options shows the file order, a b c a d.
  const std::string file = dir.Write("msgdump.bin", Pairs(kRecords));
  // The time rows pin the half-open range. Record b lies exactly at 08:00:00Z: --since with that
  // time includes it, --until does not. The second a lies at 10:00:00Z, so an end of 10:00:00Z
  // leaves it out and one nanosecond more lets it in. Record d is in none of the time rows, as a
  // record without a usable time fails either bound. 09:00:00+01:00 is the same instant as
  // 08:00:00Z.
  ExpectSelects(
      dir, file,
      {
          {{}, "a b c a d"},
          {{"--tid", "a"}, "a a"},
          {{"--tid=b"}, "b"},
          {{"--tid", "A"}, ""},
          {{"--from", "radius"}, "a"},
          {{"--from", "2"}, "a"},
          {{"--from", "hc"}, "c"},
          {{"--from", "honeycomb"}, "c"},
          {{"--to", "pppoe"}, "a"},
          {{"--to", "0"}, "c"},
          {{"--to", "tal", "--from", "nm"}, "d"},
          {{"--since", "2025-03-01T08:00:00Z"}, "b c a"},
          {{"--since", "1740816000000000000"}, "b c a"},
          {{"--until", "2025-03-01T08:00:00Z"}, "a"},
          {{"--since", "2025-03-01T09:00:00+01:00", "--until", "2025-03-01T10:00:00.000000001Z"},
           "b c a"},
          {{"--since", "2025-03-01T08:30:00Z", "--until", "2025-03-01T10:00:00Z"}, "c"},
          {{"--tid", "a", "--since", "2025-03-01T08:00:00Z"}, "a"},
          {{"--tid", "b", "--tid", "d"}, "b d"},
          {{"--module", "radius"}, "a b"},
          {{"--module", "tal", "--module", "0"}, "c a d"},
          {{"--module", "pppoe", "--from", "pppoe"}, "b"},
          {{"--from", "radius", "--from", "tal"}, "a a"},
          {{"--from=nm", "--from", "hc", "--to", "0", "--to", "tal"}, "c d"},
          {{"--grep", "a"}, "a a d"},
          {{"--grep", "1740816000000000000"}, "b"},
          {{"--grep", "17408160000"}, ""},  // one word matches whole words only
          {{"--grep", "b", "-g", "not a"}, "b d"},
          {{"--grep", "a", "--from", "tal"}, "a"},
      });
}

// Pins the full error text as well as the status, so rewording a message or adding a module, whose
// name enters the --from message, means changing this table.
TEST(DumpCommand, UsageErrorsExitWithTwo) {
  TempDir dir;
  // The file is empty: the expected messages depend on the arguments alone.
  const std::string file = dir.Write("msgdump.bin", "");
  struct Case {
    std::vector<std::string> args;
    // All of standard error, including the program name in front and the hint and newline at the
    // end, which surround the text that ParseDumpArgs returns.
    std::string err;
  };
  // The rows reach different stages. Unknown options and missing values fail at lookup, "--lines
  // -1" shows that a value may start with a dash and is then refused as a number, and the
  // conflicts, such as "-fr", pass the reading of arguments and fail in settle. The pair
  // @1740816001 and @1740816000.5 is only half a second the wrong way round, so fractions must be
  // compared too.
  const Case cases[] = {
      {{"--from", "bras", file},
       "vardok-dump: --from: unknown module \"bras\" (want a number or nm, radius, honeycomb, hc, "
       "pppoe, coa, "
       "dhcpproxy, fsl, tal) (see vardok-dump --help)\n"},
      {{"--since", "last week", file},
       "vardok-dump: --since: invalid time \"last week\" (want 2025-03-01T08:00:00Z, "
       "2025-03-01 09:00, 09:00, today, yesterday, -1h, -30min, @1740816000 or nanoseconds) (see "
       "vardok-dump --help)\n"},
      {{"--tid"}, "vardok-dump: option --tid needs a value (see vardok-dump --help)\n"},
      {{"--color", "x", file}, "vardok-dump: unknown option --color (see vardok-dump --help)\n"},
      {{file, "--colour"}, "vardok-dump: unknown option --colour (see vardok-dump --help)\n"},
      {{file, "-x"}, "vardok-dump: unknown option -x (see vardok-dump --help)\n"},
      {{file, "-n"}, "vardok-dump: option -n needs a value (see vardok-dump --help)\n"},
      {{"--count=yes", file},
       "vardok-dump: option --count takes no value (see vardok-dump --help)\n"},
      {{"--lines", "-1", file},
       "vardok-dump: --lines: want a number from 0 to 4294967296, not \"-1\" (see vardok-dump "
       "--help)\n"},
      {{file, "-rx"}, "vardok-dump: unknown option -x (see vardok-dump --help)\n"},
      {{file, "-rn"}, "vardok-dump: option -n needs a value (see vardok-dump --help)\n"},
      {{"-fr", file},
       "vardok-dump: --follow takes one file and no --count or --reverse (see vardok-dump "
       "--help)\n"},
      {{"--since", "2025-03-01T09:00:00Z", "--until", "2025-03-01T08:00:00Z", file},
       "vardok-dump: --since is later than --until: no record can match (see vardok-dump "
       "--help)\n"},
      {{"-S", "@1740816001", "-U", "@1740816000.5", file},
       "vardok-dump: --since is later than --until: no record can match (see vardok-dump "
       "--help)\n"},
      {{"-o", "xml", file},
       "vardok-dump: --output: want json, json-time, short or cat, not \"xml\" (see "
       "vardok-dump --help)\n"},
      {{"--count", "-n", "3", file},
       "vardok-dump: --count prints a table; it takes no --lines, --max-count, --reverse, "
       "--output or --with-source (see vardok-dump --help)\n"},
      {{"--follow", "--reverse", file},
       "vardok-dump: --follow takes one file and no --count or --reverse (see vardok-dump "
       "--help)\n"},
  };
  for (const Case& c : cases) {
    // The leading :: selects GoogleTest's namespace; inside vardok, plain testing means the
    // namespace of the fixture.
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const Outcome got = RunTool(dir, c.args);
    EXPECT_EQ(got.status, 2);
    EXPECT_EQ(got.err, c.err);
  }
  const Outcome help = RunTool(dir, {"--help"});
  EXPECT_EQ(help.status, 0);
  // rfind with position 0 can match only at the start, so this tests that the output begins with
  // the usage line without pinning the rest.
  EXPECT_EQ(help.out.rfind("Usage: vardok-dump", 0), 0u);
  // --version wins whether or not a file is named.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--version"}, std::vector<std::string>{file, "--version"}}) {
    const Outcome version = RunTool(dir, args);
    EXPECT_EQ(version.status, 0);
    // Joined by literal concatenation, so VARDOK_VERSION must be defined as a string literal.
    EXPECT_EQ(version.out, "vardok-dump " VARDOK_VERSION "\n");
    EXPECT_EQ(version.err, "");
  }
}

// --grep looks at the record's texts, not at the bytes around them: a length byte, a
// float's bytes or the bytes that join a key to its value never match. A pattern of one
// word matches whole words; one with other characters matches any part of a text.
TEST(DumpCommand, GrepMatchesWordsOfTextsOnly) {
  TempDir dir;
  const std::string file = dir.Write(
      "msgdump.bin", Pairs(R"([{"t":"x1","ms":{"mac":"00:1b:21:3a:4f:5e","ip":"10.0.0.7"}},)"
                           R"({"t":"x2","ms":{"n":2,"l":["ab","cd"]}},)"
                           R"({"t":"x3","ms":{"k":{"deep":["192.168.1.1"]}}},)"
                           R"({"t":"x4","tm":"1740816000000000000"},)"
                           R"({"t":"x5","ms":{"Note":"User sub1@ISP.example logged in, ok"}},)"
                           R"({"t":"x6","ms":{"ip":"10.0.0.70"}}])"));
  // Some patterns are split into two literals because a hex escape takes in every hex digit that
  // follows: written in one piece, the c after \xa2 would become part of the escape. The rows with
  // sub1 rest on "@" and "." being word characters: the whole address is one word, so sub1 alone
  // finds nothing. "USER SUB" holds a space, so with -i it matches in the middle of "User sub1".
  // In one row --ignore-case follows the pattern and still applies to it.
  ExpectSelects(dir, file,
                {
                    {{"--grep", "00:1b:21:3a:4f:5e"}, "x1"},
                    {{"--grep", "21:3a"}, ""},  // a part of a word
                    {{"--grep", "10.0.0.7"}, "x1"},
                    {{"--grep", "10.0.0"}, ""},
                    {{"--grep", "mac"}, "x1"},
                    {{"--grep", "192.168.1.1"}, "x3"},
                    {{"--grep", "deep"}, "x3"},
                    {{"--grep", "x"}, ""},
                    {{"--grep", "x2"}, "x2"},
                    {{"--grep", "@"}, ""},  // the first byte of the float 2.0
                    {{"--grep",
                      "b\xa2"
                      "c"},
                     ""},                         // "ab" then the header of "cd"
                    {{"--grep", "\xa3mac"}, ""},  // the header of the key "mac"
                    {{"--grep",
                      "\xa2"
                      "ab"},
                     ""},
                    {{"--grep", "740816"}, ""},
                    {{"--grep", "1740816000000000000"}, "x4"},
                    {{"--grep", "ab"}, "x2"},
                    {{"--grep", "XX"}, ""},
                    {{"--grep", "sub1@ISP.example"}, "x5"},
                    {{"--grep", "sub1@isp.example"}, ""},
                    {{"-i", "--grep", "SUB1@isp.EXAMPLE"}, "x5"},
                    {{"--grep", "sub1@ISP.EXAMPLE", "--ignore-case"}, "x5"},
                    {{"--grep", "sub1"}, ""},
                    {{"--grep", "in,"}, "x5"},  // not one word: any part of a text
                    {{"--grep", "ged in"}, "x5"},
                    {{"-i", "--grep", "USER SUB"}, "x5"},
                    {{"--grep", "USER SUB"}, ""},
                    {{"--grep", "\":\""}, ""},
                });
}

// FIELD=VALUE takes the key at any depth, with a text exactly or a number equal to the
// value; matches of one field are alternatives, of different fields all must hold.
TEST(DumpCommand, FieldMatchesSelectRecords) {
  TempDir dir;
  // The records hold near misses: f3 has the user name with more text behind it and Vlan as a
  // text, f4 has 100.5 instead of 100, and f5 has the whole FIELD=VALUE text in "tm", where a
  // field match must not find it.
  const std::string file = dir.Write(
      "msgdump.bin",
      Pairs(R"([{"t":"f1","ms":{"User-Name":"sub1@isp.example","Vlan":100}},)"
            R"({"t":"f2","ms":{"Session":{"User-Name":"sub2@isp.example","IP":["100.64.0.2"]}}},)"
            R"({"t":"f3","ms":{"User-Name":"sub1@isp.example x","Vlan":"100","IP":"100.64.0.3"}},)"
            R"({"t":"f4","ms":{"Other":{"Vlan":100.5},"List":[{"User-Name":"sub2@isp.example"}]}},)"
            R"({"t":"f5","tm":"User-Name=sub1@isp.example"}])"));
  ExpectSelects(dir, file,
                {
                    {{"User-Name=sub1@isp.example"}, "f1"},
                    {{"User-Name=sub2@isp.example"}, "f2 f4"},
                    {{"--match", "User-Name=sub2@isp.example"}, "f2 f4"},
                    {{"--match=User-Name=sub1@isp.example x"}, "f3"},
                    {{"User-Name=SUB1@isp.example"}, ""},
                    {{"User-Name=sub1@isp.example", "User-Name=sub2@isp.example"}, "f1 f2 f4"},
                    {{"User-Name=sub2@isp.example", "IP=100.64.0.2"}, "f2"},
                    {{"User-Name=sub1@isp.example", "IP=100.64.0.2"}, ""},
                    {{"IP=100.64.0.2"}, "f2"},  // an element of a list under the key
                    {{"Vlan=100"}, "f1 f3"},    // the number 100 and the text "100"
                    {{"Vlan=1e2"}, "f1"},
                    {{"Vlan=100.5"}, "f4"},
                    {{"Vlan="}, ""},
                    {{"Session=x"}, ""},  // an object is no value
                    {{"User-Name=sub1@isp.example", "--grep", "f1"}, "f1"},
                });
  // A file whose name holds "=" is named after "--"; --match wants a field.
  const std::string odd = dir.Write("a=b", Pairs(R"([{"t":"o1"}])"));
  // After "--" the path goes to the inputs without being tried as FIELD=VALUE.
  EXPECT_EQ(Tids(RunTool(dir, {"--", odd}).out), "o1");
  // With --match an empty field name is an error; the same text as a bare argument would be taken
  // for a file name.
  const Outcome bad = RunTool(dir, {"--match", "=x", file});
  EXPECT_EQ(bad.status, 2);
  EXPECT_EQ(bad.err,
            "vardok-dump: --match: want FIELD=VALUE, not \"=x\" (see vardok-dump --help)\n");
}

// Checks how --lines, --max-count and --reverse act alone and together, over several files and
// with filters.
TEST(DumpCommand, LinesMaxCountAndReverse) {
  TempDir dir;
  std::vector<std::string> files;
  // Three files of four records, with ids running on from 0 to 11 across them. The sender is 1 + r
  // % 2, so even ids come from module 1 (nm) and odd ids from module 2 (radius).
  for (int f = 0; f < 3; ++f) {
    std::string body = "[";
    for (int r = 0; r < 4; ++r) {
      body += std::string(r ? "," : "") + R"({"t":")" + std::to_string(f * 4 + r) + R"(","fr":)" +
              std::to_string(1 + r % 2) + "}";
    }
    files.push_back(dir.Write("msgdump.bin." + std::to_string(f + 1), Pairs(body + "]")));
  }
  struct Case {
    std::vector<std::string> options;
    std::string want;
  };
  // Limits count selected records: -m 2 --from radius gives 1 3. Going forward, the count applies
  // before the last lines are taken, so -n 2 -m 6 stops after 0 to 5 and prints 4 5. With
  // --reverse both count from the newest, and the smaller wins: -n 5 -m 3 gives 11 10 9, and -n 2
  // -m 6 gives 11 10.
  const Case cases[] = {
      {{"-n", "3"}, "9 10 11"},
      {{"--lines=20"}, "0 1 2 3 4 5 6 7 8 9 10 11"},
      {{"-n", "2", "--from", "nm"}, "8 10"},
      {{"--max-count", "5"}, "0 1 2 3 4"},
      {{"-m", "2", "--from", "radius"}, "1 3"},
      {{"-m1", "--tid", "7"}, "7"},
      {{"--reverse"}, "11 10 9 8 7 6 5 4 3 2 1 0"},
      {{"-r", "-n", "3"}, "11 10 9"},
      {{"-r", "-m", "3"}, "11 10 9"},
      {{"-rm3"}, "11 10 9"},
      {{"-r", "-n", "5", "-m", "3"}, "11 10 9"},
      {{"-rn", "2", "-m", "6"}, "11 10"},
      {{"-rn2", "--from", "nm"}, "10 8"},
      {{"-n10"}, "2 3 4 5 6 7 8 9 10 11"},
      {{"-n", "0"}, ""},
      {{"-n", "2", "-m", "6"}, "4 5"},
  };
  for (const Case& c : cases) {
    // The result must be the same with one thread as with one per file, so that reading files at
    // once does not change their order or the limits.
    for (const char* jobs : {"1", "3"}) {
      SCOPED_TRACE(::testing::PrintToString(c.options) + " --jobs " + jobs);
      std::vector<std::string> args = c.options;
      args.insert(args.end(), {"--jobs", jobs});
      args.insert(args.end(), files.begin(), files.end());
      const Outcome got = RunTool(dir, args);
      EXPECT_EQ(got.status, 0);
      EXPECT_EQ(Tids(got.out), c.want);
    }
  }
}

TEST(DumpCommand, TimeArguments) {
  // Local time is Kolkata (+05:30); now is 2025-03-01T08:00:00.5Z, 13:30:00.5 local.
  const ScopedTz tz("Asia/Kolkata");
  // The half second shows whether a relative time keeps the fraction of now: -1h must end in .5 as
  // well.
  const int64_t now = 1740816000500000000;
  // Local midnight is 13.5 hours, or 48600 seconds, before 08:00:00Z: 1740816000 - 48600 =
  // 1740767400. The zone has no daylight saving change here, so yesterday and tomorrow are exactly
  // 86400 seconds away.
  const int64_t kS = 1000000000, kLocalMidnight = 1740767400 * kS;  // 2025-03-01T00:00+05:30
  struct Case {
    std::string text;
    // As a negative number means rejection, the table cannot hold a valid time before 1970.
    int64_t want;  // -1: rejected
  };
  // The rows near the limits follow from nanoseconds in an int64_t, which run out during the
  // second 2262-04-11T23:47:16Z: the second before is accepted, that one is refused, and so is a
  // date before the lower limit in 1677. 05:30:01 is 5 * 3600 + 30 * 60 + 1 = 19801 seconds after
  // local midnight. Fractions may have nine digits, not ten, and a relative time needs both a
  // number and a known unit, so -h, -5 and -1fortnight fail.
  const Case cases[] = {
      {"1740816000000000000", 1740816000000000000},
      {"0", 0},
      {"2025-03-01T08:00:00Z", 1740816000000000000},
      {"2025-03-01t08:00:00z", 1740816000000000000},
      {"2025-03-01 08:00:00Z", 1740816000000000000},
      {"2025-03-01T08:00:00.5Z", 1740816000500000000},
      {"2025-03-01T08:00:00.123456789Z", 1740816000123456789},
      {"2025-03-01T09:30:00+01:30", 1740816000000000000},
      {"2025-03-01T06:00:00-02:00", 1740816000000000000},
      {"1970-01-01T00:00:00Z", 0},
      {"2024-02-29T00:00:00Z", 1709164800000000000},
      {"2025-03-01T8:00:00Z", 1740816000000000000},
      {"2025-03-01T08:00:00,5Z", 1740816000500000000},
      {"2262-04-11T23:47:15Z", 9223372035000000000},
      {"2262-04-11T23:47:16Z", -1},
      {"1677-09-21T00:00:00Z", -1},
      {"2025-02-29T00:00:00Z", -1},
      {"2025-03-01T08:00:60Z", -1},
      // Without a zone: local time.
      {"2025-03-01T13:30:00", 1740816000000000000},
      {"2025-03-01 13:30:00.25", 1740816000250000000},
      {"2025-03-01 13:30", 1740816000000000000},
      {"2025-03-01", kLocalMidnight},
      {"13:30", 1740816000000000000},
      {"05:30:01", kLocalMidnight + 19801 * kS},
      {"now", now},
      {"today", kLocalMidnight},
      {"yesterday", kLocalMidnight - 86400 * kS},
      {"tomorrow", kLocalMidnight + 86400 * kS},
      {"-1h", now - 3600 * kS},
      {"-30min", now - 1800 * kS},
      {"-1h 30min", now - 5400 * kS},
      {"-1h30m", now - 5400 * kS},
      {"+2d", now + 172800 * kS},
      {"-500ms", now - kS / 2},
      {"2 weeks ago", now - 1209600 * kS},
      {"-1fortnight", -1},
      {"-h", -1},
      {"-5", -1},
      {"2025-13-01T08:00:00Z", -1},
      {"2025-03-01T24:00:00Z", -1},
      {"2025-03-01T08:00:00.Z", -1},
      {"2025-03-01T08:00:00Zx", -1},
      {"25:00", -1},
      {"2025-03-01X08:00", -1},
      {"99999999999999999999", -1},
      {"@1740816000", 1740816000000000000},
      {"@1740816000.25", 1740816000250000000},
      {"@1740816000.123456789", 1740816000123456789},
      {"@0", 0},
      {"@", -1},
      {"@-5", -1},
      {"@1.", -1},
      {"@.5", -1},
      {"@1.1234567891", -1},
      {"@ 5", -1},
      {"@9999999999999", -1},
      {"", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const commonpkg::Result<int64_t> got = ParseTimeArg(c.text, now);
    if (c.want < 0) {
      // The streamed value is evaluated only if the expectation fails, that is, when there is a
      // value to show.
      EXPECT_FALSE(got.ok()) << got.value();
    } else {
      // ASSERT leaves the test at the first unexpected rejection, so value() below is not called
      // on an error; later rows are then not run.
      ASSERT_TRUE(got.ok()) << got.error().text();
      EXPECT_EQ(got.value(), c.want);
    }
  }
}

}  // namespace
}  // namespace vardok
