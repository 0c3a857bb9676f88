/*
 * Starts programs with posix_spawn, sends their standard output and error to temporary files, and
 * turns their wait status into a RunResult. Child carries one process from start to reaping:
 * polling and the final wait both record the status in wait_status_ and done_, so the process is
 * waited for once. The files stay until the destructor, which lets a test read output while the
 * program runs. Run is a Child that is waited for at once.
 */
#include "tests/e2e/run.h"

#include <gtest/gtest.h>

#include "tests/e2e/quarnelsim.h"
#include "tests/e2e/wait.h"
#include "tests/loopback_port.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include <fmt/format.h>

extern char** environ;

namespace e2e {
namespace {

// The inherited environment with `changes` applied, in a stable order.
std::vector<std::string> Environment(const EnvChanges& changes) {
  // The map sorts by name and keeps one value for each. Entries split at the first '=', so "A=x=1"
  // sets A to "x=1". Changes apply in order, a later one overriding an earlier one.
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    size_t eq = entry.find('=');
    if (eq != std::string_view::npos) env[std::string(entry.substr(0, eq))] = std::string(entry.substr(eq + 1));
  }
  for (const std::string& c : changes) {
    size_t eq = c.find('=');
    if (eq == std::string::npos) {
      env.erase(c);
    } else {
      env[c.substr(0, eq)] = c.substr(eq + 1);
    }
  }
  std::vector<std::string> out;
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

// The substitute cluster's reports fail the test that ran it, too.
[[maybe_unused]] const bool kSimChecked = [] {
  // Registered by the initializer of a constant nobody reads, so that no test has to install the
  // check itself.
  SimProcess::SetStderrCheck([](const std::string& err) { ExpectNoSanitizerReport(QUARNELSIM_BIN, err); });
  return true;
}();

}  // namespace

Child::Child(const std::string& program, const std::vector<std::string>& args, const EnvChanges& env)
    : program_(program) {
  // mkstemp writes the final name into the array, so the path is stored only after the call
  // succeeds. Storing it at once lets the destructor remove the first file even when the second
  // cannot be created.
  char outPath[] = "/tmp/e2e-out-XXXXXX";
  char errPath[] = "/tmp/e2e-err-XXXXXX";
  int outFd = mkstemp(outPath);
  if (outFd >= 0) out_path_ = outPath;
  int errFd = outFd >= 0 ? mkstemp(errPath) : -1;
  if (errFd >= 0) err_path_ = errPath;
  if (outFd < 0 || errFd < 0) {
    // The message is built before close(), which may change errno.
    error_ = fmt::format("cannot create an output file in /tmp: {}", std::strerror(errno));
    if (outFd >= 0) close(outFd);
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, outFd, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, errFd, STDERR_FILENO);
  // A program that reads standard input gets end of file instead of waiting on the terminal of the
  // test.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // envp only points into these strings, so envText must stay unchanged until posix_spawn returns.
  std::vector<std::string> envText = Environment(env);
  std::vector<char*> envp;
  for (auto& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);
  // posix_spawn returns the error number instead of setting errno. Setting pid_ back to -1 makes
  // ok() false and keeps Kill and the destructor from signalling anything.
  if (int rc = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data()); rc != 0) {
    pid_ = -1;
    error_ = fmt::format("cannot start {}: {}", program, std::strerror(rc));
  }
  posix_spawn_file_actions_destroy(&actions);
  close(outFd);
  close(errFd);
}

Child::~Child() {
  // A process already reaped is not signalled, as its id may belong to another by now. Wait reaps
  // the killed one and still checks its error output, so the files are removed only afterwards.
  if (pid_ > 0 && !done_) {
    ::kill(pid_, SIGKILL);
    Wait();
  }
  if (!out_path_.empty()) unlink(out_path_.c_str());
  if (!err_path_.empty()) unlink(err_path_.c_str());
}

std::string Child::out() const { return out_path_.empty() ? std::string() : ReadFile(out_path_); }

// Polls without blocking. A program that never started counts as exited, which ends WaitForOutput
// early.
bool Child::Exited() {
  if (done_ || pid_ <= 0) return true;
  if (auto status = WaitPid(pid_, std::chrono::milliseconds(0))) {
    wait_status_ = *status;
    done_ = true;
  }
  return done_;
}

bool Child::WaitForOutput(const std::function<bool(const std::string&)>& ready, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    if (ready(out())) return true;
    // The output is read once more because the program may have written its last lines between the
    // check above and its exit.
    if (Exited() || std::chrono::steady_clock::now() > deadline) return ready(out());
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void Child::Kill(int sig) {
  if (pid_ > 0 && !done_) ::kill(pid_, sig);
}

RunResult Child::Wait(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) {
    // A failed start is reported by the first Wait only: afterwards result_.err is filled. The
    // status stays -1.
    if (!error_.empty() && result_.err.empty()) {
      ADD_FAILURE() << error_;
      result_.err = error_;
    }
    return result_;
  }
  if (!done_) {
    if (auto status = WaitPid(pid_, timeout)) {
      wait_status_ = *status;
    } else {
      // ADD_FAILURE does not end the function, so the program is still killed and its output so
      // far collected.
      ADD_FAILURE() << program_ << " still ran after " << timeout.count() << " ms; killed";
      wait_status_ = StopPid(pid_, SIGKILL, std::chrono::seconds(0));
    }
    done_ = true;
  }
  result_.status = ExitStatus(wait_status_);
  // A program ended by SIGKILL gives signal 9; one that catches SIGINT and exits with 130 gives
  // signal 0.
  result_.signal = wait_status_ != -1 && WIFSIGNALED(wait_status_) ? WTERMSIG(wait_status_) : 0;
  result_.out = ReadFile(out_path_);
  result_.err = ReadFile(err_path_);
  // Repeated calls read the files again but must not report the same failure twice.
  if (!checked_) {
    checked_ = true;
    ExpectNoSanitizerReport(program_, result_.err);
  }
  return result_;
}

RunResult Run(const std::string& program, const std::vector<std::string>& args, const EnvChanges& env,
              std::chrono::milliseconds timeout) {
  Child c(program, args, env);
  return c.Wait(timeout);
}

std::string ReadFile(const std::string& path) {
  // If the file cannot be opened nothing is inserted and the result is empty, just as for an empty
  // file.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string TempDir(const std::string& name) {
  // The process id keeps test programs running side by side apart. Within one process, a second
  // call with the same name empties the first directory.
  auto dir = std::filesystem::temp_directory_path() / (name + "-" + std::to_string(getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir.string();
}

EnvChanges FastSleep(double scale) {
  // An environment change replaces the whole variable, so inherited LD_PRELOAD and ASAN_OPTIONS
  // values are joined in here rather than lost.
  std::string preload = FAST_SLEEP_LIB;
  if (const char* p = std::getenv("LD_PRELOAD"); p != nullptr && *p != '\0') preload += std::string(":") + p;
  // The library comes before a sanitizer's runtime in the load order, which
  // AddressSanitizer would otherwise refuse.
  std::string asan = "verify_asan_link_order=0";
  if (const char* a = std::getenv("ASAN_OPTIONS"); a != nullptr && *a != '\0') asan = std::string(a) + ":" + asan;
  return {"LD_PRELOAD=" + preload, fmt::format("E2E_SLEEP_SCALE={}", scale), "ASAN_OPTIONS=" + asan};
}

void ExpectNoSanitizerReport(const std::string& program, const std::string& err) {
  // A plain text match anywhere in the output, so a program that prints these words itself fails
  // the test as well.
  if (err.find("Sanitizer") != std::string::npos || err.find("runtime error:") != std::string::npos) {
    ADD_FAILURE() << program << " reported:\n" << err;
  }
}

int FreePort() { return testing_ports::UnusedLoopbackPort(); }

}  // namespace e2e
