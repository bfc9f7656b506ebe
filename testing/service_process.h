// Runs the real vardok binary for end-to-end tests: as root, in a private mount
// namespace where a scratch directory is bind-mounted (with the mounts below it, such as
// a small tmpfs on msgdump/) over /var/log, so the service's fixed paths land in the
// scratch directory. Also a private broker vhost per test.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "testing/test_support.h"

namespace vardok::testing {

// The built binaries.
std::string VardokBinary();
std::string VardokDumpBinary();
std::string BusctlBinary();

// A broker vhost made for one test (guest has every permission), deleted afterwards.
class ScopedVhost {
 public:
  ScopedVhost();
  ~ScopedVhost();
  const std::string& name() const { return name_; }
  // amqp://guest:guest@127.0.0.1:5672/<name>
  std::string Uri() const;

 private:
  std::string name_;
};

// What a shell command wrote to its standard output, and its wait status.
struct ShellResult {
  std::string out;
  int status = -1;
  bool ok() const { return status == 0; }
};
// Runs cmd with the shell as it is, redirections included.
ShellResult RunShell(const std::string& cmd);
// Runs a shell command; returns its standard output and error.
std::string RunCommand(const std::string& cmd);
// Runs rabbitmqctl against the local node; returns its output.
std::string Rabbitmqctl(const std::string& args);
// Whether every queue of the vhost is empty: what was published has been delivered.
bool BrokerQueuesEmpty(const ScopedVhost& vhost);

class ServiceProcess {
 public:
  // env: RABBITMQ, SERVICE, ID and anything else the test sets; nothing else is
  // inherited but PATH, TZ and the sanitizers' options.
  explicit ServiceProcess(std::map<std::string, std::string> env);
  // The same, running binary instead of the built vardok (an older build, for paired
  // benchmarks).
  ServiceProcess(std::map<std::string, std::string> env, std::string binary);
  ~ServiceProcess();  // kills the process if it still runs

  // The scratch directory seen by the service as /var/log (with a trailing slash) and
  // its working directory (where vnfUpTime/ is read).
  const std::string& logRoot() const { return logDir_.path(); }
  const std::string& workDir() const { return workDir_.path(); }
  std::string DumpDir() const { return logRoot() + "msgdump/"; }

  // Starts the process; after it has ended, starts it again on the same directories,
  // its standard error and output going on after the earlier run's.
  void Start();
  pid_t pid() const { return pid_; }
  void Signal(int sig);
  // Waits for the process to end; false on time-out. status() is the wait status.
  bool WaitExit(std::chrono::milliseconds deadline);
  int status() const { return status_; }
  bool running() const { return pid_ > 0 && !exited_; }
  // Whole standard error / output so far.
  std::string Stderr() const;
  std::string Stdout() const;
  // Standard error lines without their date prefix.
  std::vector<std::string> StderrLines() const;
  // Waits until some stderr line contains text.
  bool WaitForLog(const std::string& text, std::chrono::milliseconds deadline);

  // The running process's resident set (VmRSS, KiB) and its number of open file
  // descriptors; -1 when they cannot be read.
  long RssKiB() const;
  int OpenFds() const;

 private:
  std::map<std::string, std::string> env_;
  std::string binary_;
  TempDir logDir_;
  TempDir workDir_;
  TempDir outDir_;
  pid_t pid_ = -1;
  bool exited_ = false;
  int status_ = 0;
};

}  // namespace vardok::testing
