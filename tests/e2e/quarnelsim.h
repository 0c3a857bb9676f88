// Runs quarnelsim as a child process for end-to-end tests: started with the
// given arguments, ready once it has written its node lines, stopped by its
// process id.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace e2e {

struct SimNode {
  std::string cluster;
  int index = 0;
  std::string id;
  std::string url;
};

class SimProcess {
 public:
  // Starts QUARNELSIM_BIN with `args` (and a --nodes-file of its own) and
  // waits until it is ready. On failure `ok()` is false and `error()` says why.
  explicit SimProcess(const std::vector<std::string>& args);
  ~SimProcess();
  SimProcess(const SimProcess&) = delete;
  SimProcess& operator=(const SimProcess&) = delete;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  pid_t pid() const { return pid_; }

  const std::vector<SimNode>& nodes() const { return nodes_; }
  // The URL of node `index` of `cluster`, or "" when there is none.
  std::string url(const std::string& cluster, int index = 0) const;
  // Every line the program wrote to its nodes file ("node ...", "seeded ...",
  // "ready").
  const std::vector<std::string>& lines() const { return lines_; }

  // Sends SIGTERM and waits up to kStopGrace, then SIGKILL; returns the exit
  // status (-1 when it did not exit normally, so also after the kill). Later
  // calls return the same status.
  int Stop();
  static constexpr std::chrono::seconds kStopGrace{20};
  // What the program wrote to standard error so far.
  std::string err() const;

  // Called with what each program wrote to standard error once it has been
  // stopped; none by default. The end-to-end tests look for sanitizer
  // reports in it.
  static void SetStderrCheck(void (*check)(const std::string& err));

 private:
  pid_t pid_ = -1;
  int status_ = -1;
  bool stopped_ = false;
  std::string dir_;
  std::string error_;
  std::vector<SimNode> nodes_;
  std::vector<std::string> lines_;
  static inline void (*stderr_check_)(const std::string& err) = nullptr;
};

}  // namespace e2e
