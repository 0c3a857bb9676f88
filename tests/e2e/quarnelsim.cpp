/*
 * Spawns the simulator with its output redirected into a fresh temporary directory, polls until
 * the nodes file appears, and parses that file into the lists the accessors serve. Failures are
 * left in error_ rather than thrown, so callers check ok() before using the nodes. The constructor
 * and Stop() share pid_, stopped_ and status_, which keeps the child from being waited for again
 * once it has been reaped.
 */
#include "tests/e2e/quarnelsim.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/e2e/wait.h"

extern char** environ;

namespace e2e {

namespace {

// Not run.h's ReadFile: the benchmarks build this file without run.cpp and
// its test framework.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

SimProcess::SimProcess(const std::vector<std::string>& args) {
  char dir[] = "/tmp/e2e-sim-XXXXXX";
  if (!mkdtemp(dir)) {
    error_ = "mkdtemp failed";
    return;
  }
  dir_ = dir;
  const std::string nodes_file = dir_ + "/nodes";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, (dir_ + "/out").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, (dir_ + "/err").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  std::vector<std::string> all = {QUARNELSIM_BIN, "--nodes-file", nodes_file};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers refer into the strings of `all`, which must stay alive and unmodified until
  // posix_spawn returns.
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  int rc = posix_spawn(&pid_, QUARNELSIM_BIN, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    error_ = "cannot start " + std::string(QUARNELSIM_BIN);
    // Keeps Stop() from signalling a process that was never started.
    pid_ = -1;
    return;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (!std::filesystem::exists(nodes_file)) {
    int status = 0;
    // With WNOHANG, waitpid returns 0 while the child runs; its pid means it was reaped here, so
    // stopped_ must be set before Stop() can use a pid the system may reuse.
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      stopped_ = true;
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      error_ = "quarnelsim exited early: " + err();
      return;
    }
    // The child is still running on this path; the destructor stops it.
    if (std::chrono::steady_clock::now() > deadline) {
      error_ = "quarnelsim did not get ready";
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::istringstream in(Slurp(nodes_file));
  for (std::string line; std::getline(in, line);) {
    lines_.push_back(line);
    std::istringstream f(line);
    std::string word;
    f >> word;
    // Other lines, such as "seeded ..." and "ready", are kept in lines_ only.
    if (word != "node") continue;
    SimNode n;
    f >> n.cluster >> n.index >> n.id >> n.url;
    nodes_.push_back(n);
  }
  if (lines_.empty() || lines_.back() != "ready") error_ = "the nodes file does not end with ready";
}

SimProcess::~SimProcess() {
  // Stopping first lets the check below see the complete standard error, and the directory goes
  // last because err() reads from it.
  Stop();
  if (!dir_.empty()) {
    if (stderr_check_ != nullptr) stderr_check_(err());
    std::filesystem::remove_all(dir_);
  }
}

void SimProcess::SetStderrCheck(void (*check)(const std::string& err)) { stderr_check_ = check; }

std::string SimProcess::url(const std::string& cluster, int index) const {
  for (const auto& n : nodes_) {
    if (n.cluster == cluster && n.index == index) return n.url;
  }
  return "";
}

int SimProcess::Stop() {
  if (stopped_ || pid_ <= 0) return status_;
  status_ = ExitStatus(StopPid(pid_, SIGTERM, kStopGrace));
  stopped_ = true;
  return status_;
}

std::string SimProcess::err() const { return Slurp(dir_ + "/err"); }

}  // namespace e2e
