// Runs a program and collects what it printed.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace e2e {

struct RunResult {
  int status = -1;  // exit status, or -1 when the program did not exit normally
  int signal = 0;   // the signal that ended it, if one did
  std::string out;
  std::string err;
};

// Environment changes for a child: "NAME=value" sets NAME, a bare "NAME"
// removes it; everything else is inherited.
using EnvChanges = std::vector<std::string>;

// How long Run and Child::Wait let a program run before they fail the test
// and kill it.
inline constexpr std::chrono::seconds kRunTimeout{240};

// Runs `program` with `args` (no shell), waits for it up to `timeout`, returns
// its exit status and both output streams. A program still running then is
// killed (SIGKILL) and fails the test.
RunResult Run(const std::string& program, const std::vector<std::string>& args, const EnvChanges& env = {},
              std::chrono::milliseconds timeout = kRunTimeout);

// A program running in the background, its output collected in files that
// can be read while it runs. The destructor kills it (by its process id) if it
// is still running.
class Child {
 public:
  Child(const std::string& program, const std::vector<std::string>& args, const EnvChanges& env = {});
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // False when the program could not be started (error() says why).
  bool ok() const { return pid_ > 0; }
  const std::string& error() const { return error_; }
  pid_t pid() const { return pid_; }
  // What the program wrote to standard output so far.
  std::string out() const;
  // Waits until `ready(out())` holds (true), the program exits or `timeout`
  // passes (false).
  bool WaitForOutput(const std::function<bool(const std::string&)>& ready, std::chrono::milliseconds timeout);
  // Sends `sig` to the program.
  void Kill(int sig);
  // Waits for the program to end, up to `timeout`; then it fails the test and
  // kills the program. Later calls return the same result.
  RunResult Wait(std::chrono::milliseconds timeout = kRunTimeout);

 private:
  bool Exited();

  std::string program_;
  pid_t pid_ = -1;
  bool done_ = false;
  bool checked_ = false;
  int wait_status_ = 0;
  std::string out_path_, err_path_;
  std::string error_;
  RunResult result_;
};

// Environment changes that make every pause of a child (its retry pauses
// among them) last `scale` times as long, so that tests can run through many
// retries quickly.
EnvChanges FastSleep(double scale);

// What the file at `path` holds ("" when it cannot be read).
std::string ReadFile(const std::string& path);

// A new, empty directory `name`-<process id> under the system's temporary
// directory (one left by an earlier run of that name is removed first).
std::string TempDir(const std::string& name);

// A port on 127.0.0.1 that was free a moment ago (bound, then released).
int FreePort();

// Fails the running test when `err`, what `program` wrote to standard error,
// holds a sanitizer report (programs built with a sanitizer). Child::Wait,
// and so Run, checks every program it runs.
void ExpectNoSanitizerReport(const std::string& program, const std::string& err);

}  // namespace e2e
