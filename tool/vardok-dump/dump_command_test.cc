/*
 * Runs the command in-process through RunDump over files built for each test, and compares its
 * exit status, standard output and standard error byte for byte where the wording matters. Most
 * tests go through RunTool, which catches both outputs in files of the test's TempDir; those
 * needing other settings, such as standard input, jobs or progress timing, fill a DumpEnv and open
 * the descriptors themselves. Tids then reduces the JSON lines to transaction ids, so order and
 * completeness can be checked in one string. Archives are made with the system's tar and gzip, so
 * these must be on the path. The tests rely on the exact encoded size of a record, because reports
 * name byte offsets.
 */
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
#include "tool/vardok-dump/dump_command_fixture.h"

namespace vardok {
namespace {

using namespace testing;  // the command's fixture

TEST(DumpCommand, ReadsFilesInTheOrderGivenAndReportsDamageByName) {
  TempDir dir;
  const std::string one = Pairs(R"([{"t":"one"},{"t":"two"}])");
  const std::string rotated = dir.Write("msgdump.bin.1", one);
  // With no other fields set, an encoded pair takes 32 bytes plus its id, so "one" fills bytes 0
  // to 34 and "two" starts at 35. Cutting at 50 keeps the first pair whole and leaves 15 bytes of
  // the second, which are the numbers in the report below.
  const std::string cut = dir.Write("msgdump.bin", one.substr(0, 50));
  const Outcome got = RunTool(dir, {cut, rotated, dir.path() + "missing.bin"});
  // The cut file alone would give 1 and the missing file gives 2; the higher status wins, and
  // neither problem stops the other inputs from being printed.
  EXPECT_EQ(got.status, 2);
  EXPECT_EQ(Tids(got.out), "one one two");
  EXPECT_EQ(got.err, "vardok-dump: " + cut +
                         ": truncated record at byte 35: the file ends 15 bytes into it\n" +
                         "vardok-dump: open " + dir.path() +
                         "missing.bin: No such file or directory\n");

  // The damaged file comes last here and the intact one first, so the status has to reflect any
  // damaged input, whatever its position.
  const Outcome damagedOnly = RunTool(dir, {rotated, cut});
  EXPECT_EQ(damagedOnly.status, 1);
  EXPECT_EQ(RunTool(dir, {rotated}).status, 0);
}

TEST(DumpCommand, ReadsArchivesEntryByEntry) {
  TempDir dir;
  const std::string stage = dir.path() + "stage";
  ASSERT_EQ(::mkdir(stage.c_str(), 0755), 0);
  // At 133 characters and without a slash, the name does not fit the 100-byte name field of a tar
  // header. With --format=pax tar stores it in an extended header, which the reader must apply to
  // the entry that follows.
  const std::string longName = "msgdump.bin.2" + std::string(120, '_');
  dir.Write("stage/msgdump.bin.1", Pairs(R"([{"t":"one","ms":{"k":[1,2]}},{"t":"two"}])"));
  // The pair for "three" is 32 + 5 = 37 bytes long, so the four bytes of "junk" begin at byte 37
  // of the entry. Offsets in reports count from the start of the entry, not of the archive.
  dir.Write("stage/" + longName, Pairs(R"([{"t":"three"}])") + "junk");
  const std::string archive = dir.path() + "msgdump_202503010800.tar.gz";
  const std::string cmd =
      "tar --format=pax -czf " + archive + " -C " + stage + " msgdump.bin.1 " + longName;
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  // A second gzip member holding another archive, as a concatenation of archives.
  const std::string tail = dir.path() + "tail.tar.gz";
  ASSERT_EQ(std::system(("tar -czf " + tail + " -C " + stage + " msgdump.bin.1").c_str()), 0);

  // The filter limits what is printed, not what is checked: damage after the matching record still
  // gives a report and status 1.
  const Outcome got = RunTool(dir, {"--tid", "three", archive});
  EXPECT_EQ(got.status, 1);
  EXPECT_EQ(got.out, "{\"t\":\"three\",\"tm\":\"\",\"fr\":0,\"to\":0,\"pc\":0,\"ms\":null}\n");
  EXPECT_EQ(got.err, "vardok-dump: " + archive + ":" + longName +
                         ": damaged data at byte 37: expected a map of six entries at byte +0; "
                         "nothing readable in "
                         "the last 4 bytes\n");

  // The first archive yields "one two" and the second "one two three", each in the order its
  // entries were packed.
  const Outcome all = RunTool(dir, {tail, archive});
  EXPECT_EQ(Tids(all.out), "one two one two three");

  const std::string bytes = testing::ReadFile(archive);
  // Half of the compressed bytes end in the middle of the gzip stream. Only the start of the
  // report is compared, so the wording of the decompression error stays open.
  const std::string cut = dir.Write("cut.tar.gz", bytes.substr(0, bytes.size() / 2));
  const Outcome truncated = RunTool(dir, {cut});
  EXPECT_EQ(truncated.status, 1);
  EXPECT_NE(truncated.err.find("vardok-dump: " + cut), std::string::npos) << truncated.err;
}

// Every record after damage is printed: a pair cut short by a crash during a flush, a
// length that points past the end, a damaged length field; in a file and in an archive.
TEST(DumpCommand, PrintsEveryIntactRecordAfterDamage) {
  TempDir dir;
  // good stands before the damage and after behind it, while wantTids collects the ids of both:
  // nothing intact may be lost on either side.
  std::string good, after, wantTids;
  for (int i = 0; i < 10; ++i) {
    good += Pairs(R"([{"t":"g)" + std::to_string(i) + R"(","fr":1,"to":2}])");
    wantTids += (wantTids.empty() ? "g" : " g") + std::to_string(i);
  }
  // The amount matters. 5000 pairs of at least 33 bytes give over 165,000 bytes, enough for the
  // false 65535-byte length below to end inside the file, yet too few to complete the torn 1 MiB
  // pair, so that one is reported as running past the end.
  for (int i = 0; i < 5000; ++i) {
    after += Pairs(R"([{"t":"a)" + std::to_string(i) + R"(","ms":{"k":1}}])");
    wantTids += " a" + std::to_string(i);
  }
  // The text is 1048512 bytes long, which needs a five-byte header (db and a 32-bit length). It
  // starts at byte 41 and is followed by the three-byte separator, so the whole pair has 1048556
  // bytes. The cuts below are chosen from this layout: "tm" has its value at byte 12, "ms" at 33,
  // and the text header ends at 41.
  const std::string large =
      Pairs(R"([{"t":"large","ms":{"s":")" + std::string((1 << 20) - 64, 'x') + R"("}}])");
  // A pair whose "t" claims 2 GiB: the header db 80 00 00 00 in place of a1 and "t".
  std::string claim = Pairs(R"([{"t":"c"}])");
  // Byte 0 is the map header, bytes 1 and 2 the key "t", and bytes 3 and 4 the id "c" with its own
  // header. The explicit length 5 is needed because the new header contains zero bytes, at which a
  // plain C string would end.
  claim.replace(3, 2, std::string("\xdb\x80\x00\x00\x00", 5));
  // A pair whose "tm" length byte says 65535 instead of 0.
  std::string lengthHit = Pairs(R"([{"t":"h"}])");
  // Byte 8 is the header of the empty "tm" text. Read as da ff ff it takes three bytes and claims
  // 65535 more, so the next key is looked for at 8 + 3 + 65535 = 65546, the offset in the expected
  // report.
  lengthHit.replace(8, 1, std::string("\xda\xff\xff", 3));
  const std::string at = std::to_string(good.size());
  struct Case {
    std::string name;
    std::string damage;
    std::string wantReport;  // after "<name>: damaged data at byte <good.size()>: "
  };
  // Offsets written as +N count from the start of the damaged pair and may reach into the data
  // behind it. After the cut at 33, for example, +46 is byte 13 of the next pair, where the value
  // of its "fr" begins. The skipped count must equal the size of the damage exactly: less would
  // report twice, more would lose an intact record.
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
    // The file only borrows the odd name while it is packed; it is renamed back below, since the
    // plain run reads it under its first name and the next case writes it again.
    ASSERT_EQ(::rename(file.c_str(), (stage + member).c_str()), 0);
    const std::string archive = dir.path() + "msgdump_202503010800.tar.gz";
    // The single quotes keep the shell from splitting the member name at its tab.
    ASSERT_EQ(std::system(("tar -czf " + archive + " -C " + stage + " '" + member + "'").c_str()),
              0);
    ASSERT_EQ(::rename((stage + member).c_str(), file.c_str()), 0);
    // Each name is the one the report should show. The part before the first colon is the
    // argument, which works for both since the temporary path has no colon of its own, and an
    // archive's entry is named after it.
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
  // A failed assertion inside the lambda leaves only the lambda, so the test itself goes on.
  // ASSERT also requires that it returns void.
  auto archive = [&](const std::string& name, const std::string& tid) {
    dir.Write("stage/msgdump.bin.1", Pairs(R"([{"t":")" + tid + R"("}])"));
    const std::string cmd = "tar -czf " + logs + "/" + name + " -C " + stage + " msgdump.bin.1";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  };
  // The archives are made in the reverse of the expected order, so creation order cannot pass for
  // time order. The suffixes 2 and 10 tell numeric order from alphabetical, where _10 would come
  // before _2; the rotated files below repeat this.
  archive("msgdump_202503011400_10.tar.gz", "a4");
  archive("msgdump_202503011400_2.tar.gz", "a3");
  archive("msgdump_202503011400.tar.gz", "a2");
  archive("msgdump_202503010800.tar.gz", "a1");
  dir.Write("msgdump/msgdump.bin.10", Pairs(R"([{"t":"r10"}])"));
  dir.Write("msgdump/msgdump.bin.2", Pairs(R"([{"t":"r2"}])"));
  dir.Write("msgdump/msgdump.bin", Pairs(R"([{"t":"live"}])"));
  dir.Write("msgdump/notes.txt", "not a dump");
  // An empty staging directory must add neither records nor an error status, just like the
  // unrelated notes.txt above.
  ASSERT_EQ(::mkdir((logs + "/temp_202503011500").c_str(), 0755), 0);
  const Outcome got = RunTool(dir, {logs});
  EXPECT_EQ(got.status, 0) << got.err;
  EXPECT_EQ(Tids(got.out), "a1 a2 a3 a4 r2 r10 live");

  // A gzip-compressed dump file, and standard input holding one.
  const std::string plain = dir.Write("copy.bin", Pairs(R"([{"t":"z1"},{"t":"z2"}])"));
  ASSERT_EQ(std::system(("gzip -k " + plain).c_str()), 0);
  EXPECT_EQ(Tids(RunTool(dir, {plain + ".gz"}).out), "z1 z2");
  // RunTool cannot replace standard input, so the environment is filled by hand. errFd keeps its
  // default, and reports would show up in the test's own error output.
  DumpEnv env;
  env.stdinFd = ::open((plain + ".gz").c_str(), O_RDONLY);
  env.outFd = ::open((dir.path() + "stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // "-" takes its place among the other arguments, so its records come before those of the live
  // file.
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
    // The stray byte behind the last pair makes each file damaged, which gives one report per
    // input whose order can be checked as well.
    files.push_back(dir.Write("msgdump.bin." + std::to_string(f), Pairs(body + "]") + "x"));
  }
  // One job is the plain sequential case; four must give the same output and reports.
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
    // Cuts each report before its damage text, leaving the program name and the file. A line of
    // another kind would make the names differ and fail the comparison.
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
  // Copied because setenv may invalidate the string that getenv returned; afterwards old serves
  // only to tell whether TZ was set at all.
  const std::string saved = old ? old : "";
  ::setenv("TZ", "Asia/Kolkata", 1);
  ::tzset();
  // The zone is already Kolkata here, yet the hours must be UTC: the zone counts only with
  // --local-time.
  const Outcome count = RunTool(dir, {"--count", file});
  const Outcome local = RunTool(dir, {"--count", "--local-time", file});
  const Outcome lines = RunTool(dir, {"--local-time", "--tid", "b", file});
  // Restored before the checks, so later tests in this process see the zone they started with.
  old ? ::setenv("TZ", saved.c_str(), 1) : ::unsetenv("TZ");
  ::tzset();
  EXPECT_EQ(count.status, 0);
  // Each record counts once, under the module in its "fr" and the hour of its "tm". The first
  // record is one nanosecond before 08:00Z and so falls into the 07:00Z row. A time that cannot be
  // read goes to the "no time" row instead of being dropped.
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
  // With --local-time the "tm" value itself is rewritten, from nanoseconds to a readable time with
  // its offset.
  EXPECT_EQ(
      lines.out,
      "{\"t\":\"b\",\"tm\":\"2025-03-01T13:30:00.000000000+05:30\",\"fr\":4,\"to\":2,\"pc\":1,"
      "\"ms\":null}\n");
}

TEST(DumpCommand, OutputFormatsAndSources) {
  // Stays in force for the whole test. The json-time case without --local-time still expects Z
  // times, while the short format uses the local zone even without the option.
  const ScopedTz tz("Asia/Kolkata");
  TempDir dir;
  const std::string body =
      R"([{"t":"a","tm":"1740816000123456789","fr":2,"to":4,"pc":0,"ms":{"TID":"a","n":[1.5,null]}},)"
      R"({"t":"b\n","tm":"soon","fr":9,"to":0,"pc":1}])";
  const std::string file = dir.Write("msgdump.bin", Pairs(body));
  // The search starts at 1 to pass the first pair's own header at 0, so it finds the map header
  // and key "t" that open the second pair. That is the offset --with-source must print.
  const std::string second = std::to_string(Pairs(body).find("\x86\xa1t", 1));
  struct Case {
    std::vector<std::string> options;
    std::string want;
  };
  // The second record covers the fallbacks: a time that is no number is printed as it stands and
  // gives a null "time", numbers without a module name stay numbers (9->0), and a missing message
  // becomes null. The newline in its id is \n in JSON but \x0a in the short format, which keeps
  // each record on one line.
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
  // The argument holds a real newline, so ids are matched in their decoded form, not as they are
  // printed.
  EXPECT_EQ(RunTool(dir, {"--with-source", "-o", "cat", "--tid", "b\n", archive}).out,
            archive + ":msgdump.bin.1@" + second + ": null\n");
  EXPECT_EQ(RunTool(dir, {"--with-source", "-o", "json", "--tid", "b\n", archive}).out,
            R"({"t":"b\n","tm":"soon","fr":9,"to":0,"pc":1,"ms":null,"file":")" + archive +
                R"(","entry":"msgdump.bin.1","offset":)" + second + "}\n");
}

TEST(DumpCommand, ReadsTheDumpDirectoryWhenNoFileIsNamed) {
  TempDir dir, logs, indexes;
  logs.Write("msgdump.bin.1", Pairs(R"([{"t":"a"},{"t":"b"}])"));
  logs.Write("msgdump.bin", Pairs(R"([{"t":"c"}])"));
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  // Reverse order applies to the files as well as to the records within them, hence "c b a". The
  // last case joins three short options in one argument: follow, and a limit of one record,
  // without which the run would not end.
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
    // This directory does not exist. As a default and not an argument it is passed over silently,
    // so the error output can be required to be empty.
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
  // rfind with position 0 can match only at the very start, so this tests a prefix and leaves the
  // rest of the line open. Just one of the directory's two dump files is counted.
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
  // Silence is kept for one situation only: a default directory that does not exist. A missing one
  // named by option is reported, and so is a default path that exists but is no directory.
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
    // An index that cannot be used never fails the search: each case scans the file, finds "b" and
    // returns 0.
    EXPECT_EQ(RunDump(args, env), 0);
    ::close(env.outFd);
    ::close(env.errFd);
    EXPECT_EQ(Tids(dir.Read("stdout")), "b");
    EXPECT_EQ(dir.Read("stderr"), c.err);
  }
}

TEST(DumpCommand, ProgressOnlyWhenOutputAndErrorsAreTerminals) {
  // A pseudo-terminal gives the test a real terminal even where it runs without one. The master
  // has to be granted and unlocked before its other end can be opened, and O_NOCTTY keeps either
  // end from becoming the controlling terminal of the test.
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
  // Standard error is a terminal in the second and third cases and standard output in the fourth,
  // so a check of just one of the two would fail here.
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
    // The shell's exit status is nonzero when the tool is missing, and its complaint is discarded.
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
  // Without its leading dot this name would match the archive pattern, so the case fails if the
  // dot is ignored.
  empty.Write(".msgdump_202503010800.tar.gz", "");
  empty.Write("notes.txt", "");
  const Outcome got = RunTool(dir, {empty.path()});
  // A directory without dump files is worth a message but is no error, so the status stays 0.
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
    // With a single job the files are read one after another, so "1 of 3 files done" is a state
    // the display can be held in. More jobs could finish the other files meanwhile.
    env.jobs = 1;
    env.terminal = terminal;
    // No delay and a refresh each millisecond make the line appear even for these tiny inputs. In
    // the second round the same settings show that nothing is written without a terminal.
    env.progressDelay = std::chrono::milliseconds(0);
    env.progressEvery = std::chrono::milliseconds(1);
    env.outFd = ::open((dir.path() + "stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    env.errFd = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    env.afterInput = [&](size_t i) {
      // Long enough for the display to show the first file done.
      if (i == 0 && terminal) {
        // Holds the run after its first input until the display thread has written the line. The
        // error file is read while the command still has it open.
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
      // Each file is one pair of 32 + 1 = 33 bytes, so one of three files is 33 of 99. The
      // carriage return redraws the line in place, and the escape sequence erases what a longer
      // earlier line left behind.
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

TEST(DumpCommand, StagedCopiesAreSearchedWithAndWithoutTheIndex) {
  // A cycle that could not pack left its staged copies; the indexer leaves them out,
  // and a search through the indexes scans them.
  TempDir dir, logs, indexes;
  ASSERT_EQ(::mkdir((logs.path() + "temp_202503010800").c_str(), 0755), 0);
  // The three records with id "a" differ in "fr", which tells where each came from: 1 and 3 are
  // staged, 4 is in the rotated file.
  logs.Write("temp_202503010800/msgdump.bin.1", Pairs(R"([{"t":"a","fr":1},{"t":"b","fr":2}])"));
  logs.Write("temp_202503010800/msgdump.bin.2", Pairs(R"([{"t":"a","fr":3}])"));
  logs.Write("msgdump.bin.1", Pairs(R"([{"t":"a","fr":4},{"t":"c","fr":5}])"));
  const Outcome built = RunTool(dir, {"--index", "--index-dir", indexes.path(), logs.path()});
  ASSERT_EQ(built.status, 0) << built.err;
  // Tids would show only equal ids here, so this collects the "fr" values instead. It takes a
  // single digit from each, enough for the values 1 to 5 used above.
  auto froms = [](const std::string& out) {
    std::string f;
    for (size_t pos = 0; (pos = out.find("\"fr\":", pos)) != std::string::npos; pos += 5) {
      f += out.substr(pos + 5, 1);
    }
    return f;
  };
  // The first element has to spell out its type, from which the loop deduces the type of the whole
  // list; the second can then be a bare brace list.
  for (const std::vector<std::string>& how :
       {std::vector<std::string>{"--no-index"}, {"--index-dir", indexes.path()}}) {
    SCOPED_TRACE(how[0]);
    std::vector<std::string> args = how;
    args.insert(args.end(), {"--tid", "a", logs.path()});
    const Outcome got = RunTool(dir, args);
    EXPECT_EQ(got.status, 0) << got.err;
    EXPECT_EQ(got.err, "");
    // Both ways must give the same records in the same order, the staged copies before the rotated
    // file. An index search that trusted the indexes alone would miss 1 and 3.
    EXPECT_EQ(froms(got.out), "134");
  }
}

}  // namespace
}  // namespace vardok
