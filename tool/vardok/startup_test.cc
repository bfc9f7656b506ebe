#include "tool/vardok/startup.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "gtest/gtest.h"
#include "testing/config_standin.h"
#include "testing/service_process.h"

namespace vardok {
namespace {

using namespace std::chrono_literals;
using testing::ConfigStandIn;
using testing::ScopedVhost;
using testing::ServiceProcess;
using testing::TempDir;

constexpr char kAnswer[] =
    R"({"intervals-in-minutes-to-compress":360,"max-buff-size":500,"max-file-size":300})";

mode_t modeOf(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return static_cast<mode_t>(-1);
  return st.st_mode & 07777;
}

TEST(EnsureDirTest, CreatesMissingDirectoryAndParentsWithNoPermissionBits) {
  TempDir dir;
  const std::string target = dir.path() + "a/b/msgdump/";
  ASSERT_TRUE(ensureDir(target).ok());
  EXPECT_EQ(modeOf(dir.path() + "a"), 0u);
  EXPECT_EQ(modeOf(dir.path() + "a/b"), 0u);
  EXPECT_EQ(modeOf(target), 0u);
}

TEST(EnsureDirTest, LeavesAnExistingDirectoryAlone) {
  TempDir dir;
  ASSERT_EQ(::mkdir((dir.path() + "d").c_str(), 0750), 0);
  ASSERT_TRUE(ensureDir(dir.path() + "d/").ok());
  EXPECT_EQ(modeOf(dir.path() + "d"), 0750u);
}

TEST(EnsureDirTest, FailsWhereAFileStandsInThePath) {
  TempDir dir;
  dir.Touch("file");
  const commonpkg::Error direct = ensureDir(dir.path() + "file/");
  EXPECT_EQ(direct.text(), "mkdir " + dir.path() + "file/: Not a directory");
  EXPECT_FALSE(ensureDir(dir.path() + "file/sub/").ok());
}

TEST(LockDirTest, OneHolderAtATimeAndNoFileMade) {
  TempDir dir;
  auto first = lockDir(dir.path());
  ASSERT_TRUE(first.ok()) << first.error().text();
  const auto second = lockDir(dir.path());
  EXPECT_EQ(second.error().text(), "another instance is using it");
  first.value().reset();
  EXPECT_TRUE(lockDir(dir.path()).ok());
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
  EXPECT_EQ(lockDir(dir.path() + "missing/").error().text(),
            "open " + dir.path() + "missing/: No such file or directory");
}

// Lines of the service's log that end the process, and its exit status.
struct Ended {
  std::vector<std::string> lines;
  int exitCode;
};

Ended waitEnd(ServiceProcess& svc, std::chrono::milliseconds deadline) {
  if (!svc.WaitExit(deadline)) {
    svc.Signal(SIGKILL);
    svc.WaitExit(5s);
    ADD_FAILURE() << "service did not exit; stderr:\n" << svc.Stderr();
    return {svc.StderrLines(), -1};
  }
  const int code = WIFEXITED(svc.status()) ? WEXITSTATUS(svc.status()) : -1;
  return {svc.StderrLines(), code};
}

// A TCP port that accepts connections and closes them at once, counting them: a broker
// that cannot be reached for AMQP.
class ClosingListener {
 public:
  ClosingListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "listener: " << std::strerror(errno);
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      while (true) {
        const int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;  // shut down
        ++accepted_;
        ::close(c);
      }
    });
  }
  ~ClosingListener() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  int port() const { return port_; }
  int accepted() const { return accepted_.load(); }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

TEST(ServiceEndToEnd, UnreachableBrokerGetsFiveAttemptsThenOneLineAndExitOne) {
  ClosingListener broker;
  ServiceProcess svc(
      {{"RABBITMQ", "amqp://guest:s3cret@127.0.0.1:" + std::to_string(broker.port()) + "/"},
       {"SERVICE", "x"}});
  const auto start = std::chrono::steady_clock::now();
  svc.Start();
  const Ended end = waitEnd(svc, 40s);
  EXPECT_EQ(end.exitCode, 1);
  EXPECT_EQ(broker.accepted(), 5);
  ASSERT_EQ(end.lines.size(), 1u) << svc.Stderr();
  EXPECT_EQ(end.lines[0].rfind("Failed to connect AMQP server. Error: dial 127.0.0.1:", 0), 0u)
      << end.lines[0];
  EXPECT_EQ(svc.Stderr().find("s3cret"), std::string::npos);
  // Each of the five attempts is followed by its 2 s wait, the last one included.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 10s);
}

TEST(ServiceEndToEnd, StartsWithTopologyAndCreatesDumpDirectoryWithModeZero) {
  ScopedVhost vhost;
  ConfigStandIn cm(vhost.Uri(), kAnswer);
  ServiceProcess svc({{"RABBITMQ", vhost.Uri()}, {"SERVICE", "vardok"}, {"ID", "7"}});
  svc.Start();
  ASSERT_TRUE(testing::eventually([&] { return modeOf(svc.DumpDir()) == 0; }, 20s)) << svc.Stderr();
  EXPECT_EQ(cm.requests(), 1);
  EXPECT_NE(cm.lastRequest().find(R"("VnfName":"vardok7","VnfType":"Vardok")"), std::string::npos);
  const std::regex bindLine(
      "Queue 'amq\\.gen-[^']+' bind with exchange '(exgeDrovn|exgeDrovnDirect)'");
  int binds = 0;
  for (const std::string& line : svc.StderrLines()) {
    EXPECT_TRUE(std::regex_match(line, bindLine)) << line;
    ++binds;
  }
  EXPECT_EQ(binds, 11);
  const std::string queues =
      testing::Rabbitmqctl("list_queues -p " + vhost.name() + " name exclusive arguments");
  EXPECT_NE(queues.find("x-message-ttl"), std::string::npos) << queues;
}

TEST(ServiceEndToEnd, ConnectionClosedByBrokerEndsTheProcess) {
  ScopedVhost vhost;
  auto cm = std::make_unique<ConfigStandIn>(vhost.Uri(), kAnswer);
  ServiceProcess svc({{"RABBITMQ", vhost.Uri()}, {"SERVICE", "vardok"}, {"ID", "8"}});
  svc.Start();
  ASSERT_TRUE(testing::eventually([&] { return modeOf(svc.DumpDir()) == 0; }, 20s));
  cm.reset();  // leaves the service's connection as the only one in the vhost
  std::string target;
  ASSERT_TRUE(testing::eventually(
      [&] {
        std::istringstream in(testing::Rabbitmqctl("list_connections pid vhost"));
        std::string pid, vh;
        int found = 0;
        while (in >> pid >> vh) {
          if (vh == vhost.name()) {
            target = pid;
            ++found;
          }
        }
        return found == 1;
      },
      10s));
  testing::Rabbitmqctl("close_connection '" + target + "' 'test close'");
  const Ended end = waitEnd(svc, 15s);
  EXPECT_EQ(end.exitCode, 1);
  ASSERT_FALSE(end.lines.empty());
  EXPECT_EQ(end.lines.back(),
            "AMQP Connection closed, Error: Exception (320) Reason: \"CONNECTION_FORCED - test "
            "close\"");
}

TEST(ServiceEndToEnd, ConflictingExchangeIsFatal) {
  ScopedVhost vhost;
  {
    auto conn = commonpkg::Connection::Dial(vhost.Uri());
    ASSERT_TRUE(conn.ok()) << conn.error().text();
    auto ch = conn.value()->OpenChannel();
    ASSERT_TRUE(ch.ok());
    ASSERT_TRUE(commonpkg::Exchangedeclare(*ch.value(), "exgeDrovnDirect", "fanout").ok());
  }
  ServiceProcess svc({{"RABBITMQ", vhost.Uri()}, {"SERVICE", "vardok"}});
  svc.Start();
  const Ended end = waitEnd(svc, 20s);
  EXPECT_EQ(end.exitCode, 1);
  ASSERT_EQ(end.lines.size(), 1u) << svc.Stderr();
  EXPECT_EQ(end.lines[0].rfind("Failed to declare exchange 'exgeDrovnDirect'. Error: Exception "
                               "(406) Reason: \"PRECONDITION_FAILED - inequivalent arg 'type'",
                               0),
            0u)
      << end.lines[0];
}

TEST(ServiceEndToEnd, ChannelClosedByBrokerEndsTheProcess) {
  // No exgeCm in this vhost: the configuration request makes the broker close the channel.
  ScopedVhost vhost;
  ServiceProcess svc({{"RABBITMQ", vhost.Uri()}, {"SERVICE", "vardok"}});
  svc.Start();
  const Ended end = waitEnd(svc, 20s);
  EXPECT_EQ(end.exitCode, 1);
  ASSERT_FALSE(end.lines.empty());
  EXPECT_EQ(end.lines.back(),
            "AMQP Channel closed, Error: Exception (404) Reason: \"NOT_FOUND - "
            "no exchange 'exgeCm' in vhost '" +
                vhost.name() + "'\"");
}

TEST(ServiceEndToEnd, SecondInstanceOnTheSameDumpDirectoryExits) {
  // An operator's test run beside the unit: both see one dump directory. May be lost:
  // nothing of the first's; the second stores nothing and makes no file there.
  ScopedVhost vhost;
  ConfigStandIn cm(vhost.Uri(), R"({"max-buff-size":1,"max-file-size":300})");
  ServiceProcess first({{"RABBITMQ", vhost.Uri()}, {"SERVICE", "vardok"}, {"ID", "1"}});
  ServiceProcess second({{"RABBITMQ", vhost.Uri()}, {"SERVICE", "vardok"}, {"ID", "2"}});
  ASSERT_EQ(::mkdir(first.DumpDir().c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(second.DumpDir().c_str(), 0700), 0);
  ASSERT_EQ(::mount(first.DumpDir().c_str(), second.DumpDir().c_str(), nullptr, MS_BIND, nullptr),
            0)
      << std::strerror(errno);
  struct Unmount {
    std::string dir;
    ~Unmount() { ::umount2(dir.c_str(), MNT_DETACH); }
  } unmount{second.DumpDir()};

  first.Start();
  auto conn = commonpkg::Connection::Dial(vhost.Uri());
  ASSERT_TRUE(conn.ok()) << conn.error().text();
  auto ch = conn.value()->OpenChannel();
  ASSERT_TRUE(ch.ok());
  const std::string dump = first.DumpDir() + "msgdump.bin";
  // The first instance runs its writer: it has taken the lock.
  ASSERT_TRUE(testing::eventually(
      [&] {
        (void)commonpkg::Publish(*ch.value(), "exgeDrovnDirect", "MD_1",
                                 R"([{"t":"one","tm":"1","fr":1,"to":2,"pc":0}])");
        return std::filesystem::exists(dump);
      },
      30s))
      << first.Stderr();

  second.Start();
  const Ended end = waitEnd(second, 30s);
  EXPECT_EQ(end.exitCode, 1);
  ASSERT_FALSE(end.lines.empty());
  EXPECT_EQ(end.lines.back(),
            "Failed to lock directory('/var/log/msgdump/'): another instance is using it");
  EXPECT_TRUE(first.running());
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(first.DumpDir())) {
    names.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(names, std::vector<std::string>{"msgdump.bin"});
}

TEST(ServiceEndToEnd, DumpPathThatIsAFileFailsAfterThreeAttempts) {
  ScopedVhost vhost;
  ConfigStandIn cm(vhost.Uri(), kAnswer);
  ServiceProcess svc({{"RABBITMQ", vhost.Uri()}, {"SERVICE", "vardok"}});
  // /var/log/msgdump is a regular file inside the service's namespace.
  std::ofstream(svc.logRoot() + "msgdump") << "x";
  svc.Start();
  const Ended end = waitEnd(svc, 30s);
  EXPECT_EQ(end.exitCode, 1);
  std::vector<std::string> tail(end.lines.end() - std::min<size_t>(4, end.lines.size()),
                                end.lines.end());
  const std::string fail =
      "Directory(/var/log/msgdump/) creation failed with error: mkdir /var/log/msgdump/: Not a "
      "directory";
  EXPECT_EQ(tail, (std::vector<std::string>{fail, fail, fail,
                                            "Failed to create directory('/var/log/msgdump/')"}));
}

}  // namespace
}  // namespace vardok

namespace vardok {
namespace {

// Counts non-overlapping occurrences of needle in haystack.
size_t countOf(const std::string& haystack, const std::string& needle) {
  size_t n = 0;
  for (size_t at = haystack.find(needle); at != std::string::npos;
       at = haystack.find(needle, at + needle.size())) {
    ++n;
  }
  return n;
}

std::string dumpFiles(const std::string& dir) {
  std::string all;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.path().filename().string().rfind("msgdump.bin", 0) == 0) {
      all += testing::ReadFile(entry.path().string());
    }
  }
  return all;
}

TEST(ServiceEndToEnd, StopBySigtermStoresEverythingReceived) {
  ScopedVhost vhost;
  // A large buffer: nothing reaches the file before the stop unless the stop writes it.
  ConfigStandIn cm(vhost.Uri(), R"({"max-buff-size":50000,"max-file-size":300})");
  ServiceProcess svc({{"RABBITMQ", vhost.Uri()}, {"SERVICE", "vardok"}, {"ID", "9"}});
  svc.Start();
  ASSERT_TRUE(testing::eventually([&] { return modeOf(svc.DumpDir()) == 0; }, 20s)) << svc.Stderr();

  auto conn = commonpkg::Connection::Dial(vhost.Uri());
  ASSERT_TRUE(conn.ok()) << conn.error().text();
  auto ch = conn.value()->OpenChannel();
  ASSERT_TRUE(ch.ok());
  constexpr int kDeliveries = 400;
  for (int i = 0; i < kDeliveries; ++i) {
    std::string body = "[";
    for (int r = 0; r < 5; ++r) {
      if (r > 0) body += ",";
      body += R"({"t":"stop-)" + std::to_string(i * 5 + r) +
              R"(-x","tm":"1","fr":1,"to":2,"pc":0,"ms":{"n":)" + std::to_string(i) + "}}";
    }
    body += "]";
    const std::string key = "MD_" + std::to_string(1 + i % 8);
    ASSERT_TRUE(commonpkg::Publish(*ch.value(), "exgeDrovnDirect", key, body).ok());
  }
  // Every message has left the broker's queues: the service holds them all.
  ASSERT_TRUE(testing::eventually([&] { return testing::BrokerQueuesEmpty(vhost); }, 20s));
  svc.Signal(SIGTERM);
  ASSERT_TRUE(svc.WaitExit(10s));
  EXPECT_TRUE(WIFSIGNALED(svc.status()) && WTERMSIG(svc.status()) == SIGTERM) << svc.status();
  const std::string stored = dumpFiles(svc.DumpDir());
  int missing = 0;
  for (int i = 0; i < kDeliveries * 5; ++i) {
    if (countOf(stored, "stop-" + std::to_string(i) + "-x") != 1) ++missing;
  }
  EXPECT_EQ(missing, 0) << svc.Stderr();
}

}  // namespace
}  // namespace vardok
