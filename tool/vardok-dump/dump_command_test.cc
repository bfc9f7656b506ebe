#include "tool/vardok-dump/dump_command.h"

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

namespace vardok {
namespace {

using testing::TempDir;

std::string Pairs(const std::string& body) {
  std::vector<commonpkg::MsgdumpLog> logs;
  EXPECT_TRUE(commonpkg::DecodeMsgdumpLogs(body, &logs).ok()) << body;
  std::string out;
  for (const commonpkg::MsgdumpLog& log : logs) commonpkg::AppendMsgdumpPair(log, &out);
  return out;
}

struct Outcome {
  int status;
  std::string out;
  std::string err;
};

Outcome RunTool(const TempDir& dir, const std::vector<std::string>& args) {
  const std::string outPath = dir.path() + "stdout", errPath = dir.path() + "stderr";
  const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const int status = RunDump(args, out, err);
  ::close(out);
  ::close(err);
  return {status, testing::ReadFile(outPath), testing::ReadFile(errPath)};
}

// The transaction ids of the printed lines, space-separated.
std::string Tids(const std::string& out) {
  std::string tids;
  for (size_t pos = 0; (pos = out.find("{\"t\":\"", pos)) != std::string::npos;) {
    pos += 6;
    tids += (tids.empty() ? "" : " ") + out.substr(pos, out.find('"', pos) - pos);
  }
  return tids;
}

// Sets TZ for the life of the object.
class ScopedTz {
 public:
  explicit ScopedTz(const char* zone) {
    const char* old = ::getenv("TZ");
    had_ = old != nullptr;
    if (had_) saved_ = old;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~ScopedTz() {
    had_ ? ::setenv("TZ", saved_.c_str(), 1) : ::unsetenv("TZ");
    ::tzset();
  }

 private:
  bool had_ = false;
  std::string saved_;
};

// 2025-03-01T08:00:00Z is 1740816000 s after the epoch.
const std::string kRecords = R"([
  {"t":"a","tm":"1740815999999999999","fr":2,"to":4,"pc":0},
  {"t":"b","tm":"1740816000000000000","fr":4,"to":2,"pc":1},
  {"t":"c","tm":"1740819600000000000","fr":3,"to":0,"pc":0},
  {"t":"a","tm":"1740823200000000000","fr":8,"to":1,"pc":1},
  {"t":"d","tm":"not a time","fr":1,"to":8,"pc":0}
])";

TEST(DumpCommand, FiltersSelectRecords) {
  TempDir dir;
  const std::string file = dir.Write("msgdump.bin", Pairs(kRecords));
  struct Case {
    std::vector<std::string> options;
    std::string want;
  };
  const Case cases[] = {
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
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.options));
    std::vector<std::string> args = c.options;
    args.push_back(file);
    const Outcome got = RunTool(dir, args);
    EXPECT_EQ(got.status, 0);
    EXPECT_EQ(Tids(got.out), c.want);
    EXPECT_EQ(got.err, "");
  }
}

TEST(DumpCommand, ReadsFilesInTheOrderGivenAndReportsDamageByName) {
  TempDir dir;
  const std::string one = Pairs(R"([{"t":"one"},{"t":"two"}])");
  const std::string rotated = dir.Write("msgdump.bin.1", one);
  const std::string cut = dir.Write("msgdump.bin", one.substr(0, 50));
  const Outcome got = RunTool(dir, {cut, rotated, dir.path() + "missing.bin"});
  EXPECT_EQ(got.status, 2);
  EXPECT_EQ(Tids(got.out), "one one two");
  EXPECT_EQ(got.err, "vardok-dump: " + cut +
                         ": truncated record at byte 35: the file ends 15 bytes into it\n" +
                         "vardok-dump: open " + dir.path() +
                         "missing.bin: No such file or directory\n");

  const Outcome damagedOnly = RunTool(dir, {rotated, cut});
  EXPECT_EQ(damagedOnly.status, 1);
  EXPECT_EQ(RunTool(dir, {rotated}).status, 0);
}

TEST(DumpCommand, ReadsArchivesEntryByEntry) {
  TempDir dir;
  const std::string stage = dir.path() + "stage";
  ASSERT_EQ(::mkdir(stage.c_str(), 0755), 0);
  const std::string longName = "msgdump.bin.2" + std::string(120, '_');
  dir.Write("stage/msgdump.bin.1", Pairs(R"([{"t":"one","ms":{"k":[1,2]}},{"t":"two"}])"));
  dir.Write("stage/" + longName, Pairs(R"([{"t":"three"}])") + "junk");
  const std::string archive = dir.path() + "msgdump_202503010800.tar.gz";
  const std::string cmd =
      "tar --format=pax -czf " + archive + " -C " + stage + " msgdump.bin.1 " + longName;
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  // A second gzip member holding another archive, as a concatenation of archives.
  const std::string tail = dir.path() + "tail.tar.gz";
  ASSERT_EQ(std::system(("tar -czf " + tail + " -C " + stage + " msgdump.bin.1").c_str()), 0);

  const Outcome got = RunTool(dir, {"--tid", "three", archive});
  EXPECT_EQ(got.status, 1);
  EXPECT_EQ(got.out, "{\"t\":\"three\",\"tm\":\"\",\"fr\":0,\"to\":0,\"pc\":0,\"ms\":null}\n");
  EXPECT_EQ(got.err, "vardok-dump: " + archive + ":" + longName +
                         ": damaged data at byte 37: expected a map of six entries at byte +0; "
                         "nothing readable in "
                         "the last 4 bytes\n");

  const Outcome all = RunTool(dir, {tail, archive});
  EXPECT_EQ(Tids(all.out), "one two one two three");

  const std::string bytes = testing::ReadFile(archive);
  const std::string cut = dir.Write("cut.tar.gz", bytes.substr(0, bytes.size() / 2));
  const Outcome truncated = RunTool(dir, {cut});
  EXPECT_EQ(truncated.status, 1);
  EXPECT_NE(truncated.err.find("vardok-dump: " + cut), std::string::npos) << truncated.err;
}

// Every record after damage is printed: a pair cut short by a crash during a flush, a
// length that points past the end, a damaged length field; in a file and in an archive.
TEST(DumpCommand, PrintsEveryIntactRecordAfterDamage) {
  TempDir dir;
  std::string good, after, wantTids;
  for (int i = 0; i < 10; ++i) {
    good += Pairs(R"([{"t":"g)" + std::to_string(i) + R"(","fr":1,"to":2}])");
    wantTids += (wantTids.empty() ? "g" : " g") + std::to_string(i);
  }
  for (int i = 0; i < 5000; ++i) {
    after += Pairs(R"([{"t":"a)" + std::to_string(i) + R"(","ms":{"k":1}}])");
    wantTids += " a" + std::to_string(i);
  }
  const std::string large =
      Pairs(R"([{"t":"large","ms":{"s":")" + std::string((1 << 20) - 64, 'x') + R"("}}])");
  // A pair whose "t" claims 2 GiB: the header db 80 00 00 00 in place of a1 and "t".
  std::string claim = Pairs(R"([{"t":"c"}])");
  claim.replace(3, 2, std::string("\xdb\x80\x00\x00\x00", 5));
  // A pair whose "tm" length byte says 65535 instead of 0.
  std::string lengthHit = Pairs(R"([{"t":"h"}])");
  lengthHit.replace(8, 1, std::string("\xda\xff\xff", 3));
  const std::string at = std::to_string(good.size());
  struct Case {
    std::string name;
    std::string damage;
    std::string wantReport;  // after "<name>: damaged data at byte <good.size()>: "
  };
  const Case cases[] = {
      {"a 100 kB piece of a 1 MiB pair", large.substr(0, 100000),
       "record of at least " + std::to_string(large.size() - 3) +
           " bytes runs past the end of the file; skipped 100000 bytes"},
      {"torn after its first byte", large.substr(0, 1),
       "expected the key \"t\" at byte +1; skipped 1 bytes"},
      {"torn in its time", large.substr(0, 12),
       "expected a text for \"tm\" at byte +12; skipped 12 bytes"},
      // The next pair is read as the value of "s" until its "fr".
      {"torn in the message", large.substr(0, 33),
       "expected a value in \"ms\", found the byte cd at byte +46; skipped 33 bytes"},
      {"torn after the text header", large.substr(0, 41),
       "record of at least " + std::to_string(large.size() - 3) +
           " bytes runs past the end of the file; skipped 41 bytes"},
      {"torn in the separator", large.substr(0, large.size() - 1),
       "expected the separator \"$$\" at byte +" + std::to_string(large.size() - 3) + "; skipped " +
           std::to_string(large.size() - 1) + " bytes"},
      {"a length of 2 GiB", claim,
       "record longer than 671088640 bytes; skipped " + std::to_string(claim.size()) + " bytes"},
      {"a damaged length field", lengthHit,
       "expected the key \"fr\" at byte +65546; skipped " + std::to_string(lengthHit.size()) +
           " bytes"},
  };
  const std::string stage = dir.path() + "stage/";
  ASSERT_EQ(::mkdir(stage.c_str(), 0755), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = dir.Write("stage/msgdump.bin.1", good + c.damage + after);
    // A member name with control characters, which reports show escaped.
    const std::string member = "msgdump.bin.\x1b[1m\t1";
    ASSERT_EQ(::rename(file.c_str(), (stage + member).c_str()), 0);
    const std::string archive = dir.path() + "msgdump_202503010800.tar.gz";
    ASSERT_EQ(std::system(("tar -czf " + archive + " -C " + stage + " '" + member + "'").c_str()),
              0);
    ASSERT_EQ(::rename((stage + member).c_str(), file.c_str()), 0);
    for (const std::string& name : {file, archive + ":msgdump.bin.\\x1b[1m\\x091"}) {
      const Outcome got = RunTool(dir, {name.substr(0, name.find(':'))});
      EXPECT_EQ(got.status, 1);
      EXPECT_EQ(Tids(got.out), wantTids);
      EXPECT_EQ(got.err, "vardok-dump: " + name + ": damaged data at byte " + at + ": " +
                             c.wantReport + "\n");
    }
  }
}

TEST(DumpCommand, ReadsDirectoriesInTimeOrderStandardInputAndGzipFiles) {
  TempDir dir;
  const std::string logs = dir.path() + "msgdump";
  const std::string stage = dir.path() + "stage";
  ASSERT_EQ(::mkdir(logs.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(stage.c_str(), 0755), 0);
  auto archive = [&](const std::string& name, const std::string& tid) {
    dir.Write("stage/msgdump.bin.1", Pairs(R"([{"t":")" + tid + R"("}])"));
    const std::string cmd = "tar -czf " + logs + "/" + name + " -C " + stage + " msgdump.bin.1";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  };
  archive("msgdump_202503011400_10.tar.gz", "a4");
  archive("msgdump_202503011400_2.tar.gz", "a3");
  archive("msgdump_202503011400.tar.gz", "a2");
  archive("msgdump_202503010800.tar.gz", "a1");
  dir.Write("msgdump/msgdump.bin.10", Pairs(R"([{"t":"r10"}])"));
  dir.Write("msgdump/msgdump.bin.2", Pairs(R"([{"t":"r2"}])"));
  dir.Write("msgdump/msgdump.bin", Pairs(R"([{"t":"live"}])"));
  dir.Write("msgdump/notes.txt", "not a dump");
  ASSERT_EQ(::mkdir((logs + "/temp_202503011500").c_str(), 0755), 0);
  const Outcome got = RunTool(dir, {logs});
  EXPECT_EQ(got.status, 0) << got.err;
  EXPECT_EQ(Tids(got.out), "a1 a2 a3 a4 r2 r10 live");

  // A gzip-compressed dump file, and standard input holding one.
  const std::string plain = dir.Write("copy.bin", Pairs(R"([{"t":"z1"},{"t":"z2"}])"));
  ASSERT_EQ(std::system(("gzip -k " + plain).c_str()), 0);
  EXPECT_EQ(Tids(RunTool(dir, {plain + ".gz"}).out), "z1 z2");
  DumpEnv env;
  env.stdinFd = ::open((plain + ".gz").c_str(), O_RDONLY);
  env.outFd = ::open((dir.path() + "stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  EXPECT_EQ(RunDump({"-", logs + "/msgdump.bin"}, env), 0);
  ::close(env.stdinFd);
  ::close(env.outFd);
  EXPECT_EQ(Tids(dir.Read("stdout")), "z1 z2 live");
}

TEST(DumpCommand, ManyInputsReadAtOnceKeepTheirOrder) {
  TempDir dir;
  std::vector<std::string> files;
  std::string want;
  for (int f = 0; f < 12; ++f) {
    std::string body = "[";
    // Sizes differ so that later inputs often finish first.
    for (int r = 0; r < (f % 3 == 0 ? 3000 : 10); ++r) {
      body += std::string(r ? "," : "") + R"({"t":"f)" + std::to_string(f) + "r" +
              std::to_string(r) + R"("})";
      want += (want.empty() ? "f" : " f") + std::to_string(f) + "r" + std::to_string(r);
    }
    files.push_back(dir.Write("msgdump.bin." + std::to_string(f), Pairs(body + "]") + "x"));
  }
  for (unsigned jobs : {1u, 4u}) {
    SCOPED_TRACE(jobs);
    TempDir out;
    DumpEnv env;
    env.jobs = jobs;
    env.outFd = ::open((out.path() + "stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    env.errFd = ::open((out.path() + "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    EXPECT_EQ(RunDump(files, env), 1);
    ::close(env.outFd);
    ::close(env.errFd);
    EXPECT_EQ(Tids(out.Read("stdout")), want);
    // One report per input, in input order.
    std::string wantErr, names;
    for (const std::string& f : files) wantErr += "vardok-dump: " + f + "\n";
    std::string err = out.Read("stderr");
    for (size_t pos = 0; pos < err.size(); pos = err.find('\n', pos) + 1) {
      names += err.substr(pos, err.find(": damaged data at byte", pos) - pos) + "\n";
    }
    EXPECT_EQ(names, wantErr);
  }
}

TEST(DumpCommand, CountsRecordsPerHourAndModuleAndPrintsLocalTime) {
  TempDir dir;
  const std::string file = dir.Write("msgdump.bin", Pairs(kRecords));
  const char* old = ::getenv("TZ");
  const std::string saved = old ? old : "";
  ::setenv("TZ", "Asia/Kolkata", 1);
  ::tzset();
  const Outcome count = RunTool(dir, {"--count", file});
  const Outcome local = RunTool(dir, {"--count", "--local-time", file});
  const Outcome lines = RunTool(dir, {"--local-time", "--tid", "b", file});
  old ? ::setenv("TZ", saved.c_str(), 1) : ::unsetenv("TZ");
  ::tzset();
  EXPECT_EQ(count.status, 0);
  EXPECT_EQ(
      count.out,
      "hour (UTC)         nm  radius  honeycomb  pppoe  coa  dhcpproxy  fsl  tal  other  total\n"
      "no time             1       0          0      0    0          0    0    0      0      1\n"
      "2025-03-01T07:00Z   0       1          0      0    0          0    0    0      0      1\n"
      "2025-03-01T08:00Z   0       0          0      1    0          0    0    0      0      1\n"
      "2025-03-01T09:00Z   0       0          1      0    0          0    0    0      0      1\n"
      "2025-03-01T10:00Z   0       0          0      0    0          0    0    1      0      1\n"
      "total               1       1          1      1    0          0    0    1      0      5\n");
  // Kolkata is at +05:30, so its hours start at half past the UTC ones.
  EXPECT_EQ(local.out,
            "hour (local)            nm  radius  honeycomb  pppoe  coa  dhcpproxy  fsl  tal  other "
            " total\n"
            "no time                  1       0          0      0    0          0    0    0      0 "
            "     1\n"
            "2025-03-01T13:00+05:30   0       1          0      1    0          0    0    0      0 "
            "     2\n"
            "2025-03-01T14:00+05:30   0       0          1      0    0          0    0    0      0 "
            "     1\n"
            "2025-03-01T15:00+05:30   0       0          0      0    0          0    0    1      0 "
            "     1\n"
            "total                    1       1          1      1    0          0    0    1      0 "
            "     5\n");
  EXPECT_EQ(
      lines.out,
      "{\"t\":\"b\",\"tm\":\"2025-03-01T13:30:00.000000000+05:30\",\"fr\":4,\"to\":2,\"pc\":1,"
      "\"ms\":null}\n");
}

TEST(DumpCommand, FollowPrintsAppendedRecordsAcrossRotations) {
  TempDir dir;
  const std::string live = dir.Write("msgdump.bin", Pairs(R"([{"t":"one"}])"));
  const std::string outPath = dir.path() + "stdout";
  DumpEnv env;
  env.outFd = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  env.follow.poll = std::chrono::milliseconds(2);
  std::stop_source stop;
  env.follow.stop = stop.get_token();
  int status = -1;
  std::thread follower([&] { status = RunDump({"--follow", dir.path()}, env); });
  auto printed = [&](const std::string& want) {
    return testing::eventually([&] { return Tids(testing::ReadFile(outPath)) == want; });
  };
  EXPECT_TRUE(printed("one"));
  // A flush in two writes: the record is printed once it is whole.
  const std::string two = Pairs(R"([{"t":"two"}])");
  auto append = [&](const std::string& path, const std::string& bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0644);
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
  };
  append(live, two.substr(0, 10));
  append(live, two.substr(10));
  EXPECT_TRUE(printed("one two"));
  // A rotation: the last flush before it, then a new file under the old name.
  append(live, Pairs(R"([{"t":"three"}])"));
  ASSERT_EQ(::rename(live.c_str(), (live + ".1").c_str()), 0);
  append(live, Pairs(R"([{"t":"four"}])"));
  EXPECT_TRUE(printed("one two three four"));
  stop.request_stop();
  follower.join();
  ::close(env.outFd);
  EXPECT_EQ(status, 0);
}

TEST(DumpCommand, UsageErrorsExitWithTwo) {
  TempDir dir;
  const std::string file = dir.Write("msgdump.bin", "");
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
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
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const Outcome got = RunTool(dir, c.args);
    EXPECT_EQ(got.status, 2);
    EXPECT_EQ(got.err, c.err);
  }
  const Outcome help = RunTool(dir, {"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out.rfind("Usage: vardok-dump", 0), 0u);
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--version"}, std::vector<std::string>{file, "--version"}}) {
    const Outcome version = RunTool(dir, args);
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "vardok-dump " VARDOK_VERSION "\n");
    EXPECT_EQ(version.err, "");
  }
}

TEST(DumpCommand, OutputFormatsAndSources) {
  const ScopedTz tz("Asia/Kolkata");
  TempDir dir;
  const std::string body =
      R"([{"t":"a","tm":"1740816000123456789","fr":2,"to":4,"pc":0,"ms":{"TID":"a","n":[1.5,null]}},)"
      R"({"t":"b\n","tm":"soon","fr":9,"to":0,"pc":1}])";
  const std::string file = dir.Write("msgdump.bin", Pairs(body));
  const std::string second = std::to_string(Pairs(body).find("\x86\xa1t", 1));
  struct Case {
    std::vector<std::string> options;
    std::string want;
  };
  const Case cases[] = {
      {{"-o", "json"},
       R"({"t":"a","tm":"1740816000123456789","fr":2,"to":4,"pc":0,"ms":{"TID":"a","n":[1.5,null]}})"
       "\n"
       R"({"t":"b\n","tm":"soon","fr":9,"to":0,"pc":1,"ms":null})"
       "\n"},
      {{"--output=json-time"},
       R"({"t":"a","tm":"1740816000123456789","fr":2,"to":4,"pc":0,"ms":{"TID":"a","n":[1.5,null]},"time":"2025-03-01T08:00:00.123456789Z"})"
       "\n"
       R"({"t":"b\n","tm":"soon","fr":9,"to":0,"pc":1,"ms":null,"time":null})"
       "\n"},
      {{"-o", "json-time", "--local-time", "--tid", "a"},
       R"({"t":"a","tm":"2025-03-01T13:30:00.123456789+05:30","fr":2,"to":4,"pc":0,"ms":{"TID":"a","n":[1.5,null]},"time":"2025-03-01T13:30:00.123456789+05:30"})"
       "\n"},
      {{"-o", "short"},
       R"(2025-03-01 13:30:00.123456 radius->pppoe sent a {"TID":"a","n":[1.5,null]})"
       "\n"
       R"(soon 9->0 received b\x0a null)"
       "\n"},
      {{"-o", "cat"},
       R"({"TID":"a","n":[1.5,null]})"
       "\nnull\n"},
      {{"-o", "cat", "--with-source"},
       file + R"(@0: {"TID":"a","n":[1.5,null]})" + "\n" + file + "@" + second + ": null\n"},
      {{"--with-source", "--tid", "a"},
       R"({"t":"a","tm":"1740816000123456789","fr":2,"to":4,"pc":0,"ms":{"TID":"a","n":[1.5,null]},"file":")" +
           file + R"(","offset":0})" + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.options));
    std::vector<std::string> args = c.options;
    args.push_back(file);
    const Outcome got = RunTool(dir, args);
    EXPECT_EQ(got.status, 0);
    EXPECT_EQ(got.out, c.want);
    EXPECT_EQ(got.err, "");
  }

  // In an archive the entry is named too.
  const std::string stage = dir.path() + "stage";
  ASSERT_EQ(::mkdir(stage.c_str(), 0755), 0);
  dir.Write("stage/msgdump.bin.1", Pairs(body));
  const std::string archive = dir.path() + "msgdump_202503010800.tar.gz";
  ASSERT_EQ(std::system(("tar -czf " + archive + " -C " + stage + " msgdump.bin.1").c_str()), 0);
  EXPECT_EQ(RunTool(dir, {"--with-source", "-o", "cat", "--tid", "b\n", archive}).out,
            archive + ":msgdump.bin.1@" + second + ": null\n");
  EXPECT_EQ(RunTool(dir, {"--with-source", "-o", "json", "--tid", "b\n", archive}).out,
            R"({"t":"b\n","tm":"soon","fr":9,"to":0,"pc":1,"ms":null,"file":")" + archive +
                R"(","entry":"msgdump.bin.1","offset":)" + second + "}\n");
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
  struct Case {
    std::vector<std::string> options;
    std::string want;
  };
  const Case cases[] = {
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
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.options));
    std::vector<std::string> args = c.options;
    args.push_back(file);
    const Outcome got = RunTool(dir, args);
    EXPECT_EQ(got.status, 0);
    EXPECT_EQ(Tids(got.out), c.want);
  }
}

// FIELD=VALUE takes the key at any depth, with a text exactly or a number equal to the
// value; matches of one field are alternatives, of different fields all must hold.
TEST(DumpCommand, FieldMatchesSelectRecords) {
  TempDir dir;
  const std::string file = dir.Write(
      "msgdump.bin",
      Pairs(R"([{"t":"f1","ms":{"User-Name":"sub1@isp.example","Vlan":100}},)"
            R"({"t":"f2","ms":{"Session":{"User-Name":"sub2@isp.example","IP":["100.64.0.2"]}}},)"
            R"({"t":"f3","ms":{"User-Name":"sub1@isp.example x","Vlan":"100","IP":"100.64.0.3"}},)"
            R"({"t":"f4","ms":{"Other":{"Vlan":100.5},"List":[{"User-Name":"sub2@isp.example"}]}},)"
            R"({"t":"f5","tm":"User-Name=sub1@isp.example"}])"));
  struct Case {
    std::vector<std::string> options;
    std::string want;
  };
  const Case cases[] = {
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
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.options));
    std::vector<std::string> args = c.options;
    args.push_back(file);
    const Outcome got = RunTool(dir, args);
    EXPECT_EQ(got.status, 0);
    EXPECT_EQ(Tids(got.out), c.want);
  }
  // A file whose name holds "=" is named after "--"; --match wants a field.
  const std::string odd = dir.Write("a=b", Pairs(R"([{"t":"o1"}])"));
  EXPECT_EQ(Tids(RunTool(dir, {"--", odd}).out), "o1");
  const Outcome bad = RunTool(dir, {"--match", "=x", file});
  EXPECT_EQ(bad.status, 2);
  EXPECT_EQ(bad.err,
            "vardok-dump: --match: want FIELD=VALUE, not \"=x\" (see vardok-dump --help)\n");
}

TEST(DumpCommand, LinesMaxCountAndReverse) {
  TempDir dir;
  std::vector<std::string> files;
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

TEST(DumpCommand, FollowRefusesWhatCannotGrowAndWaitsForAMissingFile) {
  TempDir dir;
  const std::string plain = dir.Write("copy.bin", Pairs(R"([{"t":"z"}])"));
  ASSERT_EQ(std::system(("gzip -k " + plain).c_str()), 0);
  const std::string disguised = dir.Write("msgdump.bin", dir.Read("copy.bin.gz"));
  const std::string rotated = dir.Write("msgdump.bin.3", Pairs(R"([{"t":"z"}])"));
  struct Case {
    std::string path;
    std::string err;
  };
  const Case cases[] = {
      {"-", "vardok-dump: --follow cannot follow standard input\n"},
      {plain + ".gz",
       "vardok-dump: --follow cannot follow " + plain + ".gz: a compressed file does not grow\n"},
      {dir.path() + "msgdump_202503010800.tar.gz",
       "vardok-dump: --follow cannot follow " + dir.path() +
           "msgdump_202503010800.tar.gz: a compressed file does not grow\n"},
      {disguised, "vardok-dump: --follow cannot follow " + disguised +
                      ": gzip-compressed data does not grow\n"},
      {rotated,
       "vardok-dump: --follow cannot follow " + rotated + ": a rotated file does not grow\n"},
      {dir.path() + "msgdump.bin.12", "vardok-dump: --follow cannot follow " + dir.path() +
                                          "msgdump.bin.12: a rotated file does not grow\n"},
      {dir.path() + "gone/msgdump.bin", "vardok-dump: --follow cannot follow " + dir.path() +
                                            "gone/msgdump.bin: stat " + dir.path() +
                                            "gone/: No such file or directory\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const Outcome got = RunTool(dir, {"--follow", c.path});
    EXPECT_EQ(got.status, 2);
    EXPECT_EQ(got.out, "");
    EXPECT_EQ(got.err, c.err);
  }

  // A dump file missing at the start: said once, then waited for.
  TempDir logs;
  const std::string errPath = dir.path() + "follow.err", outPath = dir.path() + "follow.out";
  DumpEnv env;
  env.outFd = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  env.errFd = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  env.follow.poll = std::chrono::milliseconds(2);
  std::stop_source stop;
  env.follow.stop = stop.get_token();
  int status = -1;
  std::thread follower([&] { status = RunDump({"-f", logs.path()}, env); });
  const std::string want = "vardok-dump: open " + logs.path() +
                           "msgdump.bin: No such file or directory; waiting for it\n";
  EXPECT_TRUE(testing::eventually([&] { return testing::ReadFile(errPath) == want; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // many polls
  logs.Write("msgdump.bin", Pairs(R"([{"t":"late"}])"));
  EXPECT_TRUE(testing::eventually([&] { return Tids(testing::ReadFile(outPath)) == "late"; }));
  stop.request_stop();
  follower.join();
  ::close(env.outFd);
  ::close(env.errFd);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(testing::ReadFile(errPath), want);
}

TEST(DumpCommand, FollowStartsFromTheLastLines) {
  TempDir dir;
  const std::string live =
      dir.Write("msgdump.bin", Pairs(R"([{"t":"1"},{"t":"2"},{"t":"3"},{"t":"4"}])"));
  const std::string outPath = dir.path() + "stdout";
  DumpEnv env;
  env.outFd = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  env.follow.poll = std::chrono::milliseconds(2);
  std::stop_source stop;
  env.follow.stop = stop.get_token();
  std::thread follower([&] { RunDump({"--follow", "-n", "2", live}, env); });
  EXPECT_TRUE(testing::eventually([&] { return Tids(testing::ReadFile(outPath)) == "3 4"; }));
  const int fd = ::open(live.c_str(), O_WRONLY | O_APPEND);
  const std::string more = Pairs(R"([{"t":"5"}])");
  ASSERT_EQ(::write(fd, more.data(), more.size()), static_cast<ssize_t>(more.size()));
  ::close(fd);
  EXPECT_TRUE(testing::eventually([&] { return Tids(testing::ReadFile(outPath)) == "3 4 5"; }));
  stop.request_stop();
  follower.join();
  ::close(env.outFd);
}

// Whether the follower has read path up to size bytes: its descriptor's offset says so.
bool readUpTo(const std::string& path, off_t size) {
  for (int fd = 0; fd < 1024; ++fd) {
    char target[PATH_MAX];
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0 || std::string(target, static_cast<size_t>(n)) != path) continue;
    if (::lseek(fd, 0, SEEK_CUR) == size) return true;
  }
  return false;
}

TEST(DumpCommand, FollowStartsFromTheLastTenUnlessLinesSaysOtherwise) {
  struct Case {
    std::vector<std::string> options;
    std::string first;  // printed from what the file holds
    bool follows;       // then prints what is appended
  };
  const Case cases[] = {
      {{"-f"}, "3 4 5 6 7 8 9 10 11 12", true},
      {{"-fn", "2"}, "11 12", true},
      {{"-fn2"}, "11 12", true},
      {{"-f", "-n", "0"}, "", true},
      {{"-fn0"}, "", true},
      {{"--follow", "--lines=20"}, "1 2 3 4 5 6 7 8 9 10 11 12", true},
      // A count is of the printed records, which the last ten start.
      {{"-fm", "3"}, "3 4 5", false},
      {{"-fn", "0", "-m", "1"}, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.options));
    TempDir dir;
    std::string body = "[";
    for (int r = 1; r <= 12; ++r)
      body += std::string(r > 1 ? "," : "") + R"({"t":")" + std::to_string(r) + R"("})";
    const std::string live = dir.Write("msgdump.bin", Pairs(body + "]"));
    const std::string outPath = dir.path() + "stdout";
    DumpEnv env;
    env.outFd = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    env.follow.poll = std::chrono::milliseconds(2);
    std::stop_source stop;
    env.follow.stop = stop.get_token();
    std::atomic<bool> done{false};
    int status = -1;
    std::vector<std::string> args = c.options;
    args.push_back(live);
    std::thread follower([&] {
      status = RunDump(args, env);
      done = true;
    });
    struct stat st;
    ASSERT_EQ(::stat(live.c_str(), &st), 0);
    EXPECT_TRUE(testing::eventually([&] { return done || readUpTo(live, st.st_size); }));
    EXPECT_TRUE(testing::eventually([&] { return Tids(testing::ReadFile(outPath)) == c.first; }));
    if (c.follows) {
      const int fd = ::open(live.c_str(), O_WRONLY | O_APPEND);
      const std::string more = Pairs(R"([{"t":"13"}])");
      ASSERT_EQ(::write(fd, more.data(), more.size()), static_cast<ssize_t>(more.size()));
      ::close(fd);
      const std::string want = c.first.empty() ? "13" : c.first + " 13";
      EXPECT_TRUE(testing::eventually([&] { return Tids(testing::ReadFile(outPath)) == want; }));
    } else {
      EXPECT_TRUE(testing::eventually([&] { return done.load(); }));
    }
    stop.request_stop();
    follower.join();
    ::close(env.outFd);
    EXPECT_EQ(status, 0);
  }
}

TEST(DumpCommand, ReadsTheDumpDirectoryWhenNoFileIsNamed) {
  TempDir dir, logs, indexes;
  logs.Write("msgdump.bin.1", Pairs(R"([{"t":"a"},{"t":"b"}])"));
  logs.Write("msgdump.bin", Pairs(R"([{"t":"c"}])"));
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  const Case cases[] = {
      {{}, "a b c"},
      {{"-r"}, "c b a"},
      {{"--tid", "b"}, "b"},
      // The follow ends at its one record.
      {{"-fm1"}, "c"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    DumpEnv env;
    env.dumpDir = logs.path();
    env.indexDir = indexes.path() + "none";
    env.outFd = ::open((dir.path() + "stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    env.errFd = ::open((dir.path() + "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    EXPECT_EQ(RunDump(c.args, env), 0);
    ::close(env.outFd);
    ::close(env.errFd);
    EXPECT_EQ(Tids(dir.Read("stdout")), c.want);
    EXPECT_EQ(dir.Read("stderr"), "");
  }
  // --index alone indexes the same directory.
  DumpEnv env;
  env.dumpDir = logs.path();
  env.errFd = ::open((dir.path() + "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  EXPECT_EQ(RunDump({"--index", "--index-dir", indexes.path()}, env), 0);
  ::close(env.errFd);
  EXPECT_EQ(dir.Read("stderr").rfind("vardok-dump: indexed 1 file (1 new)", 0), 0u)
      << dir.Read("stderr");
}

TEST(DumpCommand, AMissingIndexDirectoryIsNamedOnlyWhenGiven) {
  TempDir dir;
  const std::string file = dir.Write("msgdump.bin.1", Pairs(R"([{"t":"a"},{"t":"b"}])"));
  const std::string missing = dir.path() + "cache/vardok";
  const std::string plain = dir.Write("plain", "");
  struct Case {
    std::string defaultDir;  // DumpEnv::indexDir
    std::vector<std::string> options;
    std::string err;
  };
  const Case cases[] = {
      // Before the first index run.
      {missing, {}, ""},
      {"",
       {"--index-dir", missing},
       "vardok-dump: index directory " + missing + " not used (stat " + missing +
           ": No such file or directory); scanning instead\n"},
      {plain,
       {},
       "vardok-dump: index directory " + plain + " not used (open " + plain +
           ": Not a directory); scanning instead\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.defaultDir + ::testing::PrintToString(c.options));
    DumpEnv env;
    env.indexDir = c.defaultDir;
    env.outFd = ::open((dir.path() + "stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    env.errFd = ::open((dir.path() + "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<std::string> args = c.options;
    args.insert(args.end(), {"--tid", "b", file});
    EXPECT_EQ(RunDump(args, env), 0);
    ::close(env.outFd);
    ::close(env.errFd);
    EXPECT_EQ(Tids(dir.Read("stdout")), "b");
    EXPECT_EQ(dir.Read("stderr"), c.err);
  }
}

TEST(DumpCommand, ProgressOnlyWhenOutputAndErrorsAreTerminals) {
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  const int tty = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(tty, 0);
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  TempDir dir;
  const int file = ::open((dir.path() + "out").c_str(), O_WRONLY | O_CREAT, 0644);
  struct Case {
    const char* name;
    int out, err;
    bool want;
  };
  const Case cases[] = {
      {"both terminals", tty, tty, true},
      {"output to a pipe (| jq, | less)", pipeFds[1], tty, false},
      {"output to a file", file, tty, false},
      {"errors to a file", tty, file, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ProgressWanted(c.out, c.err), c.want);
  }
  for (int fd : {master, tty, pipeFds[0], pipeFds[1], file}) ::close(fd);
}

TEST(DumpCommand, NamesUnsupportedCompressionAndEmptyDirectories) {
  TempDir dir;
  const std::string plain = dir.Write("copy.bin", Pairs(R"([{"t":"z"}])"));
  struct Case {
    std::string tool;
    std::string format;
  };
  const Case cases[] = {{"bzip2", "bzip2"}, {"xz", "xz"}, {"zstd -q", "zstd"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool);
    const std::string packed = dir.path() + "packed." + c.format;
    if (std::system((c.tool + " -c " + plain + " > " + packed + " 2>/dev/null").c_str()) != 0) {
      continue;  // the compressor is not installed
    }
    const Outcome got = RunTool(dir, {packed});
    EXPECT_EQ(got.status, 2);
    EXPECT_EQ(got.err, "vardok-dump: " + packed + ": " + c.format +
                           "-compressed data is not supported; decompress it first\n");
  }

  // Temporary dot-names (an archive being written) and other files are no dump files.
  TempDir empty;
  empty.Write(".msgdump_202503010800.tar.gz", "");
  empty.Write("notes.txt", "");
  const Outcome got = RunTool(dir, {empty.path()});
  EXPECT_EQ(got.status, 0);
  EXPECT_EQ(got.out, "");
  EXPECT_EQ(got.err, "vardok-dump: " + empty.path() +
                         ": no dump files here (msgdump.bin, msgdump.bin.N, msgdump_*.tar.gz)\n");
}

TEST(DumpCommand, ProgressOnlyOnATerminal) {
  TempDir dir;
  std::vector<std::string> files;
  for (int f = 1; f <= 3; ++f) {
    files.push_back(dir.Write("msgdump.bin." + std::to_string(f), Pairs(R"([{"t":"x"}])")));
  }
  for (const bool terminal : {true, false}) {
    SCOPED_TRACE(terminal);
    const std::string errPath = dir.path() + "stderr";
    DumpEnv env;
    env.jobs = 1;
    env.terminal = terminal;
    env.progressDelay = std::chrono::milliseconds(0);
    env.progressEvery = std::chrono::milliseconds(1);
    env.outFd = ::open((dir.path() + "stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    env.errFd = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    env.afterInput = [&](size_t i) {
      // Long enough for the display to show the first file done.
      if (i == 0 && terminal) {
        EXPECT_TRUE(testing::eventually([&] {
          return testing::ReadFile(errPath).find("1 of 3 files done") != std::string::npos;
        }));
      }
    };
    EXPECT_EQ(RunDump(files, env), 0);
    ::close(env.outFd);
    ::close(env.errFd);
    const std::string err = testing::ReadFile(errPath);
    if (terminal) {
      EXPECT_NE(err.find("\rvardok-dump: 33 B of 99 B read, 1 of 3 files done\x1b[K"),
                std::string::npos)
          << err;
      // The line is cleared at the end.
      EXPECT_EQ(err.substr(err.size() - 4), "\r\x1b[K");
    } else {
      EXPECT_EQ(err, "");
    }
  }
}

TEST(DumpCommand, TimeArguments) {
  // Local time is Kolkata (+05:30); now is 2025-03-01T08:00:00.5Z, 13:30:00.5 local.
  const ScopedTz tz("Asia/Kolkata");
  const int64_t now = 1740816000500000000;
  const int64_t kS = 1000000000, kLocalMidnight = 1740767400 * kS;  // 2025-03-01T00:00+05:30
  struct Case {
    std::string text;
    int64_t want;  // -1: rejected
  };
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
      EXPECT_FALSE(got.ok()) << got.value();
    } else {
      ASSERT_TRUE(got.ok()) << got.error().text();
      EXPECT_EQ(got.value(), c.want);
    }
  }
}

TEST(DumpCommand, StagedCopiesAreSearchedWithAndWithoutTheIndex) {
  // A cycle that could not pack left its staged copies; the indexer leaves them out,
  // and a search through the indexes scans them.
  TempDir dir, logs, indexes;
  ASSERT_EQ(::mkdir((logs.path() + "temp_202503010800").c_str(), 0755), 0);
  logs.Write("temp_202503010800/msgdump.bin.1", Pairs(R"([{"t":"a","fr":1},{"t":"b","fr":2}])"));
  logs.Write("temp_202503010800/msgdump.bin.2", Pairs(R"([{"t":"a","fr":3}])"));
  logs.Write("msgdump.bin.1", Pairs(R"([{"t":"a","fr":4},{"t":"c","fr":5}])"));
  const Outcome built = RunTool(dir, {"--index", "--index-dir", indexes.path(), logs.path()});
  ASSERT_EQ(built.status, 0) << built.err;
  auto froms = [](const std::string& out) {
    std::string f;
    for (size_t pos = 0; (pos = out.find("\"fr\":", pos)) != std::string::npos; pos += 5) {
      f += out.substr(pos + 5, 1);
    }
    return f;
  };
  for (const std::vector<std::string>& how :
       {std::vector<std::string>{"--no-index"}, {"--index-dir", indexes.path()}}) {
    SCOPED_TRACE(how[0]);
    std::vector<std::string> args = how;
    args.insert(args.end(), {"--tid", "a", logs.path()});
    const Outcome got = RunTool(dir, args);
    EXPECT_EQ(got.status, 0) << got.err;
    EXPECT_EQ(got.err, "");
    EXPECT_EQ(froms(got.out), "134");
  }
}

}  // namespace
}  // namespace vardok
