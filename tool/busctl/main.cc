// busctl: declares exchanges and publishes messages on the broker named by $RABBITMQ
// (default amqp://guest:guest@127.0.0.1:5672/). Used by the run script, tests and
// benchmarks. It never prints the URI, which may hold a password.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/bus.h"

namespace {

constexpr char kDefaultUri[] = "amqp://guest:guest@127.0.0.1:5672/";

constexpr char kUsage[] =
    "usage: busctl declare-exchange NAME KIND\n"
    "       busctl publish EXCHANGE KEY BODY [--reply-to Q] [--correlation-id ID]"
    " [--content-type T]\n"
    "The broker URI comes from $RABBITMQ. publish sends content type \"text/plain\"\n"
    "unless --content-type says otherwise, and the other properties only when given.\n";

int usage() {
  std::fputs(kUsage, stderr);
  return 2;
}

int fail(std::string_view what, const commonpkg::Error& err) {
  std::fprintf(stderr, "busctl: %.*s: %s\n", static_cast<int>(what.size()), what.data(),
               err.text().c_str());
  return 1;
}

int run(const std::vector<std::string>& args) {
  if (args.empty()) return usage();
  const std::string& command = args[0];
  commonpkg::PublishProperties properties;
  properties.contentType = "text/plain";
  if (command == "declare-exchange") {
    if (args.size() != 3) return usage();
  } else if (command == "publish") {
    if (args.size() < 4 || (args.size() - 4) % 2 != 0) return usage();
    for (size_t i = 4; i < args.size(); i += 2) {
      const std::string& flag = args[i];
      const std::string& value = args[i + 1];
      if (flag == "--reply-to") {
        properties.replyTo = value;
      } else if (flag == "--correlation-id") {
        properties.correlationId = value;
      } else if (flag == "--content-type") {
        properties.contentType = value;
      } else {
        return usage();
      }
    }
  } else {
    return usage();
  }

  const char* env = std::getenv("RABBITMQ");
  const std::string uri = env && *env ? env : kDefaultUri;
  auto conn = commonpkg::Connection::Dial(uri);
  if (!conn.ok()) return fail("connect", conn.error());
  auto ch = conn.value()->OpenChannel();
  if (!ch.ok()) return fail("open channel", ch.error());
  commonpkg::Channel& channel = *ch.value();

  if (command == "declare-exchange") {
    if (commonpkg::Error err = commonpkg::Exchangedeclare(channel, args[1], args[2]); !err.ok()) {
      return fail("declare exchange '" + args[1] + "'", err);
    }
    return 0;
  }
  if (commonpkg::Error err = channel.PublishWithProperties(args[1], args[2], properties, args[3]);
      !err.ok()) {
    return fail("publish", err);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return run(args);
}
