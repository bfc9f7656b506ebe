#include "common/bus_dial.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "common/bus.h"
#include "common/bus_fixture.h"
#include "gtest/gtest.h"
#include "testing/tcp_proxy.h"
#include "testing/test_support.h"

namespace commonpkg {
namespace {

using std::chrono::milliseconds;
using vardok::testing::FreePort;
using vardok::testing::HaveTool;
using vardok::testing::shell;
using vardok::testing::TcpProxy;
using vardok::testing::TempDir;

TEST(BusDialTest, EmptyVhostIsTheRootVhost) {
  for (const char* uri : {"amqp://guest:guest@127.0.0.1:5672/", "amqp://guest:guest@127.0.0.1:5672",
                          "amqp://guest:guest@127.0.0.1:5672/%2f"}) {
    SCOPED_TRACE(uri);
    auto conn = Connection::Dial(uri);
    ASSERT_TRUE(conn.ok()) << conn.error().text();
    auto ch = conn.value()->OpenChannel();
    ASSERT_TRUE(ch.ok()) << ch.error().text();
    EXPECT_TRUE(Queuedeclare(*ch.value(), "", true).ok());
    EXPECT_EQ(conn.value()->OpenChannel().error().text(), "channel already opened");
  }
}

TEST(BusDialTest, FailuresNameTheBrokerButNotThePassword) {
  const std::string closed = std::to_string(FreePort());
  // Accepts connections in the kernel but never speaks.
  const int silent = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(silent, 4), 0);
  ASSERT_EQ(::getsockname(silent, reinterpret_cast<sockaddr*>(&a), &len), 0);
  const std::string silentPort = std::to_string(ntohs(a.sin_port));

  struct Case {
    std::string uri;
    std::string want;
  };
  const Case cases[] = {
      {"amqp://guest:Pa55word@127.0.0.1:" + closed + "/",
       "dial 127.0.0.1:" + closed + ": Connection refused"},
      {"amqp://guest:Pa55word@127.0.0.1:" + silentPort + "/",
       "dial 127.0.0.1:" + silentPort + ": request timed out"},
      {"amqp://guest:Pa55word@127.0.0.1:5672/",
       "dial 127.0.0.1:5672: Exception (403) Reason: \"ACCESS_REFUSED - Login was refused using "
       "authentication mechanism PLAIN. For details see the broker logfile.\""},
      {"amqp://guest:guest@127.0.0.1:5672/Pa55word",
       "dial 127.0.0.1:5672: Exception (530) Reason: \"NOT_ALLOWED - vhost Pa55word not found\""},
      {"amqp://guest:Pa55word@127.0.0.1:5672/?heartbeat=10",
       "dial: cannot parse the broker URI: could not parse AMQP URL"},
      {"http://guest:Pa55word@127.0.0.1/",
       "dial: cannot parse the broker URI: could not parse AMQP URL"},
  };
  ConnectOptions options;
  options.timeout = milliseconds(300);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri);
    auto conn = Connection::Dial(c.uri, options);
    ASSERT_FALSE(conn.ok());
    EXPECT_EQ(conn.error().text(), c.want);
  }
  ::close(silent);
}

TEST(BusDialTest, AmqpsVerifiesTheBrokerCertificate) {
  ASSERT_TRUE(HaveTool("socat") && HaveTool("openssl"))
      << "socat or openssl is missing: scripts/deps.sh installs them";
  TempDir dir;
  const std::string d = dir.path();
  const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes ";
  ASSERT_TRUE(shell("cd " + d + " && openssl req -x509" + ec +
                    "-keyout ca.key -out ca.pem -days 1 -subj /CN=vardok-test-ca"));
  ASSERT_TRUE(shell("cd " + d + " && openssl req" + ec +
                    "-keyout server.key -out server.csr -subj /CN=localhost"));
  dir.Write("ext.cnf", "subjectAltName=DNS:localhost\n");
  ASSERT_TRUE(shell("cd " + d +
                    " && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key "
                    "-CAcreateserial -out server.pem -days 1 -extfile ext.cnf"));
  TcpProxy terminator("OPENSSL-LISTEN",
                      "verify=0,cert=" + d + "server.pem,key=" + d + "server.key");
  ASSERT_TRUE(terminator.Start());
  const int port = terminator.port();
  const std::string uri = "amqps://guest:guest@localhost:" + std::to_string(port) + "/";

  ConnectOptions trusted;
  trusted.caCertFile = d + "ca.pem";
  auto conn = Connection::Dial(uri, trusted);
  ASSERT_TRUE(conn.ok()) << conn.error().text();
  auto ch = conn.value()->OpenChannel();
  ASSERT_TRUE(ch.ok()) << ch.error().text();
  EXPECT_TRUE(Queuedeclare(*ch.value(), "", true).ok());

  auto untrusted = Connection::Dial(uri);
  ASSERT_FALSE(untrusted.ok());
  EXPECT_EQ(untrusted.error().text(),
            "dial localhost:" + std::to_string(port) + ": SSL peer cert verification failed");
}

}  // namespace
}  // namespace commonpkg
