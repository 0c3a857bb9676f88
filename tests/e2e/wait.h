// Waiting for a child process with a limit, shared by the program runner and
// the substitute cluster's process handle.
#pragma once

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <thread>

namespace e2e {

// How a wait ended: the child's wait status, or nothing when `timeout` passed
// first (the child then still runs). A wait that fails for a reason other
// than an interruption (the child was reaped elsewhere) counts as an end with
// status -1 instead of spinning.
inline std::optional<int> WaitPid(pid_t pid, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto pause = std::chrono::milliseconds(1);
  while (true) {
    int status = 0;
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) return status;
    if (r < 0 && errno != EINTR) return -1;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(pause);
    if (pause < std::chrono::milliseconds(50)) pause *= 2;
  }
}

// Sends `sig`, waits up to `grace`, then kills the child outright and waits
// for that. Returns the wait status (-1 when it cannot be had).
inline int StopPid(pid_t pid, int sig, std::chrono::milliseconds grace) {
  kill(pid, sig);
  if (auto status = WaitPid(pid, grace)) return *status;
  kill(pid, SIGKILL);
  // A killed process ends at once; the limit only guards a wedged kernel.
  return WaitPid(pid, std::chrono::seconds(30)).value_or(-1);
}

// Exit status from a wait status; -1 when the child did not exit normally.
inline int ExitStatus(int wait_status) {
  return wait_status != -1 && WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
}

}  // namespace e2e
