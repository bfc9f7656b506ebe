#include "testing/test_support.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace vardok::testing {

TempDir::TempDir() {
  const char* base = ::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/vardok-test-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) {
    throw std::runtime_error("mkdtemp failed");
  }
  path_ = tmpl + "/";
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::Write(const std::string& name, const std::string& content) const {
  const std::string p = path_ + name;
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << content;
  return p;
}

std::string TempDir::Read(const std::string& name) const { return ReadFile(path_ + name); }

bool TempDir::Exists(const std::string& name) const {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::symlink_status(path_ + name, ec));
}

bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds deadline) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (true) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

struct CapturedLog::State {
  std::mutex mu;
  std::vector<std::string> lines;
  std::string out;
};

CapturedLog::CapturedLog() : state_(std::make_shared<State>()) {
  std::shared_ptr<State> s = state_;
  commonpkg::SetLogSinkForTest(
      [s](std::string_view line) {
        std::lock_guard<std::mutex> lk(s->mu);
        std::string l(line.size() > 20 ? line.substr(20) : line);
        if (!l.empty() && l.back() == '\n') l.pop_back();
        s->lines.push_back(std::move(l));
      },
      [s](std::string_view text) {
        std::lock_guard<std::mutex> lk(s->mu);
        s->out.append(text);
      });
}

CapturedLog::~CapturedLog() { commonpkg::SetLogSinkForTest(nullptr, nullptr); }

std::vector<std::string> CapturedLog::Lines() const {
  std::lock_guard<std::mutex> lk(state_->mu);
  return state_->lines;
}

std::string CapturedLog::Stdout() const {
  std::lock_guard<std::mutex> lk(state_->mu);
  return state_->out;
}

std::string BrokerUri() {
  const char* v = ::getenv("VARDOK_TEST_AMQP");
  return v && *v ? v : "amqp://guest:guest@127.0.0.1:5672/";
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string LargeDumpBody(size_t n, int seed) {
  std::string body = "[";
  for (int i = 0; body.size() < n; ++i) {
    if (i > 0) body += ',';
    body += R"({"t":"tid-)" + std::to_string(seed) + "-" + std::to_string(i) +
            R"(","tm":"1740816000123456789","fr":5,"to":2,"pc":1,"ms":{"user":"user)" +
            std::to_string(i) +
            R"(@example.net","ip":"10.1.2.3","octets":[1,2,3,4],"session":{"id":)" +
            std::to_string(i) + R"(,"state":"up","tags":["a","b"],"ok":true,"nil":null}}})";
  }
  return body + "]";
}

}  // namespace vardok::testing
