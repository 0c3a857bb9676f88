// Runs a program and collects what it printed.
#pragma once

#include <string>
#include <vector>

namespace e2e {

struct RunResult {
  int status = -1;  // exit status, or -1 when the program did not exit normally
  std::string out;
  std::string err;
};

// Runs `program` with `args` (no shell), waits for it, returns its exit
// status and both output streams.
RunResult Run(const std::string& program, const std::vector<std::string>& args);

}  // namespace e2e
