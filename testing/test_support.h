// Helpers shared by the tests: scratch directories, waiting with a deadline, the
// local broker's address and the built binaries.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/plain_log.h"

namespace vardok::testing {

// Whether this build runs under AddressSanitizer or ThreadSanitizer, whose memory and
// speed make rate and memory bounds meaningless.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif
#else
inline constexpr bool kSanitized = false;
#endif

// A fresh directory under $TMPDIR, removed with its contents on destruction.
// path() ends with a slash, like the service's own directory constants.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // Creates (or truncates) path()+name holding content; returns the full path.
  std::string Write(const std::string& name, const std::string& content) const;
  std::string Touch(const std::string& name) const { return Write(name, ""); }
  std::string Read(const std::string& name) const;
  bool Exists(const std::string& name) const;

 private:
  std::string path_;
};

// Polls pred every few milliseconds until it holds or the deadline passes.
bool eventually(const std::function<bool()>& pred,
                std::chrono::milliseconds deadline = std::chrono::seconds(5));

// Collects the plain log and standard output while alive (restores them after).
class CapturedLog {
 public:
  CapturedLog();
  ~CapturedLog();
  // Lines of the plain log with the date prefix cut off and the line feed removed.
  std::vector<std::string> Lines() const;
  std::string Stdout() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// The local test broker: $VARDOK_TEST_AMQP or amqp://guest:guest@127.0.0.1:5672/.
std::string BrokerUri();

// Reads a whole file; empty when it cannot be read.
std::string ReadFile(const std::string& path);

// A message-dump body (a JSON array) of records of about 300 bytes each, n bytes in all;
// seed makes the transaction ids differ between bodies.
std::string LargeDumpBody(size_t n, int seed);

}  // namespace vardok::testing
