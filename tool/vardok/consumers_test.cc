/*
 * Drives the consumers end to end: bodies go through a real hand-off queue into a worker, out
 * through a real LogWriter, and the tests compare the dump file and the captured log lines with
 * what they expect. Feed joins its worker before returning, so results can be read straight
 * afterwards. Expected content comes from the same decoder and encoder the program uses, anchored
 * by one record given byte for byte. Store failures are provoked by a directory standing where the
 * dump file belongs.
 */
#include "tool/vardok/consumers.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <thread>

#include "common/msgdump_log.h"
#include "testing/test_support.h"
#include "testing/writer_options.h"

namespace vardok {
namespace {

using commonpkg::Delivery;
using commonpkg::DeliveryQueue;
using commonpkg::HandoffQueue;
using namespace std::chrono_literals;
using testing::CapturedLog;
using testing::eventually;
using testing::TempDir;

using Consumer = void (*)(DeliveryQueue, LogWriter&);

// The shift has to start from a 64-bit one, since shifting a 32-bit int by 40 is undefined. The
// result, 2^40, is far above anything these tests write.
constexpr int64_t kLargeLimit = int64_t{1} << 40;

WriterOptions Options(const TempDir& dir) { return testing::ManualFlushOptions(dir); }

// The decoder's own description of why body fails.
std::string DecodeError(const std::string& body) {
  std::vector<commonpkg::MsgdumpLog> logs;
  // The consumer also passes the body's capacity here, and its log line is compared with this
  // text, so decoding with and without that argument must give the same error wording.
  commonpkg::Error err = commonpkg::DecodeMsgdumpLogs(body, &logs);
  EXPECT_FALSE(err.ok()) << body;
  return err.text();
}

// The file content that storing body's records produces.
std::string Stored(const std::string& body) {
  std::vector<commonpkg::MsgdumpLog> logs;
  EXPECT_TRUE(commonpkg::DecodeMsgdumpLogs(body, &logs).ok()) << body;
  std::string out;
  // Records are appended in list order, and an empty list gives an empty string.
  for (const commonpkg::MsgdumpLog& log : logs) commonpkg::AppendMsgdumpPair(log, &out);
  return out;
}

// Runs consumer over bodies, one delivery each, until the queue closes.
void Feed(Consumer consumer, LogWriter& writer, const std::vector<std::string>& bodies) {
  DeliveryQueue queue = std::make_shared<HandoffQueue<Delivery>>();
  // The lambda holds queue and writer by reference, which works because the join below comes
  // before either can go away.
  std::thread worker([&] { consumer(queue, writer); });
  for (const std::string& body : bodies) {
    Delivery d;
    d.body = body;
    d.routingKey = "MD_2";  // never looked at
    EXPECT_TRUE(queue->Send(std::move(d)));
  }
  // Closing has to come before the join, or the worker would wait in Receive for good. The tests
  // also rely on deliveries sent before the close still being handed out.
  queue->Close();
  worker.join();  // returns because the queue closed
}

TEST(ConsumersTest, EachModuleLogsItsOwnTexts) {
  struct Case {
    Consumer consumer;
    std::string decodeText;
    std::string storeText;
  };
  // The texts are spelled out instead of being read from MsgdumpModules, so a change in how they
  // are built shows up here, including coa's different wording.
  const Case cases[] = {
      {getNmMsgdump, "Failed nm msgdumplog to unmarshal ",
       "Error nm msgdumplog saving log entries: "},
      {getRadiusMsgdump, "Failed radius msgdumplog to unmarshal ",
       "Error radius msgdumplog saving log entries: "},
      {getHcMsgdump, "Failed hc msgdumplog to unmarshal ",
       "Error hc msgdumplog saving log entries: "},
      {getPppoeMsgdump, "Failed pppoe msgdumplog to unmarshal ",
       "Error pppoe msgdumplog saving log entries: "},
      {getCoaMsgdump, "Failed coa msgdumplog unmarshal ",
       "Error coa msgdumplog saving log entries: "},
      {getDhcpproxyMsgdump, "Failed dhcpproxy msgdumplog to unmarshal ",
       "Error dhcpproxy msgdumplog saving log entries: "},
      {getFslMsgdump, "Failed fsl msgdumplog to unmarshal ",
       "Error fsl msgdumplog saving log entries: "},
      {getTalMsgdump, "Failed tal msgdumplog to unmarshal ",
       "Error tal msgdumplog saving log entries: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.decodeText);
    TempDir dir;
    const std::string dump = dir.path() + kDumpFileName;
    // Opening a directory for writing fails even for a privileged user, so the store error does
    // not depend on file permissions.
    std::filesystem::create_directory(dump);
    LogWriter writer(kDumpFileName, 0, kLargeLimit, Options(dir));
    CapturedLog log;
    // The undecodable body goes first, so the store line can only appear if the consumer carries
    // on after a decode failure.
    Feed(c.consumer, writer, {"not json", "[{}]"});
    EXPECT_EQ(log.Lines(),
              (std::vector<std::string>{
                  c.decodeText + DecodeError("not json"),
                  c.storeText + ("failed to flush buffer to file: failed to open file: open " +
                                 dump + ": Is a directory"),
              }));
  }
}

// Sorting by name must move each id and routing key along with its module: coa comes first yet
// keeps 5 and MD_5.
TEST(ConsumersTest, ModulesInStartOrderWithTheirRoutingKeys) {
  std::vector<std::string> got;
  for (const MsgdumpModule& m : MsgdumpModules()) {
    got.push_back(std::string(m.name) + " " + std::to_string(m.id) + " " +
                  std::string(m.routingKey));
  }
  EXPECT_EQ(got,
            (std::vector<std::string>{"coa 5 MD_5", "dhcpproxy 6 MD_6", "fsl 7 MD_7", "hc 3 MD_3",
                                      "nm 1 MD_1", "pppoe 4 MD_4", "radius 2 MD_2", "tal 8 MD_8"}));
}

// The explicit length is needed because the record contains zero bytes; without it the string
// would end after 12 bytes. The f is written as \x66 because a plain f after \xa2 would be read as
// another hex digit.
TEST(ConsumersTest, BodiesAreStoredWholeOrNotAtAll) {
  // The record of [{}] and its separator, byte for byte.
  const std::string emptyRecord(
      "\x86\xa1t\xa0\xa2tm\xa0\xa2\x66r\xcd\x00\x00\xa2to\xcd\x00\x00\xa2pc\xcc\x00\xa2ms\xc0"
      "\xa2$$",
      32);
  const std::string good =
      R"([{"t":"a","tm":"1700000000000000001","fr":1,"to":3,"pc":0,"ms":{"k":2}},{"t":"b"}])";
  struct Case {
    const char* name;
    std::string body;
    bool decodeFails;
    std::string file;  // the dump file afterwards; empty: none
  };
  const Case cases[] = {
      {"empty array", "[]", false, ""},
      {"null", "null", false, ""},
      {"empty body", "", true, ""},
      {"plain text", "hello", true, ""},
      {"a bad third record spoils the body", R"([{"t":"a"},{"t":"b"},{"t":"c","pc":300}])", true,
       ""},
      {"one empty record", "[{}]", false, emptyRecord},
      {"records from another module are stored too", good, false, Stored(good)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    LogWriter writer(kDumpFileName, 0, kLargeLimit, Options(dir));
    CapturedLog log;
    Feed(getRadiusMsgdump, writer, {c.body});
    std::vector<std::string> want;
    if (c.decodeFails) {
      want.push_back("Failed radius msgdumplog to unmarshal " + DecodeError(c.body));
    }
    // A body that decodes to no records leaves no log line and no file, while a decode failure
    // leaves its one line and no file, even when earlier records in the body were good.
    EXPECT_EQ(log.Lines(), want);
    EXPECT_EQ(dir.Exists(kDumpFileName), !c.file.empty());
    EXPECT_EQ(dir.Read(kDumpFileName), c.file);
  }
}

// With the one-hour interval, nm logs one of five failures and radius one of three, so 4 + 2 = 6
// go unlogged. With no interval all eight are logged and no count follows.
TEST(ConsumersTest, FailingStoresLogTheFirstLinePerModuleThenCountTheRest) {
  // A full disk fails every store. Each module logs the first failure of the episode as
  // it is, then at most one line per interval; the good flush that ends the episode
  // says how many were not logged. A later episode starts afresh.
  struct Case {
    const char* name;
    std::chrono::milliseconds every;
    int nmLines;      // of five failing nm deliveries
    int radiusLines;  // of three failing radius deliveries
    const char* notLogged;
  };
  const Case cases[] = {
      {"within the interval", 1h, 1, 1,
       "Error msgdumplog saving log entries: 6 more failures, not logged"},
      {"no interval", 0ms, 5, 3, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string dump = dir.path() + kDumpFileName;
    std::filesystem::create_directory(dump);
    WriterOptions options = Options(dir);
    options.storeFailureLogEvery = c.every;
    LogWriter writer(kDumpFileName, 0, kLargeLimit, options);
    const std::string failure =
        " msgdumplog saving log entries: failed to flush buffer to file: failed to open file: "
        "open " +
        dump + ": Is a directory";
    CapturedLog log;
    Feed(getNmMsgdump, writer, std::vector<std::string>(5, "[{}]"));
    Feed(getRadiusMsgdump, writer, std::vector<std::string>(3, "[{}]"));
    std::vector<std::string> want(c.nmLines, "Error nm" + failure);
    want.insert(want.end(), c.radiusLines, "Error radius" + failure);
    EXPECT_EQ(log.Lines(), want);

    // With the directory gone the next store can open the file, and its flush also writes the
    // records kept from the eight failed stores.
    std::filesystem::remove(dump);
    Feed(getNmMsgdump, writer, {"[{}]"});
    want.push_back("buffer flushed to file again after failures");
    if (c.notLogged != nullptr) want.push_back(c.notLogged);
    EXPECT_EQ(log.Lines(), want);
    // Nothing was lost: the nine records, once each.
    std::string nine = "[{}";
    // Five nm, three radius and one more nm record make nine. They are all alike, so the
    // comparison checks their number, not their order.
    for (int i = 1; i < 9; ++i) nine += ",{}";
    EXPECT_EQ(dir.Read(kDumpFileName), Stored(nine + "]"));

    // The path now holds a regular file, which must go before a directory can take its name. This
    // begins a second episode, in which the first failure is logged again although the hour has
    // not passed.
    std::filesystem::remove(dump);
    std::filesystem::create_directory(dump);
    Feed(getNmMsgdump, writer, {"[{}]", "[{}]"});
    want.insert(want.end(), c.every > 0ms ? 1 : 2, "Error nm" + failure);
    EXPECT_EQ(log.Lines(), want);
  }
}

TEST(ConsumersTest, EmptyListRestartsTheQuietWait) {
  TempDir dir;
  WriterOptions options = Options(dir);
  options.quietWait = 10ms;
  // The large first limit keeps a store from flushing by itself, so the file can only come from
  // the flusher.
  LogWriter writer(kDumpFileName, kLargeLimit, kLargeLimit, options);
  // Declared after the writer, the jthread is destroyed first: it requests a stop and joins while
  // the writer still exists.
  std::jthread flusher([&](std::stop_token stop) { writer.AutoFlushToFile(stop); });
  ASSERT_TRUE(eventually([&] { return dir.Exists(kDumpFileName); }));
  // Now in the six-hour wait; only a store brings a flush that recreates the file.
  std::filesystem::remove(dir.path() + kDumpFileName);
  Feed(getNmMsgdump, writer, {"[]"});
  EXPECT_TRUE(eventually([&] { return dir.Exists(kDumpFileName); }));
}

TEST(ConsumersTest, ConcurrentDeliveriesStayWhole) {
  TempDir dir;
  // Every record is written on its own, so only the lock keeps deliveries together.
  LogWriter writer(kDumpFileName, 0, kLargeLimit, Options(dir));
  auto bodies = [](const std::string& prefix) {
    std::vector<std::string> out;
    for (int d = 0; d < 10; ++d) {
      std::string body = "[";
      for (int r = 0; r < 4; ++r) {
        if (r > 0) body += ",";
        // Prefix, delivery and record number make each text unique, for example nm3-1, so a match
        // below identifies exactly one delivery.
        body += R"({"t":")" + prefix + std::to_string(d) + "-" + std::to_string(r) + R"("})";
      }
      out.push_back(body + "]");
    }
    return out;
  };
  const std::vector<std::string> nm = bodies("nm");
  const std::vector<std::string> coa = bodies("coa");
  std::thread a([&] { Feed(getNmMsgdump, writer, nm); });
  std::thread b([&] { Feed(getCoaMsgdump, writer, coa); });
  a.join();
  b.join();

  // The file must be the two delivery sequences merged, each delivery in one piece.
  const std::string file = dir.Read(kDumpFileName);
  size_t at = 0, i = 0, j = 0;
  // Each step consumes the next expected delivery of either module, which also checks the order
  // within a module. A finished module yields an empty string, which must be skipped: it would
  // match anywhere without advancing, and the loop would never end.
  while (at < file.size()) {
    const std::string next = i < nm.size() ? Stored(nm[i]) : "";
    const std::string other = j < coa.size() ? Stored(coa[j]) : "";
    if (!next.empty() && file.compare(at, next.size(), next) == 0) {
      at += next.size();
      ++i;
    } else if (!other.empty() && file.compare(at, other.size(), other) == 0) {
      at += other.size();
      ++j;
    } else {
      FAIL() << "no whole delivery at byte " << at;
    }
  }
  // The loop also ends cleanly when the file is too short, so only these counts reveal missing
  // deliveries.
  EXPECT_EQ(i, nm.size());
  EXPECT_EQ(j, coa.size());
}

}  // namespace
}  // namespace vardok
