#include "testing/service_process.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace vardok::testing {

std::string VardokBinary() { return std::string(VARDOK_BUILD_DIR) + "/tool/vardok/vardok"; }
std::string VardokDumpBinary() {
  return std::string(VARDOK_BUILD_DIR) + "/tool/vardok-dump/vardok-dump";
}
std::string BusctlBinary() { return std::string(VARDOK_BUILD_DIR) + "/tool/busctl/busctl"; }

ShellResult RunShell(const std::string& cmd) {
  ShellResult r;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  r.status = ::pclose(p);
  return r;
}

std::string RunCommand(const std::string& cmd) { return RunShell(cmd + " 2>&1").out; }

std::string Rabbitmqctl(const std::string& args) {
  return RunCommand("rabbitmqctl -q -n rabbit@localhost " + args);
}

bool BrokerQueuesEmpty(const ScopedVhost& vhost) {
  std::istringstream in(Rabbitmqctl("list_queues -p " + vhost.name() + " messages"));
  long n = 0, total = 0;
  while (in >> n) total += n;
  return total == 0;
}

ScopedVhost::ScopedVhost() {
  static std::atomic<int> counter{0};
  name_ = "vardok-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
  Rabbitmqctl("add_vhost " + name_);
  Rabbitmqctl("set_permissions -p " + name_ + " guest '.*' '.*' '.*'");
}

ScopedVhost::~ScopedVhost() { Rabbitmqctl("delete_vhost " + name_); }

std::string ScopedVhost::Uri() const { return "amqp://guest:guest@127.0.0.1:5672/" + name_; }

ServiceProcess::ServiceProcess(std::map<std::string, std::string> env)
    : ServiceProcess(std::move(env), VardokBinary()) {}

ServiceProcess::ServiceProcess(std::map<std::string, std::string> env, std::string binary)
    : env_(std::move(env)), binary_(std::move(binary)) {}

ServiceProcess::~ServiceProcess() {
  if (running()) {
    ::kill(pid_, SIGKILL);
    WaitExit(std::chrono::seconds(10));
  }
}

void ServiceProcess::Start() {
  std::vector<std::string> envStrings;
  // Sanitizer settings of the test run reach the service too.
  for (const char* keep : {"PATH", "TZ", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* v = ::getenv(keep)) envStrings.push_back(std::string(keep) + "=" + v);
  }
  // Under ThreadSanitizer races stay as fatal as the suite makes them, but the workers,
  // which the service never joins by design, are not reported when it exits.
  const char* tsan = ::getenv("TSAN_OPTIONS");
  envStrings.push_back(std::string("TSAN_OPTIONS=") + (tsan ? tsan : "") +
                       " report_thread_leaks=0");
  for (const auto& [k, v] : env_) envStrings.push_back(k + "=" + v);
  const std::string script =
      "mount --rbind \"$1\" /var/log && cd \"$2\" && exec \"$3\" >>\"$4\"stdout "
      "2>>\"$4\"stderr";
  std::vector<std::string> argv = {"unshare", "--mount", "--propagation", "private", "--",
                                   "/bin/sh", "-c",      script,          "sh",      logRoot(),
                                   workDir(), binary_,   outDir_.path()};
  exited_ = false;
  status_ = 0;
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    std::vector<char*> av;
    for (auto& a : argv) av.push_back(a.data());
    av.push_back(nullptr);
    std::vector<char*> ev;
    for (auto& e : envStrings) ev.push_back(e.data());
    ev.push_back(nullptr);
    // The test runner may block signals; the service starts with a clean mask.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execvpe("unshare", av.data(), ev.data());
    ::_exit(127);
  }
}

void ServiceProcess::Signal(int sig) {
  if (running()) ::kill(pid_, sig);
}

bool ServiceProcess::WaitExit(std::chrono::milliseconds deadline) {
  if (exited_) return true;
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (true) {
    int st = 0;
    const pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      exited_ = true;
      status_ = st;
      return true;
    }
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::string ServiceProcess::Stderr() const { return outDir_.Read("stderr"); }
std::string ServiceProcess::Stdout() const { return outDir_.Read("stdout"); }

std::vector<std::string> ServiceProcess::StderrLines() const {
  std::vector<std::string> lines;
  std::istringstream in(Stderr());
  std::string line;
  while (std::getline(in, line)) lines.push_back(line.size() >= 20 ? line.substr(20) : line);
  return lines;
}

bool ServiceProcess::WaitForLog(const std::string& text, std::chrono::milliseconds deadline) {
  return eventually([&] { return Stderr().find(text) != std::string::npos; }, deadline);
}

long ServiceProcess::RssKiB() const {
  std::istringstream in(ReadFile("/proc/" + std::to_string(pid_) + "/status"));
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

int ServiceProcess::OpenFds() const {
  std::error_code ec;
  int n = 0;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid_) + "/fd", ec), end;
       !ec && it != end; it.increment(ec)) {
    ++n;
  }
  return ec ? -1 : n;
}

}  // namespace vardok::testing
